// The chip-2914 scaled feature units.
#include "Unit2914FeatureD.h"

// The levels a volume word can carry, in 1/65536 dB.
#define WORD_LEVEL_MAXIMUM (32767LL * 256)
// −32767 rather than −32768 keeps a clamped level off the word meaning minus infinity.
#define WORD_LEVEL_MINIMUM (-32767LL * 256)

static LONGLONG Clamp(LONGLONG Value, LONGLONG Minimum, LONGLONG Maximum) {
    return Value < Minimum ? Minimum : (Value > Maximum ? Maximum : Value);
}

// Integer arithmetic rounding toward zero.
LONGLONG CUnit2914FeatureD::ScaleFromDevice(LONGLONG Value) const {
    // Recording (3/8): −100 gives −300 / 8 = −37; monitor (3/2): −100 gives −150; a positive 100
    // gives 300 for both.
    return Value < 0 ? Value * m_lNumerator / m_lDenominator : Value * 3;
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureD::GetLevel(ULONG Selector, ULONG Index, PLONG Value) {
    PAGED_CODE();
    NTSTATUS status = CUnitUac1Feature::GetLevel(Selector, Index, Value);
    // The minus-infinity value passes through unscaled so it keeps its meaning.
    if (NT_SUCCESS(status) && *Value != UAC1_LEVEL_MINUS_INFINITY) {
        *Value = static_cast<LONG>(ScaleFromDevice(*Value));
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914FeatureD::SetLevel(ULONG Selector, ULONG Index, LONG Value) {
    PAGED_CODE();
    if (Value != UAC1_LEVEL_MINUS_INFINITY) {
        LONGLONG level =
            Value < 0 ? LONGLONG(Value) * m_lDenominator / m_lNumerator : LONGLONG(Value) / 3;
        // A level the word cannot carry would wrap into another level, or into the word
        // that means minus infinity.
        Value = static_cast<LONG>(Clamp(level, WORD_LEVEL_MINIMUM, WORD_LEVEL_MAXIMUM));
    }
    return CUnitUac1Feature::SetLevel(Selector, Index, Value);
}

STDMETHODIMP_(NTSTATUS)
CUnit2914FeatureD::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    PAGED_CODE();
    FEATURE_CONTROL_BITS bits;
    if (Maximum == NULL || Minimum == NULL || Resolution == NULL ||
        !GetControlBits(Selector, FEATURE_ACCESS_PRESENT, &bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG channel = FirstChannelWith(bits);
    // Only recording units (ToneBytes) read tone ranges as bytes; monitor units read them as words
    // and scale them.
    BOOLEAN tone = m_bToneBytes && IsToneControl(Selector);
    static const UCHAR requests[3] = {UAC1_GET_MAX, UAC1_GET_MIN, UAC1_GET_RES};
    LONG values[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        UCHAR bytes[2] = {};
        NTSTATUS status = SendRequest(requests[i], TRUE, UCHAR(Selector),
                                      USHORT(Selector << 8 | channel), bytes, tone ? 1 : 2);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Bytes become signed 1/4 dB × 16384 in 1/65536 dB and stay unscaled; words stay raw
        // signed values, scaled below.
        values[i] = tone ? LONG(static_cast<signed char>(bytes[0])) * 16384
                         : LONG(static_cast<SHORT>(bytes[0] | bytes[1] << 8));
    }
    if (tone) {
        *Maximum = values[0];
        *Minimum = values[1];
        *Resolution = values[2];
        return STATUS_SUCCESS;
    }
    // The mask is applied to the unsigned word and the result is read back as signed, so 0x0A7F &
    // 0xFF00 gives 0x0A00 (2560), and a negative maximum stays negative.
    LONGLONG maximum = static_cast<SHORT>(static_cast<USHORT>(values[0]) & m_usMaximumMask);
    maximum = Clamp(ScaleFromDevice(maximum), -32767, 32767);
    // Both bounds are clamped to ±32767 before × 256; the resolution is fixed at 0x18000, which is
    // 1.5 dB in 1/65536 dB.
    LONGLONG minimum = Clamp(ScaleFromDevice(values[1]), -32767, 32767);
    *Maximum = static_cast<LONG>(maximum * 256);
    *Minimum = static_cast<LONG>(minimum * 256);
    *Resolution = 0x18000;
    return STATUS_SUCCESS;
}
