// CUacObject: the root of every audio object and USB entity. It holds the id, the
// type code and the source list, and answers the lifecycle operations with success.
//
// The class is a template over the interface it implements, so that USB entities can
// extend IUacObject with operations of their own (one interface derived from it,
// answering the same identifier and continuing its table) without a second IUacObject
// base: CUacObjectImpl<IUacEntityInterface> implements the IUacObject part of theirs.
#pragma once
#include <stdunk.h>

#include "IUacObject.h"
#include "UacObjectType.h"

// Pool tag of the source lists: "Topo" in memory.
#define UAC_OBJECT_SOURCES_TAG 'opoT'

template <class TInterface> class CUacObjectImpl : public TInterface, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();

    // Id and type as the creator gives them; the source list starts empty.
    CUacObjectImpl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type);
    virtual ~CUacObjectImpl();

    CUacObjectImpl(const CUacObjectImpl&) = delete;
    CUacObjectImpl& operator=(const CUacObjectImpl&) = delete;

    STDMETHODIMP_(ULONG) GetId() { return m_ulId; }
    STDMETHODIMP_(ULONG) GetType() { return m_ulType; }
    STDMETHODIMP_(ULONG) GetSourceCount() { return m_ulSourceCount; }
    STDMETHODIMP_(NTSTATUS) GetSources(PULONG Count, PULONG Sources);
    // Controls send their cached values; the root has nothing to send.
    STDMETHODIMP_(NTSTATUS) ApplyToDevice() { return STATUS_SUCCESS; }
    // Controls read the device's values; the root has nothing to read.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Stop() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) SetSources(ULONG Count, PCULONG Sources);

protected:
    ULONG m_ulId;
    ULONG m_ulType;
    ULONG m_ulSourceCount;
    PULONG m_pulSources; // paged pool, null when there are no sources

private:
    void FreeSources();
};

typedef CUacObjectImpl<IUacObject> CUacObject;
typedef CUacObject* PCUACOBJECT;

template <class TInterface>
CUacObjectImpl<TInterface>::CUacObjectImpl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
    : CUnknown(UnknownOuter), m_ulId(Id), m_ulType(Type), m_ulSourceCount(0), m_pulSources(NULL) {}

// Frees the source list. PASSIVE_LEVEL: the list is paged, so the last reference
// must not go under a spin lock.
template <class TInterface> CUacObjectImpl<TInterface>::~CUacObjectImpl() {
    PAGED_CODE();
    FreeSources();
}

template <class TInterface> void CUacObjectImpl<TInterface>::FreeSources() {
    if (m_pulSources != NULL) {
        ExFreePoolWithTag(m_pulSources, UAC_OBJECT_SOURCES_TAG);
        m_pulSources = NULL;
    }
    m_ulSourceCount = 0;
}

// Answers IID_IUnknown and IID_IUacObject with the IUacObject face and a reference.
// Any IRQL. STATUS_INVALID_PARAMETER, with *Object cleared, for anything else: derived
// classes ask this first and answer their own interfaces only when it declines.
template <class TInterface>
STDMETHODIMP_(NTSTATUS)
CUacObjectImpl<TInterface>::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = NULL;
    if (IsEqualGUID(Interface, IID_IUnknown) || IsEqualGUID(Interface, IID_IUacObject)) {
        IUacObject* pObject = static_cast<IUacObject*>(this);
        pObject->AddRef();
        *Object = pObject;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// Copies up to *Count source ids and lowers *Count to the number copied. Any IRQL at
// which the paged source list may be touched (PASSIVE_LEVEL or APC_LEVEL).
// STATUS_INVALID_PARAMETER when either pointer is null.
template <class TInterface>
STDMETHODIMP_(NTSTATUS)
CUacObjectImpl<TInterface>::GetSources(PULONG Count, PULONG Sources) {
    if (Count == NULL || Sources == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (*Count > m_ulSourceCount) {
        *Count = m_ulSourceCount;
    }
    if (*Count != 0) {
        RtlCopyMemory(Sources, m_pulSources, *Count * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

// Replaces the source list with a copy of Count ids (none when Count is 0).
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER with nothing changed when Count is above 0
// and Sources null; STATUS_INSUFFICIENT_RESOURCES, leaving no sources, when the copy
// cannot be allocated.
template <class TInterface>
STDMETHODIMP_(NTSTATUS)
CUacObjectImpl<TInterface>::SetSources(ULONG Count, PCULONG Sources) {
    PAGED_CODE();
    if (Count != 0 && Sources == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PULONG pNewSources = NULL;
    if (Count != 0) {
        pNewSources = static_cast<PULONG>(ExAllocatePoolWithTag(
            PagedPool, static_cast<SIZE_T>(Count) * sizeof(ULONG), UAC_OBJECT_SOURCES_TAG));
        if (pNewSources != NULL) {
            // Copied before the old list goes, so a caller may pass the current list.
            RtlCopyMemory(pNewSources, Sources, static_cast<SIZE_T>(Count) * sizeof(ULONG));
        }
    }
    FreeSources();
    if (Count != 0 && pNewSources == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_pulSources = pNewSources;
    m_ulSourceCount = Count;
    return STATUS_SUCCESS;
}

// The root class itself is compiled once, in UacObject.cpp.
extern template class CUacObjectImpl<IUacObject>;
