// CUacClockObject: a clock (type 12): the sample rates it offers and the one in force
// (0 until set).
#pragma once
#include "framework/IUacClock.h"
#include "framework/UacObject.h"

// Pool tag of the rates: "cloc" in memory.
#define UAC_CLOCK_TAG 'colc'

class CUacClockObject : public IUacClock, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();

    CUacClockObject(PUNKNOWN UnknownOuter, ULONG Id);
    ~CUacClockObject() override;

    CUacClockObject(const CUacClockObject&) = delete;
    CUacClockObject& operator=(const CUacClockObject&) = delete;

    // IUacClock
    STDMETHODIMP_(NTSTATUS) GetSampleRates(PLONG Count, PULONG Rates);
    STDMETHODIMP_(NTSTATUS) GetSampleRateCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG Rate);
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG Rate);
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN Valid);
    STDMETHODIMP_(NTSTATUS) Initialize(LONG Count, PCULONG Rates);

protected:
    ULONG m_ulRateCount; // at most UAC_CLOCK_MAX_RATES
    PULONG m_pulRates;   // NonPagedPoolNx, UAC_CLOCK_TAG
    ULONG m_ulCurrentRate;
};
typedef CUacClockObject* PCUACCLOCKOBJECT;
