// The USB-bound connector object: the output-type change and its undoing.
#include "UsbConnectorObject.h"

#include "EntityInterface.h"
#include "TerminalRead.h"
#include "UsbObjectSetting.h"
#include "framework/IMiniportUpdate.h"

CUsbConnectorObject::CUsbConnectorObject(PUNKNOWN UnknownOuter, ULONG Id)
    : CUacConnectorObject(UnknownOuter, Id), m_pSettingsDevice(NULL), m_pHal(NULL),
      m_pEntity(NULL) {}

NTSTATUS CUsbConnectorObject::InitializeUsb(IUacObject* Entity, PDEVICE_OBJECT SettingsDevice,
                                            IAudioHal* Hal) {
    PAGED_CODE();
    m_pEntity = Entity;
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG count = 0, kind = 0;
    PULONG kinds = NULL;
    status = ReadTerminalKinds(pTerminal, &count, &kinds);
    if (NT_SUCCESS(status)) {
        // Source 0 until the entity's source chaining puts the real one in place.
        status = Initialize(0, count, kinds);
    }
    if (NT_SUCCESS(status)) {
        status = pTerminal->GetKind(&kind);
    }
    if (NT_SUCCESS(status)) {
        if (IsAllowedValue(kind)) {
            m_ulCurrentValue = kind;
        }
        m_pSettingsDevice = SettingsDevice;
        m_pHal = Hal;
        // A stored value (an INI file can seed it) counts only when it is one of the
        // device's types: a bad one must not make the device start on a type it lacks.
        ULONG stored = 0;
        if (NT_SUCCESS(ReadObjectSetting(m_pSettingsDevice, m_ulId, &stored, sizeof(stored))) &&
            IsAllowedValue(stored)) {
            m_ulCurrentValue = stored;
        }
    }
    FreeTerminalRead(kinds);
    pTerminal->Release();
    return status;
}

// The device's output type, which also becomes the current value. PASSIVE_LEVEL.
// STATUS_INVALID_PARAMETER for a null pointer; the entity's failure;
// STATUS_DEVICE_DATA_ERROR for a type that is none of the allowed values.
STDMETHODIMP_(NTSTATUS) CUsbConnectorObject::GetValue(PULONG Value) {
    PAGED_CODE();
    if (Value == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG kind = 0;
    status = pTerminal->GetKind(&kind);
    pTerminal->Release();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsAllowedValue(kind)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // No change lock: a wave filter being installed under its engine's lock asks.
    TakeValue(kind);
    *Value = kind;
    return STATUS_SUCCESS;
}

// Any IRQL.
ULONG CUsbConnectorObject::CurrentValue() {
    return static_cast<ULONG>(
        InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&m_ulCurrentValue), 0, 0));
}

void CUsbConnectorObject::TakeValue(ULONG Value) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&m_ulCurrentValue),
                        static_cast<LONG>(Value));
}

void CUsbConnectorObject::RestoreKind(IUacTerminal* Terminal, ULONG Previous) {
    PAGED_CODE();
    TakeValue(Previous);
    // Nothing more can be done when the device refuses its old type as well.
    Terminal->SetKind(Previous);
}

// Switches the device to output type Value, has the HAL re-create the wave filters,
// tells the listeners with the HAL's callback object and stores the value. When the
// HAL cannot be reached or fails, the old type goes back to the device and, after a
// failed re-creation, the HAL re-creates the filters once more under the old type.
// PASSIVE_LEVEL, in the caller's thread (the re-creation runs synchronously).
// STATUS_INVALID_PARAMETER for a value outside the list; the entity's or the HAL's
// failure, with the old value current. Success, and nothing sent, for the current value.
STDMETHODIMP_(NTSTATUS) CUsbConnectorObject::SetValue(ULONG Value) {
    PAGED_CODE();
    m_ChangeLock.Lock();
    NTSTATUS status = ChangeValue(Value);
    m_ChangeLock.Unlock();
    return status;
}

NTSTATUS CUsbConnectorObject::ChangeValue(ULONG Value) {
    PAGED_CODE();
    if (!IsAllowedValue(Value)) {
        return STATUS_INVALID_PARAMETER;
    }
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Value == CurrentValue()) {
        pTerminal->Release();
        return STATUS_SUCCESS;
    }
    status = pTerminal->SetKind(Value);
    if (!NT_SUCCESS(status)) {
        pTerminal->Release();
        return status;
    }
    ULONG previous = CurrentValue();
    TakeValue(Value);

    IUacObject* pEntity = NULL;
    IMiniportUpdate* pUpdate = NULL;
    status = QueryEntityInterface(m_pEntity, IID_IUacObject, &pEntity);
    if (NT_SUCCESS(status)) {
        status = (m_pHal == NULL) ? STATUS_INVALID_DEVICE_STATE
                                  : m_pHal->QueryInterface(IID_IMiniportUpdate,
                                                           reinterpret_cast<PVOID*>(&pUpdate));
        if (NT_SUCCESS(status) && pUpdate == NULL) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        // Nothing was re-created yet: the device alone goes back.
        RestoreKind(pTerminal, previous);
    } else {
        ULONG unitId = pEntity->GetId();
        InterlockedExchange(&m_lChanged, 1);
        status = pUpdate->UpdateMiniports(unitId);
        if (!NT_SUCCESS(status)) {
            // The HAL may have removed filters or renamed them after the new type:
            // back to the old type, and once more through the HAL so that every filter
            // is installed again under it.
            RestoreKind(pTerminal, previous);
            InterlockedExchange(&m_lChanged, 1);
            pUpdate->UpdateMiniports(unitId);
        } else {
            PCALLBACK_OBJECT callback = NULL;
            if (!NT_SUCCESS(pUpdate->GetCallbackObject(&callback))) {
                // The change is complete; the controls still reload, only unannounced.
                callback = NULL;
            }
            NotifyListeners(Value, callback);
            WriteObjectSetting(m_pSettingsDevice, m_ulId, &Value, sizeof(Value));
        }
    }
    if (pUpdate != NULL) {
        pUpdate->Release();
    }
    if (pEntity != NULL) {
        pEntity->Release();
    }
    pTerminal->Release();
    return status;
}

// Sends the current value to the device (HAL start, return to D0), without re-creating
// anything or telling anyone. PASSIVE_LEVEL. The entity's failure.
STDMETHODIMP_(NTSTATUS) CUsbConnectorObject::ApplyToDevice() {
    PAGED_CODE();
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_ChangeLock.Lock();
    status = pTerminal->SetKind(CurrentValue());
    m_ChangeLock.Unlock();
    pTerminal->Release();
    return status;
}

// After a terminal status interrupt: when the device changed its output type by
// itself, runs the whole change to it (filters, listeners, store). PASSIVE_LEVEL. The
// entity's read failure; otherwise success, also when the change could not be completed
// (the current value then stays what the undoing left).
STDMETHODIMP_(NTSTATUS) CUsbConnectorObject::RefreshFromDevice() {
    PAGED_CODE();
    IUacTerminal* pTerminal = NULL;
    NTSTATUS status = QueryEntityInterface(m_pEntity, IID_IUacTerminal, &pTerminal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG kind = 0;
    m_ChangeLock.Lock();
    status = pTerminal->GetKind(&kind);
    pTerminal->Release();
    if (NT_SUCCESS(status) && kind != CurrentValue() && IsAllowedValue(kind)) {
        ChangeValue(kind);
    }
    m_ChangeLock.Unlock();
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}
