// CDspSrc147To160: the 147:160 stage and its two interpolation tables.
#include "DspSrc147To160.h"
#include "DspFilterDesign.h"
#include "DspSrcDesign.h"
#include "DspSimd.h"
#include "DspVector.h"

// Upward (44.1 -> 48 kHz): the kernel is a sinc band-limited at the input's Nyquist
// frequency, so it is zero on the input grid and row 0 is a unit impulse on tap 10
// (the stage's delay). It spans 10 input samples each side under a Kaiser window for
// 80 dB: flat to 0.001 dB up to 10 kHz, images from 34 kHz on more than 80 dB down.
static const int UP_DELAY = 10;
static const double UP_HALF_WIDTH = 10.0;
static const double UP_CUTOFF = 0.5;
static const double UP_ATTENUATION_DB = 80.0;

// Downward (48 -> 44.1 kHz): band-limited at 0.44 of the input rate (21.1 kHz) over
// 11 input samples each side, delay 11 (the largest tap sits at index 10 or 11); the
// 24th tap stays zero. Flat to 0.001 dB up to 10 kHz, images of the pass band more
// than 80 dB down.
static const int DOWN_DELAY = 11;
static const double DOWN_HALF_WIDTH = 11.0;
static const double DOWN_CUTOFF = 0.44;
static const double DOWN_ATTENUATION_DB = 80.0;

void CDspSrc147To160::DesignTables(float* Up, float* Down) {
    DspDesignPolyphase(Up, DSP_SRC_147_UP_PHASES, DSP_SRC_147_UP_TAPS, UP_DELAY, UP_HALF_WIDTH,
                       UP_CUTOFF, DspKaiserBeta(UP_ATTENUATION_DB));
    DspDesignPolyphase(Down, DSP_SRC_147_DOWN_PHASES, DSP_SRC_147_DOWN_TAPS, DOWN_DELAY,
                       DOWN_HALF_WIDTH, DOWN_CUTOFF, DspKaiserBeta(DOWN_ATTENUATION_DB));
}

CDspSrc147To160::CDspSrc147To160(const CDspSrcDesign* Design) {
    for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
        m_alPhase[c] = 0;
        RtlZeroMemory(m_afDelayLine[c], sizeof(m_afDelayLine[c]));
    }
    RtlZeroMemory(m_afStaging, sizeof(m_afStaging));
    if (Design != NULL) {
        RtlCopyMemory(m_afUpTable, Design->GetUpTable(), sizeof(m_afUpTable));
        RtlCopyMemory(m_afDownTable, Design->GetDownTable(), sizeof(m_afDownTable));
    } else {
        DesignTables(&m_afUpTable[0][0], &m_afDownTable[0][0]);
    }
    for (int p = 0; p < DSP_SRC_147_UP_PHASES; p++) {
        VectorReverse(m_afUpTable[p], m_afUpReversed[p], DSP_SRC_147_UP_TAPS);
    }
    for (int p = 0; p < DSP_SRC_147_DOWN_PHASES; p++) {
        VectorReverse(m_afDownTable[p], m_afDownReversed[p], DSP_SRC_147_DOWN_TAPS);
    }
}

int CDspSrc147To160::GetUpStateSize() {
    int bytes = 0;
    return FirGetStateSize(DSP_SRC_147_UP_TAPS, &bytes) == DSP_STS_NO_ERROR ? bytes : 0;
}

int CDspSrc147To160::GetDownStateSize() {
    int bytes = 0;
    return FirGetStateSize(DSP_SRC_147_DOWN_TAPS, &bytes) == DSP_STS_NO_ERROR ? bytes : 0;
}

// Zeroes the phases and histories, and empties the buffers. Any IRQL.
void CDspSrc147To160::Reset() {
    for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
        m_alPhase[c] = 0;
        RtlZeroMemory(m_afDelayLine[c], sizeof(m_afDelayLine[c]));
    }
    ZeroPositions();
}

// Converts as much of the input as the channel's buffer has room for. DISPATCH_LEVEL
// or below; no allocation. Stops early, without error, when the buffer is full.
BOOLEAN CDspSrc147To160::Process(int Channel, const float* Input, int* Count) {
    if (Count == NULL) {
        return FALSE;
    }
    int n = *Count;
    *Count = 0;
    if (!ValidChannel(Channel) || n < 0 || (Input == NULL && n > 0) || !m_bBuffersAllocated) {
        return FALSE;
    }
    // A phase from the other direction (SetDirection without Reset) is brought back
    // into the current table's range rather than read out of bounds.
    if (m_alPhase[Channel] < 0 ||
        m_alPhase[Channel] >= (m_bUpward ? DSP_SRC_147_UP_PHASES : 2 * DSP_SRC_147_DOWN_PHASES)) {
        m_alPhase[Channel] = 0;
    }
    int consumed = 0;
    if (m_bUpward) {
        ProcessUp(Channel, Input, n, &consumed);
    } else {
        ProcessDown(Channel, Input, n, &consumed);
    }
    *Count = consumed;
    return TRUE;
}

int CDspSrc147To160::Stage(int Channel, int Taps, const float* Input, int Count) {
    int block = Count < DSP_SRC_147_STAGING ? Count : DSP_SRC_147_STAGING;
    RtlCopyMemory(m_afStaging, m_afDelayLine[Channel], (SIZE_T)(Taps - 1) * sizeof(float));
    RtlCopyMemory(m_afStaging + Taps - 1, Input, (SIZE_T)block * sizeof(float));
    return block;
}

void CDspSrc147To160::KeepHistory(int Channel, int Taps, int Next) {
    RtlCopyMemory(m_afDelayLine[Channel], m_afStaging + Next, (SIZE_T)(Taps - 1) * sizeof(float));
}

// 160 outputs per 147 inputs. Each output reads row `phase` over the window that ends
// with the current input; the phase steps by 147, and only when it wraps past 160 does
// the input move on (until then the same input is used again for the next phase).
// In staging terms, input i's window starts at staging[i].
void CDspSrc147To160::ProcessUp(int Channel, const float* Input, int Count, int* Consumed) {
    const int taps = DSP_SRC_147_UP_TAPS;
    float* out = m_apBuffer[Channel];
    int position = m_alPosition[Channel];
    int phase = m_alPhase[Channel];
    int consumed = 0;
    while (consumed < Count && position < m_lCapacity) {
        const int block = Stage(Channel, taps, Input + consumed, Count - consumed);
        int i = 0;
        while (i < block && position < m_lCapacity) {
            out[position++] = DspDotFixed<taps>(m_afUpReversed[phase], m_afStaging + i);
            phase += DSP_SRC_147_DOWN_PHASES;
            if (phase >= DSP_SRC_147_UP_PHASES) {
                phase -= DSP_SRC_147_UP_PHASES;
                i++;
            }
        }
        KeepHistory(Channel, taps, i);
        consumed += i;
    }
    m_alPosition[Channel] = position;
    m_alPhase[Channel] = phase;
    *Consumed = consumed;
}

// 147 outputs per 160 inputs. Each output takes one input and reads row `phase` over
// the window ending with it; the phase steps by 13, and when it passes 147 one more
// input is taken without an output. With no input left for that, the phase stays at
// 147 or above and the next call takes its first input for it.
void CDspSrc147To160::ProcessDown(int Channel, const float* Input, int Count, int* Consumed) {
    const int taps = DSP_SRC_147_DOWN_TAPS;
    float* out = m_apBuffer[Channel];
    int position = m_alPosition[Channel];
    int phase = m_alPhase[Channel];
    int consumed = 0;
    // A full buffer takes nothing, not even an input owed to the phase.
    while (consumed < Count && position < m_lCapacity) {
        const int block = Stage(Channel, taps, Input + consumed, Count - consumed);
        int i = 0;
        if (phase >= DSP_SRC_147_DOWN_PHASES) {
            i++;
            phase -= DSP_SRC_147_DOWN_PHASES;
        }
        while (i < block && position < m_lCapacity) {
            out[position++] = DspDotFixed<taps>(m_afDownReversed[phase], m_afStaging + i);
            i++;
            phase += DSP_SRC_147_UP_PHASES - DSP_SRC_147_DOWN_PHASES;
            if (phase >= DSP_SRC_147_DOWN_PHASES && i < block) {
                i++;
                phase -= DSP_SRC_147_DOWN_PHASES;
            }
        }
        KeepHistory(Channel, taps, i);
        consumed += i;
        if (i < block) {
            break;
        }
    }
    m_alPosition[Channel] = position;
    m_alPhase[Channel] = phase;
    *Consumed = consumed;
}
