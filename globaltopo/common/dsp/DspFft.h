// Real FFT of 2^Order points with results in packed order: R0, R(N/2), Re1, Im1,
// Re2, Im2, ... Re(N/2-1), Im(N/2-1). The plan comes from the library's memory hooks
// (RealFftCreate, RealFftFree: PASSIVE_LEVEL or DISPATCH_LEVEL); the transforms and
// PackedSpectrumMultiply allocate nothing and run at any IRQL.
#pragma once
#include "DspTypes.h"

typedef struct _DSP_FFT_PLAN* PDSP_FFT_PLAN;

// Scaling flags of RealFftCreate.
enum : int {
    DSP_FFT_DIV_FWD_BY_N = 1, // forward scaled by 1/N, inverse unscaled
    DSP_FFT_DIV_INV_BY_N = 2, // inverse scaled by 1/N (the driver's choice)
    DSP_FFT_DIV_BY_SQRTN = 4, // both scaled by 1/sqrt(N)
    DSP_FFT_NODIV_BY_ANY = 8, // neither scaled
};

// Accepted orders: N = 4 to 65536 points.
#define DSP_FFT_MIN_ORDER 2
#define DSP_FFT_MAX_ORDER 16

// Creates the plan for 2^Order points. Hint (speed or accuracy) is accepted and ignored.
DSP_STATUS RealFftCreate(PDSP_FFT_PLAN* Plan, int Order, int Flag, int Hint);
DSP_STATUS RealFftFree(PDSP_FFT_PLAN Plan);

// The kernels a plan runs. RealFftCreate picks the widest this machine offers; AVX
// needs the processor's AVX, the system's consent to save its state, and N >= 128,
// and each transform on it saves and restores the AVX state around itself
// (KeSaveExtendedProcessorState), falling back to SSE2 if the save fails.
enum : int {
    DSP_FFT_PATH_SCALAR = 0,
    DSP_FFT_PATH_SSE2 = 1,
    DSP_FFT_PATH_AVX = 2,
};

// Chooses the plan's kernels; DSP_STS_FFT_PATH_ERROR where this machine or plan lacks
// them (the plan keeps its kernels). Not while a transform on the plan runs.
DSP_STATUS RealFftSetPath(PDSP_FFT_PLAN Plan, int Path);
DSP_STATUS RealFftGetPath(PDSP_FFT_PLAN Plan, int* Path);

// Bytes of the work buffer that the transforms take: a little over 2 * N floats.
DSP_STATUS RealFftGetBufferSize(PDSP_FFT_PLAN Plan, int* Bytes);

// In place on N floats. Work is a buffer of RealFftGetBufferSize bytes, or null to
// use the plan's own, in which case one plan serves one caller at a time.
DSP_STATUS RealFftForwardInPlace(float* Buffer, PDSP_FFT_PLAN Plan, UCHAR* Work);
DSP_STATUS RealFftInverseInPlace(float* Buffer, PDSP_FFT_PLAN Plan, UCHAR* Work);

// Dst = A * B, bin by bin, for two spectra of N floats in packed order (N even; an
// odd N is read as R0 followed by pairs). Dst may be A or B.
DSP_STATUS PackedSpectrumMultiply(const float* A, const float* B, float* Dst, int N);
