// CUacInputTerminalObject: the start of a signal path (type 0): a source-less terminal
// with its kinds and jacks.
#pragma once
#include "UacSourcedObject.h"

class CUacInputTerminalObject : public CUacSourcedObject {
public:
    CUacInputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Copies the kinds (1 to 5; the first becomes current) and the jack records and
    // leaves the object without sources. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a
    // kind count outside 1..5 or a missing array, STATUS_INSUFFICIENT_RESOURCES without
    // memory; on failure the object keeps what it had.
    NTSTATUS Initialize(ULONG KindCount, PCULONG Kinds, ULONG JackCount, const JACK_RECORD* Jacks);
};
typedef CUacInputTerminalObject* PCUACINPUTTERMINALOBJECT;
