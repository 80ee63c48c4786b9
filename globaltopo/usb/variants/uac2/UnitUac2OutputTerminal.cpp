// The UAC2 output terminal entity.
#include "UnitUac2OutputTerminal.h"

// The terminal controls a status interrupt may name.
#define UAC2_TE_CONNECTOR_CONTROL   2
#define UAC2_TE_OUTPUT_TYPE_CONTROL 8

// The caller's saved kind is returned unchanged; wTerminalType is not consulted.
ULONG CUnitUac2OutputTerminal::KindWithoutJackControls(USHORT TerminalType, ULONG SavedKind) const {
    UNREFERENCED_PARAMETER(TerminalType);
    return SavedKind;
}

STDMETHODIMP_(NTSTATUS)
CUnitUac2OutputTerminal::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(ObjectId);
    // Channel and ObjectId are ignored, so ObjectId is never written on any path.
    if (Control != UAC2_TE_CONNECTOR_CONTROL && Control != UAC2_TE_OUTPUT_TYPE_CONTROL) {
        return STATUS_UNSUCCESSFUL;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IAudioHal* hal = NULL;
    // A failed parent query skips both refreshes and is returned.
    status = m_pParent->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (NT_SUCCESS(status) && Control == UAC2_TE_OUTPUT_TYPE_CONTROL) {
        // Only the output-type control re-reads the device's current type; the connector control
        // goes straight to the object refresh.
        status = RefreshCurrentKind(device, hal, TRUE);
    }
    device->Release();
    if (NT_SUCCESS(status)) {
        // No refreshed terminal object is reported as STATUS_UNSUCCESSFUL.
        status = RefreshTerminalObjects() != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    if (hal != NULL) {
        hal->Release();
    }
    return status;
}
