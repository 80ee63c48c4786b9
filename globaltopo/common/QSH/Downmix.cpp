// The down-mix table: one routine per pair of channel counts, each run over every frame.
#include "Downmix.h"
#include "../dsp/DspSimd.h"
#include "../dsp/DspTypes.h"

#include <math.h>

namespace {

// What a spread-out layout puts in a channel it has nothing for: a value that keeps
// the processing after it away from denormal numbers.
const float kSilence = 1e-12f;
// About 1/√2, so the centre enters each side at about -3 dB.
const float kCentre = 0.707f;

// Out is read only by the spreading routines; each mix takes its layout from its table row.
typedef void (*MIX_ROUTINE)(float** c, LONG Out, LONG Frames);

void Mix2To1(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        c[0][t] = (c[0][t] + c[1][t]) * 0.5f;
    }
}

void Mix4To1(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        // Channel 1 is overwritten with c1 + c3 first, and channel 0 then takes that sum.
        c[1][t] = c[1][t] + c[3][t];
        c[0][t] = (c[0][t] - c[2][t] + c[1][t]) * 0.5f;
    }
}

void Mix4To2(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        c[0][t] = c[0][t] - c[2][t];
        c[1][t] = c[1][t] + c[3][t];
    }
}

void Mix6To1(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        // With every channel at 1: front is 1.414, channel 1 becomes 3.414, and channel 0 becomes
        // (1 + 1.414 + 1 + 3.414) / 2 = 3.414.
        float front = kCentre * (c[2][t] + c[3][t]);
        c[1][t] = c[1][t] + front + c[5][t];
        c[0][t] = (c[0][t] + front + c[4][t] + c[1][t]) * 0.5f;
    }
}

void Mix6To2(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        float common = kCentre * c[2][t] + c[3][t];
        c[0][t] += common + c[4][t];
        c[1][t] += common + c[5][t];
    }
}

void Mix6To4(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        // Within each frame, channels 2 and 3 are read into front before the surrounds are moved
        // over them.
        float front = kCentre * (c[2][t] + c[3][t]);
        c[0][t] += front;
        c[1][t] += front;
        c[2][t] = c[4][t];
        c[3][t] = c[5][t];
    }
}

void Mix8To1(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        float front = kCentre * (c[2][t] + c[3][t]);
        c[1][t] = c[1][t] + front + 0.5f * (c[5][t] + c[7][t]);
        c[0][t] = (c[0][t] + front + 0.5f * (c[4][t] + c[6][t]) + c[1][t]) * 0.5f;
    }
}

// Whether each written channel (the first Written) is either the very buffer of each
// other channel of the Count or lies wholly apart from it, so that frames taken four at
// a time, each channel written in the order the plain loop writes it, give that loop's
// results.
bool WrittenApart(float** c, LONG Written, LONG Count, LONG Frames) {
    // Two ranges of Frames floats overlap when each starts before the other ends. An exact alias
    // passes, because four frames at a time each channel is loaded before that block of it is
    // stored, as in the plain loop.
    for (LONG w = 0; w < Written; w++) {
        for (LONG k = 0; k < Count; k++) {
            if (k != w && c[k] != c[w] && c[k] < c[w] + Frames && c[w] < c[k] + Frames) {
                return false;
            }
        }
    }
    return true;
}

void Mix8To2(float** c, LONG, LONG Frames) {
    LONG t = 0;
#if DSP_SIMD_SSE
    // A partial overlap sends every frame through the plain loop.
    if (WrittenApart(c, 2, 8, Frames)) {
        const __m128 centre = _mm_set1_ps(kCentre);
        for (; t + 4 <= Frames; t += 4) {
            __m128 common =
                _mm_add_ps(_mm_mul_ps(centre, _mm_loadu_ps(c[2] + t)), _mm_loadu_ps(c[3] + t));
            __m128 left =
                _mm_add_ps(_mm_add_ps(common, _mm_loadu_ps(c[4] + t)), _mm_loadu_ps(c[6] + t));
            _mm_storeu_ps(c[0] + t, _mm_add_ps(_mm_loadu_ps(c[0] + t), left));
            __m128 right =
                _mm_add_ps(_mm_add_ps(common, _mm_loadu_ps(c[5] + t)), _mm_loadu_ps(c[7] + t));
            _mm_storeu_ps(c[1] + t, _mm_add_ps(_mm_loadu_ps(c[1] + t), right));
        }
    }
#endif
    // Takes the frames left after the vector loop (at most three), or all of them without SSE or
    // with overlapping buffers.
    for (; t < Frames; t++) {
        float common = kCentre * c[2][t] + c[3][t];
        c[0][t] += common + c[4][t] + c[6][t];
        c[1][t] += common + c[5][t] + c[7][t];
    }
}

void Mix8To4(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        float front = kCentre * (c[2][t] + c[3][t]);
        c[0][t] += front;
        c[1][t] += front;
        // The front is folded into 0 and 1 before 2 and 3 are reused for the surround pairs 4 + 6
        // and 5 + 7.
        c[2][t] = c[4][t] + c[6][t];
        c[3][t] = c[5][t] + c[7][t];
    }
}

void Mix8To6(float** c, LONG, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        // Channels 6 and 7 fold into 4 and 5; channels 0 to 3 stay as they are.
        c[4][t] += c[6][t];
        c[5][t] += c[7][t];
    }
}

void Fill(float* Channel, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        Channel[t] = kSilence;
    }
}

void Spread2(float** c, LONG Out, LONG Frames) {
    for (LONG k = 2; k < Out; k++) {
        Fill(c[k], Frames);
    }
}

// The quad rears move to 4 and 5 (as far as the output has them).
void Spread4(float** c, LONG Out, LONG Frames) {
    for (LONG t = 0; t < Frames; t++) {
        // The table sends Out of 5 or more here, so channel 4 exists; channel 2 is copied before
        // it is silenced.
        c[4][t] = c[2][t];
        if (Out > 5) {
            c[5][t] = c[3][t];
        }
        c[2][t] = kSilence;
        c[3][t] = kSilence;
    }
    for (LONG k = 6; k < Out; k++) {
        Fill(c[k], Frames);
    }
}

void Spread6(float** c, LONG Out, LONG Frames) {
    for (LONG k = 6; k < Out; k++) {
        Fill(c[k], Frames);
    }
}

struct MIX_RULE {
    LONG In;
    LONG OutLow; // the output counts the rule serves, inclusive
    LONG OutHigh;
    MIX_ROUTINE Mix;
};

// The first row that matches the input count and holds the output count in its range wins. Pairs
// with no row, such as 4 to 3, 8 to 7 or any single-channel input, change nothing.
const MIX_RULE kRules[] = {
    //  in  outputs   routine
    {2, 1, 1, Mix2To1}, {4, 1, 1, Mix4To1}, {4, 2, 2, Mix4To2}, {6, 1, 1, Mix6To1},
    {6, 2, 2, Mix6To2}, {6, 4, 4, Mix6To4}, {8, 1, 1, Mix8To1}, {8, 2, 2, Mix8To2},
    {8, 4, 4, Mix8To4}, {8, 6, 6, Mix8To6}, {2, 3, 8, Spread2}, {4, 5, 8, Spread4},
    {6, 7, 8, Spread6},
};

bool AllPresent(float** Channels, LONG Count) {
    for (LONG c = 0; c < Count; c++) {
        if (Channels[c] == NULL) {
            return false;
        }
    }
    return true;
}

} // namespace

void DownmixChannels(float** Channels, LONG InCount, LONG OutCount, LONG Frames, LONG Plain) {
    UNREFERENCED_PARAMETER(Plain);
    if (Channels == NULL || Frames < 1 || InCount == OutCount) {
        return;
    }
    for (const MIX_RULE& rule : kRules) {
        if (rule.In == InCount && OutCount >= rule.OutLow && OutCount <= rule.OutHigh) {
            // A mix reads all InCount channels and a spread writes up to OutCount, so the larger
            // count is checked: 2 to 8 needs all eight pointers.
            LONG touched = InCount > OutCount ? InCount : OutCount;
            if (AllPresent(Channels, touched)) {
                rule.Mix(Channels, OutCount, Frames);
            }
            // Returns after the first matching row even when a pointer is null, so no later row is
            // tried.
            return;
        }
    }
}

void CopyChannels(float** Dst, LONG DstCount, float** Src, LONG SrcCount, LONG Frames) {
    if (Dst == NULL || Frames < 1) {
        return;
    }
    for (LONG i = 0; i < DstCount; i++) {
        if (Dst[i] == NULL) {
            continue;
        }
        if (Src != NULL && i < SrcCount && Src[i] != NULL) {
            // RtlMoveMemory allows overlapping buffers; an identical pointer skips the move.
            if (Dst[i] != Src[i]) {
                RtlMoveMemory(Dst[i], Src[i], (SIZE_T)Frames * sizeof(float));
            }
        } else {
            RtlZeroMemory(Dst[i], (SIZE_T)Frames * sizeof(float));
        }
    }
}

void DownmixToStereo(float** Dst, LONG DstCount, float** Src, LONG SrcCount, LONG Frames,
                     float Scale) {
    if (Dst == NULL || Src == NULL || Frames < 1) {
        return;
    }
    if (DstCount != 2 || SrcCount == 2) {
        CopyChannels(Dst, DstCount, Src, SrcCount, Frames);
        return;
    }
    if (SrcCount == 1) {
        if (Dst[0] != NULL && Src[0] != NULL && Dst[0] != Src[0]) {
            RtlMoveMemory(Dst[0], Src[0], (SIZE_T)Frames * sizeof(float));
        }
        return;
    }
    if (SrcCount < 1 || Dst[0] == NULL || Dst[1] == NULL) {
        return;
    }
    // A Scale of 2, as the effect passes, gives k = 0.5.
    const float k = (Scale != 0.0f && isfinite(Scale)) ? 1.0f / Scale : 1.0f;
    const float* c[8];
    for (LONG i = 0; i < 8; i++) {
        c[i] = i < SrcCount ? Src[i] : NULL;
    }
    // With seven channels, c6 is read into v but added to neither side.
    const bool backs = SrcCount >= 8;
    for (LONG t = 0; t < Frames; t++) {
        float v[8];
        for (LONG i = 0; i < 8; i++) {
            // All eight values of frame t are read before either destination is written, which
            // lets Dst[0] and Dst[1] be Src[0] and Src[1].
            v[i] = c[i] != NULL ? c[i][t] : 0.0f;
        }
        // Six channels all at 1 with Scale 2 give left = 0.707 + 1 + 1 + 1 = 3.707, times 0.5 =
        // 1.8535, and the same on the right.
        float left = kCentre * v[2] + v[0] + v[3] + v[4];
        float right = kCentre * v[2] + v[1] + v[3] + v[5];
        if (backs) {
            left += v[6];
            right += v[7];
        }
        Dst[0][t] = k * left;
        Dst[1][t] = k * right;
    }
}
