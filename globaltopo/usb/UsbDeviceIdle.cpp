// CUsbDevice: selective suspend. An idle timer ticks every 5 s while selective suspend is
// enabled; a tick that finds nothing in flight and no stream running queues a work item
// that sends the hub the idle notification. When the hub calls back, the device goes to
// D2. Any request then wakes it: WaitForDeviceReady cancels the idle IRP, and its
// completion, outside D0, asks for D0. The completion re-arms the timer.
//
// Cancellation and completion of the idle IRP race: each takes the IRP pointer with an
// interlocked exchange, and the IRP carries a count of two; whichever side finishes last
// frees it and signals the idle-done event. Teardown sets a flag under the idle lock
// after which nothing re-arms the timer, queues a work item or sends an idle IRP.
#include "UsbDevice.h"

#include <usbioctl.h>

// The context of one idle work item.
typedef struct _IDLE_WORK_CONTEXT {
    CUsbDevice* Device;
    PIO_WORKITEM WorkItem;
} IDLE_WORK_CONTEXT, *PIDLE_WORK_CONTEXT;
static_assert(sizeof(IDLE_WORK_CONTEXT) == 16, "idle work context is two pointers");

// The context of the D2 request the hub's callback makes: the callback waits on Event.
typedef struct _IDLE_POWER_CONTEXT {
    CUsbDevice* Device;
    PKEVENT Event;
} IDLE_POWER_CONTEXT, *PIDLE_POWER_CONTEXT;
static_assert(sizeof(IDLE_POWER_CONTEXT) == 16, "idle power context is two pointers");

// Selective suspend is allowed only with nothing in flight (the busy count at its resting
// 1) and no streaming interface in use. Any IRQL.
BOOLEAN CUsbDevice::CanIdle() {
    return ReadAcquire(&m_lBusyCount) == 1 && ReadAcquire(&m_lActiveStreams) == 0;
}

// Arms the idle timer: first due in 5 s, then every 5 s. Any IRQL up to DISPATCH_LEVEL,
// under the idle lock so that teardown cannot be overtaken.
void CUsbDevice::ArmIdleTimer() {
    LARGE_INTEGER due;
    due.QuadPart = USB_DEVICE_IDLE_FIRST_DUE;
    KeSetTimerEx(&m_IdleTimer, due, USB_DEVICE_IDLE_PERIOD_MS, &m_IdleDpc);
}

// The idle timer's DPC. DISPATCH_LEVEL.
void NTAPI CUsbDevice::IdleDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    static_cast<CUsbDevice*>(DeferredContext)->QueueIdleWorkItem();
}

// Moves an idle attempt to PASSIVE_LEVEL when the device is idle. DISPATCH_LEVEL. A tick
// that finds a work item still queued, the device busy, teardown begun or no memory does
// nothing: the next tick tries again.
void CUsbDevice::QueueIdleWorkItem() {
    PIDLE_WORK_CONTEXT context = static_cast<PIDLE_WORK_CONTEXT>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(IDLE_WORK_CONTEXT), USB_DEVICE_TAG));
    if (context == NULL) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    // The event is clear while a work item is queued: one at a time, so that the
    // destructor's wait covers every one.
    BOOLEAN start = !m_bTearingDown && KeReadStateEvent(&m_WorkItemEvent) != 0;
    if (start) {
        KeClearEvent(&m_WorkItemEvent);
    }
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (!start) {
        ExFreePoolWithTag(context, USB_DEVICE_TAG);
        return;
    }
    PIO_WORKITEM workItem = CanIdle() ? IoAllocateWorkItem(m_pDeviceObject) : NULL;
    if (workItem == NULL) {
        ExFreePoolWithTag(context, USB_DEVICE_TAG);
        KeSetEvent(&m_WorkItemEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    context->Device = this;
    context->WorkItem = workItem;
    IoQueueWorkItem(workItem, IdleWorkItem, DelayedWorkQueue, context);
}

// Sends the idle request when the device is still idle. PASSIVE_LEVEL, on a worker. The
// work-item event is the last thing of the device it touches.
void NTAPI CUsbDevice::IdleWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DeviceObject);
    PIDLE_WORK_CONTEXT context = static_cast<PIDLE_WORK_CONTEXT>(Context);
    CUsbDevice* device = context->Device;
    PIO_WORKITEM workItem = context->WorkItem;
    ExFreePoolWithTag(context, USB_DEVICE_TAG);
    // A refused attempt is not retried: the next tick tries again.
    if (device->CanIdle()) {
        device->SubmitIdleRequest();
    }
    IoFreeWorkItem(workItem);
    KeSetEvent(&device->m_WorkItemEvent, IO_NO_INCREMENT, FALSE);
}

// Drops one side's hold on the idle IRP; the side that drops the last frees it and
// signals the idle-done event, the last thing of the device it touches. Any IRQL up to
// DISPATCH_LEVEL.
void CUsbDevice::ReleaseIdleIrp(PIRP Irp) {
    if (InterlockedDecrement(&m_lIdleIrpCount) == 0) {
        IoFreeIrp(Irp);
        KeSetEvent(&m_IdleDoneEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Sends the hub the idle notification with this object's callback. PASSIVE_LEVEL.
// STATUS_POWER_STATE_INVALID outside D0; STATUS_DEVICE_BUSY when one is outstanding;
// STATUS_INSUFFICIENT_RESOURCES without a record or an IRP; STATUS_UNSUCCESSFUL when the
// device became busy meanwhile or teardown began (nothing is sent, nothing kept);
// otherwise what the hub answers. A sent request stops the idle timer until it completes.
NTSTATUS CUsbDevice::SubmitIdleRequest() {
    PAGED_CODE();
    if (CurrentPowerState() != PowerDeviceD0) {
        return STATUS_POWER_STATE_INVALID;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    if (m_bTearingDown) {
        KeReleaseSpinLock(&m_IdleLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    if (InterlockedExchange(&m_lIdlePending, 1) != 0) {
        KeReleaseSpinLock(&m_IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&m_IdleDoneEvent);
    PUSB_IDLE_CALLBACK_INFO info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(USB_IDLE_CALLBACK_INFO), USB_DEVICE_TAG));
    PIRP irp = info != NULL ? IoAllocateIrp(m_pLowerDevice->StackSize + 1, FALSE) : NULL;
    if (irp == NULL) {
        if (info != NULL) {
            ExFreePoolWithTag(info, USB_DEVICE_TAG);
        }
        KeSetEvent(&m_IdleDoneEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&m_lIdlePending, 0);
        KeReleaseSpinLock(&m_IdleLock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = IdleCallback;
    info->IdleContext = this;
    m_pIdleCallbackInfo = info;
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.Type3InputBuffer = info;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    IoSetCompletionRoutine(irp, IdleRequestComplete, this, TRUE, TRUE, TRUE);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), irp);
    InterlockedExchange(&m_lIdleIrpCount, 2);
    KeReleaseSpinLock(&m_IdleLock, irql);

    if (CanIdle() && CurrentPowerState() == PowerDeviceD0) {
        // The completion re-arms it.
        KeCancelTimer(&m_IdleTimer);
        return IoCallDriver(m_pLowerDevice, irp);
    }

    // Busy again before the request left: take it back. A cancellation may already hold
    // the IRP; it then frees it when it is done with it.
    KeAcquireSpinLock(&m_IdleLock, &irql);
    m_pIdleCallbackInfo = NULL;
    PIRP taken = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), NULL));
    InterlockedExchange(&m_lIdlePending, 0);
    KeReleaseSpinLock(&m_IdleLock, irql);
    ExFreePoolWithTag(info, USB_DEVICE_TAG);
    if (taken != NULL) {
        InterlockedExchange(&m_lIdleIrpCount, 1);
    }
    ReleaseIdleIrp(irp);
    return STATUS_UNSUCCESSFUL;
}

// Cancels the outstanding idle IRP, when the device is busy (a request wants it awake) or
// Always (teardown). Any IRQL up to DISPATCH_LEVEL.
void CUsbDevice::CancelIdleRequest(BOOLEAN Always) {
    PIRP irp = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    if (Always || !CanIdle()) {
        irp = static_cast<PIRP>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pIdleIrp), NULL));
    }
    KeReleaseSpinLock(&m_IdleLock, irql);
    if (irp != NULL) {
        IoCancelIrp(irp);
        ReleaseIdleIrp(irp);
    }
}

// The completion of D0 requested by a failed idle request. Any IRQL up to DISPATCH_LEVEL.
void NTAPI CUsbDevice::WakePowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                         POWER_STATE PowerState, PVOID Context,
                                         PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    KeSetEvent(&static_cast<CUsbDevice*>(Context)->m_PowerUpEvent, IO_NO_INCREMENT, FALSE);
}

// The idle IRP's completion. Any IRQL up to DISPATCH_LEVEL. A failure outside D0 (the
// hub suspended the device and the request was cancelled) wakes the device; the timer is
// re-armed unless teardown began. The IRP is the driver's: STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS NTAPI CUsbDevice::IdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                               PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    CUsbDevice* device = static_cast<CUsbDevice*>(Context);
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED &&
        device->CurrentPowerState() != PowerDeviceD0) {
        KeClearEvent(&device->m_PowerUpEvent);
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        if (!NT_SUCCESS(PoRequestPowerIrp(device->m_pPhysicalDevice, IRP_MN_SET_POWER, state,
                                          WakePowerComplete, device, NULL))) {
            KeSetEvent(&device->m_PowerUpEvent, IO_NO_INCREMENT, FALSE);
        }
    }

    KIRQL irql;
    KeAcquireSpinLock(&device->m_IdleLock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = device->m_pIdleCallbackInfo;
    device->m_pIdleCallbackInfo = NULL;
    PIRP taken = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&device->m_pIdleIrp), NULL));
    InterlockedExchange(&device->m_lIdlePending, 0);
    // Before the IRP is let go: once idle-done is signalled teardown may go on.
    if (!device->m_bTearingDown && device->m_ulSelectiveSuspendEnabled != 0) {
        device->ArmIdleTimer();
    }
    KeReleaseSpinLock(&device->m_IdleLock, irql);

    if (info != NULL) {
        ExFreePoolWithTag(info, USB_DEVICE_TAG);
    }
    if (taken != NULL) {
        // No cancellation holds it.
        InterlockedExchange(&device->m_lIdleIrpCount, 1);
    }
    device->ReleaseIdleIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The completion of the D2 request the hub's callback made: wakes the callback.
void NTAPI CUsbDevice::IdlePowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                         POWER_STATE PowerState, PVOID Context,
                                         PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    UNREFERENCED_PARAMETER(IoStatus);
    PIDLE_POWER_CONTEXT context = static_cast<PIDLE_POWER_CONTEXT>(Context);
    KeSetEvent(context->Event, IO_NO_INCREMENT, FALSE);
    ExFreePoolWithTag(context, USB_DEVICE_TAG);
}

// Called by the hub when the device may be suspended: asks for D2 and waits until the
// request is done (PortCls then brings the adapter to D2). PASSIVE_LEVEL, in the hub's
// context. Without memory nothing happens; the device stays on.
void NTAPI CUsbDevice::IdleCallback(PVOID Context) {
    PAGED_CODE();
    CUsbDevice* device = static_cast<CUsbDevice*>(Context);
    PIDLE_POWER_CONTEXT context = static_cast<PIDLE_POWER_CONTEXT>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(IDLE_POWER_CONTEXT), USB_DEVICE_TAG));
    if (context == NULL) {
        return;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    context->Device = device;
    context->Event = &event;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    NTSTATUS status = PoRequestPowerIrp(device->m_pPhysicalDevice, IRP_MN_SET_POWER, state,
                                        IdlePowerComplete, context, NULL);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    } else if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(context, USB_DEVICE_TAG);
    }
}

// Waits for a device that selective suspend put to sleep: a request wants it, so the idle
// IRP is cancelled (its completion asks for D0). PASSIVE_LEVEL. Always success: a device
// that does not come back within two waits of 500 ms is left to fail the requests.
STDMETHODIMP_(NTSTATUS) CUsbDevice::WaitForDeviceReady() {
    PAGED_CODE();
    InterlockedIncrement(&m_lBusyCount);
    CancelIdleRequest(FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = USB_DEVICE_READY_TIMEOUT;
    KeWaitForSingleObject(&m_IdleDoneEvent, Executive, KernelMode, FALSE, &timeout);
    timeout.QuadPart = USB_DEVICE_READY_TIMEOUT;
    KeWaitForSingleObject(&m_PowerUpEvent, Executive, KernelMode, FALSE, &timeout);
    InterlockedDecrement(&m_lBusyCount);
    return STATUS_SUCCESS;
}

// Stops the idle machinery for good, for the destructor. PASSIVE_LEVEL. Once the flag is
// set under the idle lock nothing re-arms the timer, queues a work item or sends an idle
// IRP; then the timer's DPCs are flushed, the queued work item waited for, the idle IRP
// cancelled and waited for, and a wake-up request still in flight waited for.
void CUsbDevice::ShutDownIdle() {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&m_IdleLock, &irql);
    m_bTearingDown = TRUE;
    KeReleaseSpinLock(&m_IdleLock, irql);

    KeCancelTimer(&m_IdleTimer);
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&m_WorkItemEvent, Executive, KernelMode, FALSE, NULL);
    CancelIdleRequest(TRUE);
    KeWaitForSingleObject(&m_IdleDoneEvent, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&m_PowerUpEvent, Executive, KernelMode, FALSE, NULL);
}
