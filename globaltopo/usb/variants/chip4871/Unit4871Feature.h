// CUnit4871Feature: the chip-4871 feature unit: the UAC1 feature unit whose vendor
// controls 0x8B and 0x8C become the chip's room reverb and headphone virtualiser, and
// whose control objects come from the family's pool.
#pragma once
#include "usb/objects/UnitUac1Feature.h"

class CUnit4871Feature : public CUnitUac1Feature {
public:
    CUnit4871Feature(PUNKNOWN UnknownOuter, ULONG ProvisionalId);

    // The UAC1 feature unit's creation for a unit that has a mute control.
    // PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a unit without one; otherwise the
    // UAC1 creation's result.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;

protected:
    IUacObject* NewControlObject(ULONG Selector, ULONG Id, PDEVICE_OBJECT SettingsDevice,
                                 NTSTATUS* Status, PBOOLEAN Allocated) override;
};
