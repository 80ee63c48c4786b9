// The mute upstream of a selector.
#include "UsbMuteControlEx.h"

// The switch faces first, then the selector listener. Any IRQL.
STDMETHODIMP_(NTSTATUS)
CUsbMuteControlEx::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUsbMuteControl::NonDelegatingQueryInterface(Interface, Object);
    // The listener face is given out only when the base refused the interface, Object is present
    // and the IID is IID_ISelectorListener; any other outcome returns the base's status.
    if (NT_SUCCESS(status) || Object == NULL || !IsEqualGUID(Interface, IID_ISelectorListener)) {
        return status;
    }
    *Object = static_cast<ISelectorListener*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUsbMuteControlEx::OnSelectionChanging(ULONG NewSelection, ULONG OldSelection) {
    UNREFERENCED_PARAMETER(NewSelection);
    UNREFERENCED_PARAMETER(OldSelection);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbMuteControlEx::OnSelectionChanged(ULONG NewSelection) {
    // Stored with an interlocked exchange so that GetSelection's acquire read sees it without a
    // lock.
    InterlockedExchange(&m_lSelection, static_cast<LONG>(NewSelection));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbMuteControlEx::SetSelectorInput(ULONG Input) {
    InterlockedExchange(&m_lSelectorInput, static_cast<LONG>(Input));
    return STATUS_SUCCESS;
}
