// Element-wise float vector operations. Any IRQL: none allocates, blocks or is
// pageable. Each returns DSP_STS_NULL_POINTER or DSP_STS_SIZE_ERROR (n below 1)
// without touching its output; source and destination may be the same array.
#pragma once
#include "DspTypes.h"

DSP_STATUS VectorZero(float* Dst, int N);
DSP_STATUS VectorFill(float Value, float* Dst, int N);
DSP_STATUS VectorCopy(const float* Src, float* Dst, int N);

// Dst = A + B.
DSP_STATUS VectorAdd(const float* A, const float* B, float* Dst, int N);
// Dst = B - A (the second operand minus the first).
DSP_STATUS VectorSubtract(const float* A, const float* B, float* Dst, int N);
// SrcDst += Src.
DSP_STATUS VectorAddInPlace(const float* Src, float* SrcDst, int N);
// SrcDst += K * Src.
DSP_STATUS VectorAddScaled(const float* Src, float K, float* SrcDst, int N);
// Dst = Src + K; SrcDst += K.
DSP_STATUS VectorAddConst(const float* Src, float K, float* Dst, int N);
DSP_STATUS VectorAddConstInPlace(float K, float* SrcDst, int N);

// Dst = K * Src.
DSP_STATUS VectorMulConst(const float* Src, float K, float* Dst, int N);
DSP_STATUS VectorMulConstInPlace(float K, float* SrcDst, int N);
// SrcDst /= K; DSP_STS_DIVIDE_BY_ZERO for K = 0.
DSP_STATUS VectorDivConstInPlace(float K, float* SrcDst, int N);

// Dst[i] = Src[N - 1 - i]; Src may be Dst.
DSP_STATUS VectorReverse(const float* Src, float* Dst, int N);
DSP_STATUS VectorAbsInPlace(float* SrcDst, int N);
// The largest or smallest element (NaN elements are skipped unless all are NaN).
DSP_STATUS VectorMax(const float* Src, int N, float* Max);
DSP_STATUS VectorMin(const float* Src, int N, float* Min);
// Dst[i] = X[i] raised to Y[i], as the C library's powf.
DSP_STATUS VectorPow(const float* X, const float* Y, float* Dst, int N);

// The dot product of N floats, A[0] * B[0] + ... in four interleaved partial sums:
// the inner loop of every FIR in the library.
float DspDotProduct(const float* A, const float* B, int N);
