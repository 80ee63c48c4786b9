// The USB-bound clock object.
#include "UsbClockObject.h"

#include "EntityInterface.h"

CUsbClockObject::CUsbClockObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacClockObject(UnknownOuter, Id), m_pEntity(NULL) {}

NTSTATUS CUsbClockObject::InitializeUsb(IUacObject* Entity) {
    PAGED_CODE();
    // The entity is stored before the query, so SetSampleRate and IsClockValid use it even when
    // this initialisation fails.
    m_pEntity = Entity;
    IUacClock* pClock = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacClock, &pClock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    PULONG rates = NULL;
    NTSTATUS read = pClock->GetSampleRateCount(&count);
    // The count is checked before any allocation, and a count of zero is refused.
    if (!NT_SUCCESS(read) || count < 1) {
        DbgPrint("%s the clock's rate count was not read (0x%x, %u rates)\n",
                 "CUsbClockObject::InitializeUsb", read, count);
        status = STATUS_UNSUCCESSFUL;
    } else if (count > UAC_CLOCK_MAX_RATES) {
        // Refused before the read, so a huge count allocates nothing.
        DbgPrint("%s the clock announces %u rates\n", "CUsbClockObject::InitializeUsb", count);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Each later step runs only while the status is still a success. This leaves one exit path
    // that frees the rates and releases the clock.
    if (NT_SUCCESS(status)) {
        rates = static_cast<PULONG>(
            ExAllocatePoolZero(PagedPool, count * sizeof(ULONG), UAC_CLOCK_TAG));
        if (rates == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        // got passes the capacity in and receives the number of rates written. With count 4 and
        // got 3, the result is STATUS_UNSUCCESSFUL.
        LONG got = static_cast<LONG>(count);
        status = pClock->GetSampleRates(&got, rates);
        if (NT_SUCCESS(status) && got != static_cast<LONG>(count)) {
            DbgPrint("%s %d of the clock's %u rates arrived\n", "CUsbClockObject::InitializeUsb",
                     got, count);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        // A rate of 0 is no rate: the entity leaves one where it read none.
        ULONG kept = 0;
        // Non-zero rates are compacted in place: {44100, 0, 48000} becomes {44100, 48000} with
        // kept 2.
        for (ULONG index = 0; index < count; ++index) {
            if (rates[index] != 0) {
                rates[kept++] = rates[index];
            }
        }
        // Initialize receives kept, not count. If every rate was 0, the result is
        // STATUS_UNSUCCESSFUL.
        status = kept != 0 ? Initialize(static_cast<LONG>(kept), rates) : STATUS_UNSUCCESSFUL;
    }
    if (rates != NULL) {
        ExFreePoolWithTag(rates, UAC_CLOCK_TAG);
    }
    pClock->Release();
    return status;
}

// PASSIVE_LEVEL. The entity's failure, with the current rate unchanged.
STDMETHODIMP_(NTSTATUS) CUsbClockObject::SetSampleRate(ULONG Rate) {
    PAGED_CODE();
    IUacClock* pClock = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacClock, &pClock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = pClock->SetSampleRate(Rate);
    pClock->Release();
    // m_ulCurrentRate changes only after the entity has accepted the rate.
    if (NT_SUCCESS(status)) {
        m_ulCurrentRate = Rate;
    }
    return status;
}

// PASSIVE_LEVEL. The entity's answer.
STDMETHODIMP_(NTSTATUS) CUsbClockObject::IsClockValid(PBOOLEAN Valid) {
    PAGED_CODE();
    // The interface is queried on each call and released before returning.
    IUacClock* pClock = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacClock, &pClock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = pClock->IsClockValid(Valid);
    pClock->Release();
    return status;
}
