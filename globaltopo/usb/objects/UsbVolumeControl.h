// CUsbVolumeControl: the volume control of a feature unit, in 1/65536 dB. Its refresh
// after a status interrupt stops at the first channel the device did not change, so an
// unchanged volume raises no control-change event.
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

    // Reads the channels in order; a channel whose device level equals its cached level
    // as last sent ends the walk with STATUS_UNSUCCESSFUL, writing nothing for it.
    // PASSIVE_LEVEL. A failed read's status otherwise.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() override;
};
typedef CUsbVolumeControl* PCUSBVOLUMECONTROL;
