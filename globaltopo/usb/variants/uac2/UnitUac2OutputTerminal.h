// CUnitUac2OutputTerminal: a USB Audio Class 2.0 output terminal entity. It is the UAC1
// output terminal speaking UAC2: output types and their jacks are read with the maker's
// class requests (CUR and RANGE) and only when the descriptor announces a readable
// connector control; without one the terminal has a single type, its saved kind. Status
// interrupts count for the connector (2) and output-type (8) controls, and the terminal
// names its clock source (bCSourceID, byte 8) through IUac2Terminal.
#pragma once
#include "Uac2Terminal.h"
#include "usb/objects/UnitUac1OutputTerminal.h"

class CUnitUac2OutputTerminal
    : public CUac2TerminalOf<CUnitUac1OutputTerminal, UAC2_AC_OUTPUT_TERMINAL> {
public:
    CUnitUac2OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUac2TerminalOf(UnknownOuter, ProvisionalId) {}

    // A status interrupt of the output-type control (8): the device's current type
    // becomes the current kind (kept in "UACUnit%02d" even when it is the kind already);
    // for it and for the connector control (2) the connector re-reads the kind and every
    // output-terminal object its jacks. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL for another
    // control or without any of these objects; the parent queries' or the current-type
    // request's failure.
    STDMETHODIMP_(NTSTATUS)
    GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) override;

protected:
    // The saved kind: "UACUnit%02d", else the output-type mapping of wTerminalType.
    ULONG KindWithoutJackControls(USHORT TerminalType, ULONG SavedKind) const override;
};
typedef CUnitUac2OutputTerminal* PCUNITUAC2OUTPUTTERMINAL;
