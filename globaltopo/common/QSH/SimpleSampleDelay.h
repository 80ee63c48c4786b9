// CSimpleSampleDelay: delays a channel by a fixed number of samples, one block at a
// time. The buffer keeps the last Delay samples before the newest block followed by
// that block; after a Push its first Count samples are the input of Delay samples ago.
#pragma once
#include "../dsp/DspPoolObject.h"
#include "QshTypes.h"

class CSimpleSampleDelay : public CDspPoolObject {
public:
    // Allocates Delay + BlockSize floats of silence (tag "QSHP"). PASSIVE_LEVEL or
    // DISPATCH_LEVEL. A delay below 0, a block size below 1 or a failed allocation leave
    // the object invalid: Push then takes nothing.
    CSimpleSampleDelay(LONG Delay, LONG BlockSize);
    ~CSimpleSampleDelay();

    CSimpleSampleDelay(const CSimpleSampleDelay&) = delete;
    CSimpleSampleDelay& operator=(const CSimpleSampleDelay&) = delete;

    // Takes Count new samples and returns Count; GetOutput then holds the Count samples
    // of Delay samples earlier. Blocks of any size up to the block size may follow each
    // other. Returns 0, changing nothing, when invalid, for a null pointer, or for a
    // Count below 1 or above the block size. Any IRQL.
    LONG Push(const float* Data, LONG Count);

    const float* GetOutput() const { return m_pfBuffer; }
    BOOLEAN IsValid() const { return m_bValid; }

private:
    BOOLEAN m_bValid;
    float* m_pfBuffer;
    LONG m_nBufSize;
    LONG m_lDelay;
    LONG m_lLastCount; // samples of the previous push, which sit behind its Delay
};
