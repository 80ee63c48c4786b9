// The source chaining that every entity runs at the end of its initialisation: the
// entity's control objects are strung together in signal order, upstream entity ->
// newest object -> ... -> oldest object -> downstream entity.
#pragma once
#include "Unit.h"

// Walks the entity's objects from the newest to the oldest: each older object that
// takes a source takes the previous one's id, and every object but an output-terminal
// object becomes the next one's source, so all output-terminal objects of a terminal
// share one source. PASSIVE_LEVEL. The first SetSources failure; success for an entity
// without objects.
NTSTATUS UnitChainSources(PCUNIT Unit);

// The initialisation the terminal, mixer and selector entities share: the descriptor
// must hold at least MinLength bytes, be a class-specific interface descriptor of that
// Subtype and pass Fits (when given); then the base takes id, type and sources, the
// entity creates its objects and they are chained. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a null argument or a descriptor that fails the checks;
// otherwise the first failure of the base, of CreateObjects or of the chaining.
template <typename Entity>
NTSTATUS UnitInitializeChained(Entity* Unit, const UCHAR* Descriptor, IAudioHal* Parent,
                               IAudioHal* Hal, ULONG MinLength, UCHAR Subtype,
                               BOOLEAN (*Fits)(const UCHAR* Descriptor)) {
    if (Descriptor == NULL || Parent == NULL || Hal == NULL || Descriptor[0] < MinLength ||
        Descriptor[1] != 0x24 || Descriptor[2] != Subtype || (Fits != NULL && !Fits(Descriptor))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Unit->CUnit::InitializeEntity(Descriptor, Parent, Hal);
    if (NT_SUCCESS(status)) {
        status = Unit->CreateObjects(Hal);
    }
    if (NT_SUCCESS(status)) {
        status = UnitChainSources(Unit);
    }
    return status;
}
