// The UAC2 input terminal entity.
#include "UnitUac2InputTerminal.h"

// The connector control, the one a jack interrupt names.
#define UAC2_TE_CONNECTOR_CONTROL 2

STDMETHODIMP_(NTSTATUS)
CUnitUac2InputTerminal::GetObjectForControl(ULONG Control, ULONG Channel, PULONG ObjectId) {
    PAGED_CODE();
    if (Control != UAC2_TE_CONNECTOR_CONTROL || Channel != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return CUnitUac1InputTerminal::GetObjectForControl(Control, Channel, ObjectId);
}
