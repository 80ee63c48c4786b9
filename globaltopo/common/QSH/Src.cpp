// CSrc: rates, filters, decimation and interpolation.
#include "Src.h"
#include "../dsp/DspSample.h"
#include "../dsp/DspVector.h"

// Only records the rates and the filter mode. m_bReady starts FALSE, so DownChannels and
// UpChannels give this converter's channel silence until Init succeeds.
CSrc::CSrc(LONG InternalRate, LONG StreamRate, LONG LinearPhase)
    : m_lInternalRate(InternalRate), m_lStreamRate(StreamRate), m_lDirection(0), m_lFactor(1),
      m_lOutLength(0), m_lDownPhase(0), m_lUpPhase(0), m_pDownFilter(NULL), m_pUpFilter(NULL),
      m_pDownIir(NULL), m_pUpIir(NULL), m_lLinearPhase(LinearPhase), m_bReady(FALSE) {}

CSrc::~CSrc() {
    FreeFilters();
}

// Each pointer is set to NULL after its delete. Init can then run again, and the destructor can
// follow a failed Init, without freeing anything twice. Both filter pairs are checked whichever
// mode built them.
void CSrc::FreeFilters() {
    if (m_pDownFilter != NULL) {
        delete m_pDownFilter;
        m_pDownFilter = NULL;
    }
    if (m_pUpFilter != NULL) {
        delete m_pUpFilter;
        m_pUpFilter = NULL;
    }
    if (m_pDownIir != NULL) {
        delete m_pDownIir;
        m_pDownIir = NULL;
    }
    if (m_pUpIir != NULL) {
        delete m_pUpIir;
        m_pUpIir = NULL;
    }
}

// Init may be called again: it drops the previous filters and restarts both phases at 0, so the
// next block is treated as the start of a new stream.
BOOLEAN CSrc::Init() {
    FreeFilters();
    m_bReady = FALSE;
    m_lDownPhase = 0;
    m_lUpPhase = 0;
    if (m_lInternalRate < 1 || m_lStreamRate < 1) {
        return FALSE;
    }
    // For example, a stream at 96000 against 44100 gives direction 1 and factor 2 (96000 / 44100
    // truncated). A stream at 8000 gives direction -1 and factor 5. A stream at 48000 gives
    // direction 1 and factor 1.
    if (m_lStreamRate > m_lInternalRate) {
        m_lDirection = 1;
        m_lFactor = m_lStreamRate / m_lInternalRate;
    } else if (m_lStreamRate < m_lInternalRate) {
        m_lDirection = -1;
        m_lFactor = m_lInternalRate / m_lStreamRate;
    } else {
        m_lDirection = 0;
        m_lFactor = 1;
    }
    // Filters are built whenever the rates differ, even when truncation leaves a factor of 1. Only
    // equal rates build none, and FilterChannels then just copies.
    if (m_lDirection != 0) {
        if (m_lLinearPhase != 0) {
            m_pDownFilter = new (NonPagedPoolNx, QSH_POOL_TAG) CLinearPhaseIIR();
            m_pUpFilter = new (NonPagedPoolNx, QSH_POOL_TAG) CLinearPhaseIIR();
            // A partial failure is undone by FreeFilters, so the object never keeps one
            // direction's filter without the other, and m_bReady stays FALSE.
            if (m_pDownFilter == NULL || m_pUpFilter == NULL ||
                !m_pDownFilter->SetFilters(m_lFactor) || !m_pUpFilter->SetFilters(m_lFactor)) {
                FreeFilters();
                return FALSE;
            }
        } else {
            m_pDownIir = new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(m_lFactor);
            m_pUpIir = new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(m_lFactor);
            if (m_pDownIir == NULL || m_pUpIir == NULL) {
                FreeFilters();
                return FALSE;
            }
        }
    }
    m_bReady = TRUE;
    return TRUE;
}

// The most samples at the higher rate that one call may take.
LONG CSrc::Limit() const {
    return m_lLinearPhase != 0 ? LINEAR_PHASE_LIMIT : QSH_SRC_WORK;
}

// Converters whose filters can run side by side.
BOOLEAN CSrc::SameKind(const CSrc* Other) const {
    // Equal direction, factor and mode mean FilterChannels takes the same branch and the same
    // filter class for every channel of a group, so one batched call can serve them all.
    return m_lDirection == Other->m_lDirection && m_lFactor == Other->m_lFactor &&
           (m_lLinearPhase != 0) == (Other->m_lLinearPhase != 0);
}

// The downward or upward filters of converters of one kind, at the higher rate.
void CSrc::FilterChannels(CSrc* const* Converters, BOOLEAN Downward, float* const* Dst,
                          const float* const* Src, LONG Count, LONG Len) {
    // The branch is chosen from the first converter alone; DownChannels and UpChannels only pass
    // converters that are SameKind with it.
    const CSrc* first = Converters[0];
    if (first->m_lDirection == 0) {
        for (LONG k = 0; k < Count; k++) {
            // With factor 1 downward, the target is the destination itself, so an in-place call
            // needs no copy.
            if (Dst[k] != Src[k]) {
                VectorCopy(Src[k], Dst[k], Len);
            }
        }
    } else if (first->m_lLinearPhase != 0) {
        CLinearPhaseIIR* filters[QSH_MAX_CHANNELS];
        for (LONG k = 0; k < Count; k++) {
            filters[k] = Downward ? Converters[k]->m_pDownFilter : Converters[k]->m_pUpFilter;
        }
        CLinearPhaseIIR::ProcessChannels(filters, Dst, Src, Count, Len);
    } else {
        CAntiAliasIir* filters[QSH_MAX_CHANNELS];
        for (LONG k = 0; k < Count; k++) {
            filters[k] = Downward ? Converters[k]->m_pDownIir : Converters[k]->m_pUpIir;
        }
        CAntiAliasIir::FilterChannels(filters, Dst, Src, Count, Len, FALSE);
    }
}

// A one-channel group, so the limits, silence and phase handling are those of DownChannels.
void CSrc::Down(float* Dst, const float* Src, LONG Len) {
    CSrc* self = this;
    DownChannels(&self, &Dst, &Src, 1, Len);
}

void CSrc::Up(float* Dst, const float* Src, LONG Len) {
    CSrc* self = this;
    UpChannels(&self, &Dst, &Src, 1, Len);
}

// Filter at the higher rate (straight into the destination when the factor is 1), then
// keep every factor-th sample. A channel outside the limits, or of another kind than the
// first, is silenced or converted on its own.
void CSrc::DownChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src,
                        LONG Count, LONG Len) {
    if (Converters == NULL || Dst == NULL || Src == NULL || Len < 1) {
        return;
    }
    CSrc* group[QSH_MAX_CHANNELS];
    float* target[QSH_MAX_CHANNELS];
    float* dst[QSH_MAX_CHANNELS];
    const float* src[QSH_MAX_CHANNELS];
    LONG n = 0;
    // Channels past the eighth are ignored, and a channel with a null converter or buffer is
    // skipped with its Dst left untouched.
    for (LONG k = 0; k < Count && k < QSH_MAX_CHANNELS; k++) {
        CSrc* c = Converters[k];
        if (c == NULL || Dst[k] == NULL || Src[k] == NULL) {
            continue;
        }
        // Example: with factor 2, a Len of 1025 is not a multiple, so Dst gets 512 zeros. With the
        // linear-phase limit, a Len of 2048 gets 1024 zeros.
        if (!c->m_bReady || Len % c->m_lFactor != 0 || Len > c->Limit()) {
            if (Len / c->m_lFactor > 0) {
                VectorZero(Dst[k], Len / c->m_lFactor);
            }
            continue;
        }
        // A channel of another kind than the first is converted at once by a recursive one-channel
        // call, where it is its own group[0].
        if (n > 0 && !group[0]->SameKind(c)) {
            DownChannels(&Converters[k], &Dst[k], &Src[k], 1, Len);
            continue;
        }
        group[n] = c;
        dst[n] = Dst[k];
        src[n] = Src[k];
        // With factor 1 the filter writes straight into Dst. Otherwise it writes into the
        // converter's m_afWork, which holds QSH_SRC_WORK floats, the most Limit ever allows.
        target[n] = c->m_lFactor == 1 ? Dst[k] : c->m_afWork;
        n++;
    }
    if (n == 0) {
        return;
    }
    FilterChannels(group, TRUE, target, src, n, Len);
    for (LONG k = 0; k < n; k++) {
        CSrc* c = group[k];
        if (c->m_lFactor != 1) {
            int length = 0;
            int phase = c->m_lDownPhase;
            // The phase is written back so that the next block continues the decimation where this
            // one stopped.
            VectorSampleDown(c->m_afWork, Len, dst[k], &length, c->m_lFactor, &phase);
            c->m_lDownPhase = phase;
        }
        // Example: Len 1024 with factor 2 gives 512.
        c->m_lOutLength = Len / c->m_lFactor;
    }
}

// Zero-stuff into the work buffer (not needed with a factor of 1), filter at the higher
// rate into the destination, and restore the level the zeros took.
void CSrc::UpChannels(CSrc* const* Converters, float* const* Dst, const float* const* Src,
                      LONG Count, LONG Len) {
    if (Converters == NULL || Dst == NULL || Src == NULL || Len < 1) {
        return;
    }
    CSrc* group[QSH_MAX_CHANNELS];
    float* dst[QSH_MAX_CHANNELS];
    const float* source[QSH_MAX_CHANNELS];
    LONG n = 0;
    for (LONG k = 0; k < Count && k < QSH_MAX_CHANNELS; k++) {
        CSrc* c = Converters[k];
        if (c == NULL || Dst[k] == NULL || Src[k] == NULL) {
            continue;
        }
        // Computed in 64 bits so that Len * factor cannot overflow before the limit check.
        // Example: with linear phase and factor 2, a Len of 600 wants 1200 > 1024, so 1200 zeros
        // are written.
        const LONG64 wanted = (LONG64)Len * c->m_lFactor;
        if (!c->m_bReady || wanted > c->Limit()) {
            RtlZeroMemory(Dst[k], (SIZE_T)wanted * sizeof(float));
            continue;
        }
        if (n > 0 && !group[0]->SameKind(c)) {
            UpChannels(&Converters[k], &Dst[k], &Src[k], 1, Len);
            continue;
        }
        if (c->m_lFactor != 1) {
            int length = 0;
            int phase = c->m_lUpPhase;
            VectorSampleUp(Src[k], Len, c->m_afWork, &length, c->m_lFactor, &phase);
            source[n] = c->m_afWork;
        } else {
            source[n] = Src[k];
        }
        group[n] = c;
        dst[n] = Dst[k];
        n++;
    }
    if (n == 0) {
        return;
    }
    // Every channel in the group shares group[0]'s factor, since SameKind held for each.
    const LONG out = Len * group[0]->m_lFactor;
    FilterChannels(group, FALSE, dst, source, n, out);
    for (LONG k = 0; k < n; k++) {
        if (group[k]->m_lFactor != 1) {
            // Zero-stuffing by factor 2 leaves half the samples at zero, which halves the level;
            // multiplying by 2 restores it.
            VectorMulConstInPlace((float)group[k]->m_lFactor, dst[k], out);
        }
        group[k]->m_lOutLength = out;
    }
}
