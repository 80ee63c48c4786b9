// DriverEntry: the driver's entry into PortCls.
#include "Adapter.h"

#include "usb/AsioProcessWatch.h"

UNICODE_STRING g_AsioReferenceString;
UNICODE_STRING g_AsioFileName;
UNICODE_STRING g_EnumReferenceString;

// PortCls's unload routine, which AdapterUnload calls last.
static PDRIVER_UNLOAD g_PortClsUnload;

// Removes the process-exit notification, then lets PortCls unload. PASSIVE_LEVEL, once.
static VOID NTAPI AdapterUnload(PDRIVER_OBJECT DriverObject) {
    PAGED_CODE();
    CAsioProcessWatch::Stop();
    if (g_PortClsUnload != NULL) {
        g_PortClsUnload(DriverObject);
    }
}

// Refuses systems older than the driver supports, registers the process-exit
// notification, hands the driver object to PortCls with AdapterAddDevice, and takes PnP,
// create, cleanup, close and device control from PortCls, and every other major function
// that comes on a file (AdapterDispatchOther), and unloading first. PASSIVE_LEVEL, once.
// STATUS_UNSUCCESSFUL on an older system; otherwise the status of
// PcInitializeAdapterDriver, after whose failure no dispatch routine is replaced and the
// notification is removed again. A refused notification turns only the ASIO interface
// off (CAsioProcessWatch::Registered).
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    if (!RtlIsNtDdiVersionAvailable(ADAPTER_MIN_NTDDI_VERSION)) {
        DbgPrint("%s refuses a system older than 0x%08x\n", "DriverEntry",
                 ADAPTER_MIN_NTDDI_VERSION);
        return STATUS_UNSUCCESSFUL;
    }
    // Without the process-exit notification a user could leave the ASIO rings mapped in
    // an exited process, which stops the system: the ASIO interface stays off then (its
    // refusal says why), while audio through PortCls needs no notification.
    NTSTATUS status = CAsioProcessWatch::Start();
    if (!NT_SUCCESS(status)) {
        // The platform refuses it to an image not linked with its integrity-check flag.
        DbgPrint("%s the process-exit notification could not be registered (0x%x): the ASIO "
                 "interface, which needs it to end a client whose owner exits, is off\n",
                 "DriverEntry", status);
    }
    status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AdapterAddDevice);
    if (NT_SUCCESS(status)) {
        g_PortClsUnload = DriverObject->DriverUnload;
        DriverObject->DriverUnload = AdapterUnload;
        // PortCls would take an ASIO file for one of its own: every major function that
        // can come on a file looks at the file first. Power and WMI requests come on the
        // device and stay with PortCls, which also owns unloading.
        for (ULONG major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
            if (major != IRP_MJ_POWER && major != IRP_MJ_SYSTEM_CONTROL) {
                DriverObject->MajorFunction[major] = AdapterDispatchOther;
            }
        }
        DriverObject->MajorFunction[IRP_MJ_PNP] = AdapterDispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_CREATE] = AdapterDispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = AdapterDispatchClose;
        DriverObject->MajorFunction[IRP_MJ_CLEANUP] = AdapterDispatchCleanup;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AdapterDispatchDeviceControl;
    } else {
        DbgPrint("%s PcInitializeAdapterDriver failed 0x%x\n", "DriverEntry", status);
        CAsioProcessWatch::Stop();
    }
    RtlInitUnicodeString(&g_AsioReferenceString, L"OVASIOPrivateInterface");
    RtlInitUnicodeString(&g_AsioFileName, L"\\OVASIOPrivateInterface");
    RtlInitUnicodeString(&g_EnumReferenceString, L"OVEnumPrivateInterface");
    return status;
}
