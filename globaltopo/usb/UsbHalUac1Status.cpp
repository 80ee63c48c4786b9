// CUsbHalUac1: start and stop, the status-interrupt thread and the control-change
// notifications it drives.
#include "DescriptorWalker.h"
#include "UsbDevice.h"
#include "UsbHalUac1.h"
#include "Uac1Descriptors.h"

#include "framework/HalNotify.h"

// bStatusType's originator bits: 0 is an audio-control entity.
#define STATUS_ORIGINATOR_MASK 0x0F
#define STATUS_MESSAGE_BYTES   2
#define STATUS_PIPE_PACKET     2

// What the status thread allocates: the transfer event, the two requests and the
// message buffer, in one block (NonPagedPoolNx, the HAL's tag).
typedef struct _UAC1_STATUS_TRANSFER {
    KEVENT Event; // notification; signalled whenever no transfer is in flight
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Transfer;
    struct _URB_PIPE_REQUEST Abort;
    UCHAR Message[STATUS_MESSAGE_BYTES];
} UAC1_STATUS_TRANSFER, *PUAC1_STATUS_TRANSFER;

BOOLEAN CUsbHalUac1::TransferEndedByRemoval(NTSTATUS Status) {
    return Status == STATUS_CANCELLED || Status == STATUS_DEVICE_NOT_CONNECTED ||
           Status == STATUS_NO_SUCH_DEVICE;
}

NTSTATUS CUsbHalUac1::SelectControlInterface(IUsbDevice* Device,
                                             PUSBD_INTERFACE_INFORMATION* Copy) {
    PAGED_CODE();
    *Copy = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Device->GetConfigurationDescriptor();
    ULONG total = Device->GetConfigurationDescriptorLength();
    PUSB_INTERFACE_DESCRIPTOR control =
        configuration == NULL
            ? NULL
            : UsbFindInterfaceDescriptor(configuration, total, m_ucControlInterface, 0,
                                         USB_DEVICE_CLASS_AUDIO, 1, -1);
    if (control == NULL || control->bNumEndpoints == 0) {
        return STATUS_SUCCESS;
    }
    ULONG pipes = control->bNumEndpoints;
    ULONG urbLength = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    PURB urb =
        static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, urbLength, USB_HAL_UAC1_URB_TAG));
    if (urb == NULL) {
        return STATUS_SUCCESS; // runs without a status thread, as without an endpoint
    }
    RtlZeroMemory(urb, urbLength);
    UsbBuildSelectInterfaceRequest(urb, urbLength, Device->GetConfigurationHandle(),
                                   m_ucControlInterface, 0);
    NTSTATUS status = Device->SubmitUrbSync(urb);
    PUSBD_INTERFACE_INFORMATION answer = &urb->UrbSelectInterface.Interface;
    if (NT_SUCCESS(status)) {
        ULONG length = answer->Length;
        // The stack's answer is trusted no further than the request it filled.
        if (answer->NumberOfPipes > pipes ||
            length < GET_USBD_INTERFACE_SIZE(answer->NumberOfPipes) ||
            length > GET_USBD_INTERFACE_SIZE(pipes)) {
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    if (NT_SUCCESS(status)) {
        *Copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPoolNx, answer->Length, USB_HAL_UAC1_URB_TAG));
        if (*Copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(*Copy, answer, answer->Length);
        }
    }
    ExFreePoolWithTag(urb, USB_HAL_UAC1_URB_TAG);
    return status;
}

// Keeps the selected interface while it has a status pipe: the first interrupt IN pipe
// with 2-byte packets. PASSIVE_LEVEL. Success without a status pipe (the index stays
// "none"); SelectControlInterface's failure.
NTSTATUS CUsbHalUac1::SelectStatusInterface(IUsbDevice* Device) {
    PAGED_CODE();
    PUSBD_INTERFACE_INFORMATION copy = NULL;
    NTSTATUS status = SelectControlInterface(Device, &copy);
    if (!NT_SUCCESS(status) || copy == NULL) {
        return status;
    }
    for (ULONG index = 0; index < copy->NumberOfPipes; ++index) {
        const USBD_PIPE_INFORMATION& pipe = copy->Pipes[index];
        if ((pipe.EndpointAddress & 0x80) != 0 && pipe.PipeType == UsbdPipeTypeInterrupt &&
            pipe.MaximumPacketSize == STATUS_PIPE_PACKET) {
            m_ucStatusPipe = static_cast<UCHAR>(index);
            break;
        }
    }
    if (m_ucStatusPipe == USB_HAL_UAC1_NO_STATUS_PIPE) {
        ExFreePoolWithTag(copy, USB_HAL_UAC1_URB_TAG);
    } else {
        m_pStatusInterface = copy;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbHalUac1::StartStatusThread(PKSTART_ROUTINE Routine, KPRIORITY Priority) {
    PAGED_CODE();
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ExitedEvent);
    HANDLE handle = NULL;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, Routine, this);
    if (!NT_SUCCESS(status)) {
        m_ucStatusPipe = USB_HAL_UAC1_NO_STATUS_PIPE;
        FreeStatusInterface();
        return status;
    }
    PVOID thread = NULL;
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                             &thread, NULL))) {
        m_pStatusThread = static_cast<PKTHREAD>(thread);
        KeSetPriorityThread(m_pStatusThread, Priority);
    }
    ZwClose(handle);
    return STATUS_SUCCESS;
}

// Starts the status thread when the audio-control interface has a usable status
// endpoint, then every audio object. PASSIVE_LEVEL. The failure of the query, of the
// interface selection or of the thread's creation, with nothing started.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::Start() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A second start while the thread runs keeps it.
    if (!HasStatusThread()) {
        status = SelectStatusInterface(device);
        if (NT_SUCCESS(status) && HasStatusThread()) {
            status = StartStatusThread(StatusThread, USB_HAL_UAC1_STATUS_PRIORITY);
        }
    }
    device->Release();
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CUsbHalUac1::Start", status);
        return status;
    }
    return CAudioHal::Start();
}

// Stops every audio object, then ends the status thread and waits for it.
// PASSIVE_LEVEL. Always success; afterwards Start may run again.
STDMETHODIMP_(NTSTATUS) CUsbHalUac1::Stop() {
    PAGED_CODE();
    CAudioHal::Stop();
    StopStatusThread();
    return STATUS_SUCCESS;
}

void CUsbHalUac1::StopStatusThread() {
    PAGED_CODE();
    if (!HasStatusThread()) {
        return;
    }
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ExitedEvent, Executive, KernelMode, FALSE, NULL);
    if (m_pStatusThread != NULL) {
        KeWaitForSingleObject(m_pStatusThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(m_pStatusThread);
        m_pStatusThread = NULL;
    }
    FreeStatusInterface();
    m_ucStatusPipe = USB_HAL_UAC1_NO_STATUS_PIPE;
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ExitedEvent);
}

void CUsbHalUac1::BuildInTransfer(PIRP Irp, PURB Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer,
                                  ULONG Length, PKEVENT Event) {
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    RtlZeroMemory(Buffer, Length);
    UsbBuildInterruptOrBulkTransferRequest(
        Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), Pipe, Buffer, NULL, Length,
        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, NULL);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, CUsbDevice::SyncCompletion, Event, TRUE, TRUE, TRUE);
}

// Prepares the interrupt transfer of one status message on the IRP. PASSIVE_LEVEL.
void CUsbHalUac1::BuildStatusTransfer(PIRP Irp, PURB Urb, PUCHAR Buffer, PKEVENT Event) {
    BuildInTransfer(Irp, Urb, m_pStatusInterface->Pipes[m_ucStatusPipe].PipeHandle, Buffer,
                    STATUS_MESSAGE_BYTES, Event);
}

void CUsbHalUac1::StatusThread(PVOID Context) {
    static_cast<CUsbHalUac1*>(Context)->StatusThreadBody();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The status thread: keeps one interrupt transfer on the status pipe, refreshes every
// entity once when the first is sent, and then the entity each message names, until the
// stop event or a failed transfer. PASSIVE_LEVEL, priority 24. No transfer is in flight
// when it ends; the exited event is its last act.
void CUsbHalUac1::StatusThreadBody() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    PIRP irp = NULL;
    PUAC1_STATUS_TRANSFER transfer = static_cast<PUAC1_STATUS_TRANSFER>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UAC1_STATUS_TRANSFER), m_ulPoolTag));
    if (transfer == NULL) {
        goto Exit;
    }
    RtlZeroMemory(transfer, sizeof(*transfer));
    KeInitializeEvent(&transfer->Event, NotificationEvent, TRUE);
    if (!NT_SUCCESS(QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
        device = NULL;
        goto Exit;
    }
    irp = device->AllocateIrp();
    if (irp == NULL) {
        goto Exit;
    }

    BuildStatusTransfer(irp, reinterpret_cast<PURB>(&transfer->Transfer), transfer->Message,
                        &transfer->Event);
    KeClearEvent(&transfer->Event);
    if (NT_SUCCESS(device->CallLowerDriver(irp))) {
        // Whatever changed while nothing listened is read once.
        ULONG count = GetEntityCount();
        for (ULONG index = 0; index < count; ++index) {
            PCUNIT entity = NULL;
            if (NT_SUCCESS(GetEntityAt(index, &entity))) {
                NotifyControlChange(entity->GetId());
            }
        }
    }

    for (;;) {
        PVOID objects[2] = {&transfer->Event, &m_StopEvent};
        NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) {
            if (!NT_SUCCESS(irp->IoStatus.Status)) {
                // The device leaving, or the transfer cancelled as the device stops, ends
                // the thread as the stop event does: neither is a failure of the pipe.
                if (!TransferEndedByRemoval(irp->IoStatus.Status)) {
                    DbgPrint("%s status transfer failed 0x%x\n", "CUsbHalUac1::StatusThread",
                             irp->IoStatus.Status);
                }
                break;
            }
            // A message counts only whole: a short one names no entity.
            if (transfer->Transfer.TransferBufferLength < STATUS_MESSAGE_BYTES) {
                DbgPrint("%s status message of %u byte(s) ignored\n", "CUsbHalUac1::StatusThread",
                         transfer->Transfer.TransferBufferLength);
            } else if ((transfer->Message[0] & STATUS_ORIGINATOR_MASK) == 0) {
                NotifyControlChange(transfer->Message[1]);
            }
            KeClearEvent(&transfer->Event);
            IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            BuildStatusTransfer(irp, reinterpret_cast<PURB>(&transfer->Transfer), transfer->Message,
                                &transfer->Event);
            device->CallLowerDriver(irp);
        } else if (wait == STATUS_WAIT_1) {
            RtlZeroMemory(&transfer->Abort, sizeof(transfer->Abort));
            transfer->Abort.Hdr.Length = sizeof(transfer->Abort);
            transfer->Abort.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
            transfer->Abort.PipeHandle = m_pStatusInterface->Pipes[m_ucStatusPipe].PipeHandle;
            // A device already marked gone refuses the abort: the request is cancelled.
            if (!NT_SUCCESS(device->SubmitUrbSync(reinterpret_cast<PURB>(&transfer->Abort)))) {
                IoCancelIrp(irp);
            }
            KeWaitForSingleObject(&transfer->Event, Executive, KernelMode, FALSE, NULL);
            break;
        } else {
            break;
        }
    }
    KeWaitForSingleObject(&transfer->Event, Executive, KernelMode, FALSE, NULL);

Exit:
    if (irp != NULL) {
        device->FreeIrp(irp);
    }
    if (transfer != NULL) {
        ExFreePoolWithTag(transfer, m_ulPoolTag);
    }
    if (device != NULL) {
        device->Release();
    }
    KeSetEvent(&m_ExitedEvent, IO_NO_INCREMENT, FALSE);
}

// By each engine's terminal's presence.
NTSTATUS CUsbHalUac1::ReinstallWaveFilters() {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG count = GetStreamEngineCount();
    for (ULONG index = 0; index < count && NT_SUCCESS(status); ++index) {
        IStreamEngine* engine = NULL;
        status = GetStreamEngine(index, &engine);
        if (NT_SUCCESS(status)) {
            status = engine->InstallMiniport(m_pDeviceObject, NULL, static_cast<IAudioHal*>(this));
        }
    }
    return status;
}

// Follows a status message about entity EntityId: the entity reads its state; a
// terminal's jacks or output type may have changed, so every wave filter is installed
// or removed again; any other entity's controls read their values, and each that
// answered is announced with a HAL_NOTIFY. PASSIVE_LEVEL. The lookup's or the entity's
// failure, or the first failed installation.
NTSTATUS CUsbHalUac1::NotifyControlChange(ULONG EntityId) {
    PAGED_CODE();
    PCUNIT entity = NULL;
    NTSTATUS status = FindEntityById(EntityId, &entity);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG objectId = 0;
    status = entity->GetObjectForControl(0, 0, &objectId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG type = entity->GetType();
    if (type == UAC1_AC_INPUT_TERMINAL || type == UAC1_AC_OUTPUT_TERMINAL) {
        return ReinstallWaveFilters();
    }
    ULONG count = 0;
    if (!NT_SUCCESS(entity->GetObjectCount(&count))) {
        return STATUS_SUCCESS;
    }
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (!NT_SUCCESS(entity->GetObjectAt(index, &object)) || object == NULL) {
            continue;
        }
        if (NT_SUCCESS(object->RefreshFromDevice()) && m_pCallbackObject != NULL) {
            HalNotifyControlChange(m_pCallbackObject, object->GetId());
        }
    }
    return STATUS_SUCCESS;
}
