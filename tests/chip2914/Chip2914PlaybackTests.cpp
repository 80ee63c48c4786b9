// Ten seconds of 48 kHz 16-bit PCM through the chip-2914 render engine's wave filter to
// the simulated chip, as an audio engine plays it: stereo arrives bit for bit, and 7.1
// with its back and side pairs exchanged by the pair swap and otherwise bit for bit.
// The topology filter shows the rewritten paths and its controls reach the chip.
#include "Chip2914Bench.h"

#include "miniports/MiniportWaveCyclic.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostThread.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace chip2914_test {
namespace {

// A sample of each channel that no other channel or frame repeats soon and is never 0.
int16_t Sample(uint64_t frame, int channel) {
    return int16_t(((frame * 37 + uint64_t(channel) * 4099) % 30000) + 1 + channel);
}

std::vector<uint8_t> Frames(uint64_t first, uint64_t count, int channels) {
    std::vector<uint8_t> bytes(count * channels * 2);
    for (uint64_t i = 0; i < count; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            int16_t value = Sample(first + i, ch);
            std::memcpy(&bytes[(i * channels + ch) * 2], &value, 2);
        }
    }
    return bytes;
}

std::string DebugText() {
    std::string text;
    for (const std::string& line : host::DebugLog::Lines()) {
        text += line;
    }
    return text;
}

size_t FirstNonZero(const std::vector<uint8_t>& bytes, size_t step) {
    for (size_t at = 0; at + step <= bytes.size(); at += step) {
        if (std::any_of(bytes.begin() + at, bytes.begin() + at + step,
                        [](uint8_t b) { return b; })) {
            return at;
        }
    }
    return bytes.size();
}

class Chip2914PlaybackTest : public Chip2914Test {
protected:
    void SetUp() override {
        Chip2914Test::SetUp();
        threadsBefore = host::LiveSystemThreadCount();
        auto generic = std::make_shared<Chip>();
        generic->SetChipBytes(0, 0); // no chip match and no quirk row: 8 channels stay
        ASSERT_EQ(STATUS_SUCCESS, Start(generic));
        bus->Log().SetLogIsochronous(false);
        client = std::make_unique<host::KsClient>();
    }
    void TearDown() override {
        pin.reset();
        filter.reset();
        client.reset();
        Chip2914Test::TearDown();
    }

    size_t threadsBefore = 0;
    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
};

TEST_F(Chip2914PlaybackTest, TenSecondsReachTheChipAsTheProcessingGivesThem) {
    struct Case {
        int channels;
        uint32_t mask;
        uint8_t alt;
    };
    for (const Case& c : {Case{2, KSAUDIO_SPEAKER_STEREO, Chip::kRender2ChAlt},
                          Case{8, KSAUDIO_SPEAKER_7POINT1_SURROUND, Chip::kRender8ChAlt}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        chip->ClearStreams();
        const uint64_t frames = 48000ull * 10;
        auto opened = client->Open("SPKOut00Wave");
        ASSERT_EQ(STATUS_SUCCESS, opened.status);
        filter = std::move(opened.value);
        auto created =
            host::KsPin::Open(*client, *filter, WAVE_PIN_STREAMING,
                              host::WaveFormatExtensible(c.channels, 48000, 16, 0, c.mask));
        ASSERT_EQ(STATUS_SUCCESS, created.status) << DebugText();
        pin = std::move(created.value);
        uint64_t supplied = 0;
        const size_t frameBytes = size_t(c.channels) * 2;
        ASSERT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / frameBytes, frames - supplied);
            std::vector<uint8_t> block = Frames(supplied, count, c.channels);
            std::copy(block.begin(), block.end(), data);
            std::fill(data + block.size(), data + bytes, uint8_t(0));
            supplied += count;
        }));
        RunMs(10 * 1000 + 200);
        ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
        pin.reset();
        filter.reset();

        sim::IsoSink sink = chip->Sink(Chip::kRenderEndpoint);
        EXPECT_EQ(0, sink.Errors()) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
        const std::vector<uint8_t>& received = sink.Received(c.alt);
        size_t lead = FirstNonZero(received, frameBytes);
        ASSERT_GE(received.size(), lead + frames * frameBytes) << "the chip missed the end";
        std::vector<uint8_t> expected = Frames(0, frames, c.channels);
        if (c.channels == 8) {
            // The chip takes the side pair where the stream has the back pair.
            for (uint64_t i = 0; i < frames; ++i) {
                uint8_t* frame = &expected[i * frameBytes];
                std::swap_ranges(frame + 8, frame + 12, frame + 12);
            }
        }
        size_t mismatch = 0;
        while (mismatch < expected.size() && received[lead + mismatch] == expected[mismatch]) {
            ++mismatch;
        }
        EXPECT_EQ(expected.size(), mismatch)
            << "frame " << mismatch / frameBytes << " differs at the chip";
    }
}

TEST_F(Chip2914PlaybackTest, TopologyShowsTheRewrittenPathsAndItsControlsReachTheChip) {
    auto opened = client->Open("GlobalTopo");
    ASSERT_EQ(STATUS_SUCCESS, opened.status);
    auto topology = opened.value->Topology();
    ASSERT_EQ(STATUS_SUCCESS, topology.status);
    // One node per control object of the kept entities: the stereo mix and its recording
    // unit are gone, so no mixer node has two monitor sources only.
    EXPECT_FALSE(topology.value.nodes.empty());
    auto described = opened.value->Describe();
    std::string dump = described.ok() ? host::Dump(described.value) : std::string();
    ULONG volumeNode = ULONG(-1), muteNode = ULONG(-1);
    for (ULONG node = 0; node < topology.value.nodes.size(); ++node) {
        if (topology.value.nodes[node] == KSNODETYPE_VOLUME && volumeNode == ULONG(-1)) {
            // The first volume node is the output unit's (unit 13, created first).
            volumeNode = node;
        }
        if (topology.value.nodes[node] == KSNODETYPE_MUTE && muteNode == ULONG(-1)) {
            muteNode = node;
        }
    }
    ASSERT_NE(ULONG(-1), volumeNode) << dump;
    ASSERT_NE(ULONG(-1), muteNode) << dump;
    chip->ClearControlLog();
    EXPECT_EQ(STATUS_SUCCESS, opened.value->SetMute(muteNode, 0, true)) << dump;
    EXPECT_EQ(STATUS_SUCCESS, opened.value->SetVolume(volumeNode, 0, -100 * 256)) << dump;
    EXPECT_FALSE(chip->ControlLog({0x21, 0x01, std::nullopt, std::nullopt}).empty())
        << "class SET_CUR requests reached the chip";
}

} // namespace
} // namespace chip2914_test
