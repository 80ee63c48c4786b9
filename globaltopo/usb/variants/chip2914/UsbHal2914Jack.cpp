// CUsbHal2914: start and stop, and the jack thread of OEM headset 1. The chip reports the
// headset's jack in bit 4 of an HID input report; the thread reads it every 50 ms and
// judges the last 30 readings: all set, the headset is in (the jack node passes); all
// clear, it is out (silence); a mix while it was in, it is being plugged or pulled (a
// quarter of the gain). The line monitor's mute follows, through the LED flag of unit 11.
#include "UsbHal2914.h"

#include "Unit2914FeatureG.h"
#include "UsbHal2914DspNode.h"
#include "usb/Uac1Descriptors.h"
#include "usb/UsbDeviceIds.h"

// The jack report: an HID GET_REPORT of input report 0, three bytes, from interface 3.
#define CHIP2914_HID_INTERFACE 3
#define CHIP2914_GET_REPORT    0x01
#define CHIP2914_INPUT_REPORT  0x0100
#define CHIP2914_JACK_REPORT   3
#define CHIP2914_JACK_BIT      0x10

// Starts the jack thread when the device polls its jack. PASSIVE_LEVEL. The thread's
// creation status; success without polling. Neither the status thread nor the objects'
// start hooks run for this HAL.
STDMETHODIMP_(NTSTATUS) CUsbHal2914::Start() {
    PAGED_CODE();
    if (!m_bJackPolling || m_bJackThreadRunning) {
        return STATUS_SUCCESS;
    }
    // A thread that starts again starts from "in": the node it left silent passes again.
    InterlockedExchange(&m_lJackState, CHIP2914_JACK_STATE_IN);
    if (m_pJackNode != NULL) {
        m_pJackNode->ClearMode();
    }
    KeClearEvent(&m_JackStopEvent);
    KeClearEvent(&m_JackExitEvent);
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, JackThread, this);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s jack thread not created 0x%x\n", "CUsbHal2914::Start", status);
        return status;
    }
    PVOID thread = NULL;
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                             &thread, NULL))) {
        m_pJackThread = static_cast<PKTHREAD>(thread);
        KeSetPriorityThread(m_pJackThread, CHIP2914_JACK_PRIORITY);
    }
    ZwClose(handle);
    m_bJackThreadRunning = TRUE;
    return STATUS_SUCCESS;
}

// Ends the jack thread and waits for it. PASSIVE_LEVEL. Always success.
NTSTATUS CUsbHal2914::StopJackThread() {
    PAGED_CODE();
    if (!m_bJackThreadRunning) {
        return STATUS_SUCCESS;
    }
    KeSetEvent(&m_JackStopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_JackExitEvent, Executive, KernelMode, FALSE, NULL);
    if (m_pJackThread != NULL) {
        KeWaitForSingleObject(m_pJackThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_pJackThread);
        m_pJackThread = NULL;
    }
    m_bJackThreadRunning = FALSE;
    KeClearEvent(&m_JackStopEvent);
    KeClearEvent(&m_JackExitEvent);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUsbHal2914::Stop() {
    PAGED_CODE();
    return StopJackThread();
}

// The flag of unit 11 when the rewrite kept it; only OEM headset 1, whose unit 11 is a
// CUnit2914FeatureG, polls its jack. PASSIVE_LEVEL.
void CUsbHal2914::SetNeedMuteLed(BOOLEAN Need) {
    PAGED_CODE();
    PCUNIT entity = NULL;
    if (NT_SUCCESS(FindEntityById(CHIP2914_LINE_MONITOR_ID, &entity)) &&
        entity->GetType() == UAC1_AC_FEATURE_UNIT &&
        IsDevice(USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1)) {
        static_cast<CUnit2914FeatureG*>(static_cast<CUnitUac1Feature*>(entity))
            ->SetNeedMuteLED(Need);
    }
}

// One jack report into Report. PASSIVE_LEVEL. The request's status; a report cut short
// is STATUS_DEVICE_DATA_ERROR.
NTSTATUS CUsbHal2914::ReadJackReport(PURB Urb, PUCHAR Report) {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(Report, CHIP2914_JACK_REPORT);
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &Urb->UrbControlVendorClassRequest;
    request->Hdr.Length = sizeof(*request);
    request->Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    request->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    request->TransferBufferLength = CHIP2914_JACK_REPORT;
    request->TransferBuffer = Report;
    request->Request = CHIP2914_GET_REPORT;
    request->Value = CHIP2914_INPUT_REPORT;
    request->Index = CHIP2914_HID_INTERFACE;
    status = device->SubmitUrbSync(Urb);
    device->Release();
    if (NT_SUCCESS(status) && request->TransferBufferLength < 1) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

// Judges the whole history and moves the state, the LED flag and the node's mode.
// PASSIVE_LEVEL.
void CUsbHal2914::EvaluateJack(const UCHAR* History, PULONG State) {
    PAGED_CODE();
    if (m_pJackNode == NULL) {
        return;
    }
    ULONG clear = 0;
    for (ULONG index = 0; index < CHIP2914_JACK_HISTORY; ++index) {
        clear += History[index];
    }
    ULONG next = *State;
    LONG mode = CHIP2914_JACK_MODE_PASS;
    if (clear == 0) {
        next = CHIP2914_JACK_STATE_IN;
        mode = CHIP2914_JACK_MODE_PASS;
    } else if (clear == CHIP2914_JACK_HISTORY) {
        next = CHIP2914_JACK_STATE_OUT;
        mode = CHIP2914_JACK_MODE_SILENT;
    } else if (*State == CHIP2914_JACK_STATE_IN) {
        next = CHIP2914_JACK_STATE_SETTLING;
        mode = CHIP2914_JACK_MODE_QUARTER;
    }
    if (next == *State) {
        return;
    }
    *State = next;
    InterlockedExchange(&m_lJackState, static_cast<LONG>(next));
    SetNeedMuteLed(next == CHIP2914_JACK_STATE_IN);
    m_pJackNode->SetMode(mode);
}

void CUsbHal2914::JackThread(PVOID Context) {
    static_cast<CUsbHal2914*>(Context)->JackThreadBody();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The jack thread. PASSIVE_LEVEL, priority 16. A failed report ends it silently, the
// node keeping its mode. The exit event is its last act.
void CUsbHal2914::JackThreadBody() {
    PAGED_CODE();
    UCHAR history[CHIP2914_JACK_HISTORY];
    RtlZeroMemory(history, sizeof(history));
    ULONG position = 1;
    ULONG state = CHIP2914_JACK_STATE_IN;
    UCHAR report[CHIP2914_JACK_REPORT];
    PURB urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USB_HAL_2914_TAG));
    if (urb == NULL || !NT_SUCCESS(ReadJackReport(urb, report))) {
        goto Exit;
    }
    history[0] = (report[0] & CHIP2914_JACK_BIT) == 0 ? 1 : 0;
    {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        LARGE_INTEGER due;
        due.QuadPart = now.QuadPart + CHIP2914_JACK_POLL_MS * 10000LL;
        KeSetTimerEx(&m_JackTimer, due, CHIP2914_JACK_POLL_MS, NULL);
    }
    if (m_pJackNode != NULL) {
        SetNeedMuteLed(TRUE);
    }
    for (;;) {
        PVOID objects[2] = {&m_JackTimer, &m_JackStopEvent};
        NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait != STATUS_WAIT_0 || !NT_SUCCESS(ReadJackReport(urb, report))) {
            break;
        }
        history[position] = (report[0] & CHIP2914_JACK_BIT) == 0 ? 1 : 0;
        position = (position + 1) % CHIP2914_JACK_HISTORY;
        EvaluateJack(history, &state);
    }
    KeCancelTimer(&m_JackTimer);

Exit:
    if (urb != NULL) {
        ExFreePoolWithTag(urb, USB_HAL_2914_TAG);
    }
    KeSetEvent(&m_JackExitEvent, IO_NO_INCREMENT, FALSE);
}
