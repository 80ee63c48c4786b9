// The source chaining of an entity's control objects.
#include "UnitSourceChain.h"

// Whether an object of that UAC_OBJECT_TYPE takes the previous object as its source:
// the single-source types and the 24 of the effect families.
static BOOLEAN ChainTakesSource(ULONG Type) {
    return UnitTypeTakesSingleSource(Type) || Type == UAC_OBJECT_TYPE_TYPE24;
}

NTSTATUS UnitChainSources(PCUNIT Unit) {
    PAGED_CODE();
    ULONG count = 0;
    if (Unit == NULL || !NT_SUCCESS(Unit->GetObjectCount(&count)) || count == 0) {
        return STATUS_SUCCESS;
    }
    IUacObject* newest = NULL;
    NTSTATUS status = Unit->GetObjectAt(0, &newest);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG previous = newest->GetId();
    for (ULONG index = 1; index < count; ++index) {
        IUacObject* object = NULL;
        status = Unit->GetObjectAt(index, &object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG type = object->GetType();
        if (ChainTakesSource(type)) {
            status = object->SetSources(1, &previous);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if (type != UAC_OBJECT_TYPE_OUTPUT_TERMINAL) {
            previous = object->GetId();
        }
    }
    return STATUS_SUCCESS;
}
