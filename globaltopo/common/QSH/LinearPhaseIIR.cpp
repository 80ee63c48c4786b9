// CLinearPhaseIIR: forward, reverse, backward, reverse.
#include "LinearPhaseIIR.h"
#include "../dsp/DspVector.h"

CLinearPhaseIIR::CLinearPhaseIIR()
    : m_lBlockLimit(LINEAR_PHASE_LIMIT), m_lHistory(LINEAR_PHASE_HISTORY), m_pForward(NULL),
      m_pBackward(NULL) {
    RtlZeroMemory(m_afA, sizeof(m_afA));
    RtlZeroMemory(m_afC, sizeof(m_afC));
}

CLinearPhaseIIR::~CLinearPhaseIIR() {
    FreeFilters();
}

void CLinearPhaseIIR::FreeFilters() {
    if (m_pForward != NULL) {
        delete m_pForward;
        m_pForward = NULL;
    }
    if (m_pBackward != NULL) {
        delete m_pBackward;
        m_pBackward = NULL;
    }
}

BOOLEAN CLinearPhaseIIR::SetFilters(LONG Factor) {
    FreeFilters();
    RtlZeroMemory(m_afA, sizeof(m_afA));
    m_pForward = new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(Factor);
    m_pBackward = new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(Factor);
    if (m_pForward == NULL || m_pBackward == NULL) {
        FreeFilters();
        return FALSE;
    }
    return TRUE;
}

void CLinearPhaseIIR::Process(float* Dst, const float* Src, LONG Len) {
    CLinearPhaseIIR* self = this;
    ProcessChannels(&self, &Dst, &Src, 1, Len);
}

// Forward into A after its history; backward over all of A, from its newest sample to its
// oldest (the same as reversing A, filtering and reversing back), into C; C's first Len
// samples are the input of 64 samples ago. The first 64 backward outputs of a block
// (those for A's newest samples) only bring the backward filter up to speed.
void CLinearPhaseIIR::ProcessChannels(CLinearPhaseIIR* const* Filters, float* const* Dst,
                                      const float* const* Src, LONG Count, LONG Len) {
    if (Filters == NULL || Dst == NULL || Src == NULL || Len < 1) {
        return;
    }
    CLinearPhaseIIR* run[QSH_MAX_CHANNELS];
    CAntiAliasIir* forward[QSH_MAX_CHANNELS];
    CAntiAliasIir* backward[QSH_MAX_CHANNELS];
    float* a[QSH_MAX_CHANNELS];
    const float* aIn[QSH_MAX_CHANNELS];
    float* c[QSH_MAX_CHANNELS];
    float* dst[QSH_MAX_CHANNELS];
    const float* src[QSH_MAX_CHANNELS];
    LONG n = 0;
    for (LONG k = 0; k < Count && k < QSH_MAX_CHANNELS; k++) {
        CLinearPhaseIIR* f = Filters[k];
        if (f == NULL || Dst[k] == NULL || Src[k] == NULL) {
            continue;
        }
        if (Len > f->m_lBlockLimit || f->m_pForward == NULL || f->m_pBackward == NULL) {
            VectorZero(Dst[k], Len);
            continue;
        }
        run[n] = f;
        forward[n] = f->m_pForward;
        backward[n] = f->m_pBackward;
        a[n] = f->m_afA + f->m_lHistory;
        aIn[n] = f->m_afA;
        c[n] = f->m_afC;
        dst[n] = Dst[k];
        src[n] = Src[k];
        n++;
    }
    if (n == 0) {
        return;
    }
    const LONG h = LINEAR_PHASE_HISTORY;
    CAntiAliasIir::FilterChannels(forward, a, src, n, Len, FALSE);
    CAntiAliasIir::FilterChannels(backward, c, aIn, n, h + Len, TRUE);
    for (LONG k = 0; k < n; k++) {
        VectorCopy(run[k]->m_afC, dst[k], Len);
        VectorCopy(run[k]->m_afA + Len, run[k]->m_afA, h);
    }
}
