// CUnit2914Control: the mute-LED switch of OEM headset 3's chip-2914 recording units: a
// one-channel switch kept in "Settings" that drives the LED bits of chip register 1.
#pragma once
#include "usb/objects/UsbSoftSwitchControl.h"

class CUsbHal2914;

class CUnit2914Control : public CUsbSoftSwitchControl {
public:
    CUnit2914Control(PUNKNOWN UnknownOuter, ULONG Id, CUsbHal2914* Hal)
        : CUsbSoftSwitchControl(UnknownOuter, Id), m_pHal(Hal) {}

    // IUacSwitch: channel 0 only, the stored value. STATUS_INVALID_PARAMETER otherwise.
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PUCHAR Value) override;
    // Channel 0 only, with a HAL: register 1's LED bits become 0x10 for a non-zero value
    // and 0x30 for zero; on success the value is kept and stored. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for another channel or without a HAL; the register write's
    // failure, with the value as it was.
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, UCHAR Value) override;

private:
    CUsbHal2914* m_pHal; // borrowed: the HAL owns the control
};
typedef CUnit2914Control* PCUNIT2914CONTROL;
