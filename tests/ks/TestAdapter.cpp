// The KS client tests' adapter driver: two miniports and their tables, written
// as a PortCls audio driver writes them.
#include "TestAdapter.h"

#include "support/PcFilterTables.h"

namespace ksadapter {
namespace {

// Pool tag for each miniport allocation made in InstallSubdevice.
constexpr ULONG kPoolTag = 'tsKT';

// The one state block for volume, mute and the port event list. It is shared by the property and
// event handlers, the topology miniport's Init and destructor, Topology() and
// ChangeVolumeOnDevice, so a second topology miniport would share it too.
TopologyState g_topology;

// ---------------------------------------------------------------- data ranges
KSDATARANGE g_bridgeRange = {{sizeof(KSDATARANGE), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
                              STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG),
                              STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}};
// One analog range serves every bridge pin of both filters, so the wave bridge and the topology
// input that StartDevice connects have matching formats.
PKSDATARANGE g_bridgeRanges[] = {&g_bridgeRange};

KSDATARANGE_AUDIO g_pcmRange = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO),
      STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM), STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}},
    kChannels, // MaximumChannels
    16,        // MinimumBitsPerSample
    24,        // MaximumBitsPerSample
    44100,     // MinimumSampleFrequency
    48000,     // MaximumSampleFrequency
};
// PortCls takes ranges as an array of KSDATARANGE pointers, so the audio range is cast to its
// header type.
PKSDATARANGE g_pcmRanges[] = {PKSDATARANGE(&g_pcmRange)};

// ---------------------------------------------------------------- topology handlers

// The channel of a KSNODEPROPERTY_AUDIO_CHANNEL request, or -1 when it is absent
// or not one of ours.
LONG RequestedChannel(PPCPROPERTY_REQUEST request) {
    // Needs a full LONG of instance data; a shorter or missing buffer counts as no channel.
    if (request->InstanceSize < sizeof(LONG) || !request->Instance) {
        return -1;
    }
    LONG channel = *static_cast<PLONG>(request->Instance);
    // Only channels 0 to kChannels - 1 pass, so with two channels a request for channel 2 or -1
    // yields -1 and the handler refuses it.
    return channel >= 0 && channel < kChannels ? channel : -1;
}

// Answers a value of one LONG-sized type under KS's size rules.
template <class T> NTSTATUS GetOrSet(PPCPROPERTY_REQUEST request, T* stored) {
    // A zero-length value is a size query: the needed size goes back with STATUS_BUFFER_OVERFLOW
    // and nothing is read or written, e.g. for a LONG the caller learns 4.
    if (request->ValueSize == 0) {
        request->ValueSize = sizeof(T);
        return STATUS_BUFFER_OVERFLOW;
    }
    // A short non-zero buffer is refused without touching it or changing ValueSize.
    if (request->ValueSize < sizeof(T)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Any verb without the GET bit is treated as a SET, copying the caller's value into *stored.
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        *static_cast<T*>(request->Value) = *stored;
    } else {
        *stored = *static_cast<T*>(request->Value);
    }
    // On success ValueSize reports exactly the bytes used, even when the caller's buffer was
    // larger.
    request->ValueSize = sizeof(T);
    return STATUS_SUCCESS;
}

// Basic support of the volume node: a stepped range for each channel.
NTSTATUS VolumeBasicSupport(PPCPROPERTY_REQUEST request) {
    // The complete answer: a description, one members header, then one stepped range per channel.
    struct Full {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG ranges[kChannels];
    };
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = sizeof(Full);
        return request->ValueSize ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
    }
    ULONG access = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    // Room for a ULONG but not a whole description returns only the access flags.
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<PULONG>(request->Value) = access;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    Full full = {};
    full.description.AccessFlags = access;
    full.description.DescriptionSize = sizeof(Full);
    full.description.PropTypeSet.Set = KSPROPTYPESETID_General;
    full.description.PropTypeSet.Id = VT_I4;
    full.description.MembersListCount = 1;
    full.members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    full.members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    full.members.MembersCount = kChannels;
    // The multichannel flag makes the ranges per channel, in channel order, rather than one range
    // for all channels.
    full.members.Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    for (LONG channel = 0; channel < kChannels; ++channel) {
        // A step of 32768 (half a dB in 1/65536 dB units) from -96 dB to 0 dB gives each channel
        // 192 steps.
        full.ranges[channel].SteppingDelta = kVolumeStep;
        full.ranges[channel].Bounds.SignedMinimum = kVolumeMinimum;
        full.ranges[channel].Bounds.SignedMaximum = kVolumeMaximum;
    }
    // Copies the whole answer when it fits, else only the description, whose DescriptionSize tells
    // the caller how much to ask for.
    ULONG size = request->ValueSize >= sizeof(Full) ? sizeof(Full) : sizeof(full.description);
    RtlCopyMemory(request->Value, &full, size);
    request->ValueSize = size;
    return STATUS_SUCCESS;
}

NTSTATUS PropertyHandlerVolume(PPCPROPERTY_REQUEST request) {
    // Basic support is answered before the channel check, since it describes every channel at
    // once.
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
        return VolumeBasicSupport(request);
    }
    LONG channel = RequestedChannel(request);
    if (channel < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Works on a copy so that a SET can be checked before it is stored.
    LONG level = g_topology.volume[channel];
    NTSTATUS status = GetOrSet(request, &level);
    // Only a successful SET is range-checked and committed; a size query or short buffer returns
    // its status with nothing stored.
    if (NT_SUCCESS(status) && (request->Verb & KSPROPERTY_TYPE_SET)) {
        // An out-of-range level is refused and the stored volume keeps its old value, e.g. a SET
        // of 65536 (+1 dB) is above the maximum of 0.
        if (level < kVolumeMinimum || level > kVolumeMaximum) {
            return STATUS_INVALID_PARAMETER;
        }
        g_topology.volume[channel] = level;
    }
    return status;
}

NTSTATUS PropertyHandlerMute(PPCPROPERTY_REQUEST request) {
    // The channel must be valid, but one mute flag serves all channels, so muting channel 0 also
    // mutes channel 1.
    if (RequestedChannel(request) < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return GetOrSet(request, &g_topology.mute);
}

NTSTATUS PropertyHandlerJack(PPCPROPERTY_REQUEST request) {
    struct {
        KSMULTIPLE_ITEM header;
        KSJACK_DESCRIPTION jack;
    } answer = {};
    // The header's Size covers itself and the one description, and Count is 1.
    answer.header = {sizeof(answer), 1};
    answer.jack.ChannelMapping = KSAUDIO_SPEAKER_STEREO;
    answer.jack.Color = 0x0000FF00;
    answer.jack.ConnectionType = eConnType3Point5mm;
    answer.jack.GeoLocation = eGeoLocFront;
    answer.jack.GenLocation = eGenLocPrimaryBox;
    answer.jack.PortConnection = ePortConnJack;
    answer.jack.IsConnected = TRUE;
    // Same size rules as GetOrSet: zero asks for the size, a short buffer is refused.
    if (request->ValueSize == 0) {
        request->ValueSize = sizeof(answer);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < sizeof(answer)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(request->Value, &answer, sizeof(answer));
    request->ValueSize = sizeof(answer);
    return STATUS_SUCCESS;
}

NTSTATUS EventHandlerControlChange(PPCEVENT_REQUEST request) {
    // Only ADD does work: it puts the enable request on the topology port's event list, which
    // ChangeVolumeOnDevice later signals.
    switch (request->Verb) {
    case PCEVENT_VERB_ADD:
        // Without the IPortEvents taken in Init there is no list to add to.
        if (!g_topology.portEvents) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        g_topology.portEvents->AddEventToEventList(request->EventEntry);
        return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// ---------------------------------------------------------------- topology tables
const PCPROPERTY_ITEM kVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     PropertyHandlerVolume},
};
// The control-change event sits only in the volume node's automation table, so that node alone can
// raise it.
const PCEVENT_ITEM kControlChangeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_ONESHOT | PCEVENT_ITEM_FLAG_BASICSUPPORT,
     EventHandlerControlChange},
};
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kVolumeAutomation, kVolumeProperties, kControlChangeEvents);

const PCPROPERTY_ITEM kMuteProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     PropertyHandlerMute},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kMuteAutomation, kMuteProperties);

const PCPROPERTY_ITEM kJackProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION, PCPROPERTY_ITEM_FLAG_GET, PropertyHandlerJack},
};
DEFINE_PCAUTOMATION_TABLE_PROP(kJackAutomation, kJackProperties);

// Two bridge pins, neither instantiable: an analog input fed by the wave filter, and the headphone
// output that carries the jack property and the test pin name.
const PCPIN_DESCRIPTOR kTopologyPins[] = {
    // Instances  Automation  KS pin: interfaces, mediums, ranges, flow, communication,
    //                        category, name
    {0,
     0,
     0,
     NULL,
     {0,
      NULL,
      0,
      NULL,
      SIZEOF_ARRAY(g_bridgeRanges),
      g_bridgeRanges,
      KSPIN_DATAFLOW_IN,
      KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_LEGACY_AUDIO_CONNECTOR,
      NULL,
      {0}}},
    {0,
     0,
     0,
     &kJackAutomation,
     {0,
      NULL,
      0,
      NULL,
      SIZEOF_ARRAY(g_bridgeRanges),
      g_bridgeRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_HEADPHONES,
      &KSNAME_TestHeadphonePin,
      {0}}},
};
// These asserts keep table order in step with the enums that the connections and StartDevice use
// as indices.
static_assert(SIZEOF_ARRAY(kTopologyPins) == kTopoPinCount, "pin table and enum disagree");

const PCNODE_DESCRIPTOR kTopologyNodes[] = {
    //  Flags  Automation          Type                Name
    {0, &kVolumeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {0, &kMuteAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
};
static_assert(SIZEOF_ARRAY(kTopologyNodes) == kTopoNodeCount, "node table and enum disagree");

// Node pin 1 is the input and 0 the output, giving the chain wave input, volume, mute, headphones.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {
    //  FromNode       FromPin             ToNode         ToPin
    {PCFILTER_NODE, kTopoPinWaveIn, kNodeVolume, 1},
    {kNodeVolume, 0, kNodeMute, 1},
    {kNodeMute, 0, PCFILTER_NODE, kTopoPinHeadphones},
};

const GUID kTopologyCategories[] = {STATICGUIDOF(KSCATEGORY_AUDIO),
                                    STATICGUIDOF(KSCATEGORY_TOPOLOGY)};

const PCFILTER_DESCRIPTOR kTopologyFilter = TestFilterDescriptor(
    nullptr, kTopologyPins, kTopologyNodes, kTopologyConnections, kTopologyCategories);

// ---------------------------------------------------------------- wave tables
const PCPIN_DESCRIPTOR kWavePins[] = {
    {1,
     1,
     0,
     NULL,
     {0,
      NULL,
      0,
      NULL,
      SIZEOF_ARRAY(g_pcmRanges),
      g_pcmRanges,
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
      SIZEOF_ARRAY(g_bridgeRanges),
      g_bridgeRanges,
      KSPIN_DATAFLOW_OUT,
      KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO,
      NULL,
      {0}}},
};
// The render pin, at most one instance, is the one pin a client can create; the analog bridge pin
// is not instantiable.
static_assert(SIZEOF_ARRAY(kWavePins) == kWavePinCount, "pin table and enum disagree");

const PCNODE_DESCRIPTOR kWaveNodes[] = {
    {0, NULL, &KSNODETYPE_DAC, NULL},
};
static_assert(SIZEOF_ARRAY(kWaveNodes) == kWaveNodeCount, "node table and enum disagree");

// Render pin into the DAC's input, and the DAC's output to the bridge pin that StartDevice
// connects to the topology filter.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {
    {PCFILTER_NODE, kWavePinRender, kNodeDac, 1},
    {kNodeDac, 0, PCFILTER_NODE, kWavePinBridge},
};

const GUID kWaveCategories[] = {STATICGUIDOF(KSCATEGORY_AUDIO), STATICGUIDOF(KSCATEGORY_RENDER)};

const PCFILTER_DESCRIPTOR kWaveFilter =
    TestFilterDescriptor(nullptr, kWavePins, kWaveNodes, kWaveConnections, kWaveCategories);

// ---------------------------------------------------------------- miniports
class CTopologyMiniport : public IMiniportTopology, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CTopologyMiniport);
    // Drops the reference Init's QueryInterface took and clears the shared pointer, so the event
    // handler and ChangeVolumeOnDevice stop using it.
    ~CTopologyMiniport() {
        if (g_topology.portEvents) {
            g_topology.portEvents->Release();
            g_topology.portEvents = NULL;
        }
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) {
        *description = const_cast<PPCFILTER_DESCRIPTOR>(&kTopologyFilter);
        return STATUS_SUCCESS;
    }
    // Returning STATUS_NOT_IMPLEMENTED lets the port fall back to its default data range
    // intersection.
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Resets the shared state to -20 dB on both channels and unmuted, then takes the port's
    // IPortEvents; if that query fails, Init fails with its status.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY port) {
        g_topology.volume[0] = g_topology.volume[1] = -20 * 65536;
        g_topology.mute = FALSE;
        return port->QueryInterface(IID_IPortEvents, (PVOID*)&g_topology.portEvents);
    }
};

STDMETHODIMP_(NTSTATUS) CTopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    // Hands out the miniport interface for IUnknown, IMiniport and IMiniportTopology with a
    // reference added; any other IID gets NULL and STATUS_INVALID_PARAMETER.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportTopology)) {
        *object = PVOID(PMINIPORTTOPOLOGY(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

class CWaveMiniport : public IMiniportWaveCyclic, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CWaveMiniport);

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) {
        *description = const_cast<PPCFILTER_DESCRIPTOR>(&kWaveFilter);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The wave miniport keeps no state and takes nothing from the port or resources.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
              PDMACHANNEL*, PSERVICEGROUP*) {
        return STATUS_NOT_SUPPORTED;
    }
};

STDMETHODIMP_(NTSTATUS) CWaveMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportWaveCyclic)) {
        *object = PVOID(PMINIPORTWAVECYCLIC(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------- adapter

// Creates a port and its miniport, binds them and registers the subdevice. On
// success *port holds a reference the caller releases.
template <class Miniport>
NTSTATUS InstallSubdevice(PDEVICE_OBJECT device, PIRP irp, PWSTR name, REFCLSID portClass,
                          PRESOURCELIST resources, PPORT* port) {
    *port = NULL;
    // Built with no outer unknown; a failed allocation yields NULL.
    Miniport* miniport = new (NonPagedPoolNx, kPoolTag) Miniport(NULL);
    if (!miniport) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUNKNOWN miniportUnknown = PUNKNOWN(static_cast<PMINIPORT>(miniport));
    // This local reference keeps the miniport alive through port Init, which takes its own
    // reference if it binds.
    miniportUnknown->AddRef();
    PPORT newPort = NULL;
    NTSTATUS status = PcNewPort(&newPort, portClass);
    if (NT_SUCCESS(status)) {
        status = newPort->Init(device, irp, miniportUnknown, NULL, resources);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(device, name, newPort);
    }
    // Dropping the local reference leaves the port's as the only one, or frees the miniport when
    // the port never took one.
    miniportUnknown->Release();
    if (!NT_SUCCESS(status)) {
        // On any failure the new port is released, so *port stays NULL.
        if (newPort) {
            newPort->Release();
        }
        return status;
    }
    *port = newPort;
    return STATUS_SUCCESS;
}

// Installs topology, then wave, then connects wave's bridge pin to topology's input; the first
// failure skips the later steps and its status is returned.
NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PAGED_CODE();
    PPORT topology = NULL;
    PPORT wave = NULL;
    NTSTATUS status = InstallSubdevice<CTopologyMiniport>(
        device, irp, const_cast<PWSTR>(L"Topology"), CLSID_PortTopology, resources, &topology);
    if (NT_SUCCESS(status)) {
        status = InstallSubdevice<CWaveMiniport>(device, irp, const_cast<PWSTR>(L"Wave"),
                                                 CLSID_PortWaveCyclic, resources, &wave);
    }
    if (NT_SUCCESS(status)) {
        status =
            PcRegisterPhysicalConnection(device, wave, kWavePinBridge, topology, kTopoPinWaveIn);
    }
    // Local port references are dropped on success and failure alike; PcRegisterSubdevice keeps
    // its own reference.
    if (wave) {
        wave->Release();
    }
    if (topology) {
        topology->Release();
    }
    return status;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PAGED_CODE();
    // Allows up to 4 subdevices and no device extension of its own; StartDevice runs when the
    // device starts.
    return PcAddAdapterDevice(driver, pdo, StartDevice, 4, 0);
}

} // namespace

// Gives the tests direct access to the state the handlers read and write.
TopologyState& Topology() {
    return g_topology;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
}

// Stores the level with no range or channel check, then signals enabled control-change events on
// the volume node; without portEvents the level still changes, silently.
void ChangeVolumeOnDevice(LONG channel, LONG level) {
    g_topology.volume[channel] = level;
    if (g_topology.portEvents) {
        // FALSE with ULONG(-1) marks this as not a pin event; TRUE with kNodeVolume names the
        // node.
        g_topology.portEvents->GenerateEventList(
            const_cast<GUID*>(&KSEVENTSETID_AudioControlChange), KSEVENT_CONTROL_CHANGE, FALSE,
            ULONG(-1), TRUE, kNodeVolume);
    }
}

} // namespace ksadapter
