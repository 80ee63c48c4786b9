// The listener lists of the connector and selector objects: a CObjectList of listener
// interfaces, each holding one reference of its own.
#pragma once
#include "framework/ObjectList.h"

// Appends the listener with a reference of its own. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null; STATUS_INSUFFICIENT_RESOURCES, with the reference
// dropped, when the list cannot take it (or does not exist yet).
template <typename Listener> NTSTATUS ListenerListAdd(PCOBJECTLIST List, Listener* Added) {
    if (Added == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Added->AddRef();
    if (List == NULL || List->AddTail(Added) == NULL) {
        Added->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Releases the listeners from the head, then frees the list and clears the owner's
// pointer. PASSIVE_LEVEL. Nothing to do without a list.
template <typename Listener> void ListenerListFree(PCOBJECTLIST* List) {
    if (*List == NULL) {
        return;
    }
    PVOID element = NULL;
    while ((*List)->RemoveHead(&element)) {
        static_cast<Listener*>(element)->Release();
    }
    delete *List;
    *List = NULL;
}
