// The software-only mute of the chip-2914 family.
#include "Unit2914MuteA.h"

STDMETHODIMP_(NTSTATUS) CUnit2914MuteA::SetValue(ULONG Channel, UCHAR Value) {
    PAGED_CODE();
    m_Lock.Lock();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    // Channel must be below the control's channel count, and a values array must exist; otherwise
    // nothing is cached or stored.
    if (m_pbValues != NULL && Channel < m_ulChannelCount) {
        m_pbValues[Channel] = Value;
        Store(Channel);
        // This refreshes the master flag that Process reads, so a change on channel 0 starts or
        // stops the software silence.
        MirrorMaster();
        status = STATUS_SUCCESS;
    }
    m_Lock.Unlock();
    return status;
}
