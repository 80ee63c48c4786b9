// CSimpleSampleDelay: one move and one copy per block.
#include "SimpleSampleDelay.h"

CSimpleSampleDelay::CSimpleSampleDelay(LONG Delay, LONG BlockSize)
    : m_bValid(FALSE), m_pfBuffer(NULL), m_nBufSize(0), m_lDelay(0), m_lLastCount(0) {
    if (Delay < 0 || BlockSize < 1 || Delay > 0x1000000 || BlockSize > 0x1000000) {
        return;
    }
    SIZE_T bytes = (SIZE_T)(Delay + BlockSize) * sizeof(float);
    m_pfBuffer = (float*)ExAllocatePoolWithTag(NonPagedPoolNx, bytes, QSH_POOL_TAG);
    if (m_pfBuffer == NULL) {
        return;
    }
    RtlZeroMemory(m_pfBuffer, bytes);
    m_nBufSize = BlockSize;
    m_lDelay = Delay;
    m_bValid = TRUE;
}

CSimpleSampleDelay::~CSimpleSampleDelay() {
    if (m_pfBuffer != NULL) {
        ExFreePoolWithTag(m_pfBuffer, QSH_POOL_TAG);
        m_pfBuffer = NULL;
    }
}

LONG CSimpleSampleDelay::Push(const float* Data, LONG Count) {
    if (!m_bValid || Data == NULL || Count < 1 || Count > m_nBufSize) {
        return 0;
    }
    // The newest Delay samples sit behind the previous block's first samples; they move
    // to the front, and the new block follows them.
    RtlMoveMemory(m_pfBuffer, m_pfBuffer + m_lLastCount, (SIZE_T)m_lDelay * sizeof(float));
    RtlCopyMemory(m_pfBuffer + m_lDelay, Data, (SIZE_T)Count * sizeof(float));
    m_lLastCount = Count;
    return Count;
}
