// The connector object: allowed output types, the current one and its listeners.
#include "UacConnectorObject.h"

#include "ListenerList.h"

#include "UacSourcedObject.h"

CUacConnectorObject::CUacConnectorObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacObject(UnknownOuter, Id, UAC_OBJECT_TYPE_CONNECTOR), m_ulValueCount(0), m_pulValues(NULL),
      m_ulCurrentValue(0), m_lChanged(0), m_pListeners(NULL) {}

// Releases the listeners from the head, then frees list and values. PASSIVE_LEVEL.
CUacConnectorObject::~CUacConnectorObject() {
    PAGED_CODE();
    ListenerListFree<IConnectorListener>(&m_pListeners);
    if (m_pulValues != NULL) {
        ExFreePoolWithTag(m_pulValues, UAC_TERMINAL_TAG);
        m_pulValues = NULL;
    }
}

// IUnknown and IUacObject from the base, then IUacConnector. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUacConnectorObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacConnector)) {
        IUacConnector* pConnector = static_cast<IUacConnector*>(this);
        pConnector->AddRef();
        *Object = pConnector;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUacConnectorObject::GetValue(PULONG Value) {
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = m_ulCurrentValue;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacConnectorObject::GetValueCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ulValueCount;
    return STATUS_SUCCESS;
}

// Copies every value; the caller sized Values from GetValueCount. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS) CUacConnectorObject::GetValues(PULONG Values) {
    PAGED_CODE();
    if (Values == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ulValueCount != 0) {
        RtlCopyMemory(Values, m_pulValues, m_ulValueCount * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

BOOLEAN CUacConnectorObject::IsAllowedValue(ULONG Value) {
    PAGED_CODE();
    for (ULONG index = 0; index < m_ulValueCount; ++index) {
        if (m_pulValues[index] == Value) {
            return TRUE;
        }
    }
    return FALSE;
}

void CUacConnectorObject::NotifyListeners(ULONG Value, PCALLBACK_OBJECT Callback) {
    PAGED_CODE();
    if (m_pListeners == NULL) {
        return;
    }
    PVOID element = NULL;
    CObjectList::POSITION position = m_pListeners->GetHeadPosition();
    while (m_pListeners->GetNext(&position, &element)) {
        if (!NT_SUCCESS(
                static_cast<IConnectorListener*>(element)->SetConnectorValue(Value, Callback))) {
            break;
        }
    }
}

// A new allowed value becomes current, raises the changed flag and is told to the
// listeners; the current value again changes nothing. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a value outside the list.
STDMETHODIMP_(NTSTATUS) CUacConnectorObject::SetValue(ULONG Value) {
    PAGED_CODE();
    if (!IsAllowedValue(Value)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Value != m_ulCurrentValue) {
        m_ulCurrentValue = Value;
        InterlockedExchange(&m_lChanged, 1);
        NotifyListeners(Value, NULL);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CUacConnectorObject::IsChanged() {
    return static_cast<ULONG>(InterlockedCompareExchange(&m_lChanged, 0, 0));
}

STDMETHODIMP_(NTSTATUS) CUacConnectorObject::ClearChanged() {
    InterlockedExchange(&m_lChanged, 0);
    return STATUS_SUCCESS;
}

// Appends the listener with a reference of its own. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null; STATUS_INSUFFICIENT_RESOURCES, with the reference
// dropped, when the list cannot take it (or does not exist before Initialize).
STDMETHODIMP_(NTSTATUS) CUacConnectorObject::AddListener(IConnectorListener* Listener) {
    PAGED_CODE();
    return ListenerListAdd(m_pListeners, Listener);
}

// Takes 1 to 5 allowed values (the first becomes current) and one source.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a count outside 1..5 or null values,
// before anything is allocated; STATUS_INSUFFICIENT_RESOURCES without memory;
// SetSources' failure. On failure the object keeps its values.
STDMETHODIMP_(NTSTATUS)
CUacConnectorObject::Initialize(ULONG SourceId, ULONG ValueCount, PCULONG Values) {
    PAGED_CODE();
    if (ValueCount < 1 || ValueCount > UAC_TERMINAL_MAX_KINDS || Values == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PULONG values = static_cast<PULONG>(
        ExAllocatePoolWithTag(PagedPool, ValueCount * sizeof(ULONG), UAC_TERMINAL_TAG));
    if (values == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_pListeners == NULL) {
        m_pListeners = new (NonPagedPoolNx, UAC_TERMINAL_TAG) CObjectList();
        if (m_pListeners == NULL) {
            ExFreePoolWithTag(values, UAC_TERMINAL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    NTSTATUS status = SetSources(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(values, UAC_TERMINAL_TAG);
        return status;
    }
    RtlCopyMemory(values, Values, ValueCount * sizeof(ULONG));
    if (m_pulValues != NULL) {
        ExFreePoolWithTag(m_pulValues, UAC_TERMINAL_TAG);
    }
    m_pulValues = values;
    m_ulValueCount = ValueCount;
    m_ulCurrentValue = values[0];
    return STATUS_SUCCESS;
}
