// CUnit2914FeatureF: the recording units (2, 8 and 15) of OEM headset 3: scaled levels
// as CUnit2914FeatureD, the UAC1 unit's objects, and a mute-LED switch of the chip's
// (CUnit2914Control) beside them.
#pragma once
#include "Unit2914FeatureD.h"

class CUsbHal2914;

class CUnit2914FeatureF : public CUnit2914FeatureD {
public:
    CUnit2914FeatureF(PUNKNOWN UnknownOuter, ULONG ProvisionalId, CUsbHal2914* Hal)
        : CUnit2914FeatureD(UnknownOuter, ProvisionalId), m_pHal(Hal) {}

    // Descriptor, the UAC1 unit's objects, then the LED switch with the next id (left out
    // without memory), then the chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for
    // anything but a feature-unit descriptor; otherwise the first failure.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;

private:
    CUsbHal2914* m_pHal; // borrowed: the HAL owns its entities
};
typedef CUnit2914FeatureF* PCUNIT2914FEATUREF;
