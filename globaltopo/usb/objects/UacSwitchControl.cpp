// The in-memory switch control.
#include "UacSwitchControl.h"
#include "framework/TerminalKind.h"

CUacSwitchControl::CUacSwitchControl(PUNKNOWN UnknownOuter, ULONG Id, ULONG Type)
    : CUacObject(UnknownOuter, Id, Type), m_ulChannelCount(0), m_pbValues(NULL),
      m_ulValuesTag(UAC_SWITCH_VALUES_TAG), m_ulConnectorValue(0) {}

CUacSwitchControl::~CUacSwitchControl() {
    PAGED_CODE();
    if (m_pbValues != NULL) {
        ExFreePoolWithTag(m_pbValues, m_ulValuesTag);
        m_pbValues = NULL;
    }
}

// The IUacObject face first (IUnknown among it), then the switch and listener faces.
// Any IRQL. STATUS_INVALID_PARAMETER for any other interface.
STDMETHODIMP_(NTSTATUS)
CUacSwitchControl::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    NTSTATUS status = CUacObject::NonDelegatingQueryInterface(Interface, Object);
    if (NT_SUCCESS(status) || Object == NULL) {
        return status;
    }
    if (IsEqualGUID(Interface, IID_IUacSwitch)) {
        *Object = static_cast<IUacSwitch*>(this);
    } else if (IsEqualGUID(Interface, IID_IConnectorListener)) {
        *Object = static_cast<IConnectorListener*>(this);
    } else {
        return status;
    }
    AddRef();
    return STATUS_SUCCESS;
}

BOOLEAN UacConnectorShowsAllChannels(ULONG ConnectorValue) {
    return ConnectorValue == TERMINAL_KIND_STREAM || ConnectorValue == TERMINAL_KIND_SPEAKERS ||
           ConnectorValue == TERMINAL_KIND_HDMI || ConnectorValue == TERMINAL_KIND_LINE;
}

ULONG CUacSwitchControl::VisibleChannelCount() {
    if (UacConnectorShowsAllChannels(m_ulConnectorValue) || m_ulChannelCount < 2) {
        return m_ulChannelCount;
    }
    return 2;
}

// The cached byte of a channel. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a channel
// the control does not have or a null Value.
STDMETHODIMP_(NTSTATUS) CUacSwitchControl::GetValue(ULONG Channel, PUCHAR Value) {
    if (Value == NULL || m_pbValues == NULL || Channel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    *Value = m_pbValues[Channel];
    return STATUS_SUCCESS;
}

// Caches the byte. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a channel the control
// does not have.
STDMETHODIMP_(NTSTATUS) CUacSwitchControl::SetValue(ULONG Channel, UCHAR Value) {
    if (m_pbValues == NULL || Channel >= m_ulChannelCount) {
        return STATUS_INVALID_PARAMETER;
    }
    m_pbValues[Channel] = Value;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUacSwitchControl::GetChannelCount(PULONG Count) {
    if (Count == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = VisibleChannelCount();
    return STATUS_SUCCESS;
}

NTSTATUS CUacSwitchControl::InitializeValues(ULONG SourceId, ULONG ChannelCount, POOL_TYPE PoolType,
                                             ULONG Tag) {
    PAGED_CODE();
    if (m_pbValues != NULL || ChannelCount == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR values = static_cast<PUCHAR>(ExAllocatePoolZero(PoolType, ChannelCount + 1, Tag));
    if (values == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SetSources(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(values, Tag);
        return status;
    }
    m_pbValues = values;
    m_ulValuesTag = Tag;
    m_ulChannelCount = ChannelCount;
    return STATUS_SUCCESS;
}

// Channel count + 1 zeroed bytes of non-paged pool and the single source. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES, leaving the control without channels, without memory.
STDMETHODIMP_(NTSTATUS) CUacSwitchControl::Initialize(ULONG SourceId, ULONG ChannelCount) {
    PAGED_CODE();
    return InitializeValues(SourceId, ChannelCount, NonPagedPoolNx, UAC_SWITCH_VALUES_TAG);
}

// Keeps the output type; the in-memory switch has nothing to reload. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS)
CUacSwitchControl::SetConnectorValue(ULONG Value, PCALLBACK_OBJECT Callback) {
    UNREFERENCED_PARAMETER(Callback);
    m_ulConnectorValue = Value;
    return STATUS_SUCCESS;
}
