// CUacDspSwitch: the software mute node of a stream path that has no mute of its own.
// While its one channel is on, the stream engine's audio passes through it as silence.
#pragma once
#include "UacSwitchControl.h"
#include "framework/IDspNode.h"

// Pool tag of the node's value bytes: "DSPs" in memory.
#define UAC_DSP_SWITCH_TAG 'sPSD'

class CUacDspSwitch : public IDspNode, public CUacSwitchControl {
public:
    DECLARE_STD_UNKNOWN();
    CUacDspSwitch(PUNKNOWN UnknownOuter, ULONG Id);

    // IUacSwitch: one channel only; the value also feeds the processing.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, UCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG ChannelCount) override;

    // IDspNode
    STDMETHODIMP_(NTSTATUS) Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE* Format) override;
    STDMETHODIMP_(NTSTATUS) Flush() override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS)
    Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    // Only a muted switch touches the audio.
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override { return ReadAcquire(&m_lMuted) != 0; }

private:
    // Channel 0's value as the transfer path reads it, written with a release store.
    volatile LONG m_lMuted;
};
typedef CUacDspSwitch* PCUACDSPSWITCH;

// Whether a stream format is PCM: tag 1, or extensible with a PCM subformat. Any IRQL.
BOOLEAN UacFormatIsPcm(const WAVEFORMATEXTENSIBLE* Format);

// Silences one buffer of an engine's processing: the channel buffers of PCM (at most the
// engine's eight) or the interleaved bytes of any other format. Any IRQL up to
// DISPATCH_LEVEL. Nothing for a null format or data.
void UacDspSilence(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames);
// Multiplies the channel buffers of PCM (at most the engine's eight) by Gain; other
// formats pass. Any IRQL up to DISPATCH_LEVEL. Nothing for a null format or data.
void UacDspScale(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames, float Gain);
