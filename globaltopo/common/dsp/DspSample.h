// Resampling by an integer factor without filtering. Any IRQL; no allocation.
#pragma once
#include "DspTypes.h"

// Writes Length * Factor samples: each input at *Phase within its group of Factor,
// zeros elsewhere; *DstLength receives the count. *Phase must lie in 0..Factor-1 and
// is left unchanged.
DSP_STATUS VectorSampleUp(const float* Src, int Length, float* Dst, int* DstLength, int Factor,
                          int* Phase);

// Keeps every Factor-th input starting at *Phase; *DstLength receives the count and
// *Phase the position of the next kept sample in the following block.
DSP_STATUS VectorSampleDown(const float* Src, int Length, float* Dst, int* DstLength, int Factor,
                            int* Phase);
