// The interfaces of audio objects of types 17, 20 and 24, kinds for which the driver has
// no class of its own. The topology keeps nodes and handlers ready for them; no object
// of this driver answers these interfaces yet.
#pragma once
#include <unknown.h>

// {7F0D3A52-4C1E-4B8D-9E21-6A3C5B7D9E10}
DEFINE_GUID(IID_IUacType17, 0x7F0D3A52, 0x4C1E, 0x4B8D, 0x9E, 0x21, 0x6A, 0x3C, 0x5B, 0x7D, 0x9E,
            0x10);
// {2E6B4F81-9D3A-4C57-8A12-F04B6E3D2C91}
DEFINE_GUID(IID_IUacType20, 0x2E6B4F81, 0x9D3A, 0x4C57, 0x8A, 0x12, 0xF0, 0x4B, 0x6E, 0x3D, 0x2C,
            0x91);
// {C35A1E07-6B28-4F9D-B3E4-19D7A5C8F264}
DEFINE_GUID(IID_IUacType24, 0xC35A1E07, 0x6B28, 0x4F9D, 0xB3, 0xE4, 0x19, 0xD7, 0xA5, 0xC8, 0xF2,
            0x64);

DECLARE_INTERFACE_(IUacType17, IUnknown) {
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ PULONG Value) PURE;
    // An operation the topology never calls; it keeps SetValue in its slot.
    STDMETHOD_(NTSTATUS, Reserved2)(THIS) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(THIS_ PULONG Maximum, PULONG Minimum) PURE;
};
typedef IUacType17* PUACTYPE17;

DECLARE_INTERFACE_(IUacType20, IUnknown) {
    STDMETHOD_(NTSTATUS, GetNodeName)(THIS_ GUID * Name) PURE;
    STDMETHOD_(NTSTATUS, GetParameterCount)(THIS_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, GetParameters)(THIS_ ULONG First, ULONG Count, PULONG Values) PURE;
    STDMETHOD_(NTSTATUS, SetParameters)(THIS_ ULONG First, ULONG Count, PCULONG Values) PURE;
    STDMETHOD_(NTSTATUS, GetParameterInfo)
    (THIS_ ULONG Index, PULONG Info0, PULONG Info1, PULONG Info2) PURE;
};
typedef IUacType20* PUACTYPE20;

DECLARE_INTERFACE_(IUacType24, IUnknown) {
    STDMETHOD_(NTSTATUS, GetNodeName)(THIS_ GUID * Name) PURE;
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ PULONG Value) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ PULONG Value) PURE;
};
typedef IUacType24* PUACTYPE24;
