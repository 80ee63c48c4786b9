// AdapterStartDevice and InstallSubdevice: the adapter object, its topology subdevice
// and one wave subdevice per stream engine.
#include "Adapter.h"

#include <ntstrsafe.h>

#include "AdapterCreators.h"
#include "framework/ISubdeviceName.h"
#include "usb/AsioProcessWatch.h"

// Asks a wave-cyclic port for the PortCls version. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL
// for a PortCls that cannot say or is older than ADAPTER_MIN_PORTCLS_VERSION.
static NTSTATUS CheckPortClsVersion() {
    PAGED_CODE();
    PPORT port = NULL;
    PPORTCLSVERSION version = NULL;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (!NT_SUCCESS(
            port->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&version)))) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    if (version->GetVersion() < ADAPTER_MIN_PORTCLS_VERSION) {
        status = STATUS_UNSUCCESSFUL;
    }

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s PortCls is too old or unknown 0x%x\n", "AdapterStartDevice", status);
    }
    if (version != NULL) {
        version->Release();
    }
    if (port != NULL) {
        port->Release();
    }
    return status;
}

// Creates a port of PortClassId driven by a miniport from MiniportCreator and registers
// it under the name the miniport gives (ISubdeviceName). PASSIVE_LEVEL. On success
// *UnknownPort (when asked for) holds the port's IUnknown with a reference and *Miniport
// the miniport's IUnknown, borrowed: the port keeps the miniport alive. On failure the
// first failing call's status, STATUS_INVALID_PARAMETER for a missing creator, and
// nothing handed out.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId,
                          REFCLSID MiniportClassId, PFNCREATEMINIPORT MiniportCreator,
                          PUNKNOWN UnknownAdapter, PUNKNOWN* UnknownPort, PUNKNOWN* Miniport) {
    PAGED_CODE();
    IAudioHal* hal = NULL;
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    ISubdeviceName* naming = NULL;
    PWSTR name = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    if (UnknownPort != NULL) {
        *UnknownPort = NULL;
    }
    if (Miniport != NULL) {
        *Miniport = NULL;
    }
    if (UnknownAdapter == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    // Only adapters install subdevices.
    status = UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = PcNewPort(&port, PortClassId);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (MiniportCreator == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    status = MiniportCreator(&miniport, MiniportClassId, NULL, NonPagedPoolNx);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, NULL);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = miniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&naming));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = naming->GetSubdeviceName(&name);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = PcRegisterSubdevice(DeviceObject, name, port);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (UnknownPort != NULL) {
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(UnknownPort));
        if (!NT_SUCCESS(status)) {
            goto Exit;
        }
    }
    if (Miniport != NULL) {
        *Miniport = miniport;
    }

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "InstallSubdevice", status);
    }
    if (naming != NULL) {
        naming->Release();
    }
    if (miniport != NULL) {
        miniport->Release();
    }
    if (port != NULL) {
        port->Release();
    }
    if (hal != NULL) {
        hal->Release();
    }
    return status;
}

// Names engine Index after its direction and terminal kind, hands it the wave miniport
// creator and the topology, and has it install its wave subdevice. PASSIVE_LEVEL.
// Sets *AsioCapable when the engine's capability record says the ASIO interface may use
// it. A kind that is not a TERMINAL_KIND is refused with STATUS_INVALID_PARAMETER before
// it selects a counter or a word; otherwise the first failing call's status.
static NTSTATUS StartStreamEngine(PADAPTER_EXTENSION Extension, IAudioHal* Hal, ULONG Index,
                                  PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter,
                                  PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport, PWSTR Name,
                                  BOOLEAN* AsioCapable) {
    PAGED_CODE();
    IStreamEngine* engine = NULL;
    NTSTATUS status = Hal->GetStreamEngine(Index, &engine);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN capture = engine->IsCapture() != 0;
    ULONG kind = engine->GetTerminalKind();
    PCWSTR word = TerminalKindWord(kind);
    if (word == NULL) {
        DbgPrint("%s engine %u has no terminal kind %u\n", "AdapterStartDevice", Index, kind);
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR counters = capture ? Extension->CaptureCounters : Extension->RenderCounters;
    ULONG number = counters[kind]++;
    status = RtlStringCchPrintfW(Name, ADAPTER_NAME_CCH, capture ? L"%sIn%02d" : L"%sOut%02d", word,
                                 number);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = engine->SetName(Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (g_AdapterCreators.CreateMiniportWaveCyclic == NULL) {
        DbgPrint("%s has no wave miniport creator\n", "AdapterStartDevice");
        return STATUS_NOT_IMPLEMENTED;
    }
    status = engine->SetMiniportCreator(g_AdapterCreators.CreateMiniportWaveCyclic,
                                        CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = engine->SetTopology(TopologyPort, TopologyMiniport);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = engine->InstallMiniport(DeviceObject, Irp, UnknownAdapter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    AUDIO_FEATURE_CAPS capabilities;
    RtlZeroMemory(&capabilities, sizeof(capabilities));
    // A HAL that cannot say leaves the record zero: the engine is not for ASIO.
    Hal->GetEngineCapabilities(Index, &capabilities);
    if (capabilities.StreamFlags & AUDIO_STREAM_FLAG_ASIO) {
        *AsioCapable = TRUE;
    }
    return STATUS_SUCCESS;
}

// Creates and initialises the adapter object, registers it for power management,
// installs the topology subdevice and one wave subdevice per stream engine, starts the
// HAL and enables the device interfaces; the adapter is kept in the extension last, so
// the dispatch routines see one only after a complete start. PASSIVE_LEVEL, on
// IRP_MN_START_DEVICE. The first failure is returned and what it registered stays until
// removal; a second start releases the adapter it replaces.
NTSTATUS AdapterStartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    PAGED_CODE();
    PADAPTER_EXTENSION extension = AdapterGetExtension(DeviceObject);
    PUNKNOWN unknownAdapter = NULL;
    IAudioHal* hal = NULL;
    PWSTR name = NULL;
    PUNKNOWN topologyPort = NULL;
    PUNKNOWN topologyMiniport = NULL; // borrowed: the topology port keeps it
    BOOLEAN asioCapable = FALSE;
    BOOLEAN halStarted = FALSE;
    NTSTATUS status = STATUS_SUCCESS;

    if (extension == NULL) {
        status = STATUS_INVALID_DEVICE_STATE;
        goto Exit;
    }
    status = CheckPortClsVersion();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    if (g_AdapterCreators.CreateAdapterObject == NULL ||
        g_AdapterCreators.CreateMiniportTopology == NULL) {
        DbgPrint("%s has no adapter or topology miniport creator\n", "AdapterStartDevice");
        status = STATUS_NOT_IMPLEMENTED;
        goto Exit;
    }
    status = g_AdapterCreators.CreateAdapterObject(&unknownAdapter);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = unknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = hal->Initialize(ResourceList, DeviceObject, extension->LowerDevice,
                             extension->PhysicalDevice);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = PcRegisterAdapterPowerManagement(static_cast<PUNKNOWN>(hal), DeviceObject);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    name = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, ADAPTER_NAME_CCH * sizeof(WCHAR), ADAPTER_NAME_TAG));
    if (name == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = InstallSubdevice(DeviceObject, Irp, CLSID_PortTopology, CLSID_PortTopology,
                              g_AdapterCreators.CreateMiniportTopology, unknownAdapter,
                              &topologyPort, &topologyMiniport);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    {
        ULONG engineCount = hal->GetStreamEngineCount();
        for (ULONG index = 0; index < engineCount; ++index) {
            status = StartStreamEngine(extension, hal, index, DeviceObject, Irp, unknownAdapter,
                                       topologyPort, topologyMiniport, name, &asioCapable);
            if (!NT_SUCCESS(status)) {
                DbgPrint("%s stream engine %u failed 0x%x\n", "AdapterStartDevice", index, status);
                goto Exit;
            }
        }
    }
    status = hal->Start();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    halStarted = TRUE;
    // The user-mode ASIO driver finds the device only when some engine can serve it, and
    // only while a client whose owner exits can be ended.
    if (asioCapable && !CAsioProcessWatch::Registered()) {
        DbgPrint("%s the ASIO interface is off: the process-exit notification, which it needs "
                 "to end a client whose owner exits, could not be registered\n",
                 "AdapterStartDevice");
    } else if (asioCapable && extension->AsioInterfaceRegistered &&
               NT_SUCCESS(IoSetDeviceInterfaceState(&extension->AsioInterfaceLink, TRUE))) {
        extension->AsioInterfaceEnabled = TRUE;
    }
    status = IoSetDeviceInterfaceState(&extension->EnumInterfaceLink, TRUE);
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s enumeration interface failed 0x%x\n", "AdapterStartDevice", status);
        goto Exit;
    }
    extension->EnumInterfaceEnabled = TRUE;
    // An interface a previous start left enabled answers with an informational status.
    status = STATUS_SUCCESS;

    if (extension->Adapter != NULL) {
        extension->Adapter->Release();
    }
    hal->AddRef();
    extension->Adapter = hal;

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "AdapterStartDevice", status);
        // The removal that follows finds no adapter to stop: what the HAL started (its
        // status thread holds a reference on the adapter) ends here.
        NTSTATUS stopped = halStarted ? hal->Stop() : STATUS_SUCCESS;
        if (!NT_SUCCESS(stopped)) {
            DbgPrint("%s stopping the HAL failed 0x%x\n", "AdapterStartDevice", stopped);
        }
    }
    if (hal != NULL) {
        hal->Release();
    }
    if (unknownAdapter != NULL) {
        unknownAdapter->Release();
    }
    if (name != NULL) {
        ExFreePoolWithTag(name, ADAPTER_NAME_TAG);
    }
    // The stream engines hold their own references on the topology port.
    if (topologyPort != NULL) {
        topologyPort->Release();
    }
    return status;
}
