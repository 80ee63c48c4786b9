// What the chip-2914 feature units share when they initialise: the descriptor check and
// attachment before their objects, the listing of each control object they create, and
// the mute-and-volume pair most of them have.
#pragma once
#include "framework/AudioHal.h"
#include "usb/Uac1Descriptors.h"
#include "UsbHal2914.h"
#include "usb/objects/UnitSourceChain.h"
#include "usb/objects/UnitUac1Feature.h"

// The check every chip-2914 feature initialisation starts with (a class-specific
// feature-unit descriptor, parent and HAL present), then the entity's id, type and
// source. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER, or the attachment's failure.
inline NTSTATUS Unit2914AttachFeature(CUnitUac1Feature* Unit, const UCHAR* Descriptor,
                                      IAudioHal* Parent, IAudioHal* Hal) {
    PAGED_CODE();
    if (Descriptor == NULL || Parent == NULL || Hal == NULL ||
        Descriptor[0] < UAC1_FEATURE_UNIT_MIN_LENGTH || Descriptor[1] != 0x24 ||
        Descriptor[2] != UAC1_AC_FEATURE_UNIT) {
        return STATUS_INVALID_PARAMETER;
    }
    return Unit->CUnit::InitializeEntity(Descriptor, Parent, Hal);
}

// The whole initialisation of a feature unit that creates its own objects: the check
// and attachment above, the unit's CreateObjects, then the source chaining.
// PASSIVE_LEVEL. The first failure.
inline NTSTATUS Unit2914InitializeFeature(CUnitUac1Feature* Unit, const UCHAR* Descriptor,
                                          IAudioHal* Parent, IAudioHal* Hal) {
    PAGED_CODE();
    NTSTATUS status = Unit2914AttachFeature(Unit, Descriptor, Parent, Hal);
    if (NT_SUCCESS(status)) {
        status = Unit->CreateObjects(Hal);
    }
    if (NT_SUCCESS(status)) {
        status = UnitChainSources(Unit);
    }
    return status;
}

// Binds a newly constructed control of the unit to its control selector, adds it to the
// HAL's objects and links it to the unit; the local reference is dropped either way.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a control that was not allocated;
// the binding's, addition's or link's failure.
template <class TControl>
NTSTATUS Unit2914ListControl(CUnitUac1Feature* Unit, IAudioHal* Hal, TControl* Control,
                             ULONG Selector) {
    PAGED_CODE();
    if (Control == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IUacObject* face = static_cast<IUacObject*>(Control);
    face->AddRef();
    NTSTATUS status =
        Control->InitializeUsb(static_cast<IUacEntity*>(Unit), Selector, Hal->GetDeviceObject());
    if (NT_SUCCESS(status)) {
        status = CAudioHal::FromInterface(Hal)->AddObject(face);
    }
    if (NT_SUCCESS(status)) {
        status = Unit->LinkObject(face);
    }
    face->Release();
    return status;
}

// A chip-2914 feature unit's controls: the mute control of class TMute, required, then
// with TVolume (not void) the volume control when the unit has one, with the next object
// id. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER without a HAL;
// STATUS_INSUFFICIENT_RESOURCES for a unit without a mute control or a control not
// allocated; otherwise the first listing's failure.
template <class TMute, class TVolume = void>
NTSTATUS Unit2914CreateMuteAndVolume(CUnitUac1Feature* Unit, IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Unit->HasControl(UAC1_FU_MUTE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG nextId = Hal->GetObjectCount();
    NTSTATUS status = Unit2914ListControl(
        Unit, Hal, new (NonPagedPoolNx, USB_HAL_2914_TAG) TMute(NULL, nextId), UAC1_FU_MUTE);
    if constexpr (!__is_same(TVolume, void)) {
        if (NT_SUCCESS(status) && Unit->HasControl(UAC1_FU_VOLUME)) {
            status = Unit2914ListControl(
                Unit, Hal, new (NonPagedPoolNx, USB_HAL_2914_TAG) TVolume(NULL, nextId + 1),
                UAC1_FU_VOLUME);
        }
    }
    return status;
}
