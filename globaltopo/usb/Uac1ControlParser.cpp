// The UAC1 control-entity parser over the bounded descriptor walker.
#include "Uac1ControlParser.h"
#include "DescriptorWalker.h"
#include "Uac1Descriptors.h"
#include "UsbDeviceIds.h"
#include "framework/AudioHal.h"
#include "objects/UnitUac1Feature.h"
#include "objects/UnitUac1InputTerminal.h"
#include "objects/UnitUac1Mixer.h"
#include "objects/UnitUac1OutputTerminal.h"
#include "objects/UnitUac1Selector.h"

// Sources beyond this many are not translated (mixers with more inputs keep entity ids).
#define UAC1_MAX_LINKED_SOURCES 9

// OEM headset A: the output terminal it labels Speaker is its headphone output, and its
// one product has its two output terminals under these ids.
#define OEM_A_HEADPHONE_TERMINAL_ID   16
#define OEM_A_SECOND_TERMINAL_ID      64
#define UAC1_TERMINAL_TYPE_SPEAKER    0x0301
#define UAC1_TERMINAL_TYPE_HEADPHONES 0x0302

PCUNIT Uac1NewEntity(PVOID Context, const UCHAR* Descriptor, ULONG ProvisionalId,
                     PBOOLEAN Supported) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Context);
    *Supported = TRUE;
    switch (Descriptor[2]) {
    case UAC1_AC_INPUT_TERMINAL:
        return new (NonPagedPoolNx, UNIT_ENTITY_TAG) CUnitUac1InputTerminal(NULL, ProvisionalId);
    case UAC1_AC_OUTPUT_TERMINAL:
        return new (NonPagedPoolNx, UNIT_ENTITY_TAG) CUnitUac1OutputTerminal(NULL, ProvisionalId);
    case UAC1_AC_MIXER_UNIT:
        return new (NonPagedPoolNx, UNIT_ENTITY_TAG) CUnitUac1Mixer(NULL, ProvisionalId);
    case UAC1_AC_SELECTOR_UNIT:
        return new (NonPagedPoolNx, UNIT_ENTITY_TAG) CUnitUac1Selector(NULL, ProvisionalId);
    case UAC1_AC_FEATURE_UNIT:
        return new (NonPagedPoolNx, UNIT_ENTITY_TAG) CUnitUac1Feature(NULL, ProvisionalId);
    default:
        *Supported = FALSE;
        return NULL;
    }
}

// The audio-control descriptor subtypes by name. The only other class version, UAC2,
// renumbers the units from 7 on and adds the clock entities.
static PCSTR EntityKindName(PCUAC_CONTROL_PARSER Parser, UCHAR Subtype) {
    static const PCSTR uac1[] = {"entity",          "header",          "input terminal",
                                 "output terminal", "mixer unit",      "selector unit",
                                 "feature unit",    "processing unit", "extension unit"};
    static const PCSTR uac2[] = {"entity",           "header",
                                 "input terminal",   "output terminal",
                                 "mixer unit",       "selector unit",
                                 "feature unit",     "effect unit",
                                 "processing unit",  "extension unit",
                                 "clock source",     "clock selector",
                                 "clock multiplier", "sample rate converter"};
    if (Parser->Protocol == UAC_PROTOCOL_UAC1) {
        return Subtype < ARRAYSIZE(uac1) ? uac1[Subtype] : uac1[0];
    }
    return Subtype < ARRAYSIZE(uac2) ? uac2[Subtype] : uac2[0];
}

// Creates, initialises and lists the entity of one validated descriptor. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL for a subtype without an entity, STATUS_INSUFFICIENT_RESOURCES
// without memory; the failure of its initialisation or listing otherwise. The list
// keeps the only reference on success. On failure the objects the entity put in the
// HAL's list leave it before the entity is freed.
static NTSTATUS CreateEntity(PCUAC_CONTROL_PARSER Parser, PVOID Context, const UCHAR* Descriptor,
                             ULONG Offset, IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    // Objects only ever join the HAL's list at its end: whatever lies past this count
    // when the entity fails is the entity's, linked to it or not.
    ULONG listed = Hal->GetObjectCount();
    BOOLEAN supported = FALSE;
    PCUNIT entity = Parser->NewEntity(Context, Descriptor, Entities->GetEntityCount(), &supported);
    if (!supported) {
        // Worded for the user who reads why the device did not start.
        DbgPrint("%s %s %u is not supported (entity subtype 0x%x at offset %u)\n", Parser->Name,
                 EntityKindName(Parser, Descriptor[2]), Descriptor[UAC1_ENTITY_ID_OFFSET],
                 Descriptor[2], Offset);
        return STATUS_UNSUCCESSFUL;
    }
    if (entity == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entity->AddRef();
    NTSTATUS status = entity->InitializeEntity(Descriptor, Hal, Hal);
    if (NT_SUCCESS(status)) {
        status = Entities->AddEntity(entity);
    }
    if (!NT_SUCCESS(status)) {
        CAudioHal::FromInterface(Hal)->RemoveObjectsAfter(listed);
    }
    entity->Release();
    return status;
}

void Uac1RewriteSpeakerTerminal(PUCHAR Descriptor, UCHAR TerminalId) {
    PAGED_CODE();
    if (Descriptor == NULL || Descriptor[2] != UAC1_AC_OUTPUT_TERMINAL ||
        Descriptor[UAC1_ENTITY_ID_OFFSET] != TerminalId) {
        return;
    }
    USHORT type = static_cast<USHORT>(Descriptor[UAC1_OUTPUT_TERMINAL_TYPE_OFFSET] |
                                      Descriptor[UAC1_OUTPUT_TERMINAL_TYPE_OFFSET + 1] << 8);
    if (type == UAC1_TERMINAL_TYPE_SPEAKER) {
        Descriptor[UAC1_OUTPUT_TERMINAL_TYPE_OFFSET] = UAC1_TERMINAL_TYPE_HEADPHONES & 0xFF;
        Descriptor[UAC1_OUTPUT_TERMINAL_TYPE_OFFSET + 1] = UAC1_TERMINAL_TYPE_HEADPHONES >> 8;
    }
}

// OEM headset A labels its headphone output Speaker. PASSIVE_LEVEL.
static void CorrectOemTerminal(PUCHAR Descriptor, USHORT VendorId) {
    PAGED_CODE();
    if (VendorId == USB_VID_OEM_HEADSET_A) {
        Uac1RewriteSpeakerTerminal(Descriptor, OEM_A_HEADPHONE_TERMINAL_ID);
    }
}

// Walks the class-specific block after the interface descriptor. PASSIVE_LEVEL.
// Stops at the first standard descriptor; fails at a header that does not fit, at an
// entity the validation table refuses, at an entity of an unsupported kind and at an
// entity whose id an earlier one of the block has.
static NTSTATUS ParseEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                              PCUAC_CONTROL_PARSER Parser, PVOID Context, USHORT VendorId,
                              IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(Interface);
    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInit(&walker, Interface, Length);
    if (DescriptorWalkerNext(&walker) !=
        reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(Interface)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The entity ids this block has used, one bit each.
    UCHAR seen[256 / 8];
    RtlZeroMemory(seen, sizeof(seen));
    for (;;) {
        ULONG offset = walker.Offset;
        ULONG refused = walker.Refused;
        const USB_COMMON_DESCRIPTOR* descriptor = DescriptorWalkerNext(&walker);
        // The first descriptor looked at sits at offset; its header fitted if it was refused.
        if (walker.Refused != refused) {
            if (bytes[offset + 1] == USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
                // Only the two header bytes are known to lie inside the buffer.
                DbgPrint("%s malformed entity descriptor length %u at offset %u\n", Parser->Name,
                         bytes[offset], offset);
                return STATUS_UNSUCCESSFUL;
            }
            return STATUS_SUCCESS; // a standard descriptor: the class-specific block is over
        }
        if (descriptor == NULL) {
            if (walker.Malformed) {
                DbgPrint("%s descriptor header at offset %u runs past %u bytes\n", Parser->Name,
                         offset, Length);
                return STATUS_UNSUCCESSFUL;
            }
            return STATUS_SUCCESS;
        }
        if (descriptor->bDescriptorType != USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
            return STATUS_SUCCESS;
        }
        const UCHAR* entity = reinterpret_cast<const UCHAR*>(descriptor);
        if (descriptor->bLength < 3) {
            DbgPrint("%s class-specific descriptor of %u bytes at offset %u has no subtype\n",
                     Parser->Name, descriptor->bLength, offset);
            return STATUS_UNSUCCESSFUL;
        }
        UCHAR subtype = entity[2];
        if (subtype == UAC1_AC_HEADER) {
            continue;
        }
        // Every other descriptor of the block is read as an entity by its id, whether the
        // validation table knows its subtype or not; the walker has only vouched for the
        // three header bytes of a subtype it has no line for.
        if (descriptor->bLength <= UAC1_ENTITY_ID_OFFSET) {
            DbgPrint("%s entity descriptor of %u bytes at offset %u has no entity id\n",
                     Parser->Name, descriptor->bLength, offset);
            return STATUS_UNSUCCESSFUL;
        }
        // Sources are found by id: a second entity of the function with an id already
        // taken would make the links depend on the order of the list.
        UCHAR id = entity[UAC1_ENTITY_ID_OFFSET];
        if ((seen[id / 8] & (1u << (id % 8))) != 0) {
            DbgPrint("%s duplicate entity id %u at offset %u\n", Parser->Name, id, offset);
            return STATUS_UNSUCCESSFUL;
        }
        seen[id / 8] = static_cast<UCHAR>(seen[id / 8] | (1u << (id % 8)));
        // The walker hands out descriptors inside the caller's (writable) buffer.
        if (Parser->Correct != NULL) {
            Parser->Correct(const_cast<PUCHAR>(entity), VendorId);
        }
        NTSTATUS status = CreateEntity(Parser, Context, entity, offset, Hal, Entities);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

// Translates every entity's source entity ids into the ids of the sources' oldest
// control objects and hands them to the entity's newest object. PASSIVE_LEVEL. The
// lookup's failure for a source id that names no entity.
static NTSTATUS LinkEntities(PCUAC_CONTROL_PARSER Parser, IUacEntityList* Entities) {
    PAGED_CODE();
    ULONG count = Entities->GetEntityCount();
    for (ULONG index = 0; index < count; ++index) {
        PCUNIT entity = NULL;
        ULONG firstObject = 0;
        if (!NT_SUCCESS(Entities->GetEntityAt(index, &entity)) ||
            !NT_SUCCESS(entity->GetFirstObjectId(&firstObject))) {
            continue;
        }
        ULONG sourceCount = entity->GetSourceCount();
        if (sourceCount < 1 || sourceCount > UAC1_MAX_LINKED_SOURCES) {
            continue;
        }
        ULONG ids[UAC1_MAX_LINKED_SOURCES] = {};
        NTSTATUS status = entity->GetSources(&sourceCount, ids);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        for (ULONG source = 0; source < sourceCount; ++source) {
            PCUNIT sourceEntity = NULL;
            status = Entities->FindEntityById(ids[source], &sourceEntity);
            if (!NT_SUCCESS(status)) {
                DbgPrint("%s source %u of entity %u names no entity\n", Parser->Name, ids[source],
                         entity->GetId());
                return status;
            }
            ULONG objectId = 0;
            if (NT_SUCCESS(sourceEntity->GetFirstObjectId(&objectId))) {
                ids[source] = objectId;
            }
        }
        entity->SetLinkedValues(sourceCount, ids);
    }
    return STATUS_SUCCESS;
}

// OEM headset A's one product must carry both of its output terminals. PASSIVE_LEVEL.
static NTSTATUS CheckOemEntities(IUacEntityList* Entities) {
    PAGED_CODE();
    static const ULONG ids[] = {OEM_A_HEADPHONE_TERMINAL_ID, OEM_A_SECOND_TERMINAL_ID};
    for (ULONG index = 0; index < ARRAYSIZE(ids); ++index) {
        PCUNIT entity = NULL;
        NTSTATUS status = Entities->FindEntityById(ids[index], &entity);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (entity->GetType() != UAC1_AC_OUTPUT_TERMINAL) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

static const UAC_CONTROL_PARSER g_Uac1ControlParser = {
    "Uac1ParseControlEntities", // Name
    UAC_PROTOCOL_UAC1,          // Protocol
    Uac1NewEntity,              // NewEntity
    CorrectOemTerminal,         // Correct
};

// The walk and linking of one parser with the caller's context. PASSIVE_LEVEL. As
// UacParseControlEntities.
static NTSTATUS ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                                     PCUAC_CONTROL_PARSER Parser, PVOID Context, USHORT VendorId,
                                     IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    if (Interface == NULL || Parser == NULL || Parser->NewEntity == NULL || Hal == NULL ||
        Entities == NULL || Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
        Interface->bInterfaceClass != UAC_CLASS_AUDIO ||
        Interface->bInterfaceSubClass != UAC_SUBCLASS_AUDIOCONTROL ||
        Interface->bInterfaceProtocol != Parser->Protocol) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ParseEntities(Interface, Length, Parser, Context, VendorId, Hal, Entities);
    if (NT_SUCCESS(status)) {
        status = LinkEntities(Parser, Entities);
    }
    return status;
}

NTSTATUS UacParseControlEntities(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                                 PCUAC_CONTROL_PARSER Parser, USHORT VendorId, IAudioHal* Hal,
                                 IUacEntityList* Entities) {
    PAGED_CODE();
    return ParseControlEntities(Interface, Length, Parser, NULL, VendorId, Hal, Entities);
}

NTSTATUS Uac1ParseControlEntitiesOfDevice(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length,
                                          USHORT VendorId, USHORT ProductId, IAudioHal* Hal,
                                          IUacEntityList* Entities) {
    PAGED_CODE();
    NTSTATUS status =
        UacParseControlEntities(Interface, Length, &g_Uac1ControlParser, VendorId, Hal, Entities);
    if (NT_SUCCESS(status) && VendorId == USB_VID_OEM_HEADSET_A &&
        ProductId == USB_PID_OEM_HEADSET_A) {
        status = CheckOemEntities(Entities);
    }
    return status;
}

// Without the device's IDs no correction applies, so nothing is written through the
// descriptor.
NTSTATUS Uac1ParseControlEntities(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                  IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    return Uac1ParseControlEntitiesOfDevice(const_cast<PUSB_INTERFACE_DESCRIPTOR>(Interface),
                                            Length, 0, 0, Hal, Entities);
}

NTSTATUS Uac1ParseControlEntitiesWith(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                      IAudioHal* Hal, IUacEntityList* Entities,
                                      PFN_UAC_NEW_ENTITY NewEntity, PVOID Context) {
    PAGED_CODE();
    const UAC_CONTROL_PARSER parser = {
        "Uac1ParseControlEntitiesWith", // Name
        UAC_PROTOCOL_UAC1,              // Protocol
        NewEntity,                      // NewEntity
        NULL,                           // Correct
    };
    // Without a correction the descriptor is only read.
    return ParseControlEntities(const_cast<PUSB_INTERFACE_DESCRIPTOR>(Interface), Length, &parser,
                                Context, 0, Hal, Entities);
}
