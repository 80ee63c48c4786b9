// CDspSrcIntegerRatio: rate change by 2 or by 4 through a multi-rate FIR state.
#include "DspSrcIntegerRatio.h"
#include "DspFilterDesign.h"
#include "DspVector.h"

// The states start unbuilt, so Process refuses every call until AllocateBuffers and then Reset
// have run.
CDspSrcIntegerRatio::CDspSrcIntegerRatio(int Factor, float* Taps, int TapCount)
    : m_lFactor(Factor), m_pTaps(Taps), m_lTapCount(TapCount), m_bStatesUpward(FALSE),
      m_bStatesBuilt(FALSE) {}

void CDspSrcIntegerRatio::DesignTaps(float* Taps, int Count, double Cutoff, double AttenuationDb) {
    DspDesignLowPass(Taps, Count, Cutoff, DspKaiserBeta(AttenuationDb), 1.0);
}

void CDspSrcIntegerRatio::TakeTaps(const float* Designed, void (*Design)(float* Taps)) {
    if (Designed != NULL) {
        RtlCopyMemory(m_pTaps, Designed, (SIZE_T)m_lTapCount * sizeof(float));
    } else {
        Design(m_pTaps);
    }
}

// Upward means interpolation by the factor with decimation 1. A failed size query gives 0, and
// AllocateBuffers then refuses to allocate.
int CDspSrcIntegerRatio::GetUpStateSize() {
    int bytes = 0;
    return FirMultiRateGetStateSize(m_lTapCount, m_lFactor, 1, &bytes) == DSP_STS_NO_ERROR ? bytes
                                                                                           : 0;
}

// Downward means interpolation 1 with decimation by the factor.
int CDspSrcIntegerRatio::GetDownStateSize() {
    int bytes = 0;
    return FirMultiRateGetStateSize(m_lTapCount, 1, m_lFactor, &bytes) == DSP_STS_NO_ERROR ? bytes
                                                                                           : 0;
}

// Builds each channel's state from silence for the current direction and empties
// the buffers. DISPATCH_LEVEL or below: the states live in the preallocated areas.
void CDspSrcIntegerRatio::Reset() {
    // Cleared first, so that without buffers the stage stays unbuilt and Process keeps returning
    // FALSE.
    m_bStatesBuilt = FALSE;
    if (m_bBuffersAllocated) {
        bool built = true;
        for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
            DSP_STATUS status;
            if (m_bUpward) {
                status = FirMultiRateInit(&m_apFilterState[c], m_pTaps, m_lTapCount, m_lFactor, 0,
                                          1, 0, NULL, m_apUpState[c]);
            } else {
                status = FirMultiRateInit(&m_apFilterState[c], m_pTaps, m_lTapCount, 1, 0,
                                          m_lFactor, 0, NULL, m_apDownState[c]);
            }
            // One failed channel leaves its state null and marks the whole set unbuilt, so Process
            // refuses every channel until a later Reset succeeds.
            if (status != DSP_STS_NO_ERROR) {
                m_apFilterState[c] = NULL;
                built = false;
            }
        }
        m_bStatesBuilt = built ? TRUE : FALSE;
        // Recorded so that Process can detect a SetDirection that was not followed by Reset.
        m_bStatesUpward = m_bUpward;
    }
    ZeroPositions();
}

// Filters as many of the offered samples as the channel's buffer has room for.
// DISPATCH_LEVEL or below; no allocation. A downward remainder of fewer than
// factor samples is left for the caller to offer again.
BOOLEAN CDspSrcIntegerRatio::Process(int Channel, const float* Input, int* Count) {
    if (Count == NULL) {
        return FALSE;
    }
    int n = *Count;
    *Count = 0;
    // *Count is already 0 here, so a refused call reports nothing consumed. A null Input is
    // accepted only with a count of 0.
    if (!ValidChannel(Channel) || n < 0 || (Input == NULL && n > 0) || !m_bBuffersAllocated ||
        !m_bStatesBuilt || m_bStatesUpward != m_bUpward || m_apFilterState[Channel] == NULL) {
        return FALSE;
    }
    const int f = m_lFactor;
    float* buffer = m_apBuffer[Channel];
    PDSP_FIR_STATE state = m_apFilterState[Channel];
    int consumed = 0;
    if (m_bUpward) {
        while (n > 0) {
            int room = m_lCapacity - m_alPosition[Channel];
            // Each input yields f outputs, so fewer than f free slots cannot take even one input.
            // With f = 2 and 1 slot left, the loop stops.
            if (room < f) {
                break;
            }
            // Takes every remaining input when f*n outputs fit, otherwise room/f inputs. With f =
            // 4, room 10 and n = 5, t is 2 and writes 8 outputs; the next pass sees room 2 and
            // stops.
            int t = (room >= f * n) ? n : room / f;
            float* out = buffer + m_alPosition[Channel];
            FirFilter(Input + consumed, out, t, state);
            // Zero-stuffing by f divides the level by f through a unity-DC-gain filter, so the
            // outputs are scaled back up by f.
            VectorMulConstInPlace((float)f, out, f * t);
            m_alPosition[Channel] += f * t;
            consumed += t;
            n -= t;
        }
    } else {
        // Only whole groups of f inputs are filtered. With f = 2 and n = 7, 3 outputs consume 6
        // inputs, and *Count reports 6 so the caller offers the last one again.
        while (n >= f) {
            int room = m_lCapacity - m_alPosition[Channel];
            if (room == 0) {
                break;
            }
            int q = n / f;
            // One output per group, so the output room caps the group count directly.
            int t = (room > q) ? q : room;
            FirFilter(Input + consumed, buffer + m_alPosition[Channel], t, state);
            m_alPosition[Channel] += t;
            consumed += f * t;
            n -= f * t;
        }
    }
    *Count = consumed;
    return TRUE;
}
