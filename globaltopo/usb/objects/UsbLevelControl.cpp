// The settings-backed, device-bound level.
#include "UsbLevelControl.h"
#include "framework/HalNotify.h"
#include "framework/Settings.h"

CUsbLevelControl::CUsbLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type, LONG DeviceUnit)
    : CUacLevelControl(UnknownOuter, Id, Type), m_pEntity(NULL), m_ulControl(0),
      m_pSettingsDevice(NULL), m_lDeviceUnit(DeviceUnit), m_plDeviceLevels(NULL),
      m_bUnitMapsLevels(FALSE) {}

CUsbLevelControl::~CUsbLevelControl() {
    if (m_plDeviceLevels != NULL) {
        ExFreePoolWithTag(m_plDeviceLevels, UAC_LEVEL_VALUES_TAG);
        m_plDeviceLevels = NULL;
    }
}

LONG CUsbLevelControl::DeviceLevel(ULONG Channel) const {
    return m_plDeviceLevels != NULL ? m_plDeviceLevels[Channel] : m_plLevels[Channel];
}

void CUsbLevelControl::NoteDeviceLevel(ULONG Channel, LONG Sent, IUacFeatureLevel* Feature) {
    PAGED_CODE();
    if (m_plDeviceLevels != NULL &&
        !Feature->LevelOnDevice(m_ulControl, Sent, &m_plDeviceLevels[Channel])) {
        m_plDeviceLevels[Channel] = Sent;
    }
}

void CUsbLevelControl::TakeDeviceLevel(ULONG Channel, LONG Level) {
    PAGED_CODE();
    m_plLevels[Channel] = Level;
    Store(Channel);
    if (m_plDeviceLevels != NULL) {
        m_plDeviceLevels[Channel] = Level;
    }
}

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
    LONG probe = 0;
    if (NT_SUCCESS(status) && m_ulChannelCount > 0) {
        // A unit maps every level of a control or none: any level tells which.
        m_bUnitMapsLevels = feature->LevelOnDevice(Control, m_lMinimum, &probe);
        m_plDeviceLevels = static_cast<PLONG>(ExAllocatePoolZero(
            PagedPool, SIZE_T(m_ulChannelCount) * sizeof(LONG), UAC_LEVEL_VALUES_TAG));
        if (m_plDeviceLevels == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        m_pSettingsDevice = SettingsDevice;
        for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
            LONG level = 0;
            if (NT_SUCCESS(feature->GetLevel(Control, channel, &level))) {
                m_plLevels[channel] = level;
            }
            // A level read is the device's own; a stored one is what it will be sent.
            m_plDeviceLevels[channel] = m_plLevels[channel];
            level = m_plLevels[channel];
            if (NT_SUCCESS(ReadStored(channel, &level))) {
                m_plLevels[channel] = level;
                LONG cached = 0, sent = 0;
                MapLevel(level, &cached, &sent);
                NoteDeviceLevel(channel, sent, feature);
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
    // A unit that maps levels to values of its own quantises them itself: rounding first
    // would move a level it reported to another of its values when set again.
    *Sent = m_bUnitMapsLevels ? *Cached : RoundToStep(*Cached);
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
    }
    if (NT_SUCCESS(status)) {
        m_plLevels[Channel] = cached;
        Store(Channel);
        NoteDeviceLevel(Channel, sent, feature);
    }
    if (feature != NULL) {
        feature->Release();
    }
    return Strict ? status : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbLevelControl::GetLevel(ULONG Channel, PLONG Level) {
    PAGED_CODE();
    if (Level == NULL || m_plLevels == NULL || Channel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_Lock.Lock();
    *Level = DeviceLevel(Channel);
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
            TakeDeviceLevel(channel, level);
        }
    }
    if (feature != NULL) {
        feature->Release();
    }
    m_Lock.Unlock();
    return status;
}
