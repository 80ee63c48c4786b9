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
    // The same sequence as the other units that create their own objects: check and attach, this
    // class's CreateObjects, then chaining.
    return Unit2914InitializeFeature(this, Descriptor, Parent, Hal);
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureE::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    // The volume is a plain CUsbVolumeControl, created only when the unit has the control, with
    // the id one past the mute's.
    return Unit2914CreateMuteAndVolume<CUnit2914MuteA, CUsbVolumeControl>(this, Hal);
}
