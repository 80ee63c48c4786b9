// IUacType19: the interface of audio objects of type 19, a kind for which the driver has
// no class of its own. The topology reaches their value through it; the HAL's binding
// gives a capture engine's objects of this kind their engine.
#pragma once
#include <unknown.h>

struct IStreamEngine;

// {FBF34314-EB56-4D21-8C55-DC464AEC6F95}
DEFINE_GUID(IID_IUacType19, 0xFBF34314, 0xEB56, 0x4D21, 0x8C, 0x55, 0xDC, 0x46, 0x4A, 0xEC, 0x6F,
            0x95);

DECLARE_INTERFACE_(IUacType19, IUnknown) {
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ PULONG Value) PURE;
    // Operations the driver never calls; they keep BindStreamEngine in its slot.
    STDMETHOD_(NTSTATUS, Reserved3)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved4)(THIS) PURE;
    STDMETHOD_(NTSTATUS, Reserved5)(THIS) PURE;
    // The capture engine the object belongs to; borrowed for the call.
    STDMETHOD_(NTSTATUS, BindStreamEngine)(THIS_ IStreamEngine * Engine) PURE;
};
typedef IUacType19* PUACTYPE19;
