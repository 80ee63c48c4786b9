// The chip-8137 and chip-2926 devices as an audio engine uses them: ten seconds of
// 48 kHz stereo play reach the chip bit for bit, ten seconds of its microphone arrive
// without a lost or repeated frame, and the topology filter's volume and mute reach the
// chip and "Settings".
#include "Chip8137Bench.h"

#include "miniports/MiniportWaveCyclic.h"

#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace chip8137_test {
namespace {

// A stereo sample that no other channel or nearby frame repeats, never 0.
int16_t StereoSample(uint64_t frame, int channel) {
    // Frame 0 gives 1 on channel 0 and 4101 on channel 1. The "+ 1" keeps every value at least 1,
    // and the largest, 30001, fits in int16_t.
    return int16_t(((frame * 37 + uint64_t(channel) * 4099) % 30000) + 1 + channel);
}

// Four bytes per frame, channels interleaved, in host byte order. Frames are numbered from
// `first`, so successive blocks continue one unbroken sequence.
std::vector<uint8_t> StereoFrames(uint64_t first, uint64_t count) {
    std::vector<uint8_t> bytes(count * 4);
    for (uint64_t i = 0; i < count; ++i) {
        for (int ch = 0; ch < 2; ++ch) {
            int16_t value = StereoSample(first + i, ch);
            std::memcpy(&bytes[(i * 2 + ch) * 2], &value, 2);
        }
    }
    return bytes;
}

// Returns the byte offset of the first frame with any nonzero byte, not its frame index, or the
// vector's size when every frame is silent.
size_t FirstNonZeroFrame(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        if (std::any_of(bytes.begin() + at, bytes.begin() + at + 4, [](uint8_t b) { return b; })) {
            return at;
        }
    }
    return bytes.size();
}

// A stereo ramp for the microphone: a lost, repeated or silent frame shows at its place.
sim::WavFile StereoRamp(size_t frames) {
    sim::WavFile wav;
    wav.channels = 2;
    wav.sampleRate = 48000;
    wav.samples.resize(frames * 2);
    for (size_t i = 0; i < frames * 2; ++i) {
        // Counts up by one per interleaved sample across both channels and wraps every 30000
        // samples (15000 frames), so neighbouring frames always differ and none is silent.
        wav.samples[i] = double(int(i % 30000) + 1) / 32768.0;
    }
    return wav;
}

class ChipTwinStream : public ChipTwinTest, public ::testing::WithParamInterface<Chip> {
protected:
    void SetUp() override {
        ChipTwinTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, Start(GetParam()));
        // These tests compare what the device's sink and source hold, not the bus log.
        bus->Log().SetLogIsochronous(false);
    }
    void TearDown() override {
        // Released pin first, then filter, then client, since the pin was opened on the filter
        // through the client; all go before the bench's own teardown.
        pin.reset();
        filter.reset();
        client.reset();
        ChipTwinTest::TearDown();
    }

    host::KsPin* OpenPin(const char* name) {
        auto opened = client->Open(name);
        EXPECT_EQ(STATUS_SUCCESS, opened.status) << name;
        if (!opened.ok()) {
            return nullptr;
        }
        filter = std::move(opened.value);
        // The streaming pin is created as 2 channels, 48 kHz, 16 bits.
        auto created = host::KsPin::Open(*client, *filter, WAVE_PIN_STREAMING,
                                         host::WaveFormatExtensible(2, 48000, 16));
        EXPECT_EQ(STATUS_SUCCESS, created.status) << name;
        pin = std::move(created.value);
        return pin.get();
    }

    std::unique_ptr<host::KsClient> client = std::make_unique<host::KsClient>();
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
};

TEST_P(ChipTwinStream, TenSecondsOfStereoPlayReachTheChipBitForBit) {
    const uint64_t frames = 48000ull * 10;
    ASSERT_NE(nullptr, OpenPin("SPKOut00Wave"));
    uint64_t supplied = 0;
    // Each call continues the sequence from `supplied`. For example, 1920 bytes take 480 frames.
    // Once all frames are supplied, count is 0 and the whole buffer is silence.
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
        uint64_t count = std::min<uint64_t>(bytes / 4, frames - supplied);
        std::vector<uint8_t> block = StereoFrames(supplied, count);
        std::copy(block.begin(), block.end(), data);
        std::fill(data + block.size(), data + bytes, uint8_t(0));
        supplied += count;
    }));
    // 200 ms beyond the ten seconds, so the last supplied frames are carried out before the stop.
    RunMs(10 * 1000 + 200);
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());

    sim::IsoSink sink = device->Sink(Twin::kRenderEndpoint);
    EXPECT_EQ(0, sink.Errors()) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
    const std::vector<uint8_t>& received = sink.Received(Twin::kStreamAlt);
    // No input frame is silent, so the first nonzero frame the chip received is input frame 0, and
    // `lead` is its byte offset.
    size_t lead = FirstNonZeroFrame(received);
    ASSERT_GE(received.size(), lead + frames * 4) << "the chip missed the end";
    std::vector<uint8_t> expected = StereoFrames(0, frames);
    size_t mismatch = 0;
    // `mismatch` ends as the byte index of the first difference, or as the full length when
    // everything matched.
    while (mismatch < expected.size() && received[lead + mismatch] == expected[mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(expected.size(), mismatch) << "frame " << mismatch / 4 << " differs at the chip";
}

TEST_P(ChipTwinStream, TenSecondsOfRecordLoseNoFrame) {
    device->PlayWav(Twin::kCaptureEndpoint, StereoRamp(48000 * 11), false);
    ASSERT_NE(nullptr, OpenPin("RecIn00Wave"));
    std::vector<uint8_t> recorded;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartCapture([&](const uint8_t* data, size_t bytes) {
        recorded.insert(recorded.end(), data, data + bytes);
    }));
    RunMs(10 * 1000);
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());

    const std::vector<uint8_t> sent = device->Source(Twin::kCaptureEndpoint).Sent();
    // The recording's first sound is matched to the first frame the chip sent with the same four
    // bytes, searched frame by frame.
    size_t start = FirstNonZeroFrame(recorded);
    ASSERT_LT(start, recorded.size()) << "nothing but silence was recorded";
    size_t at = 0;
    while (at + 4 <= sent.size() && std::memcmp(&sent[at], &recorded[start], 4) != 0) {
        at += 4;
    }
    ASSERT_LT(at, sent.size()) << "the first recorded frame is none the chip sent";
    size_t length = recorded.size() - start;
    // 99/10 of ten seconds: 48000 * 4 * 99 / 10 = 1900800 bytes. Anything shorter fails.
    EXPECT_GE(length, 48000u * 4 * 99 / 10) << "less than ten seconds recorded";
    ASSERT_LE(at + length, sent.size()) << "more recorded than the chip sent";
    size_t mismatch = 0;
    // From the matched frame on, each recorded byte must equal the next byte sent. A dropped or
    // doubled frame shifts everything after it and shows at its place.
    while (mismatch < length && recorded[start + mismatch] == sent[at + mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(length, mismatch) << "recorded frame " << mismatch / 4
                                << " is not the chip's next (frame lost or repeated)";
}

// Volume and mute nodes by the unit behind them: the output unit's volume node is the
// one whose range is the unit's fixed one.
TEST_P(ChipTwinStream, TopologyVolumeAndMuteReachTheChipAndSettings) {
    auto opened = client->Open("GlobalTopo");
    ASSERT_EQ(STATUS_SUCCESS, opened.status);
    auto topology = opened.value->Topology();
    ASSERT_EQ(STATUS_SUCCESS, topology.status);
    std::vector<ULONG> mutes, volumes;
    for (ULONG node = 0; node < topology.value.nodes.size(); ++node) {
        // Nodes are classified only by their type GUID; the node's index in the topology is the id
        // the set calls take.
        if (topology.value.nodes[node] == KSNODETYPE_MUTE) {
            mutes.push_back(node);
        } else if (topology.value.nodes[node] == KSNODETYPE_VOLUME) {
            volumes.push_back(node);
        }
    }
    // Units 9 to 14 have mutes, all but 14 volumes.
    EXPECT_EQ(6u, mutes.size());
    EXPECT_EQ(5u, volumes.size());

    device->ClearControlLog();
    for (ULONG node : mutes) {
        // Every mute node is set on channel 0; only the output unit's and the recording mute
        // unit's controls are then checked at the chip.
        EXPECT_EQ(STATUS_SUCCESS, opened.value->SetMute(node, 0, true)) << "node " << node;
    }
    EXPECT_EQ(1, device->GetControl(Twin::kOutputUnit, kMute, 0)->current);
    EXPECT_EQ(1, device->GetControl(Twin::kRecMuteUnit, kMute, 0)->current);
    for (ULONG node : volumes) {
        EXPECT_EQ(STATUS_SUCCESS, opened.value->SetVolume(node, 0, Db(-10))) << "node " << node;
        // Status ignored: on a unit with one channel this call has no channel 1 to set.
        opened.value->SetVolume(node, 1, Db(-10)); // the master-only units have one channel
    }
    // -10 dB on the output unit: chip-8137's table step 25, chip-2926's -1936.
    int expected = GetParam() == Chip::k8137 ? -6400 : -1936;
    EXPECT_EQ(expected, device->GetControl(Twin::kOutputUnit, kVolume, 1)->current);
    EXPECT_EQ(expected, device->GetControl(Twin::kOutputUnit, kVolume, 2)->current);
    size_t stored = 0;
    for (const std::string& name : host::Registry::ValueNames(SettingsPath())) {
        // rfind with position 0 tests for a prefix, so this counts the values whose names begin
        // with "Unit09" or "Unit14".
        stored += name.rfind("Unit09", 0) == 0 || name.rfind("Unit14", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(stored, 2u) << "the output unit's and the recording mute's values in Settings";
}

// Each test runs once per chip family, named "Chip8137" or "Chip2926".
INSTANTIATE_TEST_SUITE_P(Chips, ChipTwinStream, ::testing::Values(Chip::k8137, Chip::k2926),
                         [](const auto& info) { return ChipName(info.param); });

} // namespace
} // namespace chip8137_test
