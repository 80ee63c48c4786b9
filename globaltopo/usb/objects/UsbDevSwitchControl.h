// CUsbDevSwitchControl: a switch of the device's own on a feature unit. Unlike mute, a value
// the device refuses is never kept.
#pragma once
#include "UsbSwitchControl.h"

class CUsbDevSwitchControl : public CUsbSwitchControl {
public:
    CUsbDevSwitchControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_DEVICE_SWITCH, FALSE) {}

    // As CUsbMuteControl::InitializeUsb. PASSIVE_LEVEL.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice) {
        PAGED_CODE();
        return BindControl(Entity, Control, SettingsDevice, TRUE, 0);
    }
};
typedef CUsbDevSwitchControl* PCUSBDEVSWITCHCONTROL;
