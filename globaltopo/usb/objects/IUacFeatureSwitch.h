// IUacFeatureSwitch: the device side of a feature unit's switch controls, which the
// switch and vendor control objects call. Channel indexes are the control object's
// logical channels 0 .. count - 1.
#pragma once
#include "framework/IAudioHal.h"

// {AE45E80C-D8A3-4E59-B8DF-C0EC0B62F3CC}
DEFINE_GUID(IID_IUacFeatureSwitch, 0xAE45E80C, 0xD8A3, 0x4E59, 0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62,
            0xF3, 0xCC);

DECLARE_INTERFACE_(IUacFeatureSwitch, IUnknown) {
    STDMETHOD_(NTSTATUS, GetSwitch)(THIS_ ULONG Control, ULONG Channel, PUCHAR Value) PURE;
    STDMETHOD_(NTSTATUS, SetSwitch)(THIS_ ULONG Control, ULONG Channel, UCHAR Value) PURE;
    STDMETHOD_(NTSTATUS, GetSwitchChannelCount)(THIS_ ULONG Control, PULONG Count) PURE;
    // Creates the unit's control objects, adds them to the HAL and links them.
    STDMETHOD_(NTSTATUS, CreateObjects)(THIS_ IAudioHal * Hal) PURE;
};
typedef IUacFeatureSwitch* PUACFEATURESWITCH;
