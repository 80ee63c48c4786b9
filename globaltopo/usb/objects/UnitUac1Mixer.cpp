// The UAC1 mixer unit entity.
#include "UnitUac1Mixer.h"
#include "JackDescriptions.h"
#include "UnitSourceChain.h"
#include "UsbMixerObject.h"
#include "framework/AudioHal.h"
#include "usb/Uac1Descriptors.h"

BOOLEAN Uac1PinListFits(const UCHAR* Descriptor) {
    ULONG pins = Descriptor[UAC1_UNIT_PIN_COUNT_OFFSET];
    return Descriptor[0] >= UAC1_PIN_LIST_UNIT_MIN_LENGTH && pins >= 1 &&
           UAC1_PIN_LIST_UNIT_MIN_LENGTH + pins <= Descriptor[0];
}

CUnitUac1Mixer::CUnitUac1Mixer(PUNKNOWN UnknownOuter, ULONG ProvisionalId, ULONG Tag)
    : CUnit(UnknownOuter, ProvisionalId), m_ulTag(Tag) {}

NTSTATUS CUnitUac1Mixer::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                          IAudioHal* Hal) {
    PAGED_CODE();
    // Id, type 4 and the baSourceID list come with the descriptor.
    return UnitInitializeChained(this, Descriptor, Parent, Hal, 3, UAC1_AC_MIXER_UNIT,
                                 Uac1PinListFits);
}

NTSTATUS CUnitUac1Mixer::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG nextId = Hal->GetObjectCount();
    CUsbMixerObject* object = new (NonPagedPoolNx, m_ulTag) CUsbMixerObject(NULL, nextId);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->AddRef();
    // The object sizes its source list from this entity's; the parser fills it later.
    NTSTATUS status = object->InitializeUsb(static_cast<IUacEntity*>(this));
    return AdoptObject(Hal, static_cast<IUacObject*>(object), status);
}
