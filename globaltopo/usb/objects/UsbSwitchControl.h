// CUsbSwitchControl: what every USB-bound switch shares: the feature unit it belongs to
// and its control selector, the values kept in "Settings" per output type, the reload
// when the output type changes, the apply at start and D0 and the refresh after a status
// interrupt, all under a lock of the object's own. The classes built on it say whether
// a value reaches a device and whether a refused value is still kept.
#pragma once
#include "UacSwitchControl.h"
#include "IUacFeatureSwitch.h"
#include "UsbControlSettings.h"
#include "framework/RegMutex.h"

class CUsbSwitchControl : public CUacSwitchControl {
public:
    // IUacSwitch: the value goes to the device first; a value the device refuses is not
    // kept and its error comes back. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, UCHAR Value) override;
    // IUacSwitch: the cached value, read under the lock the status thread's refresh
    // writes it under. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PUCHAR Value) override;
    // IConnectorListener: reloads and re-sends the values kept for the new output type.
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override;
    // IUacObject
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() override;
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override;

    ULONG GetControl() const { return m_ulControl; }

protected:
    // CacheRefused: whether a value the device refuses while the HAL applies or reloads
    // is still cached and stored (mute, AGC and loudness keep it).
    CUsbSwitchControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type, BOOLEAN CacheRefused);

    // Binds the control to its unit: the channel count from the unit (or Channels when
    // there is no device side), then each channel's device value with the stored value
    // over it. PASSIVE_LEVEL. The query's, the count's or the base initialisation's
    // failure; device and settings reads that fail leave the value as it was.
    NTSTATUS BindControl(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice,
                         BOOLEAN DeviceBound, ULONG Channels);

    // Sends, caches and stores one channel; the caller holds the lock. Strict (a KS set)
    // returns the device's error and keeps the old value; otherwise the rules of
    // apply and reload: success, with the value kept when CacheRefused says so.
    virtual NTSTATUS SetChannel(ULONG Channel, UCHAR Value, BOOLEAN Strict);

    NTSTATUS QueryFeature(IUacFeatureSwitch** Feature);
    // The stored byte of a channel under the current output type. PASSIVE_LEVEL.
    NTSTATUS ReadStored(ULONG Channel, PUCHAR Value);
    // Writes the cached byte of a channel; a failed write is not reported. PASSIVE_LEVEL.
    void Store(ULONG Channel);

    IUacObject* m_pEntity; // borrowed: the unit and the HAL outlive their controls
    ULONG m_ulControl;
    PDEVICE_OBJECT m_pSettingsDevice;
    BOOLEAN m_bDeviceBound;
    BOOLEAN m_bCacheRefused;
    CRegMutex m_Lock;
};
typedef CUsbSwitchControl* PCUSBSWITCHCONTROL;
