// IUacTerminal: a terminal's kinds (TERMINAL_KIND values), its jacks and the capability
// record of its pin. Terminal objects, the mixer in terminal mode and terminal entities
// answer it.
#pragma once
#include <unknown.h>

#include "AudioFeatureCaps.h"
#include "JackRecord.h"

// {540C5664-4620-4FDB-9B81-7E2145D95BE3}
DEFINE_GUID(IID_IUacTerminal, 0x540C5664, 0x4620, 0x4FDB, 0x9B, 0x81, 0x7E, 0x21, 0x45, 0xD9, 0x5B,
            0xE3);

// A terminal takes at most this many kinds (output types).
#define UAC_TERMINAL_MAX_KINDS 5

DECLARE_INTERFACE_(IUacTerminal, IUnknown) {
    STDMETHOD_(NTSTATUS, GetKind)(THIS_ PULONG Kind) PURE;
    STDMETHOD_(NTSTATUS, GetKindCount)(THIS_ PULONG Count) PURE;
    // Kinds: room for GetKindCount entries.
    STDMETHOD_(NTSTATUS, GetKinds)(THIS_ PULONG Kinds) PURE;
    STDMETHOD_(NTSTATUS, SetKind)(THIS_ ULONG Kind) PURE;
    // Index: which output type of an output terminal entity; objects ignore it.
    STDMETHOD_(NTSTATUS, GetJackCount)(THIS_ PULONG Count, ULONG Index) PURE;
    // Copies at most Size bytes of records.
    STDMETHOD_(NTSTATUS, GetJackDescriptions)
    (THIS_ ULONG Size, PJACK_RECORD Jacks, ULONG Index) PURE;
    STDMETHOD_(NTSTATUS, GetPinCapabilities)(THIS_ PAUDIO_FEATURE_CAPS Capabilities) PURE;
};
typedef IUacTerminal* PUACTERMINAL;
