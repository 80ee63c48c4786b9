// IUacSelector: a selector's current input (1-based, in source order), its input count
// and its listeners. Selector objects and selector entities answer it.
#pragma once
#include <unknown.h>

#include "ISelectorListener.h"

// {524FA5C2-9FBF-4FC8-B8D2-DC302DEDB0DF}
DEFINE_GUID(IID_IUacSelector, 0x524FA5C2, 0x9FBF, 0x4FC8, 0xB8, 0xD2, 0xDC, 0x30, 0x2D, 0xED, 0xB0,
            0xDF);

struct IAudioHal;

DECLARE_INTERFACE_(IUacSelector, IUnknown) {
    STDMETHOD_(NTSTATUS, GetSelection)(THIS_ PULONG Selection) PURE;
    STDMETHOD_(NTSTATUS, SetSelection)(THIS_ ULONG Selection) PURE;
    STDMETHOD_(NTSTATUS, GetInputCount)(THIS_ PULONG Count) PURE;
    // Takes its own reference on Listener.
    STDMETHOD_(NTSTATUS, AddListener)(THIS_ ISelectorListener * Listener) PURE;
    // Selector entities only: creates the selector's control object in the HAL.
    STDMETHOD_(NTSTATUS, CreateObjects)(THIS_ IAudioHal * Hal) PURE;
};
typedef IUacSelector* PUACSELECTOR;
