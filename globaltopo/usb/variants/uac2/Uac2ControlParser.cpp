// The UAC2 control-entity parser's entity table.
#include "Uac2ControlParser.h"

#include "Uac2Descriptors.h"
#include "Uac2Terminal.h"
#include "UnitUac2ClockSource.h"
#include "UnitUac2Feature.h"
#include "UnitUac2Generic.h"
#include "UnitUac2InputTerminal.h"
#include "UnitUac2OutputTerminal.h"
#include "UnitUac2Selector.h"

// The entity class of a UAC2 descriptor subtype, constructed with the provisional id
// from the UAC2 entities' pool. PASSIVE_LEVEL.
static PCUNIT NewUac2Entity(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                            PBOOLEAN Supported) {
    // Reads the descriptor's subtype, its byte 2, so the descriptor must hold at least 3 bytes by
    // the time it gets here.
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    *Supported = TRUE;
    // Each supported subtype builds its entity with no outer unknown and the provisional id. Mixer
    // and extension units share the generic class. A subtype without a case comes back as NULL
    // with *Supported FALSE.
    switch (Descriptor[2]) {
    case UAC2_AC_INPUT_TERMINAL:
        // A failed allocation also returns NULL, but *Supported stays TRUE, so the two NULL
        // results differ only by that flag.
        return new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUnitUac2InputTerminal(NULL, ProvisionalId);
    case UAC2_AC_OUTPUT_TERMINAL:
        return new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUnitUac2OutputTerminal(NULL, ProvisionalId);
    case UAC2_AC_MIXER_UNIT:
    case UAC2_AC_EXTENSION_UNIT:
        return new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUnitUac2Generic(NULL, ProvisionalId);
    case UAC2_AC_SELECTOR_UNIT:
        return new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUnitUac2Selector(NULL, ProvisionalId);
    case UAC2_AC_FEATURE_UNIT:
        return new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUnitUac2Feature(NULL, ProvisionalId);
    case UAC2_AC_CLOCK_SOURCE:
        return new (NonPagedPoolNx, UAC2_ENTITY_TAG) CUnitUac2ClockSource(NULL, ProvisionalId);
    default:
        *Supported = FALSE;
        return NULL;
    }
}

// Correct is NULL, so the UAC2 parse has no correction step; the Name string appears in the shared
// walk's debugger messages.
static const UAC_CONTROL_PARSER g_Uac2ControlParser = {
    "CUsbHalUac2::ParseControlEntities", // Name
    UAC_PROTOCOL_UAC2,                   // Protocol
    NewUac2Entity,                       // NewEntity
    NULL,                                // Correct
};

NTSTATUS Uac2ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length, IAudioHal* Hal,
                                  IUacEntityList* Entities) {
    PAGED_CODE();
    // The shared walk does the descriptor loop and source linking, creating each entity through
    // this table's NewEntity.
    return UacParseControlEntities(Interface, Length, &g_Uac2ControlParser, 0, Hal, Entities);
}
