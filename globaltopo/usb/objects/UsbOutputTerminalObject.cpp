// The USB-bound output terminal object: one output type of its entity.
#include "UsbOutputTerminalObject.h"

#include "EntityInterface.h"
#include "TerminalRead.h"

CUsbOutputTerminalObject::CUsbOutputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id, ULONG TypeIndex)
    : CUacOutputTerminalObject(UnknownOuter, Id), m_pEntity(NULL), m_ulTypeIndex(TypeIndex) {}

NTSTATUS CUsbOutputTerminalObject::InitializeUsb(IUacObject* Entity,
                                                 const AUDIO_FEATURE_CAPS* Capabilities) {
    PAGED_CODE();
    m_pEntity = Entity;
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG kindCount = 0, jackCount = 0;
    PULONG kinds = NULL;
    PJACK_RECORD jacks = NULL;
    status = ReadTerminalKinds(pTerminal, &kindCount, &kinds);
    // A failed kind read and a type index past the kinds both become
    // STATUS_INSUFFICIENT_RESOURCES: with two kinds, indexes 0 and 1 pass and 2 fails.
    if (!NT_SUCCESS(status) || m_ulTypeIndex >= kindCount) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // Only the jacks of this object's output type are read.
        status = ReadTerminalJacks(pTerminal, m_ulTypeIndex, &jackCount, &jacks);
    }
    if (NT_SUCCESS(status)) {
        if (Capabilities != NULL) {
            m_Capabilities = *Capabilities;
        }
        // Source 0 until the entity's source chaining puts the real one in place.
        if (!NT_SUCCESS(Initialize(0, 1, &kinds[m_ulTypeIndex], jackCount, jacks))) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Once the query has succeeded, every path reaches these frees and the Release.
    FreeTerminalRead(jacks);
    FreeTerminalRead(kinds);
    pTerminal->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbOutputTerminalObject::RefreshFromDevice() {
    PAGED_CODE();
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG jackCount = 0;
    PJACK_RECORD jacks = NULL;
    // The kind is fixed at initialisation, so a refresh reads only this type's jacks again; a
    // failed read leaves ReplaceJacks uncalled.
    status = ReadTerminalJacks(pTerminal, m_ulTypeIndex, &jackCount, &jacks);
    if (NT_SUCCESS(status)) {
        status = ReplaceJacks(jackCount, jacks);
    }
    FreeTerminalRead(jacks);
    pTerminal->Release();
    return status;
}
