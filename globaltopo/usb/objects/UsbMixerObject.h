// CUsbMixerObject: the mixer object of a USB mixer unit. It starts with as many zero
// source ids as the unit has inputs; the entity puts the real ids in place with
// SetSourceIds once it has resolved them.
//
// The USB initialisation is InitializeUsb(entity), named apart from the base's
// Initialize.
#pragma once
#include "UacMixerObject.h"

// Pool tag of the zero id array: "TMix" in memory.
#define USB_MIXER_TAG 'xiMT'

class CUsbMixerObject : public CUacMixerObject {
public:
    CUsbMixerObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Reads the entity's source count and initialises the mixer with that many zero ids.
    // Called once by the creator. PASSIVE_LEVEL. The entity query's failure,
    // STATUS_INSUFFICIENT_RESOURCES without memory, Initialize's failure.
    NTSTATUS InitializeUsb(IUacObject* Entity);

protected:
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects
};
typedef CUsbMixerObject* PCUSBMIXEROBJECT;
