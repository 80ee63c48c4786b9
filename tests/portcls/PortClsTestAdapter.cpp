// The PortCls tests' adapter driver, written as a PortCls audio driver writes
// one, and logging every call PortCls makes into it.
#include "PortClsTestAdapter.h"

#include "support/PcFilterTables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pctest {
namespace {

// Pool tag passed to the placement new in Create for every adapter and miniport allocation.
constexpr ULONG kTag = 'tcPT';

// The one log shared by the adapter, both miniports and the property and event handlers; tests
// read it through TheLog and clear it with ResetLog.
Log g_log;

// Turns a DEVICE_POWER_STATE into its short name by subtracting one, so PowerDeviceD0 (1) gives
// "D0" and PowerDeviceD3 (4) gives "D3"; eight characters hold any such name.
std::string PowerName(DEVICE_POWER_STATE state) {
    char text[8];
    std::snprintf(text, sizeof(text), "D%d", int(state) - 1);
    return text;
}

// ---------------------------------------------------------------- tables

KSDATARANGE g_analogRange = {{sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
                              STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG),
                              STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};
// The wave render pin's PCM range; it is first in g_waveRanges, so a range count of one advertises
// only this entry.
KSDATARANGE g_pcmRange = {{sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
                           STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM),
                           STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}};
// Range lists the pin descriptors point at; the counts in those descriptors decide how many
// entries are used.
PKSDATARANGE g_analogRanges[] = {&g_analogRange};
PKSDATARANGE g_waveRanges[] = {&g_pcmRange, &g_analogRange};

// Records one property request before the handler answers it. The channel is the instance's first
// LONG, or -1 when the instance is missing or shorter than a LONG.
void LogProperty(PPCPROPERTY_REQUEST request) {
    LONG channel = -1;
    if (request->InstanceSize >= sizeof(LONG) && request->Instance) {
        channel = *static_cast<PLONG>(request->Instance);
    }
    g_log.properties.push_back({request->MajorTarget, request->Node, request->PropertyItem->Id,
                                request->Verb, request->InstanceSize, channel, request->ValueSize});
}

// Answers a four-byte property from or into *stored. Too small a buffer gets
// STATUS_BUFFER_OVERFLOW with the needed size (4) written back. Basic support wins over GET when
// both bits are set. Any other verb is taken as SET and overwrites *stored.
NTSTATUS UlongValue(PPCPROPERTY_REQUEST request, ULONG* stored) {
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        // The item's access flags, as a driver answers basic support in four bytes.
        *static_cast<PULONG>(request->Value) =
            request->PropertyItem->Flags &
            (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
    } else if (request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<PULONG>(request->Value) = *stored;
    } else {
        *stored = *static_cast<PULONG>(request->Value);
    }
    // Every answered verb reports exactly four bytes, whatever size the caller offered.
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// Volume on the volume node, one value per channel kept in g_log.volume.
NTSTATUS PropertyHandlerVolume(PPCPROPERTY_REQUEST request) {
    LogProperty(request);
    // Without a full LONG of instance the channel becomes -1, which the range check below refuses.
    LONG channel =
        request->InstanceSize >= sizeof(LONG) ? *static_cast<PLONG>(request->Instance) : -1;
    // Only channels 0 and 1 exist, matching the two entries of g_log.volume.
    if (channel < 0 || channel > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    return UlongValue(request, reinterpret_cast<ULONG*>(&g_log.volume[channel]));
}

// Mute is a single value shared by all channels, so the instance is logged but not used.
NTSTATUS PropertyHandlerMute(PPCPROPERTY_REQUEST request) {
    LogProperty(request);
    return UlongValue(request, &g_log.mute);
}

// Private property id 1 reads a fresh copy of kFilterVersionValue, so nothing a caller writes is
// kept.
NTSTATUS PropertyHandlerPrivate(PPCPROPERTY_REQUEST request) {
    LogProperty(request);
    ULONG value = kFilterVersionValue;
    return UlongValue(request, &value);
}

// Private property id 3 copies as much of g_log.reply as fits, then reports g_log.replyReported no
// matter how much was copied. Example: a 10-byte reply into a 4-byte value copies 4 bytes and
// still reports replyReported. Tests use this to make the driver claim more or less than it wrote.
NTSTATUS PropertyHandlerReply(PPCPROPERTY_REQUEST request) {
    LogProperty(request);
    size_t count = std::min<size_t>(g_log.reply.size(), request->ValueSize);
    // Skips the copy when the reply or the buffer is empty, so a null Value with size zero is
    // never touched.
    if (count != 0) {
        std::memcpy(request->Value, g_log.reply.data(), count);
    }
    request->ValueSize = g_log.replyReported;
    return STATUS_SUCCESS;
}

// Declared ahead because the event table below needs it, while its body needs CTestTopology, which
// is defined further down.
NTSTATUS EventHandlerControlChange(PPCEVENT_REQUEST request);

// The volume node has get and set access but no basic-support flag.
const PCPROPERTY_ITEM kVolumeProperties[] = {
    //  Set                        Id                            Flags                   Handler
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, PropertyHandlerVolume},
};
const PCEVENT_ITEM kControlChangeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT, EventHandlerControlChange},
};
// The volume node's table carries both the property and the control-change event.
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationVolume, kVolumeProperties, kControlChangeEvents);

// The mute node has no SET flag, so the driver declares it read-only.
const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, PropertyHandlerMute},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationMute, kMuteProperties);

// Filter-level properties of the topology filter, both in the private set and both get-only.
const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_TestPrivate, 1, PCPROPERTY_ITEM_FLAG_GET, PropertyHandlerPrivate},
    {&KSPROPSETID_TestPrivate, 3, PCPROPERTY_ITEM_FLAG_GET, PropertyHandlerReply},
};
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTopologyFilter, kFilterProperties);

// Two bridge pins (communication NONE) with no instance limits, each taking only the analog range.
// The output pin also carries the KSNAME_TestSpeakerPin name GUID.
const PCPIN_DESCRIPTOR kTopologyPins[] = {
    // Max global, max filter, min filter instances, automation table
    {0,
     0,
     0,
     NULL,
     {0,
      NULL,
      0,
      NULL,
      SIZEOF_ARRAY(g_analogRanges),
      g_analogRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO,
      NULL,
      {0}}},
    {0,
     0,
     0,
     NULL,
     {0,
      NULL,
      0,
      NULL,
      SIZEOF_ARRAY(g_analogRanges),
      g_analogRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER,
      &KSNAME_TestSpeakerPin,
      {0}}},
};
// Connections and tests index pins by the enum, so the table must list pins in enum order.
static_assert(SIZEOF_ARRAY(kTopologyPins) == kTopoPinCount, "pin table and enum disagree");

const PCNODE_DESCRIPTOR kTopologyNodes[] = {
    // Flags, automation table, type, name
    {0, &AutomationVolume, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {0, &AutomationMute, &KSNODETYPE_MUTE, NULL},
};
static_assert(SIZEOF_ARRAY(kTopologyNodes) == kTopoNodeCount, "node table and enum disagree");

// The signal path: line-in pin enters volume node pin 1, volume pin 0 feeds mute pin 1, and mute
// pin 0 leads to the speaker pin. Each node takes input on pin 1 and gives output on pin 0.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    //  FromNode       FromPin          ToNode         ToPin
    {PCFILTER_NODE, kTopoPinLineIn, kNodeVolume, 1},
    {kNodeVolume, 0, kNodeMute, 1},
    {kNodeMute, 0, PCFILTER_NODE, kTopoPinSpeaker},
};

const GUID kTopologyCategories[] = {STATICGUIDOF(KSCATEGORY_AUDIO),
                                    STATICGUIDOF(KSCATEGORY_TOPOLOGY)};

const PCFILTER_DESCRIPTOR kTopologyFilter =
    TestFilterDescriptor(&AutomationTopologyFilter, kTopologyPins, kTopologyNodes,
                         kTopologyConnections, kTopologyCategories);

// Render pin: at most one instance globally and per filter, a sink for streams. Its range count is
// 1, so of g_waveRanges only the PCM range is offered. The second pin is the analog bridge that
// StartDevice connects to the topology line-in.
const PCPIN_DESCRIPTOR kWavePins[] = {
    {1,
     1,
     0,
     NULL,
     {0,
      NULL,
      0,
      NULL,
      1,
      g_waveRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO,
      NULL,
      {0}}},
    {0,
     0,
     0,
     NULL,
     {0,
      NULL,
      0,
      NULL,
      1,
      g_analogRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER,
      NULL,
      {0}}},
};
static_assert(SIZEOF_ARRAY(kWavePins) == kWavePinCount, "pin table and enum disagree");

const PCNODE_DESCRIPTOR kWaveNodes[] = {{0, NULL, &KSNODETYPE_DAC, NULL}};
// Render pin into the DAC's input pin 1, DAC output pin 0 out to the bridge pin.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, kWavePinRender, 0, 1},
    {0, 0, PCFILTER_NODE, kWavePinBridge},
};
const GUID kWaveCategories[] = {STATICGUIDOF(KSCATEGORY_AUDIO), STATICGUIDOF(KSCATEGORY_RENDER)};

// No filter-level automation table, so the wave filter answers no driver properties of its own.
const PCFILTER_DESCRIPTOR kWaveFilter =
    TestFilterDescriptor(nullptr, kWavePins, kWaveNodes, kWaveConnections, kWaveCategories);

// ---------------------------------------------------------------- the adapter

class CTestAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTestAdapter);
    // Pairs with the increment in Create, so liveObjects counts adapters and miniports still
    // allocated.
    ~CTestAdapter() override { --g_log.liveObjects; }

    // Logs the state on its own and as "adapter Dn" in the shared order list, so tests can compare
    // it with miniport notifications.
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override {
        g_log.adapterPower.push_back(NewState.DeviceState);
        g_log.order.push_back("adapter " + PowerName(NewState.DeviceState));
    }
    // The answer comes from the log, so a test can make the adapter refuse a power change.
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override {
        g_log.adapterPowerQuery.push_back(NewStateQuery.DeviceState);
        return g_log.queryPowerAnswer;
    }
    // Marks D1 as supported with a latency of 1234 and counts the query, so tests can see PortCls
    // pass the driver's changes on.
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override {
        ++g_log.capabilityQueries;
        PowerDeviceCaps->DeviceD1 = 1;
        PowerDeviceCaps->D1Latency = 1234;
        return STATUS_SUCCESS;
    }
};

// IUnknown hands out the IAdapterPowerManagement base as well, so both answers point at the same
// object. Unknown interfaces get a null pointer and STATUS_INVALID_PARAMETER, and no reference is
// taken.
STDMETHODIMP_(NTSTATUS) CTestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IAdapterPowerManagement*>(this)));
    } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *object = PVOID(static_cast<IAdapterPowerManagement*>(this));
    } else {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- miniports

// What both miniports do: keep their port, write their power notifications into the log
// under their name, and count themselves among the live objects.
template <class TMiniport, class TPort, const GUID& MiniportIid>
class CLoggedMiniport : public TMiniport, public IPowerNotify, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CLoggedMiniport(PUNKNOWN outer, const char* name, const PCFILTER_DESCRIPTOR* description)
        : CUnknown(outer), m_name(name), m_description(description) {}
    // Drops the port reference taken in Init, if Init ran.
    ~CLoggedMiniport() override {
        if (m_port) {
            m_port->Release();
        }
        --g_log.liveObjects;
    }

    // Hands PortCls the static table given at construction; no copy is made.
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = const_cast<PPCFILTER_DESCRIPTOR>(m_description);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Resources and adapter are ignored; only the port is kept, with a reference of its own.
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, TPort Port) override {
        UNREFERENCED_PARAMETER(UnknownAdapter);
        UNREFERENCED_PARAMETER(ResourceList);
        m_port = Port;
        m_port->AddRef();
        return STATUS_SUCCESS;
    }
    // The same "name Dn" entry goes to both lists, for example "wave D3".
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override {
        std::string entry = m_name + " " + PowerName(PowerState.DeviceState);
        g_log.powerNotifications.push_back(entry);
        g_log.order.push_back(entry);
    }

private:
    std::string m_name;
    const PCFILTER_DESCRIPTOR* m_description;
    // Null until Init, which is why the destructor checks it.
    TPort m_port = nullptr;
};

// IUnknown, IMiniport and the miniport's own interface give the miniport, IPowerNotify
// its notification; STATUS_INVALID_PARAMETER for any other interface.
template <class TMiniport, class TPort, const GUID& MiniportIid>
STDMETHODIMP_(NTSTATUS)
CLoggedMiniport<TMiniport, TPort, MiniportIid>::NonDelegatingQueryInterface(REFIID iid,
                                                                            PVOID* object) {
    // Three IIDs map to the TMiniport base, so the miniport's identity is that base. IPowerNotify
    // comes from its own base.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, MiniportIid)) {
        *object = PVOID(static_cast<TMiniport*>(this));
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
        *object = PVOID(static_cast<PPOWERNOTIFY>(this));
    } else {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

class CTestTopology
    : public CLoggedMiniport<IMiniportTopology, PPORTTOPOLOGY, IID_IMiniportTopology> {
public:
    // Passes the name used in power log entries and the topology filter description.
    explicit CTestTopology(PUNKNOWN outer) : CLoggedMiniport(outer, "topology", &kTopologyFilter) {}
    // Releases the IPortEvents reference obtained in Init; the base destructor then releases the
    // port.
    ~CTestTopology() override {
        if (m_portEvents) {
            m_portEvents->Release();
        }
    }

    // Keeps the port and its event list, as topology miniports do.
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override {
        // The base Init runs first, so the port is kept even if the IPortEvents query below fails.
        NTSTATUS status = CLoggedMiniport::Init(UnknownAdapter, ResourceList, Port);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The query's status becomes Init's result. A successful query leaves a reference in
        // m_portEvents.
        return Port->QueryInterface(IID_IPortEvents, (PVOID*)&m_portEvents);
    }

    // Null before Init or when the IPortEvents query failed.
    PPORTEVENTS PortEvents() const { return m_portEvents; }

private:
    PPORTEVENTS m_portEvents = nullptr;
};

// Adds the entry to the port's list on ADD, as topology miniports do; PortCls
// takes it off itself.
NTSTATUS EventHandlerControlChange(PPCEVENT_REQUEST request) {
    // Every verb is logged, including removals PortCls handles itself.
    g_log.events.push_back({request->Node, request->Verb, request->EventEntry});
    // MajorTarget is taken to be this topology miniport. Only the volume node's table, which
    // belongs to the topology filter, names this handler.
    auto* miniport =
        static_cast<CTestTopology*>(static_cast<PMINIPORTTOPOLOGY>(request->MajorTarget));
    if (request->Verb == PCEVENT_VERB_ADD) {
        // Adding without an entry or without the port's event interface fails, and nothing is
        // added to the list.
        if (!request->EventEntry || !miniport->PortEvents()) {
            return STATUS_UNSUCCESSFUL;
        }
        miniport->PortEvents()->AddEventToEventList(request->EventEntry);
    }
    return STATUS_SUCCESS;
}

class CTestWave
    : public CLoggedMiniport<IMiniportWaveCyclic, PPORTWAVECYCLIC, IID_IMiniportWaveCyclic> {
public:
    explicit CTestWave(PUNKNOWN outer) : CLoggedMiniport(outer, "wave", &kWaveFilter) {}

    // Streams are never opened: all outputs are nulled and STATUS_NOT_SUPPORTED is returned, so
    // PortCls is left with nothing to release.
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
              PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override {
        *Stream = NULL;
        *DmaChannel = NULL;
        *ServiceGroup = NULL;
        return STATUS_NOT_SUPPORTED;
    }
};

template <class Class> NTSTATUS Create(PUNKNOWN* unknown) {
    // Built with no outer unknown, so the object is not aggregated and owns its own reference
    // count.
    Class* object = new (NonPagedPoolNx, kTag) Class(NULL);
    if (!object) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Counted before the first AddRef, so the destructor's decrement balances it.
    ++g_log.liveObjects;
    *unknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(object));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Creates a port of the class, a miniport of the class and initialises the port
// with it; the caller owns the port.
template <class Miniport>
NTSTATUS NewSubdevicePort(PDEVICE_OBJECT device, PIRP irp, REFCLSID portClass, PUNKNOWN adapter,
                          PRESOURCELIST resources, PPORT* port) {
    *port = NULL;
    // Steps run in order: port, miniport, then the port's Init with the miniport. The first
    // failure stops the chain and *port stays NULL.
    PPORT newPort = NULL;
    NTSTATUS status = PcNewPort(&newPort, portClass);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN miniport = NULL;
    status = Create<Miniport>(&miniport);
    if (NT_SUCCESS(status)) {
        status = newPort->Init(device, irp, miniport, adapter, resources);
        // Drops the reference Create gave, whether or not Init succeeded. After a successful Init,
        // the miniport lives only on whatever references the port took.
        miniport->Release();
    }
    if (!NT_SUCCESS(status)) {
        // On any failure the new port is released, so nothing is left half built.
        newPort->Release();
        return status;
    }
    *port = newPort;
    return STATUS_SUCCESS;
}

// Records the IRP and resources for the tests. It then builds the device in a fixed chain: adapter
// power registration, "TestTopo" port and registration, "TestWave" port and registration, and the
// physical connection between them. Each step runs only if every earlier one succeeded.
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    g_log.startIrp = Irp;
    g_log.startResources = ResourceList;
    PUNKNOWN adapter = NULL;
    NTSTATUS status = Create<CTestAdapter>(&adapter);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPORT topology = NULL;
    PPORT wave = NULL;
    status = PcRegisterAdapterPowerManagement(adapter, DeviceObject);
    if (NT_SUCCESS(status)) {
        status = NewSubdevicePort<CTestTopology>(DeviceObject, Irp, CLSID_PortTopology, adapter,
                                                 ResourceList, &topology);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(L"TestTopo"), topology);
    }
    if (NT_SUCCESS(status)) {
        status = NewSubdevicePort<CTestWave>(DeviceObject, Irp, CLSID_PortWaveCyclic, adapter,
                                             ResourceList, &wave);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(L"TestWave"), wave);
    }
    if (NT_SUCCESS(status)) {
        // Connects the wave filter's bridge pin to the topology filter's line-in pin; the
        // unregistration test expects exactly these ends and pins.
        status = PcRegisterPhysicalConnection(DeviceObject, wave, kWavePinBridge, topology,
                                              kTopoPinLineIn);
    }
    // Local references are dropped on every path; anything still alive afterwards is held by
    // whatever took a reference during registration.
    if (wave) {
        wave->Release();
    }
    if (topology) {
        topology->Release();
    }
    adapter->Release();
    // A start told to fail does so after registering, as a driver whose last
    // step fails does: removal must let go of what it left.
    return NT_SUCCESS(status) ? g_log.startStatus : status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Reserves PortCls's extension plus this driver's DeviceExtension, and allows kMaxSubdevices
    // (3) subdevices.
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, kMaxSubdevices,
                           PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(DeviceExtension));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // IoGetAttachedDeviceReference returns the top of the stack with a reference taken;
    // ObDereferenceObject below gives it back.
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    // The driver's part starts right after PortCls's PORT_CLASS_DEVICE_EXTENSION_SIZE bytes.
    auto* extension = reinterpret_cast<DeviceExtension*>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                                         PORT_CLASS_DEVICE_EXTENSION_SIZE);
    // A known value, so tests can check that the driver's part of the extension lies where
    // expected.
    extension->magic = kExtensionMagic;
    ObDereferenceObject(fdo);
    return STATUS_SUCCESS;
}

} // namespace

Log& TheLog() {
    return g_log;
}

// Assigning a fresh Log empties every list and restores defaults such as queryPowerAnswer,
// startStatus and the zeroed volume.
void ResetLog() {
    g_log = Log();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // All request handling goes to PortCls, which calls AddDevice and later StartDevice.
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
}

NTSTATUS NewTopologySubdevicePort(PDEVICE_OBJECT DeviceObject, PPORT* Port) {
    // Same path StartDevice takes for the topology, but with no IRP, adapter or resources, and
    // without registering the result.
    return NewSubdevicePort<CTestTopology>(DeviceObject, NULL, CLSID_PortTopology, NULL, NULL,
                                           Port);
}

} // namespace pctest
