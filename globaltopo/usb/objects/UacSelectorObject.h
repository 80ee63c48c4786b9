// CUacSelectorObject: a selector (type 4): which of its inputs (1-based, in source order)
// is selected, and the controls that follow the selection (ISelectorListener), told
// before and after each change.
#pragma once
#include "framework/IUacSelector.h"
#include "framework/ObjectList.h"
#include "framework/UacObject.h"

// Pool tag of the listener list: "SelT" in memory.
#define UAC_SELECTOR_TAG 'TleS'
// A selector has at most as many inputs as a unit descriptor can list.
#define UAC_SELECTOR_MAX_INPUTS 255

class CUacSelectorObject : public IUacSelector, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();

    // The selection starts at input 1.
    CUacSelectorObject(PUNKNOWN UnknownOuter, ULONG Id);
    // Releases every listener.
    ~CUacSelectorObject() override;

    CUacSelectorObject(const CUacSelectorObject&) = delete;
    CUacSelectorObject& operator=(const CUacSelectorObject&) = delete;

    // Creates the listener list and takes Count source ids: the input count.
    // PASSIVE_LEVEL. STATUS_UNSUCCESSFUL when the list cannot be created;
    // STATUS_INVALID_PARAMETER for more than UAC_SELECTOR_MAX_INPUTS ids or a missing
    // array; SetSources' failure.
    NTSTATUS Initialize(ULONG Count, PCULONG SourceIds);

    // Puts the real ids over the ones given to Initialize. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER when Count is not the input count or the ids are missing.
    NTSTATUS SetSourceIds(ULONG Count, PCULONG SourceIds);

    // IUacObject: a selector's sources are its Initialize.
    STDMETHODIMP_(NTSTATUS) SetSources(ULONG Count, PCULONG Sources);

    // IUacSelector
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG Selection);
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection);
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) AddListener(ISelectorListener* Listener);
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal);

protected:
    ULONG m_ulSelection;
    PCOBJECTLIST m_pListeners; // ISelectorListener, one reference each; NonPagedPoolNx
};
typedef CUacSelectorObject* PCUACSELECTOROBJECT;
