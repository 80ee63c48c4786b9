// IUacClock: the sample rates a clock offers and the one in force.
#pragma once
#include <unknown.h>

// {E1A6E8A0-3C43-4950-901B-9E84F6C3C2EC}
DEFINE_GUID(IID_IUacClock, 0xE1A6E8A0, 0x3C43, 0x4950, 0x90, 0x1B, 0x9E, 0x84, 0xF6, 0xC3, 0xC2,
            0xEC);

// A clock holds at most this many rates.
#define UAC_CLOCK_MAX_RATES 30

DECLARE_INTERFACE_(IUacClock, IUnknown) {
    // *Count: the caller's capacity in rates; set to the number of rates.
    STDMETHOD_(NTSTATUS, GetSampleRates)(THIS_ PLONG Count, PULONG Rates) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateCount)(THIS_ PULONG Count) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(THIS_ ULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(THIS_ PULONG Rate) PURE;
    STDMETHOD_(NTSTATUS, IsClockValid)(THIS_ PBOOLEAN Valid) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ LONG Count, PCULONG Rates) PURE;
};
typedef IUacClock* PUACCLOCK;
