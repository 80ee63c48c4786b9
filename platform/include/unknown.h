// The kernel's COM base interface: QueryInterface answers an NTSTATUS.
#pragma once
#include "wdm.h"

// Methods declared with STDMETHOD return NTSTATUS, so a QueryInterface result is a kernel status
// code.
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#define THIS_
// THIS expands to void and THIS_ to nothing, so "(THIS)" is an empty parameter list and "(THIS_
// REFIID ...)" keeps only the real arguments.
#define THIS void
#define DECLARE_INTERFACE(iface) struct iface
#define DECLARE_INTERFACE_(iface, baseiface) struct iface : public baseiface
#define interface struct

// {00000000-0000-0000-C000-000000000046}
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x46);

DECLARE_INTERFACE(IUnknown) {
    STDMETHOD_(NTSTATUS, QueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, AddRef)(THIS) PURE;
    STDMETHOD_(ULONG, Release)(THIS) PURE;
};
typedef IUnknown* PUNKNOWN;
typedef IUnknown* LPUNKNOWN;

typedef PUNKNOWN (*PFNCREATEINSTANCE)(PUNKNOWN UnkOuter, POOL_TYPE PoolType);
