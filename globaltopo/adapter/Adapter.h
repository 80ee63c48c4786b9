// The adapter: the driver's entry into PortCls, the adapter device and its extension,
// start-up, and the four request dispatch routines the driver takes from PortCls.
#pragma once
#include <portcls.h>

#include "framework/IAudioHal.h"
#include "framework/TerminalKind.h"

// Pool tag of the subdevice name buffer of the start path: "Temp" in memory.
#define ADAPTER_NAME_TAG 'pmeT'
// Pool tag of the 32-bit caller's CreateBuffers shim: "adap" in memory.
#define ADAPTER_SHIM_TAG 'pada'

// Subdevices PortCls may register for one adapter device.
#define ADAPTER_MAX_SUBDEVICES 20
// Capacity of a subdevice name in characters, with the terminator.
#define ADAPTER_NAME_CCH 51
// Name counters per direction: TERMINAL_KIND_COUNT are in use, the rest are spare.
#define ADAPTER_NAME_COUNTERS 22
static_assert(TERMINAL_KIND_COUNT <= ADAPTER_NAME_COUNTERS, "a name counter per terminal kind");
// The oldest PortCls whose ports answer IUnregisterSubdevice and
// IUnregisterPhysicalConnection, which removal needs.
#define ADAPTER_MIN_PORTCLS_VERSION 11
// The oldest system the driver loads on (RtlIsNtDdiVersionAvailable).
#define ADAPTER_MIN_NTDDI_VERSION 0x05010000

// The driver's part of the adapter device's extension, after PortCls's own part.
typedef struct _ADAPTER_EXTENSION {
    // The adapter's IAudioHal with a reference of the extension's; null until a start
    // has succeeded completely and again after removal.
    IAudioHal* Adapter;
    PDEVICE_OBJECT FunctionalDevice;
    // The top of the physical device's stack before the adapter device was added,
    // referenced by AddDevice until removal.
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    // Subdevice names handed out per TERMINAL_KIND; never reset.
    UCHAR RenderCounters[ADAPTER_NAME_COUNTERS];
    UCHAR CaptureCounters[ADAPTER_NAME_COUNTERS];
    BOOLEAN AsioInterfaceRegistered;
    UNICODE_STRING AsioInterfaceLink;
    BOOLEAN AsioInterfaceEnabled;
    BOOLEAN EnumInterfaceRegistered;
    UNICODE_STRING EnumInterfaceLink;
    BOOLEAN EnumInterfaceEnabled;
    // Held by a wave miniport while it tears itself down.
    KMUTEX ExtensionMutex;
} ADAPTER_EXTENSION, *PADAPTER_EXTENSION;

// The driver's part of a device's extension, or NULL for a device without one.
FORCEINLINE PADAPTER_EXTENSION AdapterGetExtension(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL || DeviceObject->DeviceExtension == NULL) {
        return NULL;
    }
    return reinterpret_cast<PADAPTER_EXTENSION>(static_cast<PUCHAR>(DeviceObject->DeviceExtension) +
                                                PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

// Driver-wide strings, set by DriverEntry.
extern UNICODE_STRING g_AsioReferenceString; // "OVASIOPrivateInterface"
extern UNICODE_STRING g_AsioFileName;        // "\OVASIOPrivateInterface"
extern UNICODE_STRING g_EnumReferenceString; // "OVEnumPrivateInterface"

// The PortCls miniport creator form.
typedef NTSTATUS (*PFNCREATEMINIPORT)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                      POOL_TYPE PoolType);

EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI AdapterAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS AdapterStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId,
                          REFCLSID MiniportClassId, PFNCREATEMINIPORT MiniportCreator,
                          PUNKNOWN UnknownAdapter, PUNKNOWN* UnknownPort, PUNKNOWN* Miniport);

NTSTATUS NTAPI AdapterDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AdapterDispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AdapterDispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AdapterDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AdapterDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AdapterDispatchOther(PDEVICE_OBJECT DeviceObject, PIRP Irp);
