// The chip-2914 input terminal.
#include "Unit2914InputTerminal.h"

NTSTATUS CUnit2914InputTerminal::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    // A missing HAL or parent fails before anything is created; otherwise only the base terminal
    // object is made.
    if (Hal == NULL || m_pParent == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return CreateTerminalObject(Hal);
}
