// CUnit2914MuteA: the mute of the chip-2914 recording units of the maker's product B. A
// set value is kept and saved but never sent to the device: the chip cannot mute the
// unit itself, so the engine silences the stream in software whenever it is on.
#pragma once
#include "Unit2914SoftMute.h"
#include "usb/objects/UsbMuteControl.h"

class CUnit2914MuteA : public CUnit2914SoftMute<CUsbMuteControl> {
public:
    CUnit2914MuteA(PUNKNOWN UnknownOuter, ULONG Id)
        : CUnit2914SoftMute<CUsbMuteControl>(UnknownOuter, Id) {}

    // IUacSwitch: caches and stores the value, nothing reaches the device. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for a channel the control does not have.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, UCHAR Value) override;

protected:
    BOOLEAN IsActive() override { return TRUE; }
};
typedef CUnit2914MuteA* PCUNIT2914MUTEA;
