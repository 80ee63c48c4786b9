// The USB entity base: descriptor copy, linked control objects, source linking.
#include "Unit.h"

#include "EntityRequest.h"
#include "framework/AudioHal.h"
#include "UacMixerObject.h"
#include "UacSelectorObject.h"
#include "usb/Uac1Descriptors.h"

CUnit::CUnit(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUacObjectImpl<IUacEntity>(UnknownOuter, ProvisionalId, 0), m_pParent(NULL),
      m_pDescriptor(NULL), m_pObjects(NULL) {}

// Frees the descriptor copy and releases every linked object. PASSIVE_LEVEL.
CUnit::~CUnit() {
    PAGED_CODE();
    if (m_pObjects != NULL) {
        PVOID element = NULL;
        while (m_pObjects->RemoveHead(&element)) {
            static_cast<IUacObject*>(element)->Release();
        }
        delete m_pObjects;
        m_pObjects = NULL;
    }
    if (m_pDescriptor != NULL) {
        ExFreePoolWithTag(m_pDescriptor, UNIT_DESCRIPTOR_TAG);
        m_pDescriptor = NULL;
    }
}

// Copies bLength bytes of a descriptor the walker has bounded and keeps the parent.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without both; STATUS_INSUFFICIENT_RESOURCES,
// with nothing kept, when an allocation fails.
STDMETHODIMP_(NTSTATUS) CUnit::AttachDescriptor(const UCHAR* Descriptor, IAudioHal* Parent) {
    PAGED_CODE();
    if (Descriptor == NULL || Parent == NULL || Descriptor[0] < 2 || m_pDescriptor != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR copy =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, Descriptor[0], UNIT_DESCRIPTOR_TAG));
    PCOBJECTLIST objects = new (NonPagedPoolNx, UNIT_DESCRIPTOR_TAG) CObjectList();
    if (copy == NULL || objects == NULL) {
        if (copy != NULL) {
            ExFreePoolWithTag(copy, UNIT_DESCRIPTOR_TAG);
        }
        delete objects;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Descriptor, Descriptor[0]);
    m_pDescriptor = copy;
    m_pObjects = objects;
    m_pParent = Parent;
    return STATUS_SUCCESS;
}

// With exactly one linked object, its id. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL otherwise.
STDMETHODIMP_(NTSTATUS) CUnit::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Control);
    UNREFERENCED_PARAMETER(Channel);
    PVOID element = NULL;
    if (ObjectId == NULL || m_pObjects == NULL || m_pObjects->GetCount() != 1 ||
        !m_pObjects->GetHead(&element)) {
        return STATUS_UNSUCCESSFUL;
    }
    *ObjectId = static_cast<IUacObject*>(element)->GetId();
    return STATUS_SUCCESS;
}

BOOLEAN Uac1EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) {
    ULONG length = Descriptor[0];
    *Count = 0;
    *Sources = NULL;
    switch (Descriptor[2]) {
    case UAC1_AC_INPUT_TERMINAL:
        return length >= UAC1_INPUT_TERMINAL_MIN_LENGTH;
    case UAC1_AC_OUTPUT_TERMINAL:
        if (length < UAC1_OUTPUT_TERMINAL_MIN_LENGTH) {
            return FALSE;
        }
        *Count = 1;
        *Sources = Descriptor + UAC1_OUTPUT_TERMINAL_SOURCE_OFFSET;
        return TRUE;
    case UAC1_AC_MIXER_UNIT:
    case UAC1_AC_SELECTOR_UNIT:
        if (length < UAC1_PIN_LIST_UNIT_MIN_LENGTH ||
            UAC1_PIN_LIST_UNIT_MIN_LENGTH + ULONG(Descriptor[UAC1_UNIT_PIN_COUNT_OFFSET]) >
                length) {
            return FALSE;
        }
        *Count = Descriptor[UAC1_UNIT_PIN_COUNT_OFFSET];
        *Sources = Descriptor + UAC1_UNIT_PIN_LIST_OFFSET;
        return TRUE;
    case UAC1_AC_FEATURE_UNIT:
        if (length < UAC1_FEATURE_UNIT_MIN_LENGTH) {
            return FALSE;
        }
        *Count = 1;
        *Sources = Descriptor + UAC1_FEATURE_SOURCE_OFFSET;
        return TRUE;
    default:
        return FALSE;
    }
}

BOOLEAN CUnit::EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) {
    return Uac1EntitySources(Descriptor, Count, Sources);
}

// Takes id, type and source ids from an entity descriptor that the validation table
// passed, by the layout of the entity's class version. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a descriptor that is no entity of that version; the
// failure of AttachDescriptor or SetSources otherwise.
NTSTATUS CUnit::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) {
    PAGED_CODE();
    if (Descriptor == NULL || Hal == NULL || Descriptor[0] < 3) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG sourceCount = 0;
    const UCHAR* sourceBytes = NULL;
    if (!EntitySources(Descriptor, &sourceCount, &sourceBytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AttachDescriptor(Descriptor, Parent);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ulId = Descriptor[UAC1_ENTITY_ID_OFFSET];
    m_ulType = Descriptor[2];
    // At most 255 ids: a fixed array keeps this off the pool.
    ULONG sources[255];
    for (ULONG index = 0; index < sourceCount; ++index) {
        sources[index] = sourceBytes[index];
    }
    return SetSources(sourceCount, sources);
}

NTSTATUS CUnit::QueryDevice(IUsbDevice** Device) {
    PAGED_CODE();
    *Device = NULL;
    if (m_pParent == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return m_pParent->QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(Device));
}

NTSTATUS CUnit::AdoptObject(IAudioHal* Hal, IUacObject* Object, NTSTATUS Initialized) {
    PAGED_CODE();
    NTSTATUS status = Initialized;
    if (NT_SUCCESS(status)) {
        status = CAudioHal::FromInterface(Hal)->AddObject(Object);
    }
    if (NT_SUCCESS(status)) {
        status = LinkObject(Object);
    }
    // The HAL's list and the entity keep their own references.
    Object->Release();
    return status;
}

NTSTATUS CUnit::SendEntityRequest(USHORT Function, BOOLEAN In, UCHAR Request, USHORT Value,
                                  PVOID Buffer, USHORT Length, USHORT Required, PULONG Received) {
    PAGED_CODE();
    if (Received != NULL) {
        *Received = 0;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Uac1EntityRequest(device, static_cast<UCHAR>(GetId()), Function, In, Request, Value,
                               Buffer, Length, Required, Received);
    device->Release();
    return status;
}

// Links a control object at the head with a reference of its own. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null; STATUS_UNSUCCESSFUL, with the reference dropped,
// when the list cannot take it.
NTSTATUS CUnit::LinkObject(IUacObject* Object) {
    PAGED_CODE();
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pObjects == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    Object->AddRef();
    if (m_pObjects->AddHead(Object) == NULL) {
        Object->Release();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without a list or an out pointer.
NTSTATUS CUnit::GetObjectCount(PULONG Count) {
    PAGED_CODE();
    if (Count == NULL || m_pObjects == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Count = static_cast<ULONG>(m_pObjects->GetCount());
    return STATUS_SUCCESS;
}

// A borrowed object in list order (newest first). PASSIVE_LEVEL. STATUS_UNSUCCESSFUL,
// writing nothing, for an index beyond the list.
NTSTATUS CUnit::GetObjectAt(ULONG Index, IUacObject** Object) {
    PAGED_CODE();
    PVOID element = NULL;
    if (Object == NULL || m_pObjects == NULL || Index >= ULONG(m_pObjects->GetCount()) ||
        !m_pObjects->GetAt(static_cast<LONG>(Index), &element)) {
        return STATUS_UNSUCCESSFUL;
    }
    *Object = static_cast<IUacObject*>(element);
    return STATUS_SUCCESS;
}

// The id of the oldest linked object: the one through which the entity feeds the next
// entity downstream. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL for an empty list.
NTSTATUS CUnit::GetFirstObjectId(PULONG Id) {
    PAGED_CODE();
    PVOID element = NULL;
    if (Id == NULL || m_pObjects == NULL || !m_pObjects->GetTail(&element)) {
        return STATUS_UNSUCCESSFUL;
    }
    *Id = static_cast<IUacObject*>(element)->GetId();
    return STATUS_SUCCESS;
}

BOOLEAN UnitTypeTakesSingleSource(ULONG Type) {
    switch (Type) {
    case UAC_OBJECT_TYPE_OUTPUT_TERMINAL:
    case UAC_OBJECT_TYPE_MUTE:
    case UAC_OBJECT_TYPE_VOLUME:
    case UAC_OBJECT_TYPE_AGC:
    case UAC_OBJECT_TYPE_LOUDNESS:
    case UAC_OBJECT_TYPE_DEVICE_LEVEL:
    case UAC_OBJECT_TYPE_BASS:
    case UAC_OBJECT_TYPE_MID:
    case UAC_OBJECT_TYPE_TREBLE:
    case UAC_OBJECT_TYPE_CONNECTOR:
    case UAC_OBJECT_TYPE_TYPE15:
    case UAC_OBJECT_TYPE_DEVICE_SWITCH:
    case UAC_OBJECT_TYPE_TYPE19:
    case UAC_OBJECT_TYPE_TYPE20:
    case UAC_OBJECT_TYPE_SOFT_SWITCH:
    case UAC_OBJECT_TYPE_EFFECT:
        return TRUE;
    default:
        return FALSE;
    }
}

// Gives the newest linked object the translated source ids: selector and mixer objects
// take the whole list (their replacement's status is not passed on), the single-source
// types the first id. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without ids or objects.
NTSTATUS CUnit::SetLinkedValues(ULONG Count, PCULONG Ids) {
    PAGED_CODE();
    PVOID element = NULL;
    if (Count == 0 || Ids == NULL || m_pObjects == NULL || !m_pObjects->GetHead(&element)) {
        return STATUS_UNSUCCESSFUL;
    }
    IUacObject* newest = static_cast<IUacObject*>(element);
    ULONG type = newest->GetType();
    if (type == UAC_OBJECT_TYPE_SELECTOR || type == UAC_OBJECT_TYPE_MIXER) {
        // The type code alone does not prove the class: only objects that answer the
        // selector or mixer face are the classes that keep a replaceable id list.
        PUNKNOWN face = NULL;
        REFIID faceId = type == UAC_OBJECT_TYPE_SELECTOR ? IID_IUacSelector : IID_IUacMixer;
        if (!NT_SUCCESS(newest->QueryInterface(faceId, reinterpret_cast<PVOID*>(&face)))) {
            return STATUS_SUCCESS;
        }
        face->Release();
        CUacObject* object = static_cast<CUacObject*>(newest);
        if (type == UAC_OBJECT_TYPE_SELECTOR) {
            static_cast<CUacSelectorObject*>(object)->SetSourceIds(Count, Ids);
        } else {
            static_cast<CUacMixerObject*>(object)->SetSourceIds(Count, Ids);
        }
        return STATUS_SUCCESS;
    }
    if (UnitTypeTakesSingleSource(type)) {
        return newest->SetSources(1, Ids);
    }
    return STATUS_SUCCESS;
}
