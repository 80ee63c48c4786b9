// CAntiAliasIir: the third-order low-pass in front of a decimation and behind an
// interpolation, with one of two coefficient sets chosen by the conversion factor:
//   factor 1: the third-order Butterworth at a quarter of the sample rate;
//   factor 2: a third-order low-pass with its -3 dB point near 0.175 of the sample rate.
// Both have unity gain at DC and three zeros at the Nyquist frequency.
//
// The filter keeps its coefficients and state itself (transposed direct form II), so that
// FilterChannels can run the filters of several channels side by side, four to a
// vector: each sample's recursion is a chain of dependent operations, and only
// independent channels in the vector lanes keep the processor busy. Single precision
// serves: both sets' poles lie within 0.63 of the origin, so rounding errors die out
// within a few samples instead of building up.
#pragma once
#include "../dsp/DspPoolObject.h"
#include "QshTypes.h"

#define ANTI_ALIAS_ORDER 3
#define ANTI_ALIAS_TAPS  (2 * (ANTI_ALIAS_ORDER + 1))

// Coefficients divided by a0, and the recursion's state.
struct ANTI_ALIAS_STATE {
    float B[ANTI_ALIAS_ORDER + 1];
    float A[ANTI_ALIAS_ORDER + 1];
    float Z[ANTI_ALIAS_ORDER];
};

class CAntiAliasIir : public CDspPoolObject {
public:
    // Takes Factor's coefficient set with a silent state. Any IRQL; no allocation. A
    // factor without a set leaves no state: Filter then copies its input unchanged.
    explicit CAntiAliasIir(LONG Factor);

    CAntiAliasIir(const CAntiAliasIir&) = delete;
    CAntiAliasIir& operator=(const CAntiAliasIir&) = delete;

    // Filters N samples from Src into Dst (which may be Src); the state carries on from
    // call to call. Returns Dst. Any IRQL; no allocation. Nothing happens for N below 1
    // or a null pointer.
    float* Filter(float* Dst, const float* Src, LONG N);

    // Count filters (up to 8) each on its own channel, N samples, side by side: the same
    // as Filter on each, in order. With Backward set each runs from sample N - 1 down to
    // sample 0 (the filter sees the channel reversed, the output keeps the channel's
    // order). A null filter or pointer, or a filter without a state, is handled alone:
    // skipped or copied. Any IRQL.
    static void FilterChannels(CAntiAliasIir* const* Filters, float* const* Dst,
                               const float* const* Src, LONG Count, LONG N, BOOLEAN Backward);

    BOOLEAN HasState() const { return m_bHasState; }
    LONG GetFactor() const { return m_lFactor; }
    void Reset();

    // b0..b3 then a0..a3 of a factor's set into Taps; FALSE for a factor without one.
    static BOOLEAN GetCoefficients(LONG Factor, float Taps[ANTI_ALIAS_TAPS]);

private:
    ANTI_ALIAS_STATE m_State;
    LONG m_lFactor;
    BOOLEAN m_bHasState;
};
