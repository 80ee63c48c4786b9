// The room reverb's preset records: one flat array of floats per supported sample rate,
// read by CRoomReverb in processing order. The network's shape (line delays, tap counts,
// memory length) is fixed per rate; the values in it are computed from a small model of
// a room (RoomReverbPresets.cpp says which) whenever a reverb is constructed, the same
// way every time. Any IRQL; nothing here allocates.
//
// Record layout, in floats:
//  1. four feedback lines, each: delay d (a whole number of frames), then T tap weights;
//  2. eight input-feed gains: right, surround right (feed 1); left, surround left (feed 2);
//     back left, centre (feed 3); back right, centre (feed 4);
//  3. the input low-cut: b0, b1, b2, a1, a2, halved (y = 2 (b0 x0 + b1 x1 + b2 x2 + a1 y1 +
//     a2 y2));
//  4. eleven feed gains: centre; left, line 4; right, line 1; back left; back right;
//     surround left, line 2; surround right, line 3; then twelve mix gains (a, b) of the
//     tapped lines 2 to 7;
//  5. seven tapped lines, each: tap count N, then N weights (taps 2, 4, ... 2N frames back);
//  6. output weights: seven for the left tapped-line sum, seven for the right, fifteen for
//     the left output (its sum, C, V, BL, X; taps 0, 1 and 2 frames back each), fifteen for
//     the right (its sum, C, W, BR, Y);
//  7. the feedback matrix: row k (four coefficients, feeding line k) followed by the
//     spacing of line k's input in a shared ring (d + T); the last spacing is the trailing
//     value.
#pragma once
#include "DspTypes.h"

#define REVERB_PRESET_COUNT    18
#define REVERB_LINES           4
#define REVERB_TAPPED_LINES    7
#define REVERB_INPUT_GAINS     8
#define REVERB_BIQUAD_VALUES   5
#define REVERB_FEED_GAINS      11
#define REVERB_MIX_GAINS       12
#define REVERB_OUTPUT_TAPS     15
#define REVERB_MAX_LINE_TAPS   4    // T at 88.2 and 96 kHz
#define REVERB_MAX_LINE_DELAY  2064 // line 4 at 96 kHz
#define REVERB_MAX_TAPS        42   // tapped lines 4 and 5 at 96 kHz
#define REVERB_MAX_MEMORY      7155 // floats of the largest preset (96 kHz)
#define REVERB_RECORD_CAPACITY 400  // floats; the 96 kHz record takes 389

// The model's constants, shared with the tests that check the records against them.
#define REVERB_RT60_SECONDS 0.8   // reverberation time of the feedback network
#define REVERB_LOW_CUT_HZ   150.0 // corner of the Butterworth input low-cut

// The preset that SetFormat asks for at a sample rate: 2 for 32000, 1 for 44100, 0 for
// 48000, 17 for 88200, 16 for 96000, 1 for any other rate.
LONG ReverbPresetForRate(LONG SampleRate);

// The sample rate a preset was made for, or 0 when the preset has no record.
LONG ReverbPresetRate(LONG Preset);

// Taps per feedback line (T): 2 at 44.1 and 48 kHz, 3 at 32 kHz, 4 at 88.2 and 96 kHz;
// 0 for a preset without a record.
LONG ReverbLineTaps(LONG Preset);

// Floats of delay memory that a preset needs (3588, 3307, 2408, 7155, 6595), or 0.
LONG ReverbMemoryLength(LONG Preset);

// Writes the preset's record into Record and returns its length in floats; 0 (nothing
// written) for a preset without a record or a capacity below the record's length.
LONG ReverbBuildRecord(LONG Preset, float* Record, LONG Capacity);
