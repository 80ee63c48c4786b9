// The KS client against a PortCls adapter driver loaded through the host PnP
// manager: listing the filters it registered, reading their pins and topology,
// getting and setting node properties and watching node events, every request
// through the device's IRP path.
#include "TestAdapter.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"

#include <gtest/gtest.h>

namespace {

using host::KsTarget;

constexpr const char* kMediaCategories =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";

// The adapter plugged in and started, and a client to talk to it.
class KsClientEndToEnd : public testing::Test {
protected:
    // Registry names are written before the driver loads, so every filter the device registers can
    // already find its pin and node names. Each ASSERT ends SetUp at its first failure, and `node`
    // stays null when Plug fails, which TearDown checks.
    void SetUp() override {
        // What the driver's INF writes for its pin name and the system has for node names.
        host::Registry::SetString(kMediaCategories +
                                      host::GuidToString(ksadapter::KSNAME_TestHeadphonePin),
                                  "Name", "Headphones");
        host::Registry::SetString(kMediaCategories + host::GuidToString(KSAUDFNAME_MASTER_VOLUME),
                                  "Name", "Master Volume");
        // LoadDriver fills `driver`, which Plug then needs to build the device stack, so the load
        // must succeed first.
        ASSERT_EQ(pnp.LoadDriver(ksadapter::DriverEntry, "KsTestAdapter", &driver), STATUS_SUCCESS);
        host::DeviceNodeConfig config;
        config.instanceId = "USB\\VID_0D8C&PID_0014\\KS0001";
        config.hardwareIds = {"USB\\VID_0D8C&PID_0014"};
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Plug reports why it failed through `status`. The value is printed only when Plug returns
        // null.
        node = pnp.Plug(config, driver, &status);
        ASSERT_NE(node, nullptr) << host::StatusToString(status);
        // The device must be started, not only plugged, before any test lists or opens its
        // filters.
        ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
    }

    void TearDown() override {
        // A node already in the Removed state is not removed again. A null node, left by a failed
        // SetUp, is skipped.
        if (node && node->State() != host::PnpState::Removed) {
            EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
        }
        // Lets the host clock run until it reports nothing pending, so queued work is not left
        // behind after the fixture ends.
        host::Clock::RunUntilQuiet();
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. A failed open therefore returns a null pointer, which each caller checks
    // with ASSERT_TRUE.
    std::unique_ptr<host::KsFilter> Open(const char* name) {
        auto filter = client.Open(name);
        EXPECT_TRUE(filter.ok()) << "opening " << name << ": "
                                 << host::StatusToString(filter.status);
        return std::move(filter.value);
    }

    host::PnpManager pnp;
    // Set by LoadDriver in SetUp.
    PDRIVER_OBJECT driver = nullptr;
    // The plugged device. Null until Plug succeeds.
    host::DeviceNode* node = nullptr;
    host::KsClient client;
};

// Flattens filter entries into their names, in the order the client lists them, so a whole list
// compares in one ASSERT_EQ.
std::vector<std::string> Names(const std::vector<host::KsFilterEntry>& filters) {
    std::vector<std::string> names;
    for (const auto& filter : filters) {
        names.push_back(filter.name);
    }
    return names;
}

// The AUDIO query returns Topology before Wave, and the test relies on that order when it indexes
// `audio[0]` and `audio[1]`. Topology carries exactly two categories, AUDIO and TOPOLOGY, so a
// filter is listed under each category it registered. No filter registered CAPTURE, so that query
// is empty. An unknown name comes back as a status, not a filter.
TEST_F(KsClientEndToEnd, FiltersAreListedByReferenceStringWithEveryCategoryTheyRegistered) {
    auto audio = client.Filters(KSCATEGORY_AUDIO);
    ASSERT_EQ(Names(audio), (std::vector<std::string>{"Topology", "Wave"}));
    EXPECT_TRUE(audio[0].HasCategory(KSCATEGORY_TOPOLOGY));
    EXPECT_FALSE(audio[0].HasCategory(KSCATEGORY_RENDER));
    EXPECT_TRUE(audio[1].HasCategory(KSCATEGORY_RENDER));
    EXPECT_EQ(audio[0].categories.size(), 2u);
    EXPECT_EQ(Names(client.Filters(KSCATEGORY_RENDER)), std::vector<std::string>{"Wave"});
    EXPECT_TRUE(client.Filters(KSCATEGORY_CAPTURE).empty());

    auto missing = client.Open("NoSuchFilter");
    EXPECT_EQ(missing.status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KsClientEndToEnd, RemovedDeviceTakesItsFiltersOffTheList) {
    // Unplugging takes the device off the bus. Filters() with no category must then list nothing,
    // and the DumpAll text shows anything left over.
    ASSERT_EQ(pnp.Unplug(node), STATUS_SUCCESS);
    EXPECT_TRUE(client.Filters().empty()) << client.DumpAll();
}

TEST_F(KsClientEndToEnd, WaveFilterShowsItsPinsRangesAndWhereItsBridgePinLeads) {
    auto wave = Open("Wave");
    ASSERT_TRUE(wave);
    // Describe gathers every pin's flow, communication, ranges, instances, interfaces and physical
    // connection in one call.
    auto description = wave->Describe();
    ASSERT_TRUE(description.ok()) << host::StatusToString(description.status);
    const auto& pins = description.value.pins;
    ASSERT_EQ(pins.size(), size_t(ksadapter::kWavePinCount));

    const host::KsPinInfo& render = pins[ksadapter::kWavePinRender];
    EXPECT_EQ(render.dataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(render.communication, KSPIN_COMMUNICATION_SINK);
    ASSERT_EQ(render.dataRanges.size(), 1u);
    EXPECT_EQ(host::Describe(render.dataRanges[0]), "PCM 2 ch, 16-24 bit, 44100-48000 Hz");
    ASSERT_TRUE(render.instances.has_value());
    // One render instance is possible and none is open yet, since the test never created a pin.
    EXPECT_EQ(render.instances->PossibleCount, 1u);
    EXPECT_EQ(render.instances->CurrentCount, 0u);
    ASSERT_EQ(render.interfaces.size(), 1u) << "PortCls offers the standard interface";
    EXPECT_TRUE(IsEqualGUID(render.interfaces[0].Set, KSINTERFACESETID_Standard));

    const host::KsPinInfo& bridge = pins[ksadapter::kWavePinBridge];
    EXPECT_EQ(bridge.communication, KSPIN_COMMUNICATION_NONE);
    ASSERT_TRUE(bridge.physicalConnection.has_value())
        << "the wave filter's bridge pin is wired to the topology filter";
    EXPECT_EQ(bridge.physicalConnection->pin, ULONG(ksadapter::kTopoPinWaveIn));
    // The bridge pin's physical connection names a symbolic link and a pin. Resolving the link
    // back to its device interface shows that it leads to the filter registered under the
    // reference string "Topology", pin kTopoPinWaveIn.
    auto target = host::FindDeviceInterface(bridge.physicalConnection->symbolicLink);
    ASSERT_TRUE(target.has_value()) << bridge.physicalConnection->symbolicLink;
    EXPECT_EQ(target->referenceString, "Topology");
    EXPECT_EQ(bridge.physicalConnection->filterName, "Topology");
    // Only the bridge pin is wired to another filter, so the render pin has no physical
    // connection.
    EXPECT_FALSE(render.physicalConnection.has_value());
}

TEST_F(KsClientEndToEnd, TopologyFilterDumpShowsPinsNodesNamesAndConnections) {
    auto topology = Open("Topology");
    ASSERT_TRUE(topology);
    auto description = topology->Describe();
    ASSERT_TRUE(description.ok()) << host::StatusToString(description.status);
    // The quoted names come from the registry values SetUp wrote. Node 1 has none, so its line has
    // no name. The connection lines trace the signal from pin 0 through the volume node, then the
    // mute node, to pin 1. "connected to pin 1 of Wave" is the reverse side of the wave filter's
    // bridge link.
    EXPECT_EQ(host::Dump(description.value),
              "filter Topology [AUDIO, TOPOLOGY]\n"
              "  pin 0: in none LEGACY_AUDIO_CONNECTOR instances 0/0\n"
              "    range AUDIO/ANALOG/NONE\n"
              "    connected to pin 1 of Wave\n"
              "  pin 1: out none HEADPHONES \"Headphones\" instances 0/0\n"
              "    range AUDIO/ANALOG/NONE\n"
              "  node 0: VOLUME \"Master Volume\"\n"
              "  node 1: MUTE\n"
              "  pin 0 -> node 0.1\n"
              "  node 0.0 -> node 1.1\n"
              "  node 1.0 -> pin 1\n");
}

TEST_F(KsClientEndToEnd, VolumeAndMuteReachTheNodeHandlersPerChannel) {
    auto topology = Open("Topology");
    ASSERT_TRUE(topology);
    using ksadapter::kNodeMute;
    using ksadapter::kNodeVolume;

    // Levels are in 1/65536 dB, so -10 * 65536 is -10 dB. The set reaches the adapter's own state
    // for channel 1, and a later get reads it back.
    EXPECT_EQ(topology->SetVolume(kNodeVolume, 1, -10 * 65536), STATUS_SUCCESS);
    EXPECT_EQ(ksadapter::Topology().volume[1], -10 * 65536);
    EXPECT_EQ(topology->Volume(kNodeVolume, 1).value, -10 * 65536);
    // Channel 0 was not written, so it keeps its starting level, -20 dB.
    EXPECT_EQ(topology->Volume(kNodeVolume, 0).value, -20 * 65536) << "the other channel kept";

    EXPECT_EQ(topology->SetMute(kNodeMute, 0, true), STATUS_SUCCESS);
    auto mute = topology->Mute(kNodeMute, 0);
    ASSERT_TRUE(mute.ok()) << host::StatusToString(mute.status);
    EXPECT_TRUE(mute.value);

    // VolumeRanges returns one stepping range per channel, plus the access flags. The SET bit
    // shows that the node accepts writes.
    auto ranges = topology->VolumeRanges(kNodeVolume);
    ASSERT_TRUE(ranges.ok()) << host::StatusToString(ranges.status);
    ASSERT_EQ(ranges.value.ranges.size(), size_t(ksadapter::kChannels));
    EXPECT_EQ(ranges.value.ranges[0].Bounds.SignedMinimum, ksadapter::kVolumeMinimum);
    EXPECT_EQ(ranges.value.ranges[0].SteppingDelta, ksadapter::kVolumeStep);
    EXPECT_TRUE(ranges.value.accessFlags & KSPROPERTY_TYPE_SET);

    struct Refusal {
        const char* what;
        NTSTATUS status;
        NTSTATUS expected;
    };
    // The braced initializer runs the four calls in order before the loop checks anything. Each
    // asks for one thing the node must refuse: channel 2 on a node with kChannels channels, +1 dB
    // (65536) above the range, MUTE sent to the volume node, and node 7, which the filter lacks.
    const Refusal kRefusals[] = {
        {"a channel the node does not have", topology->Volume(kNodeVolume, 2).status,
         STATUS_INVALID_PARAMETER},
        {"a level above the range", topology->SetVolume(kNodeVolume, 0, 65536),
         STATUS_INVALID_PARAMETER},
        {"a property the node does not serve", topology->Mute(kNodeVolume, 0).status,
         STATUS_NOT_FOUND},
        {"a node the filter does not have", topology->Volume(7, 0).status, STATUS_NOT_FOUND},
    };
    for (const Refusal& refusal : kRefusals) {
        EXPECT_EQ(refusal.status, refusal.expected)
            << refusal.what << ": " << host::StatusToString(refusal.status);
    }
}

TEST_F(KsClientEndToEnd, HeadphoneJackIsDescribedOnTheBridgePin) {
    auto topology = Open("Topology");
    ASSERT_TRUE(topology);
    // Only the headphones pin answers the jack property. It describes one stereo 3.5 mm jack on
    // the front, currently connected. The wave-in bridge pin has no jack and answers
    // STATUS_NOT_FOUND.
    auto jacks = topology->JackDescriptions(ksadapter::kTopoPinHeadphones);
    ASSERT_TRUE(jacks.ok()) << host::StatusToString(jacks.status);
    ASSERT_EQ(jacks.value.size(), 1u);
    EXPECT_EQ(jacks.value[0].ChannelMapping, DWORD(KSAUDIO_SPEAKER_STEREO));
    EXPECT_EQ(jacks.value[0].ConnectionType, eConnType3Point5mm);
    EXPECT_EQ(jacks.value[0].GeoLocation, eGeoLocFront);
    EXPECT_TRUE(jacks.value[0].IsConnected);
    EXPECT_EQ(topology->JackDescriptions(ksadapter::kTopoPinWaveIn).status, STATUS_NOT_FOUND);
}

TEST_F(KsClientEndToEnd, ControlChangeEventFiresUntilItIsDisabled) {
    auto topology = Open("Topology");
    ASSERT_TRUE(topology);
    // The event is enabled on the volume node alone. The returned object owns it, so `event` stays
    // valid while `enabled` lives.
    auto enabled = topology->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                         KsTarget::Node(ksadapter::kNodeVolume));
    ASSERT_TRUE(enabled.ok()) << host::StatusToString(enabled.status);
    host::KsEvent& event = *enabled.value;

    // Each Wait is bounded to 20 ms of host-clock time. Nothing has changed yet, so the wait runs
    // out.
    EXPECT_FALSE(event.Wait(host::Milliseconds(20))) << "nothing changed yet";
    // Simulates a level change made on the hardware side. This fires the control-change event, and
    // the new level reads back through the property.
    ksadapter::ChangeVolumeOnDevice(0, -30 * 65536);
    EXPECT_TRUE(event.Wait(host::Milliseconds(20)));
    EXPECT_EQ(topology->Volume(ksadapter::kNodeVolume, 0).value, -30 * 65536);

    ASSERT_EQ(event.Disable(), STATUS_SUCCESS);
    // After Disable, the same kind of change leaves the event unsignalled. A second Disable fails
    // with STATUS_INVALID_DEVICE_REQUEST, because the event is no longer enabled.
    ksadapter::ChangeVolumeOnDevice(0, -40 * 65536);
    EXPECT_FALSE(event.Wait(host::Milliseconds(20))) << "a disabled event stays quiet";
    EXPECT_EQ(event.Disable(), STATUS_INVALID_DEVICE_REQUEST);

    // The mute node offers no control-change event, so enabling it is refused with
    // STATUS_NOT_FOUND.
    auto onMute = topology->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                        KsTarget::Node(ksadapter::kNodeMute));
    EXPECT_EQ(onMute.status, STATUS_NOT_FOUND) << "the mute node has no event";
}

TEST_F(KsClientEndToEnd, DumpAllListsEveryAudioFilter) {
    // Substring searches let the filters appear in any order in the dump. "instances 0/1" reads as
    // current/possible, matching the render pin's counts checked in the Wave test. The DAC node
    // belongs to the wave filter.
    std::string dump = client.DumpAll();
    EXPECT_NE(dump.find("filter Topology [AUDIO, TOPOLOGY]\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("filter Wave [AUDIO, RENDER]\n"
                        "  pin 0: in sink AUDIO instances 0/1\n"
                        "    range PCM 2 ch, 16-24 bit, 44100-48000 Hz\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("  node 0: DAC\n"), std::string::npos) << dump;
}

} // namespace
