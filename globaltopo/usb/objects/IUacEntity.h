// IUacEntity: the face of a USB audio-control entity. It continues IUacObject's table
// and answers IID_IUacObject, so the HAL's entity list holds plain IUacObject pointers.
#pragma once
#include "framework/IAudioHal.h"
#include "framework/IUacObject.h"

DECLARE_INTERFACE_(IUacEntity, IUacObject) {
    // Keeps a private copy of the entity's descriptor (bLength bytes) and the HAL it
    // belongs to (borrowed: the HAL outlives its entities).
    STDMETHOD_(NTSTATUS, AttachDescriptor)(THIS_ const UCHAR* Descriptor, IAudioHal* Parent) PURE;
    // The control object that answers a status interrupt of that control and channel.
    STDMETHOD_(NTSTATUS, GetObjectForControl)
    (THIS_ ULONG Control, ULONG Channel, PULONG ObjectId) PURE;
};
typedef IUacEntity* PUACENTITY;
