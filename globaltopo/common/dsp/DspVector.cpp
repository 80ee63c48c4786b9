// Element-wise vector operations: plain loops, and beside the hot ones SSE2 four elements
// at a time that give the same results bit for bit (the same operation on each element).
#include "DspVector.h"

#include <math.h>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
// Without SSE or x64, every #if block drops out and the plain loops handle all elements.
#define DSP_USE_SSE 1
#endif

#if DSP_USE_SSE
// Whether Dst is Src itself or lies wholly apart from its N floats: then four elements at
// a time, each group loaded before it is stored, give what the plain loop gives.
static bool SameOrApart(const float* Src, const float* Dst, int N) {
    // Partial overlap, such as Dst = Src + 1, is excluded. The plain loop would read elements that
    // its own earlier stores rewrote, while a four-wide load reads the group's old values.
    return Dst == Src || Dst + N <= Src || Src + N <= Dst;
}
#endif

DSP_STATUS VectorZero(float* Dst, int N) {
    // In every function here the null check comes before the size check, so a null pointer with N
    // = 0 reports DSP_STS_NULL_POINTER.
    if (Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    RtlZeroMemory(Dst, (SIZE_T)N * sizeof(float));
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorFill(float Value, float* Dst, int N) {
    if (Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int i = 0; i < N; i++) {
        Dst[i] = Value;
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorCopy(const float* Src, float* Dst, int N) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    // Overlap is allowed: the stages move their leftovers down within one buffer.
    RtlMoveMemory(Dst, Src, (SIZE_T)N * sizeof(float));
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorAdd(const float* A, const float* B, float* Dst, int N) {
    if (A == NULL || B == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    int i = 0;
#if DSP_USE_SSE
    // If either source partly overlaps Dst, i stays 0 and the scalar loop does all of the work.
    // Otherwise the scalar loop finishes the N % 4 tail: with N = 10, the vector loop covers 0..7
    // and the scalar loop covers 8 and 9.
    if (SameOrApart(A, Dst, N) && SameOrApart(B, Dst, N)) {
        for (; i + 4 <= N; i += 4) {
            _mm_storeu_ps(Dst + i, _mm_add_ps(_mm_loadu_ps(A + i), _mm_loadu_ps(B + i)));
        }
    }
#endif
    for (; i < N; i++) {
        Dst[i] = A[i] + B[i];
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorSubtract(const float* A, const float* B, float* Dst, int N) {
    if (A == NULL || B == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int i = 0; i < N; i++) {
        // The operand order is B minus A, the second argument minus the first.
        Dst[i] = B[i] - A[i];
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorAddInPlace(const float* Src, float* SrcDst, int N) {
    // SrcDst is passed as both B and Dst. SameOrApart accepts Dst == B as the same buffer, so the
    // SSE path still runs.
    return VectorAdd(Src, SrcDst, SrcDst, N);
}

DSP_STATUS VectorAddScaled(const float* Src, float K, float* SrcDst, int N) {
    if (Src == NULL || SrcDst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    int i = 0;
#if DSP_USE_SSE
    // Only Src against SrcDst needs checking, because SrcDst is read and written at the same
    // index.
    if (SameOrApart(Src, SrcDst, N)) {
        const __m128 k = _mm_set1_ps(K);
        for (; i + 4 <= N; i += 4) {
            __m128 product = _mm_mul_ps(k, _mm_loadu_ps(Src + i));
            _mm_storeu_ps(SrcDst + i, _mm_add_ps(_mm_loadu_ps(SrcDst + i), product));
        }
    }
#endif
    for (; i < N; i++) {
        SrcDst[i] += K * Src[i];
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorAddConst(const float* Src, float K, float* Dst, int N) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    int i = 0;
#if DSP_USE_SSE
    if (SameOrApart(Src, Dst, N)) {
        const __m128 k = _mm_set1_ps(K);
        for (; i + 4 <= N; i += 4) {
            _mm_storeu_ps(Dst + i, _mm_add_ps(_mm_loadu_ps(Src + i), k));
        }
    }
#endif
    for (; i < N; i++) {
        Dst[i] = Src[i] + K;
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorAddConstInPlace(float K, float* SrcDst, int N) {
    return VectorAddConst(SrcDst, K, SrcDst, N);
}

DSP_STATUS VectorMulConst(const float* Src, float K, float* Dst, int N) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    int i = 0;
#if DSP_USE_SSE
    // Element by element, each load before its own store: in place is safe.
    const __m128 k = _mm_set1_ps(K);
    // Both groups of four are loaded and multiplied before either is stored, which needs no
    // overlap test for in-place use. With N = 13, elements 0..7 go eight at a time and 8..12 go
    // through the scalar loop.
    for (; i + 8 <= N; i += 8) {
        __m128 a = _mm_mul_ps(k, _mm_loadu_ps(Src + i));
        __m128 b = _mm_mul_ps(k, _mm_loadu_ps(Src + i + 4));
        _mm_storeu_ps(Dst + i, a);
        _mm_storeu_ps(Dst + i + 4, b);
    }
#endif
    for (; i < N; i++) {
        Dst[i] = K * Src[i];
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorMulConstInPlace(float K, float* SrcDst, int N) {
    return VectorMulConst(SrcDst, K, SrcDst, N);
}

DSP_STATUS VectorDivConstInPlace(float K, float* SrcDst, int N) {
    if (SrcDst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    // A zero divisor is rejected before any element is touched, so the buffer stays as it was.
    if (K == 0.0f) {
        return DSP_STS_DIVIDE_BY_ZERO;
    }
    // A true division, not a multiply by 1/K: 24-bit samples divided by 2^23 stay exact
    // either way, but other divisors would pick up a second rounding.
    for (int i = 0; i < N; i++) {
        SrcDst[i] /= K;
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorReverse(const float* Src, float* Dst, int N) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (Src == Dst) {
        // In place, pairs are swapped from both ends toward the middle. The middle element of an
        // odd N stays where it is.
        for (int i = 0, j = N - 1; i < j; i++, j--) {
            float t = Dst[i];
            Dst[i] = Dst[j];
            Dst[j] = t;
        }
    } else {
        for (int i = 0; i < N; i++) {
            Dst[i] = Src[N - 1 - i];
        }
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorAbsInPlace(float* SrcDst, int N) {
    if (SrcDst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int i = 0; i < N; i++) {
        SrcDst[i] = fabsf(SrcDst[i]);
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorMax(const float* Src, int N, float* Max) {
    if (Src == NULL || Max == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    // N is at least 1, so Src[0] exists. A NaN appearing later is never taken, because a
    // comparison against NaN is false. For {NaN, 3, 5}, m becomes 3 and then 5.
    float m = Src[0];
    for (int i = 1; i < N; i++) {
        // Written so that a NaN in m is replaced by the first number after it.
        m = (Src[i] > m || m != m) ? Src[i] : m;
    }
    *Max = m;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorMin(const float* Src, int N, float* Min) {
    if (Src == NULL || Min == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    float m = Src[0];
    for (int i = 1; i < N; i++) {
        // Same rule as VectorMax: a leading NaN gives way to the next element, and later NaNs are
        // passed over.
        m = (Src[i] < m || m != m) ? Src[i] : m;
    }
    *Min = m;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorPow(const float* X, const float* Y, float* Dst, int N) {
    if (X == NULL || Y == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int i = 0; i < N; i++) {
        // Each element goes through the C library powf, so a negative X with a non-integer Y gives
        // NaN in that element.
        Dst[i] = powf(X[i], Y[i]);
    }
    return DSP_STS_NO_ERROR;
}

// No checks are made. An N of 0 or below skips every loop and returns 0. With N = 13 on the SSE
// path, 0..7 go through s0 and s1, the group 8..11 is added into s0, and element 12 is added by
// the scalar loop.
float DspDotProduct(const float* A, const float* B, int N) {
    int i = 0;
#if DSP_USE_SSE
    __m128 s0 = _mm_setzero_ps();
    __m128 s1 = _mm_setzero_ps();
    for (; i + 8 <= N; i += 8) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(A + i), _mm_loadu_ps(B + i)));
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(A + i + 4), _mm_loadu_ps(B + i + 4)));
    }
    if (i + 4 <= N) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(A + i), _mm_loadu_ps(B + i)));
        i += 4;
    }
    s0 = _mm_add_ps(s0, s1);
    float lanes[4];
    _mm_storeu_ps(lanes, s0);
    // The four lane sums are combined in pairs, (0 + 2) + (1 + 3), in the same order on both
    // paths.
    float sum = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
#else
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (; i + 4 <= N; i += 4) {
        lanes[0] += A[i] * B[i];
        lanes[1] += A[i + 1] * B[i + 1];
        lanes[2] += A[i + 2] * B[i + 2];
        lanes[3] += A[i + 3] * B[i + 3];
    }
    float sum = (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
#endif
    for (; i < N; i++) {
        sum += A[i] * B[i];
    }
    return sum;
}
