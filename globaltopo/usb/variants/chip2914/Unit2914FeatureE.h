// CUnit2914FeatureE: the recording units (2, 8 and 15) of the maker's product B: scaled
// levels as CUnit2914FeatureD, and a mute that only the engine applies (CUnit2914MuteA)
// beside a plain volume.
#pragma once
#include "Unit2914FeatureD.h"

class CUsbHal2914;

class CUnit2914FeatureE : public CUnit2914FeatureD {
public:
    CUnit2914FeatureE(PUNKNOWN UnknownOuter, ULONG ProvisionalId, CUsbHal2914* Hal)
        : CUnit2914FeatureD(UnknownOuter, ProvisionalId), m_pHal(Hal) {}

    // As CUnit2914FeatureB's: descriptor, objects, chaining. PASSIVE_LEVEL.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // IUacFeatureSwitch: the mute (CUnit2914MuteA) and, when the unit has the control, a
    // CUsbVolumeControl. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a unit without a
    // mute or without memory for it; the first failure otherwise.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;

protected:
    CUsbHal2914* m_pHal; // borrowed: the HAL owns its entities
};
typedef CUnit2914FeatureE* PCUNIT2914FEATUREE;
