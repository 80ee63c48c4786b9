// The USB-bound mixer object.
#include "UsbMixerObject.h"

#include "EntityInterface.h"

CUsbMixerObject::CUsbMixerObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacMixerObject(UnknownOuter, Id), m_pEntity(NULL) {}

NTSTATUS CUsbMixerObject::InitializeUsb(IUacObject* Entity) {
    PAGED_CODE();
    m_pEntity = Entity;
    IUacObject* pEntity = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacObject, &pEntity);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The entity interface is wanted only for the source count and is released at once.
    ULONG count = pEntity->GetSourceCount();
    pEntity->Release();
    if (count > UAC_MIXER_MAX_SOURCES) {
        return STATUS_INVALID_PARAMETER;
    }
    PULONG ids = NULL;
    // A count of 0 leaves ids null and passes it to Initialize as is; otherwise a count of 3, for
    // example, gives 12 zeroed bytes, that is three source ids of 0.
    if (count != 0) {
        ids = static_cast<PULONG>(
            ExAllocatePoolZero(PagedPool, count * sizeof(ULONG), USB_MIXER_TAG));
        if (ids == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    status = Initialize(count, ids);
    // Freed whether Initialize succeeded or not.
    if (ids != NULL) {
        ExFreePoolWithTag(ids, USB_MIXER_TAG);
    }
    return status;
}
