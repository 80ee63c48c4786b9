// CUacOutputTerminalObject: the end of a signal path (type 1): a terminal fed by one
// source, with its kinds and jacks.
#pragma once
#include "UacSourcedObject.h"

class CUacOutputTerminalObject : public CUacSourcedObject {
public:
    CUacOutputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id);

    // As the input terminal object's Initialize, with SourceId as the one source.
    // PASSIVE_LEVEL. The same failures, and SetSources' own.
    NTSTATUS Initialize(ULONG SourceId, ULONG KindCount, PCULONG Kinds, ULONG JackCount,
                        const JACK_RECORD* Jacks);
};
typedef CUacOutputTerminalObject* PCUACOUTPUTTERMINALOBJECT;
