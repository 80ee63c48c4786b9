// DriverEntry: the driver's entry into PortCls.
#include "Adapter.h"

UNICODE_STRING g_AsioReferenceString;
UNICODE_STRING g_AsioFileName;
UNICODE_STRING g_EnumReferenceString;

// Refuses systems older than the driver supports, hands the driver object to PortCls
// with AdapterAddDevice, and takes PnP, create, cleanup, close and device control from
// PortCls, and every other major function that comes on a file (AdapterDispatchOther).
// PASSIVE_LEVEL, once. STATUS_UNSUCCESSFUL on an older system; otherwise the status of
// PcInitializeAdapterDriver, after whose failure no dispatch routine is replaced.
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    PAGED_CODE();
    if (!RtlIsNtDdiVersionAvailable(ADAPTER_MIN_NTDDI_VERSION)) {
        DbgPrint("%s refuses a system older than 0x%08x\n", "DriverEntry",
                 ADAPTER_MIN_NTDDI_VERSION);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AdapterAddDevice);
    if (NT_SUCCESS(status)) {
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
    }
    RtlInitUnicodeString(&g_AsioReferenceString, L"OVASIOPrivateInterface");
    RtlInitUnicodeString(&g_AsioFileName, L"\\OVASIOPrivateInterface");
    RtlInitUnicodeString(&g_EnumReferenceString, L"OVEnumPrivateInterface");
    return status;
}
