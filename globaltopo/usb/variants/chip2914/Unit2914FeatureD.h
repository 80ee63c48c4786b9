// CUnit2914FeatureD: the chip-2914 recording units (units 2, 8 and 15) and, as
// CUnit2914FeatureC, the monitor units (9 and 11). The chip's volume word does not
// count in decibels: a negative word is 3/8 dB (recording) or 3/2 dB (monitor) per
// decibel the word says, a positive word 3 dB. The units scale levels and ranges so.
#pragma once
#include "usb/objects/UnitUac1Feature.h"

class CUnit2914FeatureD : public CUnitUac1Feature {
public:
    CUnit2914FeatureD(PUNKNOWN UnknownOuter, ULONG ProvisionalId)
        : CUnit2914FeatureD(UnknownOuter, ProvisionalId, 3, 8, 0xFF00, TRUE) {}

    // The UAC1 level, scaled. PASSIVE_LEVEL. The UAC1 unit's failure.
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Selector, ULONG Index, PLONG Value) override;
    // The level scaled back (and kept within the volume word), then the UAC1 set.
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Selector, ULONG Index, LONG Value) override;
    // GET_MAX, GET_MIN and GET_RES on the first channel with the control (0 when only the
    // master has it): tone controls of the recording units as one byte in 1/4 dB, the
    // rest as words, the maximum masked, both bounds scaled in 32 bits and kept within a
    // word, with a 1.5 dB step. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a missing
    // output or control; a request's failure, writing nothing.
    STDMETHODIMP_(NTSTATUS)
    GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;

protected:
    // Negative levels scale by Numerator / Denominator, positive ones by 3; MaximumMask
    // masks the device's maximum word; ToneBytes reads the tone controls' ranges as bytes.
    CUnit2914FeatureD(PUNKNOWN UnknownOuter, ULONG ProvisionalId, LONG Numerator, LONG Denominator,
                      USHORT MaximumMask, BOOLEAN ToneBytes)
        : CUnitUac1Feature(UnknownOuter, ProvisionalId), m_lNumerator(Numerator),
          m_lDenominator(Denominator), m_usMaximumMask(MaximumMask), m_bToneBytes(ToneBytes) {}

    LONGLONG ScaleFromDevice(LONGLONG Value) const;

private:
    LONG m_lNumerator;
    LONG m_lDenominator;
    USHORT m_usMaximumMask;
    BOOLEAN m_bToneBytes;
};
typedef CUnit2914FeatureD* PCUNIT2914FEATURED;
