// CDspLimiter: block framing, peak hold and gain ramps.
#include "DspLimiter.h"
#include "DspSimd.h"
#include "DspVector.h"

#include <math.h>

CDspLimiter::CDspLimiter() {
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_apBlockInput[c] = NULL;
        m_apInput[c] = NULL;
        m_apOutput[c] = NULL;
    }
    m_lAllocated = 0;
    m_ulQuietMask = 0;
    Init();
}

CDspLimiter::~CDspLimiter() {
    FreeBuffers();
}

CDspLimiter* CDspLimiter::Init() {
    m_lMode = 0;
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_alRampFlag[c] = 1;
        m_afGain[c] = 1.0f;
        m_afTarget[c] = 1.0f;
        // Unity until the owner sets its own: a limiter that was never given a ceiling
        // passes audio instead of muting it.
        m_afCeiling[c] = 1.0f;
        m_afHeldPeak[c] = 0.0f;
    }
    m_lAllocated = 0;
    m_ulQuietMask = 0;
    m_lHistoryIndex = 0;
    m_fThreshold = 1.0f;
    m_lHalf = 0;
    m_lInputPosition = 0;
    m_lOutputPosition = 0;
    RtlZeroMemory(m_afPeakHistory, sizeof(m_afPeakHistory));
    return this;
}

int CDspLimiter::Allocate() {
    if (m_lAllocated != 0) {
        return 1;
    }
    const SIZE_T bytes = 2 * DSP_LIMITER_BLOCK * sizeof(float);
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        if (m_apInput[c] == NULL) {
            m_apInput[c] =
                (float*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, DSP_LIMITER_BUFFER_TAG);
        }
        if (m_apOutput[c] == NULL) {
            m_apOutput[c] =
                (float*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, DSP_LIMITER_BUFFER_TAG);
        }
        if (m_apInput[c] == NULL || m_apOutput[c] == NULL) {
            return 0;
        }
    }
    m_lAllocated = 1;
    Clear();
    return 1;
}

void CDspLimiter::SetMode(LONG Mode) {
    m_lMode = Mode;
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_alRampFlag[c] = 1;
    }
}

void CDspLimiter::SetThreshold(float Threshold) {
    m_fThreshold = Threshold;
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_alRampFlag[c] = 1;
    }
}

void CDspLimiter::SetCeiling(float Ceiling) {
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_afCeiling[c] = Ceiling;
        if (m_lMode == 0) {
            m_alRampFlag[c] = 1;
        }
    }
}

void CDspLimiter::SetFormat(const WAVEFORMATEXTENSIBLE* Format) {
    Clear();
    if (Format != NULL) {
        RtlCopyMemory(&m_Format, Format, sizeof(m_Format));
    }
}

void CDspLimiter::Clear() {
    if (m_lAllocated == 0) {
        return;
    }
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_alRampFlag[c] = 1;
        RtlZeroMemory(m_apInput[c], 2 * DSP_LIMITER_BLOCK * sizeof(float));
        RtlZeroMemory(m_apOutput[c], 2 * DSP_LIMITER_BLOCK * sizeof(float));
        m_afHeldPeak[c] = 0.0f;
    }
    RtlZeroMemory(m_afPeakHistory, sizeof(m_afPeakHistory));
    m_lHalf = 0;
    m_lInputPosition = 0;
    m_lOutputPosition = 0;
    m_lHistoryIndex = 0;
    m_ulQuietMask = (1u << DSP_LIMITER_CHANNELS) - 1;
}

void CDspLimiter::FreeBuffers() {
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        if (m_apInput[c] != NULL) {
            ExFreePoolWithTag(m_apInput[c], DSP_LIMITER_BUFFER_TAG);
            m_apInput[c] = NULL;
        }
        if (m_apOutput[c] != NULL) {
            ExFreePoolWithTag(m_apOutput[c], DSP_LIMITER_BUFFER_TAG);
            m_apOutput[c] = NULL;
        }
        m_apBlockInput[c] = NULL;
    }
    // Process must not run on freed buffers.
    m_lAllocated = 0;
}

// Frames the caller's samples into 128-frame blocks: each step copies in as much as
// completes the current input block and copies out as much of the output block; a full
// input block is processed, a full output block flips the halves. A quiet channel's
// copies would move zeros onto zeros, and are left out.
void CDspLimiter::Process(float** Channels, LONG Frames, ULONG SilentMask) {
    const int channels = m_Format.Format.nChannels;
    if (m_lAllocated == 0 || Frames <= 0 || channels > DSP_LIMITER_CHANNELS || Channels == NULL) {
        return;
    }
    for (int c = 0; c < channels; c++) {
        if (Channels[c] == NULL) {
            return;
        }
    }
    m_ulQuietMask &= SilentMask;
    LONG done = 0;
    while (done < Frames) {
        LONG n = Frames - done;
        if (n > DSP_LIMITER_BLOCK - m_lInputPosition) {
            n = DSP_LIMITER_BLOCK - m_lInputPosition;
        }
        const LONG inHalf = (m_lHalf + 1) & 1;
        for (int c = 0; c < channels; c++) {
            if (IsQuiet(c)) {
                continue;
            }
            RtlCopyMemory(m_apInput[c] + inHalf * DSP_LIMITER_BLOCK + m_lInputPosition,
                          Channels[c] + done, (SIZE_T)n * sizeof(float));
        }
        m_lInputPosition += n;
        if (m_lInputPosition >= DSP_LIMITER_BLOCK) {
            ProcessBlock();
            m_lInputPosition -= DSP_LIMITER_BLOCK;
        }
        // A block may have ended the quiet of a channel (see ProcessBlock).
        for (int c = 0; c < channels; c++) {
            if (IsQuiet(c)) {
                continue;
            }
            RtlCopyMemory(Channels[c] + done,
                          m_apOutput[c] + m_lHalf * DSP_LIMITER_BLOCK + m_lOutputPosition,
                          (SIZE_T)n * sizeof(float));
        }
        m_lOutputPosition += n;
        if (m_lOutputPosition >= DSP_LIMITER_BLOCK) {
            m_lOutputPosition -= DSP_LIMITER_BLOCK;
            m_lHalf = (m_lHalf + 1) & 1;
        }
        done += n;
    }
}

// One block under a gain ramp: out[i] = gain_i * in[i] with gain_i = G + i S (Rising)
// or G - i S, clamped at Target (a NaN gain takes the target). Four samples at a time
// where SSE2 is there: the same float operations on each sample (minps and maxps give
// their second operand where the comparison fails, as the plain clamp does).
static void RampBlock(const float* In, float* Out, float G, float S, float Target, BOOLEAN Rising) {
    int i = 0;
#if DSP_SIMD_SSE
    const __m128 g = _mm_set1_ps(G);
    const __m128 s = _mm_set1_ps(S);
    const __m128 target = _mm_set1_ps(Target);
    const __m128 four = _mm_set1_ps(4.0f);
    __m128 index = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    for (; i + 4 <= DSP_LIMITER_BLOCK; i += 4) {
        __m128 step = _mm_mul_ps(s, index);
        __m128 gain = Rising ? _mm_min_ps(_mm_add_ps(g, step), target)
                             : _mm_max_ps(_mm_sub_ps(g, step), target);
        _mm_storeu_ps(Out + i, _mm_mul_ps(gain, _mm_loadu_ps(In + i)));
        index = _mm_add_ps(index, four);
    }
#endif
    for (; i < DSP_LIMITER_BLOCK; i++) {
        float gi = Rising ? G + S * (float)i : G - S * (float)i;
        if (Rising) {
            gi = gi < Target ? gi : Target;
        } else {
            gi = gi > Target ? gi : Target;
        }
        Out[i] = gi * In[i];
    }
}

// +0.0 or a positive finite number: a gain that gives +0.0 times +0.0, as does every
// gain of a ramp between two such gains (it is clamped at the one it moves to).
static BOOLEAN IsPlainGain(float Gain) {
    ULONG bits = 0;
    RtlCopyMemory(&bits, &Gain, sizeof(bits));
    return bits == 0 || (Gain > 0.0f && Gain - Gain == 0.0f);
}

// Applies the gains to the older input block (half `m_lHalf`) into the output half
// that is read next, moving each gain toward the common target. A quiet channel's
// output would be +0.0 times plain gains, which is the +0.0 its output buffer holds:
// only its gain moves. Where a gain is not plain, every channel runs in full from this
// block on, their buffers still holding what the full run's would.
void CDspLimiter::ProcessBlock() {
    const int channels = m_Format.Format.nChannels;
    for (int c = 0; c < DSP_LIMITER_CHANNELS; c++) {
        m_apBlockInput[c] = m_apInput[c];
    }
    UpdateGains();
    float target = m_afTarget[0];
    for (int c = 1; c < channels; c++) {
        if (m_afTarget[c] < target) {
            target = m_afTarget[c];
        }
    }
    for (int c = 0; c < channels && m_ulQuietMask != 0; c++) {
        if (IsQuiet(c) && (!IsPlainGain(target) || !IsPlainGain(m_afGain[c]))) {
            m_ulQuietMask = 0;
        }
    }
    const LONG outHalf = (m_lHalf + 1) & 1;
    const float minimumStepScale = 1.0f / 8388608.0f; // 2^-23
    for (int c = 0; c < channels; c++) {
        const BOOLEAN quiet = IsQuiet(c);
        const float* in = m_apBlockInput[c] + m_lHalf * DSP_LIMITER_BLOCK;
        float* out = m_apOutput[c] + outHalf * DSP_LIMITER_BLOCK;
        float g = m_afGain[c];
        // Within a block the gain after i samples is g0 + i s (or g0 - i s), clamped at
        // the target: written in closed form so that the loop has no carried chain.
        if (target > g) {
            float s = (target - g) /
                      (m_alRampFlag[c] != 0 ? (float)DSP_LIMITER_BLOCK : DSP_LIMITER_RISE_DIVISOR);
            if (s < g * minimumStepScale) {
                s = g * minimumStepScale;
            }
            if (!quiet) {
                RampBlock(in, out, g, s, target, TRUE);
            }
            float end = g + s * (float)DSP_LIMITER_BLOCK;
            g = end < target ? end : target;
        } else if (target < g) {
            float s = (g - target) / (float)DSP_LIMITER_BLOCK;
            if (s < g * minimumStepScale) {
                s = g * minimumStepScale;
            }
            if (!quiet) {
                RampBlock(in, out, g, s, target, FALSE);
            }
            // 128 steps of (g - target) / 128 land on the target.
            g = target;
        } else if (!quiet) {
            VectorMulConst(in, g, out, DSP_LIMITER_BLOCK);
        }
        m_afGain[c] = g;
        m_alRampFlag[c] = 0;
    }
}

// Per channel: the newest block's peak, held over it and the 19 blocks before it,
// gives the target gain that keeps the held peak at the threshold. A quiet channel's
// blocks and peaks are all +0.0.
void CDspLimiter::UpdateGains() {
    const int channels = m_Format.Format.nChannels;
    const LONG newest = (m_lHalf + 1) & 1;
    for (int c = 0; c < channels; c++) {
        const BOOLEAN quiet = IsQuiet(c);
        float peak = quiet ? 0.0f : BlockPeak(m_apBlockInput[c] + newest * DSP_LIMITER_BLOCK);
        float* ring = m_afPeakHistory[c];
        // The slot at the index still holds the peak of 200 blocks ago; it takes the
        // current peak before the hold reads it.
        ring[m_lHistoryIndex] = peak;
        // The ring holds magnitudes only (no NaN, no negative zero), so the largest
        // magnitude of the newest slots is the largest of them, in whatever order read;
        // they lie in one run of the ring or, past its start, in two.
        const LONG first = m_lHistoryIndex - (DSP_LIMITER_HOLD_BLOCKS - 1);
        float held;
        if (quiet) {
            held = 0.0f;
        } else if (first >= 0) {
            held = DspMaxAbs(ring + first, DSP_LIMITER_HOLD_BLOCKS);
        } else {
            held = DspMaxAbs(ring, m_lHistoryIndex + 1);
            float older = DspMaxAbs(ring + DSP_LIMITER_HISTORY + first, -first);
            if (older > held) {
                held = older;
            }
        }
        m_afHeldPeak[c] = held;
        float target;
        if (m_afCeiling[c] * held <= m_fThreshold) {
            target = m_afCeiling[c];
        } else {
            target = m_fThreshold / held;
        }
        m_afTarget[c] = (target < 0.0f) ? 0.0f : target;
    }
    m_lHistoryIndex = (m_lHistoryIndex + 1 == DSP_LIMITER_HISTORY) ? 0 : m_lHistoryIndex + 1;
}

// The larger magnitude of the block's extremes (the largest |sample|); NaN samples
// are skipped, so a block of nothing but NaN counts as silence and the gains stay
// finite.
float CDspLimiter::BlockPeak(const float* Block) {
    return DspMaxAbs(Block, DSP_LIMITER_BLOCK);
}
