// The USB-bound input terminal object.
#include "UsbInputTerminalObject.h"

#include "EntityInterface.h"
#include "TerminalRead.h"

CUsbInputTerminalObject::CUsbInputTerminalObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacInputTerminalObject(UnknownOuter, Id), m_pEntity(NULL) {}

NTSTATUS CUsbInputTerminalObject::InitializeUsb(IUacObject* Entity,
                                                const AUDIO_FEATURE_CAPS* Capabilities) {
    PAGED_CODE();
    m_pEntity = Entity;
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG kindCount = 0, jackCount = 0, kind = 0;
    PULONG kinds = NULL;
    PJACK_RECORD jacks = NULL;
    // Each step runs only while status is still a success, so the first failure skips the rest and
    // is the status returned; once the query has succeeded, every path reaches the frees and the
    // Release at the end.
    status = ReadTerminalKinds(pTerminal, &kindCount, &kinds);
    if (NT_SUCCESS(status)) {
        // Type index 0: the jacks of the entity's first type.
        status = ReadTerminalJacks(pTerminal, 0, &jackCount, &jacks);
    }
    if (NT_SUCCESS(status)) {
        status = pTerminal->GetKind(&kind);
    }
    if (NT_SUCCESS(status)) {
        // A null record leaves m_Capabilities as it was.
        if (Capabilities != NULL) {
            m_Capabilities = *Capabilities;
        }
        // The kind list goes in first, since SetKind below checks the current kind against it.
        status = Initialize(kindCount, kinds, jackCount, jacks);
    }
    if (NT_SUCCESS(status)) {
        // A kind outside the list is not taken: the first kind stays current.
        SetKind(kind);
    }
    FreeTerminalRead(jacks);
    FreeTerminalRead(kinds);
    pTerminal->Release();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbInputTerminalObject::RefreshFromDevice() {
    PAGED_CODE();
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG kind = 0, jackCount = 0;
    PJACK_RECORD jacks = NULL;
    status = pTerminal->GetKind(&kind);
    if (NT_SUCCESS(status)) {
        // The kind is set before the jacks are read, so a failed jack read still leaves the new
        // kind in place while the old jacks stay.
        SetKind(kind);
        status = ReadTerminalJacks(pTerminal, 0, &jackCount, &jacks);
    }
    if (NT_SUCCESS(status)) {
        status = ReplaceJacks(jackCount, jacks);
    }
    FreeTerminalRead(jacks);
    pTerminal->Release();
    return status;
}
