// IUacEngineHook: the hook through which an object kind that a HAL may add is told
// that its render engine was bound. No object class of the driver answers it.
#pragma once
#include <unknown.h>

// {3797B374-08A7-4FD7-9729-178790AF2103}
DEFINE_GUID(IID_IUacEngineHook, 0x3797B374, 0x08A7, 0x4FD7, 0x97, 0x29, 0x17, 0x87, 0x90, 0xAF,
            0x21, 0x03);

DECLARE_INTERFACE_(IUacEngineHook, IUnknown) {
    // Called by the HAL's binding with 0 for each object of a render engine.
    STDMETHOD_(NTSTATUS, BindRenderEngine)(THIS_ ULONG Reserved) PURE;
};
typedef IUacEngineHook* PUACENGINEHOOK;
