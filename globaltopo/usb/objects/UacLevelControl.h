// CUacLevelControl: the in-memory level control (volume, tone and the device's own
// levels): one LONG per channel, the range and step, and the output type its connector
// last reported. The base gives levels no unit; the USB-bound levels keep 1/65536 dB.
#pragma once
#include "framework/IConnectorListener.h"
#include "framework/IUacLevel.h"
#include "framework/UacObject.h"

// Pool tag of the levels: "VTag" in memory.
#define UAC_LEVEL_VALUES_TAG 'gaTV'

class CUacLevelControl : public IUacLevel, public IConnectorListener, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();
    ~CUacLevelControl() override;

    // IUacLevel
    STDMETHODIMP_(NTSTATUS) GetLevel(ULONG Channel, PLONG Level) override;
    STDMETHODIMP_(NTSTATUS) SetLevel(ULONG Channel, LONG Level) override;
    STDMETHODIMP_(NTSTATUS) GetRange(PLONG Maximum, PLONG Minimum, PLONG Step) override;
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG Count) override;
    STDMETHODIMP_(NTSTATUS)
    Initialize(ULONG SourceId, ULONG ChannelCount, LONG Maximum, LONG Minimum, LONG Step) override;

    // IConnectorListener
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override;

protected:
    CUacLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type);
    // As the switch's: all channels for stream, speakers, HDMI and line, else at most 2.
    ULONG VisibleChannelCount();

    ULONG m_ulChannelCount;
    PLONG m_plLevels; // paged, m_ulChannelCount + 1 entries, or null
    LONG m_lMaximum;
    LONG m_lMinimum;
    LONG m_lStep;
    ULONG m_ulConnectorValue;
};
typedef CUacLevelControl* PCUACLEVELCONTROL;

// The leaves add only their type code.
class CUacVolumeControl : public CUacLevelControl {
public:
    CUacVolumeControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_VOLUME) {}
};

class CUacDevLevelControl : public CUacLevelControl {
public:
    CUacDevLevelControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_DEVICE_LEVEL) {}
};

class CUacBassControl : public CUacLevelControl {
public:
    CUacBassControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_BASS) {}
};

class CUacMidControl : public CUacLevelControl {
public:
    CUacMidControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_MID) {}
};

class CUacTrebleControl : public CUacLevelControl {
public:
    CUacTrebleControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacLevelControl(UnknownOuter, Id, UAC_OBJECT_TYPE_TREBLE) {}
};
