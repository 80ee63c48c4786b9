// The host's view of PortCls (host/HostPortCls.h), its failure injection, and
// the UTF-16 name helpers the PortCls files share.
#include "host/HostPortCls.h"

#include "PortClsPrivate.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace pcls {
namespace {

struct Injection {
    std::mutex lock;
    // Maps each injected call to the status to fail with and the number of failures still to give.
    std::map<InjectedCall, std::pair<NTSTATUS, unsigned>> pending;
};

Injection& Injected() {
    // Allocated once and never deleted, like the target table, so it outlives static destruction.
    static Injection* injection = new Injection;
    return *injection;
}

char16_t Upcase(char16_t c) {
    // Folds only ASCII a to z; every other code unit is compared as it is.
    return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

} // namespace

// Each successful take hands out the status once and counts down, and the entry is erased when the
// count reaches zero. After FailNext(call, status, 2), two takes return true with that status and
// the third returns false. An entry with count 0 never fires.
bool TakeInjectedFailure(InjectedCall call, NTSTATUS* status) {
    std::lock_guard<std::mutex> guard(Injected().lock);
    auto it = Injected().pending.find(call);
    if (it == Injected().pending.end() || it->second.second == 0) {
        return false;
    }
    *status = it->second.first;
    if (--it->second.second == 0) {
        Injected().pending.erase(it);
    }
    return true;
}

// Copies up to the terminator; a null pointer gives an empty string.
std::u16string ToU16(PCWSTR text) {
    std::u16string result;
    for (; text && *text; ++text) {
        result.push_back(char16_t(*text));
    }
    return result;
}

std::u16string ToU16(PCUNICODE_STRING text) {
    if (!text || !text->Buffer) {
        return std::u16string();
    }
    // Length is in bytes, so the character count is Length / 2. No terminator is read.
    return std::u16string(reinterpret_cast<const char16_t*>(text->Buffer),
                          text->Length / sizeof(WCHAR));
}

// Strings of different lengths never match. Otherwise code units are compared one by one after
// ASCII folding.
bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Upcase(a[i]) != Upcase(b[i])) {
            return false;
        }
    }
    return true;
}

std::string ToUtf8(const std::u16string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one becomes a single code point. For example, D83D
        // DE00 gives 0x1F600, written as the four bytes F0 9F 98 80. A surrogate without its
        // partner is written as a three-byte sequence of its own value.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            result.push_back(char(c));
        } else if (c < 0x800) {
            result.push_back(char(0xC0 | (c >> 6)));
            result.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            result.push_back(char(0xE0 | (c >> 12)));
            result.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(char(0x80 | (c & 0x3F)));
        } else {
            result.push_back(char(0xF0 | (c >> 18)));
            result.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            result.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return result;
}

} // namespace pcls

namespace host {
namespace {

// Any value not named here maps to NewPort.
pcls::InjectedCall ToInjected(PortClsCall call) {
    switch (call) {
    case PortClsCall::InitializeAdapterDriver:
        return pcls::InjectedCall::InitializeAdapterDriver;
    case PortClsCall::RegisterSubdevice:
        return pcls::InjectedCall::RegisterSubdevice;
    case PortClsCall::NewPort:
    default:
        return pcls::InjectedCall::NewPort;
    }
}

// The name a connection end goes by: its subdevice's name, or its string.
std::string EndName(const pcls::AdapterDevice& device, const pcls::CPortBase* port,
                    const std::u16string& string) {
    // A null port means the end was registered by string. A port that is not among the device's
    // subdevices gives an empty name.
    if (!port) {
        return pcls::ToUtf8(string);
    }
    for (const pcls::SubdeviceRecord& record : device.subdevices) {
        if (record.port == port) {
            return pcls::ToUtf8(record.name);
        }
    }
    return std::string();
}

} // namespace

std::vector<PDEVICE_OBJECT> PortCls::AdapterDevices() {
    std::vector<PDEVICE_OBJECT> devices;
    // The FDO of each device that AllDevices lists.
    for (auto& device : pcls::AllDevices()) {
        devices.push_back(device->fdo);
    }
    return devices;
}

// nullptr when no device was created for that PDO.
PDEVICE_OBJECT PortCls::AdapterDeviceOf(PDEVICE_OBJECT pdo) {
    for (auto& device : pcls::AllDevices()) {
        if (device->pdo == pdo) {
            return device->fdo;
        }
    }
    return nullptr;
}

bool PortCls::IsAdapterDevice(PDEVICE_OBJECT fdo) {
    return pcls::FindDevice(fdo) != nullptr;
}

std::vector<PortClsSubdevice> PortCls::Subdevices(PDEVICE_OBJECT fdo) {
    std::vector<PortClsSubdevice> result;
    std::shared_ptr<pcls::AdapterDevice> device = pcls::FindDevice(fdo);
    if (!device) {
        return result;
    }
    // The snapshot is taken under the device lock. Any kind other than Topology is reported as
    // WaveCyclic. The miniport and descriptor pointers are copied from a lease that ends with each
    // iteration.
    std::lock_guard<std::mutex> guard(device->lock);
    for (const pcls::SubdeviceRecord& record : device->subdevices) {
        PortClsSubdevice subdevice;
        subdevice.name = pcls::ToUtf8(record.name);
        subdevice.kind = record.port->Kind() == pcls::PortKind::Topology ? PortKind::Topology
                                                                         : PortKind::WaveCyclic;
        subdevice.port = record.port->PortUnknown();
        pcls::MiniportLease lease;
        record.port->AcquireMiniport(&lease);
        subdevice.miniport = lease.Miniport();
        subdevice.descriptor = lease.Descriptor();
        for (const UNICODE_STRING& link : record.links) {
            subdevice.symbolicLinks.push_back(pcls::ToUtf8(pcls::ToU16(&link)));
        }
        result.push_back(std::move(subdevice));
    }
    return result;
}

std::optional<PortClsSubdevice> PortCls::FindSubdevice(PDEVICE_OBJECT fdo,
                                                       const std::string& name) {
    // The first subdevice whose name matches ignoring case, by std::toupper on each byte of the
    // UTF-8 names.
    for (PortClsSubdevice& subdevice : Subdevices(fdo)) {
        if (subdevice.name.size() == name.size() &&
            std::equal(name.begin(), name.end(), subdevice.name.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) ==
                       std::toupper(static_cast<unsigned char>(b));
            })) {
            return subdevice;
        }
    }
    return std::nullopt;
}

std::vector<PortClsConnection> PortCls::PhysicalConnections(PDEVICE_OBJECT fdo) {
    std::vector<PortClsConnection> result;
    std::shared_ptr<pcls::AdapterDevice> device = pcls::FindDevice(fdo);
    if (!device) {
        return result;
    }
    // Both ends of each connection are named under the device lock.
    std::lock_guard<std::mutex> guard(device->lock);
    for (const pcls::ConnectionRecord& connection : device->connections) {
        result.push_back({EndName(*device, connection.from, connection.fromString),
                          connection.fromPin, EndName(*device, connection.to, connection.toString),
                          connection.toPin});
    }
    return result;
}

bool PortCls::PowerManagementRegistered(PDEVICE_OBJECT fdo) {
    std::shared_ptr<pcls::AdapterDevice> device = pcls::FindDevice(fdo);
    if (!device) {
        return false;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    // True once the device holds a power object.
    return device->power != nullptr;
}

DEVICE_POWER_STATE PortCls::DevicePowerState(PDEVICE_OBJECT fdo) {
    std::shared_ptr<pcls::AdapterDevice> device = pcls::FindDevice(fdo);
    if (!device) {
        // Unknown devices report PowerDeviceUnspecified.
        return PowerDeviceUnspecified;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    return device->devicePower;
}

bool PortCls::Started(PDEVICE_OBJECT fdo) {
    std::shared_ptr<pcls::AdapterDevice> device = pcls::FindDevice(fdo);
    if (!device) {
        return false;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    return device->started;
}

ULONG PortCls::MaxSubdevices(PDEVICE_OBJECT fdo) {
    std::shared_ptr<pcls::AdapterDevice> device = pcls::FindDevice(fdo);
    // 0 for an unknown device.
    return device ? device->maxObjects : 0;
}

size_t PortCls::OpenObjectCount() {
    return pcls::CIrpTarget::OpenCount();
}

void PortCls::SetVersion(uint32_t version) {
    pcls::SetVersion(version);
}

uint32_t PortCls::Version() {
    return pcls::CurrentVersion();
}

void PortCls::FailNext(PortClsCall call, NTSTATUS status, unsigned count) {
    std::lock_guard<std::mutex> guard(pcls::Injected().lock);
    // Replaces any earlier setting for that call. A count of 0 stores an entry that never fires.
    pcls::Injected().pending[ToInjected(call)] = {status, count};
}

void PortCls::Reset() {
    {
        // Drops every pending injection, then restores the default version.
        std::lock_guard<std::mutex> guard(pcls::Injected().lock);
        pcls::Injected().pending.clear();
    }
    pcls::SetVersion(kDefaultVersion);
}

} // namespace host
