// How the USB-bound objects reach their entity: each operation that talks to it queries
// the interface it needs and releases it before returning.
#pragma once
#include "framework/IUacObject.h"

// The entity's interface Iid, referenced. PASSIVE_LEVEL. STATUS_INVALID_DEVICE_STATE
// for an object not bound to an entity yet; the query's failure otherwise. *Face is null
// on failure.
template <class TInterface>
inline NTSTATUS QueryEntityInterface(IUacObject* Entity, REFIID Iid, TInterface** Face) {
    *Face = NULL;
    if (Entity == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PVOID face = NULL;
    NTSTATUS status = Entity->QueryInterface(Iid, &face);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (face == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Face = static_cast<TInterface*>(face);
    return STATUS_SUCCESS;
}
