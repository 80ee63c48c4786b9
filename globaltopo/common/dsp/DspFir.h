// Finite impulse response filters: single-rate and multi-rate (zero-stuff, filter,
// decimate) states built in a caller's buffer or created from the library's memory,
// and the one-sample direct form that keeps its delay line with the caller.
//
// Building a state (Init) and filtering never allocate, block or touch pageable code:
// any IRQL up to DISPATCH_LEVEL. FirCreate and FirFree use the library's memory hooks.
#pragma once
#include "DspTypes.h"

typedef struct _DSP_FIR_STATE* PDSP_FIR_STATE;

// Bytes of a single-rate state with Length taps.
DSP_STATUS FirGetStateSize(int Length, int* Bytes);
// Builds a single-rate state in Buffer (FirGetStateSize bytes). Delay, when given,
// holds the Length inputs before the first one, oldest first; null starts from silence.
DSP_STATUS FirInit(PDSP_FIR_STATE* State, const float* Taps, int Length, const float* Delay,
                   UCHAR* Buffer);

// Bytes of a multi-rate state with Length taps, up factor Up and down factor Down.
DSP_STATUS FirMultiRateGetStateSize(int Length, int Up, int Down, int* Bytes);
// Builds a multi-rate state in Buffer: the input is zero-stuffed by Up (each sample at
// UpPhase within its group), filtered by Taps and decimated by Down (keeping the sample
// at DownPhase). Delay must be null: a multi-rate state always starts from silence.
DSP_STATUS FirMultiRateInit(PDSP_FIR_STATE* State, const float* Taps, int Length, int Up,
                            int UpPhase, int Down, int DownPhase, const float* Delay,
                            UCHAR* Buffer);

// Runs Iterations steps: each takes the state's Down inputs from Src and writes Up
// outputs to Dst; the state keeps the history. Src may be Dst when Up <= Down.
DSP_STATUS FirFilter(const float* Src, float* Dst, int Iterations, PDSP_FIR_STATE State);

// A single-rate state in the library's memory, freed with FirFree. PASSIVE_LEVEL
// or DISPATCH_LEVEL (non-paged pool).
DSP_STATUS FirCreate(PDSP_FIR_STATE* State, const float* Taps, int Length, const float* Delay);
DSP_STATUS FirFree(PDSP_FIR_STATE State);

// Pushes X into the caller's delay line (2 * Length floats; X goes in at *Index and at
// *Index + Length, and *Index advances modulo Length) and returns
// Y = sum over k of Taps[k] * x[n - k].
DSP_STATUS FirFilterOneDirect(float X, float* Y, const float* Taps, int Length, float* Delay,
                              int* Index);
