// Small inline kernels of the hot loops: the fixed-length dot products that the
// resampler stages run once per output, and the limiter's block peak. SSE2 where the
// processor has it (every x64 processor does), plain C elsewhere. Any IRQL.
#pragma once
#include "DspTypes.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define DSP_SIMD_SSE 1
#endif

// A[0] * B[0] + ... + A[N-1] * B[N-1] for a length known when compiling; N must be a
// multiple of 4. Two partial sums keep the multiplies independent.
template <int N> inline float DspDotFixed(const float* A, const float* B) {
    static_assert(N % 4 == 0 && N >= 4, "the fixed dot product takes whole groups of four");
#if DSP_SIMD_SSE
    __m128 s0 = _mm_mul_ps(_mm_loadu_ps(A), _mm_loadu_ps(B));
    __m128 s1 = _mm_setzero_ps();
    int k = 4;
    for (; k + 8 <= N; k += 8) {
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(A + k), _mm_loadu_ps(B + k)));
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(A + k + 4), _mm_loadu_ps(B + k + 4)));
    }
    if (k < N) {
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(A + k), _mm_loadu_ps(B + k)));
    }
    s0 = _mm_add_ps(s0, s1);
    s0 = _mm_add_ps(s0, _mm_movehl_ps(s0, s0));
    s0 = _mm_add_ss(s0, _mm_shuffle_ps(s0, s0, 1));
    return _mm_cvtss_f32(s0);
#else
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int k = 0; k < N; k += 4) {
        s[0] += A[k] * B[k];
        s[1] += A[k + 1] * B[k + 1];
        s[2] += A[k + 2] * B[k + 2];
        s[3] += A[k + 3] * B[k + 3];
    }
    return (s[0] + s[2]) + (s[1] + s[3]);
#endif
}

// The largest magnitude among N samples; NaN samples are skipped. N >= 1.
inline float DspMaxAbs(const float* X, int N) {
    int i = 0;
    float peak = 0.0f;
#if DSP_SIMD_SSE
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 m0 = _mm_setzero_ps();
    __m128 m1 = _mm_setzero_ps();
    for (; i + 8 <= N; i += 8) {
        // maxps gives its second operand when either is NaN: a NaN sample leaves the
        // running maximum as it was.
        m0 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(X + i), magnitude), m0);
        m1 = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(X + i + 4), magnitude), m1);
    }
    m0 = _mm_max_ps(m0, m1);
    m0 = _mm_max_ps(m0, _mm_movehl_ps(m0, m0));
    m0 = _mm_max_ss(m0, _mm_shuffle_ps(m0, m0, 1));
    peak = _mm_cvtss_f32(m0);
#endif
    for (; i < N; i++) {
        float a = X[i] < 0.0f ? -X[i] : X[i];
        peak = a > peak ? a : peak;
    }
    return peak;
}

// Whether each of N samples is +0.0 (every bit clear): what a limiter may be told is
// silent. Stops at the first group of eight that is not. N >= 0.
inline BOOLEAN DspIsPositiveZero(const float* X, int N) {
    int i = 0;
#if DSP_SIMD_SSE
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= N; i += 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(X + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(X + i + 4));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(a, b), zero)) != 0xFFFF) {
            return FALSE;
        }
    }
#endif
    for (; i < N; i++) {
        ULONG bits = 0;
        RtlCopyMemory(&bits, X + i, sizeof(bits));
        if (bits != 0) {
            return FALSE;
        }
    }
    return TRUE;
}
