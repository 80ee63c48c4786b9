// The real FFT's steps as its kernels see them, shared by DspFft.cpp and the AVX
// kernels in DspFftAvx.cpp. That file is compiled for AVX, so it includes this header
// alone: nothing inline from the platform headers may be compiled there, where the
// linker could pick its AVX copy for code that runs without the saved state.
#pragma once

// The butterflies below are inlined into their loops, where their arrays of vectors
// stay in registers; called, those arrays go through memory. For the same reason the
// short fixed loops over such arrays, here and in the kernels, carry an unroll pragma:
// the -O2 build does not unroll them, and a rolled loop keeps its array in memory.
#if defined(_MSC_VER)
#define DSPFFT_INLINE __forceinline
#else
#define DSPFFT_INLINE inline __attribute__((always_inline))
#endif

namespace dspfft {

struct Stage {
    int Radix;       // 4; 8 or 2 for the last step of an odd power; 8 for the AVX first step
    int Length;      // n: the length of the sub-transforms at this step
    int Stride;      // s: n * s is the complex length
    float* Twiddles; // w^rp for r = 1..radix-1, p < n/radix: an array of re, one of im, each r
    float* Splat;    // SSE steps of stride 4 or more: the same values per p, each four times;
                     // the AVX first step: Twiddles with each eight p in FIRST_STEP_LANE_ORDER
};

// The order of p in the lanes of the AVX first step when it reads interleaved input.
const int FIRST_STEP_LANE_ORDER[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// The AVX kernels. Each runs only between KeSaveExtendedProcessorState and
// KeRestoreExtendedProcessorState for XSTATE_MASK_AVX, on a processor that has AVX.
// Their steps start with a radix-8 step of stride 1 (complex length 64 or more), so
// that every later step has a stride of 8 or more.

// The forward complex transform of M points: from Interleaved (re, im pairs) when it
// is not null, else from (ar, ai); (br, bi) is the second buffer. Returns true when
// the result is in (br, bi).
bool AvxComplexForward(const Stage* Stages, int Count, const float* Interleaved, float* ar,
                       float* ai, float* br, float* bi);

// As Untangle and Tangle in DspFft.cpp, eight bins at a time; M / 2 a multiple of 8.
void AvxUntangle(int M, float Scale, const float* SplitRe, const float* SplitIm, const float* zr,
                 const float* zi, float* Buffer);
void AvxTangle(int M, float Scale, const float* SplitRe, const float* SplitIm, const float* Buffer,
               float* ar, float* ai);

// Re and Im into (re, im) pairs; M a multiple of 8.
void AvxInterleave(const float* Re, const float* Im, float* Buffer, int M);

// The butterflies, written once for every vector width: V is float, __m128 or __m256
// and Ops its arithmetic (add, sub, mul, neg, and r2 = 1 / sqrt 2). File-local in each
// file that includes them, so each compiles them for its own instruction set.
namespace {

// The radix-4 butterfly: inputs a, b, c, d become a+b+c+d and the three others, turned
// by the twiddles W (w1 re, w1 im, w2 re, w2 im, w3 re, w3 im); Y is re, im per output.
template <typename V, typename Ops>
DSPFFT_INLINE void Butterfly4(V ar, V ai, V br, V bi, V cr, V ci, V dr, V di, const V* W, V* Y,
                              const Ops& o) {
    V apcr = o.add(ar, cr), apci = o.add(ai, ci);
    V amcr = o.sub(ar, cr), amci = o.sub(ai, ci);
    V bpdr = o.add(br, dr), bpdi = o.add(bi, di);
    V bmdr = o.sub(br, dr), bmdi = o.sub(bi, di);
    V t1r = o.add(amcr, bmdi), t1i = o.sub(amci, bmdr); // amc - i * bmd
    V t2r = o.sub(apcr, bpdr), t2i = o.sub(apci, bpdi);
    V t3r = o.sub(amcr, bmdi), t3i = o.add(amci, bmdr); // amc + i * bmd
    Y[0] = o.add(apcr, bpdr);
    Y[1] = o.add(apci, bpdi);
    Y[2] = o.sub(o.mul(t1r, W[0]), o.mul(t1i, W[1]));
    Y[3] = o.add(o.mul(t1r, W[1]), o.mul(t1i, W[0]));
    Y[4] = o.sub(o.mul(t2r, W[2]), o.mul(t2i, W[3]));
    Y[5] = o.add(o.mul(t2r, W[3]), o.mul(t2i, W[2]));
    Y[6] = o.sub(o.mul(t3r, W[4]), o.mul(t3i, W[5]));
    Y[7] = o.add(o.mul(t3r, W[5]), o.mul(t3i, W[4]));
}

// An 8-point DFT, outputs in natural order. Split in two (decimation in frequency):
// u = x[j] + x[j+4] and v = (x[j] - x[j+4]) W8^j, then 4-point DFTs give the even and
// the odd outputs.
template <typename V, typename Ops>
DSPFFT_INLINE void Dft8(const V* xr, const V* xi, V* yr, V* yi, const Ops& o) {
    V ur[4], ui[4], vr[4], vi[4];
#pragma GCC unroll 8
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
#pragma GCC unroll 8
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

} // namespace

} // namespace dspfft
