// IUacEffect: a vendor effect node: its node type, its enable byte and its parameters.
#pragma once
#include <unknown.h>

// {34480E1C-F752-41EE-81AE-70174C8FB3B3}
DEFINE_GUID(IID_IUacEffect, 0x34480E1C, 0xF752, 0x41EE, 0x81, 0xAE, 0x70, 0x17, 0x4C, 0x8F, 0xB3,
            0xB3);

// Initialize takes only a source id, unlike the level and switch interfaces, which also take
// channel counts; the enable state is a single byte, not a per-channel value.
DECLARE_INTERFACE_(IUacEffect, IUnknown) {
    STDMETHOD_(NTSTATUS, GetNodeType)(THIS_ GUID * NodeType) PURE;
    STDMETHOD_(NTSTATUS, SetEnable)(THIS_ UCHAR Enable) PURE;
    STDMETHOD_(NTSTATUS, GetEnable)(THIS_ PUCHAR Enable) PURE;
    STDMETHOD_(NTSTATUS, GetParameterCount)(THIS_ PULONG Count) PURE;
    // Parameters are addressed as a run of Count entries starting at index First; SetParameters
    // takes them read-only.
    STDMETHOD_(NTSTATUS, GetParameters)(THIS_ ULONG First, ULONG Count, PULONG Values) PURE;
    STDMETHOD_(NTSTATUS, SetParameters)(THIS_ ULONG First, ULONG Count, PCULONG Values) PURE;
    STDMETHOD_(NTSTATUS, GetParameterInfo)
    (THIS_ ULONG Index, PULONG Info0, PULONG Info1, PULONG Info2) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId) PURE;
};
typedef IUacEffect* PUACEFFECT;
