// CUnitSingleOutputTerminal: the output terminal of the chip-8137 and chip-2926
// families. The chips have none of the maker's terminal requests: the terminal is the
// one output kind its wTerminalType names, with one output-terminal object, no connector
// and nothing kept in "Settings". CUnit8137OutputTerminal and CUnit2926OutputTerminal
// are it with their families' pool tags, and CUnit8137InputTerminal and
// CUnit2926InputTerminal the chip-2914 input terminal with theirs.
#pragma once
#include "usb/objects/UnitUac1OutputTerminal.h"
#include "usb/variants/chip2914/Unit2914InputTerminal.h"

class CUnitSingleOutputTerminal : public CUnitUac1OutputTerminal {
public:
    CUnitSingleOutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                              PCUAC_TERMINAL_PROTOCOL Protocol)
        : CUnitUac1OutputTerminal(UnknownOuter, ProvisionalId, Protocol) {}

    // The kind MapOutputTerminalType gives wTerminalType (a USB streaming terminal: the
    // stream's), current from the start, and its
    // output-terminal object (kind index 0) in the HAL. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER without a HAL; STATUS_INSUFFICIENT_RESOURCES or the
    // object's failure.
    NTSTATUS CreateObjects(IAudioHal* Hal) override;
};

// The terminal requests the families never send, with the families' pool tags for the
// kinds and jacks.
extern const UAC_TERMINAL_PROTOCOL g_8137TerminalProtocol;
extern const UAC_TERMINAL_PROTOCOL g_2926TerminalProtocol;

class CUnit8137InputTerminal : public CUnit2914InputTerminal {
public:
    CUnit8137InputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnit2914InputTerminal(UnknownOuter, ProvisionalId, &g_8137TerminalProtocol) {}
};

class CUnit2926InputTerminal : public CUnit2914InputTerminal {
public:
    CUnit2926InputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnit2914InputTerminal(UnknownOuter, ProvisionalId, &g_2926TerminalProtocol) {}
};

class CUnit8137OutputTerminal : public CUnitSingleOutputTerminal {
public:
    CUnit8137OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitSingleOutputTerminal(UnknownOuter, ProvisionalId, &g_8137TerminalProtocol) {}
};

class CUnit2926OutputTerminal : public CUnitSingleOutputTerminal {
public:
    CUnit2926OutputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitSingleOutputTerminal(UnknownOuter, ProvisionalId, &g_2926TerminalProtocol) {}
};
