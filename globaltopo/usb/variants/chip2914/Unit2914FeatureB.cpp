// The chip-2914 S/PDIF recording unit.
#include "Unit2914FeatureB.h"

#include "Unit2914FeatureSupport.h"
#include "Unit2914MuteC.h"
#include "UsbHal2914.h"
#include "usb/objects/UnitSourceChain.h"

NTSTATUS CUnit2914FeatureB::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                             IAudioHal* Hal) {
    PAGED_CODE();
    // Checks and attaches the descriptor, creates only the CUnit2914MuteC mute since no volume
    // type is given, then chains sources; the first failure stops it.
    return Unit2914InitializeFeature(this, Descriptor, Parent, Hal);
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureB::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    return Unit2914CreateMuteAndVolume<CUnit2914MuteC>(this, Hal);
}
