// CUacSwitchControl: the in-memory switch control (mute, AGC, loudness, the device's own
// and settings-only switches): one byte per channel, 0 off and anything else on, and the
// output type its connector last reported. The USB-bound switches build on it.
#pragma once
#include "framework/IConnectorListener.h"
#include "framework/IUacSwitch.h"
#include "framework/UacObject.h"

// Pool tag of the switch values: "MTag" in memory.
#define UAC_SWITCH_VALUES_TAG 'gaTM'

class CUacSwitchControl : public IUacSwitch, public IConnectorListener, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();
    ~CUacSwitchControl() override;

    // IUacSwitch
    STDMETHODIMP_(NTSTATUS) GetValue(ULONG Channel, PUCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Channel, UCHAR Value) override;
    STDMETHODIMP_(NTSTATUS) GetChannelCount(PULONG Count) override;
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG ChannelCount) override;

    // IConnectorListener
    STDMETHODIMP_(NTSTATUS) SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) override;

protected:
    CUacSwitchControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type);
    // Allocates ChannelCount + 1 zeroed bytes of PoolType under Tag and takes the single
    // source. PASSIVE_LEVEL. On failure the object keeps no buffer and no channels.
    NTSTATUS InitializeValues(ULONG SourceId, ULONG ChannelCount, POOL_TYPE PoolType, ULONG Tag);
    // The channels shown for the current output type: all of them for stream, speakers,
    // HDMI and line, at most two for any other kind.
    ULONG VisibleChannelCount();

    ULONG m_ulChannelCount;
    PUCHAR m_pbValues; // m_ulChannelCount + 1 bytes, or null
    ULONG m_ulValuesTag;
    ULONG m_ulConnectorValue; // TERMINAL_KIND, 0 until a connector reports one
};
typedef CUacSwitchControl* PCUACSWITCHCONTROL;

// The leaves add only their type code.
class CUacMuteControl : public CUacSwitchControl {
public:
    CUacMuteControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_MUTE) {}
};

class CUacAgcControl : public CUacSwitchControl {
public:
    CUacAgcControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_AGC) {}
};

class CUacLoudnessControl : public CUacSwitchControl {
public:
    CUacLoudnessControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_LOUDNESS) {}
};

class CUacDevSwitchControl : public CUacSwitchControl {
public:
    CUacDevSwitchControl(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_DEVICE_SWITCH) {}
};

class CUacUsbSwitchBase : public CUacSwitchControl {
public:
    CUacUsbSwitchBase(PUNKNOWN UnknownOuter, ULONG Id)
        : CUacSwitchControl(UnknownOuter, Id, UAC_OBJECT_TYPE_SOFT_SWITCH) {}
};

// Whether a connector value (TERMINAL_KIND) shows every channel of a control.
BOOLEAN UacConnectorShowsAllChannels(ULONG ConnectorValue);
