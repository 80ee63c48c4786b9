// Ten seconds of 48 kHz 16-bit PCM through the chip-2914 render engine's wave filter to
// the simulated chip, as an audio engine plays it: stereo arrives bit for bit, and 7.1
// with its back and side pairs exchanged by the pair swap and otherwise bit for bit.
// The topology filter's controls reach the chip and "Settings".
#include "Chip2914Bench.h"

#include "miniports/MiniportWaveCyclic.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostRegistry.h"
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
    // Example: frame 0, channel 1 gives 4099 % 30000 + 1 + 1 = 4101. The + 1 keeps every value at
    // least 1, and the largest is 29999 + 1 + 7 = 30007, which still fits int16_t.
    return int16_t(((frame * 37 + uint64_t(channel) * 4099) % 30000) + 1 + channel);
}

// Interleaved frames: sample ch of frame i sits at byte (i * channels + ch) * 2. The sample's
// bytes are copied in host order, and the frames continue the pattern from frame first.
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

// The debug log's lines joined with no separators, used only as a failure message.
std::string DebugText() {
    std::string text;
    for (const std::string& line : host::DebugLog::Lines()) {
        text += line;
    }
    return text;
}

// Scans whole frames of step bytes and returns the byte offset of the first frame with any nonzero
// byte, or bytes.size() if there is none. A trailing partial frame is never examined. Because
// Sample is never 0, this finds where the stream's frame 0 begins after any leading silence.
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
        // Released in reverse order of opening (pin, then its filter, then the client), before the
        // base fixture stops the device.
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
    // Each case pairs a channel count and speaker mask with the chip's alternate setting whose
    // received bytes are checked.
    for (const Case& c : {Case{2, KSAUDIO_SPEAKER_STEREO, Chip::kRender2ChAlt},
                          Case{8, KSAUDIO_SPEAKER_7POINT1_SURROUND, Chip::kRender8ChAlt}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        chip->ClearStreams();
        // 480000 frames, ten seconds at 48 kHz.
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
        // Each buffer request gets the next frames of the pattern, continuing at supplied. Once
        // all frames are given, count is 0 and the whole buffer is zeroed. A remainder smaller
        // than one frame is zeroed too, so only silence follows the content.
        ASSERT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / frameBytes, frames - supplied);
            std::vector<uint8_t> block = Frames(supplied, count, c.channels);
            std::copy(block.begin(), block.end(), data);
            std::fill(data + block.size(), data + bytes, uint8_t(0));
            supplied += count;
        }));
        // 200 ms past the ten seconds of content, so the last frames can reach the chip before the
        // stop.
        RunMs(10 * 1000 + 200);
        ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
        pin.reset();
        filter.reset();

        sim::IsoSink sink = chip->Sink(Chip::kRenderEndpoint);
        EXPECT_EQ(0, sink.Errors()) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
        const std::vector<uint8_t>& received = sink.Received(c.alt);
        // lead skips the silence the chip received before the stream's first frame.
        size_t lead = FirstNonZero(received, frameBytes);
        ASSERT_GE(received.size(), lead + frames * frameBytes) << "the chip missed the end";
        std::vector<uint8_t> expected = Frames(0, frames, c.channels);
        if (c.channels == 8) {
            // The chip takes the side pair where the stream has the back pair.
            for (uint64_t i = 0; i < frames; ++i) {
                uint8_t* frame = &expected[i * frameBytes];
                // In 7.1 surround mask order (FL FR FC LFE BL BR SL SR), bytes 8 to 11 hold the
                // back pair and bytes 12 to 15 the side pair. Swapping the two 4-byte ranges gives
                // the order the chip should receive.
                std::swap_ranges(frame + 8, frame + 12, frame + 12);
            }
        }
        // Counts the matching prefix in bytes. A full match equals expected.size(); otherwise
        // dividing by frameBytes names the first differing frame.
        size_t mismatch = 0;
        while (mismatch < expected.size() && received[lead + mismatch] == expected[mismatch]) {
            ++mismatch;
        }
        EXPECT_EQ(expected.size(), mismatch)
            << "frame " << mismatch / frameBytes << " differs at the chip";
    }
}

// KS mute, volume and selector on the topology filter reach the chip (class requests,
// and with "NeedMuteLED" the mute LED's register report) and "Settings".
TEST_F(Chip2914Test, TopologyControlsReachTheChipAndSettings) {
    auto generic = std::make_shared<Chip>();
    generic->SetChipBytes(0, 0);
    // The generic chip, started with the "NeedMuteLED" setting at 1.
    ASSERT_EQ(STATUS_SUCCESS, Start(generic, {{"NeedMuteLED", 1}}));
    host::KsClient client;
    auto opened = client.Open("GlobalTopo");
    ASSERT_EQ(STATUS_SUCCESS, opened.status);
    auto topology = opened.value->Topology();
    ASSERT_EQ(STATUS_SUCCESS, topology.status);
    std::vector<ULONG> mutes, volumes, muxes;
    // A node's id is its index in the topology's node list, sorted here by node type GUID.
    for (ULONG node = 0; node < topology.value.nodes.size(); ++node) {
        const GUID& type = topology.value.nodes[node];
        if (type == KSNODETYPE_MUTE) {
            mutes.push_back(node);
        } else if (type == KSNODETYPE_VOLUME) {
            volumes.push_back(node);
        } else if (type == KSNODETYPE_MUX) {
            muxes.push_back(node);
        }
    }
    // Units 8, 9, 11, 13, 15 and 16 have mutes, all but 16 volumes; one selector.
    EXPECT_EQ(6u, mutes.size());
    EXPECT_EQ(5u, volumes.size());
    ASSERT_EQ(1u, muxes.size());

    chip->ClearControlLog();
    chip->ClearRegisterReports();
    for (ULONG node : mutes) {
        EXPECT_EQ(STATUS_SUCCESS, opened.value->SetMute(node, 0, true)) << "node " << node;
    }
    EXPECT_EQ(std::vector<int>{1}, SetCurValues(Chip::kOutputUnit, 1));
    const auto reports = Reports();
    EXPECT_NE(reports.end(), std::find(reports.begin(), reports.end(),
                                       std::make_pair(uint8_t(1), uint16_t(0x3032))))
        << "the mute LED lit through register 1";
    for (ULONG node : volumes) {
        // KS volume is in 1/65536 dB steps, so this is -10 dB on channel 0 of every volume node.
        EXPECT_EQ(STATUS_SUCCESS, opened.value->SetVolume(node, 0, -10 * 65536)) << "node " << node;
    }
    EXPECT_FALSE(SetCurValues(Chip::kOutputUnit, 2).empty());
    EXPECT_EQ(STATUS_SUCCESS, opened.value->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                                     host::KsTarget::Node(muxes[0]), ULONG(2)));
    EXPECT_EQ(2, chip->SelectorValue()) << "pin 2 is the line recording unit";
    size_t stored = 0;
    // rfind(..., 0) == 0 is a prefix test: only value names beginning with "Unit" are counted.
    for (const std::string& name : host::Registry::ValueNames(SettingsPath())) {
        stored += name.rfind("Unit", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(stored, 0u) << "the controls keep their values in Settings";
}

} // namespace
} // namespace chip2914_test
