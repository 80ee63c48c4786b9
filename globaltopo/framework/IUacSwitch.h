// IUacSwitch: the per-channel on/off values of a switch control (mute, AGC, loudness,
// device-specific switches). The topology's property handlers reach switches through
// it; the channel index they pass comes from user mode as it arrived.
#pragma once
#include <unknown.h>

// {8EDE1D42-90E4-4B08-96EF-7CBBC472F9ED}
DEFINE_GUID(IID_IUacSwitch, 0x8EDE1D42, 0x90E4, 0x4B08, 0x96, 0xEF, 0x7C, 0xBB, 0xC4, 0x72, 0xF9,
            0xED);

DECLARE_INTERFACE_(IUacSwitch, IUnknown) {
    // 0 is off, anything else on.
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ ULONG Channel, PUCHAR Value) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Channel, UCHAR Value) PURE;
    // The channels the control shows for the current output type.
    STDMETHOD_(NTSTATUS, GetChannelCount)(THIS_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId, ULONG ChannelCount) PURE;
};
typedef IUacSwitch* PUACSWITCH;
