// CUnit2914DspNode: the 7.1 pair swap of the chip-2914 family: on 8-channel PCM the
// chip expects the side pair where the stream has the back pair and the reverse, so
// the node exchanges those channel buffers before the conversion back to PCM.
#pragma once
#include <stdunk.h>

#include "framework/IDspNode.h"

class CUnit2914DspNode : public IDspNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CUnit2914DspNode() : CUnknown(NULL) {}

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE*) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Flush() override { return STATUS_SUCCESS; }
    // PCM of exactly 8 channels: exchanges entries 4 and 6, then 5 and 7, of the channel
    // buffer array; the samples stay where they are. DISPATCH_LEVEL.
    // STATUS_INVALID_PARAMETER for a null format or buffer array; otherwise success.
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override { return 0; }
    // The swap moves channels on every 8-channel buffer.
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override { return TRUE; }
};
typedef CUnit2914DspNode* PCUNIT2914DSPNODE;
