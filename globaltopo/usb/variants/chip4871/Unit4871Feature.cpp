// CUnit4871Feature: the family's control objects.
#include "Unit4871Feature.h"

#include "Unit4871Effect8B.h"
#include "Unit4871Effect8C.h"

// The UAC1 requests, with the family's pool tag for the unit's block and objects.
static const UAC_FEATURE_PROTOCOL g_4871FeatureProtocol = {
    UAC1_GET_CUR, // GetCur
    UAC1_SET_CUR, // SetCur
    CHIP4871_TAG, // Tag
    TRUE,         // VendorRequests
    TRUE,         // RemapChannels
    TRUE,         // VendorStepsToNextChannel
};

CUnit4871Feature::CUnit4871Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
    : CUnitUac1Feature(UnknownOuter, ProvisionalId, &g_4871FeatureProtocol) {}

STDMETHODIMP_(NTSTATUS) CUnit4871Feature::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (!HasControl(UAC1_FU_MUTE)) {
        // The chip's units always have one: the device's descriptor is not the chip's.
        DbgPrint("%s feature unit %u has no mute control\n", "CUnit4871Feature::CreateObjects",
                 GetId());
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return CUnitUac1Feature::CreateObjects(Hal);
}

IUacObject* CUnit4871Feature::NewControlObject(ULONG Selector, ULONG Id,
                                               PDEVICE_OBJECT SettingsDevice, NTSTATUS* Status,
                                               PBOOLEAN Allocated) {
    PAGED_CODE();
    switch (Selector) {
    case UAC1_FU_VENDOR_EFFECT1:
        return NewControl<CUnit4871Effect8B>(Selector, Id, SettingsDevice, Status, Allocated);
    case UAC1_FU_VENDOR_EFFECT2:
        return NewControl<CUnit4871Effect8C>(Selector, Id, SettingsDevice, Status, Allocated);
    default:
        return CUnitUac1Feature::NewControlObject(Selector, Id, SettingsDevice, Status, Allocated);
    }
}
