// The vendor volume applied in software as well.
#include "UsbSoftVolumeControl.h"
#include "UacDspSwitch.h"
#include "framework/HalNotify.h"
#include "common/dsp/DspPow.h"
#include "common/dsp/DspTypes.h"
#include "common/dsp/DspVector.h"

CUsbSoftVolumeControl::CUsbSoftVolumeControl(PUNKNOWN UnknownOuter, ULONG Id)
    : CUsbVolumeControl(UnknownOuter, Id), m_lSelectorInput(0), m_lSelection(0), m_plGains(NULL) {}

CUsbSoftVolumeControl::~CUsbSoftVolumeControl() {
    PAGED_CODE();
    if (m_plGains != NULL) {
        ExFreePoolWithTag(const_cast<LONG*>(m_plGains), UAC_LEVEL_VALUES_TAG);
        m_plGains = NULL;
    }
}

// The level faces first, then the processing face and the selector listener. Any IRQL.
STDMETHODIMP_(NTSTATUS)
CUsbSoftVolumeControl::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUsbVolumeControl::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IDspNode)) {
        *Object = static_cast<IDspNode*>(this);
    } else if (IsEqualGUID(Interface, IID_ISelectorListener)) {
        *Object = static_cast<ISelectorListener*>(this);
    } else {
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// Stored levels may come from an INI file: only a level inside the range reaches the
// power function.
float CUsbSoftVolumeControl::GainOf(LONG Level) {
    if (Level == UAC_LEVEL_MINUS_INFINITY) {
        return 0.0f;
    }
    return DspPow(10.0, static_cast<double>(Clamp(Level)) / 65536.0 / 20.0);
}

void CUsbSoftVolumeControl::SetGain(ULONG Channel, float Gain) {
    LONG bits = 0;
    RtlCopyMemory(&bits, &Gain, sizeof(bits));
    WriteRelease(&m_plGains[Channel], bits);
}

float CUsbSoftVolumeControl::GetGain(ULONG Channel) {
    if (m_plGains == NULL || Channel > m_ulChannelCount) {
        return 0.0f;
    }
    LONG bits = ReadAcquire(&m_plGains[Channel]);
    float gain = 0.0f;
    RtlCopyMemory(&gain, &bits, sizeof(gain));
    return gain;
}

NTSTATUS CUsbSoftVolumeControl::InitializeUsb(IUacObject* Entity, ULONG Control,
                                              PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::InitializeUsb(Entity, Control, SettingsDevice);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_plGains = static_cast<volatile LONG*>(ExAllocatePoolZero(
        NonPagedPoolNx, (static_cast<SIZE_T>(m_ulChannelCount) + 1) * sizeof(LONG),
        UAC_LEVEL_VALUES_TAG));
    if (m_plGains == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
        SetGain(channel, GainOf(DeviceLevel(channel)));
    }
    SetGain(m_ulChannelCount, 1.0f);
    return STATUS_SUCCESS;
}

// The volume set, then the gain follows the level the device is at, which is the step
// the level was sent on and what a KS get reports, so that what is heard is what is
// reported (a refused set leaves level and gain as they were). PASSIVE_LEVEL, lock held.
NTSTATUS CUsbSoftVolumeControl::SetChannel(ULONG Channel, LONG Level, BOOLEAN Strict) {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::SetChannel(Channel, Level, Strict);
    if (NT_SUCCESS(status) && m_plGains != NULL && Channel < m_ulChannelCount) {
        SetGain(Channel, GainOf(DeviceLevel(Channel)));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS)
CUsbSoftVolumeControl::SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) {
    PAGED_CODE();
    NTSTATUS status = CUsbVolumeControl::SetConnectorValue(Value, Callback);
    m_Lock.Lock();
    ReloadChannels(0, m_ulChannelCount);
    m_Lock.Unlock();
    if (Callback != NULL) {
        HalNotifyControlChange(Callback, GetId());
    }
    return status;
}

// Each device level is sent back through the soft-volume set, so the gain follows it,
// then cached and stored; the first failed read ends the walk. PASSIVE_LEVEL. That
// read's status, else success.
STDMETHODIMP_(NTSTATUS) CUsbSoftVolumeControl::RefreshFromDevice() {
    PAGED_CODE();
    m_Lock.Lock();
    IUacFeatureLevel* feature = NULL;
    NTSTATUS status = QueryFeature(&feature);
    for (ULONG channel = 0; NT_SUCCESS(status) && channel < m_ulChannelCount; ++channel) {
        LONG level = 0;
        status = feature->GetLevel(m_ulControl, channel, &level);
        if (NT_SUCCESS(status)) {
            status = SetChannel(channel, level, FALSE);
        }
        if (NT_SUCCESS(status)) {
            TakeDeviceLevel(channel, level);
        }
    }
    if (feature != NULL) {
        feature->Release();
    }
    m_Lock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbSoftVolumeControl::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    UNREFERENCED_PARAMETER(Format);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUsbSoftVolumeControl::Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    UNREFERENCED_PARAMETER(Format);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Frames);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) CUsbSoftVolumeControl::ChangesAudio() {
    if (m_plGains == NULL || ReadAcquire(&m_lSelectorInput) != ReadAcquire(&m_lSelection)) {
        return FALSE;
    }
    for (ULONG channel = 0;
         channel < m_ulChannelCount && channel < MAX_SOFTWARE_DSP_PROCESS_CHANNELS; ++channel) {
        if (GetGain(channel) != 1.0f) {
            return TRUE;
        }
    }
    return FALSE;
}

// Scales the engine's PCM channel buffers by their gains while the control's selector
// input is the selected one; at most the control's channels and the engine's eight.
// DISPATCH_LEVEL, under the engine's list lock. Always success.
STDMETHODIMP_(NTSTATUS)
CUsbSoftVolumeControl::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) {
    if (Format == NULL || Data == NULL || Frames == 0 || m_plGains == NULL ||
        ReadAcquire(&m_lSelectorInput) != ReadAcquire(&m_lSelection) || !UacFormatIsPcm(Format)) {
        return STATUS_SUCCESS;
    }
    float** channels = static_cast<float**>(Data);
    ULONG count = Format->Format.nChannels;
    if (count > m_ulChannelCount) {
        count = m_ulChannelCount;
    }
    if (count > MAX_SOFTWARE_DSP_PROCESS_CHANNELS) {
        count = MAX_SOFTWARE_DSP_PROCESS_CHANNELS;
    }
    for (ULONG channel = 0; channel < count; ++channel) {
        if (channels[channel] != NULL) {
            VectorMulConstInPlace(GetGain(channel), channels[channel], static_cast<int>(Frames));
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUsbSoftVolumeControl::OnSelectionChanging(ULONG NewSelection, ULONG OldSelection) {
    UNREFERENCED_PARAMETER(NewSelection);
    UNREFERENCED_PARAMETER(OldSelection);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbSoftVolumeControl::OnSelectionChanged(ULONG NewSelection) {
    InterlockedExchange(&m_lSelection, static_cast<LONG>(NewSelection));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbSoftVolumeControl::SetSelectorInput(ULONG Input) {
    InterlockedExchange(&m_lSelectorInput, static_cast<LONG>(Input));
    return STATUS_SUCCESS;
}
