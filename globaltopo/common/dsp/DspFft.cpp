// The real FFT: N real points are read as N/2 complex points (even samples real, odd
// samples imaginary), transformed by a radix-4 Stockham FFT on split real and
// imaginary arrays (no bit reversal; odd powers end with a radix-8 step), and untangled
// into the N/2 + 1 bins of the real spectrum. The inverse runs the same steps
// backwards; its complex transform is the forward one with real and imaginary swapped.
#include "DspFft.h"
#include "DspMemory.h"

#include <math.h>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define DSP_USE_SSE 1
#endif

namespace {

const ULONG FFT_PLAN_MAGIC = 'tffD';
const int FFT_MAX_STAGES = 10;

struct FFT_STAGE {
    int Radix;       // 4; 8 or 2 for the last step of an odd power
    int Length;      // n: the length of the sub-transforms at this step
    int Stride;      // s: n * s is the complex length
    float* Twiddles; // w^rp for r = 1..radix-1, p < n/radix: an array of re, one of im, each r
    float* Splat;    // stride 4 or more: the same values per p, each four times over
};

} // namespace

typedef struct _DSP_FFT_PLAN {
    ULONG Magic;
    int Order;
    int Length;  // N real points
    int Complex; // M = N / 2
    int Flag;
    float ForwardScale;
    float InverseScale;
    int StageCount;
    FFT_STAGE Stages[FFT_MAX_STAGES];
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
// The radix-4 butterfly on four lanes; W holds the six twiddle vectors.
inline void Butterfly4(__m128 ar, __m128 ai, __m128 br, __m128 bi, __m128 cr, __m128 ci, __m128 dr,
                       __m128 di, const __m128* W, __m128* Y) {
    __m128 apcr = _mm_add_ps(ar, cr), apci = _mm_add_ps(ai, ci);
    __m128 amcr = _mm_sub_ps(ar, cr), amci = _mm_sub_ps(ai, ci);
    __m128 bpdr = _mm_add_ps(br, dr), bpdi = _mm_add_ps(bi, di);
    __m128 bmdr = _mm_sub_ps(br, dr), bmdi = _mm_sub_ps(bi, di);
    __m128 t1r = _mm_add_ps(amcr, bmdi), t1i = _mm_sub_ps(amci, bmdr);
    __m128 t2r = _mm_sub_ps(apcr, bpdr), t2i = _mm_sub_ps(apci, bpdi);
    __m128 t3r = _mm_sub_ps(amcr, bmdi), t3i = _mm_add_ps(amci, bmdr);
    Y[0] = _mm_add_ps(apcr, bpdr);
    Y[1] = _mm_add_ps(apci, bpdi);
    Y[2] = _mm_sub_ps(_mm_mul_ps(t1r, W[0]), _mm_mul_ps(t1i, W[1]));
    Y[3] = _mm_add_ps(_mm_mul_ps(t1r, W[1]), _mm_mul_ps(t1i, W[0]));
    Y[4] = _mm_sub_ps(_mm_mul_ps(t2r, W[2]), _mm_mul_ps(t2i, W[3]));
    Y[5] = _mm_add_ps(_mm_mul_ps(t2r, W[3]), _mm_mul_ps(t2i, W[2]));
    Y[6] = _mm_sub_ps(_mm_mul_ps(t3r, W[4]), _mm_mul_ps(t3i, W[5]));
    Y[7] = _mm_add_ps(_mm_mul_ps(t3r, W[5]), _mm_mul_ps(t3i, W[4]));
}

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
                       _mm_loadu_ps(ai + q + 3 * sm), W, Y);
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
        for (int k = 0; k < 6; k++) {
            W[k] = _mm_loadu_ps(tw + k * m + p);
        }
        __m128 x[8];
        for (int j = 0; j < 4; j++) {
            load(p + j * m, &x[2 * j], &x[2 * j + 1]);
        }
        __m128 Y[8];
        Butterfly4(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], W, Y);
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

void Radix4(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi) {
#if DSP_USE_SSE
    if (St.Stride >= 4) {
        Radix4Strided(St, xr, xi, yr, yi);
        return;
    }
    if (St.Stride == 1 && St.Length >= 16) {
        Radix4First(St, SplitLoader{xr, xi}, yr, yi);
        return;
    }
#endif
    Radix4Scalar(St, xr, xi, yr, yi, 0);
}

// The step of the smallest plan (two complex points): length 2, no twiddles.
void Radix2(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi) {
    const int s = St.Stride;
    int q = 0;
#if DSP_USE_SSE
    for (; q + 4 <= s; q += 4) {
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

// The closing step of an odd power from 8 up: an 8-point DFT down each column q (the
// inputs a stride apart), no twiddles between steps. Split in two (decimation in
// frequency): u = x[j] + x[j+4] and v = (x[j] - x[j+4]) W8^j, then 4-point DFTs give the
// even and the odd outputs.
template <typename V, typename Ops>
inline void Dft8(const V* xr, const V* xi, V* yr, V* yi, const Ops& o) {
    V ur[4], ui[4], vr[4], vi[4];
    for (int j = 0; j < 4; j++) {
        ur[j] = o.add(xr[j], xr[j + 4]);
        ui[j] = o.add(xi[j], xi[j + 4]);
        vr[j] = o.sub(xr[j], xr[j + 4]);
        vi[j] = o.sub(xi[j], xi[j + 4]);
    }
    // W8^1 z = (z_r + z_i, z_i - z_r) / sqrt 2; W8^2 z = (z_i, -z_r);
    // W8^3 z = (z_i - z_r, -(z_r + z_i)) / sqrt 2.
    V t;
    t = vr[1];
    vr[1] = o.mul(o.r2, o.add(t, vi[1]));
    vi[1] = o.mul(o.r2, o.sub(vi[1], t));
    t = vr[2];
    vr[2] = vi[2];
    vi[2] = o.neg(t);
    t = vr[3];
    vr[3] = o.mul(o.r2, o.sub(vi[3], t));
    vi[3] = o.neg(o.mul(o.r2, o.add(t, vi[3])));
    const V* ar[2] = {ur, vr};
    const V* ai[2] = {ui, vi};
    for (int h = 0; h < 2; h++) {
        const V* a = ar[h];
        const V* b = ai[h];
        V s02r = o.add(a[0], a[2]), s02i = o.add(b[0], b[2]);
        V d02r = o.sub(a[0], a[2]), d02i = o.sub(b[0], b[2]);
        V s13r = o.add(a[1], a[3]), s13i = o.add(b[1], b[3]);
        V d13r = o.sub(a[1], a[3]), d13i = o.sub(b[1], b[3]);
        yr[h] = o.add(s02r, s13r);
        yi[h] = o.add(s02i, s13i);
        yr[h + 2] = o.add(d02r, d13i); // d02 - i d13
        yi[h + 2] = o.sub(d02i, d13r);
        yr[h + 4] = o.sub(s02r, s13r);
        yi[h + 4] = o.sub(s02i, s13i);
        yr[h + 6] = o.sub(d02r, d13i); // d02 + i d13
        yi[h + 6] = o.add(d02i, d13r);
    }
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

void Radix8Last(const FFT_STAGE& St, const float* xr, const float* xi, float* yr, float* yi) {
    const int s = St.Stride;
    int q = 0;
#if DSP_USE_SSE
    const SseOps sse;
    for (; q + 4 <= s; q += 4) {
        __m128 ar[8], ai[8], br[8], bi[8];
        for (int j = 0; j < 8; j++) {
            ar[j] = _mm_loadu_ps(xr + q + j * s);
            ai[j] = _mm_loadu_ps(xi + q + j * s);
        }
        Dft8(ar, ai, br, bi, sse);
        for (int k = 0; k < 8; k++) {
            _mm_storeu_ps(yr + q + k * s, br[k]);
            _mm_storeu_ps(yi + q + k * s, bi[k]);
        }
    }
#endif
    const ScalarOps scalar;
    for (; q < s; q++) {
        float ar[8], ai[8], br[8], bi[8];
        for (int j = 0; j < 8; j++) {
            ar[j] = xr[q + j * s];
            ai[j] = xi[q + j * s];
        }
        Dft8(ar, ai, br, bi, scalar);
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
bool ComplexForward(const DSP_FFT_PLAN* Plan, float* ar, float* ai, float* br, float* bi,
                    int FirstStage = 0, bool InB = false) {
    bool inB = InB;
    for (int k = FirstStage; k < Plan->StageCount; k++) {
        const FFT_STAGE& st = Plan->Stages[k];
        const float* xr = inB ? br : ar;
        const float* xi = inB ? bi : ai;
        float* yr = inB ? ar : br;
        float* yi = inB ? ai : bi;
        if (st.Radix == 4) {
            Radix4(st, xr, xi, yr, yi);
        } else if (st.Radix == 8) {
            Radix8Last(st, xr, xi, yr, yi);
        } else {
            Radix2(st, xr, xi, yr, yi);
        }
        inB = !inB;
    }
    return inB;
}

bool IsPlan(PDSP_FFT_PLAN Plan) {
    return Plan != NULL && Plan->Magic == FFT_PLAN_MAGIC;
}

SIZE_T WorkBytes(int Length) {
    return 2 * (SIZE_T)Length * sizeof(float) + 16;
}

// The four M-float arrays of the work buffer, 16-byte aligned.
void SplitWork(UCHAR* Work, int M, float** Ar, float** Ai, float** Br, float** Bi) {
    float* base = (float*)(((ULONG_PTR)Work + 15) & ~(ULONG_PTR)15);
    *Ar = base;
    *Ai = base + M;
    *Br = base + 2 * M;
    *Bi = base + 3 * M;
}

// Even samples to the real array, odd samples to the imaginary one.
void Deinterleave(const float* Buffer, float* Re, float* Im, int M) {
    int k = 0;
#if DSP_USE_SSE
    for (; k + 4 <= M; k += 4) {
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

void Interleave(const float* Re, const float* Im, float* Buffer, int M) {
    int k = 0;
#if DSP_USE_SSE
    for (; k + 4 <= M; k += 4) {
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
void Untangle(const DSP_FFT_PLAN* Plan, const float* zr, const float* zi, float* Buffer) {
    const int m = Plan->Complex;
    const float scale = Plan->ForwardScale;
    const float half = 0.5f * scale;
    Buffer[0] = (zr[0] + zi[0]) * scale;
    Buffer[1] = (zr[0] - zi[0]) * scale;
    int k = 1;
#if DSP_USE_SSE
    if ((m / 2) % 4 == 0) {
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
void Tangle(const DSP_FFT_PLAN* Plan, const float* Buffer, float* ar, float* ai) {
    const int m = Plan->Complex;
    const float scale = Plan->InverseScale;
    const float x0 = Buffer[0];
    const float xm = Buffer[1];
    ar[0] = (x0 + xm) * scale;
    ai[0] = (x0 - xm) * scale;
    int k = 1;
#if DSP_USE_SSE
    if ((m / 2) % 4 == 0) {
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

    // One block: the plan, every stage's twiddles, the untangling factors, the scratch.
    SIZE_T twiddleFloats = 0;
    for (int len = m, stride = 1; len > 1;) {
        const int radix = ChooseRadix(len);
        const SIZE_T q = (SIZE_T)(len / radix);
        if (radix > 2) {
            twiddleFloats += 2 * (SIZE_T)(radix - 1) * q;
            if (stride >= 4) {
                twiddleFloats += 8 * (SIZE_T)(radix - 1) * q;
            }
        }
        len /= radix;
        stride *= radix;
    }
    SIZE_T splitFloats = (SIZE_T)(m / 2 + 1);
    SIZE_T bytes = AlignUp(sizeof(DSP_FFT_PLAN)) + AlignUp(twiddleFloats * sizeof(float)) +
                   2 * AlignUp(splitFloats * sizeof(float)) + WorkBytes(n);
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

    float* tw = (float*)cursor;
    cursor += AlignUp(twiddleFloats * sizeof(float));
    // The steps (see ChooseRadix), each with w^rp for r < radix and p < len / radix, and
    // for strides of 4 or more the same spread over four lanes.
    int stride = 1;
    for (int len = m; len > 1;) {
        const int radix = ChooseRadix(len);
        FFT_STAGE& st = s->Stages[s->StageCount++];
        st.Radix = radix;
        st.Length = len;
        st.Stride = stride;
        st.Twiddles = NULL;
        st.Splat = NULL;
        if (radix > 2) {
            const int q = len / radix;
            st.Twiddles = tw;
            for (int p = 0; p < q; p++) {
                for (int r = 1; r < radix; r++) {
                    double angle = -2.0 * FFT_PI * (double)(r * p) / (double)len;
                    tw[(2 * (r - 1)) * q + p] = (float)cos(angle);
                    tw[(2 * (r - 1) + 1) * q + p] = (float)sin(angle);
                }
            }
            tw += 2 * (radix - 1) * q;
            if (stride >= 4) {
                st.Splat = tw;
                const int values = 2 * (radix - 1);
                for (int p = 0; p < q; p++) {
                    for (int k = 0; k < values; k++) {
                        for (int lane = 0; lane < 4; lane++) {
                            tw[4 * values * p + 4 * k + lane] = st.Twiddles[k * q + p];
                        }
                    }
                }
                tw += 4 * values * q;
            }
        }
        len /= radix;
        stride *= radix;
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
    s->Magic = FFT_PLAN_MAGIC;
    *Plan = s;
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
    bool inB;
#if DSP_USE_SSE
    const FFT_STAGE& first = Plan->Stages[0];
    if (first.Radix == 4 && first.Length >= 16) {
        // The first step reads the interleaved input itself and writes to B.
        Radix4First(first, InterleavedLoader{Buffer}, br, bi);
        inB = ComplexForward(Plan, ar, ai, br, bi, 1, true);
    } else
#endif
    {
        Deinterleave(Buffer, ar, ai, m);
        inB = ComplexForward(Plan, ar, ai, br, bi);
    }
    Untangle(Plan, inB ? br : ar, inB ? bi : ai, Buffer);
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

    Tangle(Plan, Buffer, ar, ai);
    // The inverse transform is the forward one with real and imaginary parts swapped.
    bool inB = ComplexForward(Plan, ai, ar, bi, br);
    Interleave(inB ? br : ar, inB ? bi : ai, Buffer, m);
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
