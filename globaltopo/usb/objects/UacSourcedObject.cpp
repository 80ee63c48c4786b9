// Kinds, jacks and pin capabilities of terminal objects and the mixer.
#include "UacSourcedObject.h"

CUacSourcedObject::CUacSourcedObject(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
    : CUacObject(UnknownOuter, Id, Type), m_ulKindCount(0), m_pulKinds(NULL), m_ulCurrentKind(0),
      m_ulJackCount(0), m_Capabilities(), m_pJacks(NULL) {}

// Frees kinds and jacks. PASSIVE_LEVEL: both are paged.
CUacSourcedObject::~CUacSourcedObject() {
    PAGED_CODE();
    if (m_pulKinds != NULL) {
        ExFreePoolWithTag(m_pulKinds, UAC_TERMINAL_TAG);
        m_pulKinds = NULL;
    }
    if (m_pJacks != NULL) {
        ExFreePoolWithTag(m_pJacks, UAC_TERMINAL_TAG);
        m_pJacks = NULL;
    }
}

// IUnknown and IUacObject from the base, then IUacTerminal. Any IRQL.
// STATUS_INVALID_PARAMETER, with *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUacSourcedObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacTerminal)) {
        IUacTerminal* pTerminal = static_cast<IUacTerminal*>(this);
        pTerminal->AddRef();
        *Object = pTerminal;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CUacSourcedObject::GetKind(PULONG Kind) {
    if (Kind == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Kind = m_ulCurrentKind;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSourcedObject::GetKindCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = m_ulKindCount;
    return STATUS_SUCCESS;
}

// Copies every kind; the caller sized Kinds from GetKindCount. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS) CUacSourcedObject::GetKinds(PULONG Kinds) {
    PAGED_CODE();
    if (Kinds == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_TerminalLock.Lock();
    if (m_ulKindCount != 0) {
        RtlCopyMemory(Kinds, m_pulKinds, m_ulKindCount * sizeof(ULONG));
    }
    m_TerminalLock.Unlock();
    return STATUS_SUCCESS;
}

// Only a kind of the list may become current. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER,
// nothing changed, for any other.
STDMETHODIMP_(NTSTATUS) CUacSourcedObject::SetKind(ULONG Kind) {
    PAGED_CODE();
    for (ULONG index = 0; index < m_ulKindCount; ++index) {
        if (m_pulKinds[index] == Kind) {
            m_ulCurrentKind = Kind;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// Objects hold the jacks of one kind only, so Index is not looked at. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS) CUacSourcedObject::GetJackCount(PULONG Count, ULONG Index) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Index);
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    m_TerminalLock.Lock();
    *Count = m_ulJackCount;
    m_TerminalLock.Unlock();
    return STATUS_SUCCESS;
}

// Copies the smaller of Size and the records' bytes, so a caller never gets more than
// it asked for, even a part of a record. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a
// size of 0, a null buffer or an object without jacks.
STDMETHODIMP_(NTSTATUS)
CUacSourcedObject::GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Index);
    if (Size == 0 || Jacks == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_TerminalLock.Lock();
    if (m_ulJackCount != 0 && m_pJacks != NULL) {
        ULONG held = m_ulJackCount * sizeof(JACK_RECORD);
        RtlCopyMemory(Jacks, m_pJacks, Size < held ? Size : held);
        status = STATUS_SUCCESS;
    }
    m_TerminalLock.Unlock();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUacSourcedObject::GetPinCapabilities(PAUDIO_FEATURE_CAPS Capabilities) {
    if (Capabilities == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Capabilities = m_Capabilities;
    return STATUS_SUCCESS;
}

// A pool copy of JackCount records, or null for none. PASSIVE_LEVEL.
NTSTATUS CUacSourcedObject::CopyJacks(ULONG JackCount, const JACK_RECORD* Jacks,
                                      PJACK_RECORD* Copy) {
    PAGED_CODE();
    *Copy = NULL;
    if (JackCount > UAC_TERMINAL_MAX_JACKS || (JackCount != 0 && Jacks == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (JackCount == 0) {
        return STATUS_SUCCESS;
    }
    SIZE_T bytes = static_cast<SIZE_T>(JackCount) * sizeof(JACK_RECORD);
    *Copy = static_cast<PJACK_RECORD>(ExAllocatePoolWithTag(PagedPool, bytes, UAC_TERMINAL_TAG));
    if (*Copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(*Copy, Jacks, bytes);
    return STATUS_SUCCESS;
}

NTSTATUS CUacSourcedObject::SetKindsAndJacks(ULONG KindCount, PCULONG Kinds, ULONG JackCount,
                                             const JACK_RECORD* Jacks) {
    PAGED_CODE();
    if (KindCount < 1 || KindCount > UAC_TERMINAL_MAX_KINDS || Kinds == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PJACK_RECORD pJacks = NULL;
    NTSTATUS status = CopyJacks(JackCount, Jacks, &pJacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PULONG pKinds = static_cast<PULONG>(
        ExAllocatePoolWithTag(PagedPool, KindCount * sizeof(ULONG), UAC_TERMINAL_TAG));
    if (pKinds == NULL) {
        if (pJacks != NULL) {
            ExFreePoolWithTag(pJacks, UAC_TERMINAL_TAG);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(pKinds, Kinds, KindCount * sizeof(ULONG));
    m_TerminalLock.Lock();
    PULONG oldKinds = m_pulKinds;
    PJACK_RECORD oldJacks = m_pJacks;
    m_pulKinds = pKinds;
    m_ulKindCount = KindCount;
    m_ulCurrentKind = pKinds[0];
    m_pJacks = pJacks;
    m_ulJackCount = JackCount;
    m_TerminalLock.Unlock();
    if (oldKinds != NULL) {
        ExFreePoolWithTag(oldKinds, UAC_TERMINAL_TAG);
    }
    if (oldJacks != NULL) {
        ExFreePoolWithTag(oldJacks, UAC_TERMINAL_TAG);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUacSourcedObject::ReplaceJacks(ULONG JackCount, const JACK_RECORD* Jacks) {
    PAGED_CODE();
    PJACK_RECORD pJacks = NULL;
    NTSTATUS status = CopyJacks(JackCount, Jacks, &pJacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_TerminalLock.Lock();
    PJACK_RECORD oldJacks = m_pJacks;
    m_pJacks = pJacks;
    m_ulJackCount = JackCount;
    m_TerminalLock.Unlock();
    if (oldJacks != NULL) {
        ExFreePoolWithTag(oldJacks, UAC_TERMINAL_TAG);
    }
    return STATUS_SUCCESS;
}
