// The settings-backed, device-bound switch.
#include "UsbSwitchControl.h"
#include "framework/HalNotify.h"
#include "framework/Settings.h"

CUsbSwitchControl::CUsbSwitchControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type,
                                     BOOLEAN CacheRefused)
    : CUacSwitchControl(UnknownOuter, Id, Type), m_pEntity(NULL), m_ulControl(0),
      m_pSettingsDevice(NULL), m_bDeviceBound(FALSE), m_bCacheRefused(CacheRefused) {}

NTSTATUS CUsbSwitchControl::QueryFeature(IUacFeatureSwitch** Feature) {
    PAGED_CODE();
    *Feature = NULL;
    if (m_pEntity == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pEntity->QueryInterface(IID_IUacFeatureSwitch, reinterpret_cast<PVOID*>(Feature));
}

NTSTATUS CUsbSwitchControl::ReadStored(ULONG Channel, PUCHAR Value) {
    PAGED_CODE();
    WCHAR prefix[USB_CONTROL_PREFIX_CCH];
    NTSTATUS status = UsbControlSettingsPrefix(prefix, GetId(), m_ulConnectorValue);
    if (NT_SUCCESS(status)) {
        status = AccessSettingIndexed(m_pSettingsDevice, SETTINGS_MODE_READ, Value, sizeof(*Value),
                                      prefix, Channel);
    }
    return status;
}

void CUsbSwitchControl::Store(ULONG Channel) {
    PAGED_CODE();
    WCHAR prefix[USB_CONTROL_PREFIX_CCH];
    if (NT_SUCCESS(UsbControlSettingsPrefix(prefix, GetId(), m_ulConnectorValue))) {
        AccessSettingIndexed(m_pSettingsDevice, SETTINGS_MODE_WRITE, &m_pbValues[Channel],
                             sizeof(UCHAR), prefix, Channel);
    }
}

NTSTATUS CUsbSwitchControl::BindControl(IUacObject* Entity, ULONG Control,
                                        PDEVICE_OBJECT SettingsDevice, BOOLEAN DeviceBound,
                                        ULONG Channels) {
    PAGED_CODE();
    if (Entity == NULL || m_pbValues != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pEntity = Entity;
    m_ulControl = Control;
    m_bDeviceBound = DeviceBound;
    IUacFeatureSwitch* feature = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG count = Channels;
    if (DeviceBound) {
        status = QueryFeature(&feature);
        if (NT_SUCCESS(status)) {
            status = feature->GetSwitchChannelCount(Control, &count);
        }
    }
    // The unit wires in the real source when it chains its objects.
    if (NT_SUCCESS(status)) {
        status = CUacSwitchControl::Initialize(0, count);
    }
    if (NT_SUCCESS(status)) {
        m_pSettingsDevice = SettingsDevice;
        for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
            UCHAR value = 0;
            if (feature != NULL && NT_SUCCESS(feature->GetSwitch(Control, channel, &value))) {
                m_pbValues[channel] = value;
            }
            if (NT_SUCCESS(ReadStored(channel, &value))) {
                m_pbValues[channel] = value;
            }
        }
    }
    if (feature != NULL) {
        feature->Release();
    }
    return status;
}

NTSTATUS CUsbSwitchControl::SetChannel(ULONG Channel, UCHAR Value, BOOLEAN Strict) {
    PAGED_CODE();
    if (m_pbValues == NULL || Channel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_bDeviceBound) {
        IUacFeatureSwitch* feature = NULL;
        status = QueryFeature(&feature);
        if (NT_SUCCESS(status)) {
            status = feature->SetSwitch(m_ulControl, Channel, Value);
            feature->Release();
        }
    }
    if (NT_SUCCESS(status) || (!Strict && m_bCacheRefused)) {
        m_pbValues[Channel] = Value;
        Store(Channel);
    }
    return Strict ? status : STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbSwitchControl::GetValue(ULONG Channel, PUCHAR Value) {
    PAGED_CODE();
    m_Lock.Lock();
    NTSTATUS status = CUacSwitchControl::GetValue(Channel, Value);
    m_Lock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbSwitchControl::SetValue(ULONG Channel, UCHAR Value) {
    PAGED_CODE();
    m_Lock.Lock();
    NTSTATUS status = SetChannel(Channel, Value, TRUE);
    m_Lock.Unlock();
    return status;
}

// Takes the new output type, then for each channel it shows loads the value kept for
// that type and sends it; channels beyond keep their cache. PASSIVE_LEVEL. Success; the
// HAL's callback object, when given, hears of the change after the lock is released.
STDMETHODIMP_(NTSTATUS)
CUsbSwitchControl::SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) {
    PAGED_CODE();
    m_Lock.Lock();
    m_ulConnectorValue = Value;
    ULONG count = VisibleChannelCount();
    for (ULONG channel = 0; channel < count; ++channel) {
        UCHAR stored = 0;
        if (NT_SUCCESS(ReadStored(channel, &stored))) {
            m_pbValues[channel] = stored;
        }
        SetChannel(channel, m_pbValues[channel], FALSE);
    }
    m_Lock.Unlock();
    if (Callback != NULL) {
        HalNotifyControlChange(Callback, GetId());
    }
    return STATUS_SUCCESS;
}

// Sends every cached value in channel order, stopping at the first failure.
// PASSIVE_LEVEL. The last status; STATUS_INVALID_PARAMETER for a control without
// channels.
STDMETHODIMP_(NTSTATUS) CUsbSwitchControl::ApplyToDevice() {
    PAGED_CODE();
    m_Lock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (ULONG channel = 0; channel < m_ulChannelCount; ++channel) {
        status = SetChannel(channel, m_pbValues[channel], FALSE);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    m_Lock.Unlock();
    return status;
}

// Reads every channel back from the device, caching and storing each, and stops at the
// first failed read, whose status it returns; the channels before it stay updated.
// PASSIVE_LEVEL. A switch without a device side has nothing to read: success.
STDMETHODIMP_(NTSTATUS) CUsbSwitchControl::RefreshFromDevice() {
    PAGED_CODE();
    if (!m_bDeviceBound) {
        return STATUS_SUCCESS;
    }
    m_Lock.Lock();
    IUacFeatureSwitch* feature = NULL;
    NTSTATUS status = QueryFeature(&feature);
    for (ULONG channel = 0; NT_SUCCESS(status) && channel < m_ulChannelCount; ++channel) {
        UCHAR value = 0;
        status = feature->GetSwitch(m_ulControl, channel, &value);
        if (NT_SUCCESS(status)) {
            m_pbValues[channel] = value;
            Store(channel);
        }
    }
    if (feature != NULL) {
        feature->Release();
    }
    m_Lock.Unlock();
    return status;
}
