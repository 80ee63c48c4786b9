// The terminal object at the end of a path.
#include "UacOutputTerminalObject.h"

CUacOutputTerminalObject::CUacOutputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacSourcedObject(UnknownOuter, Id, UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {}

NTSTATUS CUacOutputTerminalObject::Initialize(ULONG SourceId, ULONG KindCount, PCULONG Kinds,
                                              ULONG JackCount, const JACK_RECORD* Jacks) {
    PAGED_CODE();
    // Kinds and jacks are stored first, so if SetSources then fails they stay set and only its
    // status is returned.
    NTSTATUS status = SetKindsAndJacks(KindCount, Kinds, JackCount, Jacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // An output terminal has a single source, SourceId.
    return SetSources(1, &SourceId);
}
