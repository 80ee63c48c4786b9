// CMiniportTopology: the device's one KS topology filter ("GlobalTopo"). Init walks the
// HAL's audio objects once and builds the whole filter description from them: a pin per
// terminal object, a node per other object, the connections found by following source
// ids upstream from every output terminal. The property and event handlers behind the
// description turn KS requests into calls on the objects, and control changes that the
// HAL reports on its callback object into KSEVENT_CONTROL_CHANGE.
#pragma once
#include <portcls.h>
#include <ksmedia.h>
#include <stdunk.h>

#include "framework/IAudioHal.h"
#include "framework/ISubdeviceName.h"
#include "framework/IUacObject.h"

// Pool tag of the description, its lists and the name buffer: "TOPO" in memory.
#define TOPOLOGY_POOL_TAG 'OPOT'
// Pool tag of the handlers' temporary jack arrays: "Temp" in memory.
#define TOPOLOGY_TEMP_TAG 'pmeT'
// Capacity of the subdevice name in characters, with the terminator.
#define TOPOLOGY_NAME_CCH 51

// Where the connection walk stands with a node.
#define TOPOLOGY_WALK_NEW  0
#define TOPOLOGY_WALK_OPEN 1 // its sources are being walked
#define TOPOLOGY_WALK_DONE 2

// One audio object that became a pin (terminal list) or a node (node list).
typedef struct _TOPOLOGY_OBJECT_ENTRY {
    LIST_ENTRY ListEntry;
    IUacObject* Object; // one reference of the miniport's
    ULONG Index;        // pin index or node index
} TOPOLOGY_OBJECT_ENTRY, *PTOPOLOGY_OBJECT_ENTRY;

// One distinct connection, in PCCONNECTION_DESCRIPTOR order and meaning.
typedef struct _TOPOLOGY_CONNECTION_ENTRY {
    LIST_ENTRY ListEntry;
    PCCONNECTION_DESCRIPTOR Connection;
} TOPOLOGY_CONNECTION_ENTRY, *PTOPOLOGY_CONNECTION_ENTRY;

// The PortCls creator of the topology miniport: a zeroed object from PoolType, handed
// out as its non-delegating IUnknown with one reference. PASSIVE_LEVEL.
// STATUS_INSUFFICIENT_RESOURCES when the object cannot be allocated.
NTSTATUS CreateMiniportTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                                POOL_TYPE PoolType);

// Receives the HAL's HAL_NOTIFY records (Context: the miniport). PASSIVE_LEVEL.
CALLBACK_FUNCTION TopologyHalCallback;

class CMiniportTopology : public IMiniportTopology,
                          public IPowerNotify,
                          public ISubdeviceName,
                          public CUnknown {
public:
    DECLARE_STD_UNKNOWN();

    explicit CMiniportTopology(PUNKNOWN UnknownOuter);
    ~CMiniportTopology();

    CMiniportTopology(const CMiniportTopology&) = delete;
    CMiniportTopology& operator=(const CMiniportTopology&) = delete;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description);
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength);

    // IMiniportTopology
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port);

    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState);

    // ISubdeviceName
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG Pin);
    STDMETHODIMP_(NTSTATUS) GetSubdeviceName(PWSTR* Name);

    // What the property and event handlers read. The lists are written only by Init,
    // before the HAL callback is registered, so lookups take no lock. Any IRQL at which
    // paged memory may be touched.
    ULONG GetNodeCount() const { return m_ulNodeCount; }
    ULONG GetPinCount() const { return m_ulPinCount; }
    PPORTEVENTS GetPortEvents() const { return m_pPortEvents; }
    PTOPOLOGY_OBJECT_ENTRY FindNodeByIndex(ULONG NodeIndex);
    PTOPOLOGY_OBJECT_ENTRY FindTerminalByPin(ULONG PinIndex);
    PTOPOLOGY_OBJECT_ENTRY FindNodeByObject(ULONG ObjectId);
    PTOPOLOGY_OBJECT_ENTRY FindTerminalByObject(ULONG ObjectId);

    // The miniport behind a PortCls request's major target.
    static CMiniportTopology* FromMajorTarget(PUNKNOWN MajorTarget) {
        return static_cast<CMiniportTopology*>(static_cast<PMINIPORTTOPOLOGY>(MajorTarget));
    }

    // Raises KSEVENT_CONTROL_CHANGE on one node. PASSIVE_LEVEL.
    void GenerateNodeEvent(ULONG NodeIndex);
    // Acts on one record from the HAL's callback object. PASSIVE_LEVEL.
    void GenerateControlChangeEvent(PVOID Notification);

    // The event handler of every table that carries KSEVENT_CONTROL_CHANGE.
    static NTSTATUS AudioControlChangeHandler(PPCEVENT_REQUEST EventRequest);

private:
    NTSTATUS CollectTerminals();
    NTSTATUS CollectNodes();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS BuildPinDescriptors();
    NTSTATUS SetPinCategoryAndName(ULONG PinIndex, ULONG ObjectType, ULONG Kind,
                                   PPCPIN_DESCRIPTOR Pin);
    BOOLEAN ReadPinName(ULONG PinIndex, PCWSTR Prefix);
    NTSTATUS BuildNodeDescriptors();
    NTSTATUS SetNodeDescriptor(ULONG NodeIndex, IUacObject* Object, PPCNODE_DESCRIPTOR Node);
    NTSTATUS BuildConnections();
    NTSTATUS WalkOutputTerminals();
    NTSTATUS AddNodeConnections(PTOPOLOGY_OBJECT_ENTRY Node);
    NTSTATUS AddConnection(ULONG FromNode, ULONG FromNodePin, ULONG ToNode, ULONG ToNodePin);
    NTSTATUS CopyConnections();
    void FreeDescription();
    static PTOPOLOGY_OBJECT_ENTRY FindById(PLIST_ENTRY Head, ULONG ObjectId);
    static PTOPOLOGY_OBJECT_ENTRY FindByIndex(PLIST_ENTRY Head, ULONG Index);
    static void FreeObjectList(PLIST_ENTRY Head);

    PPCFILTER_DESCRIPTOR m_pFilterDescriptor;
    PPCPIN_DESCRIPTOR m_pPins;
    PPCNODE_DESCRIPTOR m_pNodes; // null when there are no nodes
    PPCCONNECTION_DESCRIPTOR m_pConnections;
    PPORTTOPOLOGY m_pPort;
    PPORTEVENTS m_pPortEvents;
    PWSTR m_pwszName;
    PVOID m_pCallbackRegistration;
    IAudioHal* m_pAdapter;
    ULONG m_ulPowerState; // DEVICE_POWER_STATE
    LIST_ENTRY m_TerminalList;
    LIST_ENTRY m_NodeList;
    LIST_ENTRY m_ConnectionList;
    ULONG m_ulPinCount;
    ULONG m_ulNodeCount;
    ULONG m_ulConnectionCount;
    // Each pin and each node reports its own name: a second pin of one kind must not
    // rename the first.
    GUID* m_pPinNames;
    GUID* m_pNodeNames;
    GUID m_Categories[3];
    // Per node, while the connections are built: TOPOLOGY_WALK_*.
    PUCHAR m_pucNodeWalk;
    // The connection walk met a node again while walking its own sources: a cycle.
    BOOLEAN m_bCycle;
};
typedef CMiniportTopology* PCMINIPORTTOPOLOGY;
