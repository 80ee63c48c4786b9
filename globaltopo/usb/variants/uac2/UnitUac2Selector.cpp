// The UAC2 selector unit entity.
#include "UnitUac2Selector.h"

#include "Uac2Descriptors.h"
#include "Uac2Terminal.h"

// The selector control: wValue 0x0100, one byte.
#define UAC2_SU_SELECTOR_VALUE 0x0100

static const UAC_SELECTOR_PROTOCOL g_Uac2SelectorProtocol = {
    UAC2_REQUEST_CUR,       // GetRequest
    UAC2_REQUEST_CUR,       // SetRequest
    UAC2_SU_SELECTOR_VALUE, // Value
    UAC2_OBJECT_TAG,        // Tag
};

CUnitUac2Selector::CUnitUac2Selector(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUnitUac1Selector(UnknownOuter, ProvisionalId, &g_Uac2SelectorProtocol) {}

BOOLEAN CUnitUac2Selector::EntitySources(const UCHAR* Descriptor, PULONG Count,
                                         const UCHAR** Sources) {
    return Uac2EntitySources(Descriptor, Count, Sources);
}
