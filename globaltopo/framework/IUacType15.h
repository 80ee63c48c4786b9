// IUacType15: the interface of audio objects of type 15, a kind for which the driver has
// no class of its own. The topology reaches their value through it; the HAL's binding
// gives a capture engine's objects of this kind their engine.
#pragma once
#include <unknown.h>

struct IStreamEngine;

// {446AC881-3808-4C4A-B1E3-E8C1357B32DC}
DEFINE_GUID(IID_IUacType15, 0x446AC881, 0x3808, 0x4C4A, 0xB1, 0xE3, 0xE8, 0xC1, 0x35, 0x7B, 0x32,
            0xDC);

DECLARE_INTERFACE_(IUacType15, IUnknown) {
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ PULONG Value) PURE;
    // Operations the driver never calls; they keep BindStreamEngine in its slot.
    STDMETHOD_(NTSTATUS, Reserved3)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved4)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved5)(THIS) PURE;
    // The capture engine the object belongs to; borrowed for the call.
    STDMETHOD_(NTSTATUS, BindStreamEngine)(THIS_ IStreamEngine * Engine) PURE;
};
typedef IUacType15* PUACTYPE15;
