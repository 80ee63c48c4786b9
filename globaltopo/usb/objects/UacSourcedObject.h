// CUacSourcedObject: what terminal objects and the mixer share: the TERMINAL_KIND values
// the object may take and the current one, its jack records and the capability record
// of its pin, answered through IUacTerminal. The leaves give the type code and say
// where the kinds and jacks come from.
#pragma once
#include "framework/IUacTerminal.h"
#include "framework/RegMutex.h"
#include "framework/UacObject.h"

// Pool tag of the kinds, values and jack records objects own: "TerT" in memory.
#define UAC_TERMINAL_TAG 'TreT'
// A jack list comes from the device with a one-byte count.
#define UAC_TERMINAL_MAX_JACKS 255

class CUacSourcedObject : public IUacTerminal, public CUacObject {
public:
    DECLARE_STD_UNKNOWN();

    CUacSourcedObject(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type);
    ~CUacSourcedObject() override;

    CUacSourcedObject(const CUacSourcedObject&) = delete;
    CUacSourcedObject& operator=(const CUacSourcedObject&) = delete;

    // IUacTerminal
    STDMETHODIMP_(NTSTATUS) GetKind(PULONG Kind);
    STDMETHODIMP_(NTSTATUS) GetKindCount(PULONG Count);
    STDMETHODIMP_(NTSTATUS) GetKinds(PULONG Kinds);
    STDMETHODIMP_(NTSTATUS) SetKind(ULONG Kind);
    STDMETHODIMP_(NTSTATUS) GetJackCount(PULONG Count, ULONG Index);
    STDMETHODIMP_(NTSTATUS) GetJackDescriptions(ULONG Size, PJACK_RECORD Jacks, ULONG Index);
    STDMETHODIMP_(NTSTATUS) GetPinCapabilities(PAUDIO_FEATURE_CAPS Capabilities);

protected:
    // Replaces kinds and jacks with copies; the current kind becomes the first kind.
    // PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a kind count outside 1..5, more than
    // UAC_TERMINAL_MAX_JACKS jacks or a missing array, STATUS_INSUFFICIENT_RESOURCES
    // without memory; on failure the object keeps what it had.
    NTSTATUS SetKindsAndJacks(ULONG KindCount, PCULONG Kinds, ULONG JackCount,
                              const JACK_RECORD* Jacks);
    // Replaces only the jack records, as a status change re-reads them. PASSIVE_LEVEL.
    // As SetKindsAndJacks.
    NTSTATUS ReplaceJacks(ULONG JackCount, const JACK_RECORD* Jacks);

    // The kinds and jack records: a status change replaces the jacks in the status thread
    // while a KS request or a wave-filter installation reads them. Taken last, held
    // only to copy.
    CRegMutex m_TerminalLock;
    ULONG m_ulKindCount;
    PULONG m_pulKinds; // paged, UAC_TERMINAL_TAG
    ULONG m_ulCurrentKind;
    ULONG m_ulJackCount;
    AUDIO_FEATURE_CAPS m_Capabilities; // given by the creator; zero otherwise
    PJACK_RECORD m_pJacks;             // paged, UAC_TERMINAL_TAG; null without jacks

private:
    static NTSTATUS CopyJacks(ULONG JackCount, const JACK_RECORD* Jacks, PJACK_RECORD* Copy);
};
typedef CUacSourcedObject* PCUACSOURCEDOBJECT;
