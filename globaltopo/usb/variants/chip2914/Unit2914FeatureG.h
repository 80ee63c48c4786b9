// CUnit2914FeatureG: the line monitor unit (unit 11) of OEM headset 1, whose chip mutes
// the monitor while no headset is plugged in: the jack thread sets a flag that is ORed
// into every mute the unit sends, and the mute the user chose is kept apart.
#pragma once
#include "Unit2914FeatureC.h"

class CUnit2914FeatureG : public CUnit2914FeatureC {
public:
    CUnit2914FeatureG(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnit2914FeatureC(UnknownOuter, ProvisionalId), m_lNeedMuteLed(0), m_lLastMute(0) {}

    // Channel 0 only: GET_CUR of one byte (wValue Selector << 8), which becomes the last
    // mute value. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for another channel or a null
    // Value; the request's failure.
    STDMETHODIMP_(NTSTATUS) GetSwitch(ULONG Selector, ULONG Index, PUCHAR Value) override;
    // Channel 0 only: keeps Value as the last mute value, then sends it ORed with the
    // flag. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for another channel; the request's
    // status.
    STDMETHODIMP_(NTSTATUS) SetSwitch(ULONG Selector, ULONG Index, UCHAR Value) override;

    // Stores the flag and sends the last mute value again, so the device mute becomes
    // that value ORed with the flag. PASSIVE_LEVEL, from the jack thread. The request's
    // status.
    NTSTATUS SetNeedMuteLED(BOOLEAN Need);

    BOOLEAN GetNeedMuteLED() { return ReadAcquire(&m_lNeedMuteLed) != 0; }

private:
    volatile LONG m_lNeedMuteLed;
    volatile LONG m_lLastMute;
};
typedef CUnit2914FeatureG* PCUNIT2914FEATUREG;
