// PcNewRegistryKey and the IRegistryKey it hands out: a COM wrapper around one
// open key handle, closed when the last reference goes.
#include <portcls.h>

#include "kernel/host/HostDevice.h"
#include "kernel/RegistryStore.h"

#include <string>

namespace {

// Pool tag passed with each CRegistryKey allocation that WrapKey makes.
constexpr ULONG kRegistryKeyTag = 'RgCP';

// Each IRegistryKey method forwards to the matching Zw routine on the one handle the object holds,
// so the object's job is to tie that handle's lifetime to its reference count; DECLARE_STD_UNKNOWN
// routes AddRef, Release and QueryInterface through CUnknown, which delegates to OuterUnknown when
// one is given.
class CRegistryKey : public IRegistryKey, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // Takes the handle as it is given, without checking it; only the destructor allows for a null
    // one.
    CRegistryKey(PUNKNOWN OuterUnknown, HANDLE Key) : CUnknown(OuterUnknown), m_hKey(Key) {}
    ~CRegistryKey() override;

    STDMETHODIMP_(NTSTATUS)
    QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
             PULONG ResultLength) override;
    STDMETHODIMP_(NTSTATUS)
    EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                 ULONG Length, PULONG ResultLength) override;
    STDMETHODIMP_(NTSTATUS)
    QueryValueKey(PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                  PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override;
    STDMETHODIMP_(NTSTATUS)
    EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                      PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override;
    STDMETHODIMP_(NTSTATUS)
    SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) override;
    STDMETHODIMP_(NTSTATUS)
    QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) override;
    STDMETHODIMP_(NTSTATUS)
    NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown, ACCESS_MASK DesiredAccess,
              PUNICODE_STRING SubKeyName, ULONG CreateOptions, PULONG Disposition) override;
    STDMETHODIMP_(NTSTATUS) DeleteKey() override;

private:
    // The handle handed to WrapKey; it is closed only in the destructor, so every method relies on
    // the caller still holding a reference.
    HANDLE m_hKey;
};

// Wraps an open key handle in a new IRegistryKey carrying one reference. The
// handle is the object's from then on; when the object cannot be allocated the
// handle is closed and STATUS_INSUFFICIENT_RESOURCES returned. PASSIVE_LEVEL.
NTSTATUS WrapKey(HANDLE Key, PUNKNOWN OuterUnknown, PREGISTRYKEY* OutRegistryKey) {
    // This operator new returns null instead of throwing, which is what the check below relies on.
    CRegistryKey* key = new (NonPagedPoolNx, kRegistryKeyTag) CRegistryKey(OuterUnknown, Key);
    if (!key) {
        // Closing here keeps the ownership rule for callers: once a handle goes to WrapKey they
        // never close it, whether the call succeeds or fails.
        ZwClose(Key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Takes the one reference the caller receives on the non-delegating count, so an aggregating
    // outer object is not the one counted.
    key->NonDelegatingAddRef();
    *OutRegistryKey = key;
    return STATUS_SUCCESS;
}

// Opens the device's driver software key, creating it (and the class key above
// it) when missing. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a device the
// host gave no software key.
NTSTATUS OpenDriverKey(PDEVICE_OBJECT DeviceObject, ACCESS_MASK DesiredAccess, PULONG Disposition,
                       PHANDLE Key) {
    // A null DeviceObject and a device with no software key both produce an empty path, so both
    // get STATUS_INVALID_PARAMETER.
    std::string path = DeviceObject ? host::DriverKeyPath(DeviceObject) : std::string();
    if (path.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    // keyName below points into this string, so it has to live until ZwCreateKey returns.
    std::u16string name = host::registry::FromUtf8(path);
    // The parent is everything before the last backslash: for a path "\A\B\C" parentEnd is 4 and
    // CreatePath gets "\A\B". A path with no backslash, or whose only one is the leading one at
    // index 0, has no parent to create.
    size_t parentEnd = name.rfind(u'\\');
    if (parentEnd != 0 && parentEnd != name.npos) {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // The guard is released at the closing brace of this block, so ZwCreateKey below runs
        // without the store lock.
        std::lock_guard<std::mutex> guard(host::registry::Lock());
        host::registry::CreatePath(host::registry::Root(), name.substr(0, parentEnd), now.QuadPart);
    }
    UNICODE_STRING keyName;
    // Length counts bytes, not characters (20 characters give 40), and fits in a USHORT only for
    // names up to 32767 characters.
    keyName.Length = USHORT(name.size() * sizeof(WCHAR));
    // A counted UNICODE_STRING needs no terminator, so the buffer is exactly as long as the name.
    keyName.MaximumLength = keyName.Length;
    keyName.Buffer = reinterpret_cast<PWCH>(name.data());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    // The key is always created non-volatile here, whatever the caller passed as CreateOptions.
    // When Disposition is not null it reports whether the key was created or opened.
    return ZwCreateKey(Key, DesiredAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE,
                       Disposition);
}

} // namespace

// Opens a registry key for an adapter driver: the device's driver software key
// or a key named by ObjectAttributes, created when missing. PASSIVE_LEVEL.
// On failure *OutRegistryKey is null and no key stays open.
EXTERN_C NTSTATUS NTAPI PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                         ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                         PVOID DeviceObject, PVOID SubDevice,
                                         POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                         PULONG Disposition) {
    PAGED_CODE();
    if (!OutRegistryKey) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutRegistryKey = NULL;
    // *OutRegistryKey has already been cleared, so this early return also leaves a null result.
    if (SubDevice) {
        return STATUS_INVALID_PARAMETER;
    }
    // WrapKey sees this handle only after a successful create, so a failed path never leaves it
    // open.
    HANDLE key = NULL;
    NTSTATUS status;
    switch (RegistryKeyType) {
    case GeneralRegistryKey:
        // The caller's ObjectAttributes are used unchanged, including any root directory and
        // handle attributes, and their CreateOptions are honoured.
        if (!ObjectAttributes) {
            return STATUS_INVALID_PARAMETER;
        }
        status =
            ZwCreateKey(&key, DesiredAccess, ObjectAttributes, 0, NULL, CreateOptions, Disposition);
        break;
    case DriverRegistryKey:
        // DeviceObject has no type in the signature. A null value is caught by OpenDriverKey's
        // empty-path check.
        status = OpenDriverKey(static_cast<PDEVICE_OBJECT>(DeviceObject), DesiredAccess,
                               Disposition, &key);
        break;
    default:
        // Any other key type is rejected before a key is opened.
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // WrapKey now owns the handle and closes it if it cannot allocate, which keeps the promise
    // that no key stays open on failure.
    return WrapKey(key, OuterUnknown, OutRegistryKey);
}

// Runs when the last reference is released; the null check covers an object that was built around
// no handle.
CRegistryKey::~CRegistryKey() {
    if (m_hKey) {
        ZwClose(m_hKey);
    }
}

// Both IIDs return the same IRegistryKey-based pointer. The AddRef goes through the delegating
// path, so an aggregated object counts the reference on its outer unknown; an unknown IID nulls
// *Object.
STDMETHODIMP_(NTSTATUS) CRegistryKey::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    PAGED_CODE();
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(Interface, IID_IUnknown)) {
        *Object = PVOID(PUNKNOWN(static_cast<PREGISTRYKEY>(this)));
    } else if (IsEqualGUID(Interface, IID_IRegistryKey)) {
        *Object = PVOID(static_cast<PREGISTRYKEY>(this));
    } else {
        *Object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*Object)->AddRef();
    return STATUS_SUCCESS;
}

// Buffer sizing is passed straight through: a short buffer gets ZwQueryKey's overflow status, and
// the size needed comes back in ResultLength.
STDMETHODIMP_(NTSTATUS)
CRegistryKey::QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                       ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    return ZwQueryKey(m_hKey, KeyInformationClass, KeyInformation, Length, ResultLength);
}

// An Index past the last subkey gets STATUS_NO_MORE_ENTRIES, which is the usual end of an
// enumeration loop.
STDMETHODIMP_(NTSTATUS)
CRegistryKey::EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                           PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    return ZwEnumerateKey(m_hKey, Index, KeyInformationClass, KeyInformation, Length, ResultLength);
}

STDMETHODIMP_(NTSTATUS)
CRegistryKey::QueryValueKey(PUNICODE_STRING ValueName,
                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    return ZwQueryValueKey(m_hKey, ValueName, KeyValueInformationClass, KeyValueInformation, Length,
                           ResultLength);
}

// As with EnumerateKey, STATUS_NO_MORE_ENTRIES ends the enumeration of values.
STDMETHODIMP_(NTSTATUS)
CRegistryKey::EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    return ZwEnumerateValueKey(m_hKey, Index, KeyValueInformationClass, KeyValueInformation, Length,
                               ResultLength);
}

STDMETHODIMP_(NTSTATUS)
CRegistryKey::SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) {
    PAGED_CODE();
    // TitleIndex is always 0.
    return ZwSetValueKey(m_hKey, ValueName, 0, Type, Data, DataSize);
}

STDMETHODIMP_(NTSTATUS)
CRegistryKey::QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(QueryTable);
    UNREFERENCED_PARAMETER(Context);
    return STATUS_NOT_IMPLEMENTED;
}

// Opens or creates a subkey of this key as a new IRegistryKey with one
// reference. PASSIVE_LEVEL. On failure *RegistrySubKey is null and nothing
// stays open (a subkey already created stays in the registry).
STDMETHODIMP_(NTSTATUS)
CRegistryKey::NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                        ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName, ULONG CreateOptions,
                        PULONG Disposition) {
    PAGED_CODE();
    if (!RegistrySubKey) {
        return STATUS_INVALID_PARAMETER;
    }
    *RegistrySubKey = NULL;
    OBJECT_ATTRIBUTES attributes;
    // SubKeyName is resolved relative to this key's handle.
    InitializeObjectAttributes(&attributes, SubKeyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               m_hKey, NULL);
    HANDLE subKey = NULL;
    NTSTATUS status =
        ZwCreateKey(&subKey, DesiredAccess, &attributes, 0, NULL, CreateOptions, Disposition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The subkey object holds its own handle and takes no reference on this object.
    return WrapKey(subKey, OuterUnknown, RegistrySubKey);
}

// Deleting the key leaves m_hKey open; the destructor still closes it.
STDMETHODIMP_(NTSTATUS) CRegistryKey::DeleteKey() {
    PAGED_CODE();
    return ZwDeleteKey(m_hKey);
}
