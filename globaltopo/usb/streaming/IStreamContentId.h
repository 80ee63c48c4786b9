// IStreamContentId: how a wave stream hands a content-protection id to the USB stream
// engine that carries its data, which forwards it to the driver below.
#pragma once
#include <portcls.h>

// {AA68946D-7D26-4137-9A5D-71E1EDB6C0CC}
DEFINE_GUID(IID_IStreamContentId, 0xAA68946D, 0x7D26, 0x4137, 0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6,
            0xC0, 0xCC);

DECLARE_INTERFACE_(IStreamContentId, IUnknown) {
    STDMETHOD_(NTSTATUS, SetContentId)(THIS_ ULONG ContentId, PCDRMRIGHTS Rights) PURE;
};
typedef IStreamContentId* PSTREAMCONTENTID;
