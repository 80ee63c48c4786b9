// The models from which the headphone filter's tables are computed, and the tables'
// number, sizes and selection:
//  - head tables: for each of three rooms and nine angle codes, 10 filters of 1024 taps
//    (inputs 0 to 4, left ear then right ear): a rigid spherical head (a head-shadow
//    filter and the ear's path delay round the sphere) hearing five loudspeakers and
//    their first-order reflections in a rectangular room;
//  - tail tables: for each room, three tables (one per group of codes) of two filters
//    (left ear, right ear): exponentially decaying, decorrelated noise that continues
//    the room's sound after the 1024 taps of the head tables;
//  - crosstalk tables: for each of the angles 5, 10, 15, 20 and 30 degrees, the two
//    256-tap filters A (same side) and B (other side) of a recursive crosstalk canceller
//    for a loudspeaker pair at plus and minus that angle.
// The generators are deterministic: the same call gives the same table every time.
// They run when the filter bank is built (PASSIVE_LEVEL); none allocates: the caller
// hands in the FFT plans and work buffers.
#pragma once
#include "../dsp/DspFft.h"
#include "QshTypes.h"

#define QSH_ROOMS           3  // rooms 1 (small), 2 (medium), 3 (large)
#define QSH_HEAD_CODES      9  // angle codes 24, 25, 29, 30, 31, 34, 35, 39, 40
#define QSH_HEAD_FILTERS    10 // inputs 0..4, left ear then right ear
#define QSH_HEAD_LENGTH     1024
#define QSH_TAIL_KINDS      3 // codes 24/29/34/39, codes 25/30/35/40, code 31
#define QSH_TAIL_FILTERS    2 // left ear, right ear
#define QSH_MAX_TAIL_LENGTH 7168
#define QSH_CTC_ANGLES      5 // 5, 10, 15, 20, 30 degrees
#define QSH_CTC_TAPS        256
#define QSH_DESIGN_ORDER    12 // the design transforms: 4096 points
#define QSH_DESIGN_LENGTH   (1 << QSH_DESIGN_ORDER)
#define QSH_PARTITION       HEADPHONEFIR_N
#define QSH_SPECTRUM        (2 * HEADPHONEFIR_N)

// The angle code of each head table of a room, in table order.
extern const LONG g_QshHeadCodes[QSH_HEAD_CODES];
// The crosstalk angles in degrees, in table order.
extern const LONG g_QshCtcAngles[QSH_CTC_ANGLES];

// The head table of a code (0..8), or -1 for a code without one.
LONG QshHeadCodeIndex(LONG Code);
// The tail group of a code: 0 for 24, 29, 34, 39; 1 for 25, 30, 35, 40; 2 for 31; -1 else.
LONG QshTailKind(LONG Code);
// Taps of a room's tail table of a kind: 3072, 3072, 6144 (room 1); 3072, 5120, 6144
// (room 2); 7168, 7168, 6144 (room 3); 0 for a room or kind outside the tables.
LONG QshTailLength(LONG Room, LONG Kind);
// The crosstalk table of an angle in degrees (0..4), or -1.
LONG QshCtcAngleIndex(LONG Degrees);

// The 10 x 1024 taps of a room's head table for a code. DesignPlan is a 4096-point real
// FFT (inverse scaled by 1/N) and Work 4096 floats. FALSE, writing nothing, for a room
// or code outside the tables or a null argument.
BOOLEAN QshDesignHeadTable(LONG Room, LONG Code, PDSP_FFT_PLAN DesignPlan, float* Work,
                           float* Table);

// The 2 x QshTailLength(Room, Kind) taps of a room's tail table. FALSE as above.
BOOLEAN QshDesignTailTable(LONG Room, LONG Kind, float* Table);

// The 256-tap tables A and B of the canceller for an angle. FALSE as above.
BOOLEAN QshDesignCanceller(LONG Degrees, PDSP_FFT_PLAN DesignPlan, float* Work, float* A, float* B);

// The spectra of a filter's 512-tap partitions for the overlap-save convolution: each
// partition zero-padded to 1024, transformed in place and rearranged into the split
// layout below, one after the other. Length must be a multiple of 512. Plan is the
// 1024-point real FFT. Any IRQL.
void QshTransformPartitions(PDSP_FFT_PLAN Plan, const float* Taps, LONG Length, float* Spectra);

// The split layout of a 1024-point spectrum, in which the convolution multiplies: the
// packed order's 512 pairs (R0 and R512 first, then the real and imaginary parts of bins
// 1 to 511) in groups of four, each group's four first values then its four second
// values. A product of spectra needs no shuffling in this layout, only a correction of
// the first pair, whose two values are both real. In place. Any IRQL.
void QshPackedToSplit(float* Spectrum);
void QshSplitToPacked(float* Spectrum);
