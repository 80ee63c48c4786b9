// The UAC1 selector unit entity.
#include "UnitUac1Selector.h"
#include "EntityRequest.h"
#include "JackDescriptions.h"
#include "UnitSourceChain.h"
#include "UnitUac1Mixer.h"
#include "UsbSelectorObject.h"
#include "framework/AudioHal.h"
#include "usb/Uac1Descriptors.h"

// The selector's class requests: GET_CUR and SET_CUR with wValue 0, one byte.
#define UAC1_SELECTOR_GET_CUR 0x81
#define UAC1_SELECTOR_SET_CUR 0x01

// The UAC1 protocol that the constructor uses by default. Value 0 is the wValue that both requests
// carry, and Tag becomes the pool tag of the selector object that CreateObjects allocates.
const UAC_SELECTOR_PROTOCOL g_Uac1SelectorProtocol = {
    UAC1_SELECTOR_GET_CUR, // GetRequest
    UAC1_SELECTOR_SET_CUR, // SetRequest
    0,                     // Value
    UAC1_TERMINAL_TAG,     // Tag
};

CUnitUac1Selector::CUnitUac1Selector(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                                     PCUAC_SELECTOR_PROTOCOL Protocol)
    : CUnit(UnknownOuter, ProvisionalId), m_pProtocol(Protocol) {}

STDMETHODIMP_(NTSTATUS)
CUnitUac1Selector::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUnit::NonDelegatingQueryInterface(Interface, Object);
    // The base answers first, and its success is returned as it stands. A null Object also returns
    // the base's status, so IUacSelector is only looked up when there is somewhere to write it.
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacSelector)) {
        IUacSelector* selector = static_cast<IUacSelector*>(this);
        // This AddRef goes through the outer unknown (see the header's AddRef), so the caller's
        // reference counts on the aggregate.
        selector->AddRef();
        *Object = selector;
        return STATUS_SUCCESS;
    }
    // Any interface that neither the base nor IUacSelector answers yields
    // STATUS_INVALID_PARAMETER.
    return STATUS_INVALID_PARAMETER;
}

BOOLEAN CUnitUac1Selector::IsSelectorDescriptor() const {
    const UCHAR* descriptor = Descriptor();
    // The descriptor must have bLength of at least 3, type 0x24 and the selector-unit subtype, and
    // Uac1PinListFits must accept it. Every IUacSelector method checks this before it reads the
    // pin-count byte.
    return descriptor != NULL && descriptor[0] >= 3 && descriptor[1] == 0x24 &&
           descriptor[2] == UAC1_AC_SELECTOR_UNIT && Uac1PinListFits(descriptor);
}

NTSTATUS CUnitUac1Selector::InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent,
                                             IAudioHal* Hal) {
    // The minimum length 3, the subtype and the pin-list check are the same ones that
    // IsSelectorDescriptor applies later.
    PAGED_CODE();
    // Id, type 5 and the baSourceID list come with the descriptor.
    return UnitInitializeChained(this, Descriptor, Parent, Hal, 3, UAC1_AC_SELECTOR_UNIT,
                                 Uac1PinListFits);
}

NTSTATUS CUnitUac1Selector::GetCurrentInput(PUCHAR Value) {
    PAGED_CODE();
    // A null parent means the entity was never initialised, so no request is sent.
    if (m_pParent == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The byte is read into a local so that *Value is written only on success; after a failed
    // request the caller's value is unchanged.
    UCHAR byte = 0;
    NTSTATUS status = SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, TRUE, m_pProtocol->GetRequest,
                                        m_pProtocol->Value, &byte, sizeof(byte));
    if (NT_SUCCESS(status)) {
        *Value = byte;
    }
    return status;
}

NTSTATUS CUnitUac1Selector::SetCurrentInput(UCHAR Value) {
    PAGED_CODE();
    if (m_pParent == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The byte goes out unchecked, because range checking is SetSelection's job.
    return SendEntityRequest(URB_FUNCTION_CLASS_INTERFACE, FALSE, m_pProtocol->SetRequest,
                             m_pProtocol->Value, &Value, sizeof(Value));
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Selector::GetSelection(PULONG Selection) {
    PAGED_CODE();
    // All three failures give STATUS_INVALID_PARAMETER, so an uninitialised entity reports that
    // here rather than GetCurrentInput's STATUS_INVALID_DEVICE_STATE.
    if (Selection == NULL || !IsSelectorDescriptor() || m_pParent == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR pin = 0;
    NTSTATUS status = GetCurrentInput(&pin);
    if (NT_SUCCESS(status)) {
        *Selection = pin;
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Selector::SetSelection(ULONG Selection) {
    PAGED_CODE();
    // The selection must be in 1..bNrInPins. For example, with bNrInPins 3 the values 1, 2 and 3
    // pass, while 0 and 4 are refused. Because bNrInPins is one byte, a value that passes fits the
    // UCHAR cast below.
    if (!IsSelectorDescriptor() || m_pParent == NULL || Selection < 1 ||
        Selection > Descriptor()[UAC1_UNIT_PIN_COUNT_OFFSET]) {
        return STATUS_INVALID_PARAMETER;
    }
    return SetCurrentInput(static_cast<UCHAR>(Selection));
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Selector::GetInputCount(PULONG Count) {
    // There is no parent check: the count comes from the descriptor alone, and no request is sent.
    if (Count == NULL || !IsSelectorDescriptor()) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = Descriptor()[UAC1_UNIT_PIN_COUNT_OFFSET];
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Selector::AddListener(ISelectorListener* Listener) {
    UNREFERENCED_PARAMETER(Listener);
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUnitUac1Selector::CreateObjects(IAudioHal* Hal) {
    PAGED_CODE();
    if (Hal == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The new object's id is the HAL's object count at this moment.
    ULONG nextId = Hal->GetObjectCount();
    CUsbSelectorObject* object =
        new (NonPagedPoolNx, m_pProtocol->Tag) CUsbSelectorObject(NULL, nextId);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The initialisation status is not checked here; it goes to AdoptObject with the object, which
    // then decides the outcome.
    object->AddRef();
    // The object reads the input count and the selection through IUacSelector.
    NTSTATUS status = object->InitializeUsb(static_cast<IUacEntity*>(this), Hal->GetDeviceObject());
    return AdoptObject(Hal, static_cast<IUacObject*>(object), status);
}
