// CUnit2914InputTerminal: an input terminal of the chip-2914 family. The chip has no
// vendor jack list: the terminal creates its input-terminal object and reports no jacks.
// The chip-8137 and chip-2926 input terminals are the same with their families' tags.
#pragma once
#include "usb/objects/UnitUac1InputTerminal.h"

class CUnit2914InputTerminal : public CUnitUac1InputTerminal {
public:
    CUnit2914InputTerminal(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                           PCUAC_TERMINAL_PROTOCOL Protocol = &g_Uac1TerminalProtocol)
        : CUnitUac1InputTerminal(UnknownOuter, ProvisionalId, Protocol) {}

    // The input-terminal object alone. PASSIVE_LEVEL. The object's failure.
    NTSTATUS CreateObjects(IAudioHal* Hal) override;
};
typedef CUnit2914InputTerminal* PCUNIT2914INPUTTERMINAL;
