// The recording units of the maker's product B.
#include "Unit2914FeatureE.h"

#include "Unit2914FeatureSupport.h"
#include "Unit2914MuteA.h"
#include "UsbHal2914.h"
#include "usb/objects/UnitSourceChain.h"
#include "usb/objects/UsbVolumeControl.h"

NTSTATUS CUnit2914FeatureE::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                             IAudioHal* Hal) {
    PAGED_CODE();
    NTSTATUS status = Unit2914AttachFeature(this, Descriptor, Parent, Hal);
    if (NT_SUCCESS(status)) {
        status = CreateObjects(Hal);
    }
    if (NT_SUCCESS(status)) {
        status = UnitChainSources(this);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureE::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasControl(UAC1_FU_MUTE)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG nextId = Hal->GetObjectCount();
    NTSTATUS status = Unit2914ListControl(
        this, Hal, new (NonPagedPoolNx, USB_HAL_2914_TAG) CUnit2914MuteA(NULL, nextId),
        UAC1_FU_MUTE);
    if (NT_SUCCESS(status) && HasControl(UAC1_FU_VOLUME)) {
        status = Unit2914ListControl(
            this, Hal, new (NonPagedPoolNx, USB_HAL_2914_TAG) CUsbVolumeControl(NULL, nextId + 1),
            UAC1_FU_VOLUME);
    }
    return status;
}
