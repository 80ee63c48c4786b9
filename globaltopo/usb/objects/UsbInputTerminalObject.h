// CUsbInputTerminalObject: the input terminal object of a USB input terminal entity. It
// takes the entity's kinds, current kind and jacks once, and re-reads the current kind
// and the jacks when the entity reports a status change.
//
// The USB initialisation is InitializeUsb(entity, capability record), named apart from
// the base's Initialize.
#pragma once
#include "UacInputTerminalObject.h"

class CUsbInputTerminalObject : public CUacInputTerminalObject {
public:
    CUsbInputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Reads kinds, jacks (those of type index 0) and current kind from the entity's
    // IUacTerminal and keeps the capability record (zeros for null). Called once by the
    // creator. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a kind count outside
    // 1..5, a jack count the entity cannot give or over UAC_TERMINAL_MAX_JACKS, or no
    // memory; the entity's failure of GetKinds, GetJackDescriptions or GetKind.
    NTSTATUS InitializeUsb(IUacObject* Entity, const AUDIO_FEATURE_CAPS* Capabilities);

    // IUacObject: the current kind and the jacks again, after a status change of the
    // entity. PASSIVE_LEVEL. The entity's failure, with the jacks unchanged.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice();

protected:
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects
};
typedef CUsbInputTerminalObject* PCUSBINPUTTERMINALOBJECT;
