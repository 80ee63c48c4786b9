// CMiniportTopology: creation, the COM faces, Init and tear-down, the subdevice name,
// the terminal-to-pin map and the lookups the handlers use.
#include "MiniportTopology.h"

#include "MiniportFaces.h"

#include <ntstrsafe.h>

NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                POOL_TYPE PoolType) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    if (Unknown == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Unknown = NULL;
    CMiniportTopology* miniport = new (PoolType, TOPOLOGY_POOL_TAG) CMiniportTopology(UnknownOuter);
    if (miniport == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Unknown = reinterpret_cast<PUNKNOWN>(static_cast<PNONDELEGATINGUNKNOWN>(miniport));
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CMiniportTopology::CMiniportTopology(PUNKNOWN UnknownOuter)
    : CUnknown(UnknownOuter), m_pFilterDescriptor(NULL), m_pPins(NULL), m_pNodes(NULL),
      m_pConnections(NULL), m_pPort(NULL), m_pPortEvents(NULL), m_pwszName(NULL),
      m_pCallbackRegistration(NULL), m_pAdapter(NULL), m_ulPowerState(PowerDeviceD0),
      m_ulPinCount(0), m_ulNodeCount(0), m_ulConnectionCount(0), m_pPinNames(NULL),
      m_pNodeNames(NULL), m_pucNodeWalk(NULL), m_bCycle(FALSE) {
    InitializeListHead(&m_TerminalList);
    InitializeListHead(&m_NodeList);
    InitializeListHead(&m_ConnectionList);
    RtlZeroMemory(m_Categories, sizeof(m_Categories));
}

// Unregisters from the HAL first, so that no callback reads what is freed next, then
// lets go of the port, the description, the lists and the adapter. PASSIVE_LEVEL.
CMiniportTopology::~CMiniportTopology() {
    PAGED_CODE();
    if (m_pCallbackRegistration != NULL && m_pAdapter != NULL) {
        m_pAdapter->UnregisterCallback(m_pCallbackRegistration);
    }
    m_pCallbackRegistration = NULL;
    if (m_pPortEvents != NULL) {
        m_pPortEvents->Release();
        m_pPortEvents = NULL;
    }
    if (m_pPort != NULL) {
        m_pPort->Release();
        m_pPort = NULL;
    }
    FreeDescription();
    while (!IsListEmpty(&m_ConnectionList)) {
        PLIST_ENTRY link = RemoveHeadList(&m_ConnectionList);
        ExFreePoolWithTag(CONTAINING_RECORD(link, TOPOLOGY_CONNECTION_ENTRY, ListEntry),
                          TOPOLOGY_POOL_TAG);
    }
    FreeObjectList(&m_NodeList);
    FreeObjectList(&m_TerminalList);
    if (m_pwszName != NULL) {
        ExFreePoolWithTag(m_pwszName, TOPOLOGY_POOL_TAG);
        m_pwszName = NULL;
    }
    if (m_pAdapter != NULL) {
        m_pAdapter->Release();
        m_pAdapter = NULL;
    }
}

void CMiniportTopology::FreeObjectList(PLIST_ENTRY Head) {
    while (!IsListEmpty(Head)) {
        PTOPOLOGY_OBJECT_ENTRY entry =
            CONTAINING_RECORD(RemoveHeadList(Head), TOPOLOGY_OBJECT_ENTRY, ListEntry);
        entry->Object->Release();
        ExFreePoolWithTag(entry, TOPOLOGY_POOL_TAG);
    }
}

// Frees the descriptor and the arrays it points to; the lists stay. PASSIVE_LEVEL.
void CMiniportTopology::FreeDescription() {
    if (m_pFilterDescriptor != NULL) {
        ExFreePoolWithTag(m_pFilterDescriptor, TOPOLOGY_POOL_TAG);
        m_pFilterDescriptor = NULL;
    }
    if (m_pConnections != NULL) {
        ExFreePoolWithTag(m_pConnections, TOPOLOGY_POOL_TAG);
        m_pConnections = NULL;
    }
    if (m_pNodes != NULL) {
        ExFreePoolWithTag(m_pNodes, TOPOLOGY_POOL_TAG);
        m_pNodes = NULL;
    }
    if (m_pNodeNames != NULL) {
        ExFreePoolWithTag(m_pNodeNames, TOPOLOGY_POOL_TAG);
        m_pNodeNames = NULL;
    }
    if (m_pPins != NULL) {
        ExFreePoolWithTag(m_pPins, TOPOLOGY_POOL_TAG);
        m_pPins = NULL;
    }
    if (m_pPinNames != NULL) {
        ExFreePoolWithTag(m_pPinNames, TOPOLOGY_POOL_TAG);
        m_pPinNames = NULL;
    }
}

// IUnknown, IMiniport and IMiniportTopology give the miniport face; ISubdeviceName and
// IPowerNotify their own. Any IRQL. STATUS_INVALID_PARAMETER, with *Object cleared,
// for anything else.
STDMETHODIMP_(NTSTATUS)
CMiniportTopology::NonDelegatingQueryInterface(REFIID Interface, PVOID* Object) {
    PUNKNOWN miniport = static_cast<PMINIPORTTOPOLOGY>(this);
    const MINIPORT_FACE faces[] = {
        {&IID_IUnknown, miniport},
        {&IID_IMiniport, miniport},
        {&IID_IMiniportTopology, miniport},
        {&IID_ISubdeviceName, static_cast<ISubdeviceName*>(this)},
        {&IID_IPowerNotify, static_cast<PPOWERNOTIFY>(this)},
    };
    return MiniportQueryFace(Interface, Object, faces, ARRAYSIZE(faces));
}

// The description Init built. Any IRQL. STATUS_DEVICE_CONFIGURATION_ERROR before Init
// has built one.
STDMETHODIMP_(NTSTATUS) CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (Description == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Description = m_pFilterDescriptor;
    return m_pFilterDescriptor != NULL ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

// Topology pins carry no formats of their own: PortCls's intersection applies.
STDMETHODIMP_(NTSTATUS)
CMiniportTopology::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                         PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                         PVOID ResultantFormat, PULONG ResultantFormatLength) {
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    return STATUS_NOT_IMPLEMENTED;
}

// Builds the whole description from the HAL's objects, names the subdevice and
// registers for the HAL's control changes. PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for
// a null Port or adapter; otherwise the first failure, after which the description,
// the name, the adapter and the port are let go (list entries stay until destruction).
STDMETHODIMP_(NTSTATUS)
CMiniportTopology::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    if (Port == NULL || UnknownAdapter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A second Init would build a second description over the first one's lists.
    if (m_pPort != NULL || m_pFilterDescriptor != NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    m_pPort = Port;
    m_pPort->AddRef();

    status = UnknownAdapter->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&m_pAdapter));
    if (!NT_SUCCESS(status)) {
        m_pAdapter = NULL;
        goto Exit;
    }
    status = CollectTerminals();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = CollectNodes();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = BuildFilterDescriptor();
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    m_pwszName = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, TOPOLOGY_NAME_CCH * sizeof(WCHAR), TOPOLOGY_POOL_TAG));
    if (m_pwszName == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = RtlStringCchPrintfW(m_pwszName, TOPOLOGY_NAME_CCH, L"%s%s", L"Global", L"Topo");
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_pPortEvents));
    if (!NT_SUCCESS(status)) {
        m_pPortEvents = NULL;
        goto Exit;
    }
    status = m_pAdapter->RegisterCallback(TopologyHalCallback, this, &m_pCallbackRegistration);
    if (!NT_SUCCESS(status)) {
        m_pCallbackRegistration = NULL;
    }

Exit:
    if (!NT_SUCCESS(status)) {
        DbgPrint("%s failed 0x%x\n", "CMiniportTopology::Init", status);
        FreeDescription();
        if (m_pAdapter != NULL) {
            m_pAdapter->Release();
            m_pAdapter = NULL;
        }
        if (m_pwszName != NULL) {
            ExFreePoolWithTag(m_pwszName, TOPOLOGY_POOL_TAG);
            m_pwszName = NULL;
        }
        if (m_pPortEvents != NULL) {
            m_pPortEvents->Release();
            m_pPortEvents = NULL;
        }
        m_pPort->Release();
        m_pPort = NULL;
    }
    return status;
}

// Keeps a new device state D0 to D3; nothing else depends on it. PASSIVE_LEVEL.
STDMETHODIMP_(void) CMiniportTopology::PowerChangeNotify(POWER_STATE PowerState) {
    MiniportKeepPowerState(PowerState, &m_ulPowerState);
}

// The subdevice name, owned by the miniport. Any IRQL. STATUS_INVALID_PARAMETER for a
// null Name.
STDMETHODIMP_(NTSTATUS) CMiniportTopology::GetSubdeviceName(PWSTR* Name) {
    return MiniportGetSubdeviceName(m_pwszName, Name);
}

// Turns the id of a terminal object into the pin that carries it. PASSIVE_LEVEL.
// STATUS_UNSUCCESSFUL with *Pin untouched when there are no pins, and with *Pin 0 when
// no pin carries that terminal.
STDMETHODIMP_(NTSTATUS) CMiniportTopology::GetConnectionPin(PULONG Pin) {
    PAGED_CODE();
    if (Pin == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsListEmpty(&m_TerminalList)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG id = *Pin;
    *Pin = 0;
    PTOPOLOGY_OBJECT_ENTRY entry = FindTerminalByObject(id);
    if (entry == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    *Pin = entry->Index;
    return STATUS_SUCCESS;
}

PTOPOLOGY_OBJECT_ENTRY CMiniportTopology::FindById(PLIST_ENTRY Head, ULONG ObjectId) {
    for (PLIST_ENTRY link = Head->Flink; link != Head; link = link->Flink) {
        PTOPOLOGY_OBJECT_ENTRY entry = CONTAINING_RECORD(link, TOPOLOGY_OBJECT_ENTRY, ListEntry);
        if (entry->Object->GetId() == ObjectId) {
            return entry;
        }
    }
    return NULL;
}

PTOPOLOGY_OBJECT_ENTRY CMiniportTopology::FindByIndex(PLIST_ENTRY Head, ULONG Index) {
    for (PLIST_ENTRY link = Head->Flink; link != Head; link = link->Flink) {
        PTOPOLOGY_OBJECT_ENTRY entry = CONTAINING_RECORD(link, TOPOLOGY_OBJECT_ENTRY, ListEntry);
        if (entry->Index == Index) {
            return entry;
        }
    }
    return NULL;
}

PTOPOLOGY_OBJECT_ENTRY CMiniportTopology::FindNodeByIndex(ULONG NodeIndex) {
    return NodeIndex < m_ulNodeCount ? FindByIndex(&m_NodeList, NodeIndex) : NULL;
}

PTOPOLOGY_OBJECT_ENTRY CMiniportTopology::FindTerminalByPin(ULONG PinIndex) {
    return PinIndex < m_ulPinCount ? FindByIndex(&m_TerminalList, PinIndex) : NULL;
}

PTOPOLOGY_OBJECT_ENTRY CMiniportTopology::FindNodeByObject(ULONG ObjectId) {
    return FindById(&m_NodeList, ObjectId);
}

PTOPOLOGY_OBJECT_ENTRY CMiniportTopology::FindTerminalByObject(ULONG ObjectId) {
    return FindById(&m_TerminalList, ObjectId);
}
