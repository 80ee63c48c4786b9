// CDspSrcBase: buffer ownership shared by every stage of the conversion chain.
#include "DspSrcBase.h"

CDspSrcBase::CDspSrcBase() : m_lCapacity(0), m_bUpward(FALSE), m_bBuffersAllocated(FALSE) {
    for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
        m_apUpState[c] = NULL;
        m_apDownState[c] = NULL;
        m_apFilterState[c] = NULL;
        m_apBuffer[c] = NULL;
        m_alPosition[c] = 0;
    }
}

CDspSrcBase::~CDspSrcBase() {
    FreeBuffers();
}

// Frees whatever per-channel memory exists and forgets the filter states built in it.
void CDspSrcBase::FreeBuffers() {
    for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
        if (m_apDownState[c] != NULL) {
            ExFreePoolWithTag(m_apDownState[c], DSP_SRC_BUFFER_TAG);
            m_apDownState[c] = NULL;
        }
        if (m_apUpState[c] != NULL) {
            ExFreePoolWithTag(m_apUpState[c], DSP_SRC_BUFFER_TAG);
            m_apUpState[c] = NULL;
        }
        if (m_apBuffer[c] != NULL) {
            ExFreePoolWithTag(m_apBuffer[c], DSP_SRC_BUFFER_TAG);
            m_apBuffer[c] = NULL;
        }
        m_apFilterState[c] = NULL;
        m_alPosition[c] = 0;
    }
    m_bBuffersAllocated = FALSE;
}

// Allocates, for each of the 8 channels, the down-state area, the up-state area and the
// output buffer. PASSIVE_LEVEL. On failure frees what it allocated and returns FALSE.
BOOLEAN CDspSrcBase::AllocateBuffers() {
    if (m_bBuffersAllocated) {
        return FALSE;
    }
    int upBytes = GetUpStateSize();
    int downBytes = GetDownStateSize();
    if (upBytes <= 0 || downBytes <= 0) {
        return FALSE;
    }
    m_lCapacity = DSP_SRC_BUFFER_CAPACITY;
    for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
        m_apDownState[c] =
            (UCHAR*)ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)downBytes, DSP_SRC_BUFFER_TAG);
        m_apUpState[c] =
            (UCHAR*)ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)upBytes, DSP_SRC_BUFFER_TAG);
        m_apBuffer[c] = (float*)ExAllocatePoolWithTag(
            NonPagedPoolNx, DSP_SRC_BUFFER_CAPACITY * sizeof(float), DSP_SRC_BUFFER_TAG);
        if (m_apDownState[c] == NULL || m_apUpState[c] == NULL || m_apBuffer[c] == NULL) {
            FreeBuffers();
            return FALSE;
        }
        m_alPosition[c] = 0;
    }
    m_bBuffersAllocated = TRUE;
    return TRUE;
}

void CDspSrcBase::ZeroPositions() {
    for (int c = 0; c < DSP_SRC_CHANNELS; c++) {
        m_alPosition[c] = 0;
    }
}

float* CDspSrcBase::GetBuffer(int Channel) const {
    return ValidChannel(Channel) ? m_apBuffer[Channel] : NULL;
}

int CDspSrcBase::GetPosition(int Channel) const {
    return ValidChannel(Channel) ? m_alPosition[Channel] : 0;
}

// Drops the oldest Count samples of a channel's buffer. Any IRQL; no allocation.
void CDspSrcBase::Consume(int Channel, int Count) {
    if (!ValidChannel(Channel) || m_apBuffer[Channel] == NULL || Count <= 0) {
        return;
    }
    LONG held = m_alPosition[Channel];
    if (Count >= held) {
        m_alPosition[Channel] = 0;
        return;
    }
    RtlMoveMemory(m_apBuffer[Channel], m_apBuffer[Channel] + Count,
                  (SIZE_T)(held - Count) * sizeof(float));
    m_alPosition[Channel] = held - Count;
}

// Copies samples in behind what the channel holds. Any IRQL; no allocation. Returns
// the number copied, less than Count when the buffer fills.
int CDspSrcBase::Append(int Channel, const float* Samples, int Count) {
    if (!ValidChannel(Channel) || m_apBuffer[Channel] == NULL || Samples == NULL || Count <= 0) {
        return 0;
    }
    int room = m_lCapacity - m_alPosition[Channel];
    int n = Count < room ? Count : room;
    if (n > 0) {
        RtlCopyMemory(m_apBuffer[Channel] + m_alPosition[Channel], Samples,
                      (SIZE_T)n * sizeof(float));
        m_alPosition[Channel] += n;
    }
    return n;
}

int CDspSrcBase::Advance(int Channel, int Count) {
    if (!ValidChannel(Channel) || m_apBuffer[Channel] == NULL || Count <= 0) {
        return 0;
    }
    int room = m_lCapacity - m_alPosition[Channel];
    int n = Count < room ? Count : room;
    m_alPosition[Channel] += n;
    return n;
}
