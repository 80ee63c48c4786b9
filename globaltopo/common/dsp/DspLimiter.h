// CDspLimiter: a look-ahead peak limiter for up to 8 channels, linked across them.
// It works in blocks of 128 frames: each block's peak is held over the last 20
// blocks, and every channel's gain moves toward one common target so that the held
// peak times the gain stays at or below the threshold, never above a per-channel
// ceiling. The output is the input delayed by 256 frames (two blocks), and a gain
// is computed with one block of look-ahead.
#pragma once
#include "DspPoolObject.h"
#include "DspTypes.h"

#include <mmreg.h>

// Pool tag of the limiter's buffers: "DSPs" in memory.
#define DSP_LIMITER_BUFFER_TAG 'sPSD'

#define DSP_LIMITER_CHANNELS     MAX_SOFTWARE_DSP_PROCESS_CHANNELS
#define DSP_LIMITER_BLOCK        128
#define DSP_LIMITER_HISTORY      200      // blocks in each channel's peak ring
#define DSP_LIMITER_HOLD_BLOCKS  20       // of which the hold reads the newest
#define DSP_LIMITER_RISE_DIVISOR 10240.0f // a rising gain closes 1/80 of its gap per block

class CDspLimiter : public CDspPoolObject {
public:
    CDspLimiter();
    ~CDspLimiter();

    CDspLimiter(const CDspLimiter&) = delete;
    CDspLimiter& operator=(const CDspLimiter&) = delete;

    // Mode 0, threshold 1.0, every channel's gain, target and ceiling 1.0 and its ramp
    // flag set, history index 0, no buffers. Returns this object. Any IRQL.
    CDspLimiter* Init();

    // Allocates the double buffers of every channel. PASSIVE_LEVEL. Returns 1, also when
    // they exist already, or 0 when the pool fails (what was allocated stays for
    // FreeBuffers, and a later call allocates only what is missing).
    int Allocate();

    // Settings; each arms the ramp flags (SetCeiling only in mode 0), so that the next
    // rise of the gain completes within one block. Any IRQL.
    void SetMode(LONG Mode);
    void SetThreshold(float Threshold);
    void SetCeiling(float Ceiling);

    // Clears, then keeps the 40-byte format; its channel count drives Process. A null
    // format only clears. DISPATCH_LEVEL or below; no allocation.
    void SetFormat(const WAVEFORMATEXTENSIBLE* Format);

    // Silences the buffers and the peak history and rewinds the blocks; gains, targets,
    // ceilings, threshold, mode and format stay. Nothing when no buffers exist.
    // DISPATCH_LEVEL or below; no allocation.
    void Clear();
    void Flush() { Clear(); }

    // Limits Frames frames of the format's channels in place (Channels[c][0..Frames)).
    // DISPATCH_LEVEL or below; no allocation, no lock. The audio passes untouched when
    // the format has more than 8 channels, when no buffers exist, when Frames is 0 or
    // below, or when a channel pointer is null.
    void Process(float** Channels, LONG Frames) { Process(Channels, Frames, 0); }
    // The same, where the caller vouches that channel c holds nothing but +0.0 in this
    // call for every bit c of SilentMask. A channel that has held nothing else since the
    // buffers were last cleared is not copied, measured or scaled: its buffers and peaks
    // are zero and its output is +0.0 either way, and its gain still moves as the others'
    // do, so every channel comes out and stays as the full run would leave it.
    void Process(float** Channels, LONG Frames, ULONG SilentMask);

    // Frees the buffers and clears the allocated flag. PASSIVE_LEVEL or DISPATCH_LEVEL.
    void FreeBuffers();

    // For tests and diagnostics.
    float GetGain(int Channel) const { return m_afGain[Channel]; }
    float GetTarget(int Channel) const { return m_afTarget[Channel]; }
    float GetHeldPeak(int Channel) const { return m_afHeldPeak[Channel]; }
    BOOLEAN IsAllocated() const { return m_lAllocated != 0; }

private:
    void ProcessBlock();
    void UpdateGains();
    float BlockPeak(const float* Block);
    BOOLEAN IsQuiet(int Channel) const { return ((m_ulQuietMask >> Channel) & 1) != 0; }

    WAVEFORMATEXTENSIBLE m_Format;
    float* m_apBlockInput[DSP_LIMITER_CHANNELS];
    float* m_apInput[DSP_LIMITER_CHANNELS];  // 2 x 128 floats
    float* m_apOutput[DSP_LIMITER_CHANNELS]; // 2 x 128 floats
    LONG m_lHalf;
    LONG m_lInputPosition;
    LONG m_lOutputPosition;
    float m_afCeiling[DSP_LIMITER_CHANNELS];
    float m_afGain[DSP_LIMITER_CHANNELS];
    float m_afTarget[DSP_LIMITER_CHANNELS];
    float m_afHeldPeak[DSP_LIMITER_CHANNELS];
    float m_afPeakHistory[DSP_LIMITER_CHANNELS][DSP_LIMITER_HISTORY];
    float m_fThreshold;
    LONG m_lHistoryIndex;
    LONG m_lMode;
    LONG m_alRampFlag[DSP_LIMITER_CHANNELS];
    LONG m_lAllocated;
    // Bit c: channel c has taken nothing but +0.0 since the buffers were last cleared,
    // so its input and output buffers and its peak history hold zeros only.
    ULONG m_ulQuietMask;
};
