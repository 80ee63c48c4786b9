// The software mute node.
#include "UacDspSwitch.h"
#include "common/dsp/DspTypes.h"
#include "common/dsp/DspVector.h"

CUacDspSwitch::CUacDspSwitch(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_MUTE), m_lMuted(0) {}

// The switch faces first, then the processing face. Any IRQL.
STDMETHODIMP_(NTSTATUS)
CUacDspSwitch::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacSwitchControl::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL || !IsEqualGUID(Interface, IID_IDspNode)) {
        return status;
    }
    *Object = static_cast<IDspNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

// One channel in a non-paged buffer of its own, off. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES for any other channel count or without memory.
STDMETHODIMP_(NTSTATUS) CUacDspSwitch::Initialize(ULONG SourceId, ULONG ChannelCount) {
    PAGED_CODE();
    if (ChannelCount != 1) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return InitializeValues(SourceId, 1, NonPagedPoolNx, UAC_DSP_SWITCH_TAG);
}

// Caches the byte and hands it to the transfer path. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for any channel but 0.
STDMETHODIMP_(NTSTATUS) CUacDspSwitch::SetValue(ULONG Channel, UCHAR Value) {
    NTSTATUS status = CUacSwitchControl::SetValue(Channel, Value);
    if (NT_SUCCESS(status)) {
        WriteRelease(&m_lMuted, Value != 0 ? 1 : 0);
    }
    return status;
}

// The format is read again with every buffer. Any IRQL.
STDMETHODIMP_(NTSTATUS) CUacDspSwitch::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    UNREFERENCED_PARAMETER(Format);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUacDspSwitch::Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}

BOOLEAN UacFormatIsPcm(const WAVEFORMATEXTENSIBLE* Format) {
    if (Format->Format.wFormatTag == WAVE_FORMAT_PCM) {
        return TRUE;
    }
    return Format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
           (Format->SubFormat.Data1 & 0xFFFF) == WAVE_FORMAT_PCM;
}

// While on, clears the engine's channel buffers (PCM, at most the engine's eight) or the
// interleaved bytes of the buffer (other formats). DISPATCH_LEVEL, under the engine's
// list lock. Always success; with the switch off the audio passes untouched.
STDMETHODIMP_(NTSTATUS)
CUacDspSwitch::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (ReadAcquire(&m_lMuted) != 0) {
        UacDspSilence(Format, Data, Frames);
    }
    return STATUS_SUCCESS;
}

void UacDspSilence(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (Format == NULL || Data == NULL || Frames == 0) {
        return;
    }
    if (UacFormatIsPcm(Format)) {
        float** channels = static_cast<float**>(Data);
        ULONG count = Format->Format.nChannels;
        if (count > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
            count = MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
        }
        for (ULONG channel = 0; channel < count; ++channel) {
            if (channels[channel] != NULL) {
                VectorZero(channels[channel], static_cast<int>(Frames));
            }
        }
    } else {
        RtlZeroMemory(Data, static_cast<SIZE_T>(Frames) * Format->Format.nBlockAlign);
    }
}

void UacDspScale(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames, float Gain) {
    if (Format == NULL || Data == NULL || Frames == 0 || !UacFormatIsPcm(Format)) {
        return;
    }
    float** channels = static_cast<float**>(Data);
    ULONG count = Format->Format.nChannels;
    if (count > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        count = MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
    }
    for (ULONG channel = 0; channel < count; ++channel) {
        if (channels[channel] != NULL) {
            VectorMulConstInPlace(Gain, channels[channel], static_cast<int>(Frames));
        }
    }
}
