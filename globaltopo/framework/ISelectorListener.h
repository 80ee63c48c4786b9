// ISelectorListener: a control that follows one input of a selector (a mute or soft
// volume upstream of it) and is told which input it sits on and when the selection
// changes.
#pragma once
#include <unknown.h>

// {D31296ED-008B-4C8C-A239-4E6B322E9626}
DEFINE_GUID(IID_ISelectorListener, 0xD31296ED, 0x008B, 0x4C8C, 0xA2, 0x39, 0x4E, 0x6B, 0x32, 0x2E,
            0x96, 0x26);

DECLARE_INTERFACE_(ISelectorListener, IUnknown) {
    // Before the selector stores NewSelection.
    STDMETHOD_(NTSTATUS, OnSelectionChanging)(THIS_ ULONG NewSelection, ULONG OldSelection) PURE;
    // After the selector stored NewSelection.
    STDMETHOD_(NTSTATUS, OnSelectionChanged)(THIS_ ULONG NewSelection) PURE;
    // The 1-based selector input the listener sits on; set once when the HAL binds it.
    STDMETHOD_(NTSTATUS, SetSelectorInput)(THIS_ ULONG Input) PURE;
};
typedef ISelectorListener* PSELECTORLISTENER;
