// The recording units of OEM headset 3.
#include "Unit2914FeatureF.h"

#include "Unit2914Control.h"
#include "Unit2914FeatureSupport.h"
#include "UsbHal2914.h"
#include "usb/objects/UnitSourceChain.h"

NTSTATUS CUnit2914FeatureF::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                             IAudioHal* Hal) {
    PAGED_CODE();
    NTSTATUS status = Unit2914AttachFeature(this, Descriptor, Parent, Hal);
    if (NT_SUCCESS(status)) {
        // CreateObjects here is the UAC1 unit's own, since this class does not override it.
        status = CreateObjects(Hal);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Allocated after the UAC1 objects so its id, the current object count, follows theirs; a
    // failed allocation leaves status successful and skips the switch.
    CUnit2914Control* control = new (NonPagedPoolNx, USB_HAL_2914_TAG)
        CUnit2914Control(NULL, Hal->GetObjectCount(), m_pHal);
    if (control != NULL) {
        IUacObject* face = static_cast<IUacObject*>(control);
        face->AddRef();
        status = control->InitializeUsb(static_cast<IUacEntity*>(this), Hal->GetDeviceObject());
        if (NT_SUCCESS(status)) {
            status = CAudioHal::FromInterface(Hal)->AddObject(face);
        }
        if (NT_SUCCESS(status)) {
            status = LinkObject(face);
        }
        // Drops only the local reference taken above, on success and on failure alike.
        face->Release();
    }
    if (NT_SUCCESS(status)) {
        status = UnitChainSources(this);
    }
    return status;
}
