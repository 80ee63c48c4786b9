// The room reverb's preset records, computed from a small model of a room:
//  - The four feedback lines and the feedback matrix form a feedback delay network. The
//    matrix is the 4x4 Householder reflection I - J/2 (lossless, every line feeds every
//    other), so all loss sits in the lines: line k's taps sum to 10^(-3 L / (fs T60)) for
//    its mean loop delay L = d + (T + 1) / 2 frames, which makes the network decay by
//    60 dB in REVERB_RT60_SECONDS. The T taps are equal: a moving average over T frames
//    (about 42 us at every rate but 32 kHz, where it is 94 us), the walls' absorption of
//    high frequencies, so that the tail darkens as it decays.
//  - The input low-cut is the second-order Butterworth high-pass at REVERB_LOW_CUT_HZ
//    (bilinear transform, corner prewarped), so that low rumble does not build up in the
//    network.
//  - Each tapped line is a short diffuser: taps every two frames over its 0.6 to 0.7 ms,
//    weighted by a 0.3 ms exponential envelope with signs from a fixed pseudo-random
//    sequence, scaled to an energy of one half. Lines 2, 4 and 6 take mostly the left
//    feeds, lines 3, 5 and 7 mostly the right ones.
//  - Each output takes its own side's diffusers more than the other's, and its five
//    signals are smoothed over three frames by 1/4, 1/2, 1/4.
// Nothing here is random at run time: the same preset gives the same record.
#include "RoomReverbPresets.h"

#include <math.h>

namespace {

struct REVERB_SHAPE {
    LONG Preset;
    LONG Rate;
    LONG LineTaps; // T
    LONG Delay[REVERB_LINES];
    LONG Taps[REVERB_TAPPED_LINES];
    LONG MemoryLength;
};

const REVERB_SHAPE kShapes[] = {
    // preset  rate   T   line delays                tapped-line tap counts       memory
    {0, 48000, 2, {599, 871, 778, 1032}, {16, 16, 16, 20, 20, 18, 18}, 3588},
    {1, 44100, 2, {550, 800, 715, 948}, {15, 15, 15, 19, 19, 17, 17}, 3307},
    {2, 32000, 3, {399, 580, 518, 687}, {10, 10, 10, 13, 13, 12, 12}, 2408},
    {16, 96000, 4, {1199, 1743, 1557, 2064}, {34, 34, 34, 42, 42, 38, 38}, 7155},
    {17, 88200, 4, {1102, 1602, 1430, 1897}, {32, 32, 32, 40, 40, 36, 36}, 6595},
};

// Feeds 1 to 4 of the network's input, the same in every preset.
const float kInputGains[REVERB_INPUT_GAINS] = {
    -0.5517f, 0.6189f, // feed 1: right, surround right
    0.5517f,  0.6189f, // feed 2: left, surround left
    0.5652f,  0.3296f, // feed 3: back left, centre
    0.5652f,  0.3296f, // feed 4: back right, centre
};

// The seven feeds of the tapped lines and the outputs, the same in every preset.
const float kFeedGains[REVERB_FEED_GAINS] = {
    1.0f,           // C: centre
    1.0f,  0.8407f, // V: left, line 4
    1.0f,  0.8407f, // W: right, line 1
    0.82f,          // BL: back left
    0.82f,          // BR: back right
    0.91f, 1.0f,    // X: surround left, line 2
    0.91f, 1.0f,    // Y: surround right, line 3
};

// (a, b) of tapped lines 2 to 7: a times the left-hand feed plus b times the right-hand one.
const float kMixGains[REVERB_MIX_GAINS] = {
    0.9f, 0.3f, // line 2: V, W
    0.3f, 0.9f, // line 3: V, W
    0.9f, 0.3f, // line 4: BL, BR
    0.3f, 0.9f, // line 5: BL, BR
    0.9f, 0.3f, // line 6: X, Y
    0.3f, 0.9f, // line 7: X, Y
};

// Weights of the seven tapped lines in each output's sum.
const float kSumWeights[2][REVERB_TAPPED_LINES] = {
    {0.5f, 0.7f, 0.3f, 0.7f, 0.3f, 0.7f, 0.3f}, // left
    {0.5f, 0.3f, 0.7f, 0.3f, 0.7f, 0.3f, 0.7f}, // right
};

// Each output's five signals (its sum, C, the front feed, the back feed, the surround
// feed) and the three-frame smoothing applied to each.
const float kSignalWeights[5] = {0.5f, 0.1f, 0.3f, 0.25f, 0.3f};
const float kSmoothing[3] = {0.25f, 0.5f, 0.25f};

const double kPi = 3.14159265358979323846;
const double kDiffuserEnvelopeSeconds = 0.0003;
const double kDiffuserEnergy = 0.5;

const REVERB_SHAPE* FindShape(LONG Preset) {
    for (const REVERB_SHAPE& shape : kShapes) {
        if (shape.Preset == Preset) {
            return &shape;
        }
    }
    return NULL;
}

LONG RecordLength(const REVERB_SHAPE* Shape) {
    LONG taps = 0;
    for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
        taps += 1 + Shape->Taps[k];
    }
    return REVERB_LINES * (1 + Shape->LineTaps) + REVERB_INPUT_GAINS + REVERB_BIQUAD_VALUES +
           REVERB_FEED_GAINS + REVERB_MIX_GAINS + taps + 2 * REVERB_TAPPED_LINES +
           2 * REVERB_OUTPUT_TAPS + REVERB_LINES * (REVERB_LINES + 1);
}

// A fixed pseudo-random sequence (xorshift32): the signs of the diffuser taps.
ULONG NextRandom(ULONG* State) {
    ULONG x = *State;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *State = x;
    return x;
}

} // namespace

LONG ReverbPresetForRate(LONG SampleRate) {
    switch (SampleRate) {
    case 32000:
        return 2;
    case 44100:
        return 1;
    case 48000:
        return 0;
    case 88200:
        return 17;
    case 96000:
        return 16;
    default:
        return 1;
    }
}

LONG ReverbPresetRate(LONG Preset) {
    const REVERB_SHAPE* shape = FindShape(Preset);
    return shape != NULL ? shape->Rate : 0;
}

LONG ReverbLineTaps(LONG Preset) {
    const REVERB_SHAPE* shape = FindShape(Preset);
    return shape != NULL ? shape->LineTaps : 0;
}

LONG ReverbMemoryLength(LONG Preset) {
    const REVERB_SHAPE* shape = FindShape(Preset);
    return shape != NULL ? shape->MemoryLength : 0;
}

// Fills the record part by part, in the order of the layout in the header. Any IRQL.
// Returns the length, or 0 with nothing written.
LONG ReverbBuildRecord(LONG Preset, float* Record, LONG Capacity) {
    const REVERB_SHAPE* shape = FindShape(Preset);
    if (shape == NULL || Record == NULL || Capacity < RecordLength(shape)) {
        return 0;
    }
    const double fs = (double)shape->Rate;
    const LONG t = shape->LineTaps;
    LONG n = 0;

    // 1. The feedback lines: a loss per pass for the reverberation time, spread evenly.
    for (LONG k = 0; k < REVERB_LINES; k++) {
        const double loop = (double)shape->Delay[k] + 0.5 * (double)(t + 1);
        const double gain = pow(10.0, -3.0 * loop / (fs * REVERB_RT60_SECONDS));
        Record[n++] = (float)shape->Delay[k];
        for (LONG j = 0; j < t; j++) {
            Record[n++] = (float)(gain / (double)t);
        }
    }

    // 2. The input feeds.
    for (LONG i = 0; i < REVERB_INPUT_GAINS; i++) {
        Record[n++] = kInputGains[i];
    }

    // 3. The low-cut: y = b0 x0 + b1 x1 + b2 x2 - A1 y1 - A2 y2, stored halved with the
    //    feedback signs folded in.
    {
        const double k = tan(kPi * REVERB_LOW_CUT_HZ / fs);
        const double root2 = 1.4142135623730951;
        const double norm = 1.0 / (1.0 + root2 * k + k * k);
        const double b0 = norm;
        const double b1 = -2.0 * norm;
        const double b2 = norm;
        const double a1 = 2.0 * (k * k - 1.0) * norm;
        const double a2 = (1.0 - root2 * k + k * k) * norm;
        Record[n++] = (float)(0.5 * b0);
        Record[n++] = (float)(0.5 * b1);
        Record[n++] = (float)(0.5 * b2);
        Record[n++] = (float)(-0.5 * a1);
        Record[n++] = (float)(-0.5 * a2);
    }

    // 4. The feeds of the tapped lines and their mixes.
    for (LONG i = 0; i < REVERB_FEED_GAINS; i++) {
        Record[n++] = kFeedGains[i];
    }
    for (LONG i = 0; i < REVERB_MIX_GAINS; i++) {
        Record[n++] = kMixGains[i];
    }

    // 5. The diffusers: a decaying envelope with fixed pseudo-random signs, then scaled.
    for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
        const LONG count = shape->Taps[k];
        ULONG state = 0x9E3779B9u ^ (ULONG)(shape->Preset * 131 + k * 7919 + 1);
        Record[n++] = (float)count;
        float* weights = Record + n;
        double energy = 0.0;
        for (LONG j = 0; j < count; j++) {
            const double seconds = 2.0 * (double)(j + 1) / fs;
            double w = exp(-seconds / kDiffuserEnvelopeSeconds);
            if (NextRandom(&state) & 0x100) {
                w = -w;
            }
            weights[j] = (float)w;
            energy += w * w;
        }
        const double scale = sqrt(kDiffuserEnergy / energy);
        for (LONG j = 0; j < count; j++) {
            weights[j] = (float)(weights[j] * scale);
        }
        n += count;
    }

    // 6. The outputs.
    for (LONG side = 0; side < 2; side++) {
        for (LONG k = 0; k < REVERB_TAPPED_LINES; k++) {
            Record[n++] = kSumWeights[side][k];
        }
    }
    for (LONG side = 0; side < 2; side++) {
        for (LONG s = 0; s < 5; s++) {
            for (LONG m = 0; m < 3; m++) {
                Record[n++] = kSignalWeights[s] * kSmoothing[m];
            }
        }
    }

    // 7. The Householder feedback matrix, each row followed by its line's spacing.
    for (LONG k = 0; k < REVERB_LINES; k++) {
        for (LONG i = 0; i < REVERB_LINES; i++) {
            Record[n++] = (i == k ? 1.0f : 0.0f) - 0.5f;
        }
        Record[n++] = (float)(shape->Delay[k] + t);
    }
    return n;
}
