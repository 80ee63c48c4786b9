// Integer and float sample conversions. Rounding is done by hand rather than by the
// floating-point unit's current mode, so that the results do not depend on who set
// the control word last.
#include "DspConvert.h"

#include <math.h>

#include "DspSimd.h"

namespace {

// 2^Exponent as a double; exponents beyond what audio needs are clamped so that the
// product stays finite or zero rather than overflowing the scale itself.
double PowerOfTwo(int Exponent) {
    if (Exponent > 1000) {
        Exponent = 1000;
    } else if (Exponent < -1000) {
        Exponent = -1000;
    }
    return ldexp(1.0, Exponent);
}

// Rounds V, already clamped to the target range, to an integer as Mode says.
LONG64 RoundClamped(double V, int Mode) {
    LONG64 t = (LONG64)V; // toward zero; exact, since |V| < 2^63 after clamping
    if (Mode == DSP_ROUND_TOWARD_ZERO) {
        return t;
    }
    double f = V - (double)t; // exact: both are within 2^53 of each other
    if (f > 0.5 || (f == 0.5 && (Mode == DSP_ROUND_NEAREST_AWAY || (t & 1) != 0))) {
        return t + 1;
    }
    if (f < -0.5 || (f == -0.5 && (Mode == DSP_ROUND_NEAREST_AWAY || (t & 1) != 0))) {
        return t - 1;
    }
    return t;
}

// Src * 2^-Scale saturated to [Low, High] and rounded: the common body of every
// float-to-integer conversion.
template <typename Store>
void ConvertSaturated(const float* Src, int N, int Mode, int Scale, double Low, double High,
                      Store store) {
    double k = PowerOfTwo(-Scale);
    for (int i = 0; i < N; i++) {
        double v = (double)Src[i] * k;
        if (v != v) {
            v = 0.0;
        } else if (v < Low) {
            v = Low;
        } else if (v > High) {
            v = High;
        }
        store(i, RoundClamped(v, Mode));
    }
}

#if DSP_SIMD_SSE
// Whether N floats at A and M floats at B share memory.
bool Overlaps(const float* A, int N, const float* B, int M) {
    return A < B + M && B < A + N;
}

// Whether every plane of N floats lies apart from the interleaved buffer of Channels * N
// (and, when the planes are written, from each other), so that moving groups of four
// gives what the plain loops give.
bool PlanesApart(const float* const* Planes, int Channels, int N, const float* Interleaved,
                 bool Written) {
    for (int c = 0; c < Channels; c++) {
        if (Overlaps(Planes[c], N, Interleaved, Channels * N)) {
            return false;
        }
        for (int k = 0; Written && k < c; k++) {
            if (Overlaps(Planes[c], N, Planes[k], N)) {
                return false;
            }
        }
    }
    return true;
}
#endif

bool KnownMode(int Mode) {
    return Mode == DSP_ROUND_TOWARD_ZERO || Mode == DSP_ROUND_NEAREST_EVEN ||
           Mode == DSP_ROUND_NEAREST_AWAY;
}

} // namespace

DSP_STATUS VectorInt16ToFloatScaled(const SHORT* Src, float* Dst, int N, int Scale) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    float k = (float)PowerOfTwo(-Scale);
    int i = 0;
#if DSP_SIMD_SSE
    // Eight at a time: each sample widened with its sign, converted exactly and scaled
    // by the same float as below.
    const __m128 scale = _mm_set1_ps(k);
    for (; i + 8 <= N; i += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Src + i));
        __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        _mm_storeu_ps(Dst + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(Dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
#endif
    for (; i < N; i++) {
        Dst[i] = (float)Src[i] * k;
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorInt32ToFloatScaled(const LONG* Src, float* Dst, int N, int Scale) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    // In double, so that the one rounding is the final one to float.
    double k = PowerOfTwo(-Scale);
    for (int i = 0; i < N; i++) {
        Dst[i] = (float)((double)Src[i] * k);
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorInt24ToFloat(const UCHAR* Src, float* Dst, int N) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int i = 0; i < N; i++) {
        const UCHAR* p = Src + 3 * i;
        ULONG u = (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16);
        // Sign-extend bit 23 without shifting into the sign bit of a signed type.
        LONG v = (LONG)(u ^ 0x800000u) - 0x800000;
        Dst[i] = (float)v;
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorInt32ToFloat(const LONG* Src, float* Dst, int N) {
    return VectorInt32ToFloatScaled(Src, Dst, N, 0);
}

DSP_STATUS VectorFloatToInt16Scaled(const float* Src, SHORT* Dst, int N, int Mode, int Scale) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (!KnownMode(Mode)) {
        return DSP_STS_ROUND_MODE_ERROR;
    }
    if (Mode == DSP_ROUND_TOWARD_ZERO && Scale >= -126 && Scale <= 126) {
        // The buffer-processing path: float arithmetic is exact here (a power-of-two
        // scale), so eight at a time in SSE2 give what the loop below gives: a NaN
        // becomes 0, the rest is clamped, truncated, and packed without further change.
        float k = (float)PowerOfTwo(-Scale);
        int i = 0;
#if DSP_SIMD_SSE
        const __m128 scale = _mm_set1_ps(k);
        const __m128 low = _mm_set1_ps(-32768.0f);
        const __m128 high = _mm_set1_ps(32767.0f);
        for (; i + 8 <= N; i += 8) {
            __m128 a = _mm_mul_ps(_mm_loadu_ps(Src + i), scale);
            __m128 b = _mm_mul_ps(_mm_loadu_ps(Src + i + 4), scale);
            a = _mm_and_ps(a, _mm_cmpord_ps(a, a));
            b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
            a = _mm_min_ps(_mm_max_ps(a, low), high);
            b = _mm_min_ps(_mm_max_ps(b, low), high);
            __m128i packed = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(Dst + i), packed);
        }
#endif
        for (; i < N; i++) {
            float v = Src[i] * k;
            v = (v == v) ? v : 0.0f;
            v = (v > -32768.0f) ? v : -32768.0f;
            v = (v < 32767.0f) ? v : 32767.0f;
            Dst[i] = (SHORT)(int)v;
        }
        return DSP_STS_NO_ERROR;
    }
    ConvertSaturated(Src, N, Mode, Scale, -32768.0, 32767.0,
                     [Dst](int i, LONG64 v) { Dst[i] = (SHORT)v; });
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorFloatToInt32Scaled(const float* Src, LONG* Dst, int N, int Mode, int Scale) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    if (!KnownMode(Mode)) {
        return DSP_STS_ROUND_MODE_ERROR;
    }
    ConvertSaturated(Src, N, Mode, Scale, -2147483648.0, 2147483647.0,
                     [Dst](int i, LONG64 v) { Dst[i] = (LONG)v; });
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorFloatToInt24Scaled(const float* Src, UCHAR* Dst, int N, int Scale) {
    if (Src == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    ConvertSaturated(Src, N, DSP_ROUND_NEAREST_EVEN, Scale, -8388608.0, 8388607.0,
                     [Dst](int i, LONG64 v) {
                         ULONG u = (ULONG)v;
                         Dst[3 * i] = (UCHAR)u;
                         Dst[3 * i + 1] = (UCHAR)(u >> 8);
                         Dst[3 * i + 2] = (UCHAR)(u >> 16);
                     });
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorInterleave(const float* const* ChannelBuffers, int Channels, int N, float* Dst) {
    if (ChannelBuffers == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Channels < 1 || N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int c = 0; c < Channels; c++) {
        if (ChannelBuffers[c] == NULL) {
            return DSP_STS_NULL_POINTER;
        }
    }
    if (Channels == 2) {
        const float* l = ChannelBuffers[0];
        const float* r = ChannelBuffers[1];
        int j = 0;
#if DSP_SIMD_SSE
        // Four frames at a time, as plain moves, where no buffer overlaps the output.
        if (!Overlaps(l, N, Dst, 2 * N) && !Overlaps(r, N, Dst, 2 * N)) {
            for (; j + 4 <= N; j += 4) {
                __m128 left = _mm_loadu_ps(l + j);
                __m128 right = _mm_loadu_ps(r + j);
                _mm_storeu_ps(Dst + 2 * j, _mm_unpacklo_ps(left, right));
                _mm_storeu_ps(Dst + 2 * j + 4, _mm_unpackhi_ps(left, right));
            }
        }
#endif
        for (; j < N; j++) {
            Dst[2 * j] = l[j];
            Dst[2 * j + 1] = r[j];
        }
        return DSP_STS_NO_ERROR;
    }
    int done = 0;
#if DSP_SIMD_SSE
    // Four channels by four frames at a time, transposed in registers (4, 8 channels).
    if (Channels % 4 == 0 && PlanesApart(ChannelBuffers, Channels, N, Dst, false)) {
        for (; done + 4 <= N; done += 4) {
            float* frame = Dst + done * Channels;
            for (int c = 0; c < Channels; c += 4) {
                __m128 a = _mm_loadu_ps(ChannelBuffers[c] + done);
                __m128 b = _mm_loadu_ps(ChannelBuffers[c + 1] + done);
                __m128 d = _mm_loadu_ps(ChannelBuffers[c + 2] + done);
                __m128 e = _mm_loadu_ps(ChannelBuffers[c + 3] + done);
                _MM_TRANSPOSE4_PS(a, b, d, e);
                _mm_storeu_ps(frame + c, a);
                _mm_storeu_ps(frame + Channels + c, b);
                _mm_storeu_ps(frame + 2 * Channels + c, d);
                _mm_storeu_ps(frame + 3 * Channels + c, e);
            }
        }
    }
#endif
    for (int c = 0; c < Channels; c++) {
        const float* s = ChannelBuffers[c];
        for (int j = done; j < N; j++) {
            Dst[j * Channels + c] = s[j];
        }
    }
    return DSP_STS_NO_ERROR;
}

DSP_STATUS VectorDeinterleave(const float* Src, int Channels, int N, float** ChannelBuffers) {
    if (Src == NULL || ChannelBuffers == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Channels < 1 || N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    for (int c = 0; c < Channels; c++) {
        if (ChannelBuffers[c] == NULL) {
            return DSP_STS_NULL_POINTER;
        }
    }
    if (Channels == 2) {
        float* l = ChannelBuffers[0];
        float* r = ChannelBuffers[1];
        int j = 0;
#if DSP_SIMD_SSE
        if (!Overlaps(l, N, Src, 2 * N) && !Overlaps(r, N, Src, 2 * N) && !Overlaps(l, N, r, N)) {
            for (; j + 4 <= N; j += 4) {
                __m128 a = _mm_loadu_ps(Src + 2 * j);
                __m128 b = _mm_loadu_ps(Src + 2 * j + 4);
                _mm_storeu_ps(l + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(r + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
#endif
        for (; j < N; j++) {
            l[j] = Src[2 * j];
            r[j] = Src[2 * j + 1];
        }
        return DSP_STS_NO_ERROR;
    }
    int done = 0;
#if DSP_SIMD_SSE
    if (Channels % 4 == 0 && PlanesApart(ChannelBuffers, Channels, N, Src, true)) {
        for (; done + 4 <= N; done += 4) {
            const float* frame = Src + done * Channels;
            for (int c = 0; c < Channels; c += 4) {
                __m128 a = _mm_loadu_ps(frame + c);
                __m128 b = _mm_loadu_ps(frame + Channels + c);
                __m128 d = _mm_loadu_ps(frame + 2 * Channels + c);
                __m128 e = _mm_loadu_ps(frame + 3 * Channels + c);
                _MM_TRANSPOSE4_PS(a, b, d, e);
                _mm_storeu_ps(ChannelBuffers[c] + done, a);
                _mm_storeu_ps(ChannelBuffers[c + 1] + done, b);
                _mm_storeu_ps(ChannelBuffers[c + 2] + done, d);
                _mm_storeu_ps(ChannelBuffers[c + 3] + done, e);
            }
        }
    }
#endif
    for (int c = 0; c < Channels; c++) {
        float* d = ChannelBuffers[c];
        for (int j = done; j < N; j++) {
            d[j] = Src[j * Channels + c];
        }
    }
    return DSP_STS_NO_ERROR;
}
