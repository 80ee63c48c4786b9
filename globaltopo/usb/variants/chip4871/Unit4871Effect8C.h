// CUnit4871Effect8C: the chip-4871 QSH headphone virtualiser, vendor control 0x8C. Its
// wet path renders every channel for the two ears; its two parameters, the room size
// (0, 1, 2) and the alternate filter set, are kept in "Settings" as "Unit%02d_0" and
// "Unit%02d_1".
#pragma once
#include "Unit4871Effect.h"

class CHeadphoneEffect;

// {C7600B33-1AA6-4383-918D-30D848BBAD3E}
DEFINE_GUID(NODETYPE_CHIP4871_HEADPHONE, 0xC7600B33, 0x1AA6, 0x4383, 0x91, 0x8D, 0x30, 0xD8, 0x48,
            0xBB, 0xAD, 0x3E);

#define CHIP4871_PARAMETER_ROOM_SIZE 0
#define CHIP4871_PARAMETER_ALTERNATE 1
#define CHIP4871_PARAMETER_COUNT     2
#define CHIP4871_ROOM_SIZE_MAX       2

class CUnit4871Effect8C : public CUnit4871Effect {
public:
    CUnit4871Effect8C(PUNKNOWN UnknownOuter, ULONG Id);
    ~CUnit4871Effect8C() override;

    // The vendor object's binding, then the buffers, the limiters (wet ceiling 2.0, dry
    // 1.0), the headphone effect in headphone mode and the parameters from "Settings".
    // PASSIVE_LEVEL, by the feature unit. The vendor object's failure; a failed
    // allocation is none (the unit then passes audio through).
    NTSTATUS InitializeUsb(IUacObject* Entity, ULONG Control, PDEVICE_OBJECT SettingsDevice);

    // IUacEffect. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a null array or a range
    // that does not lie within the two parameters (checked without overflow); SetParameters
    // also for a count of 0 and when it accepted no value (a room size above 2). The
    // values given are stored and saved when any was accepted.
    STDMETHODIMP_(NTSTATUS) GetParameters(ULONG First, ULONG Count, PULONG Values);
    STDMETHODIMP_(NTSTATUS) SetParameters(ULONG First, ULONG Count, PCULONG Values);

    // IDspNode: the format kept with a float copy for the limiters; the headphone effect
    // formatted for the stream's rate and channels. From the engine's Run, before its
    // first transfer; the headphone effect allocates.
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE* Format) override;

    CHeadphoneEffect* GetHeadphoneEffect() const { return m_pHeadphone; }

protected:
    BOOLEAN HasEffect() override { return m_pHeadphone != NULL; }
    void RunWet(float** Wet, ULONG Frames) override;
    BOOLEAN WetFolds(ULONG Channels) override { return Channels > 2; }

private:
    void ApplyRoomSize(ULONG RoomSize);

    CHeadphoneEffect* m_pHeadphone;
    WAVEFORMATEX m_HeadphoneFormat;
    ULONG m_aulParameters[CHIP4871_PARAMETER_COUNT]; // under m_Lock
    WAVEFORMATEXTENSIBLE m_FloatFormat;
};
