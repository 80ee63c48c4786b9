// CUsbMuteControl: the mute, AGC and loudness controls of a feature unit: one
// implementation, three type codes. A value the device refuses while the HAL applies or
// reloads is still kept, so the next apply tries it again.
#pragma once
#include "UsbSwitchControl.h"

class CUsbMuteControl : public CUsbSwitchControl {
public:
    CUsbMuteControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_MUTE, TRUE) {}

    // The creator's one call after construction: binds the control to the unit's
    // control selector and loads the device's and the stored values. PASSIVE_LEVEL.
    // The unit's or the allocation's failure.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice);

protected:
    CUsbMuteControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
        : CUsbSwitchControl(UnknownOuter, Id, Type, TRUE) {}
};
typedef CUsbMuteControl* PCUSBMUTECONTROL;

class CUsbAgcControl : public CUsbMuteControl {
public:
    CUsbAgcControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbMuteControl(UnknownOuter, Id, UAC_OBJECT_TYPE_AGC) {}
};

class CUsbLoudnessControl : public CUsbMuteControl {
public:
    CUsbLoudnessControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbMuteControl(UnknownOuter, Id, UAC_OBJECT_TYPE_LOUDNESS) {}
};
