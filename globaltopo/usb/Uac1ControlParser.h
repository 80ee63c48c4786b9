// The UAC1 control-entity parser: turns the class-specific descriptors of the
// audio-control interface into USB entities, then gives every entity's newest control
// object the ids of the objects that feed it.
#pragma once
#include <wdm.h>
#include <usbspec.h>

#include "framework/IAudioHal.h"
#include "usb/objects/Unit.h"

// Where the parser keeps the entities: the UAC1 HAL's entity list. Entities are added at
// the head (newest first), each with a reference of the list's own.
class IUacEntityList {
public:
    virtual NTSTATUS AddEntity(PCUNIT Entity) = 0;
    // The entity with that descriptor id, borrowed; STATUS_NOT_FOUND when none has it.
    virtual NTSTATUS FindEntityById(ULONG Id, PCUNIT* Entity) = 0;
    virtual ULONG GetEntityCount() = 0;
    // Borrowed, in list order.
    virtual NTSTATUS GetEntityAt(ULONG Index, PCUNIT* Entity) = 0;

protected:
    ~IUacEntityList() = default;
};

// Parses the audio-control interface descriptor and the Length configuration bytes from
// it to the end. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER when it is no UAC1 audio-control
// interface; STATUS_UNSUCCESSFUL, with a debugger message, for a malformed or
// unsupported entity descriptor; the failure of an entity's creation or linking
// otherwise. Entities created before a failure stay in the list.
NTSTATUS Uac1ParseControlEntities(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                  IAudioHal* Hal, IUacEntityList* Entities);
