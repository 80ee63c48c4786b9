// CUnitUac1Selector: a UAC1 selector unit entity. It creates the selector object (a MUX
// node of the topology) and carries the device side of the selection: the selected
// input pin (1 to bNrInPins) read and set with the audio class's GET_CUR and SET_CUR.
#pragma once
#include "Unit.h"
#include "framework/IUacSelector.h"

// How a class version reads and sets a selector unit's input: the requests (wValue,
// one byte) and the pool tag of the selector object.
typedef struct _UAC_SELECTOR_PROTOCOL {
    UCHAR GetRequest;
    UCHAR SetRequest;
    USHORT Value;
    ULONG Tag;
} UAC_SELECTOR_PROTOCOL, *PUAC_SELECTOR_PROTOCOL;
typedef const UAC_SELECTOR_PROTOCOL* PCUAC_SELECTOR_PROTOCOL;

// The UAC1 selector's: GET_CUR and SET_CUR with wValue 0.
extern const UAC_SELECTOR_PROTOCOL g_Uac1SelectorProtocol;

class CUnitUac1Selector : public CUnit, public IUacSelector {
public:
    CUnitUac1Selector(PUNKNOWN UnknownOuter, ULONG ProvisionalId,
                      PCUAC_SELECTOR_PROTOCOL Protocol = &g_Uac1SelectorProtocol);

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID Interface, PVOID* Object) override {
        return GetOuterUnknown()->QueryInterface(Interface, Object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }
    // IUnknown and IUacObject (the base's), then IUacSelector.
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) override;

    // Descriptor, id, type 5 and the input pins' source ids, then the selector object,
    // then the source chaining. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for anything but
    // a selector unit with 1 to bLength - 5 input pins; CreateObjects' failure otherwise.
    NTSTATUS InitializeEntity(const UCHAR* Descriptor, IAudioHal* Parent, IAudioHal* Hal) override;

    // IUacSelector. Get and Set send the class request to the unit. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for a pin outside 1 to bNrInPins or a missing out
    // pointer; the request's failure, with nothing written.
    STDMETHODIMP_(NTSTATUS) GetSelection(PULONG Selection) override;
    STDMETHODIMP_(NTSTATUS) SetSelection(ULONG Selection) override;
    STDMETHODIMP_(NTSTATUS) GetInputCount(PULONG Count) override;
    // Listeners belong to the selector object: STATUS_NOT_IMPLEMENTED.
    STDMETHODIMP_(NTSTATUS) AddListener(ISelectorListener* Listener) override;
    // Creates the selector object in the HAL and links it. PASSIVE_LEVEL.
    // STATUS_INSUFFICIENT_RESOURCES, or the object's initialisation or listing failure.
    STDMETHODIMP_(NTSTATUS) CreateObjects(IAudioHal* Hal) override;

protected:
    BOOLEAN IsSelectorDescriptor() const;
    // The selector's current-input byte as the device holds it, read or written with the
    // protocol's requests, unchecked. PASSIVE_LEVEL. STATUS_INVALID_DEVICE_STATE before
    // the entity is initialised; the request's failure, with nothing written.
    NTSTATUS GetCurrentInput(PUCHAR Value);
    NTSTATUS SetCurrentInput(UCHAR Value);

    PCUAC_SELECTOR_PROTOCOL m_pProtocol;
};
typedef CUnitUac1Selector* PCUNITUAC1SELECTOR;
