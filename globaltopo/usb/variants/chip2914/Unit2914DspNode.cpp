// The chip-2914 pair swap.
#include "Unit2914DspNode.h"

#include "usb/objects/UacDspSwitch.h"

STDMETHODIMP_(NTSTATUS)
CUnit2914DspNode::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    // Clearing *Object before the IID check leaves it null on every failure; only IUnknown and
    // IDspNode are answered, both with the IDspNode face and one added reference.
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
CUnit2914DspNode::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    UNREFERENCED_PARAMETER(Frames);
    if (Format == NULL || Data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!UacFormatIsPcm(Format) || Format->Format.nChannels != 8) {
        return STATUS_SUCCESS;
    }
    // Data is an array of per-channel sample pointers, so swapping entries 4 and 6, then 5 and 7,
    // reorders channels without moving samples, and Frames is not needed.
    float** channels = static_cast<float**>(Data);
    float* swap = channels[4];
    channels[4] = channels[6];
    channels[6] = swap;
    swap = channels[5];
    channels[5] = channels[7];
    channels[7] = swap;
    return STATUS_SUCCESS;
}
