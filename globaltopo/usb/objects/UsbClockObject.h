// CUsbClockObject: the clock object of a USB clock source entity. Its rates come from
// the entity once; a rate is set and validity asked through the entity.
//
// The USB initialisation is InitializeUsb(entity), named apart from
// IUacClock::Initialize.
#pragma once
#include "UacClockObject.h"

class CUsbClockObject : public CUacClockObject {
public:
    CUsbClockObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Takes the entity's rates, leaving out rates of 0. Called once by the creator.
    // PASSIVE_LEVEL. The entity query's failure; STATUS_UNSUCCESSFUL for a failed or
    // zero rate count, a read that gives another count or no rate but 0;
    // STATUS_INSUFFICIENT_RESOURCES for more than UAC_CLOCK_MAX_RATES or no memory; the
    // entity's GetSampleRates failure.
    NTSTATUS InitializeUsb(IUacObject* Entity);

    // IUacClock: the rate becomes current only when the entity took it.
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG Rate);
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN Valid);

protected:
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects
};
typedef CUsbClockObject* PCUSBCLOCKOBJECT;
