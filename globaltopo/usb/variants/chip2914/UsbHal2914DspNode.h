// CUsbHal2914DspNode: the jack node of the chip-2914 family's OEM headset 1, an effect
// node of each render engine that the jack thread switches between passing the audio,
// a quarter of its gain and silence.
#pragma once
#include <stdunk.h>

#include "framework/IDspNode.h"

#define CHIP2914_JACK_MODE_PASS    0
#define CHIP2914_JACK_MODE_QUARTER 1
#define CHIP2914_JACK_MODE_SILENT  2

class CUsbHal2914DspNode : public IDspNode, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CUsbHal2914DspNode() : CUnknown(NULL), m_lMode(CHIP2914_JACK_MODE_PASS) {}

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE*) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Flush() override { return STATUS_SUCCESS; }
    // PCM only: mode 1 scales every channel buffer by 0.25, mode 2 zeroes it, any other
    // mode passes. DISPATCH_LEVEL, under the engine's list lock. STATUS_INVALID_PARAMETER
    // for a null format or buffer array; otherwise success.
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) override { return 0; }
    // Only the quarter and silent modes touch the audio.
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override {
        LONG mode = GetMode();
        return mode == CHIP2914_JACK_MODE_QUARTER || mode == CHIP2914_JACK_MODE_SILENT;
    }

    // Written by the jack thread, read by the transfer path from the next buffer on.
    // Any IRQL.
    void SetMode(LONG Mode) { InterlockedExchange(&m_lMode, Mode); }
    NTSTATUS ClearMode() {
        SetMode(CHIP2914_JACK_MODE_PASS);
        return STATUS_SUCCESS;
    }
    LONG GetMode() { return ReadAcquire(&m_lMode); }

private:
    volatile LONG m_lMode;
};
typedef CUsbHal2914DspNode* PCUSBHAL2914DSPNODE;
