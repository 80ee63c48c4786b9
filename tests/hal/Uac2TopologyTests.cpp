// The simulated UAC2 device started by the real driver at full and high speed, as an
// audio stack sees it through the KS client: the topology filter with its volume, mute,
// selector and jack controls and no clock node, KS volume and mute reaching the device
// and "Settings", device changes raising the control-change event, jack presence
// following a connector message, output-type changes renaming wave filters without a
// name collision, removal leaving nothing; and real UAC2 dumps replayed on the same
// model either starting or failing with the driver's own status, as does a function
// with an entity kind the parser does not take.
#include "Uac2HalTestSupport.h"

#include "hal/HalTestSupport.h"

#include "adapter/Adapter.h"
#include "framework/TerminalKind.h"
#include "usb/variants/uac2/Uac2Terminal.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsEvent.h"
#include "sim/DescriptorLoader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace uac2_hal_test {
namespace topology {

using D = sim::Uac2Device;
using hal_test::kDb;
using hal_test::kWireDb;
using hal_test::StoredLong;
using host::KsTarget;

// The pins: the streaming terminals first, in reverse HAL order, then the physical ones.
enum Pin : ULONG {
    kPinCaptureStream, // OT 6
    kPinRenderStream,  // IT 1
    kPinSpeaker,       // OT 3, speaker
    kPinHeadphones,    // OT 3, headphones
    kPinHeadset,       // OT 3, headset
    kPinMicrophone,    // IT 4
    kPinLine,          // IT 7
    kPinLineMixer,     // MU 13: on the capture path it answers as a terminal
    kPinCount,
};

// The nodes, in reverse HAL order of their objects; the clock object is none.
enum Node : ULONG {
    kNodeSelector,     // SU 12
    kNodeExtension,    // XU 15, off the path once the mixer is a terminal
    kNodeVendorSwitch, // FU 14, 0x90
    kNodeLineVolume,   // FU 14
    kNodeLineMute,     // FU 14
    kNodeMicVolume,    // FU 11, read-only
    kNodeMicMute,      // FU 11
    kNodeConnector,    // OT 3
    kNodeSoftVolume,   // FU 10, 0x82
    kNodeVolume,       // FU 10
    kNodeMute,         // FU 10
    kNodeCount,
};

std::string GuidName(const GUID& guid) {
    return host::KsGuidName(guid);
}

class Uac2TopologyTest : public Uac2HalTest, public ::testing::WithParamInterface<sim::UsbSpeed> {
protected:
    void TearDown() override {
        filter.reset();
        client.reset();
        Uac2HalTest::TearDown();
    }
    void StartAndOpen() {
        ASSERT_EQ(StartDevice(nullptr, GetParam()), STATUS_SUCCESS);
        client = std::make_unique<host::KsClient>();
        auto opened = client->Open("GlobalTopo");
        ASSERT_TRUE(opened.ok()) << host::StatusToString(opened.status);
        filter = std::move(opened.value);
        Settle(); // the status thread's first transfers
    }
    int32_t DeviceValue(uint8_t unit, uint8_t selector, uint8_t channel) {
        std::optional<sim::ControlValue> value = device->GetControl(unit, selector, channel);
        EXPECT_TRUE(value.has_value());
        return value.has_value() ? value->current : INT32_MIN;
    }
    bool JackConnected(ULONG pin) {
        host::KsResult<std::vector<KSJACK_DESCRIPTION>> jacks = filter->JackDescriptions(pin);
        EXPECT_TRUE(jacks.ok()) << "pin " << pin << ": " << host::StatusToString(jacks.status);
        return jacks.ok() && !jacks.value.empty() && jacks.value[0].IsConnected != FALSE;
    }

    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
};

// The nodes upstream of an output pin, following the connections.
std::set<ULONG> NodesUpstream(const std::vector<KSTOPOLOGY_CONNECTION>& connections, ULONG pin,
                              std::set<ULONG>* pins) {
    std::set<ULONG> nodes;
    std::vector<std::pair<ULONG, ULONG>> pending = {{KSFILTER_NODE, pin}};
    while (!pending.empty()) {
        auto [toNode, toPin] = pending.back();
        pending.pop_back();
        for (const KSTOPOLOGY_CONNECTION& c : connections) {
            if (c.ToNode != toNode || (toNode == KSFILTER_NODE && c.ToNodePin != toPin)) {
                continue;
            }
            if (c.FromNode == KSFILTER_NODE) {
                pins->insert(c.FromNodePin);
            } else if (nodes.insert(c.FromNode).second) {
                pending.push_back({c.FromNode, 0});
            }
        }
    }
    return nodes;
}

TEST_P(Uac2TopologyTest, TheFilterShowsTheControlsButNoClock) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    host::KsResult<host::KsFilterDescription> description = filter->Describe();
    ASSERT_TRUE(description.ok());
    const host::KsFilterDescription& d = description.value;
    const GUID pins[] = {KSCATEGORY_AUDIO,          KSCATEGORY_AUDIO,
                         KSNODETYPE_SPEAKER,        KSNODETYPE_HEADPHONES,
                         KSNODETYPE_HEADSET,        KSNODETYPE_MICROPHONE,
                         KSNODETYPE_LINE_CONNECTOR, KSNODETYPE_ANALOG_CONNECTOR};
    static_assert(std::size(pins) == kPinCount, "pin table and enum disagree");
    ASSERT_EQ(d.pins.size(), std::size(pins)) << host::Dump(d);
    for (ULONG i = 0; i < kPinCount; ++i) {
        ASSERT_TRUE(d.pins[i].category.has_value());
        EXPECT_EQ(GuidName(*d.pins[i].category), GuidName(pins[i])) << "pin " << i;
    }
    const GUID nodes[] = {KSNODETYPE_MUX,    KSNODETYPE_SUM,          KSNODETYPE_DEV_SPECIFIC,
                          KSNODETYPE_VOLUME, KSNODETYPE_MUTE,         KSNODETYPE_VOLUME,
                          KSNODETYPE_MUTE,   KSNODETYPE_DEV_SPECIFIC, KSNODETYPE_VOLUME,
                          KSNODETYPE_VOLUME, KSNODETYPE_MUTE};
    static_assert(std::size(nodes) == kNodeCount, "node table and enum disagree");
    ASSERT_EQ(d.topology.nodes.size(), std::size(nodes)) << host::Dump(d);
    for (ULONG i = 0; i < kNodeCount; ++i) {
        EXPECT_EQ(GuidName(d.topology.nodes[i]), GuidName(nodes[i])) << "node " << i;
    }
    std::set<ULONG> sources;
    EXPECT_EQ(NodesUpstream(d.topology.connections, kPinSpeaker, &sources),
              (std::set<ULONG>{kNodeConnector, kNodeSoftVolume, kNodeVolume, kNodeMute}));
    EXPECT_EQ(sources, std::set<ULONG>{kPinRenderStream});
    sources.clear();
    // The capture stream's parser switched the mixer on its path into a terminal: the
    // selector's second input is that terminal.
    EXPECT_EQ(NodesUpstream(d.topology.connections, kPinCaptureStream, &sources),
              (std::set<ULONG>{kNodeSelector, kNodeMicVolume, kNodeMicMute}));
    EXPECT_EQ(sources, (std::set<ULONG>{kPinMicrophone, kPinLineMixer}));
    // The selector's inputs are the microphone's unit and the extension unit.
    auto selection = filter->GetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                             KsTarget::Node(kNodeSelector));
    ASSERT_TRUE(selection.ok()) << host::StatusToString(selection.status);
    EXPECT_EQ(selection.value, 1u);
}

TEST_P(Uac2TopologyTest, VolumeAndMuteSetThroughKsReachTheDeviceAndSettings) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    ASSERT_EQ(filter->SetVolume(kNodeVolume, 1, -12 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(D::kRenderUnit, sim::uac1::kVolume, 2), -12 * kWireDb)
        << "index 1 is channel 2";
    // The render engine binds the controls of its path to the connector: they are kept
    // under the current output type (speaker, 1).
    EXPECT_EQ(StoredLong(SettingsPath(), "Unit03_ 1_1"), -12 * kDb);
    EXPECT_EQ(filter->Volume(kNodeVolume, 1).value, -12 * kDb);
    ASSERT_EQ(filter->SetMute(kNodeMute, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(DeviceValue(D::kRenderUnit, sim::uac1::kMute, 0), 1);
    std::optional<host::RegistryValue> mute =
        host::Registry::GetValue(SettingsPath(), "Unit02_ 1_0");
    ASSERT_TRUE(mute.has_value());
    EXPECT_EQ(mute->data, std::vector<uint8_t>{1});
    // The microphone's volume is read-only: refused, and nothing reaches the device.
    device->ClearControlLog();
    EXPECT_FALSE(NT_SUCCESS(filter->SetVolume(kNodeMicVolume, 0, -3 * kDb)));
    EXPECT_TRUE(device->ControlLog().empty()) << "a request went to the device";
    EXPECT_EQ(filter->Volume(kNodeMicVolume, 0).value, -12 * kDb)
        << "its level as the device has it";
}

// A device volume change re-reads both volume nodes of the unit, and the listeners of
// each hear of it.
TEST_P(Uac2TopologyTest, AChangeMessageRaisesTheControlChangeEventOfItsNode) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    auto volumeEvent = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                           KsTarget::Node(kNodeSoftVolume));
    auto hardwareEvent = filter->EnableEvent(KSEVENTSETID_AudioControlChange,
                                             KSEVENT_CONTROL_CHANGE, KsTarget::Node(kNodeVolume));
    auto micEvent = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                        KsTarget::Node(kNodeMicMute));
    ASSERT_TRUE(volumeEvent.ok() && hardwareEvent.ok() && micEvent.ok());
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kRenderUnit, sim::uac1::kVolume, 1, -9 * kWireDb));
    Settle();
    EXPECT_TRUE(volumeEvent.value->Signalled()) << "no event on the unit's newer volume";
    EXPECT_TRUE(hardwareEvent.value->Signalled()) << "no event on the hardware volume";
    EXPECT_FALSE(micEvent.value->Signalled());
    EXPECT_EQ(filter->Volume(kNodeVolume, 0).value, -9 * kDb) << "the hardware volume re-read";
    volumeEvent.value->Reset();
    hardwareEvent.value->Reset();
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kMicUnit, sim::uac1::kMute, 0, 1));
    Settle();
    EXPECT_TRUE(micEvent.value->Signalled());
    EXPECT_FALSE(volumeEvent.value->Signalled());
    EXPECT_FALSE(hardwareEvent.value->Signalled());
    EXPECT_EQ(filter->Mute(kNodeMicMute, 0).value, true);
}

TEST_P(Uac2TopologyTest, JackPresenceFollowsTheConnectorMessages) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    CRenameEngine* engine = AddEngine(true, TERMINAL_KIND_MICROPHONE, L"MicIn00");
    EXPECT_TRUE(JackConnected(kPinMicrophone));
    EXPECT_TRUE(JackConnected(kPinSpeaker)) << "the current output type";
    EXPECT_FALSE(JackConnected(kPinHeadphones)) << "another type, without SetJackConnect";
    ASSERT_TRUE(device->UnplugJack(D::kMicrophone, 0x4));
    Settle();
    EXPECT_FALSE(JackConnected(kPinMicrophone));
    EXPECT_EQ(engine->installs, 1) << "every engine re-evaluates its wave filter";
    ASSERT_TRUE(device->PlugJack(D::kMicrophone, 0x4));
    Settle();
    EXPECT_TRUE(JackConnected(kPinMicrophone));
    EXPECT_EQ(engine->installs, 2);
}

std::string EngineName(IStreamEngine* engine) {
    WCHAR name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
    EXPECT_EQ(engine->GetName(name), STATUS_SUCCESS);
    std::string text;
    for (size_t i = 0; name[i] != 0; ++i) {
        text.push_back(static_cast<char>(name[i]));
    }
    return text;
}

// The render engine sits behind the speaker terminal's connector; another engine already
// carries "HPOut00". Choosing headphones through KS switches the device and renames the
// render engine, never to the name the other carries.
TEST_P(Uac2TopologyTest, AnOutputTypeChosenThroughKsRenamesWithoutACollision) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    IStreamEngine* render = nullptr;
    ASSERT_EQ(Hal()->GetStreamEngine(0, &render), STATUS_SUCCESS);
    ASSERT_FALSE(render->IsCapture());
    EXPECT_EQ(EngineName(render), "SPKOut00");
    CRenameEngine* other = AddEngine(false, TERMINAL_KIND_HEADPHONES, L"HPOut00");
    PADAPTER_EXTENSION extension = AdapterGetExtension(node->Top());
    ASSERT_NE(extension, nullptr);
    extension->RenderCounters[TERMINAL_KIND_SPEAKERS] = 1;
    extension->RenderCounters[TERMINAL_KIND_HEADPHONES] = 1;
    ASSERT_EQ(filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                               KsTarget::Node(kNodeConnector), ULONG(TERMINAL_KIND_HEADPHONES)),
              STATUS_SUCCESS);
    EXPECT_EQ(device->CurrentOutputType(D::kSpeaker), D::kTypeHeadphones);
    EXPECT_EQ(EngineName(render), "HPOut01");
    EXPECT_EQ(other->Name(), "HPOut00");
    EXPECT_EQ(other->removes, 0);
}

TEST_P(Uac2TopologyTest, RemovalLeavesNoPoolOfTheFamily) {
    ASSERT_NO_FATAL_FAILURE(StartAndOpen());
    filter.reset();
    client.reset();
    StopListening();
    ASSERT_EQ(pnp->Remove(node), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(host::Pool::LiveCount(UAC2_ENTITY_TAG), 0u) << "the HAL, its entities or engines";
    EXPECT_EQ(host::Pool::LiveCount(UAC2_OBJECT_TAG), 0u) << "the entities' objects and buffers";
}

INSTANTIATE_TEST_SUITE_P(Speeds, Uac2TopologyTest,
                         ::testing::Values(sim::UsbSpeed::Full, sim::UsbSpeed::High),
                         [](const auto& info) {
                             return std::string(info.param == sim::UsbSpeed::High ? "High"
                                                                                  : "Full");
                         });

// A dump holds no replies: the model answers with default ranges, three discrete rates
// and one jack per connector. A clock selector is an entity kind the UAC2 parser does
// not take, so that device fails to start, with the driver's own message.
struct DumpCase {
    const char* name;
    const char* file;
    NTSTATUS status;
    const char* message;
};

const DumpCase kDumps[] = {
    {"DacAmpWithMicrophone", "uac2-dacamp-mic-feedback-highspeed.lsusb.txt", STATUS_SUCCESS,
     nullptr},
    {"DacWithClockSelector", "uac2-dac-clock-selector-rawdata-highspeed.lsusb.txt",
     STATUS_UNSUCCESSFUL, "clock selector 40 is not supported (entity subtype 0xb "},
};

class Uac2DumpTest : public Uac2HalTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(Uac2DumpTest, ARealDumpStartsOrFailsWithTheDriversStatus) {
    sim::LoadResult loaded = sim::LoadDescriptorFile(sim::UsbFixturePath(GetParam().file));
    ASSERT_TRUE(loaded.set.has_value()) << loaded.Describe();
    host::DebugLog::Clear();
    auto model = std::make_shared<D>(*loaded.set, loaded.set->GuessSpeed());
    EXPECT_EQ(StartDevice(model), GetParam().status);
    if (GetParam().message != nullptr) {
        EXPECT_TRUE(host::DebugLog::Contains(GetParam().message));
    }
    if (NT_SUCCESS(GetParam().status)) {
        host::KsClient ks;
        auto opened = ks.Open("GlobalTopo");
        ASSERT_TRUE(opened.ok()) << host::StatusToString(opened.status);
        auto nodes = opened.value->Nodes();
        ASSERT_TRUE(nodes.ok());
        EXPECT_EQ(nodes.value.size(), 2u) << "the two units' master mutes";
    }
}

INSTANTIATE_TEST_SUITE_P(Dumps, Uac2DumpTest, ::testing::ValuesIn(kDumps),
                         [](const auto& info) { return std::string(info.param.name); });

// The simulated device's descriptors with `entity` placed after its clock source, the
// configuration's and the audio-control header's total lengths grown to match.
sim::DescriptorSet WithControlEntity(sim::DescriptorSet set, const sim::Bytes& entity) {
    sim::Bytes& config = set.configurations.at(0);
    size_t header = 0;
    size_t clock = 0;
    sim::WalkDescriptors(config, [&](const sim::DescriptorRef& d) {
        if (d.type == sim::desc::kCsInterface && d.Subtype() == sim::desc::kAcHeader &&
            header == 0) {
            header = d.offset;
        } else if (d.type == sim::desc::kCsInterface && d.Subtype() == sim::uac2::kAcClockSource &&
                   clock == 0) {
            clock = d.offset + d.length;
        }
        return true;
    });
    EXPECT_NE(header, 0u);
    EXPECT_NE(clock, 0u);
    config.insert(config.begin() + clock, entity.begin(), entity.end());
    for (size_t at : {size_t(2), header + 6}) {
        uint16_t total = uint16_t(sim::ReadU16(&config[at]) + entity.size());
        config[at] = uint8_t(total);
        config[at + 1] = uint8_t(total >> 8);
    }
    return set;
}

struct EntityCase {
    const char* name;
    sim::Bytes descriptor; // well formed, sourced from the render stream's terminal or clock
    const char* message;
};

constexpr uint8_t kCs = sim::desc::kCsInterface;
constexpr uint8_t kIt = D::kStreamInput;
constexpr uint8_t kClk = D::kClock;
const EntityCase kEntities[] = {
    // bUnitID, wEffectType (parametric EQ), bSourceID, bmaControls master + 2, iEffects
    {"EffectUnit",
     {20, kCs, 0x07, 20, 0x01, 0x00, kIt, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "effect unit 20 is not supported (entity subtype 0x7 "},
    // bUnitID, wProcessType (up/down-mix), one pin, 2 channels, mask, names, controls
    {"ProcessingUnit",
     {17, kCs, 0x08, 20, 0x01, 0x00, 1, kIt, 2, 0x03, 0, 0, 0, 0, 0, 0, 0},
     "processing unit 20 is not supported (entity subtype 0x8 "},
    // bClockID, one pin, bmControls, iClockSelector
    {"ClockSelector",
     {8, kCs, 0x0B, 20, 1, kClk, 0x03, 0},
     "clock selector 20 is not supported (entity subtype 0xb "},
    // bClockID, bCSourceID, bmControls, iClockMultiplier
    {"ClockMultiplier",
     {7, kCs, 0x0C, 20, kClk, 0x05, 0},
     "clock multiplier 20 is not supported (entity subtype 0xc "},
    // bUnitID, bSourceID, bCSourceInID, bCSourceOutID, iSRC
    {"SampleRateConverter",
     {8, kCs, 0x0D, 20, kIt, kClk, kClk, 0},
     "sample rate converter 20 is not supported (entity subtype 0xd "},
};

void PrintTo(const EntityCase& c, std::ostream* out) {
    *out << c.name;
}

class Uac2EntityKindTest : public Uac2HalTest, public ::testing::WithParamInterface<EntityCase> {};

// A kind of audio-control entity the UAC2 parser has no class for fails the start with
// STATUS_UNSUCCESSFUL and the parser's message naming the subtype (the bench's test main
// fails the test on any pool the failed start left behind).
TEST_P(Uac2EntityKindTest, AnEntityKindTheParserDoesNotTakeFailsTheStart) {
    const EntityCase& c = GetParam();
    ASSERT_EQ(c.descriptor.size(), c.descriptor[0]);
    host::DebugLog::Clear();
    auto model = std::make_shared<D>(
        WithControlEntity(D::MakeDescriptors(sim::UsbSpeed::High, false), c.descriptor),
        sim::UsbSpeed::High);
    EXPECT_EQ(StartDevice(model), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(
        host::DebugLog::Contains(std::string("CUsbHalUac2::ParseControlEntities ") + c.message));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Uac2EntityKindTest, ::testing::ValuesIn(kEntities),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace topology
} // namespace uac2_hal_test
