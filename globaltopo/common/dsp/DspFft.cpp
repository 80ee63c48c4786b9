// The real FFT: N real points are read as N/2 complex points (even samples real, odd
// samples imaginary), transformed by a radix-4 Stockham FFT on split real and
// imaginary arrays (no bit reversal; odd powers end with a radix-8 step), and untangled
// into the N/2 + 1 bins of the real spectrum. The inverse runs the same steps
// backwards; its complex transform is the forward one with real and imaginary swapped.
#include "DspFft.h"
#include "DspFftKernels.h"
#include "DspMemory.h"

#include <math.h>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define DSP_USE_SSE 1
#endif

namespace {

const ULONG FFT_PLAN_MAGIC = 'tffD';
const int FFT_MAX_STAGES = 10;

typedef dspfft::Stage FFT_STAGE;
using dspfft::Butterfly4;
using dspfft::Dft8;

} // namespace

typedef struct _DSP_FFT_PLAN {
    ULONG Magic;
    int Order;
    int Length;  // N real points
    int Complex; // M = N / 2
    int Flag;
    float ForwardScale;
    float InverseScale;
    int Path; // DSP_FFT_PATH_...
    int StageCount;
    FFT_STAGE Stages[FFT_MAX_STAGES];
    int WideStageCount; // the AVX kernels' steps, or 0 where the plan is too short for them
    FFT_STAGE WideStages[FFT_MAX_STAGES];
    float* SplitRe; // exp(-2 pi i k / N) for k = 0..M/2, for untangling the real spectrum
    float* SplitIm;
    UCHAR* Scratch; // the work buffer used when the caller passes none
    void* Block;    // the allocation the plan was laid out in
} DSP_FFT_PLAN;

namespace {

const double FFT_PI = 3.14159265358979323846;

SIZE_T AlignUp(SIZE_T Value) {
    return (Value + 15) & ~(SIZE_T)15;
}

struct ScalarOps {
    float r2 = 0.70710678118654752f;
    float add(float a, float b) const { return a + b; }
    float sub(float a, float b) const { return a - b; }
    float mul(float a, float b) const { return a * b; }
    float neg(float a) const { return -a; }
};

#if DSP_USE_SSE
struct SseOps {
    __m128 r2 = _mm_set1_ps(0.70710678118654752f);
    __m128 add(__m128 a, __m128 b) const { return _mm_add_ps(a, b); }
    __m128 sub(__m128 a, __m128 b) const { return _mm_sub_ps(a, b); }
    __m128 mul(__m128 a, __m128 b) const { return _mm_mul_ps(a, b); }
    __m128 neg(__m128 a) const { return _mm_sub_ps(_mm_setzero_ps(), a); }
};
#endif

// One radix-4 step, scalar: for each p and q, four inputs n/4 apart become four
// outputs one stride apart, the last three turned by their twiddles.
void Radix4Scalar(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi,
                  int pBegin) {
    const int s = St.Stride;
    const int m = St.Length / 4;
    const float* w1r = St.Twiddles;
    const float* w1i = w1r + m;
    const float* w2r = w1i + m;
    const float* w2i = w2r + m;
    const float* w3r = w2i + m;
    const float* w3i = w3r + m;
    for (int p = pBegin; p < m; p++) {
        for (int q = 0; q < s; q++) {
            int ia = q + s * p;
            int ib = ia + s * m;
            int ic = ib + s * m;
            int id = ic + s * m;
            float apcr = xr[ia] + xr[ic], apci = xi[ia] + xi[ic];
            float amcr = xr[ia] - xr[ic], amci = xi[ia] - xi[ic];
            float bpdr = xr[ib] + xr[id], bpdi = xi[ib] + xi[id];
            float bmdr = xr[ib] - xr[id], bmdi = xi[ib] - xi[id];
            float t1r = amcr + bmdi, t1i = amci - bmdr; // amc - i * bmd
            float t2r = apcr - bpdr, t2i = apci - bpdi;
            float t3r = amcr - bmdi, t3i = amci + bmdr; // amc + i * bmd
            int o = q + s * 4 * p;
            yr[o] = apcr + bpdr;
            yi[o] = apci + bpdi;
            yr[o + s] = t1r * w1r[p] - t1i * w1i[p];
            yi[o + s] = t1r * w1i[p] + t1i * w1r[p];
            yr[o + 2 * s] = t2r * w2r[p] - t2i * w2i[p];
            yi[o + 2 * s] = t2r * w2i[p] + t2i * w2r[p];
            yr[o + 3 * s] = t3r * w3r[p] - t3i * w3i[p];
            yi[o + 3 * s] = t3r * w3i[p] + t3i * w3r[p];
        }
    }
}

#if DSP_USE_SSE
// Stride of 4 or more: the lanes are four neighbouring q, sharing one twiddle, which
// the plan keeps already spread over four lanes.
void Radix4Strided(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi) {
    const int s = St.Stride;
    const int m = St.Length / 4;
    const int sm = s * m;
    for (int p = 0; p < m; p++) {
        const float* w = St.Splat + 24 * p; // six values, four lanes each
        __m128 W[6] = {_mm_loadu_ps(w),      _mm_loadu_ps(w + 4),  _mm_loadu_ps(w + 8),
                       _mm_loadu_ps(w + 12), _mm_loadu_ps(w + 16), _mm_loadu_ps(w + 20)};
        const float* ar = xr + s * p;
        const float* ai = xi + s * p;
        float* orr = yr + s * 4 * p;
        float* oi = yi + s * 4 * p;
        for (int q = 0; q < s; q += 4) {
            __m128 Y[8];
            Butterfly4(_mm_loadu_ps(ar + q), _mm_loadu_ps(ai + q), _mm_loadu_ps(ar + q + sm),
                       _mm_loadu_ps(ai + q + sm), _mm_loadu_ps(ar + q + 2 * sm),
                       _mm_loadu_ps(ai + q + 2 * sm), _mm_loadu_ps(ar + q + 3 * sm),
                       _mm_loadu_ps(ai + q + 3 * sm), W, Y, SseOps());
            _mm_storeu_ps(orr + q, Y[0]);
            _mm_storeu_ps(oi + q, Y[1]);
            _mm_storeu_ps(orr + q + s, Y[2]);
            _mm_storeu_ps(oi + q + s, Y[3]);
            _mm_storeu_ps(orr + q + 2 * s, Y[4]);
            _mm_storeu_ps(oi + q + 2 * s, Y[5]);
            _mm_storeu_ps(orr + q + 3 * s, Y[6]);
            _mm_storeu_ps(oi + q + 3 * s, Y[7]);
        }
    }
}

// Stride 1 (the first step): the lanes are four neighbouring p; the four outputs of
// each p are neighbours, so the results are transposed before they are stored.
// Loads four complex points, starting at index p, from split arrays.
struct SplitLoader {
    const float* re;
    const float* im;
    void operator()(int p, __m128* r, __m128* i) const {
        *r = _mm_loadu_ps(re + p);
        *i = _mm_loadu_ps(im + p);
    }
};

// Loads them from an interleaved run (re, im, re, im...): the real FFT's input read as
// complex points, so the first step needs no separate split pass.
struct InterleavedLoader {
    const float* data;
    void operator()(int p, __m128* r, __m128* i) const {
        __m128 lo = _mm_loadu_ps(data + 2 * p);
        __m128 hi = _mm_loadu_ps(data + 2 * p + 4);
        *r = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        *i = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    }
};

template <typename Loader>
void Radix4First(const FFT_STAGE& St, const Loader& load, float* yr, float* yi) {
    const int m = St.Length / 4;
    const float* tw = St.Twiddles;
    for (int p = 0; p < m; p += 4) {
        __m128 W[6];
#pragma GCC unroll 8
        for (int k = 0; k < 6; k++) {
            W[k] = _mm_loadu_ps(tw + k * m + p);
        }
        __m128 x[8];
#pragma GCC unroll 8
        for (int j = 0; j < 4; j++) {
            load(p + j * m, &x[2 * j], &x[2 * j + 1]);
        }
        __m128 Y[8];
        Butterfly4(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], W, Y, SseOps());
        __m128 r0 = Y[0], r1 = Y[2], r2 = Y[4], r3 = Y[6];
        __m128 i0 = Y[1], i1 = Y[3], i2 = Y[5], i3 = Y[7];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
        float* ro = yr + 4 * p;
        float* io = yi + 4 * p;
        // Row r of the transposed block holds the four outputs of lane p + r.
        _mm_storeu_ps(ro, r0);
        _mm_storeu_ps(ro + 4, r1);
        _mm_storeu_ps(ro + 8, r2);
        _mm_storeu_ps(ro + 12, r3);
        _mm_storeu_ps(io, i0);
        _mm_storeu_ps(io + 4, i1);
        _mm_storeu_ps(io + 8, i2);
        _mm_storeu_ps(io + 12, i3);
    }
}
#endif

void Radix4(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi, bool Sse) {
#if DSP_USE_SSE
    if (Sse && St.Stride >= 4) {
        Radix4Strided(St, xr, xi, yr, yi);
        return;
    }
    if (Sse && St.Stride == 1 && St.Length >= 16) {
        Radix4First(St, SplitLoader{xr, xi}, yr, yi);
        return;
    }
#else
    UNREFERENCED_PARAMETER(Sse);
#endif
    Radix4Scalar(St, xr, xi, yr, yi, 0);
}

// The step of the smallest plan (two complex points): length 2, no twiddles.
void Radix2(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi, bool Sse) {
    const int s = St.Stride;
    int q = 0;
#if DSP_USE_SSE
    for (; Sse && q + 4 <= s; q += 4) {
        __m128 ar = _mm_loadu_ps(xr + q), ai = _mm_loadu_ps(xi + q);
        __m128 br = _mm_loadu_ps(xr + q + s), bi = _mm_loadu_ps(xi + q + s);
        _mm_storeu_ps(yr + q, _mm_add_ps(ar, br));
        _mm_storeu_ps(yi + q, _mm_add_ps(ai, bi));
        _mm_storeu_ps(yr + q + s, _mm_sub_ps(ar, br));
        _mm_storeu_ps(yi + q + s, _mm_sub_ps(ai, bi));
    }
#endif
    for (; q < s; q++) {
        float ar = xr[q], ai = xi[q], br = xr[q + s], bi = xi[q + s];
        yr[q] = ar + br;
        yi[q] = ai + bi;
        yr[q + s] = ar - br;
        yi[q + s] = ai - bi;
    }
}

// The closing step of an odd power from 8 up: an 8-point DFT (Dft8) down each column
// q (the inputs a stride apart), no twiddles between steps.
void Radix8Last(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi,
                bool Sse) {
    const int s = St.Stride;
    int q = 0;
#if DSP_USE_SSE
    const SseOps sse;
    for (; Sse && q + 4 <= s; q += 4) {
        __m128 ar[8], ai[8], br[8], bi[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            ar[j] = _mm_loadu_ps(xr + q + j * s);
            ai[j] = _mm_loadu_ps(xi + q + j * s);
        }
        Dft8(ar, ai, br, bi, sse);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            _mm_storeu_ps(yr + q + k * s, br[k]);
            _mm_storeu_ps(yi + q + k * s, bi[k]);
        }
    }
#endif
    const ScalarOps scalar;
    for (; q < s; q++) {
        float ar[8], ai[8], br[8], bi[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; j++) {
            ar[j] = xr[q + j * s];
            ai[j] = xi[q + j * s];
        }
        Dft8(ar, ai, br, bi, scalar);
#pragma GCC unroll 8
        for (int k = 0; k < 8; k++) {
            yr[q + k * s] = br[k];
            yi[q + k * s] = bi[k];
        }
    }
}

// The radix of the step that splits sub-transforms of length N: 4, except that an odd
// power ends with one radix-8 step rather than a radix-4 and a radix-2 pass (a
// twiddled radix-8 step needs more registers than SSE has, and spills).
int ChooseRadix(int N) {
    if (N == 2 || N == 8) {
        return N;
    }
    return 4;
}

// The forward complex FFT of M points held in (ar, ai), using (br, bi) as the second
// buffer. Returns which pair holds the result: false for (ar, ai), true for (br, bi).
bool ComplexForward(const DSP_FFT_PLAN* Plan, float* ar, float* ai, float* br, float* bi, bool Sse,
                    int FirstStage = 0, bool InB = false) {
    bool inB = InB;
    for (int k = FirstStage; k < Plan->StageCount; k++) {
        const FFT_STAGE& st = Plan->Stages[k];
        const float* xr = inB ? br : ar;
        const float* xi = inB ? bi : ai;
        float* yr = inB ? ar : br;
        float* yi = inB ? ai : bi;
        if (st.Radix == 4) {
            Radix4(st, xr, xi, yr, yi, Sse);
        } else if (st.Radix == 8) {
            Radix8Last(st, xr, xi, yr, yi, Sse);
        } else {
            Radix2(st, xr, xi, yr, yi, Sse);
        }
        inB = !inB;
    }
    return inB;
}

bool IsPlan(PDSP_FFT_PLAN Plan) {
    return Plan != NULL && Plan->Magic == FFT_PLAN_MAGIC;
}

// The four arrays of the work buffer are spaced a little more than M floats apart:
// exactly 2 KB or 4 KB apart (M = 512 or 1024), a step's loads from one array and its
// stores to the other would share their low address bits, and the processor would
// hold each load back behind the stores it cannot yet tell apart from it.
const int WORK_GAP_FLOATS = 16;

SIZE_T WorkBytes(int Length) {
    return 2 * (SIZE_T)Length * sizeof(float) + 4 * WORK_GAP_FLOATS * sizeof(float) + 64;
}

// The four M-float arrays of the work buffer, 64-byte aligned.
void SplitWork(UCHAR* Work, int M, float** Ar, float** Ai, float** Br, float** Bi) {
    float* base = (float*)(((ULONG_PTR)Work + 63) & ~(ULONG_PTR)63);
    const int step = M + WORK_GAP_FLOATS;
    *Ar = base;
    *Ai = base + step;
    *Br = base + 2 * step;
    *Bi = base + 3 * step;
}

// Even samples to the real array, odd samples to the imaginary one.
void Deinterleave(const float* Buffer, float* Re, float* Im, int M, bool Sse) {
    int k = 0;
#if DSP_USE_SSE
    for (; Sse && k + 4 <= M; k += 4) {
        __m128 a = _mm_loadu_ps(Buffer + 2 * k);
        __m128 b = _mm_loadu_ps(Buffer + 2 * k + 4);
        _mm_storeu_ps(Re + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(Im + k, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
#endif
    for (; k < M; k++) {
        Re[k] = Buffer[2 * k];
        Im[k] = Buffer[2 * k + 1];
    }
}

void Interleave(const float* Re, const float* Im, float* Buffer, int M, bool Sse) {
    int k = 0;
#if DSP_USE_SSE
    for (; Sse && k + 4 <= M; k += 4) {
        __m128 r = _mm_loadu_ps(Re + k);
        __m128 i = _mm_loadu_ps(Im + k);
        _mm_storeu_ps(Buffer + 2 * k, _mm_unpacklo_ps(r, i));
        _mm_storeu_ps(Buffer + 2 * k + 4, _mm_unpackhi_ps(r, i));
    }
#endif
    for (; k < M; k++) {
        Buffer[2 * k] = Re[k];
        Buffer[2 * k + 1] = Im[k];
    }
}

#if DSP_USE_SSE
inline __m128 Reverse(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}
#endif

// Untangles the spectra of the even and odd samples into the packed real spectrum:
// for each pair (k, M - k), E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / 2i,
// T = W^k O, then X[k] = E + T and X[M-k] = conj(E - T).
void Untangle(const DSP_FFT_PLAN* Plan, const float* zr, const float* zi, float* Buffer, bool Sse) {
    const int m = Plan->Complex;
    const float scale = Plan->ForwardScale;
    const float half = 0.5f * scale;
    Buffer[0] = (zr[0] + zi[0]) * scale;
    Buffer[1] = (zr[0] - zi[0]) * scale;
    int k = 1;
#if DSP_USE_SSE
    if (Sse && (m / 2) % 4 == 0) {
        const __m128 h = _mm_set1_ps(half);
        for (; k + 3 <= m / 2; k += 4) {
            // Lanes k..k+3 and their partners j = M-k..M-k-3 (loaded backwards).
            __m128 krr = _mm_loadu_ps(zr + k), kii = _mm_loadu_ps(zi + k);
            __m128 jrr = Reverse(_mm_loadu_ps(zr + m - k - 3));
            __m128 jii = Reverse(_mm_loadu_ps(zi + m - k - 3));
            __m128 er = _mm_mul_ps(h, _mm_add_ps(krr, jrr));
            __m128 ei = _mm_mul_ps(h, _mm_sub_ps(kii, jii));
            __m128 o_r = _mm_mul_ps(h, _mm_add_ps(kii, jii));
            __m128 oi = _mm_mul_ps(h, _mm_sub_ps(jrr, krr));
            __m128 wr = _mm_loadu_ps(Plan->SplitRe + k), wi = _mm_loadu_ps(Plan->SplitIm + k);
            __m128 tr = _mm_sub_ps(_mm_mul_ps(o_r, wr), _mm_mul_ps(oi, wi));
            __m128 ti = _mm_add_ps(_mm_mul_ps(o_r, wi), _mm_mul_ps(oi, wr));
            __m128 xr = _mm_add_ps(er, tr), xi = _mm_add_ps(ei, ti);
            _mm_storeu_ps(Buffer + 2 * k, _mm_unpacklo_ps(xr, xi));
            _mm_storeu_ps(Buffer + 2 * k + 4, _mm_unpackhi_ps(xr, xi));
            // X[j] = conj(E - T), stored for j descending, so the lanes go in reversed.
            __m128 yr = Reverse(_mm_sub_ps(er, tr));
            __m128 yi = Reverse(_mm_sub_ps(ti, ei));
            float* at = Buffer + 2 * (m - k - 3);
            _mm_storeu_ps(at, _mm_unpacklo_ps(yr, yi));
            _mm_storeu_ps(at + 4, _mm_unpackhi_ps(yr, yi));
        }
    }
#endif
    for (; k <= m / 2; k++) {
        int j = m - k;
        float er = half * (zr[k] + zr[j]);
        float ei = half * (zi[k] - zi[j]);
        float or_ = half * (zi[k] + zi[j]);
        float oi = -half * (zr[k] - zr[j]);
        float wr = Plan->SplitRe[k];
        float wi = Plan->SplitIm[k];
        float tr = or_ * wr - oi * wi;
        float ti = or_ * wi + oi * wr;
        Buffer[2 * k] = er + tr;
        Buffer[2 * k + 1] = ei + ti;
        if (j != k) {
            Buffer[2 * j] = er - tr;
            Buffer[2 * j + 1] = -(ei - ti);
        }
    }
}

// The inverse of Untangle, scaled: rebuilds Z[k] = E + i O with E = X[k] + conj X[M-k]
// and W^k O = X[k] - conj X[M-k], twice the true values, which makes the unscaled
// inverse come out N times the signal; the plan's inverse scale is folded in.
void Tangle(const DSP_FFT_PLAN* Plan, const float* Buffer, float* ar, float* ai, bool Sse) {
    const int m = Plan->Complex;
    const float scale = Plan->InverseScale;
    const float x0 = Buffer[0];
    const float xm = Buffer[1];
    ar[0] = (x0 + xm) * scale;
    ai[0] = (x0 - xm) * scale;
    int k = 1;
#if DSP_USE_SSE
    if (Sse && (m / 2) % 4 == 0) {
        const __m128 sc = _mm_set1_ps(scale);
        for (; k + 3 <= m / 2; k += 4) {
            __m128 p0 = _mm_loadu_ps(Buffer + 2 * k), p1 = _mm_loadu_ps(Buffer + 2 * k + 4);
            __m128 xkr = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(2, 0, 2, 0));
            __m128 xki = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(3, 1, 3, 1));
            const float* at = Buffer + 2 * (m - k - 3);
            __m128 q0 = _mm_loadu_ps(at), q1 = _mm_loadu_ps(at + 4);
            __m128 xjr = Reverse(_mm_shuffle_ps(q0, q1, _MM_SHUFFLE(2, 0, 2, 0)));
            __m128 xji = Reverse(_mm_shuffle_ps(q0, q1, _MM_SHUFFLE(3, 1, 3, 1)));
            __m128 er = _mm_add_ps(xkr, xjr), ei = _mm_sub_ps(xki, xji);
            __m128 tr = _mm_sub_ps(xkr, xjr), ti = _mm_add_ps(xki, xji);
            __m128 wr = _mm_loadu_ps(Plan->SplitRe + k);
            __m128 wi = _mm_sub_ps(_mm_setzero_ps(), _mm_loadu_ps(Plan->SplitIm + k));
            __m128 o_r = _mm_sub_ps(_mm_mul_ps(tr, wr), _mm_mul_ps(ti, wi));
            __m128 oi = _mm_add_ps(_mm_mul_ps(tr, wi), _mm_mul_ps(ti, wr));
            _mm_storeu_ps(ar + k, _mm_mul_ps(sc, _mm_sub_ps(er, oi)));
            _mm_storeu_ps(ai + k, _mm_mul_ps(sc, _mm_add_ps(ei, o_r)));
            _mm_storeu_ps(ar + m - k - 3, Reverse(_mm_mul_ps(sc, _mm_add_ps(er, oi))));
            _mm_storeu_ps(ai + m - k - 3, Reverse(_mm_mul_ps(sc, _mm_sub_ps(o_r, ei))));
        }
    }
#endif
    for (; k <= m / 2; k++) {
        int j = m - k;
        float xkr = Buffer[2 * k], xki = Buffer[2 * k + 1];
        float xjr = Buffer[2 * j], xji = Buffer[2 * j + 1];
        float er = xkr + xjr;
        float ei = xki - xji;
        float tr = xkr - xjr;
        float ti = xki + xji;
        float wr = Plan->SplitRe[k];
        float wi = -Plan->SplitIm[k]; // conj W^k
        float or_ = tr * wr - ti * wi;
        float oi = tr * wi + ti * wr;
        // Z[k] = E + i O; Z[M-k] = conj E + i conj O.
        ar[k] = (er - oi) * scale;
        ai[k] = (ei + or_) * scale;
        if (j != k) {
            ar[j] = (er + oi) * scale;
            ai[j] = (-ei + or_) * scale;
        }
    }
}

// Lays out the steps of a complex transform of M points: for the SSE and scalar kernels
// radix 4 throughout (ChooseRadix), for the AVX kernels (Wide) a radix-8 step first.
// Each step's twiddles w^rp (r < radix, p < len / radix) go to Tw, and for the SSE
// steps of stride 4 or more the same spread over four lanes. With Tw null, only counts
// the floats the steps need. Returns the float count.
SIZE_T LayStages(int M, bool Wide, FFT_STAGE* Stages, int* Count, float* Tw) {
    SIZE_T floats = 0;
    int stride = 1;
    *Count = 0;
    for (int len = M; len > 1;) {
        const int radix = (Wide && stride == 1) ? 8 : ChooseRadix(len);
        const int q = len / radix;
        FFT_STAGE st = {radix, len, stride, NULL, NULL};
        if (radix > 2) {
            const int values = 2 * (radix - 1);
            if (Tw != NULL) {
                st.Twiddles = Tw + floats;
                for (int p = 0; p < q; p++) {
                    for (int r = 1; r < radix; r++) {
                        double angle = -2.0 * FFT_PI * (double)(r * p) / (double)len;
                        st.Twiddles[(2 * (r - 1)) * q + p] = (float)cos(angle);
                        st.Twiddles[(2 * (r - 1) + 1) * q + p] = (float)sin(angle);
                    }
                }
            }
            floats += (SIZE_T)values * q;
            if (Wide && stride == 1) {
                if (Tw != NULL) {
                    st.Splat = Tw + floats;
                    for (int k = 0; k < values; k++) {
                        for (int p = 0; p < q; p++) {
                            st.Splat[k * q + p] = st.Twiddles[k * q + (p & ~7) +
                                                              dspfft::FIRST_STEP_LANE_ORDER[p & 7]];
                        }
                    }
                }
                floats += (SIZE_T)values * q;
            }
            if (!Wide && stride >= 4) {
                if (Tw != NULL) {
                    st.Splat = Tw + floats;
                    for (int p = 0; p < q; p++) {
                        for (int k = 0; k < values; k++) {
                            for (int lane = 0; lane < 4; lane++) {
                                st.Splat[4 * values * p + 4 * k + lane] = st.Twiddles[k * q + p];
                            }
                        }
                    }
                }
                floats += 4 * (SIZE_T)values * q;
            }
        }
        Stages[(*Count)++] = st;
        len /= radix;
        stride *= radix;
    }
    return floats;
}

// The AVX kernels need a first step of eight lanes of eight points.
const int FFT_WIDE_MIN_COMPLEX = 64;

// Whether this processor has AVX and the system has enabled its state for saving.
bool WideAvailable() {
    return ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE) &&
           RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) == XSTATE_MASK_AVX;
}

bool PathAvailable(const DSP_FFT_PLAN* Plan, int Path) {
    switch (Path) {
    case DSP_FFT_PATH_SCALAR:
        return true;
    case DSP_FFT_PATH_SSE2:
#if DSP_USE_SSE
        return true;
#else
        return false;
#endif
    case DSP_FFT_PATH_AVX:
        return Plan->WideStageCount > 0 && WideAvailable();
    default:
        return false;
    }
}

} // namespace

DSP_STATUS RealFftCreate(PDSP_FFT_PLAN* Plan, int Order, int Flag, int Hint) {
    UNREFERENCED_PARAMETER(Hint);
    if (Plan == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (Order < DSP_FFT_MIN_ORDER || Order > DSP_FFT_MAX_ORDER) {
        return DSP_STS_FFT_ORDER_ERROR;
    }
    if (Flag != DSP_FFT_DIV_FWD_BY_N && Flag != DSP_FFT_DIV_INV_BY_N &&
        Flag != DSP_FFT_DIV_BY_SQRTN && Flag != DSP_FFT_NODIV_BY_ANY) {
        return DSP_STS_FFT_FLAG_ERROR;
    }
    const int n = 1 << Order;
    const int m = n / 2;
    const bool wide = m >= FFT_WIDE_MIN_COMPLEX;

    // One block: the plan, every stage's twiddles, the untangling factors, the scratch.
    FFT_STAGE sizing[FFT_MAX_STAGES];
    int count = 0;
    SIZE_T twiddleFloats = LayStages(m, false, sizing, &count, NULL);
    SIZE_T wideFloats = wide ? LayStages(m, true, sizing, &count, NULL) : 0;
    SIZE_T splitFloats = (SIZE_T)(m / 2 + 1);
    SIZE_T bytes = AlignUp(sizeof(DSP_FFT_PLAN)) + AlignUp(twiddleFloats * sizeof(float)) +
                   AlignUp(wideFloats * sizeof(float)) + 2 * AlignUp(splitFloats * sizeof(float)) +
                   WorkBytes(n);
    UCHAR* block = (UCHAR*)DspMemoryAllocate(bytes + 16);
    if (block == NULL) {
        return DSP_STS_MEMORY_ERROR;
    }
    UCHAR* cursor = (UCHAR*)(((ULONG_PTR)block + 15) & ~(ULONG_PTR)15);
    PDSP_FFT_PLAN s = (PDSP_FFT_PLAN)cursor;
    RtlZeroMemory(s, sizeof(*s));
    s->Block = block;
    cursor += AlignUp(sizeof(DSP_FFT_PLAN));
    s->Order = Order;
    s->Length = n;
    s->Complex = m;
    s->Flag = Flag;
    s->ForwardScale = 1.0f;
    s->InverseScale = 1.0f;
    if (Flag == DSP_FFT_DIV_FWD_BY_N) {
        s->ForwardScale = 1.0f / (float)n;
    } else if (Flag == DSP_FFT_DIV_INV_BY_N) {
        s->InverseScale = 1.0f / (float)n;
    } else if (Flag == DSP_FFT_DIV_BY_SQRTN) {
        s->ForwardScale = (float)(1.0 / sqrt((double)n));
        s->InverseScale = s->ForwardScale;
    }

    LayStages(m, false, s->Stages, &s->StageCount, (float*)cursor);
    cursor += AlignUp(twiddleFloats * sizeof(float));
    if (wide) {
        LayStages(m, true, s->WideStages, &s->WideStageCount, (float*)cursor);
        cursor += AlignUp(wideFloats * sizeof(float));
    }

    s->SplitRe = (float*)cursor;
    cursor += AlignUp(splitFloats * sizeof(float));
    s->SplitIm = (float*)cursor;
    cursor += AlignUp(splitFloats * sizeof(float));
    for (int k = 0; k <= m / 2; k++) {
        double angle = -2.0 * FFT_PI * (double)k / (double)n;
        s->SplitRe[k] = (float)cos(angle);
        s->SplitIm[k] = (float)sin(angle);
    }
    s->Scratch = cursor;
    // The widest kernels this machine runs.
    s->Path = PathAvailable(s, DSP_FFT_PATH_AVX)    ? DSP_FFT_PATH_AVX
              : PathAvailable(s, DSP_FFT_PATH_SSE2) ? DSP_FFT_PATH_SSE2
                                                    : DSP_FFT_PATH_SCALAR;
    s->Magic = FFT_PLAN_MAGIC;
    *Plan = s;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS RealFftSetPath(PDSP_FFT_PLAN Plan, int Path) {
    if (Plan == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsPlan(Plan)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    if (!PathAvailable(Plan, Path)) {
        return DSP_STS_FFT_PATH_ERROR;
    }
    Plan->Path = Path;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS RealFftGetPath(PDSP_FFT_PLAN Plan, int* Path) {
    if (Plan == NULL || Path == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsPlan(Plan)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    *Path = Plan->Path;
    return DSP_STS_NO_ERROR;
}

DSP_STATUS RealFftFree(PDSP_FFT_PLAN Plan) {
    if (Plan == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsPlan(Plan)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    Plan->Magic = 0;
    DspMemoryFree(Plan->Block);
    return DSP_STS_NO_ERROR;
}

DSP_STATUS RealFftGetBufferSize(PDSP_FFT_PLAN Plan, int* Bytes) {
    if (Plan == NULL || Bytes == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsPlan(Plan)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    *Bytes = (int)WorkBytes(Plan->Length);
    return DSP_STS_NO_ERROR;
}

DSP_STATUS RealFftForwardInPlace(float* Buffer, PDSP_FFT_PLAN Plan, UCHAR* Work) {
    if (Buffer == NULL || Plan == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsPlan(Plan)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    const int m = Plan->Complex;
    float *ar, *ai, *br, *bi;
    SplitWork(Work != NULL ? Work : Plan->Scratch, m, &ar, &ai, &br, &bi);
    if (Plan->Path == DSP_FFT_PATH_AVX) {
        // The wider registers are ours only between the save and the restore; a save
        // that fails leaves the transform to the SSE kernels.
        XSTATE_SAVE save;
        if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save))) {
            bool inB = dspfft::AvxComplexForward(Plan->WideStages, Plan->WideStageCount, Buffer, ar,
                                                 ai, br, bi);
            dspfft::AvxUntangle(m, Plan->ForwardScale, Plan->SplitRe, Plan->SplitIm, inB ? br : ar,
                                inB ? bi : ai, Buffer);
            KeRestoreExtendedProcessorState(&save);
            return DSP_STS_NO_ERROR;
        }
    }
    const bool sse = Plan->Path != DSP_FFT_PATH_SCALAR;
    bool inB;
#if DSP_USE_SSE
    const FFT_STAGE& first = Plan->Stages[0];
    if (sse && first.Radix == 4 && first.Length >= 16) {
        // The first step reads the interleaved input itself and writes to B.
        Radix4First(first, InterleavedLoader{Buffer}, br, bi);
        inB = ComplexForward(Plan, ar, ai, br, bi, sse, 1, true);
    } else
#endif
    {
        Deinterleave(Buffer, ar, ai, m, sse);
        inB = ComplexForward(Plan, ar, ai, br, bi, sse);
    }
    Untangle(Plan, inB ? br : ar, inB ? bi : ai, Buffer, sse);
    return DSP_STS_NO_ERROR;
}

DSP_STATUS RealFftInverseInPlace(float* Buffer, PDSP_FFT_PLAN Plan, UCHAR* Work) {
    if (Buffer == NULL || Plan == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (!IsPlan(Plan)) {
        return DSP_STS_CONTEXT_ERROR;
    }
    const int m = Plan->Complex;
    float *ar, *ai, *br, *bi;
    SplitWork(Work != NULL ? Work : Plan->Scratch, m, &ar, &ai, &br, &bi);
    // The inverse transform is the forward one with real and imaginary parts swapped.
    if (Plan->Path == DSP_FFT_PATH_AVX) {
        XSTATE_SAVE save;
        if (NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save))) {
            dspfft::AvxTangle(m, Plan->InverseScale, Plan->SplitRe, Plan->SplitIm, Buffer, ar, ai);
            bool inB = dspfft::AvxComplexForward(Plan->WideStages, Plan->WideStageCount, NULL, ai,
                                                 ar, bi, br);
            dspfft::AvxInterleave(inB ? br : ar, inB ? bi : ai, Buffer, m);
            KeRestoreExtendedProcessorState(&save);
            return DSP_STS_NO_ERROR;
        }
    }
    const bool sse = Plan->Path != DSP_FFT_PATH_SCALAR;
    Tangle(Plan, Buffer, ar, ai, sse);
    bool inB = ComplexForward(Plan, ai, ar, bi, br, sse);
    Interleave(inB ? br : ar, inB ? bi : ai, Buffer, m, sse);
    return DSP_STS_NO_ERROR;
}

DSP_STATUS PackedSpectrumMultiply(const float* A, const float* B, float* Dst, int N) {
    if (A == NULL || B == NULL || Dst == NULL) {
        return DSP_STS_NULL_POINTER;
    }
    if (N < 1) {
        return DSP_STS_SIZE_ERROR;
    }
    Dst[0] = A[0] * B[0];
    int k = 1;
    if ((N & 1) == 0) {
        Dst[1] = A[1] * B[1];
        k = 2;
    }
    for (; k + 1 < N; k += 2) {
        float ar = A[k], ai = A[k + 1], br = B[k], bi = B[k + 1];
        Dst[k] = ar * br - ai * bi;
        Dst[k + 1] = ar * bi + ai * br;
    }
    return DSP_STS_NO_ERROR;
}
