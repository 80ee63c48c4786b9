// The UAC1 control-entity parser over the bounded descriptor walker.
#include "Uac1ControlParser.h"
#include "DescriptorWalker.h"
#include "Uac1Descriptors.h"
#include "objects/UnitUac1Feature.h"

// Sources beyond this many are not translated (mixers with more inputs keep entity ids).
#define UAC1_MAX_LINKED_SOURCES 9

// Creates, initialises and lists the entity of one validated descriptor. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES without memory; the failure of its initialisation or
// listing otherwise. The list keeps the only reference on success.
static NTSTATUS CreateEntity(const UCHAR* Descriptor, IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    // Terminals, mixers and selectors are plain units until their own classes exist.
    ULONG provisionalId = Entities->GetEntityCount();
    PCUNIT entity = Descriptor[2] == UAC1_AC_FEATURE_UNIT
                        ? new (NonPagedPoolNx, UNIT_ENTITY_TAG)
                              CUnitUac1Feature(NULL, provisionalId)
                        : new (NonPagedPoolNx, UNIT_ENTITY_TAG) CUnit(NULL, provisionalId);
    if (entity == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entity->AddRef();
    NTSTATUS status = entity->InitializeEntity(Descriptor, Hal, Hal);
    if (NT_SUCCESS(status)) {
        status = Entities->AddEntity(entity);
    }
    entity->Release();
    return status;
}

// Walks the class-specific block after the interface descriptor. PASSIVE_LEVEL.
// Stops at the first standard descriptor; fails at a header that does not fit, at an
// entity the validation table refuses and at an entity of an unsupported kind.
static NTSTATUS ParseEntities(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                              IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(Interface);
    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInit(&walker, Interface, Length);
    if (DescriptorWalkerNext(&walker) !=
        reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(Interface)) {
        return STATUS_INVALID_PARAMETER;
    }
    for (;;) {
        ULONG offset = walker.Offset;
        ULONG refused = walker.Refused;
        const USB_COMMON_DESCRIPTOR* descriptor = DescriptorWalkerNext(&walker);
        // The first descriptor looked at sits at offset; its header fitted if it was refused.
        if (walker.Refused != refused) {
            if (bytes[offset + 1] == USB_CLASS_INTERFACE_DESCRIPTOR_TYPE) {
                // Only the two header bytes are known to lie inside the buffer.
                DbgPrint("%s malformed entity descriptor length %u at offset %u\n",
                         "Uac1ParseControlEntities", bytes[offset], offset);
                return STATUS_UNSUCCESSFUL;
            }
            return STATUS_SUCCESS; // a standard descriptor: the class-specific block is over
        }
        if (descriptor == NULL) {
            if (walker.Malformed) {
                DbgPrint("%s descriptor header at offset %u runs past %u bytes\n",
                         "Uac1ParseControlEntities", offset, Length);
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
                     "Uac1ParseControlEntities", descriptor->bLength, offset);
            return STATUS_UNSUCCESSFUL;
        }
        UCHAR subtype = entity[2];
        if (subtype == UAC1_AC_HEADER) {
            continue;
        }
        if (subtype < UAC1_AC_INPUT_TERMINAL || subtype > UAC1_AC_FEATURE_UNIT) {
            DbgPrint("%s unsupported entity subtype 0x%x at offset %u\n",
                     "Uac1ParseControlEntities", subtype, offset);
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = CreateEntity(entity, Hal, Entities);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
}

// Translates every entity's source entity ids into the ids of the sources' oldest
// control objects and hands them to the entity's newest object. PASSIVE_LEVEL. The
// lookup's failure for a source id that names no entity.
static NTSTATUS LinkEntities(IUacEntityList* Entities) {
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

NTSTATUS Uac1ParseControlEntities(const USB_INTERFACE_DESCRIPTOR* Interface, ULONG Length,
                                  IAudioHal* Hal, IUacEntityList* Entities) {
    PAGED_CODE();
    if (Interface == NULL || Hal == NULL || Entities == NULL ||
        Length < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bLength < sizeof(USB_INTERFACE_DESCRIPTOR) ||
        Interface->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
        Interface->bInterfaceClass != UAC_CLASS_AUDIO ||
        Interface->bInterfaceSubClass != UAC_SUBCLASS_AUDIOCONTROL ||
        Interface->bInterfaceProtocol != UAC_PROTOCOL_UAC1) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ParseEntities(Interface, Length, Hal, Entities);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return LinkEntities(Entities);
}
