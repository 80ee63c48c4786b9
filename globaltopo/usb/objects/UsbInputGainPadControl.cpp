// The input gain pad of a feature unit.
#include "UsbInputGainPadControl.h"

void CUsbInputGainPadControl::MapLevel(LONG Level, PLONG Cached, PLONG Sent) {
    // Minus infinity becomes the pad's minimum before the base mapping, so the lowest level is
    // sent instead of the sentinel.
    CUsbLevelControl::MapLevel(Level == UAC_LEVEL_MINUS_INFINITY ? m_lMinimum : Level, Cached,
                               Sent);
}

STDMETHODIMP_(NTSTATUS) CUsbInputGainPadControl::GetLevel(ULONG Channel, PLONG Level) {
    PAGED_CODE();
    // For all channels, the reading comes from channel 0 alone.
    return CUsbLevelControl::GetLevel(Channel == USB_LEVEL_ALL_CHANNELS ? 0 : Channel, Level);
}

STDMETHODIMP_(NTSTATUS) CUsbInputGainPadControl::SetLevel(ULONG Channel, LONG Level) {
    PAGED_CODE();
    if (Channel != USB_LEVEL_ALL_CHANNELS) {
        return CUsbLevelControl::SetLevel(Channel, Level);
    }
    // The lock is held for the whole walk, so no other set can interleave between channels.
    m_Lock.Lock();
    // A control with zero channels refuses an all-channels set.
    NTSTATUS status = m_ulChannelCount == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    for (ULONG channel = 0; NT_SUCCESS(status) && channel < m_ulChannelCount; ++channel) {
        status = SetChannel(channel, Level, TRUE);
    }
    m_Lock.Unlock();
    return status;
}
