// CHeadphoneFilterBank: the headphone filter's tables, computed once from their models
// (HeadphoneModels.h) and shared by every headphone filter alive: the partition spectra
// of the 27 head tables and 9 tail tables, ready for the overlap-save convolution, and
// the 5 pairs of crosstalk tables. The first Acquire builds it (a few milliseconds), the
// last Release frees it; about 3 MB of non-paged pool under "HFIR".
#pragma once
#include "../dsp/DspPoolObject.h"
#include "HeadphoneModels.h"

class CHeadphoneFilterBank : public CDspPoolObject {
public:
    // The shared bank with one more reference, built when none exists. PASSIVE_LEVEL.
    // Null when the pool fails.
    static CHeadphoneFilterBank* Acquire();

    // Gives back a reference from Acquire; the last one frees the bank. PASSIVE_LEVEL or
    // DISPATCH_LEVEL. Null is ignored.
    static void Release(CHeadphoneFilterBank* Bank);

    // The spectra of a room's head table for a code: 10 filters x 2 partitions x 1024
    // floats. Null for a room or code outside the tables.
    const float* GetHeadSpectra(LONG Room, LONG Code) const;

    // The spectra of a room's tail table of a kind: 2 filters x *Partitions x 1024 floats.
    // Null (and 0 partitions) outside the tables.
    const float* GetTailSpectra(LONG Room, LONG Kind, LONG* Partitions) const;

    // Crosstalk tables A and B (256 taps each) of an angle in degrees; FALSE (both null)
    // for an angle without tables.
    BOOLEAN GetCanceller(LONG Degrees, const float** A, const float** B) const;

private:
    CHeadphoneFilterBank();
    ~CHeadphoneFilterBank();
    BOOLEAN Build();

    LONG m_lReferences;
    float* m_pfData;
    SIZE_T m_TailOffset[QSH_ROOMS][QSH_TAIL_KINDS]; // in floats from m_pfData
    SIZE_T m_CancellerOffset;
};
