// Infinite impulse response filters in direct form, normalised by a0. The state
// comes from the library's memory hooks (IirCreate, IirFree: PASSIVE_LEVEL or
// DISPATCH_LEVEL); IirFilter allocates nothing and runs at any IRQL.
#pragma once
#include "DspTypes.h"

typedef struct _DSP_IIR_STATE* PDSP_IIR_STATE;

// Taps holds 2 * (Order + 1) values, b0..bOrder then a0..aOrder, with a0 not 0:
// y[n] = (sum b[k] x[n-k] - sum over k >= 1 of a[k] y[n-k]) / a0.
// Delay, when given, holds the Order values of the filter's internal state
// (transposed direct form II); null starts from silence.
DSP_STATUS IirCreate(PDSP_IIR_STATE* State, const float* Taps, int Order, const float* Delay);
DSP_STATUS IirFilter(const float* Src, float* Dst, int N, PDSP_IIR_STATE State);
DSP_STATUS IirFree(PDSP_IIR_STATE State);
