// CUnit2914MuteC: the mute of the chip-2914 S/PDIF recording unit (unit 16), upstream of
// the recording selector: the chip does not mute the digital input, so while the
// selector has chosen it (pin 3) the capture engine silences the stream in software.
#pragma once
#include "Unit2914SoftMute.h"
#include "usb/objects/UsbMuteControlEx.h"

// The recording selector's pin of the S/PDIF input.
#define CHIP2914_SPDIF_SELECTOR_PIN 3

class CUnit2914MuteC : public CUnit2914SoftMute<CUsbMuteControlEx> {
public:
    CUnit2914MuteC(PUNKNOWN UnknownOuter, ULONG Id)
        : CUnit2914SoftMute<CUsbMuteControlEx>(UnknownOuter, Id) {}

protected:
    BOOLEAN IsActive() override { return GetSelection() == CHIP2914_SPDIF_SELECTOR_PIN; }
};
typedef CUnit2914MuteC* PCUNIT2914MUTEC;
