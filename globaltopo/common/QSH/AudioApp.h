// CAudioApp: the block frame of the virtualiser. It collects the stream's frames into
// blocks, converts each block to the internal 44100 Hz by an integer factor (one CSrc
// per channel), hands 512 internal frames per channel to the virtual Process, and
// converts the result back; the output lags the input by one block. A derived engine
// supplies Process and Clear (CHeadphoneApp); the frame's own do nothing.
#pragma once
#include "Src.h"

class CAudioApp : public CDspPoolObject {
public:
    // Block DataLen (512), InChannels, OutChannels, Gain; no buffers until SetFormat.
    // Any IRQL.
    CAudioApp(LONG DataLen, LONG InChannels, LONG OutChannels, float Gain);
    virtual ~CAudioApp();

    CAudioApp(const CAudioApp&) = delete;
    CAudioApp& operator=(const CAudioApp&) = delete;

    // The engine's work on one internal block: Out (OutCount channels) from In.
    virtual void Process(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames);
    virtual void Clear();

    // Takes the stream rate and channel counts, rebuilds the buffers and converters,
    // then clears the engine; returns 1. Refuses, returning 0 and leaving the frame
    // without buffers (ProcessStream then does nothing), a rate below 1; channel counts
    // outside 1..8 or more outputs than inputs (output i uses converter i); a rate below
    // 44100 whose factor does not divide 512; a block above 1024 frames at the stream
    // rate (176.4 and 192 kHz among them); and a failed allocation. The fourth value is
    // not used. PASSIVE_LEVEL or DISPATCH_LEVEL; allocates (tag "QSHP"). Serialised with
    // ProcessStream by the owner.
    LONG SetFormat(LONG SampleRate, LONG InChannels, LONG OutChannels, LONG Unused);

    // Stores each input sample (plus gain * 1e-10, which keeps the filters away from
    // denormal numbers) and hands out the output of one block earlier, running a block
    // whenever one is full. Input channels the caller does not give (at or above InCount,
    // or null) read as silence; outputs beyond the frame's own are silence. DISPATCH_LEVEL
    // or below; no allocation. Nothing happens before a successful SetFormat.
    void ProcessStream(float** Out, LONG OutCount, float** In, LONG InCount, LONG Frames);

    BOOLEAN IsReady() const { return m_bReady; }
    LONG GetRealDataLen() const { return m_nRealDataLen; }
    LONG GetDataLen() const { return m_nDataLen; }
    LONG GetSrcFactor() const { return m_nSrcFactor; }
    LONG GetDirection() const { return m_lDirection; }
    LONG GetStreamRate() const { return m_lStreamRate; }
    LONG GetInChannels() const { return m_lInChannels; }
    LONG GetOutChannels() const { return m_lOutChannels; }
    const CSrc* GetConverter(LONG Channel) const;

protected:
    BOOLEAN Prepare();
    void ProcessBlock();
    void ConvertInput();
    void ConvertOutput();
    void FreeBuffers();

    LONG m_lStreamRate;
    LONG m_nRealDataLen;
    LONG m_lInternalRate;
    LONG m_nDataLen;
    LONG m_lInChannels;
    LONG m_lOutChannels;
    float m_fGain;
    LONG m_lStreamOffset;
    LONG m_lFill;
    float* m_apInFrame[QSH_MAX_CHANNELS];
    float* m_apOutFrame[QSH_MAX_CHANNELS];
    float* m_apInInternal[QSH_MAX_CHANNELS];
    float* m_apOutInternal[QSH_MAX_CHANNELS];
    CSrc* m_apSrc[QSH_MAX_CHANNELS];
    LONG m_lDirection;
    LONG m_nSrcFactor;
    LONG m_lLinearPhase;
    BOOLEAN m_bReady;
};
