// The clock object: its rates and the current one.
#include "UacClockObject.h"

CUacClockObject::CUacClockObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacObject(UnknownOuter, Id, UAC_OBJECT_TYPE_CLOCK), m_ulRateCount(0), m_pulRates(NULL),
      m_ulCurrentRate(0) {}

CUacClockObject::~CUacClockObject() {
    PAGED_CODE();
    if (m_pulRates != NULL) {
        ExFreePoolWithTag(m_pulRates, UAC_CLOCK_TAG);
        m_pulRates = NULL;
    }
}

// IUnknown and IUacObject from the base, then IUacClock. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUacClockObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacClock)) {
        IUacClock* pClock = static_cast<IUacClock*>(this);
        pClock->AddRef();
        *Object = pClock;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Copies every rate when the caller has room for all of them and says how many there
// are; never writes past the caller's count. Any IRQL (the rates are non-paged).
// STATUS_INVALID_PARAMETER, nothing written, for a null pointer or too little room.
STDMETHODIMP_(NTSTATUS) CUacClockObject::GetSampleRates(PLONG Count, PULONG Rates) {
    if (Count == NULL || Rates == NULL || static_cast<LONG>(m_ulRateCount) > *Count) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = static_cast<LONG>(m_ulRateCount);
    if (m_ulRateCount != 0) {
        RtlCopyMemory(Rates, m_pulRates, m_ulRateCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacClockObject::GetSampleRateCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ulRateCount;
    return STATUS_SUCCESS;
}

// The base keeps whatever it is given: it has no device to refuse a rate.
STDMETHODIMP_(NTSTATUS) CUacClockObject::SetSampleRate(ULONG Rate) {
    m_ulCurrentRate = Rate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacClockObject::GetSampleRate(PULONG Rate) {
    if (Rate == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Rate = m_ulCurrentRate;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacClockObject::IsClockValid(PBOOLEAN Valid) {
    if (Valid == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Valid = TRUE;
    return STATUS_SUCCESS;
}

// Takes a copy of 1 to UAC_CLOCK_MAX_RATES rates and leaves the clock without sources.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for null rates, more than
// UAC_CLOCK_MAX_RATES or no memory; STATUS_INVALID_PARAMETER for a count below 1. On
// failure the clock keeps what it had.
STDMETHODIMP_(NTSTATUS) CUacClockObject::Initialize(LONG Count, PCULONG Rates) {
    PAGED_CODE();
    if (Rates == NULL || Count > UAC_CLOCK_MAX_RATES) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (Count < 1) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T bytes = static_cast<SIZE_T>(Count) * sizeof(ULONG);
    PULONG rates = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, UAC_CLOCK_TAG));
    if (rates == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SetSources(0, NULL);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(rates, UAC_CLOCK_TAG);
        return status;
    }
    RtlCopyMemory(rates, Rates, bytes);
    if (m_pulRates != NULL) {
        ExFreePoolWithTag(m_pulRates, UAC_CLOCK_TAG);
    }
    m_pulRates = rates;
    m_ulRateCount = static_cast<ULONG>(Count);
    return STATUS_SUCCESS;
}
