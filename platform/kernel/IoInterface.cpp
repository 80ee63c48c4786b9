// Device interfaces: registration, enabling, the symbolic links user mode opens,
// and their registry keys.
#include "IoManager.h"
#include "RegistryStore.h"
#include "host/HostVerifier.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace host::io {
namespace {

// A multi-character literal used as the pool tag for the buffers handed back to callers, who free
// them with ExFreePool or RtlFreeUnicodeString.
constexpr ULONG kInterfaceTag = 'nPlP';
// Per-interface registry keys are built under this root in IoOpenDeviceInterfaceRegistryKey.
constexpr const char16_t* kDeviceClassesKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\";

// One registration per distinct link. The record holds the PDO without a reference of its own;
// DropInterfaces removes it.
struct InterfaceRecord {
    GUID classGuid;
    std::u16string reference; // empty for none
    std::u16string instance;  // the PDO's instance path, '\' replaced by '#'
    std::u16string base;      // "\??\<instance>#{guid}"
    std::u16string link;      // base, then "\<reference>" when there is one
    bool enabled = false;
    PDEVICE_OBJECT pdo;
};

// Pointers into records are valid only while lock is held, because push_back may reallocate the
// vector.
struct InterfaceTable {
    std::mutex lock;
    std::vector<InterfaceRecord> records; // registration order
};

InterfaceTable& Table() {
    static InterfaceTable* table = new InterfaceTable;
    return *table;
}

// Lowercase hex with braces. Example: Data1 1 with all other fields zero gives
// "{00000001-0000-0000-0000-000000000000}".
std::u16string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return registry::FromUtf8(text);
}

// Table lock held.
InterfaceRecord* FindLocked(std::u16string_view link) {
    std::u16string folded = registry::Fold(CanonicalName(link));
    for (InterfaceRecord& record : Table().records) {
        if (registry::Fold(record.link) == folded) {
            return &record;
        }
    }
    return nullptr;
}

// Converts to the public UTF-8 form, a copy that remains usable after the lock is released.
host::DeviceInterface Describe(const InterfaceRecord& record) {
    return {record.classGuid, registry::ToUtf8(record.reference), registry::ToUtf8(record.link),
            record.enabled, record.pdo};
}

// A pool copy of `text`, terminated, that the caller frees with ExFreePool.
PWCH PoolCopy(std::u16string_view text, size_t extraChars, USHORT* bytes) {
    // The buffer holds the text plus extraChars zero characters. *bytes reports only the text.
    // Example: 5 characters with 1 extra allocates 12 bytes and reports 10.
    size_t size = (text.size() + extraChars) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, size, kInterfaceTag));
    if (buffer) {
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        std::memset(buffer + text.size(), 0, extraChars * sizeof(WCHAR));
        if (bytes) {
            *bytes = USHORT(text.size() * sizeof(WCHAR));
        }
    }
    return buffer;
}

} // namespace

PDEVICE_OBJECT ResolveInterfaceLink(std::u16string_view path, std::u16string* remainder) {
    std::u16string folded = registry::Fold(path);
    std::lock_guard<std::mutex> guard(Table().lock);
    for (const InterfaceRecord& record : Table().records) {
        std::u16string base = registry::Fold(record.base);
        if (record.enabled && IsPathPrefix(folded, base)) {
            *remainder = std::u16string(path.substr(base.size()));
            ObReferenceObject(record.pdo);
            return record.pdo;
        }
    }
    return nullptr;
}

// Removes every interface of the PDO, enabled or not.
void DropInterfaces(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(Table().lock);
    std::erase_if(Table().records,
                  [pdo](const InterfaceRecord& record) { return record.pdo == pdo; });
}

} // namespace host::io

namespace host {

// A snapshot taken under the lock, in registration order.
std::vector<DeviceInterface> DeviceInterfaces() {
    std::lock_guard<std::mutex> guard(io::Table().lock);
    std::vector<DeviceInterface> result;
    for (const auto& record : io::Table().records) {
        result.push_back(io::Describe(record));
    }
    return result;
}

// Filters the snapshot, so the class comparison runs without the table lock.
std::vector<DeviceInterface> DeviceInterfaces(const GUID& classGuid) {
    std::vector<DeviceInterface> result = DeviceInterfaces();
    std::erase_if(result, [&](const DeviceInterface& entry) {
        return !IsEqualGUID(entry.classGuid, classGuid);
    });
    return result;
}

std::optional<DeviceInterface> FindDeviceInterface(const std::string& symbolicLink) {
    std::lock_guard<std::mutex> guard(io::Table().lock);
    io::InterfaceRecord* record = io::FindLocked(registry::FromUtf8(symbolicLink));
    if (!record) {
        return std::nullopt;
    }
    return io::Describe(*record);
}

} // namespace host

// Registers (or finds) an interface of a PDO and returns its symbolic link in a
// buffer the caller frees with RtlFreeUnicodeString. PASSIVE_LEVEL.
// STATUS_INVALID_DEVICE_REQUEST for a device that is not a PnP PDO,
// STATUS_INSUFFICIENT_RESOURCES when the name cannot be allocated.
EXTERN_C NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                  CONST GUID* InterfaceClassGuid,
                                                  PUNICODE_STRING ReferenceString,
                                                  PUNICODE_STRING SymbolicLinkName) {
    PAGED_CODE();
    using namespace host::io;
    if (!InterfaceClassGuid || !SymbolicLinkName) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a device with a DeviceNode, that is, a PDO from the host's PnP, may register
    // interfaces. Deleted ones are refused.
    _DEVOBJ_EXTENSION* record = RecordOf(PhysicalDeviceObject);
    if (!record || !record->Node || record->Deleted) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string reference = TextOf(ReferenceString);
    // The reference string becomes one path component, so separators are refused.
    if (reference.find(u'\\') != reference.npos || reference.find(u'/') != reference.npos) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string instance = host::registry::FromUtf8(record->Node->InstanceId());
    for (char16_t& c : instance) {
        if (c == u'\\') {
            c = u'#';
        }
    }
    InterfaceRecord candidate;
    candidate.classGuid = *InterfaceClassGuid;
    candidate.reference = reference;
    candidate.instance = instance;
    candidate.base = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid);
    candidate.link = reference.empty() ? candidate.base : candidate.base + u"\\" + reference;
    candidate.pdo = PhysicalDeviceObject;
    std::u16string link;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        // Registering the same PDO, class and reference again finds the existing record. The
        // caller gets the same link, and the enabled state is kept.
        InterfaceRecord* existing = FindLocked(candidate.link);
        if (!existing) {
            Table().records.push_back(candidate);
            existing = &Table().records.back();
        }
        link = existing->link;
    }
    USHORT bytes = 0;
    // One extra zero character makes MaximumLength Length + 2. If this allocation fails, the
    // interface stays registered.
    PWCH buffer = PoolCopy(link, 1, &bytes);
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SymbolicLinkName->Buffer = buffer;
    SymbolicLinkName->Length = bytes;
    SymbolicLinkName->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Enables or disables a registered interface. PASSIVE_LEVEL.
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown or empty link; enabling an enabled
// interface answers STATUS_OBJECT_NAME_EXISTS (a success).
EXTERN_C NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName,
                                                  BOOLEAN Enable) {
    PAGED_CODE();
    using namespace host::io;
    std::u16string link = TextOf(SymbolicLinkName);
    if (link.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::lock_guard<std::mutex> guard(Table().lock);
    InterfaceRecord* record = FindLocked(link);
    if (!record) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Enabling twice is reported as already existing. Disabling a disabled interface answers
    // STATUS_SUCCESS.
    if (Enable && record->enabled) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    record->enabled = Enable != FALSE;
    return STATUS_SUCCESS;
}

// The links of a class's interfaces (enabled ones unless Flags includes
// DEVICE_INTERFACE_INCLUDE_NONACTIVE), of one PDO when given, as a double-terminated
// list in pool the caller frees with ExFreePool. PASSIVE_LEVEL.
EXTERN_C NTSTATUS NTAPI IoGetDeviceInterfaces(CONST GUID* InterfaceClassGuid,
                                              PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                                              PZZWSTR* SymbolicLinkList) {
    PAGED_CODE();
    using namespace host::io;
    if (!InterfaceClassGuid || !SymbolicLinkList) {
        return STATUS_INVALID_PARAMETER;
    }
    *SymbolicLinkList = nullptr;
    std::u16string list;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        for (const InterfaceRecord& record : Table().records) {
            if (IsEqualGUID(record.classGuid, *InterfaceClassGuid) &&
                (!PhysicalDeviceObject || record.pdo == PhysicalDeviceObject) &&
                (record.enabled || (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE))) {
                // Each link is followed by one NUL, and PoolCopy adds the final one. For example,
                // "A" and "B" give "A\0B\0\0". An empty list gets two zeros, so it still reads as
                // an empty multi-string.
                list += record.link;
                list += u'\0';
            }
        }
    }
    PWCH buffer = PoolCopy(list, list.empty() ? 2 : 1, nullptr);
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

// Opens the "Device Parameters" key of an interface, creating it when missing.
// PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND for an unknown link.
EXTERN_C NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName,
                                                         ACCESS_MASK DesiredAccess,
                                                         PHANDLE DeviceInterfaceKey) {
    PAGED_CODE();
    using namespace host::io;
    if (!DeviceInterfaceKey) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceInterfaceKey = nullptr;
    std::u16string path;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        InterfaceRecord* record = FindLocked(TextOf(SymbolicLinkName));
        if (!record) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        std::u16string guid = GuidText(record->classGuid);
        // Example: reference "ref" gives "...\DeviceClasses\{g}\##?#USB#VID_1#5#{g}\#ref\Device
        // Parameters". With no reference, the segment is just "\#".
        path = std::u16string(kDeviceClassesKey) + guid + u"\\##?#" + record->instance + u"#" +
               guid + u"\\#" + record->reference + u"\\Device Parameters";
    }
    // The key is opened after the table lock is released.
    return OpenKeyCreating(path, DesiredAccess, DeviceInterfaceKey);
}
