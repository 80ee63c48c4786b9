// The mixer object and its terminal mode.
#include "UacMixerObject.h"

#include "framework/TerminalKind.h"

// The mixer's one jack: front left and right, internal, part of the device.
static const JACK_RECORD kMixerJack = {
    3,  // ChannelMapping: front left and front right
    0,  // Color
    7,  // ConnectionType: other analog
    14, // GeoLocation: not applicable
    1,  // GenLocation: internal
    1,  // PortConnection: integrated device
    0,  // CapabilityFlags
    1,  // IsConnected
    0,  // PresenceDetect
};

CUacMixerObject::CUacMixerObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacSourcedObject(UnknownOuter, Id, UAC_OBJECT_TYPE_MIXER), m_bTerminalMode(FALSE),
      m_ulSavedSourceCount(0) {}

// IUnknown and IUacObject, then IUacMixer, and IUacTerminal only in terminal mode: to
// everyone else a mixer is no terminal. Any IRQL. STATUS_INVALID_PARAMETER, with
// *Object cleared, for anything else.
STDMETHODIMP_(NTSTATUS)
CUacMixerObject::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacMixer)) {
        IUacMixer* pMixer = static_cast<IUacMixer*>(this);
        pMixer->AddRef();
        *Object = pMixer;
        return STATUS_SUCCESS;
    }
    if (m_bTerminalMode && IsEqualGUID(Interface, IID_IUacTerminal)) {
        IUacTerminal* pTerminal = static_cast<IUacTerminal*>(this);
        pTerminal->AddRef();
        *Object = pTerminal;
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUacMixerObject::Initialize(ULONG Count, PCULONG SourceIds) {
    PAGED_CODE();
    if (Count > UAC_MIXER_MAX_SOURCES || (Count != 0 && SourceIds == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG kind = TERMINAL_KIND_STEREO_MIX;
    NTSTATUS status = SetKindsAndJacks(1, &kind, 1, &kMixerJack);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CUacObject::SetSources(Count, SourceIds);
    if (!NT_SUCCESS(status)) {
        m_ulSavedSourceCount = 0;
        return status;
    }
    m_ulSavedSourceCount = Count;
    if (m_bTerminalMode) {
        m_ulSourceCount = 0;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacMixerObject::SetSources(ULONG Count, PCULONG Sources) {
    PAGED_CODE();
    return Initialize(Count, Sources);
}

// Compared with the saved count, which is what the source list holds also while
// terminal mode reports none.
NTSTATUS CUacMixerObject::SetSourceIds(ULONG Count, PCULONG SourceIds) {
    PAGED_CODE();
    if (Count != m_ulSavedSourceCount || SourceIds == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Count != 0) {
        RtlCopyMemory(m_pulSources, SourceIds, Count * sizeof(ULONG));
    }
    return STATUS_SUCCESS;
}

// On: an input terminal without sources; off: the mixer with its sources again.
// PASSIVE_LEVEL. Always success.
STDMETHODIMP_(NTSTATUS) CUacMixerObject::SetTerminalMode(BOOLEAN On) {
    PAGED_CODE();
    m_bTerminalMode = On ? TRUE : FALSE;
    if (m_bTerminalMode) {
        m_ulType = UAC_OBJECT_TYPE_INPUT_TERMINAL;
        m_ulSourceCount = 0;
    } else {
        m_ulType = UAC_OBJECT_TYPE_MIXER;
        m_ulSourceCount = m_ulSavedSourceCount;
    }
    return STATUS_SUCCESS;
}
