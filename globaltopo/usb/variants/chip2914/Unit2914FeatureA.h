// CUnit2914FeatureA: the chip-2914 output unit (unit 13). Its volume steps are the
// chip's nominal 1 dB steps, which a fixed table maps to the decibels the output really
// gives; its mute may drive the mute LED through chip register 1; and its controls also
// act in software while the output is S/PDIF (CUnit2914MuteB, CUnit2914Volume).
#pragma once
#include "usb/objects/UnitUac1Feature.h"

class CUsbHal2914;

// Entries of the decibel table.
#define CHIP2914_DB_TABLE_ENTRIES 39

class CUnit2914FeatureA : public CUnitUac1Feature {
public:
    CUnit2914FeatureA(PUNKNOWN UnknownOuter, ULONG ProvisionalId, CUsbHal2914* Hal);

    // Descriptor, id, type and source, then "NeedMuteLED" and "ReverseMuteLED", then
    // the objects and their chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything
    // but a feature-unit descriptor; otherwise the first failure.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // IUacFeatureSwitch: the mute (CUnit2914MuteB) and, when the unit has the control,
    // the volume (CUnit2914Volume). PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a
    // unit without a mute or without memory for it; the first failure otherwise, the
    // objects before it staying in the HAL.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;
    // The class request; then, with "NeedMuteLED", the LED follows the new value. The
    // request's status.
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) override;
    // The volume through the decibel table; bass, mid and treble as one byte in 1/4 dB;
    // other controls as the UAC1 unit. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a
    // channel without the control; the request's failure.
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Selector, ULONG Index, PLONG Value) override;
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Selector, ULONG Index, LONG Value) override;
    // The volume: the table's entry for the step the level sent goes to. Any IRQL.
    STDMETHODIMP_(BOOLEAN) LevelOnDevice(ULONG Selector, LONG Sent, PLONG Level) override;
    // The volume's range on channel 1, through the table, with a 0.25 dB step.
    STDMETHODIMP_(NTSTATUS)
    GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;

    // The table's mapping, for the requests and for tests. Any IRQL.
    static LONG DeviceToDb(SHORT Device);
    static SHORT DbToDevice(LONG Level);

private:
    CUsbHal2914* m_pHal; // borrowed: the HAL owns its entities
    BOOLEAN m_bNeedMuteLed;
    BOOLEAN m_bReverseMuteLed;
};
typedef CUnit2914FeatureA* PCUNIT2914FEATUREA;
