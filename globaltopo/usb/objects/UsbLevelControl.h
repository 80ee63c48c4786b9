// CUsbLevelControl: what every USB-bound level shares: the feature unit and control
// selector, the device's range (made sane), levels in 1/65536 dB kept in "Settings" per
// output type, clamping and rounding to the device's step, reload, apply and refresh,
// all under a lock of the object's own. The classes built on it say how a level maps to
// what is cached and what is sent.
#pragma once
#include "UacLevelControl.h"
#include "IUacFeatureLevel.h"
#include "UsbControlSettings.h"
#include "framework/RegMutex.h"

// One device unit in 1/65536 dB: the volume word's 1/256 dB and the tone byte's 1/4 dB.
#define USB_LEVEL_VOLUME_UNIT 256
#define USB_LEVEL_TONE_UNIT   16384

class CUsbLevelControl : public CUacLevelControl {
public:
    // IUacLevel: channels 0 .. count - 1 only. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Channel, PLONG Level) override;
    // The clamped level goes to the device rounded to its step; a level the device
    // refuses is not kept and its error comes back. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Channel, LONG Level) override;
    // IConnectorListener: reloads and re-sends the levels kept for the new output type.
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override;
    // IUacObject
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() override;
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override;

    ULONG GetControl() const { return m_ulControl; }

protected:
    CUsbLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type, LONG DeviceUnit);

    // Binds the control to its unit: channel count and range from the unit, then each
    // channel's device level with the stored level over it. A step of 0 or below becomes
    // one device unit and a minimum above the maximum is swapped with it. PASSIVE_LEVEL.
    // The query's, count's, range's or base initialisation's failure.
    NTSTATUS BindControl(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice);

    // What a requested level caches and what it sends: minus infinity passes through,
    // anything else is clamped and sent rounded toward zero to the step.
    virtual void MapLevel(LONG Level, PLONG Cached, PLONG Sent);
    // Sends, caches and stores one channel; the caller holds the lock. Strict (a KS set)
    // returns the device's error and keeps the old level; otherwise success, with the
    // level kept only when the device took it.
    virtual NTSTATUS SetChannel(ULONG Channel, LONG Level, BOOLEAN Strict);
    // Reload steps for channels First .. Last - 1: each stored level into the cache, then
    // sent. The caller holds the lock.
    void ReloadChannels(ULONG First, ULONG Last);

    LONG Clamp(LONG Level);
    LONG RoundToStep(LONG Level);
    NTSTATUS QueryFeature(IUacFeatureLevel** Feature);
    NTSTATUS ReadStored(ULONG Channel, PLONG Level);
    void Store(ULONG Channel);

    IUacObject* m_pEntity; // borrowed: the unit and the HAL outlive their controls
    ULONG m_ulControl;
    PDEVICE_OBJECT m_pSettingsDevice;
    LONG m_lDeviceUnit;
    CRegMutex m_Lock;
};
typedef CUsbLevelControl* PCUSBLEVELCONTROL;
