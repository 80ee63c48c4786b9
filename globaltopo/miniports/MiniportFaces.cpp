// What the topology and wave miniports answer alike.
#include "MiniportFaces.h"

NTSTATUS MiniportQueryFace(REFIID Interface, PVOID* Object, const MINIPORT_FACE* Faces,
                           ULONG FaceCount) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    // The first matching entry wins, so an id listed twice answers with the earlier face; with
    // FaceCount zero the loop is skipped and *Object stays cleared.
    for (ULONG index = 0; index < FaceCount; ++index) {
        if (IsEqualGUID(Interface, *Faces[index].Interface)) {
            *Object = Faces[index].Face;
            // The caller owns this reference and must release it.
            Faces[index].Face->AddRef();
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MiniportGetSubdeviceName(PWSTR Owned, PWSTR* Name) {
    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Name = Owned;
    return STATUS_SUCCESS;
}

void MiniportKeepPowerState(POWER_STATE PowerState, PULONG DeviceState) {
    ULONG state = static_cast<ULONG>(PowerState.DeviceState);
    // PowerDeviceUnspecified and PowerDeviceMaximum fall outside D0 to D3, so they leave the kept
    // state as it is.
    if (state >= PowerDeviceD0 && state <= PowerDeviceD3 && state != *DeviceState) {
        *DeviceState = state;
    }
}
