// CUsbHalUac1: re-creating wave filters after an output-type change, and power changes.
#include "UsbHalUac1.h"

#include <ntstrsafe.h>

#include "adapter/Adapter.h"
#include "framework/IUacConnector.h"
#include "framework/UacObjectType.h"

// TRUE when the engine's first connector object reports a change, which is then
// cleared. PASSIVE_LEVEL. FALSE for an engine without one or a failed lookup.
BOOLEAN CUsbHalUac1::HasConnectorChanged(IStreamEngine* Engine) {
    PAGED_CODE();
    ULONG count = Engine->GetObjectCount();
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(Engine->GetObject(index, &object)) || object == NULL) {
            return FALSE;
        }
        if (object->GetType() != UAC_OBJECT_TYPE_CONNECTOR) {
            continue;
        }
        IUacConnector* connector = NULL;
        if (!NT_SUCCESS(
                object->QueryInterface(IID_IUacConnector, reinterpret_cast<PVOID*>(&connector)))) {
            return FALSE;
        }
        BOOLEAN changed = connector->IsChanged() != 0;
        if (changed) {
            connector->ClearChanged();
        }
        connector->Release();
        return changed;
    }
    return FALSE;
}

ULONG CUsbHalUac1::EngineNameCounter(IStreamEngine* Engine) {
    PAGED_CODE();
    ULONG kind = Engine->GetTerminalKind();
    PADAPTER_EXTENSION extension = AdapterGetExtension(m_pDeviceObject);
    if (extension == NULL || kind >= TERMINAL_KIND_COUNT) {
        return 0;
    }
    return Engine->IsCapture() != 0 ? extension->CaptureCounters[kind]
                                    : extension->RenderCounters[kind];
}

// Names are compared whole, within the engine name's bound.
BOOLEAN CUsbHalUac1::IsEngineNameTaken(IStreamEngine* Engine, PCWSTR Name, PWSTR Other) {
    PAGED_CODE();
    ULONG count = GetStreamEngineCount();
    for (ULONG index = 0; index < count; ++index) {
        IStreamEngine* other = NULL;
        if (!NT_SUCCESS(GetStreamEngine(index, &other)) || other == Engine) {
            continue;
        }
        RtlZeroMemory(Other, ADAPTER_NAME_CCH * sizeof(WCHAR));
        if (!NT_SUCCESS(other->GetName(Other))) {
            continue;
        }
        ULONG at = 0;
        while (at < ADAPTER_NAME_CCH && Name[at] == Other[at] && Name[at] != L'\0') {
            ++at;
        }
        if (at == ADAPTER_NAME_CCH || Name[at] == Other[at]) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CUsbHalUac1::ChooseEngineName(IStreamEngine* Engine, ULONG Index, PWSTR Name,
                                       PWSTR Other) {
    PAGED_CODE();
    BOOLEAN capture = Engine->IsCapture() != 0;
    PCWSTR word = TerminalKindWord(Engine->GetTerminalKind());
    if (word == NULL || AdapterGetExtension(m_pDeviceObject) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PCWSTR format = capture ? L"%sIn%02d" : L"%sOut%02d";
    NTSTATUS status = RtlStringCchPrintfW(Name, ADAPTER_NAME_CCH, format, word, Index);
    if (NT_SUCCESS(status) && IsEngineNameTaken(Engine, Name, Other)) {
        // Two filters of one name would make the second registration fail. The other
        // engines leave one of the numbers 0 to their count free.
        DbgPrint("%s name %S is taken\n", "CUsbHalUac1::ChooseEngineName", Name);
        ULONG count = GetStreamEngineCount();
        for (ULONG number = 0; number < count && NT_SUCCESS(status); ++number) {
            status = RtlStringCchPrintfW(Name, ADAPTER_NAME_CCH, format, word, number);
            if (number != Index && NT_SUCCESS(status) && !IsEngineNameTaken(Engine, Name, Other)) {
                break;
            }
        }
    }
    return status;
}

ULONG CUsbHalUac1::RecreationNameIndex(IStreamEngine* Engine, PWSTR Candidate, PWSTR Other) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Candidate);
    UNREFERENCED_PARAMETER(Other);
    ULONG counter = EngineNameCounter(Engine);
    return counter != 0 ? counter - 1 : 0;
}

// Re-creates the engine's wave filter under the name of its new terminal kind, with the
// number RecreationNameIndex gives (or, should another engine carry that name, the
// lowest free one): removed, renamed and installed again as one step of the engine, so
// that an installation from another thread (a jack message) cannot bring the filter
// back under its old name in between. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL without name buffers; STATUS_INVALID_PARAMETER for a kind without
// a name; otherwise the engine's status.
NTSTATUS CUsbHalUac1::RecreateWaveFilter(IStreamEngine* Engine) {
    PAGED_CODE();
    PWSTR name = static_cast<PWSTR>(ExAllocatePoolWithTag(
        PagedPool, 2 * ADAPTER_NAME_CCH * sizeof(WCHAR), USB_HAL_UAC1_NAME_TAG));
    if (name == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PWSTR other = name + ADAPTER_NAME_CCH;
    NTSTATUS status =
        ChooseEngineName(Engine, RecreationNameIndex(Engine, name, other), name, other);
    if (NT_SUCCESS(status)) {
        status =
            Engine->ReinstallMiniport(m_pDeviceObject, NULL, static_cast<IAudioHal*>(this), name);
    }
    ExFreePoolWithTag(name, USB_HAL_UAC1_NAME_TAG);
    return status;
}

NTSTATUS CUsbHalUac1::RecreateChangedEngine(IStreamEngine* Engine, ULONG UnitId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnitId);
    return RecreateWaveFilter(Engine);
}

// Re-creates the wave filter of every engine whose connector changed: removed, renamed
// after the new kind, installed again (RecreateChangedEngine). PASSIVE_LEVEL, from the
// connector's SetValue. STATUS_UNSUCCESSFUL without engines; otherwise the last status,
// a failure ending the walk.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::UpdateMiniports(ULONG UnitId) {
    PAGED_CODE();
    ULONG count = GetStreamEngineCount();
    if (count == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG index = 0; index < count; ++index) {
        IStreamEngine* engine = NULL;
        status = GetStreamEngine(index, &engine);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (!HasConnectorChanged(engine)) {
            continue;
        }
        status = RecreateChangedEngine(engine, UnitId);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

// Follows a device power change: back in D0 the device is reset, gets every object's
// values, the engines' wave filters are installed again and the status thread starts;
// going down the status thread ends. PASSIVE_LEVEL. States beyond D3 are ignored.
STDMETHODIMP_(void) CUsbHalUac1::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    ChangePowerState(NewState, TRUE);
}

void CUsbHalUac1::ChangePowerState(POWER_STATE NewState, BOOLEAN Reset) {
    PAGED_CODE();
    ULONG state = static_cast<ULONG>(NewState.DeviceState);
    if (state == m_ulPowerState || state < PowerDeviceD0 || state > PowerDeviceD3) {
        return;
    }
    if (state == PowerDeviceD0) {
        if (Reset) {
            ResetDevice();
        }
        // A device that lost its values while powered down gets them back; a failure is
        // reported by the walk and leaves nothing to undo.
        ApplyAllObjects();
    }
    m_ulPowerState = state;
    ULONG count = GetStreamEngineCount();
    for (ULONG index = 0; index < count; ++index) {
        IStreamEngine* engine = NULL;
        if (!NT_SUCCESS(GetStreamEngine(index, &engine)) ||
            !NT_SUCCESS(engine->SetPowerState(NewState))) {
            break;
        }
        if (state == PowerDeviceD0 && !NT_SUCCESS(engine->InstallMiniport(
                                          m_pDeviceObject, NULL, static_cast<IAudioHal*>(this)))) {
            break;
        }
    }
    if (state == PowerDeviceD0) {
        Start();
    } else {
        Stop();
    }
}
