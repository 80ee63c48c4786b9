// AdapterAddDevice: the adapter device, its extension and its two device interfaces.
#include "Adapter.h"

#include "framework/DeviceInterfaceClasses.h"

// Has PortCls create the adapter device above PhysicalDeviceObject, fills the driver's
// part of its extension and registers the enumeration and ASIO interfaces.
// PASSIVE_LEVEL. A failure of PcAddAdapterDevice or of the ASIO registration is
// returned, and then nothing taken here stays: the lower-device reference, any interface
// link and the adapter device itself are released; a failed enumeration registration is
// not a failure.
NTSTATUS NTAPI AdapterAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    PADAPTER_EXTENSION extension = NULL;
    PDEVICE_OBJECT functionalDevice = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    // The top of the stack before the adapter device joins it.
    PDEVICE_OBJECT lowerDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);

    status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, AdapterStartDevice,
                                ADAPTER_MAX_SUBDEVICES,
                                PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ADAPTER_EXTENSION));
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s PcAddAdapterDevice failed 0x%x\n", "AdapterAddDevice", status);
        goto Exit;
    }

    // Now the top of the stack is the functional device PortCls created.
    functionalDevice = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    extension = AdapterGetExtension(functionalDevice);
    RtlZeroMemory(extension, sizeof(*extension));
    extension->FunctionalDevice = functionalDevice;
    extension->LowerDevice = lowerDevice;
    extension->PhysicalDevice = PhysicalDeviceObject;
    KeInitializeMutex(&extension->ExtensionMutex, 0);
    ObDereferenceObject(functionalDevice);

    // Only user-mode discovery depends on this interface: the device works without it.
    if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_ENUM_PRIVATE,
                                             &g_EnumReferenceString,
                                             &extension->EnumInterfaceLink))) {
        extension->EnumInterfaceRegistered = TRUE;
    }
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_ASIO_PRIVATE,
                                       &g_AsioReferenceString, &extension->AsioInterfaceLink);
    if (NT_SUCCESS(status)) {
        extension->AsioInterfaceRegistered = TRUE;
    } else {
        DbgPrint("%s ASIO interface registration failed 0x%x\n", "AdapterAddDevice", status);
        if (extension->EnumInterfaceRegistered) {
            RtlFreeUnicodeString(&extension->EnumInterfaceLink);
            extension->EnumInterfaceRegistered = FALSE;
        }
        extension->LowerDevice = NULL;
        // A device whose AddDevice failed gets no removal request: it must leave the
        // stack as it found it.
        IoDetachDevice(lowerDevice);
        IoDeleteDevice(functionalDevice);
    }

Exit:
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(lowerDevice);
    }
    return status;
}
