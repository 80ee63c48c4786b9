// What the topology and wave miniports answer alike: the COM face that an interface id
// names, the subdevice name they own and the device power state they keep.
#pragma once
#include <portcls.h>

// One interface a miniport answers and the face that answers it.
typedef struct _MINIPORT_FACE {
    const GUID* Interface;
    PUNKNOWN Face;
} MINIPORT_FACE, *PMINIPORT_FACE;

// NonDelegatingQueryInterface over a miniport's table of faces: the first whose id
// matches, referenced. Any IRQL. STATUS_INVALID_PARAMETER for a null Object, and with
// *Object cleared for an id that no face answers.
NTSTATUS MiniportQueryFace(REFIID Interface, PVOID* Object, const MINIPORT_FACE* Faces,
                           ULONG FaceCount);

// ISubdeviceName::GetSubdeviceName over the name a miniport owns. Any IRQL.
// STATUS_INVALID_PARAMETER for a null Name.
NTSTATUS MiniportGetSubdeviceName(PWSTR Owned, PWSTR* Name);

// IPowerNotify::PowerChangeNotify: keeps a device state D0 to D3 that differs from
// *DeviceState; anything else leaves it. PASSIVE_LEVEL.
void MiniportKeepPowerState(POWER_STATE PowerState, PULONG DeviceState);
