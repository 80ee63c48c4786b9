// The "GlobalTopo" filter of the started headset as an audio stack sees it through the KS
// client: its pins, nodes and connections, the device's ranges, jack presence following
// the plugs, volume and mute reaching the device and "Settings", and changes made on the
// device raising the control-change event, an output-type change racing the device's
// jack messages. Also the ASIO private interface the start enables, from a user-mode
// caller, and what removal leaves of both.
#include "HalTestSupport.h"

#include "framework/AudioFeatureCaps.h"
#include "framework/DeviceInterfaceClasses.h"
#include "framework/IAsioPrivate.h"
#include "framework/TerminalKind.h"
#include "common/dsp/DspFilterDesign.h"
#include "common/dsp/DspSrcDesign.h"
#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsEvent.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

namespace hal_test {
namespace {

using host::KsTarget;
using sim::BrandedHeadset;

// The headset's pins as the driver orders them: the streaming terminals first, in reverse
// HAL order, then the physical terminals in HAL order (one output pin per output type).
enum HeadsetPin : ULONG {
    kPinCaptureStream, // OT 6
    kPinRenderStream,  // IT 1
    kPinHeadsetOut,    // OT 3, output type 0x0402
    kPinHeadphonesOut, // OT 3, output type 0x0302
    kPinHeadsetIn,     // IT 4
    kPinCount,
};

// The nodes, in reverse HAL order of their objects.
enum HeadsetNode : ULONG {
    kNodeMicAgc,    // FU 5
    kNodeMicVolume, // FU 5
    kNodeMicMute,   // FU 5
    kNodeConnector, // OT 3, the output-type selection
    kNodeEffectB,   // FU 2, vendor control 0x8C
    kNodeEffectA,   // FU 2, vendor control 0x8B
    kNodeVolume,    // FU 2
    kNodeMute,      // FU 2
    kNodeCount,
};

std::string GuidName(const GUID& guid) {
    return host::KsGuidName(guid);
}

// Keeps a value in "Settings" as the driver writes it (REG_BINARY).
template <class T> bool Store(const std::string& path, const std::string& name, const T& value) {
    return host::Registry::SetValue(path, name, REG_BINARY, host::BytesOf(value));
}

// Gives a name GUID its "Name" under MediaCategories, as the driver's INF would.
void NameCategory(const GUID& guid, const std::string& name) {
    ASSERT_TRUE(host::Registry::SetString(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\" +
            host::GuidToString(guid),
        "Name", name));
}

class HeadsetTopologyTest : public HalTest {
protected:
    void TearDown() override {
        CloseFilter();
        HalTest::TearDown();
    }

    // Starts the headset (see StartHeadset) and opens its topology filter.
    void StartAndOpen(std::shared_ptr<BrandedHeadset> device = nullptr,
                      const std::function<void()>& prepare = nullptr) {
        ASSERT_EQ(StartHeadset(std::move(device), prepare), STATUS_SUCCESS);
        client = std::make_unique<host::KsClient>();
        auto opened = client->Open("GlobalTopo");
        ASSERT_TRUE(opened.ok()) << "GlobalTopo: " << host::StatusToString(opened.status);
        filter = std::move(opened.value);
    }

    void CloseFilter() {
        filter.reset();
        client.reset();
    }

    int32_t DeviceValue(uint8_t unit, uint8_t selector, uint8_t channel) {
        std::optional<sim::ControlValue> value = headset->GetControl(unit, selector, channel);
        EXPECT_TRUE(value.has_value()) << "no control " << int(selector) << " on unit " << int(unit)
                                       << " channel " << int(channel);
        return value.has_value() ? value->current : INT32_MIN;
    }

    bool JackConnected(ULONG pin) {
        host::KsResult<std::vector<KSJACK_DESCRIPTION>> jacks = filter->JackDescriptions(pin);
        EXPECT_TRUE(jacks.ok()) << "pin " << pin << ": " << host::StatusToString(jacks.status);
        EXPECT_EQ(jacks.value.size(), 1u) << "pin " << pin;
        return !jacks.value.empty() && jacks.value[0].IsConnected != FALSE;
    }

    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
};

// The pins and nodes found upstream of an output pin, following the connections.
struct Upstream {
    std::set<ULONG> pins;
    std::set<ULONG> nodes;
};

// From a node (any of its inputs) or, with KSFILTER_NODE, from the filter's pin.
Upstream WalkUpstream(const std::vector<KSTOPOLOGY_CONNECTION>& connections, ULONG pin,
                      ULONG node = KSFILTER_NODE) {
    Upstream found;
    std::vector<std::pair<ULONG, ULONG>> pending = {{node, pin}}; // node, pin
    while (!pending.empty()) {
        auto [toNode, toPin] = pending.back();
        pending.pop_back();
        for (const KSTOPOLOGY_CONNECTION& c : connections) {
            bool feeds = c.ToNode == toNode && (toNode != KSFILTER_NODE || c.ToNodePin == toPin);
            if (!feeds) {
                continue;
            }
            if (c.FromNode == KSFILTER_NODE) {
                found.pins.insert(c.FromNodePin);
            } else if (found.nodes.insert(c.FromNode).second) {
                pending.push_back({c.FromNode, 0});
            }
        }
    }
    return found;
}

TEST_F(HeadsetTopologyTest, FilterShowsTheStreamsReversedThenTheHeadsetsPhysicalPins) {
    NameCategory(TOPOLOGY_NODE_CONNECTOR, "Output Type");
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    ASSERT_TRUE(client->FindFilter("GlobalTopo", KSCATEGORY_TOPOLOGY).has_value())
        << "GlobalTopo is not registered as a topology filter";
    host::KsResult<host::KsFilterDescription> description = filter->Describe();
    ASSERT_TRUE(description.ok()) << host::StatusToString(description.status);
    const host::KsFilterDescription& d = description.value;

    struct PinCase {
        const char* name;
        KSPIN_DATAFLOW dataFlow;
        GUID category;
    } pins[] = {
        {"capture stream (OT 6)", KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO},
        {"render stream (IT 1)", KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO},
        {"headset output (OT 3, 0x0402)", KSPIN_DATAFLOW_OUT, KSNODETYPE_HEADSET},
        {"headphones output (OT 3, 0x0302)", KSPIN_DATAFLOW_OUT, KSNODETYPE_HEADPHONES},
        {"headset microphone (IT 4)", KSPIN_DATAFLOW_IN, KSNODETYPE_HEADSET},
    };
    static_assert(std::size(pins) == kPinCount, "pin table and enum disagree");
    ASSERT_EQ(d.pins.size(), std::size(pins)) << host::Dump(d);
    for (ULONG i = 0; i < kPinCount; ++i) {
        SCOPED_TRACE(pins[i].name);
        EXPECT_EQ(d.pins[i].dataFlow, pins[i].dataFlow);
        EXPECT_EQ(d.pins[i].communication, KSPIN_COMMUNICATION_NONE);
        ASSERT_TRUE(d.pins[i].category.has_value());
        EXPECT_EQ(GuidName(*d.pins[i].category), GuidName(pins[i].category));
        ASSERT_EQ(d.pins[i].dataRanges.size(), 1u);
        EXPECT_EQ(GuidName(d.pins[i].dataRanges[0].Header().SubFormat),
                  GuidName(KSDATAFORMAT_SUBTYPE_ANALOG));
    }

    struct NodeCase {
        const char* name;
        GUID type;
    } nodes[] = {
        {"microphone AGC", KSNODETYPE_AGC},
        {"microphone volume", KSNODETYPE_VOLUME},
        {"microphone mute", KSNODETYPE_MUTE},
        {"output-type connector", KSNODETYPE_DEV_SPECIFIC},
        {"vendor control 0x8C", KSNODETYPE_DEV_SPECIFIC},
        {"vendor control 0x8B", KSNODETYPE_DEV_SPECIFIC},
        {"volume", KSNODETYPE_VOLUME},
        {"mute", KSNODETYPE_MUTE},
    };
    static_assert(std::size(nodes) == kNodeCount, "node table and enum disagree");
    ASSERT_EQ(d.topology.nodes.size(), std::size(nodes)) << host::Dump(d);
    for (ULONG i = 0; i < kNodeCount; ++i) {
        EXPECT_EQ(GuidName(d.topology.nodes[i]), GuidName(nodes[i].type)) << nodes[i].name;
    }
    EXPECT_EQ(d.topology.nodeNames[kNodeConnector].value_or("<none>"), "Output Type");

    // The streaming pins are the ones wired to the engines' wave filters.
    struct WireCase {
        ULONG pin;
        const char* wave;
    } wires[] = {{kPinCaptureStream, "HeadSetIn00Wave"}, {kPinRenderStream, "HeadSetOut00Wave"}};
    for (const WireCase& wire : wires) {
        ASSERT_TRUE(d.pins[wire.pin].physicalConnection.has_value()) << wire.wave;
        EXPECT_EQ(d.pins[wire.pin].physicalConnection->filterName, wire.wave);
    }
    for (ULONG pin : {kPinHeadsetOut, kPinHeadphonesOut, kPinHeadsetIn}) {
        EXPECT_FALSE(d.pins[pin].physicalConnection.has_value()) << "bridge pin " << pin;
    }
    // The output pins carry the capability record the chip registers gave (register A
    // 0x0E: the full mask, ASIO-capable).
    for (ULONG pin : {kPinHeadsetOut, kPinHeadphonesOut}) {
        host::KsResult<AUDIO_FEATURE_CAPS> caps =
            filter->GetValue<AUDIO_FEATURE_CAPS>(KSPROPSETID_PinFeatureCaps, 1, KsTarget::Pin(pin));
        ASSERT_TRUE(caps.ok()) << "pin " << pin << ": " << host::StatusToString(caps.status);
        EXPECT_EQ(caps.value.FeatureMask, 0x3E087u) << "pin " << pin;
        EXPECT_EQ(caps.value.StreamFlags, ULONG(AUDIO_STREAM_FLAG_ASIO)) << "pin " << pin;
    }

    // Each output pin is fed by the path its device path describes, and nothing else.
    struct PathCase {
        ULONG output;
        std::set<ULONG> pins;
        std::set<ULONG> nodes;
    } paths[] = {
        {kPinHeadsetOut,
         {kPinRenderStream},
         {kNodeConnector, kNodeEffectA, kNodeEffectB, kNodeVolume, kNodeMute}},
        {kPinHeadphonesOut,
         {kPinRenderStream},
         {kNodeConnector, kNodeEffectA, kNodeEffectB, kNodeVolume, kNodeMute}},
        {kPinCaptureStream, {kPinHeadsetIn}, {kNodeMicAgc, kNodeMicVolume, kNodeMicMute}},
    };
    for (const PathCase& path : paths) {
        SCOPED_TRACE(testing::Message() << "upstream of pin " << path.output);
        Upstream found = WalkUpstream(d.topology.connections, path.output);
        EXPECT_EQ(found.pins, path.pins) << host::Dump(d);
        EXPECT_EQ(found.nodes, path.nodes) << host::Dump(d);
    }
    // No connection twice.
    std::set<std::tuple<ULONG, ULONG, ULONG, ULONG>> distinct;
    for (const KSTOPOLOGY_CONNECTION& c : d.topology.connections) {
        EXPECT_TRUE(distinct.insert({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin}).second)
            << "connection listed twice: " << c.FromNode << "/" << c.FromNodePin << " -> "
            << c.ToNode << "/" << c.ToNodePin;
    }
}

// Which output type is current decides the connector's value and the type the device
// plays to; both output types keep their pins whatever is selected.
TEST_F(HeadsetTopologyTest, ConnectorFollowsTheOutputTypeAndSwitchesTheDevice) {
    struct Case {
        const char* name;
        bool storeHeadphones; // "UACUnit03" in "Settings" names the headphones kind
        ULONG kind;
        uint16_t deviceType;
        ULONG otherKind;
        uint16_t otherType;
        const char* otherVolumeName; // where the other type keeps its left volume
    } cases[] = {
        {"headset by default", false, TERMINAL_KIND_HEADSET, BrandedHeadset::kTypeHeadset,
         TERMINAL_KIND_HEADPHONES, BrandedHeadset::kTypeHeadphones, "Unit02_ 2_0"},
        {"headphones kept from an earlier run", true, TERMINAL_KIND_HEADPHONES,
         BrandedHeadset::kTypeHeadphones, TERMINAL_KIND_HEADSET, BrandedHeadset::kTypeHeadset,
         "Unit02_14_0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartAndOpen(nullptr, [&] {
            if (c.storeHeadphones) {
                ASSERT_TRUE(host::Registry::SetDword(SettingsPath(), "UACUnit03",
                                                     TERMINAL_KIND_HEADPHONES));
            }
        }));
        auto pins = filter->PinCount();
        ASSERT_TRUE(pins.ok());
        EXPECT_EQ(pins.value, ULONG(kPinCount));
        EXPECT_EQ(GuidName(filter->PinCategory(kPinHeadsetOut).value),
                  GuidName(KSNODETYPE_HEADSET));
        EXPECT_EQ(GuidName(filter->PinCategory(kPinHeadphonesOut).value),
                  GuidName(KSNODETYPE_HEADPHONES));

        auto values =
            filter->GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1, KsTarget::Node(kNodeConnector));
        ASSERT_TRUE(values.ok()) << host::StatusToString(values.status);
        EXPECT_EQ(values.value,
                  (std::vector<ULONG>{TERMINAL_KIND_HEADSET, TERMINAL_KIND_HEADPHONES}));
        auto current = filter->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2,
                                               KsTarget::Node(kNodeConnector));
        ASSERT_TRUE(current.ok()) << host::StatusToString(current.status);
        EXPECT_EQ(current.value, c.kind);
        EXPECT_EQ(headset->CurrentOutputType(BrandedHeadset::kHeadsetOutputTerminal), c.deviceType);

        // Selecting the other type through KS switches the device.
        EXPECT_EQ(filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                   KsTarget::Node(kNodeConnector), c.otherKind),
                  STATUS_SUCCESS);
        EXPECT_EQ(headset->CurrentOutputType(BrandedHeadset::kHeadsetOutputTerminal), c.otherType);
        current = filter->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2,
                                          KsTarget::Node(kNodeConnector));
        EXPECT_EQ(current.value, c.otherKind);
        // The volume set now is kept under the type now selected.
        ASSERT_EQ(filter->SetVolume(kNodeVolume, 0, -15 * kDb), STATUS_SUCCESS);
        EXPECT_EQ(StoredLong(SettingsPath(), c.otherVolumeName), -15 * kDb);

        const std::string settings = SettingsPath();
        CloseFilter();
        bus->Unplug(port);
        host::Clock::RunUntilQuiet();
        host::Registry::DeleteKey(settings);
    }
}

TEST_F(HeadsetTopologyTest, LevelAndSwitchNodesReportTheDevicesRanges) {
    // Ranges no default would give: the driver must have read them from the device.
    auto device = std::make_shared<BrandedHeadset>();
    for (uint8_t channel : {1, 2}) {
        ASSERT_TRUE(device->SetRange(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume,
                                     channel, -60 * kWireDb, 6 * kWireDb, kWireDb / 4));
    }
    ASSERT_TRUE(device->SetRange(BrandedHeadset::kCaptureFeatureUnit, sim::uac1::kVolume, 0,
                                 -20 * kWireDb, 20 * kWireDb, kWireDb));
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(device));
    struct Case {
        const char* name;
        ULONG node;
        ULONG id;
        size_t channels;
        LONG minimum;
        LONG maximum;
        ULONG step;
    } cases[] = {
        {"volume", kNodeVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, -60 * kDb, 6 * kDb, kDb / 4},
        {"microphone volume", kNodeMicVolume, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, -20 * kDb, 20 * kDb,
         kDb},
        {"mute", kNodeMute, KSPROPERTY_AUDIO_MUTE, 1, 0, 1, 1},
        {"microphone mute", kNodeMicMute, KSPROPERTY_AUDIO_MUTE, 1, 0, 1, 1},
        {"microphone AGC", kNodeMicAgc, KSPROPERTY_AUDIO_AGC, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::KsResult<host::KsLongRanges> ranges =
            filter->LongRanges(KSPROPSETID_Audio, c.id, KsTarget::Node(c.node));
        ASSERT_TRUE(ranges.ok()) << host::StatusToString(ranges.status);
        EXPECT_EQ(ranges.value.membersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        ASSERT_EQ(ranges.value.ranges.size(), c.channels);
        for (const KSPROPERTY_STEPPING_LONG& range : ranges.value.ranges) {
            EXPECT_EQ(range.Bounds.SignedMinimum, c.minimum);
            EXPECT_EQ(range.Bounds.SignedMaximum, c.maximum);
            EXPECT_EQ(range.SteppingDelta, c.step);
        }
    }
}

TEST_F(HeadsetTopologyTest, JackPresenceFollowsThePlugsThroughTheStatusInterrupt) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    // Each physical pin shows the one jack the device lists for its type: channels,
    // colour (from the device's colour index), 3.5 mm, front; all plugged in. The
    // headphones type is not selected, so its jack reads as unplugged.
    struct JackCase {
        ULONG pin;
        ULONG channels;
        ULONG color;
        BOOL connected;
    } jackCases[] = {
        {kPinHeadsetOut, 0x3, 0x000000, TRUE},     // black
        {kPinHeadphonesOut, 0x3, 0x00FF00, FALSE}, // green
        {kPinHeadsetIn, 0x4, 0xFF0080, TRUE},      // pink
    };
    for (const JackCase& c : jackCases) {
        SCOPED_TRACE(testing::Message() << "pin " << c.pin);
        host::KsResult<std::vector<KSJACK_DESCRIPTION>> jacks = filter->JackDescriptions(c.pin);
        ASSERT_TRUE(jacks.ok()) << host::StatusToString(jacks.status);
        ASSERT_EQ(jacks.value.size(), 1u);
        const KSJACK_DESCRIPTION& jack = jacks.value[0];
        EXPECT_EQ(jack.ChannelMapping, c.channels);
        EXPECT_EQ(jack.Color, c.color);
        EXPECT_EQ(jack.ConnectionType, eConnType3Point5mm);
        EXPECT_EQ(jack.GeoLocation, eGeoLocFront);
        EXPECT_EQ(jack.IsConnected, c.connected);
        host::KsResult<std::vector<KSJACK_DESCRIPTION2>> second = filter->JackDescriptions2(c.pin);
        ASSERT_TRUE(second.ok()) << host::StatusToString(second.status);
        ASSERT_EQ(second.value.size(), 1u);
        EXPECT_EQ(second.value[0].JackCapabilities, ULONG(JACKDESC2_PRESENCE_DETECT_CAPABILITY));
    }
    // A streaming pin has no jack.
    EXPECT_EQ(filter->JackDescriptions(kPinRenderStream).status, STATUS_INVALID_DEVICE_REQUEST);

    struct Step {
        const char* name;
        std::function<bool()> act;
        bool headsetOut;
        bool headsetIn;
    } steps[] = {
        {"the output's plug pulled",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetOutputTerminal, false); },
         false, true},
        {"the output's plug back",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetOutputTerminal, true); },
         true, true},
        {"both channels of the output's jack out",
         [&] { return headset->UnplugJack(BrandedHeadset::kHeadsetOutputTerminal, 0x3); }, false,
         true},
        {"both channels back in",
         [&] { return headset->PlugJack(BrandedHeadset::kHeadsetOutputTerminal, 0x3); }, true,
         true},
        {"the microphone's plug pulled",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetInputTerminal, false); },
         true, false},
        {"the microphone's plug back",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetInputTerminal, true); }, true,
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.act());
        Settle();
        EXPECT_EQ(JackConnected(kPinHeadsetOut), step.headsetOut);
        EXPECT_EQ(JackConnected(kPinHeadsetIn), step.headsetIn);
    }
}

TEST_F(HeadsetTopologyTest, VolumeAndMuteSetThroughKsReachTheDeviceAndSettings) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    const std::string settings = SettingsPath();
    // KS channel 0 is the device's channel 1; values kept under the headset type (14).
    struct Case {
        ULONG channel;
        LONG level;
        uint8_t deviceChannel;
        const char* valueName;
    } cases[] = {
        {0, -20 * kDb, 1, "Unit02_14_0"},
        {1, -6 * kDb - kDb / 2, 2, "Unit02_14_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueName);
        ASSERT_EQ(filter->SetVolume(kNodeVolume, LONG(c.channel), c.level), STATUS_SUCCESS);
        EXPECT_EQ(
            DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, c.deviceChannel),
            c.level / (kDb / kWireDb));
        EXPECT_EQ(StoredLong(settings, c.valueName), c.level);
        EXPECT_EQ(filter->Volume(kNodeVolume, LONG(c.channel)).value, c.level);
    }
    // A channel the volume does not have is refused and reaches nothing.
    headset->ClearControlLog();
    EXPECT_FALSE(NT_SUCCESS(filter->SetVolume(kNodeVolume, 2, -3 * kDb)));
    EXPECT_TRUE(headset->ControlLog().empty()) << "a request went to the device";

    ASSERT_EQ(filter->SetMute(kNodeMute, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kMute, 0), 1);
    std::optional<host::RegistryValue> mute = host::Registry::GetValue(settings, "Unit01_14_0");
    ASSERT_TRUE(mute.has_value()) << "no mute kept in Settings";
    ASSERT_FALSE(mute->data.empty());
    EXPECT_EQ(mute->data[0], 1);
    EXPECT_EQ(filter->Mute(kNodeMute, 0).value, true);
}

TEST_F(HeadsetTopologyTest, ChangeMadeOnTheDeviceRaisesTheControlChangeEventOfItsNode) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    Settle(); // the status thread's first refresh
    auto volumeEvent = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KsTarget::Node(kNodeVolume));
    auto micEvent = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                        KsTarget::Node(kNodeMicVolume));
    ASSERT_TRUE(volumeEvent.ok()) << host::StatusToString(volumeEvent.status);
    ASSERT_TRUE(micEvent.ok()) << host::StatusToString(micEvent.status);
    ASSERT_FALSE(volumeEvent.value->Signalled());

    // Both channels move, the second with the status interrupt.
    const int32_t wire = -20 * kWireDb;
    ASSERT_TRUE(
        headset->SetControl(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1, wire));
    ASSERT_TRUE(headset->ChangeControlOnDevice(BrandedHeadset::kRenderFeatureUnit,
                                               sim::uac1::kVolume, 2, wire));
    Settle();
    EXPECT_TRUE(volumeEvent.value->Signalled()) << "no control-change event on the volume node";
    EXPECT_FALSE(micEvent.value->Signalled()) << "the microphone's volume did not change";
    EXPECT_EQ(filter->Volume(kNodeVolume, 0).value, -20 * kDb);
    EXPECT_EQ(filter->Volume(kNodeVolume, 1).value, -20 * kDb);

    volumeEvent.value->Reset();
    ASSERT_TRUE(headset->ChangeControlOnDevice(BrandedHeadset::kCaptureFeatureUnit,
                                               sim::uac1::kVolume, 0, 12 * kWireDb));
    Settle();
    EXPECT_TRUE(micEvent.value->Signalled()) << "no control-change event on the microphone";
    EXPECT_FALSE(volumeEvent.value->Signalled());
    EXPECT_EQ(filter->Volume(kNodeMicVolume, 0).value, 12 * kDb);
}

// The interface a user-mode ASIO driver opens: enabled by the start, answering, disabled
// by the removal, and there again for the next headset.
TEST_F(HeadsetTopologyTest, AsioInterfaceIsEnabledAnswersAUserModeCallerAndGoesWithRemoval) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = node->Pdo();
    auto asioInterface = [&]() -> std::optional<host::DeviceInterface> {
        for (const host::DeviceInterface& entry :
             host::DeviceInterfaces(GUID_DEVINTERFACE_ASIO_PRIVATE)) {
            if (entry.pdo == pdo) {
                return entry;
            }
        }
        return std::nullopt;
    };
    std::optional<host::DeviceInterface> asio = asioInterface();
    ASSERT_TRUE(asio.has_value()) << "no ASIO interface registered for the headset";
    EXPECT_TRUE(asio->enabled);
    const std::string link = asio->symbolicLink;

    {
        host::UserProcess process;
        host::OpenResult opened = process.Open(link);
        ASSERT_EQ(opened.status, STATUS_SUCCESS) << "opening " << link;
        host::IoctlResult size =
            process.DeviceIoControl(opened.handle, IOCTL_ASIO_GET_DRIVER_NAME, {}, 0);
        EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(size.information, sizeof("TAVORIN GAMING HEADSET"));
        host::IoctlResult name = process.DeviceIoControl(opened.handle, IOCTL_ASIO_GET_DRIVER_NAME,
                                                         {}, ULONG(size.information));
        EXPECT_EQ(name.status, STATUS_SUCCESS);
        EXPECT_EQ(std::string(name.output.begin(), name.output.end()),
                  std::string("TAVORIN GAMING HEADSET") + '\0');
        // The headset's two engines: stereo out, mono in.
        host::IoctlResult counts =
            process.DeviceIoControl(opened.handle, IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, 16);
        ASSERT_EQ(counts.status, STATUS_SUCCESS);
        ASSERT_EQ(counts.output.size(), 16u);
        ULONG values[4] = {};
        std::memcpy(values, counts.output.data(), sizeof(values));
        EXPECT_EQ(values[0], 2u) << "ASIO engines";
        EXPECT_EQ(values[1], 2u) << "output channels";
        EXPECT_EQ(values[2], 1u) << "input channels";
        EXPECT_EQ(process.Close(opened.handle), STATUS_SUCCESS);
    }

    ASSERT_EQ(pnp->Remove(node), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    asio = asioInterface();
    EXPECT_TRUE(!asio.has_value() || !asio->enabled) << "the ASIO interface outlived removal";
    host::UserProcess late;
    EXPECT_EQ(late.Open(link).status, STATUS_OBJECT_NAME_NOT_FOUND)
        << "the ASIO interface still opens after removal";

    // The next headset started after the removal gets its own interface, which answers.
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    pdo = node->Pdo();
    asio = asioInterface();
    ASSERT_TRUE(asio.has_value() && asio->enabled) << "no ASIO interface after a second start";
    host::OpenResult again = late.Open(asio->symbolicLink);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(late.DeviceIoControl(again.handle, IOCTL_ASIO_GET_DRIVER_NAME, {}, 0).status,
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(late.Close(again.handle), STATUS_SUCCESS);
}

// Surprise removal takes the topology filter away; the next start brings it back whole,
// with the level set before the removal.
TEST_F(HeadsetTopologyTest, FilterGoesWithTheHeadsetAndComesBackOnTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    ASSERT_EQ(filter->SetVolume(kNodeVolume, 0, -25 * kDb), STATUS_SUCCESS);
    CloseFilter();
    bus->Unplug(port);
    host::Clock::RunUntilQuiet();
    host::KsClient probe;
    EXPECT_FALSE(probe.FindFilter("GlobalTopo").has_value()) << "GlobalTopo outlived the device";

    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    EXPECT_EQ(filter->PinCount().value, ULONG(kPinCount));
    // The level set before the removal is kept and sent to the device that came back.
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1),
              -25 * kWireDb);
    EXPECT_EQ(filter->Volume(kNodeVolume, 0).value, -25 * kDb);
    ASSERT_EQ(filter->SetVolume(kNodeVolume, 0, -30 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1), -30 * kWireDb)
        << "the new device did not get the volume";
}

// A level kept in "Settings" from an earlier run is what the start sends to the device and
// what KS reads, whatever the device held.
TEST_F(HeadsetTopologyTest, VolumeKeptInSettingsIsSentAtStartAndShownThroughKs) {
    auto device = std::make_shared<BrandedHeadset>();
    ASSERT_TRUE(device->SetControl(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1,
                                   -40 * kWireDb));
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(
        device, [&] { ASSERT_TRUE(Store(SettingsPath(), "Unit02_14_0", LONG(-7 * kDb))); }));
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1), -7 * kWireDb);
    EXPECT_EQ(filter->Volume(kNodeVolume, 0).value, -7 * kDb);
}

// Pin names read from "Settings" name each pin on its own (through MediaCategories);
// a pin without a value keeps no name.
TEST_F(HeadsetTopologyTest, PinNamesFromSettingsNameEachHeadsetPinOnItsOwn) {
    const GUID outName = {0x6B1A2C01, 0x0001, 0x4C1E, {0x90, 0x11, 0, 0, 0, 0, 0, 1}};
    const GUID inName = {0x6B1A2C01, 0x0002, 0x4C1E, {0x90, 0x11, 0, 0, 0, 0, 0, 2}};
    NameCategory(outName, "Game Headset Out");
    NameCategory(inName, "Game Headset Mic");
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(nullptr, [&] {
        ASSERT_TRUE(Store(SettingsPath(), "HeadSetOutName_02", outName));
        ASSERT_TRUE(Store(SettingsPath(), "HeadSetInName_04", inName));
    }));
    EXPECT_EQ(filter->PinName(kPinHeadsetOut).value, "Game Headset Out");
    EXPECT_EQ(filter->PinName(kPinHeadsetIn).value, "Game Headset Mic");
    EXPECT_FALSE(filter->PinName(kPinHeadphonesOut).ok()) << "the headphones pin has no name";
}

// The device switching to headphones by itself (a status interrupt naming the terminal):
// the connector shows it and keeps it, the volume loads and sends the level kept for
// headphones and raises its node's event, and the jacks follow the selected type.
TEST_F(HeadsetTopologyTest, OutputTypeSwitchedOnTheDeviceShowsOnTheConnectorAndReloadsTheVolume) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(nullptr, [&] {
        for (const char* name : {"Unit02_ 2_0", "Unit02_ 2_1"}) {
            ASSERT_TRUE(Store(SettingsPath(), name, LONG(-18 * kDb)));
        }
    }));
    Settle();
    auto volumeEvent = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KsTarget::Node(kNodeVolume));
    ASSERT_TRUE(volumeEvent.ok()) << host::StatusToString(volumeEvent.status);
    ASSERT_NE(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1),
              -18 * kWireDb);
    ASSERT_TRUE(JackConnected(kPinHeadsetOut));

    ASSERT_TRUE(headset->ChangeOutputTypeOnDevice(BrandedHeadset::kHeadsetOutputTerminal,
                                                  BrandedHeadset::kTypeHeadphones));
    Settle();
    auto current =
        filter->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2, KsTarget::Node(kNodeConnector));
    ASSERT_TRUE(current.ok()) << host::StatusToString(current.status);
    EXPECT_EQ(current.value, ULONG(TERMINAL_KIND_HEADPHONES));
    std::optional<host::RegistryValue> stored =
        host::Registry::GetValue(SettingsPath(), "UACUnit03");
    ASSERT_TRUE(stored.has_value() && stored->data.size() == sizeof(ULONG));
    EXPECT_EQ(stored->data[0], TERMINAL_KIND_HEADPHONES) << "the new type is not kept";

    EXPECT_TRUE(volumeEvent.value->Signalled()) << "the volume reloaded without an event";
    for (uint8_t channel : {1, 2}) {
        EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, channel),
                  -18 * kWireDb)
            << "channel " << int(channel);
    }
    EXPECT_EQ(filter->Volume(kNodeVolume, 0).value, -18 * kDb);
    EXPECT_FALSE(JackConnected(kPinHeadsetOut)) << "the headset type is no longer selected";
    EXPECT_TRUE(JackConnected(kPinHeadphonesOut));
}

// The resampler tables depend on no stream and no device: the driver designs them once
// for every wave filter, and the engines keep them while their filters are made again.
// With the microphone's filter gone, the headset's is re-created for another output type,
// removed with its plug, and installed again; none of this designs anything, and the
// design goes with the device.
TEST_F(HeadsetTopologyTest, WaveFiltersMadeAgainDesignNoResamplerTables) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    Settle();
    EXPECT_EQ(1u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "one design for both filters";
    const uint64_t designs = host::Pool::TotalCount(DSP_SRC_DESIGN_TAG);
    const LONG filters = DspFilterDesignCount();
    host::KsClient client;
    struct Step {
        const char* name;
        std::function<bool()> act;
        const char* renderFilter; // null when the output has none
        bool captureFilter;
    } steps[] = {
        {"the microphone's plug pulled",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetInputTerminal, false); },
         "HeadSetOut00Wave", false},
        {"headphones chosen on the device",
         [&] {
             return headset->ChangeOutputTypeOnDevice(BrandedHeadset::kHeadsetOutputTerminal,
                                                      BrandedHeadset::kTypeHeadphones);
         },
         "HPOut00Wave", false},
        {"the headphones' plug pulled",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetOutputTerminal, false); },
         nullptr, false},
        {"the headphones' plug back",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetOutputTerminal, true); },
         "HPOut00Wave", false},
        {"the microphone's plug back",
         [&] { return headset->SetJackPlugged(BrandedHeadset::kHeadsetInputTerminal, true); },
         "HPOut00Wave", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.act());
        Settle();
        std::set<std::string> waves;
        for (const host::KsFilterEntry& entry : client.Filters()) {
            waves.insert(entry.name);
        }
        EXPECT_EQ(step.renderFilter != nullptr && waves.count(step.renderFilter) == 1,
                  step.renderFilter != nullptr);
        EXPECT_EQ(waves.count("HeadSetIn00Wave") == 1, step.captureFilter);
        EXPECT_EQ(filters, DspFilterDesignCount()) << "a filter made again designed tables";
        EXPECT_EQ(designs, host::Pool::TotalCount(DSP_SRC_DESIGN_TAG));
    }
    CloseFilter();
    bus->Unplug(port);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "the design outlived the device";
}

// Each stream engine's wave filter, once: as many "...Wave" filters as engines, each
// registered under its engine's current name.
void ExpectOneWaveFilterPerEngine(const host::KsClient& client, CUsbHalUac1* hal) {
    std::multiset<std::string> waves;
    for (const host::KsFilterEntry& entry : client.Filters()) {
        if (entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, "Wave") == 0) {
            waves.insert(entry.name);
        }
    }
    ULONG engines = hal->GetStreamEngineCount();
    EXPECT_EQ(waves.size(), size_t(engines)) << "wave filters registered: " << waves.size();
    for (ULONG index = 0; index < engines; ++index) {
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(hal->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        WCHAR name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
        ASSERT_EQ(engine->GetName(name), STATUS_SUCCESS);
        std::string wave;
        for (const WCHAR* c = name; *c != 0; ++c) {
            wave.push_back(char(*c));
        }
        wave += "Wave";
        EXPECT_EQ(waves.count(wave), 1u) << "engine " << index << ": " << wave;
    }
}

// A KS output-type change and a jack interrupt from the device, arriving together, both
// re-create the wave filters (the first under the new type's name, the second as the
// jacks say). Round after round, every engine ends with exactly one filter under its
// current name, and none is released twice (the pool and the verifier would say).
TEST_F(HeadsetTopologyTest, OutputTypeChangeRacingAJackInterruptLeavesOneWaveFilterPerEngine) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    Settle();
    ASSERT_NO_FATAL_FAILURE(ExpectOneWaveFilterPerEngine(*client, Hal()));
    const ULONG kinds[] = {TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADSET};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The interrupts are taken while the change waits for its first request to the
        // device, so that the status thread and this one re-create at the same time.
        for (int message = 0; message < 3; ++message) {
            headset->SendStatusInterrupt(BrandedHeadset::kHeadsetOutputTerminal);
        }
        ASSERT_EQ(filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                   KsTarget::Node(kNodeConnector), kinds[round % 2]),
                  STATUS_SUCCESS);
        Settle();
        ASSERT_NO_FATAL_FAILURE(ExpectOneWaveFilterPerEngine(*client, Hal()));
    }
}

// The feature unit's two vendor controls are two effect nodes: enabling one through KS
// switches that control on the device and no other.
TEST_F(HeadsetTopologyTest, VendorControlNodesSwitchTheirOwnControlOnTheDevice) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    struct Case {
        ULONG node;
        uint8_t selector;
        uint8_t other;
    } cases[] = {
        {kNodeEffectA, BrandedHeadset::kVendorControlA, BrandedHeadset::kVendorControlB},
        {kNodeEffectB, BrandedHeadset::kVendorControlB, BrandedHeadset::kVendorControlA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "node " << c.node);
        ASSERT_EQ(filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                   KsTarget::Node(c.node), ULONG(1)),
                  STATUS_SUCCESS);
        EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, c.selector, 0), 1);
        EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, c.other, 0), 0);
        auto enabled = filter->GetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                               KsTarget::Node(c.node));
        ASSERT_TRUE(enabled.ok()) << host::StatusToString(enabled.status);
        EXPECT_EQ(enabled.value & 0xFF, 1u);
        ASSERT_EQ(filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                   KsTarget::Node(c.node), ULONG(0)),
                  STATUS_SUCCESS);
        EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, c.selector, 0), 0);
    }
}

// A sidetone mixer mixes the microphone into the output in front of the output's feature
// unit (IT 1 and FU 8 <- IT 4 -> MU 7 -> FU 2 -> OT 3). The render wave filter bridges
// to the render stream's pin, the capture wave filter to the capture stream's; the
// output's volume lies on the render stream's path after the mixer and drives FU 2, and
// the sidetone unit is its own volume and mute, fed by the microphone's pin into the
// mixer, driving FU 8 alone.
TEST_F(HeadsetTopologyTest, SidetoneMixerKeepsTheRenderStreamOnTheOutputsPath) {
    ASSERT_NO_FATAL_FAILURE(
        StartAndOpen(std::make_shared<BrandedHeadset>(BrandedHeadset::MakeSidetoneDescriptors())));
    host::KsResult<host::KsFilterDescription> description = filter->Describe();
    ASSERT_TRUE(description.ok()) << host::StatusToString(description.status);
    const host::KsFilterDescription& d = description.value;
    ASSERT_EQ(d.pins.size(), size_t(kPinCount)) << host::Dump(d);

    // The pins by role (this headset lists the microphone first, so their order differs
    // from the plain headset's): the first of each direction and category.
    auto findPin = [&d](KSPIN_DATAFLOW flow, const GUID& category) {
        for (const host::KsPinInfo& pin : d.pins) {
            if (pin.dataFlow == flow && pin.category.has_value() &&
                IsEqualGUID(*pin.category, category)) {
                return pin.id;
            }
        }
        ADD_FAILURE() << "no pin of category " << GuidName(category) << "\n" << host::Dump(d);
        return ULONG(0);
    };
    const ULONG captureStream = findPin(KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO);
    const ULONG renderStream = findPin(KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO);
    const ULONG headsetOut = findPin(KSPIN_DATAFLOW_OUT, KSNODETYPE_HEADSET);
    const ULONG headsetIn = findPin(KSPIN_DATAFLOW_IN, KSNODETYPE_HEADSET);
    struct WireCase {
        ULONG pin;
        const char* wave;
    } wires[] = {{captureStream, "HeadSetIn00Wave"}, {renderStream, "HeadSetOut00Wave"}};
    for (const host::KsPinInfo& pin : d.pins) {
        if (pin.id != captureStream && pin.id != renderStream) {
            EXPECT_FALSE(pin.physicalConnection.has_value()) << "bridge pin " << pin.id;
        }
    }
    for (const WireCase& wire : wires) {
        ASSERT_TRUE(d.pins[wire.pin].physicalConnection.has_value())
            << wire.wave << " is bridged elsewhere\n"
            << host::Dump(d);
        EXPECT_EQ(d.pins[wire.pin].physicalConnection->filterName, wire.wave);
    }

    // The nodes by the paths they lie on: the output's after the mixer, the sidetone's
    // between the microphone's pin and the mixer, the capture stream's its own.
    std::optional<ULONG> sum;
    for (ULONG node = 0; node < d.topology.nodes.size(); ++node) {
        if (IsEqualGUID(d.topology.nodes[node], KSNODETYPE_SUM)) {
            ASSERT_FALSE(sum.has_value()) << "two mixers\n" << host::Dump(d);
            sum = node;
        }
    }
    ASSERT_TRUE(sum.has_value()) << "no mixer node\n" << host::Dump(d);
    Upstream output = WalkUpstream(d.topology.connections, headsetOut);
    EXPECT_EQ(output.pins, (std::set<ULONG>{renderStream, headsetIn})) << host::Dump(d);
    Upstream microphone = WalkUpstream(d.topology.connections, captureStream);
    EXPECT_EQ(microphone.pins, std::set<ULONG>{headsetIn}) << host::Dump(d);
    std::vector<ULONG> outputVolume, sidetoneVolume, sidetoneMute, micVolume;
    for (ULONG node = 0; node < d.topology.nodes.size(); ++node) {
        Upstream feeding = WalkUpstream(d.topology.connections, 0, node);
        const GUID& type = d.topology.nodes[node];
        bool afterMixer = feeding.nodes.count(*sum) != 0;
        bool sidetone = output.nodes.count(node) && !afterMixer && node != *sum &&
                        feeding.pins == std::set<ULONG>{headsetIn};
        if (IsEqualGUID(type, KSNODETYPE_VOLUME)) {
            (afterMixer ? outputVolume : sidetone ? sidetoneVolume : micVolume).push_back(node);
        } else if (IsEqualGUID(type, KSNODETYPE_MUTE) && sidetone) {
            sidetoneMute.push_back(node);
        }
    }
    ASSERT_EQ(outputVolume.size(), 1u) << host::Dump(d);
    ASSERT_EQ(sidetoneVolume.size(), 1u) << host::Dump(d);
    ASSERT_EQ(sidetoneMute.size(), 1u) << host::Dump(d);
    ASSERT_EQ(micVolume.size(), 1u) << host::Dump(d);
    EXPECT_TRUE(microphone.nodes.count(micVolume[0])) << host::Dump(d);

    const uint8_t sidetoneUnit = BrandedHeadset::kSidetoneFeatureUnit;
    int32_t sidetoneBefore = DeviceValue(sidetoneUnit, sim::uac1::kVolume, 0);
    ASSERT_EQ(filter->SetVolume(outputVolume[0], 0, -12 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1),
              -12 * kWireDb);
    EXPECT_EQ(DeviceValue(sidetoneUnit, sim::uac1::kVolume, 0), sidetoneBefore)
        << "the output's volume reached the sidetone";
    ASSERT_EQ(filter->SetVolume(sidetoneVolume[0], 0, -30 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(sidetoneUnit, sim::uac1::kVolume, 0), -30 * kWireDb);
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1),
              -12 * kWireDb);
    ASSERT_EQ(filter->SetMute(sidetoneMute[0], 0, true), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(sidetoneUnit, sim::uac1::kMute, 0), 1);
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kMute, 0), 0);
}

// The rig's bus goes while the topology filter is still open: the device is
// surprise-removed at once and removed at the filter's last close, which reaches a PDO
// whose port went with the bus.
TEST_F(HeadsetTopologyTest, ClosingAFilterAfterTheBusWentRemovesTheDevice) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    bus.reset();
    EXPECT_TRUE(node->RemovalPending()) << "the open filter holds the removal";
    CloseFilter();
    EXPECT_FALSE(node->RemovalPending());
    EXPECT_EQ(node->Pdo(), nullptr) << "the last close removed the device";
}

} // namespace
} // namespace hal_test
