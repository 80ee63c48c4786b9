// CUsbInputGainPadControl: the input gain pad of a feature unit. Channel 0xFFFFFFFF
// stands for all channels, and minus infinity for the pad's minimum.
#pragma once
#include "UsbLevelControl.h"

// The KS channel index that addresses every channel.
#define USB_LEVEL_ALL_CHANNELS 0xFFFFFFFF

class CUsbInputGainPadControl : public CUsbLevelControl {
public:
    CUsbInputGainPadControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_DEVICE_LEVEL, USB_LEVEL_VOLUME_UNIT) {}

    // As CUsbVolumeControl::InitializeUsb. PASSIVE_LEVEL.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice) {
        PAGED_CODE();
        return BindControl(Entity, Control, SettingsDevice);
    }

    // All channels read channel 0. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Channel, PLONG Level) override;
    // All channels are set in order; the first refusal ends the walk and is returned,
    // the channels before it keeping the new level. PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Channel, LONG Level) override;

protected:
    void MapLevel(LONG Level, PLONG Cached, PLONG Sent) override;
};
typedef CUsbInputGainPadControl* PCUSBINPUTGAINPADCONTROL;
