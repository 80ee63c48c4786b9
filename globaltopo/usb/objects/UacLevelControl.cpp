// The in-memory level control.
#include "UacLevelControl.h"
#include "UacSwitchControl.h"

CUacLevelControl::CUacLevelControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
    : CUacObject(UnknownOuter, Id, Type), m_ulChannelCount(0), m_plLevels(NULL), m_lMaximum(0),
      m_lMinimum(0), m_lStep(0), m_ulConnectorValue(0) {}

CUacLevelControl::~CUacLevelControl() {
    PAGED_CODE();
    if (m_plLevels != NULL) {
        ExFreePoolWithTag(m_plLevels, UAC_LEVEL_VALUES_TAG);
        m_plLevels = NULL;
    }
}

// The IUacObject face first (IUnknown among it), then the level and listener faces.
// Any IRQL. STATUS_INVALID_PARAMETER for any other interface.
STDMETHODIMP_(NTSTATUS)
CUacLevelControl::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacLevel)) {
        *Object = static_cast<IUacLevel*>(this);
    } else if (IsEqualGUID(Interface, IID_IConnectorListener)) {
        *Object = static_cast<IConnectorListener*>(this);
    } else {
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG CUacLevelControl::VisibleChannelCount() {
    if (UacConnectorShowsAllChannels(m_ulConnectorValue) || m_ulChannelCount < 2) {
        return m_ulChannelCount;
    }
    return 2;
}

// The cached level; the buffer holds a spare entry past the last channel, which the
// base accepts. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER past it or for a null Level.
STDMETHODIMP_(NTSTATUS) CUacLevelControl::GetLevel(ULONG Channel, PLONG Level) {
    PAGED_CODE();
    if (Level == NULL || m_plLevels == NULL || Channel > m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Level = m_plLevels[Channel];
    return STATUS_SUCCESS;
}

// Caches the level unchanged, without clamping. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER
// past the spare entry.
STDMETHODIMP_(NTSTATUS) CUacLevelControl::SetLevel(ULONG Channel, LONG Level) {
    PAGED_CODE();
    if (m_plLevels == NULL || Channel > m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_plLevels[Channel] = Level;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacLevelControl::GetRange(PLONG Maximum, PLONG Minimum, PLONG Step) {
    if (Maximum == NULL || Minimum == NULL || Step == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Maximum = m_lMaximum;
    *Minimum = m_lMinimum;
    *Step = m_lStep;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacLevelControl::GetChannelCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = VisibleChannelCount();
    return STATUS_SUCCESS;
}

// Channel count + 1 zeroed LONGs of paged pool, the single source and the range.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES, leaving the control without channels,
// without memory; STATUS_INVALID_PARAMETER when already initialised.
STDMETHODIMP_(NTSTATUS)
CUacLevelControl::Initialize(ULONG SourceId, ULONG ChannelCount, LONG Maximum, LONG Minimum,
                             LONG Step) {
    PAGED_CODE();
    if (m_plLevels != NULL || ChannelCount >= MAXULONG / sizeof(LONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    PLONG levels = static_cast<PLONG>(ExAllocatePoolZero(
        PagedPool, (static_cast<SIZE_T>(ChannelCount) + 1) * sizeof(LONG), UAC_LEVEL_VALUES_TAG));
    if (levels == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SetSources(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(levels, UAC_LEVEL_VALUES_TAG);
        return status;
    }
    m_plLevels = levels;
    m_lMaximum = Maximum;
    m_lMinimum = Minimum;
    m_lStep = Step;
    m_ulChannelCount = ChannelCount;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUacLevelControl::SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) {
    UNREFERENCED_PARAMETER(Callback);
    m_ulConnectorValue = Value;
    return STATUS_SUCCESS;
}
