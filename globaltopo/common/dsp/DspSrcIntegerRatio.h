// CDspSrcIntegerRatio: the shared body of the by-2 and by-4 stages. Upward it
// zero-stuffs by the factor, filters and multiplies by the factor; downward it filters
// and keeps every factor-th sample. One multi-rate FIR state per channel.
#pragma once
#include "DspSrcBase.h"

class CDspSrcIntegerRatio : public CDspSrcBase {
public:
    int GetUpStateSize() override;
    int GetDownStateSize() override;
    BOOLEAN Process(int Channel, const float* Input, int* Count) override;
    void Reset() override;

    int GetFactor() const { return m_lFactor; }
    // The low-pass filter, at the higher rate, with unity gain at DC.
    const float* GetTaps() const { return m_pTaps; }
    int GetTapCount() const { return m_lTapCount; }

protected:
    // Taps points at the derived stage's table, which it fills before any use.
    CDspSrcIntegerRatio(int Factor, float* Taps, int TapCount);

    // The stage's low-pass design of Count taps: a Kaiser-windowed sinc at the higher
    // rate whose half-magnitude point lies just above the lower rate's Nyquist frequency.
    static void DesignTaps(float* Taps, int Count, double Cutoff, double AttenuationDb);

    // Fills the table from Designed, a kept design of the same stage, or designs it
    // with Design when Designed is null. PASSIVE_LEVEL (the derived constructor).
    void TakeTaps(const float* Designed, void (*Design)(float* Taps));

private:
    int m_lFactor;
    float* m_pTaps;
    int m_lTapCount;
    // The direction the filter states were last built for; Process runs only when the
    // current direction matches it, so a direction change without Reset cannot make
    // a state write more outputs than the loop made room for.
    BOOLEAN m_bStatesUpward;
    BOOLEAN m_bStatesBuilt;
};
