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

// Constructs (without a reference or initialisation) the entity a family uses for one
// validated entity descriptor; NULL without memory. The parser takes the reference and
// runs the entity's InitializeEntity. PASSIVE_LEVEL.
typedef PCUNIT (*PFN_UAC1_NEW_ENTITY)(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId);

// Parses the audio-control interface descriptor and the Length configuration bytes from
// it to the end into terminal, mixer, selector and feature-unit entities, which create
// their control objects in the HAL. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER when it is
// no UAC1 audio-control interface; STATUS_UNSUCCESSFUL, with a debugger message, for a
// malformed or unsupported entity descriptor; the failure of an entity's creation or
// linking otherwise. Entities created before a failure stay in the list.
NTSTATUS Uac1ParseControlEntities(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                  IAudioHal* Hal, IUacEntityList* Entities);

// The same for the device with those vendor and product IDs, which choose the OEM
// corrections: OEM headset A's output terminal 16 of type Speaker is rewritten to
// Headphones in the configuration descriptor itself, so every later reader sees it, and
// its one product must have output terminals 16 and 64 (else the lookup's failure, or
// STATUS_UNSUCCESSFUL for an entity of another kind).
NTSTATUS Uac1ParseControlEntitiesOfDevice(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                                          USHORT VendorId, USHORT ProductId, IAudioHal* Hal,
                                          IUacEntityList* Entities);

// The same walk, checks and linking for a HAL family whose entities are classes of its
// own: NewEntity constructs each one (Context is passed through). No OEM correction
// applies.
NTSTATUS Uac1ParseControlEntitiesWith(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                      IAudioHal* Hal, IUacEntityList* Entities,
                                      PFN_UAC1_NEW_ENTITY NewEntity, PVOID Context);
