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

// Re-creates the engine's wave filter under the name of its new terminal kind, with the
// number its predecessor had: removed, renamed and installed again as one step of the
// engine. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without a name buffer;
// STATUS_INVALID_PARAMETER for a kind without a name; otherwise the engine's status.
NTSTATUS CUsbHalUac1::RecreateWaveFilter(IStreamEngine* Engine) {
    PAGED_CODE();
    PWSTR name = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, ADAPTER_NAME_CCH * sizeof(WCHAR), USB_HAL_UAC1_NAME_TAG));
    if (name == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG kind = Engine->GetTerminalKind();
    BOOLEAN capture = Engine->IsCapture() != 0;
    PCWSTR word = TerminalKindWord(kind);
    PADAPTER_EXTENSION extension = AdapterGetExtension(m_pDeviceObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (word != NULL && extension != NULL) {
        ULONG counter =
            capture ? extension->CaptureCounters[kind] : extension->RenderCounters[kind];
        status = RtlStringCchPrintfW(name, ADAPTER_NAME_CCH, capture ? L"%sIn%02d" : L"%sOut%02d",
                                     word, counter != 0 ? counter - 1 : 0);
    }
    if (NT_SUCCESS(status)) {
        status =
            Engine->ReinstallMiniport(m_pDeviceObject, NULL, static_cast<IAudioHal*>(this), name);
    }
    ExFreePoolWithTag(name, USB_HAL_UAC1_NAME_TAG);
    return status;
}

// Re-creates the wave filter of every engine whose connector changed: removed, renamed
// after the new kind, installed again. PASSIVE_LEVEL, from the connector's SetValue.
// STATUS_UNSUCCESSFUL without engines; otherwise the last status, a failure ending the
// walk.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::UpdateMiniports(ULONG UnitId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(UnitId);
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
        status = RecreateWaveFilter(engine);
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
    ULONG state = static_cast<ULONG>(NewState.DeviceState);
    if (state == m_ulPowerState || state < PowerDeviceD0 || state > PowerDeviceD3) {
        return;
    }
    if (state == PowerDeviceD0) {
        ResetDevice();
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
