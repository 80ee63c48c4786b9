// The chip-2914 mute-LED switch.
#include "Unit2914Control.h"

#include "UsbHal2914.h"

// Returns the stored value; the chip is not read.
STDMETHODIMP_(NTSTATUS) CUnit2914Control::GetValue(ULONG Channel, PUCHAR Value) {
    if (Channel != 0 || Value == NULL || m_pbValues == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = m_pbValues[0];
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnit2914Control::SetValue(ULONG Channel, UCHAR Value) {
    PAGED_CODE();
    if (Channel != 0 || m_pHal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The register is written before the base class stores the value, so a failed write changes
    // nothing. A non-zero value selects CHIP2914_LED_OFF.
    NTSTATUS status = m_pHal->SetUnitControl(
        CHIP2914_LED_REGISTER, Value != 0 ? CHIP2914_LED_OFF : CHIP2914_LED_ON, CHIP2914_LED_MASK);
    if (NT_SUCCESS(status)) {
        status = CUsbSoftSwitchControl::SetValue(Channel, Value);
    }
    return status;
}
