// The adapter-driver framework: PcInitializeAdapterDriver, PcAddAdapterDevice
// and PcDispatchIrp with its PnP, power, create, close and device-control
// handling, PcCompleteIrp and PcForwardIrpSynchronous.
#include "PortClsPrivate.h"
#include "WaveCyclicPrivate.h"

#include "kernel/IoManager.h"
#include "kernel/host/HostVerifier.h"

using namespace pcls;

namespace {

// Signals the waiting forwarder and keeps the IRP for it.
NTSTATUS NTAPI ForwardCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down the stack and waits until the lower drivers complete it;
// the IRP is then this driver's again. PASSIVE_LEVEL. The lower status.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp, bool power) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ForwardCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = power ? PoCallDriver(lower, irp) : IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void MarkSurpriseRemoved(AdapterDevice& device) {
    std::lock_guard<std::mutex> guard(device.lock);
    device.surpriseRemoved = true;
}

NTSTATUS PassDown(AdapterDevice& device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device.lower, irp);
}

// IRP_MN_START_DEVICE: the lower drivers start first, then the adapter's
// StartDevice runs with the resources wrapped in an IResourceList.
NTSTATUS StartDevice(AdapterDevice& device, PIRP irp) {
    NTSTATUS status = ForwardAndWait(device.lower, irp, false);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PRESOURCELIST resources = nullptr;
        status = PcNewResourceList(&resources, NULL, PagedPool,
                                   stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                   stack->Parameters.StartDevice.AllocatedResources);
        if (NT_SUCCESS(status)) {
            status = device.startDevice ? device.startDevice(device.fdo, irp, resources)
                                        : STATUS_SUCCESS;
            resources->Release();
        }
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> guard(device.lock);
            device.started = true;
            device.devicePower = PowerDeviceD0;
        }
    }
    return Complete(irp, status);
}

// IRP_MN_REMOVE_DEVICE: PortCls lets go of everything it holds for the device,
// passes the request on, and detaches and deletes the adapter device.
NTSTATUS RemoveDevice(const std::shared_ptr<AdapterDevice>& device, PIRP irp) {
    TearDownDevice(*device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(*device, irp);
    IoDetachDevice(device->lower);
    ForgetDevice(device->fdo);
    IoDeleteDevice(device->fdo);
    return status;
}

NTSTATUS DispatchPnp(const std::shared_ptr<AdapterDevice>& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(*device, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(device, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(device->lower, irp, false);
        PADAPTERPOWERMANAGEMENT power;
        {
            std::lock_guard<std::mutex> guard(device->lock);
            power = device->power;
            if (power) {
                power->AddRef();
            }
        }
        if (power) {
            if (NT_SUCCESS(status)) {
                status = power->QueryDeviceCapabilities(
                    stack->Parameters.DeviceCapabilities.Capabilities);
            }
            power->Release();
        }
        return Complete(irp, status);
    }
    case IRP_MN_SURPRISE_REMOVAL:
        // The hardware is gone: open streams stop now; their handles stay open
        // until the clients, told the device was removed, close them.
        MarkSurpriseRemoved(*device);
        StopWaveCyclicPinsOfDevice(device->fdo);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(*device, irp);
    case IRP_MN_STOP_DEVICE: {
        std::lock_guard<std::mutex> guard(device->lock);
        device->started = false;
    }
        [[fallthrough]];
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(*device, irp);
    default:
        return PassDown(*device, irp);
    }
}

// IRP_MN_SET_POWER for a device state: powering up, the lower drivers go first
// and the adapter and miniports hear once the bus is up; powering down, they
// hear first. System states pass through.
NTSTATUS SetPower(AdapterDevice& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Power.Type != DevicePowerState) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(device.lower, irp);
    }
    DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
    DEVICE_POWER_STATE current;
    {
        std::lock_guard<std::mutex> guard(device.lock);
        current = device.devicePower;
    }
    if (state < current) {
        NTSTATUS status = ForwardAndWait(device.lower, irp, true);
        if (NT_SUCCESS(status)) {
            NotifyPowerChange(device, state);
            PoSetPowerState(device.fdo, DevicePowerState, stack->Parameters.Power.State);
        }
        PoStartNextPowerIrp(irp);
        return Complete(irp, status);
    }
    if (state > current) {
        NotifyPowerChange(device, state);
        PoSetPowerState(device.fdo, DevicePowerState, stack->Parameters.Power.State);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device.lower, irp);
}

NTSTATUS DispatchPower(AdapterDevice& device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        return SetPower(device, irp);
    }
    if (stack->MinorFunction == IRP_MN_QUERY_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        PADAPTERPOWERMANAGEMENT power;
        {
            std::lock_guard<std::mutex> guard(device.lock);
            power = device.power;
            if (power) {
                power->AddRef();
            }
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (power) {
            status = power->QueryPowerChangeState(stack->Parameters.Power.State);
            power->Release();
        }
        if (!NT_SUCCESS(status)) {
            PoStartNextPowerIrp(irp);
            return Complete(irp, status);
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device.lower, irp);
}

// IRP_MJ_CREATE: a file name naming a registered subdevice opens a filter of its
// port; a file opened relative to a filter is a pin of that filter.
NTSTATUS DispatchCreate(AdapterDevice& device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!file) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    if (file->RelatedFileObject) {
        CIrpTarget* related = CIrpTarget::FromFileObject(file->RelatedFileObject);
        CFilter* filter = related ? related->AsFilter() : nullptr;
        if (!filter) {
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        }
        NTSTATUS status = filter->Port()->CreatePin(filter, irp);
        return status == STATUS_PENDING ? status : Complete(irp, status);
    }
    std::u16string name = ToU16(&file->FileName);
    while (!name.empty() && name.front() == u'\\') {
        name.erase(name.begin());
    }
    CPortBase* port = name.empty() ? nullptr : FindSubdevicePort(device.fdo, name);
    if (!port) {
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    CFilter* filter = new CFilter(port, file);
    if (!filter) {
        port->Release();
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (CIrpTarget* target = CIrpTarget::FromFileObject(file)) {
        target->Close();
        delete target;
    }
    return Complete(irp, STATUS_SUCCESS);
}

// After a surprise removal, open filters and pins only close: everything else they
// are asked fails with STATUS_DEVICE_REMOVED, as no hardware stands behind them.
bool SurpriseRemoved(AdapterDevice& device) {
    std::lock_guard<std::mutex> guard(device.lock);
    return device.surpriseRemoved;
}

NTSTATUS DispatchDeviceControl(PIRP irp) {
    irp->IoStatus.Information = 0;
    CIrpTarget* target = CIrpTarget::FromFileObject(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (!target) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    NTSTATUS status = target->DeviceControl(irp);
    return status == STATUS_PENDING ? status : Complete(irp, status);
}

void NTAPI PortClsUnload(PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
}

} // namespace

// Makes PortCls the dispatcher of every major function of the driver and names
// the driver's AddDevice. PASSIVE_LEVEL.
EXTERN_C NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject,
                                                  PUNICODE_STRING RegistryPathName,
                                                  PDRIVER_ADD_DEVICE AddDevice) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(RegistryPathName);
    if (!DriverObject || !DriverObject->DriverExtension || !AddDevice) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (TakeInjectedFailure(InjectedCall::InitializeAdapterDriver, &status)) {
        return status;
    }
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        DriverObject->MajorFunction[i] = PcDispatchIrp;
    }
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PortClsUnload;
    return STATUS_SUCCESS;
}

// Creates the adapter's functional device object (FILE_DEVICE_KS, with the
// driver's extension after PortCls's part) on top of the physical device's
// stack. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for an extension smaller than
// PortCls's part (0 asks for PortCls's part alone); on failure no device remains.
EXTERN_C NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject,
                                           PDEVICE_OBJECT PhysicalDeviceObject,
                                           PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                                           ULONG DeviceExtensionSize) {
    PAGED_CODE();
    if (DeviceExtensionSize == 0) {
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    }
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice ||
        DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT fdo = NULL;
    NTSTATUS status =
        IoCreateDevice(DriverObject, DeviceExtensionSize, NULL, FILE_DEVICE_KS,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto device = std::make_shared<AdapterDevice>();
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->lower = lower;
    device->startDevice = StartDevice;
    device->maxObjects = MaxObjects;
    // A device that its driver deletes without a removal (a failed AddDevice) must not
    // leave its record behind for the next device at the same address.
    host::io::AddDeviceDeletionListener(ForgetDevice);
    AddDevice(device);
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// PortCls's dispatch routine for every request an adapter device gets: PnP and
// power, and the create, close and device-control requests of KS filters.
// PASSIVE_LEVEL (power requests also up to DISPATCH_LEVEL when passed through).
// STATUS_INVALID_DEVICE_REQUEST for any other request. A request on a file object that
// PortCls did not open is a verifier report: the platform's PortCls takes every file
// object it is handed for one of its own and reads its context as its object header.
EXTERN_C NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    std::shared_ptr<AdapterDevice> device = FindDevice(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->FileObject != nullptr && stack->MajorFunction != IRP_MJ_CREATE &&
        stack->MajorFunction != IRP_MJ_PNP && stack->MajorFunction != IRP_MJ_POWER &&
        stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL &&
        CIrpTarget::FromFileObject(stack->FileObject) == nullptr) {
        host::Verifier::Failf(host::check::kIrp,
                              "PcDispatchIrp: major function 0x%x on a file object PortCls did "
                              "not open (FsContext %p, FsContext2 %p)",
                              stack->MajorFunction, stack->FileObject->FsContext,
                              stack->FileObject->FsContext2);
    }
    if (!device) {
        if (stack->MajorFunction == IRP_MJ_POWER) {
            PoStartNextPowerIrp(Irp);
        }
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(device, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(*device, Irp);
    case IRP_MJ_CREATE:
        return SurpriseRemoved(*device) ? Complete(Irp, STATUS_DEVICE_REMOVED)
                                        : DispatchCreate(*device, Irp);
    case IRP_MJ_CLOSE:
        return DispatchClose(Irp);
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        return SurpriseRemoved(*device) ? Complete(Irp, STATUS_DEVICE_REMOVED)
                                        : DispatchDeviceControl(Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(*device, Irp);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Completes the IRP with Status unless Status is STATUS_PENDING. Up to
// DISPATCH_LEVEL. Returns Status.
EXTERN_C NTSTATUS NTAPI PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Status != STATUS_PENDING) {
        Irp->IoStatus.Status = Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return Status;
}

// Sends the IRP to the device below the adapter and waits for it; the caller
// still owns (and completes) the IRP. PASSIVE_LEVEL.
EXTERN_C NTSTATUS NTAPI PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    std::shared_ptr<AdapterDevice> device = FindDevice(DeviceObject);
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    return ForwardAndWait(device->lower, Irp, false);
}
