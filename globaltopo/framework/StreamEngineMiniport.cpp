// CStreamEngine: the engine's wave-cyclic subdevice and its physical connection to the
// topology filter, installed while the engine's terminal is present and removed when it
// goes. A KS output-type change, the status thread and the return to D0 all install and
// remove; the wave-filter lock makes each of them, and a whole re-creation under a new
// name, one step, so that no two threads ever both create or both release the filter.
#include "StreamEngine.h"

#include "common/dsp/DspSrcDesign.h"

#include "IAudioHal.h"
#include "IUacTerminal.h"
#include "UacObjectType.h"

// Whether one terminal counts as present: without jack records it does; with them, when
// any record says its jack is connected. PASSIVE_LEVEL. A terminal whose records cannot
// be read counts as present, so that a passing failure never hides an endpoint.
static BOOLEAN IsTerminalPresent(IUacTerminal* Terminal) {
    PAGED_CODE();
    ULONG count = 0;
    if (!NT_SUCCESS(Terminal->GetJackCount(&count, 0)) || count == 0 ||
        count > MAXULONG / sizeof(JACK_RECORD)) {
        return TRUE;
    }
    ULONG size = count * static_cast<ULONG>(sizeof(JACK_RECORD));
    PJACK_RECORD jacks =
        static_cast<PJACK_RECORD>(ExAllocatePoolWithTag(PagedPool, size, STREAM_ENGINE_TAG));
    if (jacks == NULL) {
        return TRUE;
    }
    BOOLEAN present = TRUE;
    if (NT_SUCCESS(Terminal->GetJackDescriptions(size, jacks, 0))) {
        present = FALSE;
        for (ULONG index = 0; index < count && !present; ++index) {
            present = jacks[index].IsConnected != 0;
        }
    }
    ExFreePoolWithTag(jacks, STREAM_ENGINE_TAG);
    return present;
}

// Whether the engine's endpoint is there: some terminal of its direction (output
// terminals for render, input terminals for capture) with a kind is present.
// PASSIVE_LEVEL.
BOOLEAN CStreamEngine::IsJackConnected() {
    PAGED_CODE();
    if (m_pObjectList == NULL) {
        return FALSE;
    }
    ULONG wanted = m_ulCapture ? UAC_OBJECT_TYPE_INPUT_TERMINAL : UAC_OBJECT_TYPE_OUTPUT_TERMINAL;
    BOOLEAN present = FALSE;
    CObjectList::POSITION position = m_pObjectList->GetHeadPosition();
    PVOID element = NULL;
    while (!present && m_pObjectList->GetNext(&position, &element)) {
        IUacObject* object = static_cast<IUacObject*>(element);
        IUacTerminal* terminal = NULL;
        if (object->GetType() != wanted ||
            !NT_SUCCESS(
                object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG kind = TERMINAL_KIND_STREAM;
        if (NT_SUCCESS(terminal->GetKind(&kind)) && kind != TERMINAL_KIND_STREAM) {
            present = IsTerminalPresent(terminal);
        }
        terminal->Release();
    }
    return present;
}

// Creates the engine's wave port and miniport and registers the subdevice under the
// miniport's name. PASSIVE_LEVEL. On success *WavePort holds a reference and
// *TopologyPin the topology pin the wave filter bridges to; on failure nothing stays
// registered and the first failure is returned (STATUS_UNSUCCESSFUL when the adapter's
// HAL does not list this engine or the topology cannot name a pin).
NTSTATUS CStreamEngine::CreateWaveSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                            PUNKNOWN UnknownAdapter, PUNKNOWN* WavePort,
                                            PULONG TopologyPin) {
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    IAudioHal* hal = NULL;
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    ISubdeviceName* naming = NULL;
    PUNKNOWN portIdentity = NULL;
    PWSTR name = NULL;
    ULONG engineIndex = 0;
    ULONG engineCount = 0;
    ULONG pin = 0;
    BOOLEAN found = FALSE;

    *WavePort = NULL;
    if (UnknownAdapter == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    status = UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&hal));
    if (!NT_SUCCESS(status)) {
        hal = NULL;
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    // The miniport serves the engine by its index in the HAL's list.
    engineCount = hal->GetStreamEngineCount();
    for (engineIndex = 0; engineIndex < engineCount; ++engineIndex) {
        IStreamEngine* engine = NULL;
        if (!NT_SUCCESS(hal->GetStreamEngine(engineIndex, &engine))) {
            break;
        }
        if (engine == static_cast<IStreamEngine*>(this)) {
            found = TRUE;
            break;
        }
    }
    if (!found) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }
    if (m_pTopologyMiniport == NULL || m_pTopologyPort == NULL) {
        status = STATUS_UNSUCCESSFUL;
        goto Exit;
    }

    status = PcNewPort(&port, m_PortClassId);
    if (!NT_SUCCESS(status)) {
        port = NULL;
        goto Exit;
    }
    if (m_pfnCreateMiniport == NULL) {
        status = STATUS_INVALID_PARAMETER;
        goto Exit;
    }
    status = m_pfnCreateMiniport(&miniport, m_PortClassId, NULL, NonPagedPoolNx, engineIndex);
    if (!NT_SUCCESS(status)) {
        miniport = NULL;
        goto Exit;
    }
    status = port->Init(DeviceObject, Irp, miniport, UnknownAdapter, NULL);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = miniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&naming));
    if (!NT_SUCCESS(status)) {
        naming = NULL;
        goto Exit;
    }
    status = naming->GetSubdeviceName(&name);
    if (NT_SUCCESS(status) && name == NULL) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // The wave miniport names its engine's terminal; the topology turns that into its pin.
    status = naming->GetConnectionPin(&pin);
    if (NT_SUCCESS(status)) {
        status = m_pTopologyMiniport->GetConnectionPin(&pin);
    }
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    // Taken before the registration, so that nothing can fail after it.
    status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&portIdentity));
    if (!NT_SUCCESS(status)) {
        portIdentity = NULL;
        goto Exit;
    }
    status = PcRegisterSubdevice(DeviceObject, name, port);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    *WavePort = portIdentity;
    *TopologyPin = pin;
    portIdentity = NULL;

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s engine %u failed 0x%x\n", "CStreamEngine::CreateWaveSubdevice",
                 m_ulStreamNumber, status);
    }
    if (portIdentity != NULL) {
        portIdentity->Release();
    }
    if (naming != NULL) {
        naming->Release();
    }
    // The port keeps the miniport; PortCls keeps the registered port.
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

// Unregisters the physical connection between WavePort and the topology, with the ends
// and pins InstallMiniport registered. PASSIVE_LEVEL. The query's or the call's status.
NTSTATUS CStreamEngine::UnregisterWaveConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN WavePort,
                                                 ULONG TopologyPin) {
    PAGED_CODE();
    PUNKNOWN from = m_ulCapture ? m_pTopologyPort : WavePort;
    PUNKNOWN to = m_ulCapture ? WavePort : m_pTopologyPort;
    ULONG fromPin = m_ulCapture ? TopologyPin : STREAM_ENGINE_WAVE_BRIDGE_PIN;
    ULONG toPin = m_ulCapture ? STREAM_ENGINE_WAVE_BRIDGE_PIN : TopologyPin;
    PUNREGISTERPHYSICALCONNECTION connection = NULL;
    NTSTATUS status = from->QueryInterface(IID_IUnregisterPhysicalConnection,
                                           reinterpret_cast<PVOID*>(&connection));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = connection->UnregisterPhysicalConnection(DeviceObject, from, fromPin, to, toPin);
    connection->Release();
    return status;
}

// Unregisters the subdevice of WavePort. PASSIVE_LEVEL. The query's or the call's status.
NTSTATUS CStreamEngine::UnregisterWaveSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN WavePort) {
    PAGED_CODE();
    PUNREGISTERSUBDEVICE subdevice = NULL;
    NTSTATUS status =
        WavePort->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&subdevice));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = subdevice->UnregisterSubdevice(DeviceObject, WavePort);
    subdevice->Release();
    return status;
}

// Makes the wave subdevice follow the terminal: installs it with its physical connection
// when the terminal is present and none is installed, removes it when the terminal is
// gone. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL without a miniport creator; otherwise the
// failing step's status, with nothing left registered by a failed installation.
STDMETHODIMP_(NTSTATUS)
CStreamEngine::InstallMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter) {
    PAGED_CODE();
    m_WaveFilterLock.Lock();
    NTSTATUS status = InstallMiniportLocked(DeviceObject, Irp, UnknownAdapter);
    m_WaveFilterLock.Unlock();
    return status;
}

// InstallMiniport's work, under the wave-filter lock. PASSIVE_LEVEL.
NTSTATUS CStreamEngine::InstallMiniportLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                              PUNKNOWN UnknownAdapter) {
    PAGED_CODE();
    if (m_pfnCreateMiniport == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!IsJackConnected()) {
        return m_pWavePort != NULL ? RemoveMiniportLocked(DeviceObject) : STATUS_SUCCESS;
    }
    if (m_pWavePort != NULL) {
        return STATUS_SUCCESS;
    }

    if (m_pSrcDesign == NULL) {
        m_pSrcDesign = CDspSrcDesign::Acquire();
    }
    PUNKNOWN wavePort = NULL;
    ULONG topologyPin = 0;
    NTSTATUS status =
        CreateWaveSubdevice(DeviceObject, Irp, UnknownAdapter, &wavePort, &topologyPin);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = m_ulCapture ? PcRegisterPhysicalConnection(DeviceObject, m_pTopologyPort, topologyPin,
                                                        wavePort, STREAM_ENGINE_WAVE_BRIDGE_PIN)
                         : PcRegisterPhysicalConnection(DeviceObject, wavePort,
                                                        STREAM_ENGINE_WAVE_BRIDGE_PIN,
                                                        m_pTopologyPort, topologyPin);
    if (!NT_SUCCESS(status)) {
        // A wave filter without its connection would show an endpoint that leads nowhere.
        DbgPrint("%s engine %u: physical connection failed 0x%x\n",
                 "CStreamEngine::InstallMiniport", m_ulStreamNumber, status);
        NTSTATUS removal = UnregisterWaveSubdevice(DeviceObject, wavePort);
        if (!NT_SUCCESS(removal)) {
            DbgPrint("%s engine %u: subdevice stays registered 0x%x\n",
                     "CStreamEngine::InstallMiniport", m_ulStreamNumber, removal);
        }
        wavePort->Release();
        return status;
    }
    m_pWavePort = wavePort;
    m_ulTopologyPin = topologyPin;
    m_bWaveConnected = TRUE;
    return STATUS_SUCCESS;
}

// Unregisters the physical connection and then the wave subdevice, and lets the wave
// port go. PASSIVE_LEVEL. Success when none is installed. A failing step returns its
// status and leaves the port (and what is still registered) for a later call, which
// goes on from the step that failed.
STDMETHODIMP_(NTSTATUS)
CStreamEngine::RemoveMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(UnknownAdapter);
    m_WaveFilterLock.Lock();
    NTSTATUS status = RemoveMiniportLocked(DeviceObject);
    m_WaveFilterLock.Unlock();
    return status;
}

// RemoveMiniport's work, under the wave-filter lock. PASSIVE_LEVEL.
NTSTATUS CStreamEngine::RemoveMiniportLocked(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    if (m_pWavePort == NULL) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_bWaveConnected) {
        status = UnregisterWaveConnection(DeviceObject, m_pWavePort, m_ulTopologyPin);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        m_bWaveConnected = FALSE;
    }
    status = UnregisterWaveSubdevice(DeviceObject, m_pWavePort);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    m_pWavePort->Release();
    m_pWavePort = NULL;
    return STATUS_SUCCESS;
}

// Removes the wave subdevice, renames the engine and installs the subdevice again as the
// terminal says, all under the wave-filter lock, so that an installation from another
// thread cannot slip in under the old name. PASSIVE_LEVEL. The first failing step's
// status: a failed removal leaves the name, a refused name installs nothing.
STDMETHODIMP_(NTSTATUS)
CStreamEngine::ReinstallMiniport(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownAdapter,
                                 PCWSTR Name) {
    PAGED_CODE();
    m_WaveFilterLock.Lock();
    NTSTATUS status = RemoveMiniportLocked(DeviceObject);
    if (NT_SUCCESS(status)) {
        status = SetNameLocked(Name);
    }
    if (NT_SUCCESS(status)) {
        // Through the engine's own InstallMiniport, whose checks apply; the lock is this
        // thread's already and is taken once more.
        status = InstallMiniport(DeviceObject, Irp, UnknownAdapter);
    }
    m_WaveFilterLock.Unlock();
    return status;
}
