// CUsbStreamEngine: the streaming thread and recovery. Completions resubmit on their
// own; the thread runs only when one leaves work: transfers to submit, or an error.
// Recovery waits until every transfer is back, asks the port whether the device is
// still there, selects alternate setting 0, tells the clients the format again and
// restarts the stream, cycling the port when the device refuses.
#include "UsbStreamEngine.h"

// The streaming thread: woken by the work event to resubmit transfers or to recover
// after a failed one, under the engine mutex, until the exit event. PASSIVE_LEVEL.
// A recovery that finds the device gone ends the thread itself.
STDMETHODIMP_(void) CUsbStreamEngine::ThreadProc() {
    PVOID events[] = {&m_WorkEvent, &m_ExitEvent};
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(ARRAYSIZE(events), events, WaitAny, Executive,
                                                   KernelMode, FALSE, NULL, NULL);
        if (status != STATUS_WAIT_0) {
            break;
        }
        m_EngineLock.Lock();
        if (GetStreamState() == USB_STREAM_STATE_RUNNING) {
            LONG work = ReadAcquire(&m_lWorkFlag);
            if (work == USB_STREAM_WORK_SUBMIT &&
                InterlockedCompareExchange(&m_lWorkFlag, USB_STREAM_WORK_NONE,
                                           USB_STREAM_WORK_SUBMIT) == USB_STREAM_WORK_SUBMIT) {
                // Bounded by the transfers that may be in flight: a submission that
                // succeeds without a transfer (the device is gone) must not spin.
                for (ULONG count = 0;
                     count < m_ulUrbCount && GetStreamState() == USB_STREAM_STATE_RUNNING &&
                     NT_SUCCESS(SubmitTransfer());
                     ++count) {
                }
            } else if (work == USB_STREAM_WORK_RECOVER) {
                DbgPrint("Error_ErrorOccur, m_StreamState = %d\n", GetStreamState());
                status = Recover();
                if (status == STATUS_DEVICE_NOT_CONNECTED) {
                    KeSetEvent(&m_ExitEvent, IO_NO_INCREMENT, FALSE);
                }
                DbgPrint("Error_ErrorOccur ntStatus = %x\n", status);
            }
        }
        m_EngineLock.Unlock();
    }
    KeSetEvent(&m_ExitedEvent, IO_NO_INCREMENT, FALSE);
}

// Alternate setting 0: the device stops streaming on this interface.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::ResetAltSetting() {
    return SelectAltSetting(0, NULL);
}

// Restarts a running engine after a failed transfer. PASSIVE_LEVEL, on the streaming
// thread with the engine mutex held (client operations wait for it, the 100 ms pause
// included); the engine stays running throughout. STATUS_DEVICE_NOT_CONNECTED when the
// port check finds the device gone; the failure of alternate setting 0 or of the
// restart, after the port was cycled; the HAL's or device query's failure.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::Recover() {
    PAGED_CODE();
    if (m_pHal == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The device object must outlive the port check and cycle, whatever PnP does now.
    PDEVICE_OBJECT deviceObject = m_pHal->GetDeviceObject();
    if (deviceObject == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ObReferenceObject(deviceObject);
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(deviceObject);
        return status;
    }

    KeWaitForSingleObject(&m_DrainedEvent, Executive, KernelMode, FALSE, NULL);
    InterlockedExchange(&m_lWorkFlag, USB_STREAM_WORK_NONE);

    BOOLEAN gone = device->CheckPortStatus();
    SetDeviceGone(gone);
    if (gone) {
        status = STATUS_DEVICE_NOT_CONNECTED;
        goto Exit;
    }
    {
        LARGE_INTEGER delay;
        delay.QuadPart = USB_STREAM_RECOVERY_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    status = ResetAltSetting();
    if (!NT_SUCCESS(status)) {
        // No second attempt: the device comes back as a new device or not at all.
        device->CyclePort();
        goto Exit;
    }
    if (m_pRunningClient != NULL) {
        BroadcastFormat(m_pRunningClient, TRUE);
    }
    status = StartStreaming();
    if (!NT_SUCCESS(status)) {
        device->CyclePort();
    }

Exit:
    device->Release();
    ObDereferenceObject(deviceObject);
    return status;
}

// Selects the running client's alternate setting again and restarts the transfers just
// ahead of the bus. PASSIVE_LEVEL, under the engine mutex, nothing in flight.
// STATUS_INVALID_DEVICE_STATE without a running client; the failure of the device
// query, the format lookup or the selection; otherwise the first real submission
// failure (no free slot counts as success).
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::StartStreaming() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG altSetting = 0;
    ULONG frame = 0;
    if (m_pRunningClient == NULL) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto Exit;
    }
    status = FindAltSetting(&m_pRunningClient->Format, &altSetting);
    if (NT_SUCCESS(status)) {
        status = SelectAltSetting(altSetting, m_pRunningClient);
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    m_ulReadPosition = 0;
    m_ulWritePosition = 0;
    KeClearEvent(&m_WorkEvent);
    device->QueryBusTime(&frame);
    m_ulNextStartFrame = frame + USB_STREAM_START_FRAME_LEAD;
    InterlockedExchange(&m_lWorkFlag, USB_STREAM_WORK_NONE);
    for (ULONG count = 0; count < m_ulUrbCount; ++count) {
        status = SubmitTransfer();
        if (status == STATUS_BUFFER_TOO_SMALL) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        // A transfer the stack holds answers STATUS_PENDING.
        status = STATUS_SUCCESS;
    }

Exit:
    device->Release();
    return status;
}
