// CUsbDevice: the ASIO stream. Start hands the owner's buffer-switch event to the rings
// and opens and starts the ASIO client of every selected ring; the engines then pull
// render data from the rings, push capture data into them and count their transfers
// through OnAsioNotify, which signals the event on the signal ring's transfers. Stop,
// cleanup of an ASIO file, sleep and removal take the stream down again; a stop that
// arrives while the device sleeps is kept, cancel-safe, until the device is back.
#include "UsbDevice.h"

#include "AsioUrbPlan.h"
#include "UsbDeviceIds.h"

// Frames after the last client's start frame at which every ASIO client starts.
#define ASIO_START_FRAME_LEAD 5
// The vendor request that tells some OEM headsets whether an ASIO stream runs.
#define ASIO_VENDOR_RUNNING_REQUEST 7
// A stopped DSD ring holds the DSD silence pattern.
#define ASIO_DSD_SILENCE_FILL 0x96

// TRUE for the OEM headsets that are told when an ASIO stream starts and stops: those
// whose ASIO defaults the set-up chooses. Any IRQL.
static BOOLEAN AsioTellsDevice(USHORT VendorId, USHORT ProductId) {
    if (VendorId == USB_VID_OEM_ASIO_E) {
        return ProductId == USB_PID_OEM_ASIO_E_FIRST || ProductId == USB_PID_OEM_ASIO_E_SECOND ||
               ProductId == USB_PID_OEM_ASIO_E_THIRD;
    }
    return VendorId == USB_VID_OEM_ASIO_F &&
           (ProductId == USB_PID_OEM_ASIO_F_FIRST || ProductId == USB_PID_OEM_ASIO_F_SECOND);
}

// Prepares every ring for streaming: counters and positions from the start, and for a
// render ring the bytes the engine keeps in flight, placing a short plan's start one
// transfer before the end of the data. Publishes each ring. PASSIVE_LEVEL, under the
// power lock; takes the ASIO spin lock.
void CUsbDevice::AsioPrepareRings() {
    PAGED_CODE();
    const ASIO_URB_PLAN plan =
        AsioPlanRingUrbs(m_ulAsioRingRate, m_ulAsioRingIoFormat, m_ulAsioPeriod);
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioLock, &irql);
    for (ULONG index = 0; table != NULL && index < m_ulAsioEngineCount; ++index) {
        PASIO_STREAM_SLOT slot = &table[index];
        if (slot->Ring == NULL) {
            continue;
        }
        slot->PacketCount = 0;
        slot->StartPosition = 0;
        slot->Position = 0;
        slot->PreRoll = 0;
        if (!slot->IsInput) {
            // In 64 bits, then held inside the ring: the plan never covers 40 ms.
            ULONGLONG urbBytes = static_cast<ULONGLONG>(m_ulAsioBytesPerSample) * slot->Channels *
                                 plan.MsPerUrb * plan.Quantum;
            ULONGLONG inFlight = plan.UrbsPerPeriod > 0 ? plan.UrbsPerPeriod - 1 : 0;
            if (inFlight < 2) {
                if (urbBytes < slot->Length) {
                    slot->StartPosition = slot->Length - static_cast<ULONG>(urbBytes);
                    slot->Position = slot->StartPosition;
                }
                inFlight = 2;
            }
            ULONGLONG preRoll = urbBytes * inFlight;
            slot->PreRoll = preRoll < slot->Length ? static_cast<ULONG>(preRoll) : slot->Length;
        }
        AsioPublish(slot);
    }
    KeReleaseSpinLock(&m_AsioLock, irql);
}

// Prepares the rings and hands the buffer-switch event to the owner. PASSIVE_LEVEL, under
// the power lock. STATUS_INVALID_PARAMETER without an owner.
NTSTATUS CUsbDevice::ComputeIsoBufferSizes(PKEVENT BufferSwitchEvent) {
    PAGED_CODE();
    if (m_pAsioOwner == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    AsioPrepareRings();
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioLock, &irql);
    m_pAsioOwner->BufferSwitchEvent = BufferSwitchEvent;
    KeReleaseSpinLock(&m_AsioLock, irql);
    return STATUS_SUCCESS;
}

// Takes the owner's buffer-switch event out, under the ASIO spin lock so that no
// notification signals it afterwards; the caller dereferences it. PASSIVE_LEVEL, under
// the power lock. Null when there is none.
PKEVENT CUsbDevice::AsioTakeBufferSwitchEvent() {
    PAGED_CODE();
    PKEVENT event = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioLock, &irql);
    if (m_pAsioOwner != NULL) {
        event = m_pAsioOwner->BufferSwitchEvent;
        m_pAsioOwner->BufferSwitchEvent = NULL;
    }
    KeReleaseSpinLock(&m_AsioLock, irql);
    return event;
}

// The buffer owner's buffer-switch event, or null. Under the power lock.
PKEVENT CUsbDevice::AsioClientEvent() {
    return m_pAsioOwner != NULL ? m_pAsioOwner->BufferSwitchEvent : NULL;
}

// Tells an OEM headset that wants to know whether the ASIO stream runs. PASSIVE_LEVEL.
// The request's status is not looked at.
static void AsioTellDevice(IUsbDevice* Device, USHORT Running) {
    PAGED_CODE();
    PURB urb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), USB_DEVICE_TAG));
    if (urb == NULL) {
        return;
    }
    urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_VENDOR_DEVICE;
    urb->UrbControlVendorClassRequest.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    urb->UrbControlVendorClassRequest.Request = ASIO_VENDOR_RUNNING_REQUEST;
    urb->UrbControlVendorClassRequest.Value = Running;
    Device->SubmitUrbSync(urb);
    ExFreePoolWithTag(urb, USB_DEVICE_TAG);
}

// Stops and closes every ASIO client that was started or opened. PASSIVE_LEVEL, under
// the power lock. The last operation's status; STATUS_INVALID_PARAMETER when there was
// none.
NTSTATUS CUsbDevice::AsioStopSlots() {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; table != NULL && index < m_ulAsioEngineCount; ++index) {
        PASIO_STREAM_SLOT slot = &table[index];
        if (slot->Client == NULL || (!slot->Started && !slot->Opened)) {
            continue;
        }
        ICyclicControl* control = NULL;
        status = AsioEngineControl(index, NULL, &control);
        if (NT_SUCCESS(status)) {
            if (slot->Started) {
                status = control->StopClient(slot->Client->Registration, NULL);
            }
            if (slot->Opened) {
                status = control->CloseClient(slot->Client->Registration);
            }
        }
        if (control != NULL) {
            control->Release();
        }
        slot->Started = FALSE;
        slot->Opened = FALSE;
    }
    return status;
}

// Opens the ASIO client of every selected ring, then starts them all from one frame,
// capture rings first. PASSIVE_LEVEL, under the power lock. STATUS_INVALID_PARAMETER
// with no client to start; any failing open or start is undone (every client stopped
// and closed again) and returned, and the stream does not run.
NTSTATUS CUsbDevice::AsioStreamStart() {
    PAGED_CODE();
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG startFrame = 0;
    for (ULONG index = 0; table != NULL && index < m_ulAsioEngineCount; ++index) {
        PASIO_STREAM_SLOT slot = &table[index];
        if (slot->Client == NULL || !slot->Selected) {
            continue;
        }
        ICyclicControl* control = NULL;
        status = AsioEngineControl(index, NULL, &control);
        ULONG msPerUrb = 0;
        ULONG frame = 0;
        if (NT_SUCCESS(status)) {
            status = control->OpenClient(slot->Client->Registration, &msPerUrb, &frame);
        }
        if (control != NULL) {
            control->Release();
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        slot->Opened = TRUE;
        startFrame = frame + ASIO_START_FRAME_LEAD;
    }
    for (ULONG pass = 0; NT_SUCCESS(status) && pass < 2; ++pass) {
        ULONG wantInput = pass == 0 ? 1 : 0;
        for (ULONG index = 0; index < m_ulAsioEngineCount; ++index) {
            PASIO_STREAM_SLOT slot = &table[index];
            if (!slot->Opened || slot->IsInput != wantInput) {
                continue;
            }
            ICyclicControl* control = NULL;
            status = AsioEngineControl(index, NULL, &control);
            ULONG msPerUrb = 0;
            if (NT_SUCCESS(status)) {
                status =
                    control->StartClient(slot->Client->Registration, startFrame, &msPerUrb, NULL);
            }
            if (control != NULL) {
                control->Release();
            }
            if (!NT_SUCCESS(status)) {
                break;
            }
            slot->Started = TRUE;
        }
    }
    if (!NT_SUCCESS(status)) {
        AsioStopSlots();
        return status;
    }
    m_bAsioRunning = TRUE;
    if (AsioTellsDevice(m_usVendorId, m_usProductId)) {
        AsioTellDevice(this, 1);
    }
    return STATUS_SUCCESS;
}

// Stops and closes the ASIO clients. PASSIVE_LEVEL, under the power lock. The last
// operation's status; STATUS_INVALID_PARAMETER when nothing ran.
NTSTATUS CUsbDevice::AsioStreamStop() {
    PAGED_CODE();
    NTSTATUS status = AsioStopSlots();
    if (m_bAsioRunning && AsioTellsDevice(m_usVendorId, m_usProductId)) {
        AsioTellDevice(this, 0);
    }
    m_bAsioRunning = FALSE;
    return status;
}

// References the buffer-switch event from the caller's handle table, prepares the rings
// with it and starts the stream. PASSIVE_LEVEL, in the caller's context.
// STATUS_INVALID_PARAMETER for a caller that owns no buffers or already holds an event;
// STATUS_FILE_CLOSED for a client whose file was cleaned up while the request waited; the
// reference's failure; a failed start, after which the event is given back and nothing
// runs.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Start(PFILE_OBJECT FileObject, PHANDLE Event) {
    PAGED_CODE();
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    m_PowerLock.Lock();
    PASIO_CLIENT client = AsioRequestClient(FileObject, &status);
    if (client == NULL || Event == NULL || client != m_pAsioOwner || !client->BuffersCreated ||
        client->BufferSwitchEvent != NULL || m_bAsioRunning || m_bAsioStoppedBySleep) {
        m_PowerLock.Unlock();
        return status;
    }
    PVOID object = NULL;
    status = ObReferenceObjectByHandle(*Event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                       &object, NULL);
    if (NT_SUCCESS(status)) {
        // The rings are ready before the first transfer pulls from them.
        status = ComputeIsoBufferSizes(static_cast<PKEVENT>(object));
    }
    if (NT_SUCCESS(status)) {
        status = AsioStreamStart();
        if (!NT_SUCCESS(status)) {
            PKEVENT event = AsioTakeBufferSwitchEvent();
            if (event != NULL) {
                ObDereferenceObject(event);
            }
        }
    } else if (object != NULL) {
        ObDereferenceObject(object);
    }
    m_PowerLock.Unlock();
    return status;
}

// Stops the stream: while the device sleeps the request is kept (cancel-safe) and
// finished at D0; otherwise the clients stop, the event is taken out afterwards and the
// selected rings are cleared. PASSIVE_LEVEL. STATUS_PENDING for a kept request;
// STATUS_INVALID_PARAMETER for a caller that owns no started stream or a second request
// while one is kept.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Stop(PFILE_OBJECT FileObject, PIRP Irp) {
    PAGED_CODE();
    m_PowerLock.Lock();
    NTSTATUS refused = STATUS_INVALID_PARAMETER;
    PASIO_CLIENT client = AsioRequestClient(FileObject, &refused);
    // Checked before a request is kept: a stream that removal ended while the device
    // slept has no wake to wait for, and its stop would never finish.
    if (client == NULL || client != m_pAsioOwner || client->BufferSwitchEvent == NULL) {
        m_PowerLock.Unlock();
        return refused;
    }
    if (CurrentPowerState() != PowerDeviceD0) {
        if (Irp == NULL) {
            m_PowerLock.Unlock();
            return STATUS_INVALID_PARAMETER;
        }
        BOOLEAN cancelled = FALSE;
        KIRQL irql;
        KeAcquireSpinLock(&m_AsioLock, &irql);
        if (m_pAsioStopIrp != NULL) {
            KeReleaseSpinLock(&m_AsioLock, irql);
            m_PowerLock.Unlock();
            return STATUS_INVALID_PARAMETER;
        }
        Irp->Tail.Overlay.DriverContext[0] = this;
        IoMarkIrpPending(Irp);
        m_pAsioStopIrp = Irp;
        IoSetCancelRoutine(Irp, AsioStopCancel);
        if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
            // Cancelled before the routine was set: nobody else will complete it.
            m_pAsioStopIrp = NULL;
            cancelled = TRUE;
        }
        KeReleaseSpinLock(&m_AsioLock, irql);
        m_PowerLock.Unlock();
        if (cancelled) {
            Irp->IoStatus.Status = STATUS_CANCELLED;
            Irp->IoStatus.Information = 0;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
        }
        return STATUS_PENDING;
    }
    if (m_bAsioStoppedBySleep) {
        // The power-down stopped the stream already.
        m_bAsioStoppedBySleep = FALSE;
    } else {
        NTSTATUS status = AsioStreamStop();
        if (!NT_SUCCESS(status)) {
            DbgPrint("%s ASIO stream stop 0x%x\n", "CUsbDevice::Stop", status);
        }
    }
    PKEVENT event = AsioTakeBufferSwitchEvent();
    if (event != NULL) {
        KeClearEvent(event);
        ObDereferenceObject(event);
    }
    UCHAR fill = m_ulAsioRingIoFormat == ASIO_IO_FORMAT_DSD ? ASIO_DSD_SILENCE_FILL : 0;
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; table != NULL && index < m_ulAsioEngineCount; ++index) {
        if (table[index].Ring != NULL && table[index].Selected) {
            RtlFillMemory(table[index].Ring + 1, table[index].Length, fill);
        }
    }
    m_PowerLock.Unlock();
    return STATUS_SUCCESS;
}

// A kept stop request is cancelled: it leaves the device and completes as cancelled.
// DISPATCH_LEVEL, called with the cancel spin lock held.
void NTAPI CUsbDevice::AsioStopCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    CUsbDevice* device = static_cast<CUsbDevice*>(Irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&device->m_AsioLock, &irql);
    if (device->m_pAsioStopIrp == Irp) {
        device->m_pAsioStopIrp = NULL;
    }
    KeReleaseSpinLock(&device->m_AsioLock, irql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Takes the kept stop request back from its cancel routine: any, or only FileObject's.
// Any IRQL up to DISPATCH_LEVEL. Null when none is kept or it is being cancelled (the
// cancel routine then completes it).
PIRP CUsbDevice::AsioTakeStopIrp(PFILE_OBJECT FileObject) {
    PIRP irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioLock, &irql);
    PIRP kept = m_pAsioStopIrp;
    if (kept != NULL &&
        (FileObject == NULL || IoGetCurrentIrpStackLocation(kept)->FileObject == FileObject) &&
        IoSetCancelRoutine(kept, NULL) != NULL) {
        m_pAsioStopIrp = NULL;
        irp = kept;
    }
    KeReleaseSpinLock(&m_AsioLock, irql);
    return irp;
}

// IRP_MJ_CLEANUP of an ASIO file: its kept stop completes, and when it owns the buffers
// the stream stops, the clients go and the rings are unmapped (in the process they were
// mapped into) and freed; the client makes no buffers and starts no stream from now on.
// PASSIVE_LEVEL, in the context of the process that closed the file's last handle, which
// may have inherited it from another. Success.
STDMETHODIMP_(NTSTATUS) CUsbDevice::Cleanup(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    PIRP irp = AsioTakeStopIrp(FileObject);
    if (irp != NULL) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    m_PowerLock.Lock();
    PASIO_CLIENT client = FindAsioClient(FileObject);
    if (client != NULL) {
        client->CleanedUp = TRUE;
        if (client == m_pAsioOwner) {
            AsioDropBuffers(client);
        }
    }
    m_PowerLock.Unlock();
    return STATUS_SUCCESS;
}

// Whether the file object's client ended before its close. PASSIVE_LEVEL.
STDMETHODIMP_(BOOLEAN) CUsbDevice::IsClosed(PFILE_OBJECT FileObject) {
    PAGED_CODE();
    m_PowerLock.Lock();
    PASIO_CLIENT client = FindAsioClient(FileObject);
    BOOLEAN closed = client != NULL && client->CleanedUp;
    m_PowerLock.Unlock();
    return closed;
}

// Process is exiting, and the owner's rings are mapped into it: the file may live on in
// another process, so no cleanup comes before the process's address space goes. What
// dropping the buffers does happens now, in the exiting process's context: the stream
// ends, the clients leave the engines, the rings are unmapped and freed and ownership is
// given up; the file's later requests are refused as a closed file's. Any other process
// changes nothing. PASSIVE_LEVEL.
void CUsbDevice::AsioProcessExit(PEPROCESS Process) {
    PAGED_CODE();
    m_PowerLock.Lock();
    PASIO_CLIENT owner = m_pAsioOwner;
    BOOLEAN mapped = FALSE;
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    for (ULONG index = 0; table != NULL && index < m_AsioSettings.StreamCount; ++index) {
        mapped |= table[index].Ring != NULL && table[index].Process == Process;
    }
    if (owner != NULL && mapped) {
        DbgPrint("%s process %p exited holding the ASIO buffers: the stream ends\n",
                 "CUsbDevice::AsioProcessExit", PsGetProcessId(Process));
        owner->CleanedUp = TRUE;
        AsioDropBuffers(owner);
    }
    m_PowerLock.Unlock();
}

// The device stops or goes away: the ASIO stream stops, the ASIO clients leave the
// engines and a kept stop request completes (STATUS_DELETE_PENDING). The rings stay
// mapped until their process cleans up. PASSIVE_LEVEL.
void CUsbDevice::AsioShutDown() {
    PAGED_CODE();
    m_PowerLock.Lock();
    AsioEndStream();
    AsioUnregisterClients();
    m_PowerLock.Unlock();
    PIRP irp = AsioTakeStopIrp(NULL);
    if (irp != NULL) {
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

void NTAPI CUsbDevice::OnAsioNotify(PVOID Context, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Argument2);
    if (Context != NULL && Argument1 != NULL) {
        static_cast<CUsbDevice*>(Context)->OnIsoNotify(static_cast<PCYCLIC_NOTIFY>(Argument1));
    }
}

// Copies Bytes between the ring's data at its position and a packet, wrapping at the end
// of the data, and moves the position on. Under the ASIO spin lock. A request of the
// ring's length or more copies nothing.
static void AsioCopyRing(PASIO_STREAM_SLOT Slot, PUCHAR Packet, ULONG Bytes, BOOLEAN ToRing) {
    ULONG length = Slot->Length;
    if (Packet == NULL || length == 0 || Bytes >= length) {
        return;
    }
    PUCHAR data = reinterpret_cast<PUCHAR>(Slot->Ring + 1);
    ULONG position = Slot->Position % length;
    ULONG first = min(Bytes, length - position);
    if (ToRing) {
        RtlCopyMemory(data + position, Packet, first);
        RtlCopyMemory(data, Packet + first, Bytes - first);
    } else {
        RtlCopyMemory(Packet, data + position, first);
        RtlCopyMemory(Packet + first, data, Bytes - first);
    }
    Slot->Position = (position + Bytes) % length;
}

// One engine notification for the ASIO path: counts a transfer (signalling the buffer-
// switch event on the signal ring), fills a render packet from the ring or stores a
// capture packet into it. Only for a slot's own client while that client is started.
// DISPATCH_LEVEL or below; takes the ASIO spin lock.
void CUsbDevice::OnIsoNotify(PCYCLIC_NOTIFY Notify) {
    if (Notify->Client == NULL) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_AsioLock, &irql);
    PASIO_STREAM_SLOT table = m_AsioSettings.StreamTable;
    PASIO_STREAM_SLOT slot = NULL;
    for (ULONG index = 0; table != NULL && index < m_ulAsioEngineCount; ++index) {
        if (table[index].Client == Notify->Client && table[index].Ring != NULL) {
            slot = &table[index];
            break;
        }
    }
    // The engine starts and stops its clients under its mutex, not this lock.
    if (slot == NULL || !ReadBooleanAcquire(&Notify->Client->Active)) {
        KeReleaseSpinLock(&m_AsioLock, irql);
        return;
    }
    switch (Notify->Type) {
    case CYCLIC_NOTIFY_TRANSFER_DONE:
        slot->PacketCount++;
        AsioPublishField(&slot->Ring->PacketCount, slot->PacketCount);
        if (slot->Signal && m_pAsioOwner != NULL && m_pAsioOwner->BufferSwitchEvent != NULL) {
            KeSetEvent(m_pAsioOwner->BufferSwitchEvent, IO_SOUND_INCREMENT, FALSE);
        }
        break;
    case CYCLIC_NOTIFY_RENDER_PULL:
        AsioCopyRing(slot, static_cast<PUCHAR>(Notify->u.Data), Notify->DataBytes, FALSE);
        AsioPublishField(&slot->Ring->Position, slot->Position);
        break;
    case CYCLIC_NOTIFY_CAPTURE_PUSH:
        AsioCopyRing(slot, static_cast<PUCHAR>(Notify->u.Data), Notify->DataBytes, TRUE);
        AsioPublishField(&slot->Ring->Position, slot->Position);
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&m_AsioLock, irql);
}
