// The chip-2914 output volume with its software gains.
#include "Unit2914Volume.h"

#include "common/dsp/DspPow.h"
#include "common/dsp/DspVector.h"
#include "framework/TerminalKind.h"
#include "usb/objects/UacDspSwitch.h"

// The float's bits are kept in a LONG so that interlocked calls store and read the gain whole.
static LONG GainBits(float Gain) {
    LONG bits = 0;
    RtlCopyMemory(&bits, &Gain, sizeof(bits));
    return bits;
}

CUnit2914Volume::CUnit2914Volume(PUNKNOWN UnknownOuter, ULONG Id)
    : CUsbVolumeControl(UnknownOuter, Id), m_lConnector(0) {
    for (ULONG channel = 0; channel < CHIP2914_VOLUME_GAINS; ++channel) {
        // Every gain starts at unity, so S/PDIF processing leaves audio unchanged until levels are
        // computed.
        m_lGains[channel] = GainBits(1.0f);
    }
}

// The level faces first, then the processing face. Any IRQL.
STDMETHODIMP_(NTSTATUS)
CUnit2914Volume::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUsbVolumeControl::NonDelegatingQueryInterface(Interface, Object);
    // Only IID_IDspNode is answered here, and only when the volume's own interfaces do not answer
    // it.
    if (NT_SUCCESS(status) || Object == NULL || !IsEqualGUID(Interface, IID_IDspNode)) {
        return status;
    }
    *Object = static_cast<IDspNode*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

void CUnit2914Volume::ComputeGain(ULONG Channel) {
    PAGED_CODE();
    // The channel must fall within both the eight gain slots and the control's own channels, and
    // the level cache must exist.
    if (Channel >= CHIP2914_VOLUME_GAINS || m_plLevels == NULL || Channel >= m_ulChannelCount) {
        return;
    }
    // The level the chip's table gives, so that S/PDIF sounds at the level reported.
    float gain = DspPow(10.0, static_cast<double>(DeviceLevel(Channel)) / 1310720.0);
    InterlockedExchange(&m_lGains[Channel], GainBits(gain));
}

void CUnit2914Volume::ComputeGains() {
    PAGED_CODE();
    // Holding the lock keeps a concurrent SetLevel from changing levels midway, since that path
    // computes its gain under the same lock.
    m_Lock.Lock();
    for (ULONG channel = 0; channel < CHIP2914_VOLUME_GAINS; ++channel) {
        ComputeGain(channel);
    }
    m_Lock.Unlock();
}

float CUnit2914Volume::GetGain(ULONG Channel) {
    if (Channel >= CHIP2914_VOLUME_GAINS) {
        return 1.0f;
    }
    LONG bits = ReadAcquire(&m_lGains[Channel]);
    float gain = 0.0f;
    // The stored bits are turned back into the float they were taken from.
    RtlCopyMemory(&gain, &bits, sizeof(gain));
    return gain;
}

NTSTATUS CUnit2914Volume::InitializeUsb(IUacObject* Entity, ULONG Control,
                                        PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::InitializeUsb(Entity, Control, SettingsDevice);
    if (NT_SUCCESS(status)) {
        ComputeGains();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914Volume::SetLevel(ULONG Channel, LONG Level) {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::SetLevel(Channel, Level);
    // The gain is recomputed only after a successful set, so a failed set leaves the old gain in
    // place.
    if (NT_SUCCESS(status)) {
        m_Lock.Lock();
        ComputeGain(Channel);
        m_Lock.Unlock();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CUnit2914Volume::SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::SetConnectorValue(Value, Callback);
    // The output type is stored before the gains are recomputed. Both happen whatever status the
    // base returned.
    InterlockedExchange(&m_lConnector, static_cast<LONG>(Value));
    ComputeGains();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914Volume::RefreshFromDevice() {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::RefreshFromDevice();
    if (NT_SUCCESS(status)) {
        ComputeGains();
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CUnit2914Volume::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (Format == NULL || Data == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Nothing changes unless the output is S/PDIF and the format is PCM.
    if (ReadAcquire(&m_lConnector) != TERMINAL_KIND_SPDIF || !UacFormatIsPcm(Format)) {
        return STATUS_SUCCESS;
    }
    // Data is an array of per-channel float buffers, with channel i in buffer i.
    float** channels = static_cast<float**>(Data);
    ULONG count = Format->Format.nChannels;
    // Only the first eight channels are scaled: in a ten-channel format, channels 8 and 9 pass
    // through untouched.
    if (count > CHIP2914_VOLUME_GAINS) {
        count = CHIP2914_VOLUME_GAINS;
    }
    for (ULONG channel = 0; channel < count; ++channel) {
        // A missing channel buffer is skipped rather than treated as a failure.
        if (channels[channel] != NULL) {
            VectorMulConstInPlace(GetGain(channel), channels[channel], static_cast<int>(Frames));
        }
    }
    return STATUS_SUCCESS;
}
