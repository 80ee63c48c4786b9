// The chip-2914 jack node.
#include "UsbHal2914DspNode.h"

#include "common/dsp/DspVector.h"
#include "usb/objects/UacDspSwitch.h"

// IUnknown and IDspNode answer the node's face with a reference. Any IRQL.
// STATUS_INVALID_PARAMETER, with a null result, for anything else.
STDMETHODIMP_(NTSTATUS)
CUsbHal2914DspNode::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (!IsEqualGUID(Interface, IID_IUnknown) && !IsEqualGUID(Interface, IID_IDspNode)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = static_cast<IDspNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUsbHal2914DspNode::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (Format == NULL || Data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!UacFormatIsPcm(Format)) {
        return STATUS_SUCCESS;
    }
    LONG mode = GetMode();
    if (mode == CHIP2914_JACK_MODE_SILENT) {
        UacDspSilence(Format, Data, Frames);
    } else if (mode == CHIP2914_JACK_MODE_QUARTER) {
        UacDspScale(Format, Data, Frames, 0.25f);
    }
    return STATUS_SUCCESS;
}
