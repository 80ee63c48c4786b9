// The USB-bound selector object.
#include "UsbSelectorObject.h"

#include "EntityInterface.h"
#include "UsbObjectSetting.h"

CUsbSelectorObject::CUsbSelectorObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacSelectorObject(UnknownOuter, Id), m_pSettingsDevice(NULL), m_pEntity(NULL) {}

NTSTATUS CUsbSelectorObject::InitializeUsb(IUacObject* Entity, PDEVICE_OBJECT SettingsDevice) {
    PAGED_CODE();
    m_pEntity = Entity;
    IUacSelector* pSelector = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacSelector, &pSelector);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0;
    PULONG ids = NULL;
    status = pSelector->GetInputCount(&count);
    if (NT_SUCCESS(status) && (count == 0 || count > UAC_SELECTOR_MAX_INPUTS)) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        ids = static_cast<PULONG>(
            ExAllocatePoolZero(PagedPool, count * sizeof(ULONG), UAC_SELECTOR_TAG));
        if (ids == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        status = Initialize(count, ids);
    }
    if (NT_SUCCESS(status)) {
        m_pSettingsDevice = SettingsDevice;
        // The device's selection, then the stored one over it; either may be missing.
        ULONG selection = m_ulSelection;
        if (NT_SUCCESS(pSelector->GetSelection(&selection))) {
            m_ulSelection = selection;
        }
        ULONG stored = 0;
        if (NT_SUCCESS(ReadObjectSetting(m_pSettingsDevice, m_ulId, &stored, sizeof(stored)))) {
            m_ulSelection = stored;
        }
        if (m_ulSelection > count) {
            m_ulSelection = count;
        }
        if (m_ulSelection < 1) {
            m_ulSelection = 1;
        }
    }
    if (ids != NULL) {
        ExFreePoolWithTag(ids, UAC_SELECTOR_TAG);
    }
    pSelector->Release();
    return status;
}

// Switches the device, then tells the listeners and stores the selection.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for 0 or above the input count; the entity's
// failure, with nothing told or stored.
STDMETHODIMP_(NTSTATUS) CUsbSelectorObject::SetSelection(ULONG Selection) {
    PAGED_CODE();
    if (Selection == 0 || Selection > m_ulSourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacSelector* pSelector = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacSelector, &pSelector);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = pSelector->SetSelection(Selection);
    pSelector->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CUacSelectorObject::SetSelection(Selection);
    WriteObjectSetting(m_pSettingsDevice, m_ulId, &Selection, sizeof(Selection));
    return status;
}

// Sends the kept selection (HAL start, return to D0). PASSIVE_LEVEL. As SetSelection.
STDMETHODIMP_(NTSTATUS) CUsbSelectorObject::ApplyToDevice() {
    PAGED_CODE();
    return SetSelection(m_ulSelection);
}

// Takes the device's selection after a status interrupt, without telling listeners or
// storing it. PASSIVE_LEVEL. The entity's failure; STATUS_DEVICE_DATA_ERROR for a
// selection that is no input; either leaves the selection unchanged.
STDMETHODIMP_(NTSTATUS) CUsbSelectorObject::RefreshFromDevice() {
    PAGED_CODE();
    IUacSelector* pSelector = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacSelector, &pSelector);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG selection = 0;
    status = pSelector->GetSelection(&selection);
    pSelector->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (selection == 0 || selection > m_ulSourceCount) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    m_ulSelection = selection;
    return STATUS_SUCCESS;
}
