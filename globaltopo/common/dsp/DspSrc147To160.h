// CDspSrc147To160: rate change between the 44.1 kHz and 48 kHz families (ratio
// 147:160) by polyphase interpolation. Upward, 160 phases of 20 taps; downward, 147
// phases of 24 taps. Each channel keeps its own phase and its input history (the
// samples before the next one to consume). Processing copies the history and a block
// of input into one staging run, so that every output reads a contiguous window that
// no store is still writing.
#pragma once
#include "DspSrcBase.h"

#define DSP_SRC_147_UP_PHASES   160
#define DSP_SRC_147_UP_TAPS     20
#define DSP_SRC_147_DOWN_PHASES 147
#define DSP_SRC_147_DOWN_TAPS   24
#define DSP_SRC_147_DELAY_LINE  48
#define DSP_SRC_147_STAGING     1024 // input samples staged at a time

class CDspSrcDesign;

class CDspSrc147To160 : public CDspSrcBase {
public:
    // Copies both tables from Design, or designs them when Design is null.
    // PASSIVE_LEVEL (the chain's Init).
    explicit CDspSrc147To160(const CDspSrcDesign* Design = NULL);

    // Designs the upward table (DSP_SRC_147_UP_PHASES rows of DSP_SRC_147_UP_TAPS) into
    // Up and the downward one into Down. PASSIVE_LEVEL.
    static void DesignTables(float* Up, float* Down);

    int GetUpStateSize() override;
    int GetDownStateSize() override;
    BOOLEAN Process(int Channel, const float* Input, int* Count) override;
    void Reset() override;

    // Row p, tap k of each table: tap k multiplies x[n - k].
    const float* GetUpTable() const { return &m_afUpTable[0][0]; }
    const float* GetDownTable() const { return &m_afDownTable[0][0]; }
    int GetPhase(int Channel) const { return ValidChannel(Channel) ? m_alPhase[Channel] : 0; }

private:
    void ProcessUp(int Channel, const float* Input, int Count, int* Consumed);
    void ProcessDown(int Channel, const float* Input, int Count, int* Consumed);

    // Stages the channel's history (taps - 1 samples) and up to DSP_SRC_147_STAGING
    // inputs; returns the block's length.
    int Stage(int Channel, int Taps, const float* Input, int Count);
    // Keeps the taps - 1 samples before staged input Next as the channel's history.
    void KeepHistory(int Channel, int Taps, int Next);

    LONG m_alPhase[DSP_SRC_CHANNELS];
    // The newest taps - 1 inputs consumed, oldest first (the first 23 of 48 floats).
    float m_afDelayLine[DSP_SRC_CHANNELS][DSP_SRC_147_DELAY_LINE];
    float m_afStaging[DSP_SRC_147_DOWN_TAPS - 1 + DSP_SRC_147_STAGING];

    float m_afUpTable[DSP_SRC_147_UP_PHASES][DSP_SRC_147_UP_TAPS];
    float m_afDownTable[DSP_SRC_147_DOWN_PHASES][DSP_SRC_147_DOWN_TAPS];
    // The same rows reversed, so that each output is a forward dot product over its
    // staged window, from the oldest sample to the newest.
    float m_afUpReversed[DSP_SRC_147_UP_PHASES][DSP_SRC_147_UP_TAPS];
    float m_afDownReversed[DSP_SRC_147_DOWN_PHASES][DSP_SRC_147_DOWN_TAPS];
};
