// The selector object: selection, inputs and listeners.
#include "UacSelectorObject.h"

#include "ListenerList.h"

CUacSelectorObject::CUacSelectorObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacObject(UnknownOuter, Id, UAC_OBJECT_TYPE_SELECTOR), m_ulSelection(1), m_pListeners(NULL) {
}

// Releases the listeners from the head and frees the list. PASSIVE_LEVEL.
CUacSelectorObject::~CUacSelectorObject() {
    PAGED_CODE();
    ListenerListFree<ISelectorListener>(&m_pListeners);
}

// IUnknown and IUacObject from the base, then IUacSelector. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUacSelectorObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacSelector)) {
        IUacSelector* pSelector = static_cast<IUacSelector*>(this);
        pSelector->AddRef();
        *Object = pSelector;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUacSelectorObject::Initialize(ULONG Count, PCULONG SourceIds) {
    PAGED_CODE();
    if (Count > UAC_SELECTOR_MAX_INPUTS || (Count != 0 && SourceIds == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pListeners == NULL) {
        m_pListeners = new (NonPagedPoolNx, UAC_SELECTOR_TAG) CObjectList();
        if (m_pListeners == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return CUacObject::SetSources(Count, SourceIds);
}

STDMETHODIMP_(NTSTATUS) CUacSelectorObject::SetSources(ULONG Count, PCULONG Sources) {
    PAGED_CODE();
    return Initialize(Count, Sources);
}

NTSTATUS CUacSelectorObject::SetSourceIds(ULONG Count, PCULONG SourceIds) {
    PAGED_CODE();
    if (Count != m_ulSourceCount || SourceIds == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Count != 0) {
        RtlCopyMemory(m_pulSources, SourceIds, Count * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSelectorObject::GetSelection(PULONG Selection) {
    if (Selection == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Selection = m_ulSelection;
    return STATUS_SUCCESS;
}

// Tells each listener, in list order, before and after the selection is stored; a
// listener that fails ends that round of telling but not the change. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a selection above the input count; success otherwise,
// also when the selection stays the same.
STDMETHODIMP_(NTSTATUS) CUacSelectorObject::SetSelection(ULONG Selection) {
    PAGED_CODE();
    if (Selection > m_ulSourceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG previous = m_ulSelection;
    PVOID element = NULL;
    if (m_pListeners != NULL) {
        CObjectList::POSITION position = m_pListeners->GetHeadPosition();
        while (m_pListeners->GetNext(&position, &element)) {
            if (!NT_SUCCESS(static_cast<ISelectorListener*>(element)->OnSelectionChanging(
                    Selection, previous))) {
                break;
            }
        }
    }
    m_ulSelection = Selection;
    if (m_pListeners != NULL) {
        CObjectList::POSITION position = m_pListeners->GetHeadPosition();
        while (m_pListeners->GetNext(&position, &element)) {
            if (!NT_SUCCESS(
                    static_cast<ISelectorListener*>(element)->OnSelectionChanged(Selection))) {
                break;
            }
        }
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSelectorObject::GetInputCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ulSourceCount;
    return STATUS_SUCCESS;
}

// Appends the listener with a reference of its own. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for null; STATUS_INSUFFICIENT_RESOURCES, with the reference
// dropped, when the list cannot take it (or does not exist before Initialize).
STDMETHODIMP_(NTSTATUS) CUacSelectorObject::AddListener(ISelectorListener* Listener) {
    PAGED_CODE();
    return ListenerListAdd(m_pListeners, Listener);
}

// Only selector entities create objects.
STDMETHODIMP_(NTSTATUS) CUacSelectorObject::CreateObjects(IAudioHal* Hal) {
    UNREFERENCED_PARAMETER(Hal);
    return STATUS_NOT_SUPPORTED;
}
