// The standard unknown for PortCls objects: a reference count, an outer unknown
// for aggregation and a non-delegating face.
#pragma once
#include "unknown.h"

// The face that does the real counting and interface lookup without forwarding; the plain IUnknown
// methods that DECLARE_STD_UNKNOWN adds forward to GetOuterUnknown instead.
DECLARE_INTERFACE(INonDelegatingUnknown) {
    virtual NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID, PVOID*) PURE;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() PURE;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
private:
    LONG m_lRefCount;
    // GetOuterUnknown returns this unchecked, and every forwarding method of DECLARE_STD_UNKNOWN
    // calls through it, so it has to point at a live object whenever those run.
    PUNKNOWN m_pUnknownOuter;

public:
    CUnknown(PUNKNOWN pUnknownOuter);
    virtual ~CUnknown();

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    STDMETHODIMP_(ULONG) NonDelegatingAddRef();
    STDMETHODIMP_(ULONG) NonDelegatingRelease();
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid);

    // Objects come from the pool and go back to it when the last reference goes.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    // Both placement forms are noexcept, so a failed pool allocation makes the new-expression
    // yield null without running the constructor, which is the case STD_CREATE_BODY_ tests for.
    static void* operator new(size_t Size, POOL_FLAGS Flags, ULONG Tag) noexcept;
    static void operator delete(void* Pointer);
    // C++ calls a matching placement delete only when the constructor throws inside a
    // new-expression that used the same extra arguments.
    static void operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag);
    static void operator delete(void* Pointer, POOL_FLAGS Flags, ULONG Tag);
};

// The class must still define NonDelegatingQueryInterface itself; QueryInterface, AddRef and
// Release all land on whatever GetOuterUnknown returns.
#define DECLARE_STD_UNKNOWN()                                                                  \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* ppvObject);         \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID riid, void** ppv) {                          \
        return GetOuterUnknown()->QueryInterface(riid, ppv);                                   \
    }                                                                                          \
    STDMETHODIMP_(ULONG) AddRef() { return GetOuterUnknown()->AddRef(); }                     \
    STDMETHODIMP_(ULONG) Release() { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    Class(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter) {}

#define QICAST(Type) static_cast<Type>(this)
// Casting to Type first picks the IUnknown inside that interface's subobject, which avoids an
// ambiguous conversion when a class inherits several interfaces.
#define QICASTUNKNOWN(Type) static_cast<PUNKNOWN>(static_cast<Type>(this))

// Used with DEFINE_STD_CONSTRUCTOR classes: allocates, constructs and hands out IUnknown.
#define STD_CREATE_BODY_(Class, ppUnknown, UnknownOuter, PoolType, base)                       \
    NTSTATUS ntStatus;                                                                         \
    Class* p = new (PoolType, 'rCcP') Class(UnknownOuter);                                     \
    if (p) {                                                                                   \
        *ppUnknown = PUNKNOWN((base)(p));                                                      \
        (*ppUnknown)->AddRef();                                                                \
        ntStatus = STATUS_SUCCESS;                                                             \
    } else {                                                                                   \
        ntStatus = STATUS_INSUFFICIENT_RESOURCES;                                              \
    }                                                                                          \
    return ntStatus
// The expansion ends in a return, so it forms the whole body of a function returning NTSTATUS; on
// success the caller holds one reference, and on failure *ppUnknown is untouched.
#define STD_CREATE_BODY(Class, ppUnknown, UnknownOuter, PoolType) \
    STD_CREATE_BODY_(Class, ppUnknown, UnknownOuter, PoolType, PUNKNOWN)
