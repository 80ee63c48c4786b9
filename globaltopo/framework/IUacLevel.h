// IUacLevel: the per-channel levels of a level control (volume, tone, device-specific
// levels) and their range. USB-bound levels keep 1/65536 dB, the KS unit.
#pragma once
#include <unknown.h>

// {B0446B44-06EB-403F-8B78-E1E963DEA3CD}
DEFINE_GUID(IID_IUacLevel, 0xB0446B44, 0x06EB, 0x403F, 0x8B, 0x78, 0xE1, 0xE9, 0x63, 0xDE, 0xA3,
            0xCD);

// The level that stands for minus infinity (and the wire's 0x8000 word).
#define UAC_LEVEL_MINUS_INFINITY ((LONG)0x80000000)

DECLARE_INTERFACE_(IUacLevel, IUnknown) {
    STDMETHOD_(NTSTATUS, GetLevel)(THIS_ ULONG Channel, PLONG Level) PURE;
    STDMETHOD_(NTSTATUS, SetLevel)(THIS_ ULONG Channel, LONG Level) PURE;
    STDMETHOD_(NTSTATUS, GetRange)(THIS_ PLONG Maximum, PLONG Minimum, PLONG Step) PURE;
    STDMETHOD_(NTSTATUS, GetChannelCount)(THIS_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, Initialize)
    (THIS_ ULONG SourceId, ULONG ChannelCount, LONG Maximum, LONG Minimum, LONG Step) PURE;
};
typedef IUacLevel* PUACLEVEL;
