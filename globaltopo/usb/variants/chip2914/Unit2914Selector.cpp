// The chip-2914 recording selector and its input map.
#include "Unit2914Selector.h"

#include "Chip2914Layout.h"
#include "UsbHal2914.h"
#include "usb/Uac1Descriptors.h"

CUnit2914Selector::~CUnit2914Selector() {
    PAGED_CODE();
    // The map is allocated only by CreateObjects, so a selector whose creation never got that far
    // frees nothing here.
    if (m_pInputMap != NULL) {
        ExFreePoolWithTag(m_pInputMap, USB_HAL_2914_TAG);
        m_pInputMap = NULL;
    }
}

// This maps a source unit id from the descriptor's pin list to the chip's fixed selector value;
// any other id gives 0.
static UCHAR ChipSelectorValue(UCHAR SourceId) {
    switch (SourceId) {
    case CHIP2914_MIC_REC_UNIT_ID:
        return 1;
    case CHIP2914_LINE_REC_UNIT_ID:
        return 2;
    case CHIP2914_SPDIF_REC_UNIT_ID:
        return 3;
    case CHIP2914_STEREO_MIX_REC_ID:
        return 4;
    default:
        return 0;
    }
}

UCHAR CUnit2914Selector::GetPinValue(ULONG Pin) const {
    const UCHAR* descriptor = Descriptor();
    // Valid pins run from 1 to bNrInPins, and slot 0 of the map is never filled.
    if (m_pInputMap == NULL || descriptor == NULL || Pin < 1 ||
        Pin > descriptor[UAC1_UNIT_PIN_COUNT_OFFSET]) {
        return 0;
    }
    return m_pInputMap[Pin];
}

// The map comes first: the selector object reads the selection as it is created.
// PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS) CUnit2914Selector::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    // A second call is refused because the map already exists, as is a descriptor that is not a
    // selector.
    if (!IsSelectorDescriptor() || m_pInputMap != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* descriptor = Descriptor();
    ULONG pins = descriptor[UAC1_UNIT_PIN_COUNT_OFFSET];
    // The map holds pins + 1 zeroed bytes so it can be indexed by pin number: 4 pins give 5 bytes,
    // using slots 1 to 4.
    m_pInputMap =
        static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPoolNx, pins + 1, USB_HAL_2914_TAG));
    if (m_pInputMap == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG pin = 1; pin <= pins; ++pin) {
        // Pin p's source id sits at list offset p - 1.
        m_pInputMap[pin] = ChipSelectorValue(descriptor[UAC1_UNIT_PIN_LIST_OFFSET + pin - 1]);
    }
    NTSTATUS status = CUnitUac1Selector::CreateObjects(Hal);
    if (NT_SUCCESS(status)) {
        // A device that refuses the value keeps its own selection, which GetSelection
        // maps back to a pin.
        SetSelection(1);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnit2914Selector::GetSelection(PULONG Selection) {
    PAGED_CODE();
    if (Selection == NULL || !IsSelectorDescriptor()) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR value = 0;
    NTSTATUS status = GetCurrentInput(&value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG pins = Descriptor()[UAC1_UNIT_PIN_COUNT_OFFSET];
    // The first matching pin wins. For example, if two pins both hold 0 for unknown sources, the
    // lower one is reported.
    for (ULONG pin = 1; pin <= pins; ++pin) {
        if (GetPinValue(pin) == value) {
            *Selection = pin;
            return STATUS_SUCCESS;
        }
    }
    *Selection = 1;
    // The status of this write is not used, so the call still succeeds.
    SetCurrentInput(GetPinValue(1));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnit2914Selector::SetSelection(ULONG Selection) {
    PAGED_CODE();
    // Selection must lie in 1 to bNrInPins.
    if (!IsSelectorDescriptor() || Selection < 1 ||
        Selection > Descriptor()[UAC1_UNIT_PIN_COUNT_OFFSET]) {
        return STATUS_INVALID_PARAMETER;
    }
    return SetCurrentInput(GetPinValue(Selection));
}
