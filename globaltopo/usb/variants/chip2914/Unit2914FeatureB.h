// CUnit2914FeatureB: the chip-2914 S/PDIF recording unit (unit 16): its one object is a
// mute that the capture engine also applies while the selector has the S/PDIF input
// (CUnit2914MuteC).
#pragma once
#include "usb/objects/UnitUac1Feature.h"

class CUsbHal2914;

class CUnit2914FeatureB : public CUnitUac1Feature {
public:
    CUnit2914FeatureB(PUNKNOWN UnknownOuter, ULONG ProvisionalId, CUsbHal2914* Hal)
        : CUnitUac1Feature(UnknownOuter, ProvisionalId), m_pHal(Hal) {}

    // Descriptor, id, type and source, then the objects and their chaining.
    // PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but a feature-unit descriptor;
    // otherwise the first failure.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // IUacFeatureSwitch: the mute alone. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for
    // a unit without a mute or without memory for it; the mute's failure otherwise.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;

protected:
    CUsbHal2914* m_pHal; // borrowed: the HAL owns its entities
};
typedef CUnit2914FeatureB* PCUNIT2914FEATUREB;
