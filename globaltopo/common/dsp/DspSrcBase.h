// CDspSrcBase: the stage base of the conversion chain. Each stage keeps, per channel
// (up to 8), an upward and a downward filter-state area, the filter state built in one
// of them, and an output buffer of 7680 floats whose position says how many samples it
// holds. Process appends to the buffer; the owner drains it (Consume).
#pragma once
#include "DspPoolObject.h"
#include "DspTypes.h"
#include "DspFir.h"

// Pool tag of the stage buffers: "SRCX" in memory.
#define DSP_SRC_BUFFER_TAG 'XCRS'
// Pool tag of the stage objects, the chain's work area and its channel conversion:
// "DSPS" in memory.
#define DSP_STAGE_TAG 'SPSD'

#define DSP_SRC_CHANNELS        MAX_SOFTWARE_DSP_PROCESS_CHANNELS
#define DSP_SRC_BUFFER_CAPACITY 7680

class CDspSrcBase : public CDspPoolObject {
public:
    CDspSrcBase();
    virtual ~CDspSrcBase();

    CDspSrcBase(const CDspSrcBase&) = delete;
    CDspSrcBase& operator=(const CDspSrcBase&) = delete;

    // Bytes of the upward and downward filter-state areas of one channel.
    virtual int GetUpStateSize() = 0;
    virtual int GetDownStateSize() = 0;

    // Filters *Count samples of Input for Channel into its output buffer; *Count
    // becomes the number of input samples consumed. DISPATCH_LEVEL or below; never
    // allocates. Returns FALSE, consuming nothing, for a channel outside 0..7, a null
    // pointer, a negative count, or before the buffers and filter states exist.
    virtual BOOLEAN Process(int Channel, const float* Input, int* Count) = 0;

    // Rebuilds the filter states for the current direction and empties the output
    // buffers. DISPATCH_LEVEL or below; never allocates.
    virtual void Reset() = 0;

    // Allocates the per-channel state areas and output buffers. PASSIVE_LEVEL. Returns
    // FALSE when they exist already, when a state size is 0, or when the pool fails (then
    // nothing stays allocated).
    BOOLEAN AllocateBuffers();

    // The direction that the next Reset builds for: TRUE runs upward (higher output rate).
    void SetDirection(BOOLEAN Upward) { m_bUpward = Upward; }
    BOOLEAN IsUpward() const { return m_bUpward; }
    BOOLEAN BuffersAllocated() const { return m_bBuffersAllocated; }

    // The channel's output buffer and the number of samples it holds (null and 0 for a
    // channel outside 0..7 or before AllocateBuffers).
    float* GetBuffer(int Channel) const;
    int GetPosition(int Channel) const;
    int GetCapacity() const { return m_lCapacity; }

    // The owner's side of the buffer: removes the first Count samples of the channel's
    // buffer (fewer when it holds fewer) and moves the rest to its start.
    void Consume(int Channel, int Count);

    // Appends Count samples to the channel's buffer; returns how many fit.
    int Append(int Channel, const float* Samples, int Count);

    // Counts Count samples that the owner wrote behind the position directly into the
    // buffer; returns how many fit.
    int Advance(int Channel, int Count);

protected:
    void ZeroPositions();
    void FreeBuffers();
    bool ValidChannel(int Channel) const { return Channel >= 0 && Channel < DSP_SRC_CHANNELS; }

    UCHAR* m_apUpState[DSP_SRC_CHANNELS];
    UCHAR* m_apDownState[DSP_SRC_CHANNELS];
    PDSP_FIR_STATE m_apFilterState[DSP_SRC_CHANNELS];
    float* m_apBuffer[DSP_SRC_CHANNELS];
    LONG m_alPosition[DSP_SRC_CHANNELS];
    LONG m_lCapacity;
    BOOLEAN m_bUpward;
    BOOLEAN m_bBuffersAllocated;
};
