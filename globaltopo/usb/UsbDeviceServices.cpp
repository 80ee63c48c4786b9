// CUsbDevice: the USB services: synchronous URBs, the bus frame, the port check with its
// reset and cycle, the descriptors, the configuration and the USBDI bus interface.
#include "UsbDevice.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include "DescriptorWalker.h"

// bInterfaceNumber is a byte.
#define USB_MAX_INTERFACE_NUMBER 0xFF

// Wakes the thread that waits for an IRP of this driver; the IRP stays the driver's.
// Any IRQL up to DISPATCH_LEVEL.
NTSTATUS NTAPI CUsbDevice::SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a URB down the stack and waits for it; a URB the stack holds for more than 500 ms
// is cancelled and waited for again. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL, with nothing
// sent, once the device is marked gone; STATUS_INSUFFICIENT_RESOURCES without an IRP;
// otherwise the request's status. STATUS_DEVICE_NOT_CONNECTED marks the device gone.
STDMETHODIMP_(NTSTATUS) CUsbDevice::SubmitUrbSync(PURB Urb) {
    PAGED_CODE();
    if (!IsDevicePresent()) {
        return STATUS_UNSUCCESSFUL;
    }
    PIRP irp = IoAllocateIrp(m_cIrpStackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(irp, SyncCompletion, &event, TRUE, TRUE, TRUE);

    // A URB in flight keeps the device out of selective suspend.
    InterlockedIncrement(&m_lBusyCount);
    NTSTATUS status = IoCallDriver(m_pLowerDevice, irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = USB_DEVICE_URB_TIMEOUT;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        }
        status = irp->IoStatus.Status;
    }
    if (status == STATUS_DEVICE_NOT_CONNECTED) {
        SetDevicePresent(FALSE);
    }
    IoFreeIrp(irp);
    InterlockedDecrement(&m_lBusyCount);
    return status;
}

// The bus's frame counter through the USBDI interface. Any IRQL up to DISPATCH_LEVEL.
// The frame is 0 unless the bus answered; STATUS_UNSUCCESSFUL without an interface.
STDMETHODIMP_(NTSTATUS) CUsbDevice::QueryBusTime(PULONG CurrentFrame) {
    if (CurrentFrame == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *CurrentFrame = 0;
    if (m_BusInterface.BusContext == NULL || m_BusInterface.QueryBusTime == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG frame = 0;
    NTSTATUS status = m_BusInterface.QueryBusTime(m_BusInterface.BusContext, &frame);
    if (NT_SUCCESS(status)) {
        *CurrentFrame = frame;
    }
    return status;
}

// Builds one of the hub's port requests for the lower device, sends it and waits for it
// without a time-out. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES when the IRP cannot be
// built (*Built FALSE), otherwise the request's status.
NTSTATUS CUsbDevice::SendPortRequest(ULONG IoControlCode, PVOID Argument1, PKEVENT Event,
                                     PBOOLEAN Built) {
    PAGED_CODE();
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_NOT_SUPPORTED;
    ioStatus.Information = 0;
    *Built = FALSE;
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, m_pLowerDevice, NULL, 0, NULL, 0, TRUE,
                                             Event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Built = TRUE;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    NTSTATUS status = IoCallDriver(m_pLowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

// Resets a port that came back connected, then has the HAL stop and start again so that
// it re-sends its controls and re-evaluates its wave filters. PASSIVE_LEVEL, under the
// port lock. A reset that cannot be built marks the device gone instead.
void CUsbDevice::ResetPortAndCycleHal() {
    PAGED_CODE();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    BOOLEAN built = FALSE;
    // What the reset answers does not matter: the port reported the device connected.
    SendPortRequest(IOCTL_INTERNAL_USB_RESET_PORT, NULL, &event, &built);
    if (!built) {
        SetDevicePresent(FALSE);
        return;
    }
    if (m_pHalPower != NULL) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        m_pHalPower->PowerChangeState(state);
        state.DeviceState = PowerDeviceD0;
        m_pHalPower->PowerChangeState(state);
    }
}

// Asks the hub whether the device is still connected. When the hub says there is no such
// device, it waits 100 ms and asks once more: still failing, the port is cycled; now
// connected, the port is reset and the HAL power-cycled. PASSIVE_LEVEL, under the port
// lock for the whole run, so that the port checks of several engines run one after
// another. TRUE when the device is gone; a device once gone stays gone.
STDMETHODIMP_(BOOLEAN) CUsbDevice::CheckPortStatus() {
    PAGED_CODE();
    if (!IsDevicePresent()) {
        return TRUE;
    }
    m_PortLock.Lock();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    ULONG portStatus = 0;
    BOOLEAN built = FALSE;
    NTSTATUS status =
        SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, &event, &built);
    if (!built) {
        SetDevicePresent(FALSE);
    } else if (NT_SUCCESS(status)) {
        if ((portStatus & USBD_PORT_CONNECTED) == 0) {
            SetDevicePresent(FALSE);
        }
    } else if (status == STATUS_NO_SUCH_DEVICE) {
        LARGE_INTEGER delay;
        delay.QuadPart = USB_DEVICE_PORT_RETRY_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeClearEvent(&event);
        portStatus = 0;
        status = SendPortRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus, &event, &built);
        if (!built || !NT_SUCCESS(status)) {
            CyclePort();
        } else if ((portStatus & USBD_PORT_CONNECTED) == 0) {
            SetDevicePresent(FALSE);
        } else {
            ResetPortAndCycleHal();
        }
    } else {
        SetDevicePresent(FALSE);
    }
    m_PortLock.Unlock();
    return !IsDevicePresent();
}

// Has the hub cycle the port, which makes the device return as a new PnP device; this
// object therefore marks it gone whatever the outcome. The first call alone cycles.
// PASSIVE_LEVEL, no lock: the interlocked word decides. TRUE when the device is gone.
STDMETHODIMP_(BOOLEAN) CUsbDevice::CyclePort() {
    PAGED_CODE();
    if (InterlockedExchange(&m_lCycleDone, 1) != 0) {
        return !IsDevicePresent();
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    BOOLEAN built = FALSE;
    // Whatever the hub answers, this device object's device does not come back.
    SendPortRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, NULL, &event, &built);
    SetDevicePresent(FALSE);
    return TRUE;
}

// Reads descriptor 0 of a type into Buffer with a fresh URB. PASSIVE_LEVEL. The request's
// status; STATUS_DEVICE_DATA_ERROR when the device sent other than Length bytes.
NTSTATUS CUsbDevice::ReadDescriptor(PURB Urb, UCHAR Type, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), Type, 0, 0,
                                 Buffer, NULL, Length, NULL);
    NTSTATUS status = SubmitUrbSync(Urb);
    if (NT_SUCCESS(status) && Urb->UrbControlDescriptorRequest.TransferBufferLength != Length) {
        DbgPrint("%s descriptor type %u: %u bytes of %u\n", "CUsbDevice::ReadDescriptor", Type,
                 Urb->UrbControlDescriptorRequest.TransferBufferLength, Length);
        status = STATUS_DEVICE_DATA_ERROR;
    }
    return status;
}

// Reads the device descriptor (keeping its ids and string indexes) and the whole first
// configuration descriptor, which is kept with the length that was read; every later walk
// over it is bounded by that length. PASSIVE_LEVEL. What the device sends is checked
// before it is kept: an 18-byte device descriptor of type 1, a configuration of type 2
// with a wTotalLength of at least 9 that is the same in both reads, headers that tile it.
// STATUS_DEVICE_DATA_ERROR otherwise, STATUS_INSUFFICIENT_RESOURCES without memory, or a
// request's status; on failure no configuration descriptor is kept.
NTSTATUS CUsbDevice::GetDeviceDescriptor() {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = NULL;
    PURB urb = static_cast<PURB>(ExAllocatePoolZero(
        NonPagedPoolNx, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_TAG));
    PUSB_DEVICE_DESCRIPTOR device = static_cast<PUSB_DEVICE_DESCRIPTOR>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(USB_DEVICE_DESCRIPTOR), USB_DEVICE_TAG));
    PUSB_CONFIGURATION_DESCRIPTOR header = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolZero(NonPagedPoolNx, sizeof(USB_CONFIGURATION_DESCRIPTOR), USB_DEVICE_TAG));
    ULONG length = 0;

    if (m_pConfigurationDescriptor != NULL) {
        ExFreePoolWithTag(m_pConfigurationDescriptor, USB_DEVICE_TAG);
        m_pConfigurationDescriptor = NULL;
        m_ulConfigurationLength = 0;
    }
    if (urb == NULL || device == NULL || header == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = ReadDescriptor(urb, USB_DEVICE_DESCRIPTOR_TYPE, device, sizeof(*device));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (device->bLength != sizeof(*device) ||
        device->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
        status = STATUS_DEVICE_DATA_ERROR;
        goto Exit;
    }
    m_usVendorId = device->idVendor;
    m_usProductId = device->idProduct;
    m_ucManufacturerIndex = device->iManufacturer;
    m_ucProductIndex = device->iProduct;

    status = ReadDescriptor(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, header, sizeof(*header));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (header->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header->wTotalLength < sizeof(*header)) {
        status = STATUS_DEVICE_DATA_ERROR;
        goto Exit;
    }
    length = header->wTotalLength;
    configuration = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolZero(NonPagedPoolNx, length, USB_DEVICE_TAG));
    if (configuration == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = ReadDescriptor(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, configuration, length);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // The second read is the device's word again: it must describe the bytes read.
    status = UsbCheckConfigurationDescriptor(configuration, length);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    m_pConfigurationDescriptor = configuration;
    m_ulConfigurationLength = length;
    configuration = NULL;

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CUsbDevice::GetDeviceDescriptor", status);
    }
    if (configuration != NULL) {
        ExFreePoolWithTag(configuration, USB_DEVICE_TAG);
    }
    if (header != NULL) {
        ExFreePoolWithTag(header, USB_DEVICE_TAG);
    }
    if (device != NULL) {
        ExFreePoolWithTag(device, USB_DEVICE_TAG);
    }
    if (urb != NULL) {
        ExFreePoolWithTag(urb, USB_DEVICE_TAG);
    }
    return status;
}

// Frees the interface table and every copy in it. PASSIVE_LEVEL.
void CUsbDevice::FreeInterfaceTable(PUSBD_INTERFACE_INFORMATION* Table, ULONG Count) {
    PAGED_CODE();
    if (Table == NULL) {
        return;
    }
    for (ULONG index = 0; index < Count; ++index) {
        if (Table[index] != NULL) {
            ExFreePoolWithTag(Table[index], USB_DEVICE_TAG);
        }
    }
    ExFreePoolWithTag(Table, USB_DEVICE_TAG);
}

// Copies the Count interface records of an answered select-configuration request, each
// into its own block, walking by each record's Length inside the request. PASSIVE_LEVEL.
// NULL when memory runs out or a record does not fit the request (nothing is left then).
PUSBD_INTERFACE_INFORMATION* CUsbDevice::CopyInterfaceTable(PURB Request, ULONG Count) {
    PAGED_CODE();
    PUSBD_INTERFACE_INFORMATION* table =
        static_cast<PUSBD_INTERFACE_INFORMATION*>(ExAllocatePoolZero(
            NonPagedPoolNx, Count * sizeof(PUSBD_INTERFACE_INFORMATION), USB_DEVICE_TAG));
    if (table == NULL) {
        return NULL;
    }
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&Request->UrbSelectConfiguration.Interface);
    PUCHAR end = reinterpret_cast<PUCHAR>(Request) + Request->UrbHeader.Length;
    for (ULONG index = 0; index < Count; ++index) {
        PUSBD_INTERFACE_INFORMATION record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        ULONG available = cursor < end ? static_cast<ULONG>(end - cursor) : 0;
        if (available < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
            record->Length < FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
            record->Length > available) {
            FreeInterfaceTable(table, Count);
            return NULL;
        }
        table[index] = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPoolNx, record->Length, USB_DEVICE_TAG));
        if (table[index] == NULL) {
            FreeInterfaceTable(table, Count);
            return NULL;
        }
        RtlCopyMemory(table[index], record, record->Length);
        cursor += record->Length;
    }
    return table;
}

// Selects the configuration with alternate setting 0 of every interface, searching the
// interface numbers upward from 0 until bNumInterfaces interfaces are found, and keeps a
// copy of each interface record the stack answered and the configuration handle.
// PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without a configuration descriptor;
// STATUS_DEVICE_DATA_ERROR when the descriptor announces no interface or more than it
// holds (no request is sent then); STATUS_INSUFFICIENT_RESOURCES without memory (after
// the selection the count and handle are kept even then); or the request's status.
NTSTATUS CUsbDevice::SelectConfiguration() {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    PUSBD_INTERFACE_LIST_ENTRY list = NULL;
    PURB request = NULL;
    ULONG count = 0;
    ULONG found = 0;

    if (m_pConfigurationDescriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    count = m_pConfigurationDescriptor->bNumInterfaces;
    if (count == 0) {
        status = STATUS_DEVICE_DATA_ERROR;
        goto Exit;
    }
    list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolZero(
        NonPagedPoolNx, (count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), USB_DEVICE_TAG));
    if (list == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    // Past the last interface number the device announced more than it holds.
    for (ULONG number = 0; number <= USB_MAX_INTERFACE_NUMBER && found < count; ++number) {
        PUSB_INTERFACE_DESCRIPTOR descriptor =
            UsbFindInterfaceDescriptor(m_pConfigurationDescriptor, m_ulConfigurationLength,
                                       static_cast<LONG>(number), 0, -1, -1, -1);
        if (descriptor != NULL) {
            list[found++].InterfaceDescriptor = descriptor;
        }
    }
    if (found < count) {
        DbgPrint("%s configuration announces %u interfaces and holds %u\n",
                 "CUsbDevice::SelectConfiguration", count, found);
        status = STATUS_DEVICE_DATA_ERROR;
        goto Exit;
    }
    request = USBD_CreateConfigurationRequestEx(m_pConfigurationDescriptor, list);
    if (request == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    {
        PUSBD_INTERFACE_INFORMATION first = &request->UrbSelectConfiguration.Interface;
        for (ULONG pipe = 0; pipe < first->NumberOfPipes; ++pipe) {
            first->Pipes[pipe].MaximumTransferSize = 0xFFFFFFFF;
            first->Pipes[pipe].PipeFlags = 0;
            first->Pipes[pipe].PipeHandle = NULL;
        }
    }
    status = SubmitUrbSync(request);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    FreeInterfaceTable(m_ppInterfaceTable, m_ulInterfaceCount);
    m_ppInterfaceTable = CopyInterfaceTable(request, count);
    if (m_ppInterfaceTable == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    m_ulInterfaceCount = count;
    m_hConfiguration = request->UrbSelectConfiguration.ConfigurationHandle;

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CUsbDevice::SelectConfiguration", status);
    }
    if (request != NULL) {
        ExFreePool(request);
    }
    if (list != NULL) {
        ExFreePoolWithTag(list, USB_DEVICE_TAG);
    }
    return status;
}

// Asks the bus below for its USBDI interface (version 1) and, when it answers, whether
// the device runs at high speed. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES without an
// IRP; STATUS_UNSUCCESSFUL, with no interface kept, when the bus does not answer with one.
// The interface comes with a reference of the bus's, which the destructor gives back.
NTSTATUS CUsbDevice::QueryUsbdiInterface() {
    PAGED_CODE();
    if (m_BusInterface.BusContext != NULL && m_BusInterface.InterfaceDereference != NULL) {
        m_BusInterface.InterfaceDereference(m_BusInterface.BusContext);
    }
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    m_bHighSpeed = FALSE;

    PIRP irp = IoAllocateIrp(m_cIrpStackSize, FALSE);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&m_BusInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SyncCompletion, &event, TRUE, TRUE, TRUE);

    if (CallLowerDriver(irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (NT_SUCCESS(status) && m_BusInterface.BusContext != NULL) {
        if (m_BusInterface.IsDeviceHighSpeed != NULL) {
            m_bHighSpeed = m_BusInterface.IsDeviceHighSpeed(m_BusInterface.BusContext);
        }
        return status;
    }
    DbgPrint("%s no USBDI interface 0x%x\n", "CUsbDevice::QueryUsbdiInterface", status);
    RtlZeroMemory(&m_BusInterface, sizeof(m_BusInterface));
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUsbDevice::ConfigureUsbAndHal() {
    PAGED_CODE();
    m_cIrpStackSize = static_cast<CCHAR>(m_pDeviceObject->StackSize + 1);
    NTSTATUS status = GetDeviceDescriptor();
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration();
    }
    if (NT_SUCCESS(status)) {
        status = QueryUsbdiInterface();
    }
    if (NT_SUCCESS(status)) {
        status = UsbCreateUSBHal();
    }
    if (NT_SUCCESS(status)) {
        status = m_pHalAudio->Initialize(NULL, m_pDeviceObject, m_pLowerDevice, m_pPhysicalDevice);
    }
    return status;
}

PUSB_INTERFACE_DESCRIPTOR CUsbDevice::FindAudioControlInterface() {
    PAGED_CODE();
    PUSB_INTERFACE_DESCRIPTOR control =
        m_pConfigurationDescriptor == NULL
            ? NULL
            : UsbFindInterfaceDescriptor(m_pConfigurationDescriptor, m_ulConfigurationLength, -1,
                                         -1, USB_DEVICE_CLASS_AUDIO, 1, -1);
    if (control != NULL) {
        m_ucControlInterface = control->bInterfaceNumber;
    }
    return control;
}
