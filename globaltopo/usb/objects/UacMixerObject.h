// CUacMixerObject: a mixer (type 5) with its sources. It also carries one kind, the
// stereo mix, and one internal jack, so that a stream parser can turn it into a
// source-less input terminal (terminal mode: type 0, no sources, IUacTerminal answered)
// and back.
#pragma once
#include "UacSourcedObject.h"
#include "framework/IUacMixer.h"

// A mixer has at most as many inputs as a unit descriptor can list.
#define UAC_MIXER_MAX_SOURCES 255

class CUacMixerObject : public IUacMixer, public CUacSourcedObject {
public:
    DECLARE_STD_UNKNOWN();

    CUacMixerObject(PUNKNOWN UnknownOuter, ULONG Id);

    // Sets up the stereo-mix kind and jack and takes Count source ids. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER for more than UAC_MIXER_MAX_SOURCES ids or a missing
    // array, STATUS_INSUFFICIENT_RESOURCES without memory.
    NTSTATUS Initialize(ULONG Count, PCULONG SourceIds);

    // Puts the real ids over the ones given to Initialize, once the owning entity has
    // resolved them. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER when Count is not the
    // mixer's source count or the ids are missing.
    NTSTATUS SetSourceIds(ULONG Count, PCULONG SourceIds);

    // IUacObject: a mixer's sources are its Initialize.
    STDMETHODIMP_(NTSTATUS) SetSources(ULONG Count, PCULONG Sources);

    // IUacMixer
    STDMETHODIMP_(NTSTATUS) SetTerminalMode(BOOLEAN On);

protected:
    BOOLEAN m_bTerminalMode;
    ULONG m_ulSavedSourceCount; // the source count outside terminal mode
};
typedef CUacMixerObject* PCUACMIXEROBJECT;
