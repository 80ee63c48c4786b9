// The standard unknown: reference counting, aggregation and pool-backed new/delete.
#include <stdunk.h>

#include "host/HostVerifier.h"

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0) {
    // Without an outer object the instance delegates to its own non-delegating interface. When
    // aggregated, m_pUnknownOuter points to the outer unknown instead.
    m_pUnknownOuter = pUnknownOuter
                          ? pUnknownOuter
                          : reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(this));
}

CUnknown::~CUnknown() {}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
    // The interlocked decrement returns the new count, so only the thread that takes it to zero
    // deletes the object.
    LONG count = InterlockedDecrement(&m_lRefCount);
    if (count == 0) {
        // Guards against a release from inside the destructor deleting twice.
        m_lRefCount = 1;
        delete this;
        return 0;
    }
    // A negative count means more releases than references. It is reported through the verifier,
    // and the object is not deleted again.
    if (count < 0) {
        host::Verifier::Failf(host::check::kBadObject,
                              "object %p released more often than referenced",
                              static_cast<void*>(this));
    }
    return static_cast<ULONG>(count);
}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid) {
    // Only IID_IUnknown is answered here, with the non-delegating interface. One reference is
    // added for the caller before success is returned.
    if (IsEqualGUID(rIID, IID_IUnknown)) {
        *ppVoid = reinterpret_cast<PVOID>(static_cast<INonDelegatingUnknown*>(this));
        reinterpret_cast<PUNKNOWN>(*ppVoid)->AddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void* CUnknown::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
    // Objects start zeroed, as the pool creator functions rely on.
    return ExAllocatePoolZero(PoolType, Size, Tag);
}

void* CUnknown::operator new(size_t Size, POOL_FLAGS Flags, ULONG Tag) noexcept {
    // ExAllocatePool2 zeroes the memory unless the flags ask for uninitialized memory.
    return ExAllocatePool2(Flags, Size, Tag);
}

void CUnknown::operator delete(void* Pointer) {
    if (Pointer) {
        ExFreePool(Pointer);
    }
}

// The placement deletes run only when a constructor throws after the matching new. They free
// exactly as the plain delete does.
void CUnknown::operator delete(void* Pointer, POOL_TYPE, ULONG) {
    CUnknown::operator delete(Pointer);
}

void CUnknown::operator delete(void* Pointer, POOL_FLAGS, ULONG) {
    CUnknown::operator delete(Pointer);
}
