// CUsbVolumeControl: the volume control of a feature unit, in 1/65536 dB. Its refresh
// after a status interrupt takes every channel the device changed and fails when none
// did, so an unchanged volume raises no control-change event.
#pragma once
#include "UsbLevelControl.h"

class CUsbVolumeControl : public CUsbLevelControl {
public:
    CUsbVolumeControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_VOLUME, USB_LEVEL_VOLUME_UNIT) {}

    // The creator's one call after construction: binds the control to the unit's control
    // selector and loads range, device levels and stored levels. PASSIVE_LEVEL. The
    // unit's or the allocation's failure.
    virtual NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control,
                                   PDEVICE_OBJECT SettingsDevice) {
        PAGED_CODE();
        return BindControl(Entity, Control, SettingsDevice);
    }

    // Reads every channel in order and caches and stores each whose device level differs
    // from its cached level as last sent. PASSIVE_LEVEL. Success when any channel changed;
    // STATUS_UNSUCCESSFUL when none did; a failed read ends the walk with its status,
    // keeping the channels taken before it.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override;
};
typedef CUsbVolumeControl* PCUSBVOLUMECONTROL;
