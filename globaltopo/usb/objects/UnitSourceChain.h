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
