// The Zw registry routines over the in-memory tree of RegistryStore. Key handles
// are "Key" kernel objects; ZwClose (ObjectManager) closes them.
#include "ObjectManager.h"
#include "RegistryStore.h"

#include <algorithm>
#include <cstring>

using host::RegistryOperation;
using host::registry::Key;
using host::registry::Value;

namespace {

// Kernel object behind a key handle. It shares ownership of the Key, so a key detached by
// ZwDeleteKey stays in memory for as long as a handle refers to it.
class KeyObject : public host::KernelObject {
public:
    explicit KeyObject(std::shared_ptr<Key> key) : KernelObject("Key"), m_key(std::move(key)) {}
    const std::shared_ptr<Key>& key() const { return m_key; }

private:
    std::shared_ptr<Key> m_key;
};

// A reference on the key behind a handle, dropped when it goes out of scope.
class KeyReference {
public:
    // Takes a reference through the handle table and keeps it only when the object's type name is
    // Key. The status records which check failed; on failure only status and LiveStatus may be
    // used.
    explicit KeyReference(HANDLE handle) {
        host::KernelObject* object = host::ReferenceHandle(handle);
        if (!object) {
            m_status = STATUS_INVALID_HANDLE;
        } else if (std::strcmp(object->TypeName(), "Key") != 0) {
            // Dropped here at once because m_object stays null, so the destructor would not
            // release it.
            object->Dereference();
            m_status = STATUS_OBJECT_TYPE_MISMATCH;
        } else {
            m_object = static_cast<KeyObject*>(object);
            m_status = STATUS_SUCCESS;
        }
    }
    ~KeyReference() {
        if (m_object) {
            m_object->Dereference();
        }
    }
    // Copies are forbidden because each copy would dereference the same object once more when
    // destroyed.
    KeyReference(const KeyReference&) = delete;
    KeyReference& operator=(const KeyReference&) = delete;

    NTSTATUS status() const { return m_status; }
    // Call with the registry lock held: a handle on a deleted key sees STATUS_KEY_DELETED.
    NTSTATUS LiveStatus() const {
        // An invalid handle or a type mismatch keeps its own status; the deleted check needs a Key
        // and so comes only after it.
        if (!NT_SUCCESS(m_status)) {
            return m_status;
        }
        return m_object->key()->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
    }
    Key& key() const { return *m_object->key(); }
    const std::shared_ptr<Key>& shared() const { return m_object->key(); }

private:
    KeyObject* m_object = nullptr;
    NTSTATUS m_status;
};

// Returns system time in 100-nanosecond units. The routines that stamp lastWriteTime read it
// before taking the registry lock.
LONGLONG Now() {
    LARGE_INTEGER time;
    KeQuerySystemTime(&time);
    return time.QuadPart;
}

// A counted string's text, or false when the string itself is malformed.
bool TextOf(PCUNICODE_STRING string, std::u16string_view& text) {
    // Rejects a null string, an odd byte length (half a character), a non-zero length without a
    // buffer, and a length past MaximumLength; a zero-length string gives an empty view.
    if (!string || (string->Length & 1) || (string->Length && !string->Buffer) ||
        string->Length > string->MaximumLength) {
        return false;
    }
    // Length counts bytes, so a Length of 10 gives five characters.
    text = std::u16string_view(reinterpret_cast<const char16_t*>(string->Buffer),
                               string->Length / sizeof(WCHAR));
    return true;
}

// Where an object name leads: the key it starts from and the names to follow.
struct ResolvedName {
    // Holds the root directory's reference for as long as the resolved name is in use; it is a
    // unique_ptr because KeyReference cannot be copied.
    std::unique_ptr<KeyReference> rootDirectory;
    std::vector<std::u16string> names;
};

// Parses ObjectAttributes; an absolute name must start at \Registry, a relative
// one needs RootDirectory. Returns the failure status for a malformed name.
NTSTATUS ParseName(POBJECT_ATTRIBUTES attributes, ResolvedName& resolved) {
    std::u16string_view text;
    if (!attributes || !TextOf(attributes->ObjectName, text)) {
        return STATUS_INVALID_PARAMETER;
    }
    bool absolute = !text.empty() && text.front() == u'\\';
    // An absolute name with a RootDirectory and a relative name without one are both
    // STATUS_OBJECT_PATH_SYNTAX_BAD.
    if (attributes->RootDirectory) {
        if (absolute) {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        // A bad RootDirectory handle fails here with STATUS_INVALID_HANDLE or
        // STATUS_OBJECT_TYPE_MISMATCH; whether its key was deleted is checked later, by StartKey.
        resolved.rootDirectory = std::make_unique<KeyReference>(attributes->RootDirectory);
        if (!NT_SUCCESS(resolved.rootDirectory->status())) {
            return resolved.rootDirectory->status();
        }
    } else if (!absolute) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    if (!host::registry::SplitPath(text, resolved.names)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // For an absolute name the first component must fold to REGISTRY and is dropped, so the names
    // then start below the root: a split giving Registry, Machine, Software leaves Machine,
    // Software.
    if (!resolved.rootDirectory) {
        if (resolved.names.empty() || host::registry::Fold(resolved.names.front()) != u"REGISTRY") {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        resolved.names.erase(resolved.names.begin());
    }
    return STATUS_SUCCESS;
}

// The key the resolved names start from. Registry lock held.
NTSTATUS StartKey(const ResolvedName& resolved, std::shared_ptr<Key>& start) {
    // A RootDirectory whose key was deleted gives STATUS_KEY_DELETED here, which the open or
    // create returns unchanged.
    if (resolved.rootDirectory) {
        NTSTATUS status = resolved.rootDirectory->LiveStatus();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        start = resolved.rootDirectory->shared();
    } else {
        start = host::registry::Root();
    }
    return STATUS_SUCCESS;
}

// Hands out a new handle on a key.
HANDLE OpenHandle(std::shared_ptr<Key> key) {
    // The key is moved into the new object, which from then on keeps it alive.
    auto* object = new KeyObject(std::move(key));
    HANDLE handle = host::CreateHandle(object);
    object->Dereference(); // the handle holds the object now
    return handle;
}

// Writes an information record: the fixed part when Length holds it, the
// variable parts after it only when everything fits. `fill` writes the record
// into a buffer of `needed` bytes. Sets ResultLength in every case.
template <typename Fill>
NTSTATUS ReturnRecord(ULONG fixed, ULONG needed, PVOID buffer, ULONG length, PULONG resultLength,
                      Fill fill) {
    *resultLength = needed;
    // A buffer shorter than the fixed part receives nothing. Example, a partial-information record
    // with 8 data bytes: fixed is 12 and needed is 20. Length 10 gives STATUS_BUFFER_TOO_SMALL;
    // Length 16 copies the first 12 bytes and gives STATUS_BUFFER_OVERFLOW; Length 20 succeeds.
    // ResultLength is 20 in each case.
    if (length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The record is built whole in a zeroed scratch buffer first, so fill can write at any offset
    // below needed without checking Length.
    std::vector<uint8_t> record(needed, 0);
    fill(record.data());
    if (length < needed) {
        // On overflow only the fixed part is copied, and its length fields still report the full
        // sizes of the variable parts.
        std::memcpy(buffer, record.data(), fixed);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(buffer, record.data(), needed);
    return STATUS_SUCCESS;
}

// Byte length of a UTF-16 string, as the records' length fields count it.
ULONG Bytes(const std::u16string& text) {
    return ULONG(text.size() * sizeof(WCHAR));
}

// alignment must be a power of two; for example, AlignUp(26, 4) is (26 + 3) & ~3 = 28.
ULONG AlignUp(ULONG value, ULONG alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Lays a value out in one of the three supported KEY_VALUE_* classes. Any other class returns
// before ReturnRecord is called, so ResultLength is left unwritten.
NTSTATUS ValueRecord(const Value& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                     ULONG length, PULONG resultLength) {
    ULONG nameBytes = Bytes(value.name);
    ULONG dataBytes = ULONG(value.data.size());
    switch (infoClass) {
    case KeyValueBasicInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        return ReturnRecord(fixed, fixed + nameBytes, buffer, length, resultLength,
                            [&](uint8_t* out) {
                                auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(out);
                                info->TitleIndex = value.titleIndex;
                                info->Type = value.type;
                                info->NameLength = nameBytes;
                                std::memcpy(out + fixed, value.name.data(), nameBytes);
                            });
    }
    case KeyValueFullInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // Data starts at the next ULONG boundary after the name. With fixed at 20 and a
        // three-character name (6 bytes), 26 rounds up to 28, which becomes DataOffset.
        ULONG dataOffset = AlignUp(fixed + nameBytes, sizeof(ULONG));
        return ReturnRecord(fixed, dataOffset + dataBytes, buffer, length, resultLength,
                            [&](uint8_t* out) {
                                auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(out);
                                info->TitleIndex = value.titleIndex;
                                info->Type = value.type;
                                info->DataOffset = dataOffset;
                                info->DataLength = dataBytes;
                                info->NameLength = nameBytes;
                                std::memcpy(out + fixed, value.name.data(), nameBytes);
                                // The copy is skipped for empty data, whose vector may have no
                                // storage.
                                if (dataBytes) {
                                    std::memcpy(out + dataOffset, value.data.data(), dataBytes);
                                }
                            });
    }
    case KeyValuePartialInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        return ReturnRecord(fixed, fixed + dataBytes, buffer, length, resultLength,
                            [&](uint8_t* out) {
                                auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(out);
                                info->TitleIndex = value.titleIndex;
                                info->Type = value.type;
                                info->DataLength = dataBytes;
                                if (dataBytes) {
                                    std::memcpy(out + fixed, value.data.data(), dataBytes);
                                }
                            });
    }
    // These classes are recognised but not produced.
    case KeyValueFullInformationAlign64:
    case KeyValuePartialInformationAlign64:
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Describes a key in the KEY_BASIC_INFORMATION or KEY_FULL_INFORMATION layout; any other class
// returns without touching ResultLength.
NTSTATUS KeyRecord(const Key& key, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                   PULONG resultLength) {
    switch (infoClass) {
    case KeyBasicInformation: {
        ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        ULONG nameBytes = Bytes(key.name);
        return ReturnRecord(fixed, fixed + nameBytes, buffer, length, resultLength,
                            [&](uint8_t* out) {
                                auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(out);
                                info->LastWriteTime.QuadPart = key.lastWriteTime;
                                info->TitleIndex = 0;
                                info->NameLength = nameBytes;
                                std::memcpy(out + fixed, key.name.data(), nameBytes);
                            });
    }
    case KeyFullInformation: {
        // The class text is placed right after the fixed part, so ClassOffset equals fixed.
        ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        ULONG classBytes = Bytes(key.className);
        ULONG maxName = 0;
        ULONG maxClass = 0;
        // The maxima are taken in bytes over the direct subkeys and values only, and are computed
        // before fill runs.
        for (const auto& entry : key.subkeys) {
            maxName = std::max(maxName, Bytes(entry.second->name));
            maxClass = std::max(maxClass, Bytes(entry.second->className));
        }
        ULONG maxValueName = 0;
        ULONG maxValueData = 0;
        for (const Value& value : key.values) {
            maxValueName = std::max(maxValueName, Bytes(value.name));
            maxValueData = std::max(maxValueData, ULONG(value.data.size()));
        }
        return ReturnRecord(fixed, fixed + classBytes, buffer, length, resultLength,
                            [&](uint8_t* out) {
                                auto* info = reinterpret_cast<KEY_FULL_INFORMATION*>(out);
                                info->LastWriteTime.QuadPart = key.lastWriteTime;
                                info->TitleIndex = 0;
                                info->ClassOffset = fixed;
                                info->ClassLength = classBytes;
                                info->SubKeys = ULONG(key.subkeys.size());
                                info->MaxNameLen = maxName;
                                info->MaxClassLen = maxClass;
                                info->Values = ULONG(key.values.size());
                                info->MaxValueNameLen = maxValueName;
                                info->MaxValueDataLen = maxValueData;
                                std::memcpy(out + fixed, key.className.data(), classBytes);
                            });
    }
    case KeyNodeInformation:
    case KeyNameInformation:
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// A null buffer is accepted only with Length 0, which lets a caller ask for the size: ResultLength
// is set and the status is STATUS_BUFFER_TOO_SMALL, because every supported class has a non-empty
// fixed part.
bool ValidOutput(PVOID buffer, ULONG length, PULONG resultLength) {
    return resultLength && (buffer || length == 0);
}

// A routine on an open key first consumes an injected failure of its kind, then
// refuses a key that was deleted meanwhile.
NTSTATUS Admit(const KeyReference& reference, RegistryOperation operation) {
    // The injected failure is consumed even when the handle is bad or the key was deleted, and it
    // is returned in preference to either.
    NTSTATUS status = host::registry::TakeInjectedFailure(operation);
    return NT_SUCCESS(status) ? reference.LiveStatus() : status;
}

} // namespace

// Opens a key, creating its last name when missing (a missing parent fails).
// PASSIVE_LEVEL. On failure no handle is returned and the tree is unchanged.
EXTERN_C NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(TitleIndex);
    std::u16string_view className;
    // A supplied Class must be a well-formed counted string; it becomes the key's class only when
    // the key is created here.
    if (!KeyHandle || (Class && !TextOf(Class, className))) {
        return STATUS_INVALID_PARAMETER;
    }
    ResolvedName resolved;
    // Taken before the lock and used as the new key's timestamp.
    LONGLONG now = Now();
    std::shared_ptr<Key> key;
    ULONG disposition = REG_OPENED_EXISTING_KEY;
    {
        std::lock_guard<std::mutex> guard(host::registry::Lock());
        // Consumed before the name is parsed, so even a malformed name uses up an injected
        // CreateKey failure.
        NTSTATUS status = host::registry::TakeInjectedFailure(RegistryOperation::CreateKey);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = ParseName(ObjectAttributes, resolved);
        std::shared_ptr<Key> start;
        if (NT_SUCCESS(status)) {
            status = StartKey(resolved, start);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // With no names left, the start key itself is opened: the root directory's key, or the
        // root for an absolute \Registry.
        if (resolved.names.empty()) {
            key = start;
        } else {
            // Walks every name but the last. A missing intermediate key fails the call, so only
            // the final name can be created.
            std::shared_ptr<Key> parent =
                host::registry::Walk(start, resolved.names, resolved.names.size() - 1);
            if (!parent) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            key = parent->FindSubkey(resolved.names.back());
            if (!key) {
                bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
                // A parent without a parent is the root, so creating \Registry\Foo is refused.
                if (!parent->parent) {
                    return STATUS_ACCESS_DENIED; // \Registry holds only Machine and User
                }
                // A volatile parent accepts only volatile children; a volatile child under a
                // non-volatile parent is allowed.
                if (parent->isVolatile && !isVolatile) {
                    return STATUS_CHILD_MUST_BE_VOLATILE;
                }
                key = host::registry::AddSubkey(*parent, resolved.names.back(), isVolatile, now);
                key->className = className;
                disposition = REG_CREATED_NEW_KEY;
            }
        }
    }
    *KeyHandle = OpenHandle(std::move(key));
    if (Disposition) {
        *Disposition = disposition;
    }
    return STATUS_SUCCESS;
}

// Opens an existing key. PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND when any
// name along the path is missing.
EXTERN_C NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DesiredAccess);
    if (!KeyHandle) {
        return STATUS_INVALID_PARAMETER;
    }
    ResolvedName resolved;
    std::shared_ptr<Key> key;
    {
        std::lock_guard<std::mutex> guard(host::registry::Lock());
        NTSTATUS status = host::registry::TakeInjectedFailure(RegistryOperation::OpenKey);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = ParseName(ObjectAttributes, resolved);
        std::shared_ptr<Key> start;
        if (NT_SUCCESS(status)) {
            status = StartKey(resolved, start);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Every name along the path must exist; the walk covers all of them.
        key = host::registry::Walk(start, resolved.names, resolved.names.size());
        if (!key) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *KeyHandle = OpenHandle(std::move(key));
    return STATUS_SUCCESS;
}

// Deletes a key that has no subkeys; its handles stay open but see
// STATUS_KEY_DELETED. PASSIVE_LEVEL. STATUS_CANNOT_DELETE while subkeys remain.
EXTERN_C NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
    PAGED_CODE();
    // Here the handle reference is taken before the registry lock, and it is released after the
    // guard, in reverse order of construction.
    KeyReference reference(KeyHandle);
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    NTSTATUS status = Admit(reference, RegistryOperation::Any);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Key& key = reference.key();
    // The first test catches the root and the second catches its direct children.
    if (!key.parent || !key.parent->parent) {
        return STATUS_ACCESS_DENIED; // \Registry, \Registry\Machine and \Registry\User stay
    }
    if (!key.subkeys.empty()) {
        return STATUS_CANNOT_DELETE;
    }
    // Open handles keep the detached Key alive through their shared_ptr and see it as deleted
    // through LiveStatus.
    host::registry::Detach(key);
    return STATUS_SUCCESS;
}

// Reads one value in the layout of the class asked for. PASSIVE_LEVEL.
// STATUS_OBJECT_NAME_NOT_FOUND when absent; STATUS_BUFFER_TOO_SMALL below the
// fixed part; STATUS_BUFFER_OVERFLOW with the fixed part filled when only that
// fits. ResultLength is the full size needed in each of these cases.
EXTERN_C NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength) {
    PAGED_CODE();
    KeyReference reference(KeyHandle);
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    // Admit runs before the arguments are checked, so a deleted key reports STATUS_KEY_DELETED
    // even with a malformed ValueName.
    NTSTATUS status = Admit(reference, RegistryOperation::QueryValue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string_view name;
    if (!TextOf(ValueName, name) || !ValidOutput(KeyValueInformation, Length, ResultLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    const Value* value = reference.key().FindValue(name);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return ValueRecord(*value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Creates or replaces a value with the bytes given. PASSIVE_LEVEL. On failure
// the value is unchanged.
EXTERN_C NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex,
                                      ULONG Type, PVOID Data, ULONG DataSize) {
    PAGED_CODE();
    KeyReference reference(KeyHandle);
    LONGLONG now = Now();
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    NTSTATUS status = Admit(reference, RegistryOperation::SetValue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string_view name;
    // A DataSize of 0 with a null Data is accepted and stores an empty value.
    if (!TextOf(ValueName, name) || (DataSize && !Data)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key& key = reference.key();
    Value* value = key.FindValue(name);
    if (!value) {
        // A new value goes at the end, which gives enumeration its first-written order; replacing
        // an existing value keeps its place.
        key.values.push_back(Value{std::u16string(name), 0, 0, {}});
        value = &key.values.back();
    }
    const auto* bytes = static_cast<const uint8_t*>(Data);
    value->type = Type;
    value->titleIndex = TitleIndex;
    value->data.assign(bytes, bytes + DataSize);
    // The key's time changes only once the write has succeeded.
    key.lastWriteTime = now;
    return STATUS_SUCCESS;
}

// Deletes one value. PASSIVE_LEVEL. STATUS_OBJECT_NAME_NOT_FOUND when absent.
EXTERN_C NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    PAGED_CODE();
    KeyReference reference(KeyHandle);
    LONGLONG now = Now();
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    NTSTATUS status = Admit(reference, RegistryOperation::Any);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string_view name;
    if (!TextOf(ValueName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key& key = reference.key();
    Value* value = key.FindValue(name);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The index is recovered from the pointer because the values are contiguous; later values move
    // down by one index.
    key.values.erase(key.values.begin() + (value - key.values.data()));
    key.lastWriteTime = now;
    return STATUS_SUCCESS;
}

// Describes the Index-th subkey (in name order). PASSIVE_LEVEL.
// STATUS_NO_MORE_ENTRIES past the last one; buffer statuses as ZwQueryValueKey.
EXTERN_C NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    KeyReference reference(KeyHandle);
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    NTSTATUS status = Admit(reference, RegistryOperation::Any);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ValidOutput(KeyInformation, Length, ResultLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    const Key& key = reference.key();
    // With no subkeys, Index 0 already gives STATUS_NO_MORE_ENTRIES.
    if (Index >= key.subkeys.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    // Reaching Index takes Index steps from the beginning of subkeys.
    auto it = std::next(key.subkeys.begin(), Index);
    return KeyRecord(*it->second, KeyInformationClass, KeyInformation, Length, ResultLength);
}

// Describes the Index-th value (in the order values were first written).
// PASSIVE_LEVEL. STATUS_NO_MORE_ENTRIES past the last one; buffer statuses as
// ZwQueryValueKey.
EXTERN_C NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength) {
    PAGED_CODE();
    KeyReference reference(KeyHandle);
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    NTSTATUS status = Admit(reference, RegistryOperation::Any);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ValidOutput(KeyValueInformation, Length, ResultLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    const Key& key = reference.key();
    // Values are indexed directly, so this Index shifts when an earlier value is deleted.
    if (Index >= key.values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    return ValueRecord(key.values[Index], KeyValueInformationClass, KeyValueInformation, Length,
                       ResultLength);
}

// Describes the key itself. PASSIVE_LEVEL. Buffer statuses as ZwQueryValueKey.
EXTERN_C NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    KeyReference reference(KeyHandle);
    std::lock_guard<std::mutex> guard(host::registry::Lock());
    NTSTATUS status = Admit(reference, RegistryOperation::Any);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ValidOutput(KeyInformation, Length, ResultLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Describes the handle's own key; a key that was deleted has already been refused by Admit.
    return KeyRecord(reference.key(), KeyInformationClass, KeyInformation, Length, ResultLength);
}
