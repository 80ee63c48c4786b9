// IConnectorListener: a control on an output terminal's path that follows the output
// type (TERMINAL_KIND) its connector selects.
#pragma once
#include <wdm.h>
#include <unknown.h>

// {03449A8C-92DC-45CA-859F-AC21AD70C59F}
DEFINE_GUID(IID_IConnectorListener, 0x03449A8C, 0x92DC, 0x45CA, 0x85, 0x9F, 0xAC, 0x21, 0xAD, 0x70,
            0xC5, 0x9F);

DECLARE_INTERFACE_(IConnectorListener, IUnknown) {
    // Callback: the HAL's callback object to notify of the control's new values, or null.
    STDMETHOD_(NTSTATUS, SetConnectorValue)(THIS_ ULONG Value, PCALLBACK_OBJECT Callback) PURE;
};
typedef IConnectorListener* PCONNECTORLISTENER;
