// CUnitUac2ClockSource: a USB Audio Class 2.0 clock source entity. It answers IUacClock
// for its clock object with the device's own state: the sample rates from the RANGE of
// the sampling-frequency control (discrete rates only), the rate set and read with CUR,
// and the clock-valid control. It keeps no rate of its own.
#pragma once
#include "framework/IUacClock.h"
#include "usb/objects/Unit.h"

class CUnitUac2ClockSource : public CUnit, public IUacClock {
public:
    CUnitUac2ClockSource(PUNKNOWN UnknownOuter, ULONG ProvisionalId);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    // IUnknown and IUacObject (the base's), then IUacClock. Any IRQL.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // Descriptor, id (bClockID), type 10 and no sources, then the clock object, then the
    // source chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but a clock
    // source descriptor; CreateObjects' failure otherwise.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;
    // Creates the clock object (it reads the rates through IUacClock), adds it to the
    // HAL and links it. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES, or the object's
    // initialisation or listing failure.
    NTSTATUS CreateObjects(IAudioHal* Hal);

    // IUacClock. Every operation reaches the device through the parent's IUsbDevice and
    // returns the query's or the request's failure; a reply shorter than the request's
    // wLength is STATUS_DEVICE_DATA_ERROR. PASSIVE_LEVEL.
    // *Count: the caller's room in rates; set to the subranges read, at most that room
    // and what the reply holds. The rates are zeroed first; a discrete subrange
    // (minimum = maximum, resolution 0) gives its rate, a continuous one leaves 0 and
    // makes the result STATUS_INVALID_PARAMETER, the others still read.
    STDMETHODIMP_(NTSTATUS) GetSampleRates(PLONG Count, PULONG Rates) override;
    // wNumSubRanges of the sampling-frequency control's RANGE.
    STDMETHODIMP_(NTSTATUS) GetSampleRateCount(PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG Rate) override;
    STDMETHODIMP_(NTSTATUS) IsClockValid(PBOOLEAN Valid) override;
    // The device holds the rates: nothing to initialise. STATUS_INVALID_DEVICE_REQUEST.
    STDMETHODIMP_(NTSTATUS) Initialize(LONG Count, PCULONG Rates) override;

protected:
    BOOLEAN EntitySources(const UCHAR* Descriptor, PULONG Count, const UCHAR** Sources) override;
};
typedef CUnitUac2ClockSource* PCUNITUAC2CLOCKSOURCE;
