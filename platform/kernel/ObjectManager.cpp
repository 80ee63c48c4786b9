/*
 * Tracks the kernel objects the host creates, so the platform's object and handle calls can check
 * and count them. Each KernelObject adds itself to one process-wide table when it is built, and
 * may register a body pointer so that the structure a driver holds maps back to it.
 * ObfReferenceObject and the related calls resolve a driver's pointer through that table before
 * they touch a count. Handles are numbers taken from a counter, and each one holds one reference
 * until ZwClose drops it. An object starts with one reference; when the count reaches zero it gets
 * OnLastReference and is deleted, unless it is permanent.
 */
#include "ObjectManager.h"

#include "IoManager.h"
#include "ProcessSpace.h"

#include "host/HostVerifier.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace host {
namespace {

// objects holds every live KernelObject, bodies maps each registered body pointer back to its
// object, and handles maps open handles to objects. All three are guarded by lock.
struct ObjectTable {
    std::mutex lock;
    std::unordered_set<const KernelObject*> objects;
    std::unordered_map<const void*, KernelObject*> bodies;
    std::unordered_map<HANDLE, KernelObject*> handles;
    // Handles start at 0x1000 and step by 4, so the first three are 0x1000, 0x1004 and 0x1008. The
    // counter only grows, so a closed handle's value is not handed out again.
    uintptr_t nextHandle = 0x1000;
};

// Never destroyed: threads may still touch it while the process exits.
ObjectTable& Table() {
    static ObjectTable* table = new ObjectTable;
    return *table;
}

} // namespace

KernelObject::KernelObject(const char* typeName) : m_typeName(typeName) {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().objects.insert(this);
}

// Both entries are removed before the memory goes, so a later LookupObject on this address cannot
// return a destroyed object.
KernelObject::~KernelObject() {
    std::lock_guard<std::mutex> guard(Table().lock);
    Table().objects.erase(this);
    if (m_body) {
        Table().bodies.erase(m_body);
    }
}

void KernelObject::SetBody(void* body) {
    std::lock_guard<std::mutex> guard(Table().lock);
    m_body = body;
    Table().bodies[body] = this;
}

LONG_PTR KernelObject::Reference() {
    return ++m_refs;
}

// A count below zero is reported, and the object is left alone instead of being deleted a second
// time. At zero a permanent object survives; MakeTemporary deletes it later.
LONG_PTR KernelObject::Dereference() {
    LONG_PTR refs = --m_refs;
    if (refs < 0) {
        Verifier::Failf(check::kBadObject, "%s object dereferenced more often than referenced",
                        m_typeName);
        return refs;
    }
    if (refs == 0 && !m_permanent.load()) {
        OnLastReference();
        delete this;
    }
    return refs;
}

void KernelObject::MakeTemporary() {
    m_permanent.store(false);
    // A permanent object whose count already reached zero is deleted here, since no further
    // Dereference will come for it.
    if (m_refs.load() == 0) {
        OnLastReference();
        delete this;
    }
}

KernelObject* LookupObject(const void* pointer) {
    std::lock_guard<std::mutex> guard(Table().lock);
    // The pointer is first matched against the object set and only then looked up as a body; it is
    // not dereferenced to decide either case.
    auto* object = static_cast<const KernelObject*>(pointer);
    if (Table().objects.count(object)) {
        return const_cast<KernelObject*>(object);
    }
    auto body = Table().bodies.find(pointer);
    return body == Table().bodies.end() ? nullptr : body->second;
}

HANDLE CreateHandle(KernelObject* object) {
    // The handle's reference is taken before the entry exists and is dropped only by CloseHandle.
    object->Reference();
    std::lock_guard<std::mutex> guard(Table().lock);
    HANDLE handle = reinterpret_cast<HANDLE>(Table().nextHandle);
    Table().nextHandle += 4;
    Table().handles[handle] = object;
    return handle;
}

KernelObject* ReferenceHandle(HANDLE handle) {
    KernelObject* object = nullptr;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        auto it = Table().handles.find(handle);
        if (it == Table().handles.end()) {
            return nullptr;
        }
        object = it->second;
    }
    // The reference is added after the table lock is released.
    object->Reference();
    return object;
}

NTSTATUS CloseHandle(HANDLE handle) {
    KernelObject* object = nullptr;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        auto it = Table().handles.find(handle);
        if (it == Table().handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        object = it->second;
        // The entry is removed under the lock, but the reference is dropped outside it, because
        // Dereference may delete the object and the destructor takes the same lock.
        Table().handles.erase(it);
    }
    object->Dereference();
    return STATUS_SUCCESS;
}

size_t OpenHandleCount(const char* typeName) {
    std::lock_guard<std::mutex> guard(Table().lock);
    size_t count = 0;
    for (const auto& entry : Table().handles) {
        // A null typeName counts every open handle; otherwise type names are compared as strings,
        // not as pointers.
        if (!typeName || std::strcmp(entry.second->TypeName(), typeName) == 0) {
            ++count;
        }
    }
    return count;
}

} // namespace host

EXTERN_C NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    NTSTATUS status = host::CloseHandle(Handle);
    if (!NT_SUCCESS(status)) {
        host::Verifier::Failf(host::check::kBadObject, "ZwClose of an unknown handle %p", Handle);
    }
    return status;
}

EXTERN_C LONG_PTR NTAPI ObfReferenceObject(PVOID Object) {
    host::KernelObject* object = host::LookupObject(Object);
    if (!object) {
        host::Verifier::Failf(host::check::kBadObject, "ObReferenceObject(%p)", Object);
        return 0;
    }
    return object->Reference();
}

EXTERN_C LONG_PTR NTAPI ObfDereferenceObject(PVOID Object) {
    host::KernelObject* object = host::LookupObject(Object);
    if (!object) {
        host::Verifier::Failf(host::check::kBadObject, "ObDereferenceObject(%p)", Object);
        return 0;
    }
    return object->Dereference();
}

EXTERN_C void NTAPI ObMakeTemporaryObject(PVOID Object) {
    host::KernelObject* object = host::LookupObject(Object);
    if (!object) {
        host::Verifier::Failf(host::check::kBadObject, "ObMakeTemporaryObject(%p)", Object);
        return;
    }
    object->MakeTemporary();
}

// An object type carries only a name, which ObReferenceObjectByHandle compares with strcmp against
// KernelObject::TypeName.
struct _OBJECT_TYPE {
    const char* Name;
};

namespace {
_OBJECT_TYPE g_threadType{"Thread"};
_OBJECT_TYPE g_eventType{"Event"};
_OBJECT_TYPE g_fileType{"File"};
POBJECT_TYPE g_threadTypePointer = &g_threadType;
POBJECT_TYPE g_eventTypePointer = &g_eventType;
POBJECT_TYPE g_fileTypePointer = &g_fileType;
} // namespace

// The exported globals point to pointers, so a driver passing *PsThreadType hands over the entry
// named "Thread".
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePointer;

EXTERN_C NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                  POBJECT_TYPE ObjectType,
                                                  KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                  POBJECT_HANDLE_INFORMATION HandleInformation) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(AccessMode);
    if (!Object) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    // A handle from user mode means something only in the calling process's table.
    if (AccessMode == UserMode &&
        !host::io::ProcessOwnsHandle(host::io::CurrentProcess(), Handle)) {
        return STATUS_INVALID_HANDLE;
    }
    host::KernelObject* object = host::ReferenceHandle(Handle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    // On a type mismatch the reference just taken is dropped before failing, so a failed call
    // leaves the count as it was.
    if (ObjectType && std::strcmp(ObjectType->Name, object->TypeName()) != 0) {
        object->Dereference();
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        // Access is not checked; the granted access reported is simply what was asked for.
        HandleInformation->GrantedAccess = DesiredAccess;
    }
    *Object = object->Body();
    // The caller now owns one reference on the object and gives it back with ObDereferenceObject.
    return STATUS_SUCCESS;
}
