// The settings-backed, device-bound level.
#include "UsbLevelControl.h"
#include "framework/HalNotify.h"
#include "framework/Settings.h"

CUsbLevelControl::CUsbLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type, LONG DeviceUnit)
    : CUacLevelControl(UnknownOuter, Id, Type), m_pEntity(NULL), m_ulControl(0),
      m_pSettingsDevice(NULL), m_lDeviceUnit(DeviceUnit) {}

NTSTATUS CUsbLevelControl::QueryFeature(IUacFeatureLevel** Feature) {
    PAGED_CODE();
    *Feature = NULL;
    if (m_pEntity == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pEntity->QueryInterface(IID_IUacFeatureLevel, reinterpret_cast<PVOID*>(Feature));
}

NTSTATUS CUsbLevelControl::ReadStored(ULONG Channel, PLONG Level) {
    PAGED_CODE();
    WCHAR prefix[USB_CONTROL_PREFIX_CCH];
    NTSTATUS status = UsbControlSettingsPrefix(prefix, GetId(), m_ulConnectorValue);
    if (NT_SUCCESS(status)) {
        status = AccessSettingIndexed(m_pSettingsDevice, SETTINGS_MODE_READ, Level, sizeof(*Level),
                                      prefix, Channel);
    }
    return status;
}

void CUsbLevelControl::Store(ULONG Channel) {
    PAGED_CODE();
    WCHAR prefix[USB_CONTROL_PREFIX_CCH];
    if (NT_SUCCESS(UsbControlSettingsPrefix(prefix, GetId(), m_ulConnectorValue))) {
        AccessSettingIndexed(m_pSettingsDevice, SETTINGS_MODE_WRITE, &m_plLevels[Channel],
                             sizeof(LONG), prefix, Channel);
    }
}

NTSTATUS CUsbLevelControl::BindControl(IUacObject* Entity, ULONG Control,
                                       PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    if (Entity == NULL || m_plLevels != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pEntity = Entity;
    m_ulControl = Control;
    IUacFeatureLevel* feature = NULL;
    ULONG count = 0;
    LONG maximum = 0, minimum = 0, step = 0;
    NTSTATUS status = QueryFeature(&feature);
    if (NT_SUCCESS(status)) {
        status = feature->GetLevelChannelCount(Control, &count);
    }
    if (NT_SUCCESS(status)) {
        status = feature->GetRange(Control, &maximum, &minimum, &step);
    }
    if (NT_SUCCESS(status)) {
        // The rounding divides by the step, and clamping needs an ordered range.
        if (step <= 0) {
            step = m_lDeviceUnit;
        }
        if (minimum > maximum) {
            LONG swap = minimum;
            minimum = maximum;
            maximum = swap;
        }
        // The unit wires in the real source when it chains its objects.
        status = CUacLevelControl::Initialize(0, count, maximum, minimum, step);
    }
    if (NT_SUCCESS(status)) {
        m_pSettingsDevice = SettingsDevice;
        for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
            LONG level = 0;
            if (NT_SUCCESS(feature->GetLevel(Control, channel, &level))) {
                m_plLevels[channel] = level;
            }
            level = m_plLevels[channel];
            if (NT_SUCCESS(ReadStored(channel, &level))) {
                m_plLevels[channel] = level;
            }
        }
    }
    if (feature != NULL) {
        feature->Release();
    }
    return status;
}

LONG CUsbLevelControl::Clamp(LONG Level) {
    if (Level > m_lMaximum) {
        return m_lMaximum;
    }
    if (Level < m_lMinimum) {
        return m_lMinimum;
    }
    return Level;
}

// Signed division truncates toward zero, as the device's step expects.
LONG CUsbLevelControl::RoundToStep(LONG Level) {
    return m_lStep > 0 ? Level / m_lStep * m_lStep : Level;
}

void CUsbLevelControl::MapLevel(LONG Level, PLONG Cached, PLONG Sent) {
    if (Level == UAC_LEVEL_MINUS_INFINITY) {
        *Cached = Level;
        *Sent = Level;
        return;
    }
    *Cached = Clamp(Level);
    *Sent = RoundToStep(*Cached);
}

NTSTATUS CUsbLevelControl::SetChannel(ULONG Channel, LONG Level, BOOLEAN Strict) {
    PAGED_CODE();
    if (m_plLevels == NULL || Channel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    LONG cached = 0, sent = 0;
    MapLevel(Level, &cached, &sent);
    IUacFeatureLevel* feature = NULL;
    NTSTATUS status = QueryFeature(&feature);
    if (NT_SUCCESS(status)) {
        status = feature->SetLevel(m_ulControl, Channel, sent);
        feature->Release();
    }
    if (NT_SUCCESS(status)) {
        m_plLevels[Channel] = cached;
        Store(Channel);
    }
    return Strict ? status : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbLevelControl::GetLevel(ULONG Channel, PLONG Level) {
    PAGED_CODE();
    if (Level == NULL || m_plLevels == NULL || Channel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.Lock();
    *Level = m_plLevels[Channel];
    m_Lock.Unlock();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbLevelControl::SetLevel(ULONG Channel, LONG Level) {
    PAGED_CODE();
    m_Lock.Lock();
    NTSTATUS status = SetChannel(Channel, Level, TRUE);
    m_Lock.Unlock();
    return status;
}

void CUsbLevelControl::ReloadChannels(ULONG First, ULONG Last) {
    PAGED_CODE();
    for (ULONG channel = First; channel < Last && channel < m_ulChannelCount; ++channel) {
        LONG stored = m_plLevels[channel];
        if (NT_SUCCESS(ReadStored(channel, &stored))) {
            m_plLevels[channel] = stored;
        }
        SetChannel(channel, m_plLevels[channel], FALSE);
    }
}

// Takes the new output type, then for each channel it shows loads the level kept for
// that type and sends it; channels beyond keep their cache. PASSIVE_LEVEL. Success; the
// HAL's callback object, when given, hears of the change after the lock is released.
STDMETHODIMP_(NTSTATUS)
CUsbLevelControl::SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) {
    PAGED_CODE();
    m_Lock.Lock();
    m_ulConnectorValue = Value;
    ReloadChannels(0, VisibleChannelCount());
    m_Lock.Unlock();
    if (Callback != NULL) {
        HalNotifyControlChange(Callback, GetId());
    }
    return STATUS_SUCCESS;
}

// Sends every cached level in channel order, stopping at the first failure.
// PASSIVE_LEVEL. The last status; STATUS_INVALID_PARAMETER for a control without
// channels.
STDMETHODIMP_(NTSTATUS) CUsbLevelControl::ApplyToDevice() {
    PAGED_CODE();
    m_Lock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
        status = SetChannel(channel, m_plLevels[channel], FALSE);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    m_Lock.Unlock();
    return status;
}

// Reads every channel back from the device, caching and storing each, and stops at the
// first failed read, whose status it returns. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS) CUsbLevelControl::RefreshFromDevice() {
    PAGED_CODE();
    m_Lock.Lock();
    IUacFeatureLevel* feature = NULL;
    NTSTATUS status = QueryFeature(&feature);
    for (ULONG channel = 0; NT_SUCCESS(status) && channel < m_ulChannelCount; ++channel) {
        LONG level = 0;
        status = feature->GetLevel(m_ulControl, channel, &level);
        if (NT_SUCCESS(status)) {
            m_plLevels[channel] = level;
            Store(channel);
        }
    }
    if (feature != NULL) {
        feature->Release();
    }
    m_Lock.Unlock();
    return status;
}
