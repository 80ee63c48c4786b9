// CUnit2914Selector: the chip-2914 recording selector. The chip does not number its
// inputs as the descriptor lists them: each source has a fixed selector value (the mic
// recording unit 1, line 2, S/PDIF 3, stereo mix 4), kept per input pin in a map.
#pragma once
#include "usb/objects/UnitUac1Selector.h"

class CUnit2914Selector : public CUnitUac1Selector {
public:
    CUnit2914Selector(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnitUac1Selector(UnknownOuter, ProvisionalId), m_pInputMap(NULL) {}
    ~CUnit2914Selector() override;

    // The UAC1 selector object, then the input map from the source ids (sized for the
    // unit's pins), then the selection set to pin 1. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES without memory; the object's failure.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;
    // The first pin whose value the device holds; when none has it, pin 1, and the device
    // is set to pin 1's value. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a null output;
    // the read's failure.
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG Selection) override;
    // Sends the pin's value. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a pin outside 1
    // to bNrInPins; the request's failure.
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection) override;

    // The chip's value of an input pin (0 for a source it does not know). Any IRQL.
    UCHAR GetPinValue(ULONG Pin) const;

private:
    PUCHAR m_pInputMap; // non-paged, bNrInPins + 1 bytes, indexed from 1
};
typedef CUnit2914Selector* PCUNIT2914SELECTOR;
