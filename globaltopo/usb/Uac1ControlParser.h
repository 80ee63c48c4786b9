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

// The entity of one validated entity descriptor (the header excluded; its subtype at
// byte 2, its id at byte 3), constructed with the provisional id and without a
// reference; NULL with *Supported FALSE for a subtype the parser has no entity for, NULL
// with *Supported TRUE without memory. Context is the caller's, passed through (NULL for
// the class versions' own tables). The parser takes the reference and runs the entity's
// InitializeEntity. PASSIVE_LEVEL.
typedef PCUNIT (*PFN_UAC_NEW_ENTITY)(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                                     PBOOLEAN Supported);

// The UAC1 entity class of a descriptor subtype (2 to 6), constructed with the
// provisional id: what a family's own table falls back on. PASSIVE_LEVEL.
PCUNIT Uac1NewEntity(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                     PBOOLEAN Supported);

// What a class version's control-entity parser needs: the interface protocol it takes,
// the entity class of each descriptor, and an optional correction a device's
// descriptors get before their entities are created.
typedef struct _UAC_CONTROL_PARSER {
    PCSTR Name; // in debugger messages
    UCHAR Protocol;
    PFN_UAC_NEW_ENTITY NewEntity;
    // Rewrites a validated entity descriptor of the device in place. Optional.
    void (*Correct)(PUCHAR Descriptor, USHORT VendorId);
} UAC_CONTROL_PARSER, *PUAC_CONTROL_PARSER;
typedef const UAC_CONTROL_PARSER* PCUAC_CONTROL_PARSER;

// Parses the audio-control interface descriptor (class 1, subclass 1, the parser's
// protocol) and the Length configuration bytes from it to the end into the parser's
// entities, then links every entity's newest object to its sources' objects.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER when it is no such interface;
// STATUS_UNSUCCESSFUL, with a debugger message, for a malformed or unsupported entity
// descriptor or a repeated entity id; the failure of an entity's creation or linking
// otherwise. Entities created before a failure stay in the list; an entity whose own
// set-up fails is not listed, and the control objects it had added to the HAL leave the
// HAL's list before the entity is freed.
NTSTATUS UacParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                                 PCUAC_CONTROL_PARSER Parser, USHORT VendorId, IAudioHal* Hal,
                                 IUacEntityList* Entities);

// Parses the audio-control interface descriptor and the Length configuration bytes from
// it to the end into terminal, mixer, selector and feature-unit entities, which create
// their control objects in the HAL. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER when it is
// no UAC1 audio-control interface; STATUS_UNSUCCESSFUL, with a debugger message, for a
// malformed or unsupported entity descriptor; the failure of an entity's creation or
// linking otherwise. What a failure leaves is as UacParseControlEntities says.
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

// The UAC1 walk, checks and linking for a HAL family whose entities are classes of its
// own: NewEntity constructs each one, with Context passed through. No OEM correction
// applies, so nothing is written through the descriptor. Results as
// UacParseControlEntities.
NTSTATUS Uac1ParseControlEntitiesWith(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                      IAudioHal* Hal, IUacEntityList* Entities,
                                      PFN_UAC_NEW_ENTITY NewEntity, PVOID Context);

// Rewrites, in a validated output terminal descriptor with that id, wTerminalType
// Speaker (0x0301) to Headphones (0x0302), for a device that labels its headphone output
// so; any other descriptor is left. PASSIVE_LEVEL.
void Uac1RewriteSpeakerTerminal(PUCHAR Descriptor, UCHAR TerminalId);
