// CUsbOutputTerminalObject: one output type of a USB output terminal entity. An entity
// with several output types has one object per type (the type index), each with the
// single kind and the jacks of its type.
//
// The USB initialisation is InitializeUsb(entity, capability record), named apart from
// the base's Initialize.
#pragma once
#include "UacOutputTerminalObject.h"

class CUsbOutputTerminalObject : public CUacOutputTerminalObject {
public:
    // TypeIndex: which of the entity's output types (0-based) the object stands for.
    CUsbOutputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id, ULONG TypeIndex);

    // Takes the kind at the type index and that type's jacks from the entity's
    // IUacTerminal and keeps the capability record (zeros for null). Called once by the
    // creator. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a kind count outside
    // 1..5, a type index beyond it, an unusable jack count, a failed GetKinds or no
    // memory; the entity's failure of GetJackDescriptions.
    NTSTATUS InitializeUsb(IUacObject* Entity, const AUDIO_FEATURE_CAPS* Capabilities);

    // IUacObject: the type's jacks again, after a status change of the entity.
    // PASSIVE_LEVEL. The entity's failure, with the jacks unchanged.
    STDMETHODIMP_(NTSTATUS) RefreshFromDevice();

    ULONG GetTypeIndex() const { return m_ulTypeIndex; }

protected:
    IUacObject* m_pEntity; // borrowed: the entity outlives its objects
    ULONG m_ulTypeIndex;
};
typedef CUsbOutputTerminalObject* PCUSBOUTPUTTERMINALOBJECT;
