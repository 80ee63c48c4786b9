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
    ~CUsbLevelControl() override;

    // IUacLevel: channels 0 .. count - 1 only; the level the device is at (the level
    // kept, clamped, as it was sent, or as the unit's own values have it), not the level
    // asked. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Channel, PLONG Level) override;
    // The clamped level goes to the device rounded to its step (a unit with values of
    // its own takes it unrounded) and is kept as asked; a level the device refuses is
    // not kept and its error comes back. PASSIVE_LEVEL.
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
    // anything else is clamped and sent rounded toward zero to the step, unless the unit
    // maps levels to values of its own.
    virtual void MapLevel(LONG Level, PLONG Cached, PLONG Sent);
    // Sends, caches and stores one channel; the caller holds the lock. Strict (a KS set)
    // returns the device's error and keeps the old level; otherwise success, with the
    // level kept only when the device took it.
    virtual NTSTATUS SetChannel(ULONG Channel, LONG Level, BOOLEAN Strict);
    // Reload steps for channels First .. Last - 1: each stored level into the cache, then
    // sent. The caller holds the lock.
    void ReloadChannels(ULONG First, ULONG Last);

    // The level the device is at, which GetLevel answers; the caller holds the lock.
    LONG DeviceLevel(ULONG Channel) const;
    // Notes the level the device is at once Sent has gone to it; the caller holds the
    // lock.
    void NoteDeviceLevel(ULONG Channel, LONG Sent, IUacFeatureLevel* Feature);
    // A level read from the device: kept, stored, and where the device is. The caller
    // holds the lock.
    void TakeDeviceLevel(ULONG Channel, LONG Level);

    LONG Clamp(LONG Level);
    LONG RoundToStep(LONG Level);
    NTSTATUS QueryFeature(IUacFeatureLevel** Feature);
    NTSTATUS ReadStored(ULONG Channel, PLONG Level);
    void Store(ULONG Channel);

    IUacObject* m_pEntity; // borrowed: the unit and the HAL outlive their controls
    ULONG m_ulControl;
    PDEVICE_OBJECT m_pSettingsDevice;
    LONG m_lDeviceUnit;
    // Per channel, the level the device is at, so that what is reported is what was set
    // (the level kept is the one asked, rounding and all); null before binding.
    PLONG m_plDeviceLevels;
    BOOLEAN m_bUnitMapsLevels;
    CRegMutex m_Lock;
};
typedef CUsbLevelControl* PCUSBLEVELCONTROL;
