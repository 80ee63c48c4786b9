// CAntiAliasIir: the two coefficient sets and the recursion, one channel or several.
#include "AntiAliasIir.h"
#include "../dsp/DspSimd.h"
#include "../dsp/DspVector.h"

namespace {

const float kSets[2][ANTI_ALIAS_TAPS] = {
    // b0         b1         b2         b3           a0    a1          a2           a3
    {1.0f / 6.0f, 0.5f, 0.5f, 1.0f / 6.0f, 1.0f, 0.0f, 1.0f / 3.0f, 0.0f},
    {0.063856f, 0.191568f, 0.191568f, 0.063856f, 1.0f, -0.965780f, 0.582644f, -0.106017f},
};

// Where sample i of N lies when the filter runs forward or backward.
inline LONG At(LONG I, LONG N, BOOLEAN Backward) {
    return Backward ? N - 1 - I : I;
}

// The recursion of the transposed direct form II on one channel:
//   y = b0 x + z0;  z0 = b1 x - a1 y + z1;  z1 = b2 x - a2 y + z2;  z2 = b3 x - a3 y.
void FilterOne(ANTI_ALIAS_STATE* S, float* Dst, const float* Src, LONG N, BOOLEAN Backward) {
    const float* b = S->B;
    const float* a = S->A;
    float z0 = S->Z[0], z1 = S->Z[1], z2 = S->Z[2];
    for (LONG i = 0; i < N; i++) {
        LONG at = At(i, N, Backward);
        float x = Src[at];
        float y = b[0] * x + z0;
        z0 = b[1] * x - a[1] * y + z1;
        z1 = b[2] * x - a[2] * y + z2;
        z2 = b[3] * x - a[3] * y;
        Dst[at] = y;
    }
    S->Z[0] = z0;
    S->Z[1] = z1;
    S->Z[2] = z2;
}

#if DSP_SIMD_SSE
// The recursion on four channels at once, one per lane. Four samples of each channel
// are loaded together and transposed, so that each vector holds one sample of all four;
// the recursion runs over the four vectors in time order (reversed when running
// backward), and the results are transposed back and stored. Lanes past Count repeat
// the first channel and are not stored.
class CQuadFilter {
public:
    CQuadFilter(ANTI_ALIAS_STATE* const* S, LONG Count) : m_Count(Count) {
        float v[7][4];
        float z[3][4];
        for (LONG lane = 0; lane < 4; lane++) {
            const ANTI_ALIAS_STATE* s = S[lane < Count ? lane : 0];
            for (int k = 0; k < 4; k++) {
                v[k][lane] = s->B[k];
            }
            for (int k = 1; k < 4; k++) {
                v[3 + k][lane] = s->A[k];
            }
            for (int k = 0; k < 3; k++) {
                z[k][lane] = s->Z[k];
            }
        }
        m_b0 = _mm_loadu_ps(v[0]);
        m_b1 = _mm_loadu_ps(v[1]);
        m_b2 = _mm_loadu_ps(v[2]);
        m_b3 = _mm_loadu_ps(v[3]);
        m_a1 = _mm_loadu_ps(v[4]);
        m_a2 = _mm_loadu_ps(v[5]);
        m_a3 = _mm_loadu_ps(v[6]);
        m_z0 = _mm_loadu_ps(z[0]);
        m_z1 = _mm_loadu_ps(z[1]);
        m_z2 = _mm_loadu_ps(z[2]);
    }

    void SaveState(ANTI_ALIAS_STATE* const* S) const {
        float z[3][4];
        _mm_storeu_ps(z[0], m_z0);
        _mm_storeu_ps(z[1], m_z1);
        _mm_storeu_ps(z[2], m_z2);
        for (LONG lane = 0; lane < m_Count; lane++) {
            for (int k = 0; k < 3; k++) {
                S[lane]->Z[k] = z[k][lane];
            }
        }
    }

    // One sample of the four channels. The terms that do not wait for y are added
    // first, so that y's way back into the next y is one multiply, one subtraction and
    // one addition long.
    __m128 Step(__m128 X) {
        __m128 y = _mm_add_ps(_mm_mul_ps(m_b0, X), m_z0);
        m_z0 = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(m_b1, X), m_z1), _mm_mul_ps(m_a1, y));
        m_z1 = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(m_b2, X), m_z2), _mm_mul_ps(m_a2, y));
        m_z2 = _mm_sub_ps(_mm_mul_ps(m_b3, X), _mm_mul_ps(m_a3, y));
        return y;
    }

    // Runs this quad, and Other's alongside when given: two independent chains keep the
    // processor busy while each waits on its own.
    void Run(CQuadFilter* Other, float* const* Dst, const float* const* Src, float* const* OtherDst,
             const float* const* OtherSrc, LONG N, BOOLEAN Backward) {
        Lanes(Dst, Src);
        if (Other != NULL) {
            Other->Lanes(OtherDst, OtherSrc);
        }
        const LONG whole = N & ~3;
        // Forward: the groups of four from the start, then the rest one by one. Backward:
        // the rest first (it lies at the end), then the groups from the end down.
        if (Backward) {
            for (LONG i = N - 1; i >= whole; i--) {
                Single(i);
                if (Other != NULL) {
                    Other->Single(i);
                }
            }
        }
        if (Backward) {
            for (LONG base = whole - 4; base >= 0; base -= 4) {
                Other != NULL ? Group2<true>(*Other, base) : Group<true>(base);
            }
        } else {
            for (LONG base = 0; base < whole; base += 4) {
                Other != NULL ? Group2<false>(*Other, base) : Group<false>(base);
            }
        }
        if (!Backward) {
            for (LONG i = whole; i < N; i++) {
                Single(i);
                if (Other != NULL) {
                    Other->Single(i);
                }
            }
        }
    }

private:
    void Lanes(float* const* Dst, const float* const* Src) {
        for (LONG lane = 0; lane < 4; lane++) {
            m_Src[lane] = Src[lane < m_Count ? lane : 0];
            m_Dst[lane] = Dst[lane < m_Count ? lane : 0];
        }
    }

    void Load(LONG Base, __m128* R) const {
        R[0] = _mm_loadu_ps(m_Src[0] + Base);
        R[1] = _mm_loadu_ps(m_Src[1] + Base);
        R[2] = _mm_loadu_ps(m_Src[2] + Base);
        R[3] = _mm_loadu_ps(m_Src[3] + Base);
        _MM_TRANSPOSE4_PS(R[0], R[1], R[2], R[3]);
    }

    void Store(LONG Base, __m128* R) const {
        _MM_TRANSPOSE4_PS(R[0], R[1], R[2], R[3]);
        // Repeated lanes store before the real one, the same values.
        _mm_storeu_ps(m_Dst[3] + Base, R[3]);
        _mm_storeu_ps(m_Dst[2] + Base, R[2]);
        _mm_storeu_ps(m_Dst[1] + Base, R[1]);
        _mm_storeu_ps(m_Dst[0] + Base, R[0]);
    }

    // Four samples of the quad, in time order (the last first when running backward).
    template <bool Backward> void Group(LONG Base) {
        __m128 r[4];
        Load(Base, r);
        if (Backward) {
            r[3] = Step(r[3]);
            r[2] = Step(r[2]);
            r[1] = Step(r[1]);
            r[0] = Step(r[0]);
        } else {
            r[0] = Step(r[0]);
            r[1] = Step(r[1]);
            r[2] = Step(r[2]);
            r[3] = Step(r[3]);
        }
        Store(Base, r);
    }

    template <bool Backward> void Group2(CQuadFilter& Other, LONG Base) {
        __m128 r[4], o[4];
        Load(Base, r);
        Other.Load(Base, o);
        if (Backward) {
            r[3] = Step(r[3]);
            o[3] = Other.Step(o[3]);
            r[2] = Step(r[2]);
            o[2] = Other.Step(o[2]);
            r[1] = Step(r[1]);
            o[1] = Other.Step(o[1]);
            r[0] = Step(r[0]);
            o[0] = Other.Step(o[0]);
        } else {
            r[0] = Step(r[0]);
            o[0] = Other.Step(o[0]);
            r[1] = Step(r[1]);
            o[1] = Other.Step(o[1]);
            r[2] = Step(r[2]);
            o[2] = Other.Step(o[2]);
            r[3] = Step(r[3]);
            o[3] = Other.Step(o[3]);
        }
        Store(Base, r);
        Other.Store(Base, o);
    }

    void Single(LONG I) {
        __m128 y = Step(_mm_set_ps(m_Src[3][I], m_Src[2][I], m_Src[1][I], m_Src[0][I]));
        float lanes[4];
        _mm_storeu_ps(lanes, y);
        for (LONG lane = 3; lane >= 0; lane--) {
            m_Dst[lane][I] = lanes[lane];
        }
    }

    LONG m_Count;
    const float* m_Src[4];
    float* m_Dst[4];
    __m128 m_b0, m_b1, m_b2, m_b3, m_a1, m_a2, m_a3;
    __m128 m_z0, m_z1, m_z2;
};
#endif

} // namespace

CAntiAliasIir::CAntiAliasIir(LONG Factor) : m_lFactor(Factor), m_bHasState(FALSE) {
    float taps[ANTI_ALIAS_TAPS];
    RtlZeroMemory(&m_State, sizeof(m_State));
    if (GetCoefficients(Factor, taps)) {
        const double a0 = taps[ANTI_ALIAS_ORDER + 1];
        for (int k = 0; k <= ANTI_ALIAS_ORDER; k++) {
            m_State.B[k] = (float)(taps[k] / a0);
            m_State.A[k] = (float)(taps[ANTI_ALIAS_ORDER + 1 + k] / a0);
        }
        m_bHasState = TRUE;
    }
}

BOOLEAN CAntiAliasIir::GetCoefficients(LONG Factor, float Taps[ANTI_ALIAS_TAPS]) {
    if (Factor != 1 && Factor != 2) {
        return FALSE;
    }
    for (int i = 0; i < ANTI_ALIAS_TAPS; i++) {
        Taps[i] = kSets[Factor - 1][i];
    }
    return TRUE;
}

void CAntiAliasIir::Reset() {
    RtlZeroMemory(m_State.Z, sizeof(m_State.Z));
}

float* CAntiAliasIir::Filter(float* Dst, const float* Src, LONG N) {
    CAntiAliasIir* self = this;
    FilterChannels(&self, &Dst, &Src, 1, N, FALSE);
    return Dst;
}

void CAntiAliasIir::FilterChannels(CAntiAliasIir* const* Filters, float* const* Dst,
                                   const float* const* Src, LONG Count, LONG N, BOOLEAN Backward) {
    if (Filters == NULL || Dst == NULL || Src == NULL || N < 1) {
        return;
    }
    // Channels that run the recursion, gathered for the paired kernel.
    ANTI_ALIAS_STATE* f[QSH_MAX_CHANNELS];
    float* d[QSH_MAX_CHANNELS];
    const float* s[QSH_MAX_CHANNELS];
    LONG n = 0;
    for (LONG c = 0; c < Count && c < QSH_MAX_CHANNELS; c++) {
        if (Filters[c] == NULL || Dst[c] == NULL || Src[c] == NULL) {
            continue;
        }
        if (!Filters[c]->m_bHasState) {
            if (Dst[c] != Src[c]) {
                VectorCopy(Src[c], Dst[c], N);
            }
            continue;
        }
        f[n] = &Filters[c]->m_State;
        d[n] = Dst[c];
        s[n] = Src[c];
        n++;
    }
    LONG done = 0;
#if DSP_SIMD_SSE
    // Quads two at a time (eight channels in one pass), then a last one alone.
    for (; done < n; done += 8) {
        const LONG first = n - done < 4 ? n - done : 4;
        CQuadFilter quad(f + done, first);
        if (n - done > 4) {
            const LONG second = n - done - 4 < 4 ? n - done - 4 : 4;
            CQuadFilter other(f + done + 4, second);
            quad.Run(&other, d + done, s + done, d + done + 4, s + done + 4, N, Backward);
            other.SaveState(f + done + 4);
        } else {
            quad.Run(NULL, d + done, s + done, NULL, NULL, N, Backward);
        }
        quad.SaveState(f + done);
    }
#endif
    for (LONG c = done; c < n; c++) {
        FilterOne(f[c], d[c], s[c], N, Backward);
    }
}
