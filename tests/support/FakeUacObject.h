// The base of the suites' fake audio objects: a CUacObject that also answers one
// interface of its own (IUacTerminal, IUacConnector, IDspNode...), with the IUnknown
// of both bases sent to the one CUnknown, as the driver's objects do. Header-only.
#pragma once
#include "framework/UacObject.h"

template <class TFace, const GUID& FaceIid>
class CFakeUacObject : public CUacObjectImpl<IUacObject>, public TFace {
public:
    CFakeUacObject(ULONG id, ULONG type) : CUacObjectImpl(nullptr, id, type) {}

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) {
        return GetOuterUnknown()->QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() { return GetOuterUnknown()->Release(); }

    // IUacObject's identifiers first, then the object's own. Any IRQL; for any other
    // identifier, what CUacObject answers.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
        NTSTATUS status = CUacObjectImpl::NonDelegatingQueryInterface(iid, object);
        if (NT_SUCCESS(status) || object == nullptr || !IsEqualGUID(iid, FaceIid)) {
            return status;
        }
        *object = static_cast<TFace*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
};
