// CUsbStreamEngineUac2In: the UAC2 capture engine.
#include "UsbStreamEngineUac2In.h"

CUsbStreamEngineUac2In::CUsbStreamEngineUac2In(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                               ULONG ClockObjectId)
    : CUac2StreamEngineOf(UnknownOuter, InterfaceNumber, ClockObjectId) {
    m_ulRingTag = UAC2_STREAM_TAG;
}

STDMETHODIMP_(NTSTATUS) CUsbStreamEngineUac2In::StorePackets(PISO_TRANSFER Transfer) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    ULONG start = m_ulWritePosition;
    ULONG stored = StoreRingPackets(Transfer);
    // Never more than one lap: what was overwritten is gone already.
    if (stored > m_ulRingSize) {
        start = m_ulWritePosition;
        stored = m_ulRingSize;
    }
    if (stored != 0) {
        DeliverRing(start, stored);
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}
