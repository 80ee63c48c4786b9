// IUacConnector: the output-type choice of an output terminal: the allowed
// TERMINAL_KIND values, the current one, and the controls that follow it.
#pragma once
#include <unknown.h>

#include "IConnectorListener.h"

// {DC7604D8-C1F4-4EA1-818C-F744191B5B18}
DEFINE_GUID(IID_IUacConnector, 0xDC7604D8, 0xC1F4, 0x4EA1, 0x81, 0x8C, 0xF7, 0x44, 0x19, 0x1B, 0x5B,
            0x18);

DECLARE_INTERFACE_(IUacConnector, IUnknown) {
    STDMETHOD_(NTSTATUS, GetValue)(THIS_ PULONG Value) PURE;
    STDMETHOD_(NTSTATUS, GetValueCount)(THIS_ PULONG Count) PURE;
    // Values: room for GetValueCount entries.
    STDMETHOD_(NTSTATUS, GetValues)(THIS_ PULONG Values) PURE;
    STDMETHOD_(NTSTATUS, SetValue)(THIS_ ULONG Value) PURE;
    // The flag itself: set by every effective SetValue, cleared only by ClearChanged.
    STDMETHOD_(ULONG, IsChanged)(THIS) PURE;
    STDMETHOD_(NTSTATUS, ClearChanged)(THIS) PURE;
    // Takes its own reference on Listener.
    STDMETHOD_(NTSTATUS, AddListener)(THIS_ IConnectorListener * Listener) PURE;
    STDMETHOD_(NTSTATUS, Initialize)(THIS_ ULONG SourceId, ULONG ValueCount, PCULONG Values) PURE;
};
typedef IUacConnector* PUACCONNECTOR;
