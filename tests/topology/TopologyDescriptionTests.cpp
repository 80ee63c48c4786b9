// The topology filter's description as a client reads it: pin order, categories and
// names, node types, the connections walked upstream from the output terminals, the
// device graphs that cannot be described, and the terminal-to-pin map.
#include "TopologyFixture.h"

#include "framework/ISubdeviceName.h"
#include "miniports/MiniportTopology.h"

#include "kernel/host/HostRegistry.h"
#include "portcls/host/HostPortCls.h"

namespace topology_test {
namespace {

using Connection = std::tuple<ULONG, ULONG, ULONG, ULONG>;
// F at either end of a connection means a filter pin rather than a node, so {F, 1, F, 2} joins
// filter pin 1 to filter pin 2.
constexpr ULONG F = KSFILTER_NODE;

// Tuples are (from node, from pin, to node, to pin), sorted so the comparison ignores the order
// the filter reports them in. A failed read is reported, and an empty list is compared.
std::vector<Connection> Connections(host::KsFilter& filter) {
    auto read = filter.Connections();
    EXPECT_TRUE(read.ok()) << host::StatusToString(read.status);
    std::vector<Connection> out;
    for (const KSTOPOLOGY_CONNECTION& c : read.value) {
        out.emplace_back(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Expected lists are sorted the same way as Connections' result, so they can be written in any
// order.
std::vector<Connection> Sorted(std::vector<Connection> connections) {
    std::sort(connections.begin(), connections.end());
    return connections;
}

// The streaming terminals come first in reverse HAL order (13, then 10), followed by the physical
// terminals in HAL order (11, then 12). That gives pins 0–3.
TEST_F(TopologyTest, PinsListStreamingTerminalsInReverseThenPhysicalTerminalsInHalOrder) {
    // HAL order: streaming input 10, speaker 11, microphone 12, streaming output 13.
    bench.objects = {
        InputTerminal(10, TERMINAL_KIND_STREAM), OutputTerminal(11, TERMINAL_KIND_SPEAKERS, 10),
        InputTerminal(12, TERMINAL_KIND_MICROPHONE), OutputTerminal(13, TERMINAL_KIND_STREAM, 12)};
    StartAndOpen();
    auto description = filter->Describe();
    ASSERT_TRUE(description.ok()) << host::StatusToString(description.status);
    const auto& pins = description.value.pins;
    ASSERT_EQ(pins.size(), 4u);
    struct Expected {
        KSPIN_DATAFLOW flow;
        GUID category;
    };
    const Expected expected[] = {
        {KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO},     // object 13
        {KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO},      // object 10
        {KSPIN_DATAFLOW_OUT, KSNODETYPE_SPEAKER},   // object 11
        {KSPIN_DATAFLOW_IN, KSNODETYPE_MICROPHONE}, // object 12
    };
    for (size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].dataFlow, expected[i].flow) << "pin " << i;
        ASSERT_TRUE(pins[i].category.has_value()) << "pin " << i;
        EXPECT_EQ(GuidText(*pins[i].category), GuidText(expected[i].category)) << "pin " << i;
        EXPECT_EQ(pins[i].communication, KSPIN_COMMUNICATION_NONE);
        ASSERT_EQ(pins[i].dataRanges.size(), 1u);
        EXPECT_EQ(GuidText(pins[i].dataRanges[0].Header().SubFormat),
                  GuidText(KSDATAFORMAT_SUBTYPE_ANALOG));
    }
    EXPECT_TRUE(description.value.topology.nodes.empty());
    // Terminal to terminal: the speaker plays the streaming input, the streaming output
    // carries the microphone.
    EXPECT_EQ(Connections(*filter), Sorted({{F, 1, F, 2}, {F, 3, F, 0}}));
    std::vector<std::string> categories;
    for (const GUID& category : description.value.topology.categories) {
        categories.push_back(GuidText(category));
    }
    // The filter reports exactly these three categories, in this order.
    EXPECT_EQ(categories,
              (std::vector<std::string>{GuidText(KSCATEGORY_AUDIO), GuidText(KSCATEGORY_TOPOLOGY),
                                        "{CFB907D7-1CEA-41A7-BC2C-DF98221D1A47}"}));
}

// Selector 3 has one source and is reported as a device-specific node. Selector 4 has two sources
// and is reported as a mux.
TEST_F(TopologyTest, ASelectorWithOneSourceIsDeviceSpecificAndWithTwoAMux) {
    // HAL order: input 1, input 2, selector 3 (one source), selector 4 (two), output 5.
    bench.objects = {InputTerminal(1, TERMINAL_KIND_MICROPHONE),
                     InputTerminal(2, TERMINAL_KIND_LINE), Node(3, UAC_OBJECT_TYPE_SELECTOR, {1}),
                     Node(4, UAC_OBJECT_TYPE_SELECTOR, {3, 2}),
                     OutputTerminal(5, TERMINAL_KIND_STREAM, 4)};
    StartAndOpen();
    auto nodes = filter->Nodes();
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes.value.size(), 2u);
    // Nodes run in reverse HAL order: the two-source selector is node 0.
    EXPECT_EQ(GuidText(nodes.value[0]), GuidText(KSNODETYPE_MUX));
    EXPECT_EQ(GuidText(nodes.value[1]), GuidText(KSNODETYPE_DEV_SPECIFIC));
    const PCFILTER_DESCRIPTOR* descriptor = Descriptor();
    ASSERT_NE(descriptor, nullptr);
    // The mux node has no name. The device-specific node is named with its own type GUID.
    EXPECT_EQ(descriptor->Nodes[0].Name, nullptr);
    ASSERT_NE(descriptor->Nodes[1].Name, nullptr);
    EXPECT_EQ(GuidText(*descriptor->Nodes[1].Name), GuidText(KSNODETYPE_DEV_SPECIFIC));
    // Pins: 0 stream output 5, 1 microphone 1, 2 line 2. The i-th source feeds input i + 1.
    EXPECT_EQ(Connections(*filter),
              Sorted({{F, 1, 1, 1}, {1, 0, 0, 1}, {F, 2, 0, 2}, {0, 0, F, 0}}));
}

// The volume feeds two outputs but is walked only once, so its input connection appears once. That
// gives three connections, not four.
TEST_F(TopologyTest, ANodeSharedByTwoOutputsIsConnectedOnce) {
    // One volume feeds both the headphones and the S/PDIF output.
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_VOLUME, {1}),
                     OutputTerminal(3, TERMINAL_KIND_HEADPHONES, 2),
                     OutputTerminal(4, TERMINAL_KIND_SPDIF, 2)};
    StartAndOpen();
    auto connections = filter->Connections();
    ASSERT_TRUE(connections.ok());
    EXPECT_EQ(connections.value.size(), 3u);
    EXPECT_EQ(Connections(*filter), Sorted({{F, 0, 0, 1}, {0, 0, F, 1}, {0, 0, F, 2}}));
}

// In reverse HAL order the mute (object 4) is node 0 and the mixer (object 3) is node 1. Source 1
// goes to mixer input 1 and source 2 to input 2.
TEST_F(TopologyTest, AMixerTakesItsSourcesOnInputsInSourceOrder) {
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM),
                     InputTerminal(2, TERMINAL_KIND_MICROPHONE),
                     Node(3, UAC_OBJECT_TYPE_MIXER, {1, 2}), Node(4, UAC_OBJECT_TYPE_MUTE, {3}),
                     OutputTerminal(5, TERMINAL_KIND_HEADSET, 4)};
    StartAndOpen();
    auto nodes = filter->Nodes();
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(nodes.value.size(), 2u);
    EXPECT_EQ(GuidText(nodes.value[0]), GuidText(KSNODETYPE_MUTE));
    EXPECT_EQ(GuidText(nodes.value[1]), GuidText(KSNODETYPE_SUM));
    // Pins: 0 stream 1, 1 microphone 2, 2 headset 5.
    EXPECT_EQ(Connections(*filter),
              Sorted({{F, 0, 1, 1}, {F, 1, 1, 2}, {1, 0, 0, 1}, {0, 0, F, 2}}));
}

// The walk stops at the unknown id 42, but the start still succeeds and keeps the three
// connections already found. The refused case FirstNodeFedByUnknownId differs: there the first
// node reached is fed by the unknown id.
TEST_F(TopologyTest, AnUnknownSourceBelowTheFirstNodeLeavesTheConnectionsFoundSoFar) {
    // The mixer's second source names no object; the volume above it is still connected.
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM),
                     Node(2, UAC_OBJECT_TYPE_MIXER, {1, 42}), Node(3, UAC_OBJECT_TYPE_VOLUME, {2}),
                     OutputTerminal(4, TERMINAL_KIND_SPEAKERS, 3)};
    StartAndOpen();
    // Nodes: 0 volume, 1 mixer. Pins: 0 stream, 1 speaker.
    EXPECT_EQ(Connections(*filter), Sorted({{F, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 1}}));
}

TEST_F(TopologyTest, NodesTakeTheTypeTableAndNameOfTheirObjectType) {
    ObjectSetup effectA = Node(8, UAC_OBJECT_TYPE_EFFECT, {7});
    // Each effect gets its own GUID, so the expected names show whether each node took the name of
    // its own object.
    effectA.nodeType = {0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
    ObjectSetup effectB = Node(9, UAC_OBJECT_TYPE_EFFECT, {8});
    effectB.nodeType = {0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM),
                     Node(2, UAC_OBJECT_TYPE_BASS, {1}),
                     Node(3, UAC_OBJECT_TYPE_MID, {2}),
                     Node(4, UAC_OBJECT_TYPE_TREBLE, {3}),
                     Node(5, UAC_OBJECT_TYPE_DEVICE_LEVEL, {4}),
                     Node(6, UAC_OBJECT_TYPE_CONNECTOR, {5}),
                     Node(7, UAC_OBJECT_TYPE_AGC, {6}),
                     effectA,
                     effectB,
                     OutputTerminal(10, TERMINAL_KIND_HEADSET, 9)};
    StartAndOpen();
    const PCFILTER_DESCRIPTOR* descriptor = Descriptor();
    ASSERT_NE(descriptor, nullptr);
    ASSERT_EQ(descriptor->NodeCount, 8u);
    struct Expected {
        ULONG id;
        GUID type;
        std::string name; // empty: none
    };
    // Bass, mid and treble share one node type and differ only by name. The AGC node has no name.
    // Objects 2–9 give the eight nodes.
    const Expected expected[] = {
        {2, KSNODETYPE_TONE, GuidText(KSAUDFNAME_BASS)},
        {3, KSNODETYPE_TONE, "{A2CBE478-AE84-49A1-8B72-4AD09B78ED34}"},
        {4, KSNODETYPE_TONE, GuidText(KSAUDFNAME_TREBLE)},
        {5, KSNODETYPE_DEV_SPECIFIC, "{BAE3AD68-0CB6-4A9A-94B5-0BB628C41D7A}"},
        {6, KSNODETYPE_DEV_SPECIFIC, "{0D18F5A4-5721-4A07-92E5-843099FA8FDB}"},
        {7, KSNODETYPE_AGC, ""},
        // Each effect node keeps the name its own object reported.
        {8, KSNODETYPE_DEV_SPECIFIC, GuidText(effectA.nodeType)},
        {9, KSNODETYPE_DEV_SPECIFIC, GuidText(effectB.nodeType)},
    };
    for (const Expected& e : expected) {
        const PCNODE_DESCRIPTOR& node = descriptor->Nodes[NodeOf(e.id)];
        EXPECT_EQ(GuidText(*node.Type), GuidText(e.type)) << "object " << e.id;
        EXPECT_EQ(node.Name ? GuidText(*node.Name) : "", e.name) << "object " << e.id;
        // Every node, whatever its type, must have an automation table.
        EXPECT_NE(node.AutomationTable, nullptr) << "object " << e.id;
    }
}

// Graphs the filter cannot describe: the start fails and no filter is registered.
struct RefusedGraph {
    const char* name;
    std::vector<ObjectSetup> objects;
    // The status Start must return for this graph.
    NTSTATUS status;
};

class RefusedGraphTest : public TopologyTest, public ::testing::WithParamInterface<RefusedGraph> {};

// Start must return the expected status, and the host must list no filters afterwards.
TEST_P(RefusedGraphTest, FailsTheStartAndRegistersNoFilter) {
    bench.objects = GetParam().objects;
    EXPECT_EQ(Start(), GetParam().status);
    EXPECT_TRUE(host::KsClient().Filters().empty()) << "a topology filter was registered";
}

// With faces set to 0, an effect node has no name, which the start refuses.
ObjectSetup WithoutFaces(ObjectSetup setup) {
    setup.faces = 0;
    return setup;
}

ObjectSetup WithoutSources(ObjectSetup setup) {
    // The source given when the terminal was built is removed, so the output terminal has no
    // source at all.
    setup.sources.clear();
    return setup;
}

// Unsupported terminal kinds and object types, and nodes that cannot be named, give
// STATUS_INVALID_PARAMETER. Graph-shape problems give STATUS_UNSUCCESSFUL: no output terminal, a
// cycle, a node that is its own source, a first node or output fed by an unknown id, or an output
// with no source.
INSTANTIATE_TEST_SUITE_P(
    Graphs, RefusedGraphTest,
    ::testing::Values(
        RefusedGraph{
            "NoOutputTerminal",
            {InputTerminal(1, TERMINAL_KIND_MICROPHONE), Node(2, UAC_OBJECT_TYPE_VOLUME, {1})},
            STATUS_UNSUCCESSFUL},
        RefusedGraph{
            "TerminalKind18",
            {InputTerminal(1, TERMINAL_KIND_RECORD), OutputTerminal(2, TERMINAL_KIND_STREAM, 1)},
            STATUS_INVALID_PARAMETER},
        RefusedGraph{"TerminalKind19",
                     {InputTerminal(1, 19), OutputTerminal(2, TERMINAL_KIND_STREAM, 1)},
                     STATUS_INVALID_PARAMETER},
        RefusedGraph{"ObjectType14",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, 14, {1}),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_INVALID_PARAMETER},
        RefusedGraph{"ObjectType21",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, 21, {1}),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_INVALID_PARAMETER},
        RefusedGraph{"ObjectType25",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, 25, {1}),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_INVALID_PARAMETER},
        RefusedGraph{"EffectThatCannotNameItsNode",
                     {InputTerminal(1, TERMINAL_KIND_STREAM),
                      WithoutFaces(Node(2, UAC_OBJECT_TYPE_EFFECT, {1})),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_INVALID_PARAMETER},
        RefusedGraph{"Type24ThatCannotNameItsNode",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_TYPE24, {1}),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_INVALID_PARAMETER},
        RefusedGraph{"SourceCycle",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_VOLUME, {3}),
                      Node(3, UAC_OBJECT_TYPE_MIXER, {1, 2}),
                      OutputTerminal(4, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_UNSUCCESSFUL},
        RefusedGraph{"NodeThatIsItsOwnSource",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_VOLUME, {2}),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_UNSUCCESSFUL},
        RefusedGraph{"FirstNodeFedByUnknownId",
                     {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_VOLUME, {42}),
                      OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)},
                     STATUS_UNSUCCESSFUL},
        RefusedGraph{
            "OutputFedByUnknownId",
            {InputTerminal(1, TERMINAL_KIND_STREAM), OutputTerminal(2, TERMINAL_KIND_SPEAKERS, 42)},
            STATUS_UNSUCCESSFUL},
        RefusedGraph{"OutputWithoutSource",
                     {InputTerminal(1, TERMINAL_KIND_STREAM),
                      WithoutSources(OutputTerminal(2, TERMINAL_KIND_SPEAKERS, 0))},
                     STATUS_UNSUCCESSFUL}),
    [](const ::testing::TestParamInfo<RefusedGraph>& info) { return info.param.name; });

TEST_F(TopologyTest, PinNamesComeFromSettingsPerPinAndOnlyForTheirTerminalType) {
    // Pins: 0 stream, 1 and 2 headphone outputs, 3 headphone input, 4 S/PDIF output,
    // 5 stereo mix.
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM),
                     OutputTerminal(2, TERMINAL_KIND_HEADPHONES, 1),
                     OutputTerminal(3, TERMINAL_KIND_HEADPHONES, 1),
                     InputTerminal(4, TERMINAL_KIND_HEADPHONES),
                     OutputTerminal(5, TERMINAL_KIND_SPDIF, 1),
                     InputTerminal(6, TERMINAL_KIND_STEREO_MIX)};
    // Plug comes first and the registry values are written before StartAndOpen, so the start finds
    // them.
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    const GUID first = {0xAAAA0001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const GUID second = {0xAAAA0002, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // The GUID's in-memory bytes, sizeof(GUID) of them, are stored as the REG_BINARY value.
    auto bytes = [](const GUID& guid) {
        const auto* p = reinterpret_cast<const uint8_t*>(&guid);
        return std::vector<uint8_t>(p, p + sizeof(guid));
    };
    ASSERT_TRUE(
        host::Registry::SetValue(SettingsPath(), "HeadPhoneOutName_01", REG_BINARY, bytes(first)));
    ASSERT_TRUE(
        host::Registry::SetValue(SettingsPath(), "HeadPhoneOutName_02", REG_BINARY, bytes(second)));
    // There is no third headphone output; this value must not land on the headphone input (pin 3).
    ASSERT_TRUE(
        host::Registry::SetValue(SettingsPath(), "HeadPhoneOutName_03", REG_BINARY, bytes(first)));
    StartAndOpen();
    const PCFILTER_DESCRIPTOR* descriptor = Descriptor();
    ASSERT_NE(descriptor, nullptr);
    ASSERT_EQ(descriptor->PinCount, 6u);
    auto name = [&](ULONG pin) {
        const GUID* guid = descriptor->Pins[pin].KsPinDescriptor.Name;
        return guid ? GuidText(*guid) : std::string();
    };
    EXPECT_EQ(name(0), "");
    EXPECT_EQ(name(1), GuidText(first));
    // HeadPhoneOutName_01 names the first headphone output pin and _02 the second, so each pin
    // keeps its own value.
    EXPECT_EQ(name(2), GuidText(second)) << "the second headphone pin renamed the first";
    EXPECT_EQ(name(3), "") << "a headphone input takes no output name";
    // With no setting, the S/PDIF pin and the stereo-mix pin still get fixed names. The stereo-mix
    // pin also gets the analog-connector category.
    EXPECT_EQ(name(4), "{12C15946-BA58-42C1-9F11-8341E2198622}") << "S/PDIF default";
    EXPECT_EQ(name(5), "{8C5716E6-C984-492E-A2FB-1385F2D0F3C9}");
    EXPECT_EQ(GuidText(*descriptor->Pins[5].KsPinDescriptor.Category),
              GuidText(KSNODETYPE_ANALOG_CONNECTOR));
}

TEST_F(TopologyTest, OnAnOlderSystemTheStereoMixPinTakesItsOwnCategoryAndNoName) {
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STEREO_MIX),
                     OutputTerminal(2, TERMINAL_KIND_STREAM, 1)};
    host::SetNtDdiVersion(0x05010000);
    NTSTATUS status = Start();
    // The version is restored before any assertion, so a failed check cannot leave the older
    // version set for later tests.
    host::SetNtDdiVersion(NTDDI_WIN10);
    ASSERT_EQ(status, STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* descriptor = Descriptor();
    ASSERT_NE(descriptor, nullptr);
    // PinOf(1) selects the stereo-mix terminal's pin; on this version it has a different category
    // and no name.
    const KSPIN_DESCRIPTOR& pin = descriptor->Pins[PinOf(1)].KsPinDescriptor;
    EXPECT_EQ(GuidText(*pin.Category), "{00DFF077-96E3-11D2-AC4C-00C04F8EFB68}");
    EXPECT_EQ(pin.Name, nullptr);
}

TEST_F(TopologyTest, ConnectionPinMapsTerminalIdsAndRefusesOtherObjects) {
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_VOLUME, {1}),
                     OutputTerminal(3, TERMINAL_KIND_HEADSET, 2),
                     InputTerminal(4, TERMINAL_KIND_STREAM)};
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The topology miniport is reached through the subdevice registered as "GlobalTopo".
    auto topology = host::PortCls::FindSubdevice(node->Top(), "GlobalTopo");
    ASSERT_TRUE(topology.has_value());
    ISubdeviceName* naming = nullptr;
    ASSERT_EQ(topology->miniport->QueryInterface(IID_ISubdeviceName, (PVOID*)&naming),
              STATUS_SUCCESS);
    struct Case {
        ULONG id;
        NTSTATUS status;
        ULONG pin;
    };
    // Pins: 0 stream 4, 1 stream 1, 2 headset 3.
    const Case cases[] = {{4, STATUS_SUCCESS, 0},
                          {1, STATUS_SUCCESS, 1},
                          {3, STATUS_SUCCESS, 2},
                          {2, STATUS_UNSUCCESSFUL, 0},
                          {99, STATUS_UNSUCCESSFUL, 0}};
    for (const Case& c : cases) {
        // GetConnectionPin reads the object id from `pin` and writes the pin number back into it.
        ULONG pin = c.id;
        EXPECT_EQ(naming->GetConnectionPin(&pin), c.status) << "object " << c.id;
        EXPECT_EQ(pin, c.pin) << "object " << c.id;
    }
    PWSTR name = nullptr;
    ASSERT_EQ(naming->GetSubdeviceName(&name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), u"GlobalTopo");
    EXPECT_EQ(naming->GetSubdeviceName(nullptr), STATUS_INVALID_PARAMETER);
    // This releases the reference that QueryInterface added.
    naming->Release();
}

TEST(TopologyMiniport, DescriptionIsMissingBeforeInitAndInitNeedsAPort) {
    PUNKNOWN unknown = nullptr;
    // No port is given, so GetDescription fails before Init and Init itself is refused.
    ASSERT_EQ(CreateMiniportTopology(&unknown, CLSID_PortTopology, nullptr, NonPagedPoolNx),
              STATUS_SUCCESS);
    PMINIPORTTOPOLOGY miniport = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IMiniportTopology, (PVOID*)&miniport), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR description = nullptr;
    EXPECT_EQ(miniport->GetDescription(&description), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(miniport->Init(unknown, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    PVOID other = nullptr;
    // IPortEvents is refused and the out pointer is left null.
    EXPECT_EQ(unknown->QueryInterface(IID_IPortEvents, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    // Each QueryInterface and the creation each hold one reference, so both are released.
    miniport->Release();
    unknown->Release();
}

} // namespace
} // namespace topology_test
