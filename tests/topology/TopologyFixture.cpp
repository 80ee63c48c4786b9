// The topology bench: test objects, the test HAL and the fixture that starts the driver.
#include "TopologyFixture.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "framework/HalNotify.h"
#include "miniports/MiniportTopology.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "portcls/host/HostPortCls.h"

#include <algorithm>
#include <cstdio>

namespace topology_test {

// Set by TopologyTest::SetUp and cleared in TearDown. The test HAL is built through a creator
// function that takes no context, so its constructor, destructor and ConfigureDevice reach the
// bench through this pointer.
Bench* g_bench = nullptr;

namespace {
const ULONG kObjectTag = host::Pool::Tag("Test");
} // namespace

// A terminal exposes only the terminal face and has no sources. Its kind decides whether PinOf
// treats it as a streaming pin.
ObjectSetup InputTerminal(ULONG id, ULONG kind) {
    ObjectSetup setup;
    setup.id = id;
    setup.type = UAC_OBJECT_TYPE_INPUT_TERMINAL;
    setup.faces = kTerminal;
    setup.kind = kind;
    return setup;
}

// Built from InputTerminal so it gets the same face and kind. Then it takes an output type and
// exactly one source.
ObjectSetup OutputTerminal(ULONG id, ULONG kind, ULONG source) {
    ObjectSetup setup = InputTerminal(id, kind);
    setup.type = UAC_OBJECT_TYPE_OUTPUT_TERMINAL;
    setup.sources = {source};
    return setup;
}

// The faces bits chosen here decide which interfaces NonDelegatingQueryInterface will grant. A
// type not listed keeps no faces, so every face query on it fails.
ObjectSetup Node(ULONG id, ULONG type, std::vector<ULONG> sources) {
    ObjectSetup setup;
    setup.id = id;
    setup.type = type;
    setup.sources = std::move(sources);
    switch (type) {
    case UAC_OBJECT_TYPE_VOLUME:
    case UAC_OBJECT_TYPE_BASS:
    case UAC_OBJECT_TYPE_MID:
    case UAC_OBJECT_TYPE_TREBLE:
    case UAC_OBJECT_TYPE_DEVICE_LEVEL:
        setup.faces = kLevel;
        break;
    case UAC_OBJECT_TYPE_MUTE:
    case UAC_OBJECT_TYPE_AGC:
    case UAC_OBJECT_TYPE_LOUDNESS:
    case UAC_OBJECT_TYPE_DEVICE_SWITCH:
    case UAC_OBJECT_TYPE_SOFT_SWITCH:
        setup.faces = kSwitch;
        break;
    case UAC_OBJECT_TYPE_SELECTOR:
        setup.faces = kSelector;
        break;
    case UAC_OBJECT_TYPE_CONNECTOR:
        setup.faces = kConnector;
        // The first listed value becomes the connector's starting value in the CTestObject
        // constructor.
        setup.connectorValues = {TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADSET};
        break;
    case UAC_OBJECT_TYPE_EFFECT:
        setup.faces = kEffect;
        break;
    case UAC_OBJECT_TYPE_TYPE15:
        setup.faces = kType15;
        setup.connectorValues = {0, 1, 5};
        break;
    case UAC_OBJECT_TYPE_TYPE20:
        setup.faces = kType20;
        break;
    default:
        break;
    }
    return setup;
}

// ---------------------------------------------------------------- CTestObject

CTestObject::CTestObject(const ObjectSetup& s, Journal* journal)
    : CUacObjectImpl<IUacObject>(nullptr, s.id, s.type), setup(s), m_journal(journal) {
    // Each channel starts at level -10 * 65536 with its switch off. channels comes from the setup,
    // so with zero channels every per-channel call fails.
    levels.assign(setup.channels, -10 * 65536);
    switches.assign(setup.channels, 0);
    parameters.assign(setup.parameterCount, 0);
    for (ULONG i = 0; i < setup.parameterCount; ++i) {
        // Each parameter i starts at 100 + i, so three parameters read 100, 101, 102. This lets a
        // test tell which slots were copied.
        parameters[i] = 100 + i;
    }
    // With no connector values the connector reads 0. SetValue then refuses every value, because
    // none is listed.
    connectorValue = setup.connectorValues.empty() ? 0 : setup.connectorValues[0];
    // Each object's mask carries its own id in the low bits, so object 2 reports 0x5A5A0002. A
    // test can see which object's capabilities were returned.
    caps.FeatureMask = 0x5A5A0000 | setup.id;
    caps.StreamFlags = 2;
}

STDMETHODIMP_(NTSTATUS) CTestObject::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    NTSTATUS status = CUacObjectImpl<IUacObject>::NonDelegatingQueryInterface(iid, object);
    // The base class answers first. If it succeeds, or if there is nowhere to store the result,
    // its status is returned unchanged.
    if (NT_SUCCESS(status) || object == nullptr) {
        return status;
    }
    PUNKNOWN face = nullptr;
    unsigned faces = setup.faces;
    if (IsEqualGUID(iid, IID_IUacTerminal) && (faces & kTerminal)) {
        face = static_cast<IUacTerminal*>(this);
    } else if (IsEqualGUID(iid, IID_IUacLevel) && (faces & kLevel)) {
        face = static_cast<IUacLevel*>(this);
    } else if (IsEqualGUID(iid, IID_IUacSwitch) && (faces & kSwitch)) {
        face = static_cast<IUacSwitch*>(this);
    } else if (IsEqualGUID(iid, IID_IUacSelector) && (faces & kSelector)) {
        face = static_cast<IUacSelector*>(this);
    } else if (IsEqualGUID(iid, IID_IUacConnector) && (faces & kConnector)) {
        face = static_cast<IUacConnector*>(this);
    } else if (IsEqualGUID(iid, IID_IUacEffect) && (faces & kEffect)) {
        face = static_cast<IUacEffect*>(this);
    } else if (IsEqualGUID(iid, IID_IUacType15) && (faces & kType15)) {
        face = static_cast<IUacType15*>(this);
    } else if (IsEqualGUID(iid, IID_IUacType20) && (faces & kType20)) {
        face = static_cast<IUacType20*>(this);
    }
    // An interface this object's faces do not include is refused with STATUS_INVALID_PARAMETER.
    if (face == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The caller receives its own reference, as on the base-class path.
    face->AddRef();
    *object = face;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTestObject::GetKind(PULONG kind) {
    *kind = setup.kind;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetKindCount(PULONG count) {
    *count = 1;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetKinds(PULONG kinds) {
    // Exactly one kind is written, which matches the count of 1 that GetKindCount reports.
    kinds[0] = setup.kind;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetKind(ULONG kind) {
    setup.kind = kind;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetJackCount(PULONG count, ULONG) {
    *count = static_cast<ULONG>(setup.jacks.size());
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS)
CTestObject::GetJackDescriptions(ULONG size, PJACK_RECORD jacks, ULONG) {
    // Only whole records that fit in size bytes are copied, capped at the number configured. A
    // size smaller than one record copies nothing and still succeeds.
    size_t n = std::min<size_t>(size / sizeof(JACK_RECORD), setup.jacks.size());
    std::copy_n(setup.jacks.begin(), n, jacks);
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetPinCapabilities(PAUDIO_FEATURE_CAPS capabilities) {
    *capabilities = caps;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTestObject::GetLevel(ULONG channel, PLONG level) {
    // Channels index levels, whose length is setup.channels. Channel 2 on a two-channel object is
    // refused.
    if (channel >= levels.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *level = levels[channel];
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetLevel(ULONG channel, LONG level) {
    if (channel >= levels.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    levels[channel] = level;
    // Each successful set is written to the shared journal, so tests can check what the topology
    // sent to the object.
    Log("SetLevel " + std::to_string(GetId()) + " " + std::to_string(channel) + " " +
        std::to_string(level));
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetRange(PLONG maximum, PLONG minimum, PLONG step) {
    *maximum = setup.maximum;
    *minimum = setup.minimum;
    *step = setup.step;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetChannelCount(PULONG count) {
    *count = setup.channels;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTestObject::GetValue(ULONG channel, PUCHAR value) {
    if (channel >= switches.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    *value = switches[channel];
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetValue(ULONG channel, UCHAR value) {
    if (channel >= switches.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    switches[channel] = value;
    Log("SetSwitch " + std::to_string(GetId()) + " " + std::to_string(channel) + " " +
        std::to_string(value));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTestObject::GetSelection(PULONG value) {
    *value = selection;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetSelection(ULONG value) {
    // Selections are 1-based over the sources. With two sources only 1 and 2 are accepted.
    if (value < 1 || value > setup.sources.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    selection = value;
    Log("SetSelection " + std::to_string(GetId()) + " " + std::to_string(value));
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetInputCount(PULONG count) {
    *count = static_cast<ULONG>(setup.sources.size());
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTestObject::GetValue(PULONG value) {
    *value = connectorValue;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetValueCount(PULONG count) {
    *count = static_cast<ULONG>(setup.connectorValues.size());
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetValues(PULONG values) {
    std::copy(setup.connectorValues.begin(), setup.connectorValues.end(), values);
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetValue(ULONG value) {
    // Only listed connector values are accepted. With values {HEADPHONES, HEADSET}, any other kind
    // is refused.
    if (std::find(setup.connectorValues.begin(), setup.connectorValues.end(), value) ==
        setup.connectorValues.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    connectorValue = value;
    Log("SetConnector " + std::to_string(GetId()) + " " + std::to_string(value));
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTestObject::GetNodeType(GUID* nodeType) {
    *nodeType = setup.nodeType;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetNodeName(GUID* name) {
    *name = setup.nodeType;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetEnable(UCHAR value) {
    enable = value;
    Log("SetEnable " + std::to_string(GetId()) + " " + std::to_string(value));
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetEnable(PUCHAR value) {
    *value = enable;
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetParameterCount(PULONG count) {
    *count = static_cast<ULONG>(parameters.size());
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::GetParameters(ULONG first, ULONG count, PULONG values) {
    // Reads are logged before the range check, so refused reads also appear in the journal.
    Log("GetParameters " + std::to_string(GetId()) + " " + std::to_string(first) + " " +
        std::to_string(count));
    // The sum is taken in 64 bits. Otherwise first = 0xFFFFFFFF with count = 2 would wrap to 1 and
    // pass the check.
    if (uint64_t(first) + count > parameters.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::copy_n(parameters.begin() + first, count, values);
    return STATUS_SUCCESS;
}
STDMETHODIMP_(NTSTATUS) CTestObject::SetParameters(ULONG first, ULONG count, PCULONG values) {
    // Logged before the object's own check: a request the topology should have refused
    // shows up even when the object refuses it too.
    Log("SetParameters " + std::to_string(GetId()) + " " + std::to_string(first) + " " +
        std::to_string(count));
    if (uint64_t(first) + count > parameters.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    std::copy_n(values, count, parameters.begin() + first);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the test HAL

// Its configuration creates the bench's objects; binding is left out, since the
// topology reads the objects as they are.
class CTopologyTestHal : public CAudioHal {
public:
    // Counting live HALs lets TearDown check that the device released its HAL. The pointer lets
    // the fixture send notifications through it.
    CTopologyTestHal() : CAudioHal(nullptr) {
        ++g_bench->halsAlive;
        g_bench->hal = this;
    }
    ~CTopologyTestHal() override {
        --g_bench->halsAlive;
        g_bench->hal = nullptr;
    }

    // For each setup in bench order, an object is created and added to the HAL, then given its
    // sources. The first failure stops the loop, and objects added before it stay in created.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() {
        for (const ObjectSetup& setup : g_bench->objects) {
            auto* object = new (NonPagedPoolNx, kObjectTag) CTestObject(setup, &g_bench->journal);
            if (object == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // The AddRef/Release pair around AddObject drops the local reference whether AddObject
            // succeeds or not.
            object->AddRef();
            NTSTATUS status = AddObject(object);
            object->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
            // A raw pointer is kept for tests that inspect objects directly. It is not an owning
            // reference.
            g_bench->created.push_back(object);
            // Sources are set after the object is added. Setups without sources, such as input
            // terminals, skip this step.
            if (!setup.sources.empty()) {
                status = object->SetSources(static_cast<ULONG>(setup.sources.size()),
                                            setup.sources.data());
                if (!NT_SUCCESS(status)) {
                    return status;
                }
            }
        }
        return STATUS_SUCCESS;
    }
    // Nothing is bound, so every object keeps the state given by its setup.
    STDMETHODIMP_(NTSTATUS) BindObjects() { return STATUS_SUCCESS; }

    // A normal control-change record for objectId is built and sent on the HAL's callback object.
    void Notify(ULONG objectId) { HalNotifyControlChange(m_pCallbackObject, objectId); }
    // The record is passed as is, null included, so tests can send malformed or foreign records.
    void Send(PVOID record) { ExNotifyCallback(m_pCallbackObject, record, nullptr); }
};

namespace {

// The creator returns the IAudioHal face, carrying the one reference that it adds.
NTSTATUS CreateTopologyTestHal(PUNKNOWN* unknown) {
    auto* hal = new (NonPagedPoolNx, kObjectTag) CTopologyTestHal();
    if (hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IAudioHal* face = hal;
    face->AddRef();
    *unknown = face;
    return STATUS_SUCCESS;
}

// The topology suites install no wave filters: the HAL has no stream engines.
NTSTATUS NoWaveMiniport(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG) {
    // Any attempt to create a wave miniport fails.
    return STATUS_NOT_IMPLEMENTED;
}

} // namespace

// ---------------------------------------------------------------- the fixture

void TopologyTest::SetUp() {
    // Each test gets a fresh bench. g_bench must point at it before any HAL can be created.
    bench = Bench{};
    g_bench = &bench;
    // The creators are global. They are restored in TearDown so that other suites get the
    // originals back.
    savedCreators = g_AdapterCreators;
    g_AdapterCreators.CreateAdapterObject = CreateTopologyTestHal;
    g_AdapterCreators.CreateMiniportTopology = CreateMiniportTopology;
    g_AdapterCreators.CreateMiniportWaveCyclic = NoWaveMiniport;
    pnp = std::make_unique<host::PnpManager>();
}

void TopologyTest::TearDown() {
    // The filter and client close before the PnP manager goes away. RunUntilQuiet then lets
    // deferred work finish before the HAL count is checked.
    filter.reset();
    client.reset();
    pnp.reset();
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(bench.halsAlive, 0) << "the HAL outlived its device";
    g_AdapterCreators = savedCreators;
    g_bench = nullptr;
}

NTSTATUS TopologyTest::Plug() {
    // Plug loads the driver, creates one device node with a fixed instance and hardware ID, and
    // adds the device to it.
    NTSTATUS status = pnp->LoadDriver(DriverEntry, "globaltopo", &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    host::DeviceNodeConfig config;
    config.instanceId = "USB\\VID_1234&PID_5678\\0001";
    config.hardwareIds = {"USB\\VID_1234&PID_5678"};
    node = pnp->CreateNode(config);
    if (node == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    return pnp->AddDevice(node, driver);
}

NTSTATUS TopologyTest::Start() {
    // Start plugs the device only if no node exists yet. Calling it after Plug just starts that
    // node.
    if (node == nullptr) {
        NTSTATUS status = Plug();
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return pnp->Start(node);
}

void TopologyTest::StartAndOpen() {
    // ASSERT returns from this void function on failure, leaving client or filter unset for the
    // test body.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    client = std::make_unique<host::KsClient>();
    auto opened = client->Open("GlobalTopo");
    ASSERT_TRUE(opened.ok()) << "opening GlobalTopo: " << host::StatusToString(opened.status);
    filter = std::move(opened.value);
}

std::string TopologyTest::SettingsPath() const {
    // The path uses the node, so it must only be called after Plug has succeeded.
    return node->DriverKeyPath() + "\\Settings";
}

void TopologyTest::NotifyControlChange(ULONG objectId) {
    // The HAL only exists while the device holds it. Before Start or after teardown, the call
    // fails the test rather than dereferencing null.
    ASSERT_NE(bench.hal, nullptr);
    bench.hal->Notify(objectId);
}

// Nodes are the non-terminal, non-clock objects in reverse HAL order; pins the
// streaming terminals in reverse HAL order, then the others in HAL order.
ULONG TopologyTest::NodeOf(ULONG objectId) const {
    // Every object that is not a terminal or clock is inserted at the front, so node numbers run
    // in reverse bench order. For objects 1, 2, 3, 4 this gives nodes [3, 2], NodeOf(2) = 1, and
    // any terminal or unknown id gives ULONG(-1).
    std::vector<ULONG> nodes;
    for (const ObjectSetup& setup : bench.objects) {
        if (setup.type != UAC_OBJECT_TYPE_INPUT_TERMINAL &&
            setup.type != UAC_OBJECT_TYPE_OUTPUT_TERMINAL && setup.type != UAC_OBJECT_TYPE_CLOCK) {
            nodes.insert(nodes.begin(), setup.id);
        }
    }
    auto found = std::find(nodes.begin(), nodes.end(), objectId);
    return found == nodes.end() ? ULONG(-1) : ULONG(found - nodes.begin());
}

ULONG TopologyTest::PinOf(ULONG objectId) const {
    // Pins are terminals that have the terminal face. Streaming terminals come first in reverse
    // bench order, followed by the rest in bench order. In the event suite, stream 1 is pin 0 and
    // headset 4 is pin 1.
    std::vector<ULONG> pins;
    for (const ObjectSetup& setup : bench.objects) {
        if ((setup.type == UAC_OBJECT_TYPE_INPUT_TERMINAL ||
             setup.type == UAC_OBJECT_TYPE_OUTPUT_TERMINAL) &&
            (setup.faces & kTerminal)) {
            if (setup.kind == TERMINAL_KIND_STREAM) {
                pins.insert(pins.begin(), setup.id);
            }
        }
    }
    for (const ObjectSetup& setup : bench.objects) {
        if ((setup.type == UAC_OBJECT_TYPE_INPUT_TERMINAL ||
             setup.type == UAC_OBJECT_TYPE_OUTPUT_TERMINAL) &&
            (setup.faces & kTerminal) && setup.kind != TERMINAL_KIND_STREAM) {
            pins.push_back(setup.id);
        }
    }
    auto found = std::find(pins.begin(), pins.end(), objectId);
    return found == pins.end() ? ULONG(-1) : ULONG(found - pins.begin());
}

void TopologyTest::SendHalRecord(PVOID record) {
    ASSERT_NE(bench.hal, nullptr);
    bench.hal->Send(record);
}

const PCFILTER_DESCRIPTOR* TopologyTest::Descriptor() const {
    std::optional<host::PortClsSubdevice> topology =
        host::PortCls::FindSubdevice(node->Top(), "GlobalTopo");
    // Returns null when no subdevice named GlobalTopo is registered under the device.
    return topology ? topology->descriptor : nullptr;
}

std::string GuidText(const GUID& guid) {
    // The braced, upper-case form takes 38 characters plus the terminator, so 40 bytes leave room.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

} // namespace topology_test
