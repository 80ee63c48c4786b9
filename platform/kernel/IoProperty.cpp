// What the PnP manager knows about a device node, as drivers ask for it: device
// properties, the device and driver registry keys, and the platform version.
#include "IoManager.h"
#include "RegistryStore.h"
#include "host/HostDevice.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace host::io {
namespace {

constexpr const char* kHardwareProfileKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\"
    "CurrentControlSet\\Enum\\";
constexpr const char* kMediaClassGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";
// GUID_BUS_TYPE_USB.
constexpr GUID kBusTypeUsb = {
    0x9d7debbc, 0xc85d, 0x11d1, {0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a}};

std::atomic<ULONG> g_ntDdiVersion{NTDDI_WIN10};

// Bounded, so that a long bench run that opens keys again and again does not grow it.
constexpr size_t kDeviceKeyOpensKept = 64;
std::mutex g_deviceKeyOpensLock;
std::deque<DeviceKeyOpen> g_deviceKeyOpens;

void NoteDeviceKeyOpen(const DeviceNode& node, ULONG keyType, ACCESS_MASK access) {
    std::lock_guard<std::mutex> guard(g_deviceKeyOpensLock);
    if (g_deviceKeyOpens.size() == kDeviceKeyOpensKept) {
        g_deviceKeyOpens.pop_front();
    }
    g_deviceKeyOpens.push_back({node.InstanceId(), keyType, access});
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
    std::vector<uint8_t> bytes((text.size() + 1) * sizeof(char16_t), 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

// REG_SZ data: the text and its terminator; nothing for empty text.
std::vector<uint8_t> StringValue(const std::string& utf8) {
    return utf8.empty() ? std::vector<uint8_t>() : Utf16Bytes(registry::FromUtf8(utf8));
}

// REG_MULTI_SZ data: each string terminated, then one more terminator.
std::vector<uint8_t> MultiStringValue(const std::vector<std::string>& strings) {
    if (strings.empty()) {
        return {};
    }
    std::u16string text;
    for (const std::string& entry : strings) {
        text += registry::FromUtf8(entry);
        text += u'\0';
    }
    return Utf16Bytes(text);
}

std::vector<uint8_t> UlongValue(ULONG value) {
    std::vector<uint8_t> bytes(sizeof(ULONG));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// "<class guid>\<instance>": the driver key's path below the class key.
std::string DriverKeyName(const std::string& driverKeyPath) {
    size_t last = driverKeyPath.rfind('\\');
    size_t parent = last == std::string::npos || last == 0 ? std::string::npos
                                                           : driverKeyPath.rfind('\\', last - 1);
    return parent == std::string::npos ? driverKeyPath : driverKeyPath.substr(parent + 1);
}

std::string Enumerator(const std::string& instanceId) {
    return instanceId.substr(0, instanceId.find('\\'));
}

// The property's data, or nothing when the node has no such property.
std::vector<uint8_t> PropertyData(PDEVICE_OBJECT pdo, const DeviceNode& node,
                                  DEVICE_REGISTRY_PROPERTY property) {
    const DeviceNodeConfig& config = node.Config();
    switch (property) {
    case DevicePropertyDeviceDescription:
        return StringValue(config.description);
    case DevicePropertyHardwareID:
        return MultiStringValue(config.hardwareIds);
    case DevicePropertyCompatibleIDs:
        return MultiStringValue(config.compatibleIds);
    case DevicePropertyClassName:
        return StringValue("MEDIA");
    case DevicePropertyClassGuid:
        return StringValue(kMediaClassGuid);
    case DevicePropertyDriverKeyName:
        return StringValue(DriverKeyName(config.driverKeyPath));
    case DevicePropertyManufacturer:
        return StringValue(config.manufacturer);
    case DevicePropertyFriendlyName:
        return StringValue(config.friendlyName);
    case DevicePropertyLocationInformation:
        return StringValue(config.locationInformation);
    case DevicePropertyPhysicalDeviceObjectName:
        return Utf16Bytes(RecordOf(pdo)->Name);
    case DevicePropertyEnumeratorName:
        return StringValue(Enumerator(config.instanceId));
    case DevicePropertyBusTypeGuid:
        if (Enumerator(config.instanceId) == "USB") {
            std::vector<uint8_t> bytes(sizeof(GUID));
            std::memcpy(bytes.data(), &kBusTypeUsb, sizeof(GUID));
            return bytes;
        }
        return {};
    case DevicePropertyAddress:
        return UlongValue(config.address);
    case DevicePropertyUINumber:
        return config.uiNumber == 0xFFFFFFFF ? std::vector<uint8_t>() : UlongValue(config.uiNumber);
    case DevicePropertyBusNumber:
        return UlongValue(0);
    case DevicePropertyInstallState:
        return UlongValue(InstallStateInstalled);
    case DevicePropertyRemovalPolicy:
        return UlongValue(config.removable ? RemovalPolicyExpectSurpriseRemoval
                                           : RemovalPolicyExpectNoRemoval);
    default:
        return {};
    }
}

// The node of a PDO the PnP manager created, or null.
DeviceNode* PdoNode(PDEVICE_OBJECT device) {
    _DEVOBJ_EXTENSION* record = RecordOf(device);
    return record && !record->Deleted ? record->Node : nullptr;
}

} // namespace

NTSTATUS OpenKeyCreating(const std::u16string& path, ACCESS_MASK access, PHANDLE key) {
    {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        std::lock_guard<std::mutex> guard(registry::Lock());
        if (!registry::CreatePath(registry::Root(), path, now.QuadPart)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<PWCH>(const_cast<char16_t*>(path.data()));
    name.Length = USHORT(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwOpenKey(key, access, &attributes);
}

} // namespace host::io

namespace host {

void SetNtDdiVersion(ULONG version) {
    io::g_ntDdiVersion.store(version);
}

ULONG NtDdiVersion() {
    return io::g_ntDdiVersion.load();
}

std::vector<DeviceKeyOpen> DeviceKeyOpens() {
    std::lock_guard<std::mutex> guard(io::g_deviceKeyOpensLock);
    return std::vector<DeviceKeyOpen>(io::g_deviceKeyOpens.begin(), io::g_deviceKeyOpens.end());
}

void ClearDeviceKeyOpens() {
    std::lock_guard<std::mutex> guard(io::g_deviceKeyOpensLock);
    io::g_deviceKeyOpens.clear();
}

} // namespace host

// Reads a property the PnP manager keeps for a PDO. PASSIVE_LEVEL.
// STATUS_INVALID_DEVICE_REQUEST when DeviceObject is not a PDO,
// STATUS_OBJECT_NAME_NOT_FOUND for a property the device lacks,
// STATUS_BUFFER_TOO_SMALL (with *ResultLength set) when the buffer is short.
EXTERN_C NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                            DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                            ULONG BufferLength, PVOID PropertyBuffer,
                                            PULONG ResultLength) {
    PAGED_CODE();
    if (!ResultLength) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    host::DeviceNode* node = host::io::PdoNode(DeviceObject);
    if (!node) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (ULONG(DeviceProperty) > DevicePropertyContainerID) {
        return STATUS_INVALID_PARAMETER_2;
    }
    std::vector<uint8_t> data = host::io::PropertyData(DeviceObject, *node, DeviceProperty);
    if (data.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *ResultLength = ULONG(data.size());
    if (BufferLength < data.size() || !PropertyBuffer) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(PropertyBuffer, data.data(), data.size());
    return STATUS_SUCCESS;
}

// Opens a PDO's hardware key ("Device Parameters" of its instance key), the current
// hardware profile's instance key, or its driver software key, creating it when missing.
// PASSIVE_LEVEL. Each call on a PDO is noted with its desired access for the tests.
// STATUS_INVALID_DEVICE_REQUEST when DeviceObject is not a PDO.
EXTERN_C NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey) {
    PAGED_CODE();
    if (!DeviceRegKey) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceRegKey = nullptr;
    host::DeviceNode* node = host::io::PdoNode(DeviceObject);
    if (!node) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    host::io::NoteDeviceKeyOpen(*node, DevInstKeyType, DesiredAccess);
    std::string path;
    switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE:
        path = node->DeviceParametersPath();
        break;
    case PLUGPLAY_REGKEY_DRIVER:
        path = node->DriverKeyPath();
        break;
    case PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE:
        // The current hardware profile's copy of the instance key: its own name is the
        // instance name, which drivers read to find the instance key under each ID.
        path = std::string(host::io::kHardwareProfileKey) + node->InstanceId();
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return host::io::OpenKeyCreating(host::registry::FromUtf8(path), DesiredAccess, DeviceRegKey);
}

EXTERN_C BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version) {
    return Version <= host::io::g_ntDdiVersion.load() ? TRUE : FALSE;
}
