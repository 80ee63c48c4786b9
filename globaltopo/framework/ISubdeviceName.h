// ISubdeviceName: how a miniport that the driver installs names its subdevice, and how
// a wave filter's bridge pin is matched with a topology pin. The wave-cyclic and the
// topology miniport implement it.
#pragma once
#include <unknown.h>

// {1C704CEB-6111-4878-A9AF-0575E1C79F76}
DEFINE_GUID(IID_ISubdeviceName, 0x1C704CEB, 0x6111, 0x4878, 0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC7,
            0x9F, 0x76);

DECLARE_INTERFACE_(ISubdeviceName, IUnknown) {
    // Wave miniport: sets *Pin to the id of its engine's streaming terminal. Topology
    // miniport: turns such a terminal id into the topology pin that carries it.
    STDMETHOD_(NTSTATUS, GetConnectionPin)(THIS_ PULONG Pin) PURE;
    // The name under which the subdevice is registered, owned by the miniport;
    // STATUS_INVALID_PARAMETER for a null Name.
    STDMETHOD_(NTSTATUS, GetSubdeviceName)(THIS_ PWSTR * Name) PURE;
};
typedef ISubdeviceName* PSUBDEVICENAME;
