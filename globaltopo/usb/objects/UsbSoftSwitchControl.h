// CUsbSoftSwitchControl: a one-channel switch that lives only in "Settings"; no request
// ever reaches the device for it.
#pragma once
#include "UsbSwitchControl.h"

class CUsbSoftSwitchControl : public CUsbSwitchControl {
public:
    CUsbSoftSwitchControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_SOFT_SWITCH, TRUE) {}

    // One channel, off unless a value is stored for it. PASSIVE_LEVEL. The allocation's
    // failure.
    NTSTATUS InitializeUsb(IUacObject* Entity, PDEVICE_OBJECT SettingsDevice) {
        PAGED_CODE();
        return BindControl(Entity, 0, SettingsDevice, FALSE, 1);
    }
};
typedef CUsbSoftSwitchControl* PCUSBSOFTSWITCHCONTROL;
