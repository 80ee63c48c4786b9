// The source-less terminal object.
#include "UacInputTerminalObject.h"

CUacInputTerminalObject::CUacInputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacSourcedObject(UnknownOuter, Id, UAC_OBJECT_TYPE_INPUT_TERMINAL) {}

NTSTATUS CUacInputTerminalObject::Initialize(ULONG KindCount, PCULONG Kinds, ULONG JackCount,
                                             const JACK_RECORD* Jacks) {
    PAGED_CODE();
    // Kinds and jacks are taken first; if that fails, the sources are not touched.
    NTSTATUS status = SetKindsAndJacks(KindCount, Kinds, JackCount, Jacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // An input terminal starts a path, so it is given zero sources.
    return SetSources(0, NULL);
}
