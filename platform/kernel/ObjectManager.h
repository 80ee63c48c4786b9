// Kernel objects that the host creates (threads, callback objects, registry keys,
// files): reference counts, permanence and the handle table. Host-internal.
#pragma once
#include <wdm.h>

#include <atomic>
#include <cstddef>

namespace host {

class KernelObject {
public:
    explicit KernelObject(const char* typeName);
    virtual ~KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    const char* TypeName() const { return m_typeName; }

    // The dispatcher header when the object can be waited on.
    virtual DISPATCHER_HEADER* Dispatcher() { return nullptr; }

    LONG_PTR Reference();
    // Deletes the object when the last reference goes, unless it is permanent.
    LONG_PTR Dereference();
    LONG_PTR References() const { return m_refs.load(); }

    // The pointer drivers hold for this object: the object itself, or the platform
    // structure it stands behind (a DEVICE_OBJECT, FILE_OBJECT or DRIVER_OBJECT).
    void* Body() { return m_body ? m_body : this; }

    void MakePermanent() { m_permanent.store(true); }
    // Clears permanence; deletes the object when no reference remains.
    void MakeTemporary();

protected:
    // Makes LookupObject(body) find this object and ObReferenceObjectByHandle hand out
    // body; set once, right after construction.
    void SetBody(void* body);

    // Called once, when the object is about to be deleted (names are dropped here).
    virtual void OnLastReference() {}

private:
    const char* m_typeName;
    std::atomic<LONG_PTR> m_refs{1};
    std::atomic<bool> m_permanent{false};
    void* m_body = nullptr;
};

// The object behind a pointer the driver holds (the object or its body), or null
// when it is not a host object.
KernelObject* LookupObject(const void* pointer);

// Handles: each open handle holds one reference on its object.
HANDLE CreateHandle(KernelObject* object);
// Adds a reference and returns the object, or null for an unknown handle.
KernelObject* ReferenceHandle(HANDLE handle);
// Drops the handle and its reference.
NTSTATUS CloseHandle(HANDLE handle);
// Open handles, of one type when typeName is given.
size_t OpenHandleCount(const char* typeName = nullptr);

} // namespace host
