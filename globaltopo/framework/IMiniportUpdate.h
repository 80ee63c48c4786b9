// IMiniportUpdate: what a USB HAL offers besides IAudioHal: re-creating wave filters
// after an output-type change, its callback object, the two descriptor parsers and a
// device reset on return to D0.
#pragma once
#include <wdm.h>
#include <unknown.h>
#include <usbspec.h>

// {B00C6788-253F-4638-9460-336A8BE6EE9A}
DEFINE_GUID(IID_IMiniportUpdate, 0xB00C6788, 0x253F, 0x4638, 0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6,
            0xEE, 0x9A);

DECLARE_INTERFACE_(IMiniportUpdate, IUnknown) {
    // Re-creates the wave filters of the engines whose connector changed. UnitId: the
    // output terminal entity that changed; informational.
    STDMETHOD_(NTSTATUS, UpdateMiniports)(THIS_ ULONG UnitId) PURE;
    // The HAL's callback object, not referenced.
    STDMETHOD_(NTSTATUS, GetCallbackObject)(THIS_ PCALLBACK_OBJECT * Callback) PURE;
    // Length: bytes from Interface to the end of the configuration.
    STDMETHOD_(NTSTATUS, ParseControlEntities)
    (THIS_ PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) PURE;
    STDMETHOD_(NTSTATUS, ParseStreams)
    (THIS_ PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUSB_INTERFACE_DESCRIPTOR Interface,
     ULONG Length) PURE;
    STDMETHOD_(NTSTATUS, ResetDevice)(THIS) PURE;
};
typedef IMiniportUpdate* PMINIPORTUPDATE;
