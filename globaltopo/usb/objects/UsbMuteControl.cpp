// The mute, AGC and loudness controls of a feature unit.
#include "UsbMuteControl.h"

NTSTATUS CUsbMuteControl::InitializeUsb(IUacObject* Entity, ULONG Control,
                                        PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    return BindControl(Entity, Control, SettingsDevice, TRUE, 0);
}
