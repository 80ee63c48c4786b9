// CDspInterleaveSrc: the software converter that a wave stream keeps between its
// engine's format and its own: sample format (16-, 24- or 32-bit PCM or 32-bit float),
// channel count (up to 8) and sample rate (44.1, 48, 88.2, 96, 176.4 or 192 kHz). A
// chain of at most three stages: the split first, then none, one or two of the
// resampler stages (by 2, by 4, by 147:160), each running upward or downward.
#pragma once
#include "DspPoolObject.h"
#include "DspSplit.h"
#include "DspSrcX2.h"
#include "DspSrcX4.h"
#include "DspSrc147To160.h"
#include "DspSrcDesign.h"

#include <mmreg.h>

// Pool tag of the chain object (allocated by the wave stream): "CCST" in memory.
#define DSP_CHAIN_TAG 'TSCC'

// The work area: 0x1E000 bytes, 30720 floats.
#define DSP_CHAIN_WORK_FLOATS 30720

// Input frames that one round of the audio pass takes in: at the largest rate ratio
// (44.1 to 192 kHz) they still fit every stage's buffer with room to spare.
#define DSP_CHAIN_CHUNK_FRAMES 1024

class CDspInterleaveSrc : public CDspPoolObject {
public:
    CDspInterleaveSrc();
    ~CDspInterleaveSrc();

    CDspInterleaveSrc(const CDspInterleaveSrc&) = delete;
    CDspInterleaveSrc& operator=(const CDspInterleaveSrc&) = delete;

    // Creates the split and the three resampler stages with their buffers, and the
    // work area. The stages copy their tables from Design, which the caller keeps only
    // for the length of the call, or design them when Design is null. PASSIVE_LEVEL.
    // FALSE when already initialised or when any allocation fails (then nothing stays
    // allocated and Init may be tried again).
    BOOLEAN Init(const CDspSrcDesign* Design = NULL);

    // Validates both formats and builds the chain for their rates. DISPATCH_LEVEL or
    // below (the wave stream holds its spin lock); no allocation. FALSE, with the
    // previous formats and chain in force, when a format fails its checks (each
    // failure but the output sample size prints why) or before a successful Init.
    BOOLEAN SetFormat(const WAVEFORMATEXTENSIBLE* InFormat, const WAVEFORMATEXTENSIBLE* OutFormat);

    // Resets the three resampler stages and the split. DISPATCH_LEVEL or below. FALSE
    // before a successful Init, else TRUE.
    BOOLEAN Reset();

    // The audio pass. Converts up to InputFrames interleaved frames of InFormat into
    // interleaved OutFormat frames, writing at most OutputFrames: output still held
    // from an earlier call comes out first, and input is taken only while the output
    // keeps up, so *InputFramesUsed may be below InputFrames. PCM is scaled as the
    // stream engine's buffer processing scales it (16-bit to and from 2^15 with
    // rounding toward zero on the way out, 24-bit to 2^23 rounding to nearest, 32-bit
    // 2^31 toward zero). DISPATCH_LEVEL or below; no allocation. Returns FALSE, touching
    // nothing, before a successful Init and SetFormat, for a null pointer, for a
    // buffer not aligned to its sample size, or for a format it cannot process
    // (0 channels, float samples that are not 32-bit, a block align that is not
    // channels times the sample size).
    BOOLEAN Process(const void* Input, ULONG InputFrames, ULONG* InputFramesUsed, void* Output,
                    ULONG OutputFrames, ULONG* OutputFramesWritten);

    // The chain as built by the last successful SetFormat: stage 0 is the split,
    // stages 1 and 2 the resamplers in order, null past the end of the chain.
    CDspSrcBase* GetStage(int Index) const;
    const WAVEFORMATEXTENSIBLE* GetInFormat() const { return &m_InFormat; }
    const WAVEFORMATEXTENSIBLE* GetOutFormat() const { return &m_OutFormat; }
    CDspSplit* GetSplit() const { return m_pSplit; }
    CDspSrcX2* GetSrcX2() const { return m_pSrcX2; }
    CDspSrcX4* GetSrcX4() const { return m_pSrcX4; }
    CDspSrc147To160* GetSrc147To160() const { return m_pSrc147To160; }

private:
    void FreeAll();
    void BuildChain(ULONG InRate, ULONG OutRate);
    void AppendStage(CDspSrcBase* Stage, BOOLEAN Upward);
    ULONG Drain(void* Output, ULONG Offset, ULONG Frames);
    void TakeInput(const void* Input, ULONG Frames);
    void RunStages();
    CDspSrcBase* LastStage() const;

    WAVEFORMATEXTENSIBLE m_InFormat;
    WAVEFORMATEXTENSIBLE m_OutFormat;
    CDspSplit* m_pSplit;
    CDspSrcX2* m_pSrcX2;
    CDspSrcX4* m_pSrcX4;
    CDspSrc147To160* m_pSrc147To160;
    float* m_pfWork;
    BOOLEAN m_bInitialized;
    CDspSrcBase* m_apChain[3];
    // Set by the first successful SetFormat: the pass needs formats to convert between.
    BOOLEAN m_bFormatSet;
};
