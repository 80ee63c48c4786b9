// CUsbToneControl: the bass, mid and treble controls of a feature unit: one
// implementation, three type codes. Minus infinity is kept as asked but the device gets
// its minimum.
#pragma once
#include "UsbLevelControl.h"

class CUsbToneControl : public CUsbLevelControl {
public:
    // As CUsbVolumeControl::InitializeUsb. PASSIVE_LEVEL.
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice) {
        PAGED_CODE();
        return BindControl(Entity, Control, SettingsDevice);
    }

protected:
    CUsbToneControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
        : CUsbLevelControl(UnknownOuter, Id, Type, USB_LEVEL_TONE_UNIT) {}

    void MapLevel(LONG Level, PLONG Cached, PLONG Sent) override {
        if (Level == UAC_LEVEL_MINUS_INFINITY) {
            *Cached = Level;
            *Sent = RoundToStep(m_lMinimum);
            return;
        }
        CUsbLevelControl::MapLevel(Level, Cached, Sent);
    }
};

class CUsbBassControl : public CUsbToneControl {
public:
    CUsbBassControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbToneControl(UnknownOuter, Id, UAC_OBJECT_TYPE_BASS) {}
};

class CUsbMidControl : public CUsbToneControl {
public:
    CUsbMidControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbToneControl(UnknownOuter, Id, UAC_OBJECT_TYPE_MID) {}
};

class CUsbTrebleControl : public CUsbToneControl {
public:
    CUsbTrebleControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUsbToneControl(UnknownOuter, Id, UAC_OBJECT_TYPE_TREBLE) {}
};
