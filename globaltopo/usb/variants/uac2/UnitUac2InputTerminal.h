// CUnitUac2InputTerminal: a USB Audio Class 2.0 input terminal entity. It is the UAC1
// input terminal speaking UAC2: the maker's jack list and jack state are class requests,
// jacks exist only when the descriptor announces a readable connector control, a status
// interrupt counts only for the connector control, and the terminal names its clock
// source (bCSourceID, byte 7) through IUac2Terminal.
#pragma once
#include "Uac2Terminal.h"
#include "usb/objects/UnitUac1InputTerminal.h"

class CUnitUac2InputTerminal
    : public CUac2TerminalOf<CUnitUac1InputTerminal, UAC2_AC_INPUT_TERMINAL> {
public:
    CUnitUac2InputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUac2TerminalOf(UnknownOuter, ProvisionalId) {}

    // A status interrupt of the connector control (2) on channel 0: the input-terminal
    // object re-reads kind and jacks and its id is written. PASSIVE_LEVEL.
    // STATUS_UNSUCCESSFUL for any other control or channel, or without the object.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;
};
typedef CUnitUac2InputTerminal* PCUNITUAC2INPUTTERMINAL;
