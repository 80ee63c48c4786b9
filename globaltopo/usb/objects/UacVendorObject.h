// CUacVendorObject: a vendor effect node (type 23): its node type, its parameters and
// an enable byte. The base reaches no device: SetEnable keeps the byte and reports
// failure. The embedded CRegMutex is the per-object lock the USB-bound class takes.
#pragma once
#include "framework/IUacEffect.h"
#include "framework/RegMutex.h"
#include "framework/UacObject.h"

class CUacVendorObject : public IUacEffect, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();

    CUacVendorObject(PUNKNOWN UnknownOuter, ULONG Id);
    ~CUacVendorObject() override;

    CUacVendorObject(const CUacVendorObject&) = delete;
    CUacVendorObject& operator=(const CUacVendorObject&) = delete;

    // IUacEffect
    STDMETHODIMP_(NTSTATUS) GetNodeType(GUID* NodeType);
    STDMETHODIMP_(NTSTATUS) SetEnable(UCHAR Enable);
    STDMETHODIMP_(NTSTATUS) GetEnable(PUCHAR Enable);
    STDMETHODIMP_(NTSTATUS) GetParameterCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetParameters(ULONG First, ULONG Count, PULONG Values);
    STDMETHODIMP_(NTSTATUS) SetParameters(ULONG First, ULONG Count, PCULONG Values);
    STDMETHODIMP_(NTSTATUS)
    GetParameterInfo(ULONG Index, PULONG Info0, PULONG Info1, PULONG Info2);
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId);

protected:
    GUID m_NodeType;          // all zero unless a derived class sets it
    ULONG m_ulParameterCount; // 0 unless a derived class sets it
    UCHAR m_bEnable;
    CRegMutex m_Lock;
};
typedef CUacVendorObject* PCUACVENDOROBJECT;
