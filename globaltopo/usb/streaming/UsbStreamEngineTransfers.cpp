// CUsbStreamEngine: the transfer side. Ten transfer contexts live from Open to Close;
// a submission claims the first free slot below the URB count, lays out the URB around
// the engine's packets and passes the IRP down; the completion returns the slot and
// resubmits from the completion routine itself, or leaves an error for the streaming
// thread (UsbStreamEngineThread.cpp) to recover from.
#include "UsbStreamEngine.h"

#include <usbioctl.h>

#include "usb/DescriptorWalker.h"

// Audio class and its streaming subclass, as GetPacketsPerMs looks for the interface.
#define USB_AUDIO_CLASS             1
#define USB_AUDIO_STREAMING_CLASS   2
#define USB_ENDPOINT_USAGE_MASK     0x30
#define USB_HIGH_SPEED_MAX_INTERVAL 4

// ---------------------------------------------------------------- contexts

// Takes a context, a data buffer and a URB from the lists and an IRP from the device.
// PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES, or the device query's failure, with
// *Transfer null and every piece given back.
NTSTATUS CUsbStreamEngine::AllocateTransfer(PISO_TRANSFER* Transfer) {
    PAGED_CODE();
    if (Transfer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Transfer = NULL;
    if (!m_bTransferListsReady) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PISO_TRANSFER transfer =
        static_cast<PISO_TRANSFER>(ExAllocateFromNPagedLookasideList(&m_TransferLookaside));
    if (transfer != NULL) {
        RtlZeroMemory(transfer, sizeof(ISO_TRANSFER));
        transfer->Engine = this;
        transfer->Data = ExAllocateFromNPagedLookasideList(&m_DataLookaside);
        transfer->Urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbLookaside));
        transfer->Irp = device->AllocateIrp();
        if (transfer->Irp != NULL) {
            transfer->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        }
        if (transfer->Data == NULL || transfer->Urb == NULL || transfer->Irp == NULL) {
            RecycleTransfer(transfer);
            transfer = NULL;
        }
    }
    device->Release();
    if (transfer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Transfer = transfer;
    return STATUS_SUCCESS;
}

// Gives back whatever pieces the context holds, then the context. Up to DISPATCH_LEVEL.
void CUsbStreamEngine::RecycleTransfer(PISO_TRANSFER Transfer) {
    if (Transfer == NULL) {
        return;
    }
    if (Transfer->Data != NULL) {
        ExFreeToNPagedLookasideList(&m_DataLookaside, Transfer->Data);
        Transfer->Data = NULL;
    }
    if (Transfer->Urb != NULL) {
        ExFreeToNPagedLookasideList(&m_UrbLookaside, Transfer->Urb);
        Transfer->Urb = NULL;
    }
    if (Transfer->Irp != NULL) {
        IoFreeIrp(Transfer->Irp);
        Transfer->Irp = NULL;
    }
    ExFreeToNPagedLookasideList(&m_TransferLookaside, Transfer);
}

// Only the first URB-count slots are ever claimed, which bounds the transfers in flight.
// Up to DISPATCH_LEVEL. NULL when every one of them is in use.
PISO_TRANSFER CUsbStreamEngine::ClaimTransferSlot() {
    PISO_TRANSFER claimed = NULL;
    ULONG limit =
        m_ulUrbCount < USB_STREAM_TRANSFER_COUNT ? m_ulUrbCount : USB_STREAM_TRANSFER_COUNT;
    KIRQL irql;
    KeAcquireSpinLock(&m_SlotLock, &irql);
    for (ULONG slot = 0; slot < limit; ++slot) {
        PISO_TRANSFER transfer = m_FreeSlots[slot];
        if (transfer == NULL) {
            continue;
        }
        if (InterlockedCompareExchangePointer(
                reinterpret_cast<PVOID volatile*>(&m_InUseSlots[slot]), transfer, NULL) == NULL) {
            m_FreeSlots[slot] = NULL;
            claimed = transfer;
            break;
        }
    }
    KeReleaseSpinLock(&m_SlotLock, irql);
    return claimed;
}

// Up to DISPATCH_LEVEL, also from the IRP's own completion routine: the IRP is not
// touched by the I/O manager once the routine has kept it.
void CUsbStreamEngine::ReleaseTransferSlot(PISO_TRANSFER Transfer) {
    KIRQL irql;
    KeAcquireSpinLock(&m_SlotLock, &irql);
    m_FreeSlots[Transfer->Slot] = Transfer;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_InUseSlots[Transfer->Slot]),
                               NULL);
    IoReuseIrp(Transfer->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(&m_SlotLock, irql);
}

// Creates the lists and fills every slot with a context. PASSIVE_LEVEL, under the engine
// mutex, nothing in flight. STATUS_INSUFFICIENT_RESOURCES or the device query's failure,
// with the lists deleted and every context given back.
NTSTATUS CUsbStreamEngine::PrepareTransfers(ULONG PacketsPerTransfer, ULONG DataBufferSize) {
    PAGED_CODE();
    if (PacketsPerTransfer == 0 || DataBufferSize == 0 ||
        USB_STREAM_ISO_URB_SIZE(PacketsPerTransfer) > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }
    DeleteTransfers();
    ExInitializeNPagedLookasideList(&m_UrbLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    USB_STREAM_ISO_URB_SIZE(PacketsPerTransfer), USB_STREAM_URB_TAG,
                                    0);
    ExInitializeNPagedLookasideList(&m_DataLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    DataBufferSize, USB_STREAM_URB_TAG, 0);
    ExInitializeNPagedLookasideList(&m_TransferLookaside, NULL, NULL, POOL_NX_ALLOCATION,
                                    sizeof(ISO_TRANSFER), USB_STREAM_URB_TAG, 0);
    m_bTransferListsReady = TRUE;
    m_ulPacketsPerTransfer = PacketsPerTransfer;
    m_ulDataBufferSize = DataBufferSize;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_COUNT; ++slot) {
        PISO_TRANSFER transfer = NULL;
        status = AllocateTransfer(&transfer);
        if (!NT_SUCCESS(status)) {
            break;
        }
        transfer->Slot = slot;
        m_FreeSlots[slot] = transfer;
    }
    if (!NT_SUCCESS(status)) {
        DeleteTransfers();
    }
    return status;
}

// PASSIVE_LEVEL, nothing in flight.
void CUsbStreamEngine::DeleteTransfers() {
    PAGED_CODE();
    if (!m_bTransferListsReady) {
        return;
    }
    FreeTransfers();
    ExDeleteNPagedLookasideList(&m_UrbLookaside);
    ExDeleteNPagedLookasideList(&m_DataLookaside);
    ExDeleteNPagedLookasideList(&m_TransferLookaside);
    m_bTransferListsReady = FALSE;
    m_ulPacketsPerTransfer = 0;
    m_ulDataBufferSize = 0;
}

// Recycles every context in a free slot. PASSIVE_LEVEL, from Close once every transfer
// is back. Always STATUS_SUCCESS.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::FreeTransfers() {
    if (!m_bTransferListsReady) {
        return STATUS_SUCCESS;
    }
    for (ULONG slot = 0; slot < USB_STREAM_TRANSFER_COUNT; ++slot) {
        PISO_TRANSFER transfer = m_FreeSlots[slot];
        m_FreeSlots[slot] = NULL;
        RecycleTransfer(transfer);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- submission

USBD_PIPE_HANDLE CUsbStreamEngine::GetPipeHandle() {
    if (m_pInterfaceInfo == NULL || m_ucPipeIndex >= m_pInterfaceInfo->NumberOfPipes) {
        return NULL;
    }
    return m_pInterfaceInfo->Pipes[m_ucPipeIndex].PipeHandle;
}

// The base class lays out no packets.
NTSTATUS CUsbStreamEngine::BuildTransfer(PISO_TRANSFER Transfer, struct _URB_ISOCH_TRANSFER* Urb,
                                         ULONG Packets) {
    UNREFERENCED_PARAMETER(Transfer);
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Packets);
    return STATUS_NOT_IMPLEMENTED;
}

// Up to DISPATCH_LEVEL; DISPATCH_LEVEL inside the submit lock. Success without a transfer
// when the device is gone or the engine does not run; STATUS_BUFFER_TOO_SMALL without a
// free slot; STATUS_INVALID_DEVICE_STATE without a pipe or with more packets than the
// URBs hold; BuildTransfer's failure; otherwise the lower driver's status.
NTSTATUS CUsbStreamEngine::SubmitIsoTransfer(ULONG TransferFlags) {
    // The reference is taken and dropped outside the spin lock: nothing is released
    // under it.
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_SubmitLock, &irql);
    PISO_TRANSFER transfer = NULL;
    ULONG packets = m_ulFramesPerUrb * m_ulPacketsPerMs;
    USBD_PIPE_HANDLE pipe = GetPipeHandle();
    struct _URB_ISOCH_TRANSFER* urb = NULL;
    PIRP irp = NULL;
    PIO_STACK_LOCATION next = NULL;
    if (IsDeviceGone() || GetStreamState() != USB_STREAM_STATE_RUNNING) {
        status = STATUS_SUCCESS;
        goto Exit;
    }
    if (pipe == NULL || packets == 0 || packets > m_ulPacketsPerTransfer) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto Exit;
    }
    transfer = ClaimTransferSlot();
    if (transfer == NULL) {
        status = STATUS_BUFFER_TOO_SMALL;
        goto Exit;
    }
    urb = &transfer->Urb->UrbIsochronousTransfer;
    RtlZeroMemory(urb, USB_STREAM_ISO_URB_SIZE(packets));
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->PipeHandle = pipe;
    urb->TransferFlags = TransferFlags | (m_bExplicitStart ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    urb->TransferBuffer = transfer->Data;
    status = BuildTransfer(transfer, urb, packets);
    if (!NT_SUCCESS(status)) {
        ReleaseTransferSlot(transfer);
        goto Exit;
    }
    urb->Hdr.Length = static_cast<USHORT>(USB_STREAM_ISO_URB_SIZE(packets));
    urb->NumberOfPackets = packets;
    transfer->ByteCount = urb->TransferBufferLength;
    if (m_bExplicitStart) {
        // A start frame the bus would refuse (already past, or beyond its scheduling
        // window) restarts the stream just ahead of the bus.
        ULONG current = 0;
        if (NT_SUCCESS(device->QueryBusTime(&current))) {
            LONG ahead = static_cast<LONG>(m_ulNextStartFrame - current);
            if (ahead < 1 || ahead >= USBD_ISO_START_FRAME_RANGE) {
                m_ulNextStartFrame = current + USB_STREAM_START_FRAME_LEAD;
            }
        }
        urb->StartFrame = m_ulNextStartFrame;
        m_ulNextStartFrame += m_ulFramesPerUrb;
    }
    irp = transfer->Irp;
    next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = transfer->Urb;
    IoSetCompletionRoutine(irp, IsoCompletionRoutine, transfer, TRUE, TRUE, TRUE);
    if (InterlockedIncrement(&m_lOutstanding) == 1) {
        KeClearEvent(&m_DrainedEvent);
    }
    // A refusal may complete inline, under this lock: completions of errors never submit.
    status = device->CallLowerDriver(irp);

Exit:
    KeReleaseSpinLock(&m_SubmitLock, irql);
    device->Release();
    return status;
}

NTSTATUS NTAPI CUsbStreamEngine::IsoCompletionRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                      PVOID Context) {
    PISO_TRANSFER transfer = static_cast<PISO_TRANSFER>(Context);
    return transfer->Engine->TransferComplete(DeviceObject, Irp, transfer);
}

// Leaves an error for the streaming thread and wakes it unless an error already waits.
static void RequestRecovery(volatile LONG* WorkFlag, PKEVENT WorkEvent) {
    if (InterlockedExchange(WorkFlag, USB_STREAM_WORK_RECOVER) != USB_STREAM_WORK_RECOVER) {
        KeSetEvent(WorkEvent, IO_SOUND_INCREMENT, FALSE);
    }
}

// DISPATCH_LEVEL or below, no lock held. The flag moves 0 -> 1 -> 0 around a
// resubmission, so an error that a parallel completion records is never overtaken.
NTSTATUS CUsbStreamEngine::CompleteTransfer(PISO_TRANSFER Transfer, NTSTATUS IrpStatus,
                                            USBD_STATUS UrbStatus) {
    ReleaseTransferSlot(Transfer);
    if (GetStreamState() == USB_STREAM_STATE_RUNNING && IrpStatus != STATUS_CANCELLED) {
        if (!NT_SUCCESS(IrpStatus) || !USBD_SUCCESS(UrbStatus)) {
            RequestRecovery(&m_lWorkFlag, &m_WorkEvent);
        } else if (InterlockedCompareExchange(&m_lWorkFlag, USB_STREAM_WORK_SUBMIT,
                                              USB_STREAM_WORK_NONE) == USB_STREAM_WORK_NONE) {
            NTSTATUS status = SubmitTransfer();
            InterlockedCompareExchange(&m_lWorkFlag, USB_STREAM_WORK_NONE, USB_STREAM_WORK_SUBMIT);
            if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
                // A stream that cannot go on is restarted rather than left to run dry.
                RequestRecovery(&m_lWorkFlag, &m_WorkEvent);
            }
        }
    }
    if (InterlockedDecrement(&m_lOutstanding) == 0) {
        KeSetEvent(&m_DrainedEvent, IO_SOUND_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The base class's completion, which the engine classes replace: it leaves every
// resubmission to the streaming thread. DISPATCH_LEVEL or below. Always
// STATUS_MORE_PROCESSING_REQUIRED. The slot is released, not recycled, so that Close
// finds every context where FreeTransfers looks.
STDMETHODIMP_(NTSTATUS)
CUsbStreamEngine::TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PISO_TRANSFER Transfer) {
    UNREFERENCED_PARAMETER(DeviceObject);
    NTSTATUS irpStatus = Irp->IoStatus.Status;
    USBD_STATUS urbStatus = Transfer->Urb->UrbHeader.Status;
    ReleaseTransferSlot(Transfer);
    if (GetStreamState() == USB_STREAM_STATE_RUNNING && irpStatus != STATUS_CANCELLED) {
        if (!NT_SUCCESS(irpStatus) || !USBD_SUCCESS(urbStatus)) {
            RequestRecovery(&m_lWorkFlag, &m_WorkEvent);
        } else {
            LONG work = InterlockedCompareExchange(&m_lWorkFlag, USB_STREAM_WORK_SUBMIT,
                                                   USB_STREAM_WORK_NONE);
            if (work != USB_STREAM_WORK_RECOVER) {
                KeSetEvent(&m_WorkEvent, IO_SOUND_INCREMENT, FALSE);
            }
        }
    }
    if (InterlockedDecrement(&m_lOutstanding) == 0) {
        KeSetEvent(&m_DrainedEvent, IO_SOUND_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------- pipe and bus

// Aborts every transfer on the engine's data pipe. PASSIVE_LEVEL. The request's status;
// STATUS_INVALID_DEVICE_STATE without a selected pipe.
STDMETHODIMP_(NTSTATUS) CUsbStreamEngine::AbortPipe() {
    PAGED_CODE();
    USBD_PIPE_HANDLE pipe = GetPipeHandle();
    if (pipe == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    struct _URB_PIPE_REQUEST request;
    RtlZeroMemory(&request, sizeof(request));
    request.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    request.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    request.PipeHandle = pipe;
    status = device->SubmitUrbSync(reinterpret_cast<PURB>(&request));
    device->Release();
    return status;
}

ULONG CUsbStreamEngine::GetCurrentFrame() {
    IUsbDevice* device = NULL;
    if (!NT_SUCCESS(QueryUsbDevice(&device))) {
        return 0;
    }
    ULONG frame = 0;
    device->QueryBusTime(&frame);
    device->Release();
    return frame;
}

// Looks at the endpoints of the engine's interface with that alternate setting, in
// order, through the bounded descriptor walk. PASSIVE_LEVEL.
NTSTATUS CUsbStreamEngine::GetPacketsPerMs(ULONG AltSetting, PULONG PacketsPerMs) {
    PAGED_CODE();
    if (PacketsPerMs == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *PacketsPerMs = 1;
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryUsbDevice(&device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSB_CONFIGURATION_DESCRIPTOR configuration = device->GetConfigurationDescriptor();
    ULONG length = device->GetConfigurationDescriptorLength();
    BOOLEAN highSpeed = device->IsHighSpeed();
    device->Release();
    if (configuration == NULL) {
        return STATUS_SUCCESS;
    }
    PUSB_INTERFACE_DESCRIPTOR found = UsbFindInterfaceDescriptor(
        configuration, length, static_cast<LONG>(m_ulStreamNumber), static_cast<LONG>(AltSetting),
        USB_AUDIO_CLASS, USB_AUDIO_STREAMING_CLASS, -1);
    if (found == NULL) {
        return STATUS_SUCCESS;
    }
    DESCRIPTOR_WALKER walker;
    DescriptorWalkerInit(&walker, configuration, length);
    const USB_COMMON_DESCRIPTOR* descriptor = NULL;
    while ((descriptor = DescriptorWalkerNext(&walker)) != NULL &&
           descriptor != reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(found)) {
    }
    ULONG endpoints = 0;
    while (descriptor != NULL && endpoints < found->bNumEndpoints &&
           (descriptor = DescriptorWalkerNext(&walker)) != NULL &&
           descriptor->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE) {
        if (descriptor->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) {
            continue;
        }
        ++endpoints;
        const USB_ENDPOINT_DESCRIPTOR* endpoint =
            reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(descriptor);
        if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS ||
            (endpoint->bmAttributes & USB_ENDPOINT_USAGE_MASK) != 0) {
            continue;
        }
        if (highSpeed) {
            // An interval longer than one frame leaves no whole packet per millisecond.
            if (endpoint->bInterval < 1 || endpoint->bInterval > USB_HIGH_SPEED_MAX_INTERVAL) {
                return STATUS_NOT_SUPPORTED;
            }
            *PacketsPerMs = 8 >> (endpoint->bInterval - 1);
        }
        break;
    }
    return STATUS_SUCCESS;
}
