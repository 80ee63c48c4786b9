// CUnit2914MuteB: the output mute of the chip-2914 family (unit 13). The chip mutes its
// analog outputs, but not the S/PDIF output: while the output type is S/PDIF the engine
// also silences the stream in software.
#pragma once
#include "Unit2914SoftMute.h"
#include "framework/TerminalKind.h"
#include "usb/objects/UsbMuteControl.h"

class CUnit2914MuteB : public CUnit2914SoftMute<CUsbMuteControl> {
public:
    CUnit2914MuteB(PUNKNOWN UnknownOuter, ULONG Id)
        : CUnit2914SoftMute<CUsbMuteControl>(UnknownOuter, Id) {}

protected:
    BOOLEAN IsActive() override { return ConnectorValue() == TERMINAL_KIND_SPDIF; }
};
typedef CUnit2914MuteB* PCUNIT2914MUTEB;
