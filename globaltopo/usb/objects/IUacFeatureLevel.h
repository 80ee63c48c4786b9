// IUacFeatureLevel: the device side of a feature unit's level controls, in 1/65536 dB.
// Channel indexes are the control object's logical channels 0 .. count - 1.
#pragma once
#include <unknown.h>

// {934E9EE1-3402-4AE4-B520-E1E4925FAC8E}
DEFINE_GUID(IID_IUacFeatureLevel, 0x934E9EE1, 0x3402, 0x4AE4, 0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F,
            0xAC, 0x8E);

DECLARE_INTERFACE_(IUacFeatureLevel, IUnknown) {
    STDMETHOD_(NTSTATUS, GetLevel)(THIS_ ULONG Control, ULONG Channel, PLONG Value) PURE;
    STDMETHOD_(NTSTATUS, SetLevel)(THIS_ ULONG Control, ULONG Channel, LONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetRange)
    (THIS_ ULONG Control, PLONG Maximum, PLONG Minimum, PLONG Resolution) PURE;
    STDMETHOD_(NTSTATUS, GetLevelChannelCount)(THIS_ ULONG Control, PULONG Count) PURE;
    // Where the unit's values are not the decibels sent (a chip's table or scale): TRUE,
    // with the level the value SetLevel(Control, _, Sent) writes stands for, which is the
    // level the device is then at; FALSE where the device is at the level sent.
    STDMETHOD_(BOOLEAN, LevelOnDevice)(THIS_ ULONG Control, LONG Sent, PLONG Level) PURE;
};
typedef IUacFeatureLevel* PUACFEATURELEVEL;
