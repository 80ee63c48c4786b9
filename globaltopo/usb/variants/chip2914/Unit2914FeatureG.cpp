// The forced mute of OEM headset 1's line monitor unit.
#include "Unit2914FeatureG.h"

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureG::GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) {
    PAGED_CODE();
    // Selector must fit the byte it is sent as and the high byte of wValue.
    if (Index != 0 || Value == NULL || Selector > 0xFF) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    NTSTATUS status =
        SendRequest(UAC1_GET_CUR, TRUE, UCHAR(Selector), USHORT(Selector << 8), &byte, 1);
    if (NT_SUCCESS(status)) {
        // The byte read becomes the last mute, so a later SetNeedMuteLED sends it again.
        InterlockedExchange(&m_lLastMute, byte);
        *Value = byte;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureG::SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) {
    PAGED_CODE();
    if (Index != 0 || Selector > 0xFF) {
        return STATUS_INVALID_PARAMETER;
    }
    // The user's value is stored before the OR: with the flag set, 0 goes out as 1, and clearing
    // the flag sends 0 again.
    InterlockedExchange(&m_lLastMute, Value);
    UCHAR sent = static_cast<UCHAR>(Value | (GetNeedMuteLED() ? 1 : 0));
    return SendRequest(UAC1_SET_CUR, FALSE, UCHAR(Selector), USHORT(Selector << 8), &sent, 1);
}

NTSTATUS CUnit2914FeatureG::SetNeedMuteLED(BOOLEAN Need) {
    PAGED_CODE();
    InterlockedExchange(&m_lNeedMuteLed, Need ? 1 : 0);
    return SetSwitch(UAC1_FU_MUTE, 0, static_cast<UCHAR>(ReadAcquire(&m_lLastMute)));
}
