// The real FFT's AVX kernels: eight lanes, split real and imaginary arrays, the same
// Stockham steps as the SSE kernels in DspFft.cpp. This file alone is compiled for
// AVX (without FMA, so that the results match the SSE kernels' rounding closely); it
// runs only between the caller's extended-state save and restore, and includes
// nothing but its own header and the intrinsics (see DspFftKernels.h).
#include "DspFftKernels.h"

#include <immintrin.h>

namespace dspfft {

namespace {

struct AvxOps {
    __m256 r2 = _mm256_set1_ps(0.70710678118654752f);
    __m256 add(__m256 a, __m256 b) const { return _mm256_add_ps(a, b); }
    __m256 sub(__m256 a, __m256 b) const { return _mm256_sub_ps(a, b); }
    __m256 mul(__m256 a, __m256 b) const { return _mm256_mul_ps(a, b); }
    __m256 neg(__m256 a) const { return _mm256_sub_ps(_mm256_setzero_ps(), a); }
};

// The lanes in reverse order.
inline __m256 Reverse(__m256 v) {
    __m256 swapped = _mm256_permute2f128_ps(v, v, 1);
    return _mm256_permute_ps(swapped, _MM_SHUFFLE(0, 1, 2, 3));
}

// Eight complex points c0..c7 from (re, im) pairs, with the lanes in the order
// c0 c1 c4 c5 c2 c3 c6 c7 (FIRST_STEP_LANE_ORDER), which spares a lane-crossing
// shuffle per vector; the first step's twiddles for this input come in the same order.
inline void LoadInterleavedPermuted(const float* at, __m256* re, __m256* im) {
    __m256 lo = _mm256_loadu_ps(at);     // c0 c1 | c2 c3
    __m256 hi = _mm256_loadu_ps(at + 8); // c4 c5 | c6 c7
    *re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Eight complex points from (re, im) pairs into a vector of re and one of im.
inline void LoadInterleaved(const float* at, __m256* re, __m256* im) {
    __m256 lo = _mm256_loadu_ps(at);                 // c0 c1 c2 c3
    __m256 hi = _mm256_loadu_ps(at + 8);             // c4 c5 c6 c7
    __m256 a = _mm256_permute2f128_ps(lo, hi, 0x20); // c0 c1 c4 c5
    __m256 b = _mm256_permute2f128_ps(lo, hi, 0x31); // c2 c3 c6 c7
    *re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// The inverse of LoadInterleaved.
inline void StoreInterleaved(float* at, __m256 re, __m256 im) {
    __m256 lo = _mm256_unpacklo_ps(re, im); // c0 c1 | c4 c5
    __m256 hi = _mm256_unpackhi_ps(re, im); // c2 c3 | c6 c7
    _mm256_storeu_ps(at, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(at + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// An 8 x 8 transpose: row r of the result holds lane r of each input.
inline void Transpose8(__m256* r) {
    __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The first step, radix 8 at stride 1: the lanes are eight neighbouring p. Output
// y[8p + r] = w^rp X_r, so the eight outputs of each p are neighbours and the results
// are transposed before they are stored.
template <bool Permuted>
DSPFFT_INLINE void Radix8FirstBody(const Stage& St, const float* Interleaved, const float* xr,
                                   const float* xi, float* yr, float* yi) {
    const AvxOps o;
    const int m = St.Length / 8;
    const float* tw = Permuted ? St.Splat : St.Twiddles;
    for (int p = 0; p < m; p += 8) {
        __m256 ar[8], ai[8], br[8], bi[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            if (Permuted) {
                LoadInterleavedPermuted(Interleaved + 2 * (p + j * m), &ar[j], &ai[j]);
            } else {
                ar[j] = _mm256_loadu_ps(xr + p + j * m);
                ai[j] = _mm256_loadu_ps(xi + p + j * m);
            }
        }
        Dft8(ar, ai, br, bi, o);
#pragma GCC unroll 8
        for (int r = 1; r < 8; r++) {
            __m256 wr = _mm256_loadu_ps(tw + (2 * (r - 1)) * m + p);
            __m256 wi = _mm256_loadu_ps(tw + (2 * (r - 1) + 1) * m + p);
            __m256 re = br[r];
            br[r] = _mm256_sub_ps(_mm256_mul_ps(re, wr), _mm256_mul_ps(bi[r], wi));
            bi[r] = _mm256_add_ps(_mm256_mul_ps(re, wi), _mm256_mul_ps(bi[r], wr));
        }
        Transpose8(br);
        Transpose8(bi);
#pragma GCC unroll 8
        for (int lane = 0; lane < 8; lane++) {
            const int at = 8 * (p + (Permuted ? FIRST_STEP_LANE_ORDER[lane] : lane));
            _mm256_storeu_ps(yr + at, br[lane]);
            _mm256_storeu_ps(yi + at, bi[lane]);
        }
    }
}

void Radix8First(const Stage& St, const float* Interleaved, const float* xr, const float* xi,
                 float* yr, float* yi) {
    if (Interleaved != nullptr) {
        Radix8FirstBody<true>(St, Interleaved, xr, xi, yr, yi);
    } else {
        Radix8FirstBody<false>(St, Interleaved, xr, xi, yr, yi);
    }
}

// A radix-4 step of stride 8 or more: the lanes are eight neighbouring q, sharing one
// twiddle, broadcast from the plan's table. The twiddles of p = 0 are all 1, so that
// column (the whole of a closing step of length 4) skips their products.
template <bool Unit>
DSPFFT_INLINE void Radix4Column(const float* ar, const float* ai, float* orr, float* oi, int s,
                                int sm, const __m256* W) {
    const AvxOps o;
    for (int q = 0; q < s; q += 8) {
        __m256 a0r = _mm256_loadu_ps(ar + q), a0i = _mm256_loadu_ps(ai + q);
        __m256 a1r = _mm256_loadu_ps(ar + q + sm), a1i = _mm256_loadu_ps(ai + q + sm);
        __m256 a2r = _mm256_loadu_ps(ar + q + 2 * sm), a2i = _mm256_loadu_ps(ai + q + 2 * sm);
        __m256 a3r = _mm256_loadu_ps(ar + q + 3 * sm), a3i = _mm256_loadu_ps(ai + q + 3 * sm);
        __m256 Y[8];
        if (Unit) {
            __m256 apcr = o.add(a0r, a2r), apci = o.add(a0i, a2i);
            __m256 amcr = o.sub(a0r, a2r), amci = o.sub(a0i, a2i);
            __m256 bpdr = o.add(a1r, a3r), bpdi = o.add(a1i, a3i);
            __m256 bmdr = o.sub(a1r, a3r), bmdi = o.sub(a1i, a3i);
            Y[0] = o.add(apcr, bpdr);
            Y[1] = o.add(apci, bpdi);
            Y[2] = o.add(amcr, bmdi);
            Y[3] = o.sub(amci, bmdr);
            Y[4] = o.sub(apcr, bpdr);
            Y[5] = o.sub(apci, bpdi);
            Y[6] = o.sub(amcr, bmdi);
            Y[7] = o.add(amci, bmdr);
        } else {
            Butterfly4(a0r, a0i, a1r, a1i, a2r, a2i, a3r, a3i, W, Y, o);
        }
#pragma GCC unroll 8
        for (int r = 0; r < 4; r++) {
            _mm256_storeu_ps(orr + q + r * s, Y[2 * r]);
            _mm256_storeu_ps(oi + q + r * s, Y[2 * r + 1]);
        }
    }
}

void Radix4Strided(const Stage& St, const float* xr, const float* xi, float* yr, float* yi) {
    const int s = St.Stride;
    const int m = St.Length / 4;
    const int sm = s * m;
    const float* tw = St.Twiddles;
    Radix4Column<true>(xr, xi, yr, yi, s, sm, nullptr);
    for (int p = 1; p < m; p++) {
        __m256 W[6];
#pragma GCC unroll 8
        for (int k = 0; k < 6; k++) {
            W[k] = _mm256_broadcast_ss(tw + k * m + p);
        }
        Radix4Column<false>(xr + s * p, xi + s * p, yr + s * 4 * p, yi + s * 4 * p, s, sm, W);
    }
}

// The untwiddled closing step of length 8, down each column q, stride 8 or more.
void Radix8Last(const Stage& St, const float* xr, const float* xi, float* yr, float* yi) {
    const AvxOps o;
    const int s = St.Stride;
    for (int q = 0; q < s; q += 8) {
        __m256 ar[8], ai[8], br[8], bi[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            ar[j] = _mm256_loadu_ps(xr + q + j * s);
            ai[j] = _mm256_loadu_ps(xi + q + j * s);
        }
        Dft8(ar, ai, br, bi, o);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            _mm256_storeu_ps(yr + q + k * s, br[k]);
            _mm256_storeu_ps(yi + q + k * s, bi[k]);
        }
    }
}

} // namespace

bool AvxComplexForward(const Stage* Stages, int Count, const float* Interleaved, float* ar,
                       float* ai, float* br, float* bi) {
    Radix8First(Stages[0], Interleaved, ar, ai, br, bi);
    bool inB = true;
    for (int k = 1; k < Count; k++) {
        const Stage& st = Stages[k];
        const float* xr = inB ? br : ar;
        const float* xi = inB ? bi : ai;
        float* yr = inB ? ar : br;
        float* yi = inB ? ai : bi;
        if (st.Radix == 4) {
            Radix4Strided(st, xr, xi, yr, yi);
        } else {
            Radix8Last(st, xr, xi, yr, yi);
        }
        inB = !inB;
    }
    return inB;
}

void AvxUntangle(int M, float Scale, const float* SplitRe, const float* SplitIm, const float* zr,
                 const float* zi, float* Buffer) {
    const float half = 0.5f * Scale;
    Buffer[0] = (zr[0] + zi[0]) * Scale;
    Buffer[1] = (zr[0] - zi[0]) * Scale;
    const __m256 h = _mm256_set1_ps(half);
    // Lanes k..k+7 and their partners j = M-k..M-k-7 (loaded backwards); the last
    // block's top lane is k = M/2, its own partner, which both stores write alike.
    for (int k = 1; k + 7 <= M / 2; k += 8) {
        __m256 krr = _mm256_loadu_ps(zr + k), kii = _mm256_loadu_ps(zi + k);
        __m256 jrr = Reverse(_mm256_loadu_ps(zr + M - k - 7));
        __m256 jii = Reverse(_mm256_loadu_ps(zi + M - k - 7));
        __m256 er = _mm256_mul_ps(h, _mm256_add_ps(krr, jrr));
        __m256 ei = _mm256_mul_ps(h, _mm256_sub_ps(kii, jii));
        __m256 o_r = _mm256_mul_ps(h, _mm256_add_ps(kii, jii));
        __m256 oi = _mm256_mul_ps(h, _mm256_sub_ps(jrr, krr));
        __m256 wr = _mm256_loadu_ps(SplitRe + k), wi = _mm256_loadu_ps(SplitIm + k);
        __m256 tr = _mm256_sub_ps(_mm256_mul_ps(o_r, wr), _mm256_mul_ps(oi, wi));
        __m256 ti = _mm256_add_ps(_mm256_mul_ps(o_r, wi), _mm256_mul_ps(oi, wr));
        StoreInterleaved(Buffer + 2 * k, _mm256_add_ps(er, tr), _mm256_add_ps(ei, ti));
        // X[j] = conj(E - T), stored for j descending, so the lanes go in reversed.
        StoreInterleaved(Buffer + 2 * (M - k - 7), Reverse(_mm256_sub_ps(er, tr)),
                         Reverse(_mm256_sub_ps(ti, ei)));
    }
}

void AvxTangle(int M, float Scale, const float* SplitRe, const float* SplitIm, const float* Buffer,
               float* ar, float* ai) {
    const float x0 = Buffer[0];
    const float xm = Buffer[1];
    ar[0] = (x0 + xm) * Scale;
    ai[0] = (x0 - xm) * Scale;
    const __m256 sc = _mm256_set1_ps(Scale);
    for (int k = 1; k + 7 <= M / 2; k += 8) {
        __m256 xkr, xki, xjr, xji;
        LoadInterleaved(Buffer + 2 * k, &xkr, &xki);
        LoadInterleaved(Buffer + 2 * (M - k - 7), &xjr, &xji);
        xjr = Reverse(xjr);
        xji = Reverse(xji);
        __m256 er = _mm256_add_ps(xkr, xjr), ei = _mm256_sub_ps(xki, xji);
        __m256 tr = _mm256_sub_ps(xkr, xjr), ti = _mm256_add_ps(xki, xji);
        __m256 wr = _mm256_loadu_ps(SplitRe + k);
        __m256 wi = _mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(SplitIm + k));
        __m256 o_r = _mm256_sub_ps(_mm256_mul_ps(tr, wr), _mm256_mul_ps(ti, wi));
        __m256 oi = _mm256_add_ps(_mm256_mul_ps(tr, wi), _mm256_mul_ps(ti, wr));
        _mm256_storeu_ps(ar + k, _mm256_mul_ps(sc, _mm256_sub_ps(er, oi)));
        _mm256_storeu_ps(ai + k, _mm256_mul_ps(sc, _mm256_add_ps(ei, o_r)));
        _mm256_storeu_ps(ar + M - k - 7, Reverse(_mm256_mul_ps(sc, _mm256_add_ps(er, oi))));
        _mm256_storeu_ps(ai + M - k - 7, Reverse(_mm256_mul_ps(sc, _mm256_sub_ps(o_r, ei))));
    }
}

void AvxInterleave(const float* Re, const float* Im, float* Buffer, int M) {
    for (int k = 0; k < M; k += 8) {
        StoreInterleaved(Buffer + 2 * k, _mm256_loadu_ps(Re + k), _mm256_loadu_ps(Im + k));
    }
}

} // namespace dspfft
