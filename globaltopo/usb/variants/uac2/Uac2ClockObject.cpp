// The UAC2 clock object and its holders.
#include "Uac2ClockObject.h"

CUac2ClockObject::CUac2ClockObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUsbClockObject(UnknownOuter, Id) {
    // An empty holder list means no stream holds a rate, so the first ClaimRate may set any rate.
    InitializeListHead(&m_Holders);
}

STDMETHODIMP_(NTSTATUS)
CUac2ClockObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUsbClockObject::NonDelegatingQueryInterface(Interface, Object);
    // With a null Object, the base's failure is returned as it stands, and nothing is written.
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUac2SharedClock)) {
        IUac2SharedClock* shared = static_cast<IUac2SharedClock*>(this);
        shared->AddRef();
        *Object = shared;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// The request goes out under the lock too: a second stream that asked meanwhile could
// otherwise set its own rate between this one's check and its request.
STDMETHODIMP_(NTSTATUS) CUac2ClockObject::ClaimRate(PUAC2_CLOCK_HOLD Hold, ULONG Rate) {
    PAGED_CODE();
    // A rate of 0 is refused because a Rate of 0 marks a hold that is not in the list.
    if (Hold == NULL || Rate == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    m_ClaimLock.Lock();
    for (PLIST_ENTRY entry = m_Holders.Flink; entry != &m_Holders; entry = entry->Flink) {
        PUAC2_CLOCK_HOLD other = CONTAINING_RECORD(entry, UAC2_CLOCK_HOLD, Links);
        // The caller's own hold is skipped, so a lone stream may change its rate. Example: another
        // hold at 48000 and this one asking 44100 gives STATUS_DEVICE_BUSY.
        if (other != Hold && other->Rate != Rate) {
            // Copied before the unlock, so the message does not read another stream's hold after
            // that hold may have been released.
            ULONG inUse = other->Rate;
            m_ClaimLock.Unlock();
            DbgPrint("%s clock object %u runs another stream at %u Hz; %u Hz refused\n",
                     "CUac2ClockObject::ClaimRate", GetId(), inUse, Rate);
            return STATUS_DEVICE_BUSY;
        }
    }
    NTSTATUS status = SetSampleRate(Rate);
    if (NT_SUCCESS(status)) {
        // A Rate of 0 means the hold is not linked: a first claim links it, and a repeated claim
        // only updates Rate, so no entry is inserted twice.
        if (Hold->Rate == 0) {
            InsertTailList(&m_Holders, &Hold->Links);
        }
        Hold->Rate = Rate;
    }
    m_ClaimLock.Unlock();
    return status;
}

STDMETHODIMP_(void) CUac2ClockObject::ReleaseRate(PUAC2_CLOCK_HOLD Hold) {
    PAGED_CODE();
    if (Hold == NULL) {
        return;
    }
    m_ClaimLock.Lock();
    // A hold that never claimed a rate, or was already released, has Rate 0 and is not in the
    // list, so a second release does nothing.
    if (Hold->Rate != 0) {
        RemoveEntryList(&Hold->Links);
        Hold->Rate = 0;
    }
    m_ClaimLock.Unlock();
}
