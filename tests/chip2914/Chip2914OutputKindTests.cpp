// The chip-2914 output types as a KS client meets them: the render wave filter that a
// saved type brings at start, a type chosen through the topology filter's connector
// (the filter's name and formats follow), and the software mute and volume that act on
// the streams of the S/PDIF output and input only.
#include "Chip2914Bench.h"

#include "framework/IUacTerminal.h"
#include "framework/TerminalKind.h"
#include "miniports/MiniportWaveCyclic.h"
#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace chip2914_test {
namespace {

constexpr LONG kKsDb = 65536;
constexpr int16_t kLevel = 16384; // half scale: room for a gain and easy to halve

// The wave filters the client can open, by name.
std::set<std::string> WaveFilters(host::KsClient& client) {
    std::set<std::string> names;
    for (const host::KsFilterEntry& entry : client.Filters()) {
        if (entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, "Wave") == 0) {
            names.insert(entry.name);
        }
    }
    return names;
}

// The nodes of a filter's topology of that type, in node order.
std::vector<ULONG> NodesOfType(const host::KsTopology& topology, const GUID& type) {
    std::vector<ULONG> nodes;
    for (ULONG node = 0; node < topology.nodes.size(); ++node) {
        if (topology.nodes[node] == type) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

std::optional<uint32_t> StoredKind(const std::string& settings) {
    std::optional<host::RegistryValue> value = host::Registry::GetValue(settings, "UACUnit03");
    if (!value.has_value() || value->data.size() != sizeof(uint32_t)) {
        return std::nullopt;
    }
    uint32_t kind = 0;
    std::memcpy(&kind, value->data.data(), sizeof(kind));
    return kind;
}

// A saved type that the kinds list lacks is ignored: speakers, whose wave filter comes.
TEST_F(Chip2914Test, SavedOutputTypeOutsideTheListStartsWithTheSpeakers) {
    struct Case {
        const char* name;
        std::map<std::string, uint32_t> settings;
        const char* renderFilter;
        ULONG kind;
        uint16_t register2; // the kind's word in register 2
    };
    const Case cases[] = {
        {"S/PDIF saved, then its output switched off",
         {{"UACUnit03", TERMINAL_KIND_SPDIF}, {"SupportSpdifOut", 0}},
         "SPKOut00Wave",
         TERMINAL_KIND_SPEAKERS,
         0xE000},
        {"kind 0 saved", {{"UACUnit03", 0}}, "SPKOut00Wave", TERMINAL_KIND_SPEAKERS, 0xE000},
        {"kind 7 saved", {{"UACUnit03", 7}}, "SPKOut00Wave", TERMINAL_KIND_SPEAKERS, 0xE000},
        {"S/PDIF saved and offered",
         {{"UACUnit03", TERMINAL_KIND_SPDIF}},
         "SPDIFOut00Wave",
         TERMINAL_KIND_SPDIF,
         0xE7F8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(STATUS_SUCCESS, Start(nullptr, c.settings));
        host::KsClient client;
        std::set<std::string> filters = WaveFilters(client);
        EXPECT_EQ(1u, filters.count(c.renderFilter));
        EXPECT_EQ(1u, filters.count("RecIn00Wave"));
        EXPECT_EQ(2u, filters.size());
        PCUNIT terminal = Entity(Chip::kOutputTerminal);
        ASSERT_NE(nullptr, terminal);
        IUacTerminal* face = nullptr;
        ASSERT_EQ(STATUS_SUCCESS,
                  terminal->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&face)));
        ULONG kind = 0;
        EXPECT_EQ(STATUS_SUCCESS, face->GetKind(&kind));
        face->Release();
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.register2, Hal()->GetRegister(2));
        Remove();
    }
}

class Chip2914OutputKindTest : public Chip2914Test {
protected:
    void SetUp() override {
        Chip2914Test::SetUp();
        auto generic = std::make_shared<Chip>();
        generic->SetChipBytes(0, 0); // no chip match and no quirk row: 8 channels stay
        ASSERT_EQ(STATUS_SUCCESS, Start(generic));
        bus->Log().SetLogIsochronous(false);
        client = std::make_unique<host::KsClient>();
        auto opened = client->Open("GlobalTopo");
        ASSERT_EQ(STATUS_SUCCESS, opened.status);
        topology = std::move(opened.value);
        auto described = topology->Topology();
        ASSERT_EQ(STATUS_SUCCESS, described.status);
        nodes = described.value;
        // The connector: the device-specific node that answers the output-type set.
        std::vector<ULONG> connectors;
        for (ULONG node : NodesOfType(nodes, KSNODETYPE_DEV_SPECIFIC)) {
            if (topology
                    ->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2, host::KsTarget::Node(node))
                    .ok()) {
                connectors.push_back(node);
            }
        }
        ASSERT_EQ(1u, connectors.size());
        connector = connectors[0];
    }
    void TearDown() override {
        topology.reset();
        client.reset();
        Chip2914Test::TearDown();
    }

    // The output type chosen as the sound settings choose it, and the wave filters
    // re-created.
    NTSTATUS ChooseKind(ULONG kind) {
        NTSTATUS status = topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                             host::KsTarget::Node(connector), kind);
        host::Clock::RunUntilQuiet();
        return status;
    }

    // Plays 300 ms of stereo at a steady kLevel through the named filter and returns
    // what reached the chip after the stream's silent lead, as samples.
    std::vector<int16_t> PlaySteady(const std::string& filterName) {
        chip->ClearStreams();
        auto opened = client->Open(filterName);
        EXPECT_EQ(STATUS_SUCCESS, opened.status) << filterName;
        if (!opened.ok()) {
            return {};
        }
        auto pin =
            host::KsPin::Open(*client, *opened.value, WAVE_PIN_STREAMING,
                              host::WaveFormatExtensible(2, 48000, 16, 0, KSAUDIO_SPEAKER_STEREO));
        EXPECT_EQ(STATUS_SUCCESS, pin.status);
        if (!pin.ok()) {
            return {};
        }
        EXPECT_EQ(STATUS_SUCCESS, pin.value->StartRender([](uint8_t* data, size_t bytes) {
            for (size_t at = 0; at + 2 <= bytes; at += 2) {
                std::memcpy(data + at, &kLevel, 2);
            }
        }));
        RunMs(300);
        EXPECT_EQ(STATUS_SUCCESS, pin.value->Stop());
        pin.value.reset();
        const sim::IsoSink sink = chip->Sink(Chip::kRenderEndpoint);
        const std::vector<uint8_t>& bytes = sink.Received(Chip::kRender2ChAlt);
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        // The steady part: from 50 ms in, before the end's tail.
        const size_t frames = samples.size() / 2;
        if (frames < 48 * 200) {
            ADD_FAILURE() << "only " << frames << " frames reached the chip";
            return {};
        }
        return std::vector<int16_t>(samples.begin() + 2 * 48 * 50, samples.begin() + 2 * 48 * 200);
    }

    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> topology;
    host::KsTopology nodes;
    ULONG connector = 0;
};

struct FormatOffer {
    bool highRatePcm = false;
    bool ac3 = false;
};

FormatOffer Offer(host::KsFilter& filter) {
    FormatOffer offer;
    auto ranges = filter.PinDataRanges(WAVE_PIN_STREAMING);
    EXPECT_EQ(STATUS_SUCCESS, ranges.status);
    for (const host::KsDataRange& range : ranges.value) {
        const KSDATARANGE_AUDIO* audio = range.Audio();
        if (audio == nullptr) {
            continue;
        }
        if (audio->DataRange.SubFormat.Data1 == 0x0092) {
            offer.ac3 = true;
        } else if (audio->DataRange.SubFormat.Data1 == 1 &&
                   audio->MaximumSampleFrequency >= 96000 &&
                   audio->MinimumSampleFrequency <= 96000) {
            offer.highRatePcm = true;
        }
    }
    return offer;
}

// Choosing S/PDIF through the connector renames the render filter and offers 96 kHz PCM
// and AC-3 on it; choosing the speakers again takes both away.
TEST_F(Chip2914OutputKindTest, TypeChosenThroughTheConnectorReshapesTheRenderFilter) {
    auto kinds =
        topology->GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1, host::KsTarget::Node(connector));
    ASSERT_EQ(STATUS_SUCCESS, kinds.status);
    EXPECT_EQ(
        (std::vector<ULONG>{TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_SPDIF}),
        kinds.value);
    struct Step {
        ULONG kind;
        const char* renderFilter;
        bool highRatePcm;
        bool ac3;
        uint16_t register2;
    };
    const Step steps[] = {
        {TERMINAL_KIND_SPDIF, "SPDIFOut00Wave", true, true, 0xE7F8},
        {TERMINAL_KIND_SPEAKERS, "SPKOut00Wave", false, false, 0xE000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.renderFilter);
        ASSERT_EQ(STATUS_SUCCESS, ChooseKind(step.kind));
        auto current = topology->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2,
                                                 host::KsTarget::Node(connector));
        EXPECT_EQ(step.kind, current.value);
        EXPECT_EQ(std::optional<uint32_t>(step.kind), StoredKind(SettingsPath()));
        EXPECT_EQ(step.register2, Hal()->GetRegister(2));
        std::set<std::string> filters = WaveFilters(*client);
        EXPECT_EQ((std::set<std::string>{step.renderFilter, "RecIn00Wave"}), filters);
        auto render = client->Open(step.renderFilter);
        ASSERT_EQ(STATUS_SUCCESS, render.status);
        FormatOffer offer = Offer(*render.value);
        EXPECT_EQ(step.highRatePcm, offer.highRatePcm) << "96 kHz PCM";
        EXPECT_EQ(step.ac3, offer.ac3) << "AC-3";
    }
}

// Unit 13's mute and volume act on the stream only while the output is S/PDIF, which
// the chip carries as it is: a muted S/PDIF stream is silent, -6 dB on the left channel
// halves it; the speakers' stream is left to the chip.
TEST_F(Chip2914OutputKindTest, SoftwareMuteAndVolumeActOnTheSpdifStreamOnly) {
    const std::vector<ULONG> mutes = NodesOfType(nodes, KSNODETYPE_MUTE);
    const std::vector<ULONG> volumes = NodesOfType(nodes, KSNODETYPE_VOLUME);
    ASSERT_FALSE(mutes.empty());
    ASSERT_FALSE(volumes.empty());
    struct Case {
        const char* name;
        ULONG kind;
        const char* renderFilter;
        bool mute;
        double leftGain, rightGain;
    };
    const Case cases[] = {
        {"S/PDIF muted", TERMINAL_KIND_SPDIF, "SPDIFOut00Wave", true, 0.0, 0.0},
        {"S/PDIF at -6 dB left", TERMINAL_KIND_SPDIF, "SPDIFOut00Wave", false, 0.501, 1.0},
        {"speakers muted at -6 dB left", TERMINAL_KIND_SPEAKERS, "SPKOut00Wave", true, 1.0, 1.0},
    };
    // Every unit's left volume at -6 dB (only unit 13's is on this path); mutes per case.
    for (ULONG node : volumes) {
        ASSERT_EQ(STATUS_SUCCESS, topology->SetVolume(node, 0, -6 * kKsDb)) << "node " << node;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(STATUS_SUCCESS, ChooseKind(c.kind));
        for (ULONG node : mutes) {
            ASSERT_EQ(STATUS_SUCCESS, topology->SetMute(node, 0, c.mute)) << "node " << node;
        }
        std::vector<int16_t> samples = PlaySteady(c.renderFilter);
        ASSERT_FALSE(samples.empty());
        for (size_t at = 0; at < samples.size(); at += 2) {
            ASSERT_NEAR(kLevel * c.leftGain, samples[at], kLevel * 0.005)
                << "left, frame " << at / 2;
            ASSERT_NEAR(kLevel * c.rightGain, samples[at + 1], kLevel * 0.005)
                << "right, frame " << at / 2;
        }
    }
}

// Unit 16's mute acts on the recording only while the selector has the S/PDIF input,
// which the chip does not mute: muted, the S/PDIF recording is silent, the line's is not.
TEST_F(Chip2914OutputKindTest, SoftwareMuteActsOnTheSpdifRecordingOnly) {
    const std::vector<ULONG> muxes = NodesOfType(nodes, KSNODETYPE_MUX);
    ASSERT_EQ(1u, muxes.size());
    chip->PlaySine(Chip::kCaptureEndpoint, 1000, -6);
    for (ULONG node : NodesOfType(nodes, KSNODETYPE_MUTE)) {
        ASSERT_EQ(STATUS_SUCCESS, topology->SetMute(node, 0, true)) << "node " << node;
    }
    struct Case {
        const char* name;
        ULONG pin;
        bool silent;
    };
    const Case cases[] = {{"S/PDIF input", 3, true}, {"line input", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(STATUS_SUCCESS, topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                                     host::KsTarget::Node(muxes[0]), c.pin));
        auto opened = client->Open("RecIn00Wave");
        ASSERT_EQ(STATUS_SUCCESS, opened.status);
        auto pin = host::KsPin::Open(*client, *opened.value, WAVE_PIN_STREAMING,
                                     host::WaveFormatExtensible(2, 48000, 16));
        ASSERT_EQ(STATUS_SUCCESS, pin.status);
        std::vector<uint8_t> recorded;
        ASSERT_EQ(STATUS_SUCCESS, pin.value->StartCapture([&](const uint8_t* data, size_t bytes) {
            recorded.insert(recorded.end(), data, data + bytes);
        }));
        RunMs(300);
        ASSERT_EQ(STATUS_SUCCESS, pin.value->Stop());
        ASSERT_GE(recorded.size(), 48u * 4 * 200) << "less than 200 ms recorded";
        size_t nonZero = 0;
        for (uint8_t byte : recorded) {
            nonZero += byte != 0 ? 1 : 0;
        }
        EXPECT_EQ(c.silent, nonZero == 0) << nonZero << " non-zero bytes";
    }
}

} // namespace
} // namespace chip2914_test
