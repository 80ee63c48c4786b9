// CRoomReverb: a stereo room reverb for a 5.1 or 7.1 signal. A feedback delay network
// of four lines with a low-cut on its input, seven short tapped lines (diffusers) for the
// early sound, and two outputs saturated (at full scale unless the owner widens the range)
// and quantised to 16-bit steps. Its values come from one preset record per sample rate
// (RoomReverbPresets.h), built when it is constructed.
//
// The network runs in blocks of up to REVERB_BLOCK frames: every line is at least 400
// frames long, so a whole block of line outputs can be read from what earlier blocks
// wrote, and each filter runs as vector operations over the block. Every delay line is a
// linear buffer with room for several blocks behind its history; the history is moved
// back to the start only when a block would not fit, never wrapped per sample.
#pragma once
#include "DspPoolObject.h"
#include "RoomReverbPresets.h"

#define REVERB_BLOCK            128
#define REVERB_PRESET_SLOTS     5 // presets 0, 1, 2, 16 and 17
#define REVERB_SLACK            (4 * REVERB_BLOCK)
#define REVERB_LINE_HISTORY     (REVERB_MAX_LINE_DELAY + REVERB_MAX_LINE_TAPS)
#define REVERB_TAP_HISTORY      (2 * REVERB_MAX_TAPS)
#define REVERB_WINDOW_HISTORY   2
#define REVERB_LINE_CAPACITY    (REVERB_LINE_HISTORY + REVERB_SLACK)
#define REVERB_TAP_CAPACITY     (REVERB_TAP_HISTORY + REVERB_SLACK)
#define REVERB_WINDOW_CAPACITY  (REVERB_WINDOW_HISTORY + REVERB_SLACK)
#define REVERB_WINDOWS          9 // left sum, right sum, C, V, W, BL, BR, X, Y
#define REVERB_SOURCES          7 // left, right, centre, surround l/r, back l/r
#define REVERB_MAX_OUTPUT_RANGE 128.0f

class CRoomReverb : public CDspPoolObject {
public:
    // Builds the five records, then starts with preset 0 current and requested, mode 0
    // (silent input) and all memory zeroed. Any IRQL; no allocation.
    CRoomReverb();

    CRoomReverb(const CRoomReverb&) = delete;
    CRoomReverb& operator=(const CRoomReverb&) = delete;

    // Requests the preset for SampleRate and the channel mode (the effect unit passes its
    // channel count minus one); the next Process or Clear applies them. Safe against a
    // Process running on another processor: both values are published as one word. Any
    // IRQL.
    void SetFormat(LONG SampleRate, LONG ChannelMode);

    // Runs Frames frames from the eight input channels into the two outputs, which may
    // be the first two inputs; other inputs are left unchanged. Applies a pending request
    // first (starting from silence), or drops it and keeps the current preset when the
    // preset has no record or the mode is above 7. Modes 5 and 7 read six or eight
    // channels; any other mode, or a null input that the mode needs, feeds silence while
    // the network rings out. Nothing happens for a null output or Frames below 1.
    // DISPATCH_LEVEL or below; no allocation, no lock.
    void Process(float** Inputs, float** Outputs, LONG Frames);

    // The outputs saturate at +-Range (1.0, the 16-bit range, unless set) and stay
    // quantised to steps of 2^-15. A larger range lets an owner that limits the outputs
    // itself see their true level: from eight channels within full scale the network
    // gives less than 128. A range that is not a power of two from 1 to 128 is ignored.
    // Before Process runs, or serialised with it by the owner. Any IRQL.
    void SetOutputRange(float Range);
    float GetOutputRange() const { return m_fOutputRange; }

    // Applies the requested preset and mode in full (as Process would), then silences
    // every delay line. The owner serialises it with Process. DISPATCH_LEVEL or below.
    void Clear();

    LONG GetPreset() const { return m_lPreset; }
    LONG GetMode() const { return m_lMode; }
    LONG GetMemoryLength() const { return m_lMemoryLength; }

    // The record of a preset as this reverb built it, and its length in floats; null and
    // 0 for a preset without a record.
    const float* GetRecord(LONG Preset, LONG* Length) const;

protected:
    // The input low-cut of the current preset on Frames frames of the four input feeds,
    // four floats per frame (feed 1 to feed 4), in place; the filter's state carries on.
    void FilterFeeds(float* Feeds, LONG Frames);

private:
    // The current preset's record, unpacked.
    struct NETWORK {
        LONG LineDelay[REVERB_LINES];
        LONG LineTaps;
        float LineWeight[REVERB_LINES][REVERB_MAX_LINE_TAPS];
        float InputGain[REVERB_INPUT_GAINS];
        float Biquad[REVERB_BIQUAD_VALUES];
        float FeedGain[REVERB_FEED_GAINS];
        float MixGain[REVERB_MIX_GAINS];
        LONG TapCount[REVERB_TAPPED_LINES];
        float TapWeight[REVERB_TAPPED_LINES][REVERB_MAX_TAPS];
        float SumWeight[2][REVERB_TAPPED_LINES];
        float OutputWeight[2][REVERB_OUTPUT_TAPS];
        float Feedback[REVERB_LINES][REVERB_LINES];
        LONG LineHistory; // frames the lines must keep behind the position
        LONG TapHistory;
    };

    static LONG64 PackRequest(LONG Preset, LONG Mode);
    LONG64 ReadRequest();
    void ApplyRequest(LONG64 Request);
    BOOLEAN LoadNetwork(LONG Preset);
    void ZeroState();
    void MakeRoom();
    void GatherInputs(float** Inputs, LONG Channels, LONG Offset, LONG Frames);
    void RunBlock(LONG Frames);

    LONG m_lPreset;
    LONG m_lMode;
    volatile LONG64 m_llRequest; // requested preset (high half) and mode (low half)
    LONG m_lMemoryLength;
    float m_fOutputRange;

    NETWORK m_Network;
    float m_afRecord[REVERB_PRESET_SLOTS][REVERB_RECORD_CAPACITY];
    LONG m_alRecordLength[REVERB_PRESET_SLOTS];

    // Delay memory: positions are the index of the block's first frame in each group.
    float m_afLine[REVERB_LINES][REVERB_LINE_CAPACITY]; // what feedback row k wrote
    float m_afTapInput[REVERB_TAPPED_LINES][REVERB_TAP_CAPACITY];
    float m_afWindow[REVERB_WINDOWS][REVERB_WINDOW_CAPACITY]; // the outputs' five signals
    LONG m_lLinePosition;
    LONG m_lTapPosition;
    LONG m_lWindowPosition;
    float m_afBiquadState[16]; // x1, x2, y1, y2 of the four feeds

    // Work of one block.
    float m_afSource[REVERB_SOURCES][REVERB_BLOCK];
    float m_afLineOutput[REVERB_LINES][REVERB_BLOCK];
    float m_afFeeds[4 * REVERB_BLOCK];
    float m_afTapOutput[REVERB_TAPPED_LINES][REVERB_BLOCK];
    float m_afOutput[2][REVERB_BLOCK];
};
