// CLinearPhaseIIR: an approximately zero-phase low-pass made of two CAntiAliasIir runs,
// one forward and one backward over each block and the 64 samples before it. The
// result is the input low-passed twice (the magnitude squared) and delayed by 64
// samples; the backward pass starts each block 64 samples early, where the filter's
// response to what it carried over from the previous block has died away (the poles
// lie within 0.63 of the origin, and 0.63^64 is about 1e-13).
#pragma once
#include "AntiAliasIir.h"

#define LINEAR_PHASE_HISTORY 64
#define LINEAR_PHASE_LIMIT   EachChannelSampleCntMax
#define LINEAR_PHASE_BUFFER  (LINEAR_PHASE_LIMIT + LINEAR_PHASE_HISTORY)

class CLinearPhaseIIR : public CDspPoolObject {
public:
    // No filters until SetFilters. Any IRQL.
    CLinearPhaseIIR();
    ~CLinearPhaseIIR();

    CLinearPhaseIIR(const CLinearPhaseIIR&) = delete;
    CLinearPhaseIIR& operator=(const CLinearPhaseIIR&) = delete;

    // Replaces both filters with new ones for Factor and silences the history.
    // PASSIVE_LEVEL or DISPATCH_LEVEL (non-paged pool). FALSE when an allocation fails;
    // Process then gives silence.
    BOOLEAN SetFilters(LONG Factor);

    // Filters Len samples from Src into Dst (which may be Src): Dst is the input of 64
    // samples earlier, filtered forward and backward. Any IRQL; no allocation. Len above
    // 1024 or missing filters give Len samples of silence; Len below 1 does nothing.
    void Process(float* Dst, const float* Src, LONG Len);

    // Process on Count channels (up to 8) at once, each with its own filter; the
    // channels' recursions run side by side. A null filter or pointer is skipped.
    static void ProcessChannels(CLinearPhaseIIR* const* Filters, float* const* Dst,
                                const float* const* Src, LONG Count, LONG Len);

private:
    void FreeFilters();

    LONG m_lBlockLimit;
    LONG m_lHistory;
    CAntiAliasIir* m_pForward;
    CAntiAliasIir* m_pBackward;
    float m_afA[LINEAR_PHASE_BUFFER]; // forward output after 64 samples of history
    float m_afC[LINEAR_PHASE_BUFFER]; // A filtered backward, from its end to its start
};
