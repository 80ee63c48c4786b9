// CUnit4871Effect8B: the chip-4871 room reverb, vendor control 0x8B. Its wet path is the
// room reverb of the 5.1 or 7.1 signal into the first two channels; it has no
// parameters.
#pragma once
#include "Unit4871Effect.h"

class CRoomReverb;

// {AC02E636-CB62-42EF-A97C-5F4C1CDFEC13}
DEFINE_GUID(NODETYPE_CHIP4871_REVERB, 0xAC02E636, 0xCB62, 0x42EF, 0xA9, 0x7C, 0x5F, 0x4C, 0x1C,
            0xDF, 0xEC, 0x13);

class CUnit4871Effect8B : public CUnit4871Effect {
public:
    CUnit4871Effect8B(PUNKNOWN UnknownOuter, ULONG Id)
        : CUnit4871Effect(UnknownOuter, Id), m_pReverb(NULL) {}
    ~CUnit4871Effect8B() override;

    // The vendor object's binding, then the buffers, the reverb and the limiters (wet
    // ceiling 2.8183, dry 1.0). PASSIVE_LEVEL, by the feature unit. The vendor object's
    // failure; a failed allocation is none (the unit then passes audio through).
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice);

    // IUacEffect: the vendor object's, without parameters (GetParameters and
    // SetParameters refuse every range).

    // IDspNode: the format kept, the reverb's preset for its rate and channel count, the
    // limiters formatted. From the engine's Run, before its first transfer.
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE* Format) override;

protected:
    BOOLEAN HasEffect() override { return m_pReverb != NULL; }
    void PrepareInput(float** Channels, ULONG Count, ULONG Frames) override;
    void RunWet(float** Wet, ULONG Frames) override;
    BOOLEAN WetFolds(ULONG Channels) override { return Channels == 6 || Channels == 8; }
    void ResetEffect() override;

private:
    CRoomReverb* m_pReverb;
};
