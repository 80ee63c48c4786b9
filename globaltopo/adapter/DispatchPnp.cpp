// AdapterDispatchPnp: waits for the device before PnP requests and tears the filters
// down on removal and surprise removal; everything else is PortCls's.
#include "Adapter.h"

// Turns off the interfaces that are enabled. PASSIVE_LEVEL.
static void DisableInterfaces(PADAPTER_EXTENSION Extension) {
    PAGED_CODE();
    if (Extension->AsioInterfaceEnabled) {
        IoSetDeviceInterfaceState(&Extension->AsioInterfaceLink, FALSE);
        Extension->AsioInterfaceEnabled = FALSE;
    }
    if (Extension->EnumInterfaceEnabled) {
        IoSetDeviceInterfaceState(&Extension->EnumInterfaceLink, FALSE);
        Extension->EnumInterfaceEnabled = FALSE;
    }
}

// Frees the interface links that AddDevice registered. PASSIVE_LEVEL.
static void FreeInterfaceLinks(PADAPTER_EXTENSION Extension) {
    PAGED_CODE();
    if (Extension->AsioInterfaceRegistered) {
        RtlFreeUnicodeString(&Extension->AsioInterfaceLink);
        Extension->AsioInterfaceRegistered = FALSE;
    }
    if (Extension->EnumInterfaceRegistered) {
        RtlFreeUnicodeString(&Extension->EnumInterfaceLink);
        Extension->EnumInterfaceRegistered = FALSE;
    }
}

// Stops the adapter and removes the wave subdevice of every stream engine, in order,
// stopping at the first that cannot be removed (reported when Report is set): the
// engines after it keep their subdevices. PASSIVE_LEVEL.
static void RemoveWaveSubdevices(IAudioHal* Adapter, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                 BOOLEAN Report) {
    PAGED_CODE();
    PUNKNOWN unknownAdapter = NULL;
    if (!NT_SUCCESS(
            Adapter->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknownAdapter)))) {
        return;
    }
    ULONG engineCount = Adapter->GetStreamEngineCount();
    for (ULONG index = 0; index < engineCount; ++index) {
        IStreamEngine* engine = NULL;
        NTSTATUS status = Adapter->GetStreamEngine(index, &engine);
        if (NT_SUCCESS(status)) {
            status = engine->RemoveMiniport(DeviceObject, Irp, unknownAdapter);
        }
        if (!NT_SUCCESS(status)) {
            if (Report) {
                DbgPrint("%s Remove Miniport Failed StreamEngine ulIdx = %d\n",
                         "AdapterDispatchPnp", index);
            }
            break;
        }
    }
    unknownAdapter->Release();
}

// IRP_MN_REMOVE_DEVICE: the interfaces go before PortCls sees the request, then the
// adapter stops and the wave subdevices are removed. Only when PortCls has handled the
// request are the lower-device reference and the adapter released; the adapter pointer
// is cleared with its release. PASSIVE_LEVEL. PcDispatchIrp's status.
static NTSTATUS RemoveDevice(PADAPTER_EXTENSION Extension, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    DisableInterfaces(Extension);
    FreeInterfaceLinks(Extension);
    if (Extension->Adapter != NULL) {
        Extension->Adapter->Stop();
        RemoveWaveSubdevices(Extension->Adapter, DeviceObject, Irp, TRUE);
    }
    // The PnP manager holds a reference on the device across the request, so the
    // extension stays readable after PortCls has deleted the device.
    NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    if (NT_SUCCESS(status)) {
        if (Extension->LowerDevice != NULL) {
            ObDereferenceObject(Extension->LowerDevice);
            Extension->LowerDevice = NULL;
        }
        if (Extension->Adapter != NULL) {
            Extension->Adapter->Release();
            Extension->Adapter = NULL;
        }
    }
    return status;
}

// IRP_MN_SURPRISE_REMOVAL: the adapter stops and the wave subdevices are removed before
// PortCls sees the request; the interfaces are turned off after it, and their links stay
// until IRP_MN_REMOVE_DEVICE. PASSIVE_LEVEL. PcDispatchIrp's status.
static NTSTATUS SurpriseRemoval(PADAPTER_EXTENSION Extension, PDEVICE_OBJECT DeviceObject,
                                PIRP Irp) {
    PAGED_CODE();
    if (Extension->Adapter != NULL) {
        Extension->Adapter->Stop();
        RemoveWaveSubdevices(Extension->Adapter, DeviceObject, Irp, FALSE);
    }
    NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    DisableInterfaces(Extension);
    return status;
}

// Waits for a started device before any request but the start, handles removal and
// surprise removal, and passes everything to PortCls. PASSIVE_LEVEL, on the PnP
// manager's thread. The status of PcDispatchIrp.
NTSTATUS NTAPI AdapterDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PADAPTER_EXTENSION extension = AdapterGetExtension(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (extension == NULL) {
        return PcDispatchIrp(DeviceObject, Irp);
    }
    if (stack->MinorFunction != IRP_MN_START_DEVICE && extension->Adapter != NULL) {
        // A device in selective suspend is woken first; a device that does not answer is
        // PortCls's to handle.
        extension->Adapter->WaitForDeviceReady();
    }
    switch (stack->MinorFunction) {
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(extension, DeviceObject, Irp);
    case IRP_MN_SURPRISE_REMOVAL:
        return SurpriseRemoval(extension, DeviceObject, Irp);
    default:
        return PcDispatchIrp(DeviceObject, Irp);
    }
}
