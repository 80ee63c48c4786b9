// CUnit4871Effect: what the chip-4871 effect units (the room reverb 0x8B and the QSH
// headphone virtualiser 0x8C) share: a vendor effect object that, as a processing node
// of the render engine, keeps a dry path (the stereo down-mix, limited) and a wet path
// (the unit's effect, limited), plays the one its latched enable chooses and crossfades
// over 2 + 2 ms when the enable changes. A derived unit supplies the wet path.
//
// Each path hands on its stereo result in channels 0 and 1 and silence in the channels
// it folded into them, so that a second unit after it on the engine folds no source a
// second time. Two channels pass through unchanged (there is nothing to fold), and so
// does everything while a buffer or limiter could not be allocated.
#pragma once
#include "common/dsp/DspLimiter.h"
#include "usb/objects/UsbVendorObject.h"

// Pool tag of the effect objects: "4871" in memory.
#define CHIP4871_TAG '1784'
// Pool tag of the effect buffers and the reverb: "DoHP" in memory.
#define CHIP4871_BUFFER_TAG 'PHoD'
// Pool tag of the limiters and the headphone effect: "QIRA" in memory.
#define CHIP4871_DSP_TAG 'ARIQ'

#define CHIP4871_EFFECT_CHANNELS 8
#define CHIP4871_EFFECT_FRAMES   512

// m_ulProcessingState: steady, fading to the effect, fading to the dry path.
#define CHIP4871_FADE_STEADY    1
#define CHIP4871_FADE_TO_EFFECT 2
#define CHIP4871_FADE_TO_DRY    3

class CUnit4871Effect : public CUsbVendorObject {
public:
    CUnit4871Effect(PUNKNOWN UnknownOuter, ULONG Id);
    ~CUnit4871Effect() override;

    // Reset and Flush clear the limiters; Process runs the paths (see the file comment).
    // Process: DISPATCH_LEVEL, under the unit's in-stack queued lock; no allocation.
    // Every one returns success.
    STDMETHODIMP_(NTSTATUS) Flush() override;
    STDMETHODIMP_(NTSTATUS)
    Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    STDMETHODIMP_(NTSTATUS)
    Reset(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    // TRUE: the paths, their limiters and the latch run on every buffer.
    STDMETHODIMP_(BOOLEAN) ChangesAudio() override { return TRUE; }

    // Latches the enable byte when its pending flag is up. Up to DISPATCH_LEVEL; takes
    // the unit's lock. TRUE when the latched enable changed.
    BOOLEAN LatchMode();

    // For tests: the latched enable and the crossfade state.
    LONG GetLatchedEnable() const { return ReadAcquire(&m_lLatchedEnable); }
    ULONG GetFadeState() const { return m_ulProcessingState; }
    // Whether the unit has what its paths need (buffers, limiters, its effect).
    BOOLEAN IsReady() const { return m_bReady; }

    // The crossfade of one channel over Frames frames of a chunk, with a = Rate / 1000:
    // the old path out over 2a frames, the new one in over the next 2a, the dry path
    // after that when fading to it. Any IRQL. Exposed for the reference chains of tests.
    static void Crossfade(ULONG State, ULONG Rate, float* Output, const float* Dry, ULONG Frames);

protected:
    // The effect units' common set-up after the vendor object's: the buffers and both
    // limiters with their ceilings. PASSIVE_LEVEL. FALSE when an allocation failed (the
    // unit then passes audio through).
    BOOLEAN InitializePaths(float WetCeiling, float DryCeiling);
    // Formats both limiters. Up to DISPATCH_LEVEL.
    void SetLimiterFormat(const WAVEFORMATEXTENSIBLE* Format);

    // The unit's own parts. HasEffect: the effect object exists. PrepareInput runs on the
    // input channels before they are copied (the reverb adds its denormal guard). RunWet
    // renders the wet buffers in place; WetFolds says whether it folded every channel
    // of a Channels-channel stream into the first two. Under the unit's lock.
    virtual BOOLEAN HasEffect() = 0;
    virtual void PrepareInput(float** Channels, ULONG Count, ULONG Frames);
    virtual void RunWet(float** Wet, ULONG Frames) = 0;
    virtual BOOLEAN WetFolds(ULONG Channels) = 0;
    virtual void ResetEffect() {}

    float* m_apDry[CHIP4871_EFFECT_CHANNELS]; // 512 floats each
    float* m_apWet[CHIP4871_EFFECT_CHANNELS];
    CDspLimiter* m_pWetLimiter;
    CDspLimiter* m_pDryLimiter;
    volatile LONG m_lLatchedEnable;
    BOOLEAN m_bReady;

private:
    BOOLEAN AllocateBuffers(float** Buffers);
    static CDspLimiter* NewLimiter(float Ceiling);
    static void DeleteLimiter(CDspLimiter** Limiter);
};
