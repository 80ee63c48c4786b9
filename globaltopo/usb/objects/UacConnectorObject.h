// CUacConnectorObject: the output-type choice of an output terminal (type 13): the
// TERMINAL_KIND values it allows, the current one, a changed flag that the HAL reads
// when it re-creates wave filters, and the controls that follow the choice
// (IConnectorListener).
#pragma once
#include "framework/IUacConnector.h"
#include "framework/ObjectList.h"
#include "framework/UacObject.h"

class CUacConnectorObject : public IUacConnector, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();

    CUacConnectorObject(PUNKNOWN UnknownOuter, ULONG Id);
    // Releases every listener and frees the values.
    ~CUacConnectorObject() override;

    CUacConnectorObject(const CUacConnectorObject&) = delete;
    CUacConnectorObject& operator=(const CUacConnectorObject&) = delete;

    // IUacConnector
    STDMETHODIMP_(NTSTATUS) GetValue(PULONG Value);
    STDMETHODIMP_(NTSTATUS) GetValueCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetValues(PULONG Values);
    STDMETHODIMP_(NTSTATUS) SetValue(ULONG Value);
    STDMETHODIMP_(ULONG) IsChanged();
    STDMETHODIMP_(NTSTATUS) ClearChanged();
    STDMETHODIMP_(NTSTATUS) AddListener(IConnectorListener* Listener);
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG SourceId, ULONG ValueCount, PCULONG Values);

protected:
    BOOLEAN IsAllowedValue(ULONG Value);
    // SetConnectorValue on each listener in list order until one fails. PASSIVE_LEVEL.
    void NotifyListeners(ULONG Value, PCALLBACK_OBJECT Callback);

    ULONG m_ulValueCount;
    PULONG m_pulValues; // paged, UAC_TERMINAL_TAG
    ULONG m_ulCurrentValue;
    volatile LONG m_lChanged;
    PCOBJECTLIST m_pListeners; // IConnectorListener, one reference each; NonPagedPoolNx
};
typedef CUacConnectorObject* PCUACCONNECTOROBJECT;
