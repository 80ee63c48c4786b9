// CUsbHalUac2: re-creating wave filters after an output-type change, and power changes.
#include "UsbHalUac2.h"

#include <ntstrsafe.h>

#include "Uac2Terminal.h"
#include "adapter/Adapter.h"
#include "framework/Settings.h"

// Kernel relative times are in 100 ns units.
#define UPDATE_DELAY_UNITS_PER_MS 10000LL

STDMETHODIMP_(void) CUsbHalUac2::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    ChangePowerState(NewState, FALSE);
}

// The first number below the kind's name counter whose name, formed with the direction
// of another engine of the kind, is not that engine's name; the counter when there is
// none or no other engine of the kind. PASSIVE_LEVEL.
ULONG CUsbHalUac2::RecreationNameIndex(IStreamEngine* Engine, PWSTR Candidate, PWSTR Other) {
    PAGED_CODE();
    ULONG kind = Engine->GetTerminalKind();
    ULONG counter = EngineNameCounter(Engine);
    PCWSTR word = TerminalKindWord(kind);
    ULONG count = GetStreamEngineCount();
    if (counter == 0 || word == NULL) {
        return 0;
    }
    for (ULONG number = 0; number < counter; ++number) {
        for (ULONG index = 0; index < count; ++index) {
            IStreamEngine* other = NULL;
            if (!NT_SUCCESS(GetStreamEngine(index, &other)) || other == Engine ||
                other->GetTerminalKind() != kind) {
                continue;
            }
            RtlZeroMemory(Other, ADAPTER_NAME_CCH * sizeof(WCHAR));
            if (!NT_SUCCESS(other->GetName(Other)) ||
                !NT_SUCCESS(RtlStringCchPrintfW(
                    Candidate, ADAPTER_NAME_CCH,
                    other->IsCapture() != 0 ? L"%sIn%02d" : L"%sOut%02d", word, number))) {
                continue;
            }
            ULONG at = 0;
            while (at < ADAPTER_NAME_CCH - 1 && Candidate[at] == Other[at] &&
                   Candidate[at] != L'\0') {
                ++at;
            }
            if (Candidate[at] != Other[at]) {
                return number;
            }
        }
    }
    return counter;
}

// "UpdateMiniportDelay" is a number from the registry: a huge one must not hold the
// caller (a KS property request) for good.
void CUsbHalUac2::UpdateDelay() {
    PAGED_CODE();
    ULONG milliseconds = 0;
    if (!NT_SUCCESS(AccessSetting(m_pDeviceObject, SETTINGS_MODE_READ, &milliseconds,
                                  sizeof(milliseconds), L"UpdateMiniportDelay")) ||
        milliseconds == 0) {
        return;
    }
    if (milliseconds > USB_HAL_UAC2_MAX_UPDATE_DELAY_MS) {
        DbgPrint("%s UpdateMiniportDelay %u ms bounded to %u ms\n", "CUsbHalUac2::UpdateMiniports",
                 milliseconds, USB_HAL_UAC2_MAX_UPDATE_DELAY_MS);
        milliseconds = USB_HAL_UAC2_MAX_UPDATE_DELAY_MS;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * UPDATE_DELAY_UNITS_PER_MS;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The pause follows the whole re-creation: the engine's wave-filter lock is not held
// across it.
NTSTATUS CUsbHalUac2::RecreateChangedEngine(IStreamEngine* Engine, ULONG UnitId) {
    PAGED_CODE();
    NTSTATUS status = CUsbHalUac1::RecreateChangedEngine(Engine, UnitId);
    if (NT_SUCCESS(status)) {
        UpdateDelay();
    }
    return status;
}
