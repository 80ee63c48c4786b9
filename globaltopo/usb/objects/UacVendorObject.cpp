// The vendor effect object base: node type, enable byte, no parameters of its own.
#include "UacVendorObject.h"

CUacVendorObject::CUacVendorObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacObject(UnknownOuter, Id, UAC_OBJECT_TYPE_EFFECT), m_NodeType(), m_ulParameterCount(0),
      m_bEnable(0) {}

CUacVendorObject::~CUacVendorObject() {
    PAGED_CODE();
}

// IUnknown and IUacObject from the base, then IUacEffect. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUacVendorObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacEffect)) {
        IUacEffect* pEffect = static_cast<IUacEffect*>(this);
        pEffect->AddRef();
        *Object = pEffect;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUacVendorObject::GetNodeType(GUID* NodeType) {
    if (NodeType == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *NodeType = m_NodeType;
    return STATUS_SUCCESS;
}

// Keeps the byte; without a device behind it the change cannot take effect, so the
// caller hears STATUS_UNSUCCESSFUL.
STDMETHODIMP_(NTSTATUS) CUacVendorObject::SetEnable(UCHAR Enable) {
    m_bEnable = Enable;
    return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CUacVendorObject::GetEnable(PUCHAR Enable) {
    if (Enable == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Enable = m_bEnable;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacVendorObject::GetParameterCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ulParameterCount;
    return STATUS_SUCCESS;
}

// The base has no parameters: effect units with parameters replace these three.
STDMETHODIMP_(NTSTATUS) CUacVendorObject::GetParameters(ULONG First, ULONG Count, PULONG Values) {
    UNREFERENCED_PARAMETER(First);
    UNREFERENCED_PARAMETER(Count);
    UNREFERENCED_PARAMETER(Values);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS)
CUacVendorObject::SetParameters(ULONG First, ULONG Count, PCULONG Values) {
    UNREFERENCED_PARAMETER(First);
    UNREFERENCED_PARAMETER(Count);
    UNREFERENCED_PARAMETER(Values);
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS)
CUacVendorObject::GetParameterInfo(ULONG Index, PULONG Info0, PULONG Info1, PULONG Info2) {
    UNREFERENCED_PARAMETER(Index);
    UNREFERENCED_PARAMETER(Info0);
    UNREFERENCED_PARAMETER(Info1);
    UNREFERENCED_PARAMETER(Info2);
    return STATUS_INVALID_PARAMETER;
}

// The node's one source. PASSIVE_LEVEL. The failure of SetSources.
STDMETHODIMP_(NTSTATUS) CUacVendorObject::Initialize(ULONG SourceId) {
    PAGED_CODE();
    return SetSources(1, &SourceId);
}
