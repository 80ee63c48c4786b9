// CHeadphoneFir: settings, the partitioned convolution and the crosstalk canceller.
#include "HeadphoneFir.h"
#include "../dsp/DspSimd.h"
#include "../dsp/DspVector.h"

namespace {

const LONG kPending = 0x10000;
const LONG kRoomShift = 8;
const LONG kFieldMask = 0xFF;

// The back channels' fold into the surrounds (8 inputs).
const float kFoldSame = 0.95f;
const float kFoldOther = 0.312f;

// AccLeft += X * Left and AccRight += X * Right, bin by bin, for spectra of 1024 floats in
// the split layout (QshPackedToSplit): one input spectrum against the two ears' filters.
// Every group of four bins is four real parts then four imaginary ones; the first
// "bin" holds the two real bins R0 and R512, which the complex product mixes, so their
// products are put right afterwards.
inline void MultiplyAccumulate2(const float* X, const float* Left, const float* Right,
                                float* AccLeft, float* AccRight) {
    const float x0 = X[0], x1 = X[4];
    const float l0 = Left[0], l1 = Left[4];
    const float r0 = Right[0], r1 = Right[4];
    LONG g = 0;
#if DSP_SIMD_SSE
    for (; g < HEADPHONEFIR_FFT; g += 8) {
        __m128 xr = _mm_loadu_ps(X + g);
        __m128 xi = _mm_loadu_ps(X + g + 4);
        __m128 lr = _mm_loadu_ps(Left + g);
        __m128 li = _mm_loadu_ps(Left + g + 4);
        __m128 rr = _mm_loadu_ps(Right + g);
        __m128 ri = _mm_loadu_ps(Right + g + 4);
        __m128 lre = _mm_sub_ps(_mm_mul_ps(xr, lr), _mm_mul_ps(xi, li));
        __m128 lim = _mm_add_ps(_mm_mul_ps(xr, li), _mm_mul_ps(xi, lr));
        __m128 rre = _mm_sub_ps(_mm_mul_ps(xr, rr), _mm_mul_ps(xi, ri));
        __m128 rim = _mm_add_ps(_mm_mul_ps(xr, ri), _mm_mul_ps(xi, rr));
        _mm_storeu_ps(AccLeft + g, _mm_add_ps(_mm_loadu_ps(AccLeft + g), lre));
        _mm_storeu_ps(AccLeft + g + 4, _mm_add_ps(_mm_loadu_ps(AccLeft + g + 4), lim));
        _mm_storeu_ps(AccRight + g, _mm_add_ps(_mm_loadu_ps(AccRight + g), rre));
        _mm_storeu_ps(AccRight + g + 4, _mm_add_ps(_mm_loadu_ps(AccRight + g + 4), rim));
    }
#endif
    for (; g < HEADPHONEFIR_FFT; g += 8) {
        for (LONG k = 0; k < 4; k++) {
            float xr = X[g + k], xi = X[g + 4 + k];
            AccLeft[g + k] += xr * Left[g + k] - xi * Left[g + 4 + k];
            AccLeft[g + 4 + k] += xr * Left[g + 4 + k] + xi * Left[g + k];
            AccRight[g + k] += xr * Right[g + k] - xi * Right[g + 4 + k];
            AccRight[g + 4 + k] += xr * Right[g + 4 + k] + xi * Right[g + k];
        }
    }
    // R0 and R512: (x0 l0 - x1 l1, x0 l1 + x1 l0) went in, x0 l0 and x1 l1 belong there.
    AccLeft[0] += x1 * l1;
    AccLeft[4] += x1 * l1 - x0 * l1 - x1 * l0;
    AccRight[0] += x1 * r1;
    AccRight[4] += x1 * r1 - x0 * r1 - x1 * r0;
}

inline LONG InputsUsed(LONG InCount) {
    return InCount == 2 ? 2 : HEADPHONEFIR_INPUTS;
}

} // namespace

CHeadphoneFir::CHeadphoneFir()
    : m_lSettings(0), m_lHeadParts(-1), m_lTailParts(-1), m_pHead(NULL),
      m_lCtcRequest(CTCANGLE_UNDEFINED), m_lCtcAngle(CTCANGLE_UNDEFINED), m_lCtcLength(1),
      m_pPlan(NULL), m_pBank(NULL), m_lHeadIndex(0), m_lTailIndex(0), m_bReady(FALSE) {
    m_apTail[0] = NULL;
    m_apTail[1] = NULL;
    RtlZeroMemory(m_afCtcSpectra, sizeof(m_afCtcSpectra));
}

CHeadphoneFir::~CHeadphoneFir() {
    m_bReady = FALSE;
    if (m_pPlan != NULL) {
        RealFftFree(m_pPlan);
        m_pPlan = NULL;
    }
    if (m_pBank != NULL) {
        CHeadphoneFilterBank::Release(m_pBank);
        m_pBank = NULL;
    }
}

BOOLEAN CHeadphoneFir::Init() {
    PAGED_CODE();
    if (m_bReady) {
        return TRUE;
    }
    if (m_pPlan == NULL && RealFftCreate(&m_pPlan, HEADPHONEFIR_FFT_ORDER, DSP_FFT_DIV_INV_BY_N,
                                         0) != DSP_STS_NO_ERROR) {
        m_pPlan = NULL;
        return FALSE;
    }
    if (m_pBank == NULL) {
        m_pBank = CHeadphoneFilterBank::Acquire();
        if (m_pBank == NULL) {
            return FALSE;
        }
    }
    m_lCtcAngle = CTCANGLE_UNDEFINED;
    m_lCtcRequest = CTCANGLE_UNDEFINED;
    m_lHeadParts = -1;
    m_lTailParts = -1;
    m_bReady = TRUE;
    InterlockedExchange(&m_lSettings, (1 << kRoomShift) | 29);
    LoadFilters();
    SetCtcAngle(0);
    TakeCtcSetting();
    Clear();
    return TRUE;
}

LONG CHeadphoneFir::SetRoomAngle(LONG RoomType, LONG AngleCode) {
    LONG room = RoomType == 0 ? 3 : (RoomType == 1 ? 2 : (RoomType == 2 ? 1 : 2));
    LONG code = QshHeadCodeIndex(AngleCode) >= 0 ? AngleCode : 24;
    InterlockedExchange(&m_lSettings, kPending | (room << kRoomShift) | code);
    return 1;
}

LONG CHeadphoneFir::GetRoom() const {
    LONG room = (ReadAcquire(&m_lSettings) >> kRoomShift) & kFieldMask;
    return room != 0 ? room : ROOMSIZE_UNDEFINED;
}

LONG CHeadphoneFir::GetAngle() const {
    LONG code = ReadAcquire(&m_lSettings) & kFieldMask;
    return code != 0 ? code : SPEAKERANGLE_UNDEFINED;
}

BOOLEAN CHeadphoneFir::IsPending() const {
    return (ReadAcquire(&m_lSettings) & kPending) != 0;
}

LONG CHeadphoneFir::LoadFilters() {
    // Taking the pending flag and the values it came with is one operation: a setting
    // published after it stays pending for the next block.
    LONG word = InterlockedAnd(&m_lSettings, ~kPending);
    LoadFrom((word >> kRoomShift) & kFieldMask, word & kFieldMask);
    return 1;
}

// Selects the tables by room and code (head table of the code; tail by the code's group).
// The bank's spectra are read where they lie. DISPATCH_LEVEL or below.
void CHeadphoneFir::LoadFrom(LONG Room, LONG Code) {
    m_lHeadParts = -1;
    m_lTailParts = -1;
    m_pHead = NULL;
    if (m_pBank == NULL) {
        return;
    }
    LONG parts = 0;
    const float* head = m_pBank->GetHeadSpectra(Room, Code);
    const float* tail = m_pBank->GetTailSpectra(Room, QshTailKind(Code), &parts);
    if (head == NULL || tail == NULL || parts < 1 || parts > HEADPHONEFIR_TAIL_PARTS) {
        return;
    }
    m_pHead = head;
    m_apTail[0] = tail;
    m_apTail[1] = tail + (SIZE_T)parts * HEADPHONEFIR_FFT;
    m_lHeadParts = HEADPHONEFIR_HEAD_PARTS;
    m_lTailParts = parts;
}

BOOLEAN CHeadphoneFir::PrepareFilters(const float* Head, LONG HeadCount, LONG HeadLength,
                                      const float* Tail, LONG TailCount, LONG TailLength) {
    m_lHeadParts = -1;
    m_lTailParts = -1;
    m_pHead = NULL;
    if (m_pPlan == NULL || Head == NULL || HeadCount != QSH_HEAD_FILTERS ||
        HeadLength != QSH_HEAD_LENGTH || TailCount != QSH_TAIL_FILTERS || TailLength < 0 ||
        TailLength % HEADPHONEFIR_N != 0 || TailLength > QSH_MAX_TAIL_LENGTH ||
        (TailLength > 0 && Tail == NULL)) {
        return FALSE;
    }
    for (LONG f = 0; f < QSH_HEAD_FILTERS; f++) {
        QshTransformPartitions(m_pPlan, Head + f * QSH_HEAD_LENGTH, QSH_HEAD_LENGTH,
                               m_afHead[f][0]);
    }
    for (LONG f = 0; f < QSH_TAIL_FILTERS; f++) {
        QshTransformPartitions(m_pPlan, Tail + (SIZE_T)f * TailLength, TailLength, m_afTail[f][0]);
    }
    m_pHead = m_afHead[0][0];
    m_apTail[0] = m_afTail[0][0];
    m_apTail[1] = m_afTail[1][0];
    m_lHeadParts = HEADPHONEFIR_HEAD_PARTS;
    m_lTailParts = TailLength / HEADPHONEFIR_N;
    return TRUE;
}

LONG CHeadphoneFir::SetCtcAngle(LONG Degrees) {
    if (Degrees == CTCANGLE_UNDEFINED) {
        return 1;
    }
    if (ReadAcquire(&m_lCtcRequest) != Degrees) {
        InterlockedExchange(&m_lCtcRequest, Degrees);
    }
    return 1;
}

// Puts a new crosstalk angle in force: the spectra of the canceller's mid and side taps
// (A + B and A - B), or crosstalk cancellation off. DISPATCH_LEVEL or below; no
// allocation.
void CHeadphoneFir::TakeCtcSetting() {
    LONG requested = ReadAcquire(&m_lCtcRequest);
    if (requested == m_lCtcAngle) {
        return;
    }
    m_lCtcAngle = requested;
    const float* a = NULL;
    const float* b = NULL;
    if (m_pBank != NULL && m_pPlan != NULL && m_pBank->GetCanceller(requested, &a, &b)) {
        // Each filter is one partition: its 256 taps and 256 zeros, transformed with 512
        // more zeros.
        float* mid = m_afCtcSpectra[0];
        float* side = m_afCtcSpectra[1];
        VectorZero(mid, HEADPHONEFIR_FFT);
        VectorZero(side, HEADPHONEFIR_FFT);
        VectorAdd(a, b, mid, QSH_CTC_TAPS);
        VectorSubtract(b, a, side, QSH_CTC_TAPS);
        RealFftForwardInPlace(mid, m_pPlan, NULL);
        RealFftForwardInPlace(side, m_pPlan, NULL);
        m_lCtcLength = QSH_CTC_TAPS;
    } else {
        m_lCtcLength = 1;
    }
    ResetCtcState();
}

// Silences the canceller's histories and the delay of the off state.
void CHeadphoneFir::ResetCtcState() {
    RtlZeroMemory(m_afCtcHistory, sizeof(m_afCtcHistory));
    RtlZeroMemory(m_afDelay, sizeof(m_afDelay));
}

void CHeadphoneFir::Clear() {
    RtlZeroMemory(m_afCurrent, sizeof(m_afCurrent));
    RtlZeroMemory(m_afHistory, sizeof(m_afHistory));
    RtlZeroMemory(m_afInputSpectra, sizeof(m_afInputSpectra));
    RtlZeroMemory(m_afTailRing, sizeof(m_afTailRing));
    RtlZeroMemory(m_afAccumulator, sizeof(m_afAccumulator));
    RtlZeroMemory(m_afFade, sizeof(m_afFade));
    m_lHeadIndex = 0;
    m_lTailIndex = 0;
    ResetCtcState();
}

void CHeadphoneFir::Process(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames) {
    if (Out == NULL || OutCount < 1 || Frames < 1) {
        return;
    }
    BOOLEAN valid = m_bReady && OutCount == 2 && Out[0] != NULL && Out[1] != NULL &&
                    Out[0] != Out[1] && In != NULL &&
                    (InCount == 2 || InCount == 6 || InCount == 8) && Frames == HEADPHONEFIR_N;
    for (LONG c = 0; valid && c < InCount; c++) {
        valid = In[c] != NULL;
    }
    if (!valid) {
        for (LONG c = 0; c < OutCount && c < QSH_MAX_CHANNELS; c++) {
            if (Out[c] != NULL) {
                VectorZero(Out[c], Frames);
            }
        }
        return;
    }

    TakeCtcSetting();
    ProcessBlock(Out, In, InCount, FALSE);
    if (IsPending()) {
        // The new filters render the same block again; the block fades linearly from the
        // old rendering to the new one.
        LoadFilters();
        float* fade[2] = {m_afFade[0], m_afFade[1]};
        ProcessBlock(fade, In, InCount, TRUE);
        const float n = (float)HEADPHONEFIR_N;
        for (LONG c = 0; c < 2; c++) {
            float* out = Out[c];
            const float* next = m_afFade[c];
            for (LONG i = 0; i < HEADPHONEFIR_N; i++) {
                out[i] = ((float)i / n) * next[i] + ((float)(HEADPHONEFIR_N - i) / n) * out[i];
            }
        }
    }
    ApplyCtc(Out);
}

// The five inputs of a block: the fronts with the LFE, the centre, and the surrounds
// with the backs folded in (8 channels).
void CHeadphoneFir::FoldInputs(float** In, LONG InCount) {
    if (InCount == 2) {
        VectorCopy(In[0], m_afCurrent[0], HEADPHONEFIR_N);
        VectorCopy(In[1], m_afCurrent[1], HEADPHONEFIR_N);
        return;
    }
    VectorAdd(In[0], In[3], m_afCurrent[0], HEADPHONEFIR_N);
    VectorAdd(In[1], In[3], m_afCurrent[1], HEADPHONEFIR_N);
    VectorCopy(In[2], m_afCurrent[2], HEADPHONEFIR_N);
    if (InCount == 8) {
        for (LONG i = 0; i < HEADPHONEFIR_N; i++) {
            float sl = In[4][i];
            float sr = In[5][i];
            m_afCurrent[3][i] = kFoldSame * sl + kFoldOther * sr + In[6][i];
            m_afCurrent[4][i] = kFoldOther * sl + kFoldSame * sr + In[7][i];
        }
    } else {
        VectorCopy(In[4], m_afCurrent[3], HEADPHONEFIR_N);
        VectorCopy(In[5], m_afCurrent[4], HEADPHONEFIR_N);
    }
}

// One pass of the convolution. The first pass takes the block in: the tail ring's slot
// receives the sum of the spectra of two blocks ago (still in the head ring's slot),
// then each input's window (previous block, this block) is transformed into that slot.
// A second pass renders the same block with other filters: it steps the rings forward
// again to where the first pass found them and transforms nothing. Both step back at
// the end. DISPATCH_LEVEL or below.
void CHeadphoneFir::ProcessBlock(float** Out, float** In, LONG InCount, BOOLEAN SecondPass) {
    const LONG inputs = InputsUsed(InCount);
    if (!SecondPass) {
        const LONG d = m_lHeadIndex;
        float* tail = m_afTailRing[m_lTailIndex];
        VectorCopy(m_afInputSpectra[0][d], tail, HEADPHONEFIR_FFT);
        for (LONG k = 1; k < inputs; k++) {
            VectorAddInPlace(m_afInputSpectra[k][d], tail, HEADPHONEFIR_FFT);
        }
        FoldInputs(In, InCount);
        for (LONG k = 0; k < inputs; k++) {
            float* x = m_afInputSpectra[k][d];
            VectorCopy(m_afHistory[k], x, HEADPHONEFIR_N);
            VectorCopy(m_afCurrent[k], x + HEADPHONEFIR_N, HEADPHONEFIR_N);
            VectorCopy(m_afCurrent[k], m_afHistory[k], HEADPHONEFIR_N);
            RealFftForwardInPlace(x, m_pPlan, NULL);
            QshPackedToSplit(x);
        }
    } else {
        m_lHeadIndex = (m_lHeadIndex + 1) % HEADPHONEFIR_HEAD_PARTS;
        m_lTailIndex = (m_lTailIndex + 1) % HEADPHONEFIR_TAIL_PARTS;
    }

    const LONG d = m_lHeadIndex;
    const LONG s = m_lTailIndex;
    if (m_pHead == NULL || m_lHeadParts < 1 || m_lTailParts < 0) {
        VectorZero(Out[0], HEADPHONEFIR_N);
        VectorZero(Out[1], HEADPHONEFIR_N);
    } else {
        float* left = m_afAccumulator[0];
        float* right = m_afAccumulator[1];
        VectorZero(left, HEADPHONEFIR_FFT);
        VectorZero(right, HEADPHONEFIR_FFT);
        for (LONG j = 0; j < m_lHeadParts; j++) {
            const LONG slot = (d + j) % HEADPHONEFIR_HEAD_PARTS;
            for (LONG k = 0; k < inputs; k++) {
                const float* h =
                    m_pHead + ((SIZE_T)2 * k * HEADPHONEFIR_HEAD_PARTS + j) * HEADPHONEFIR_FFT;
                MultiplyAccumulate2(m_afInputSpectra[k][slot], h,
                                    h + HEADPHONEFIR_HEAD_PARTS * HEADPHONEFIR_FFT, left, right);
            }
        }
        for (LONG l = 0; l < m_lTailParts; l++) {
            const LONG slot = (s + l) % HEADPHONEFIR_TAIL_PARTS;
            MultiplyAccumulate2(m_afTailRing[slot], m_apTail[0] + (SIZE_T)l * HEADPHONEFIR_FFT,
                                m_apTail[1] + (SIZE_T)l * HEADPHONEFIR_FFT, left, right);
        }
        QshSplitToPacked(left);
        QshSplitToPacked(right);
        RealFftInverseInPlace(left, m_pPlan, NULL);
        RealFftInverseInPlace(right, m_pPlan, NULL);
        VectorMulConst(left + HEADPHONEFIR_N, 2.0f, Out[0], HEADPHONEFIR_N);
        VectorMulConst(right + HEADPHONEFIR_N, 2.0f, Out[1], HEADPHONEFIR_N);
    }
    m_lHeadIndex = (d + HEADPHONEFIR_HEAD_PARTS - 1) % HEADPHONEFIR_HEAD_PARTS;
    m_lTailIndex = (s + HEADPHONEFIR_TAIL_PARTS - 1) % HEADPHONEFIR_TAIL_PARTS;
}

// Crosstalk cancellation in place on both outputs: mid and side through their filters
// (overlap-save: the previous block and this one, transformed, times the filter,
// transformed back, the second half kept), L = (mid' + side') / 2, R = (mid' - side') / 2;
// when off, both outputs delayed by 255 samples. DISPATCH_LEVEL or below.
void CHeadphoneFir::ApplyCtc(float** Out) {
    float* left = Out[0];
    float* right = Out[1];
    if (m_lCtcLength == QSH_CTC_TAPS) {
        float* mid = m_afCtcWork[0];
        float* side = m_afCtcWork[1];
        VectorCopy(m_afCtcHistory[0], mid, HEADPHONEFIR_N);
        VectorCopy(m_afCtcHistory[1], side, HEADPHONEFIR_N);
        VectorAdd(left, right, mid + HEADPHONEFIR_N, HEADPHONEFIR_N);
        VectorSubtract(right, left, side + HEADPHONEFIR_N, HEADPHONEFIR_N);
        VectorCopy(mid + HEADPHONEFIR_N, m_afCtcHistory[0], HEADPHONEFIR_N);
        VectorCopy(side + HEADPHONEFIR_N, m_afCtcHistory[1], HEADPHONEFIR_N);
        for (LONG k = 0; k < 2; k++) {
            RealFftForwardInPlace(m_afCtcWork[k], m_pPlan, NULL);
            PackedSpectrumMultiply(m_afCtcWork[k], m_afCtcSpectra[k], m_afCtcWork[k],
                                   HEADPHONEFIR_FFT);
            RealFftInverseInPlace(m_afCtcWork[k], m_pPlan, NULL);
        }
        const float* m = mid + HEADPHONEFIR_N;
        const float* d = side + HEADPHONEFIR_N;
        for (LONG i = 0; i < HEADPHONEFIR_N; i++) {
            left[i] = 0.5f * (m[i] + d[i]);
            right[i] = 0.5f * (m[i] - d[i]);
        }
        return;
    }
    for (LONG c = 0; c < 2; c++) {
        float* delay = m_afDelay[c];
        VectorCopy(Out[c], delay + HEADPHONEFIR_CTC_DELAY, HEADPHONEFIR_N);
        VectorCopy(delay, Out[c], HEADPHONEFIR_N);
        VectorCopy(delay + HEADPHONEFIR_N, delay, HEADPHONEFIR_CTC_DELAY);
    }
}
