// CUsbHalUac2: start and stop, the status thread that reads the UAC2 interrupt messages
// and drains a bulk IN pipe, and the control-change notifications the messages drive.
//
// The thread keeps one interrupt transfer on the status pipe and, when the audio-control
// interface has a bulk IN pipe, one bulk transfer on it. Each transfer completes into an
// event of its own (CUsbDevice::SyncCompletion; the event is clear while the transfer is
// in flight), and the thread waits for either or for the stop event. A transfer the stack
// refuses at once completes all the same: its status is read from the IRP when its event
// is set, so what CallLowerDriver returns is not looked at. On leaving, every transfer
// still in flight is cancelled and waited for before its IRP goes back.
#include "UsbHalUac2.h"

#include "framework/HalNotify.h"
#include "framework/UacObjectType.h"
#include "usb/DescriptorWalker.h"
#include "usb/UsbDevice.h"
#include "usb/variants/uac2/Uac2Descriptors.h"
#include "usb/variants/uac2/Uac2Terminal.h"

// bInfo: bit 0 a vendor-specific message, bit 1 one from an endpoint.
#define UAC2_MESSAGE_INFO_VENDOR   0x01
#define UAC2_MESSAGE_INFO_ENDPOINT 0x02
// bAttribute of a change of a current value.
#define UAC2_MESSAGE_ATTRIBUTE_CUR 0x01
// The connector control of a terminal: a jack went in or out.
#define UAC2_TE_CONNECTOR_CONTROL 2

// What the status thread allocates (NonPagedPoolNx, "UAC2"): both transfer events and
// the status transfer, in one block; the bulk transfer and its buffer in another, only
// with a bulk pipe.
typedef struct _UAC2_STATUS_TRANSFERS {
    KEVENT StatusEvent; // notification; signalled whenever no status transfer is in flight
    KEVENT BulkEvent;   // the same for the bulk transfer
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Status;
    UCHAR Message[USB_HAL_UAC2_MESSAGE_BYTES];
} UAC2_STATUS_TRANSFERS, *PUAC2_STATUS_TRANSFERS;

typedef struct _UAC2_BULK_TRANSFER {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER Bulk;
    UCHAR Buffer[USB_HAL_UAC2_BULK_BYTES];
} UAC2_BULK_TRANSFER, *PUAC2_BULK_TRANSFER;

// Picks the pipes of the selected interface, IN pipes only: the first interrupt pipe of
// 6-byte packets is the status pipe, the first bulk pipe the bulk pipe; a second of
// either kind ends the walk. Keeps the selection only with a status pipe, then starts
// the thread. PASSIVE_LEVEL.
STDMETHODIMP_(NTSTATUS) CUsbHalUac2::Start() {
    PAGED_CODE();
    if (HasStatusThread()) {
        return STATUS_SUCCESS; // a second start while the thread runs keeps it
    }
    IUsbDevice* device = NULL;
    NTSTATUS status = QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUSBD_INTERFACE_INFORMATION copy = NULL;
    status = SelectControlInterface(device, &copy);
    device->Release();
    if (!NT_SUCCESS(status) || copy == NULL) {
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s failed 0x%x\n", "CUsbHalUac2::Start", status);
        }
        return status;
    }
    UCHAR statusPipe = USB_HAL_UAC1_NO_STATUS_PIPE;
    UCHAR bulkPipe = USB_HAL_UAC1_NO_STATUS_PIPE;
    for (ULONG index = 0; index < copy->NumberOfPipes; ++index) {
        const USBD_PIPE_INFORMATION& pipe = copy->Pipes[index];
        if ((pipe.EndpointAddress & 0x80) == 0) {
            continue;
        }
        UCHAR* slot = NULL;
        if (pipe.PipeType == UsbdPipeTypeInterrupt &&
            pipe.MaximumPacketSize == USB_HAL_UAC2_MESSAGE_BYTES) {
            slot = &statusPipe;
        } else if (pipe.PipeType == UsbdPipeTypeBulk) {
            slot = &bulkPipe;
        } else {
            continue;
        }
        if (*slot != USB_HAL_UAC1_NO_STATUS_PIPE) {
            break;
        }
        *slot = static_cast<UCHAR>(index);
    }
    if (statusPipe == USB_HAL_UAC1_NO_STATUS_PIPE) {
        ExFreePoolWithTag(copy, USB_HAL_UAC1_URB_TAG);
        return STATUS_SUCCESS;
    }
    m_pStatusInterface = copy;
    m_ucStatusPipe = statusPipe;
    m_ucBulkPipe = bulkPipe;
    status = StartStatusThread(StatusThread, USB_HAL_UAC2_STATUS_PRIORITY);
    if (!NT_SUCCESS(status)) {
        m_ucBulkPipe = USB_HAL_UAC1_NO_STATUS_PIPE;
        DbgPrint("%s status thread failed 0x%x\n", "CUsbHalUac2::Start", status);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUsbHalUac2::Stop() {
    PAGED_CODE();
    StopStatusThread();
    m_ucBulkPipe = USB_HAL_UAC1_NO_STATUS_PIPE;
    return STATUS_SUCCESS;
}

void CUsbHalUac2::StatusThread(PVOID Context) {
    static_cast<CUsbHalUac2*>(Context)->StatusThreadBody();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Only an interface message that reports a changed current value of an entity of the
// audio-control interface names a control; anything else is dropped.
void CUsbHalUac2::HandleMessage(const UCHAR* Message, ULONG Length) {
    PAGED_CODE();
    if (Length != USB_HAL_UAC2_MESSAGE_BYTES) {
        DbgPrint("%s interrupt message of %u byte(s) dropped\n", "CUsbHalUac2::StatusThread",
                 Length);
        return;
    }
    UCHAR info = Message[0];
    UCHAR attribute = Message[1];
    if ((info & (UAC2_MESSAGE_INFO_VENDOR | UAC2_MESSAGE_INFO_ENDPOINT)) != 0 ||
        attribute != UAC2_MESSAGE_ATTRIBUTE_CUR || Message[4] != m_ucControlInterface) {
        return;
    }
    NotifyControlChange(Message[5], Message[3], Message[2]);
}

// PASSIVE_LEVEL, priority 16. No transfer is in flight when it ends; the exited event
// is its last act.
void CUsbHalUac2::StatusThreadBody() {
    PAGED_CODE();
    IUsbDevice* device = NULL;
    PIRP statusIrp = NULL;
    PIRP bulkIrp = NULL;
    PUAC2_BULK_TRANSFER bulk = NULL;
    USBD_PIPE_HANDLE statusPipe = m_pStatusInterface->Pipes[m_ucStatusPipe].PipeHandle;
    BOOLEAN hasBulk = HasBulkPipe();
    USBD_PIPE_HANDLE bulkPipe = hasBulk ? m_pStatusInterface->Pipes[m_ucBulkPipe].PipeHandle : NULL;
    PUAC2_STATUS_TRANSFERS transfers = static_cast<PUAC2_STATUS_TRANSFERS>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UAC2_STATUS_TRANSFERS), m_ulPoolTag));
    if (transfers == NULL) {
        goto Exit;
    }
    RtlZeroMemory(transfers, sizeof(*transfers));
    KeInitializeEvent(&transfers->StatusEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&transfers->BulkEvent, NotificationEvent, TRUE);
    if (!NT_SUCCESS(QueryInterface(IID_IUsbDevice, reinterpret_cast<PVOID*>(&device)))) {
        device = NULL;
        goto Exit;
    }
    if (hasBulk) {
        bulk = static_cast<PUAC2_BULK_TRANSFER>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UAC2_BULK_TRANSFER), m_ulPoolTag));
        bulkIrp = bulk != NULL ? device->AllocateIrp() : NULL;
        if (bulkIrp == NULL) {
            goto Exit;
        }
        BuildInTransfer(bulkIrp, reinterpret_cast<PURB>(&bulk->Bulk), bulkPipe, bulk->Buffer,
                        USB_HAL_UAC2_BULK_BYTES, &transfers->BulkEvent);
        KeClearEvent(&transfers->BulkEvent);
        device->CallLowerDriver(bulkIrp);
    }
    statusIrp = device->AllocateIrp();
    if (statusIrp == NULL) {
        goto Cancel;
    }
    BuildInTransfer(statusIrp, reinterpret_cast<PURB>(&transfers->Status), statusPipe,
                    transfers->Message, USB_HAL_UAC2_MESSAGE_BYTES, &transfers->StatusEvent);
    KeClearEvent(&transfers->StatusEvent);
    device->CallLowerDriver(statusIrp);

    for (;;) {
        PVOID objects[3] = {&transfers->StatusEvent, &m_StopEvent, &transfers->BulkEvent};
        NTSTATUS wait = KeWaitForMultipleObjects(hasBulk ? 3 : 2, objects, WaitAny, Executive,
                                                 KernelMode, FALSE, NULL, NULL);
        if (wait == STATUS_WAIT_0) {
            if (!NT_SUCCESS(statusIrp->IoStatus.Status)) {
                // The device leaving ends the thread as the stop event does.
                if (!TransferEndedByRemoval(statusIrp->IoStatus.Status)) {
                    DbgPrint("%s status transfer failed 0x%x\n", "CUsbHalUac2::StatusThread",
                             statusIrp->IoStatus.Status);
                }
                break;
            }
            HandleMessage(transfers->Message, transfers->Status.TransferBufferLength);
            KeClearEvent(&transfers->StatusEvent);
            IoReuseIrp(statusIrp, STATUS_NOT_SUPPORTED);
            BuildInTransfer(statusIrp, reinterpret_cast<PURB>(&transfers->Status), statusPipe,
                            transfers->Message, USB_HAL_UAC2_MESSAGE_BYTES,
                            &transfers->StatusEvent);
            device->CallLowerDriver(statusIrp);
        } else if (wait == STATUS_WAIT_2) {
            if (!NT_SUCCESS(bulkIrp->IoStatus.Status)) {
                if (!TransferEndedByRemoval(bulkIrp->IoStatus.Status)) {
                    DbgPrint("%s bulk transfer failed 0x%x\n", "CUsbHalUac2::StatusThread",
                             bulkIrp->IoStatus.Status);
                }
                break;
            }
            // What the bulk pipe brings is not interpreted: it is only kept flowing.
            KeClearEvent(&transfers->BulkEvent);
            IoReuseIrp(bulkIrp, STATUS_NOT_SUPPORTED);
            BuildInTransfer(bulkIrp, reinterpret_cast<PURB>(&bulk->Bulk), bulkPipe, bulk->Buffer,
                            USB_HAL_UAC2_BULK_BYTES, &transfers->BulkEvent);
            device->CallLowerDriver(bulkIrp);
        } else {
            break; // the stop event
        }
    }

Cancel:
    // A transfer whose event is clear is still in flight.
    if (statusIrp != NULL && KeReadStateEvent(&transfers->StatusEvent) == 0) {
        IoCancelIrp(statusIrp);
    }
    if (bulkIrp != NULL && KeReadStateEvent(&transfers->BulkEvent) == 0) {
        IoCancelIrp(bulkIrp);
    }
    KeWaitForSingleObject(&transfers->StatusEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&transfers->BulkEvent, Executive, KernelMode, FALSE, NULL);

Exit:
    if (statusIrp != NULL) {
        device->FreeIrp(statusIrp);
    }
    if (bulkIrp != NULL) {
        device->FreeIrp(bulkIrp);
    }
    if (bulk != NULL) {
        ExFreePoolWithTag(bulk, m_ulPoolTag);
    }
    if (transfers != NULL) {
        ExFreePoolWithTag(transfers, m_ulPoolTag);
    }
    if (device != NULL) {
        device->Release();
    }
    KeSetEvent(&m_ExitedEvent, IO_NO_INCREMENT, FALSE);
}

// The entity refreshed every object of the named one's type (the feature unit's
// hardware and software volume both carry a volume change): each is announced, so that
// no node's listeners keep a stale value.
void CUsbHalUac2::AnnounceObjectsLike(PCUNIT Entity, ULONG ObjectId) {
    PAGED_CODE();
    ULONG count = 0;
    if (m_pCallbackObject == NULL || !NT_SUCCESS(Entity->GetObjectCount(&count))) {
        return;
    }
    ULONG type = UAC_OBJECT_TYPE_INPUT_TERMINAL;
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(Entity->GetObjectAt(index, &object)) && object != NULL &&
            object->GetId() == ObjectId) {
            type = object->GetType();
            break;
        }
    }
    HalNotifyControlChange(m_pCallbackObject, ObjectId);
    for (ULONG index = 0; index < count; ++index) {
        IUacObject* object = NULL;
        if (NT_SUCCESS(Entity->GetObjectAt(index, &object)) && object != NULL &&
            object->GetId() != ObjectId && object->GetType() == type) {
            HalNotifyControlChange(m_pCallbackObject, object->GetId());
        }
    }
}

// A terminal's object is refreshed by the entity itself; only a jack going in or out
// changes which wave filters exist. Any other entity's object is announced without a
// refresh of the HAL's own (the entity refreshed it).
NTSTATUS CUsbHalUac2::NotifyControlChange(ULONG EntityId, ULONG ControlSelector, ULONG Channel) {
    PAGED_CODE();
    PCUNIT entity = NULL;
    NTSTATUS status = FindEntityById(EntityId, &entity);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG objectId = 0;
    status = entity->GetObjectForControl(ControlSelector, Channel, &objectId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG type = entity->GetType();
    if (type != UAC2_AC_INPUT_TERMINAL && type != UAC2_AC_OUTPUT_TERMINAL) {
        AnnounceObjectsLike(entity, objectId);
        return STATUS_SUCCESS;
    }
    if (ControlSelector == UAC2_TE_CONNECTOR_CONTROL) {
        return ReinstallWaveFilters();
    }
    return STATUS_SUCCESS;
}
