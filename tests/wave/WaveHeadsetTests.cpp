// The wave filters of the real driver on the simulated headset, streamed through the KS
// client the way an audio engine does, in virtual time: ten seconds of a sine reach the
// headset's sink bit for bit with the pin's position following what arrived, ten seconds
// of the headset's microphone reach the client with no frame lost or repeated, and an
// unplug in the middle of both streams ends them and leaves nothing behind.
#include "miniports/MiniportWaveCyclic.h"

#include "sim/BrandedHeadset.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "portcls/host/HostPortCls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace wave_test {
namespace {

constexpr uint8_t kRenderEndpoint = sim::BrandedHeadset::kRenderEndpoint;
constexpr uint8_t kCaptureEndpoint = sim::BrandedHeadset::kCaptureEndpoint;

// 16-bit stereo frames of a 997 Hz sine; the right channel is the left plus one, so no
// frame of the signal is silent and its first frame is told from leading silence.
int16_t SineSample(uint64_t frame, uint32_t rate, int channel) {
    double phase = 2.0 * M_PI * 997.0 * double(frame) / double(rate);
    return int16_t(std::lround(12000.0 * std::sin(phase)) + channel);
}

std::vector<uint8_t> SineFrames(uint64_t first, uint64_t count, uint32_t rate) {
    std::vector<uint8_t> bytes(count * 4);
    for (uint64_t i = 0; i < count; ++i) {
        int16_t frame[2] = {SineSample(first + i, rate, 0), SineSample(first + i, rate, 1)};
        std::memcpy(bytes.data() + i * 4, frame, sizeof(frame));
    }
    return bytes;
}

// A mono ramp the headset's microphone plays: every sample differs from its neighbours
// and none is 0, so a lost, repeated or silent frame shows at its place.
sim::WavFile RampWav(uint32_t rate, size_t frames) {
    sim::WavFile wav;
    wav.channels = 1;
    wav.sampleRate = rate;
    wav.samples.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        wav.samples[i] = double(int(i % 30000) + 1) / 32768.0;
    }
    return wav;
}

size_t FirstNonZero(const std::vector<uint8_t>& bytes, size_t step) {
    for (size_t at = 0; at + step <= bytes.size(); at += step) {
        for (size_t i = 0; i < step; ++i) {
            if (bytes[at + i] != 0) {
                return at;
            }
        }
    }
    return bytes.size();
}

class WaveHeadsetTest : public usbdevice_test::UsbDeviceTest {
protected:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        // A driver that did not load leaves nothing to start the device with.
        if (HasFatalFailure()) {
            return;
        }
        // The driver's own adapter, topology and wave miniports: the whole start path.
        AdapterRestoreDefaultCreators();
        threadsBeforeStart = host::LiveSystemThreadCount();
        headset = std::make_shared<sim::BrandedHeadset>();
        ASSERT_EQ(STATUS_SUCCESS, PlugAndStart(headset));
        bus->Log().SetLogIsochronous(false);
        client = std::make_unique<host::KsClient>();
    }

    void TearDown() override {
        pins.clear();
        filters.clear();
        client.reset();
        UsbDeviceTest::TearDown();
        AdapterRestoreDefaultCreators();
    }

    host::KsPin* OpenPin(const std::string& filterName, const std::vector<uint8_t>& format) {
        auto filter = client->Open(filterName);
        EXPECT_EQ(STATUS_SUCCESS, filter.status) << "opening " << filterName;
        if (!filter.ok()) {
            return nullptr;
        }
        auto pin = host::KsPin::Open(*client, *filter.value, WAVE_PIN_STREAMING, format);
        EXPECT_EQ(STATUS_SUCCESS, pin.status) << "opening the streaming pin of " << filterName;
        filters.push_back(std::move(filter.value));
        if (!pin.ok()) {
            return nullptr;
        }
        pins.push_back(std::move(pin.value));
        return pins.back().get();
    }

    size_t threadsBeforeStart = 0;
    std::shared_ptr<sim::BrandedHeadset> headset;
    std::unique_ptr<host::KsClient> client;
    std::vector<std::unique_ptr<host::KsFilter>> filters;
    std::vector<std::unique_ptr<host::KsPin>> pins;
};

struct RenderCase {
    uint32_t rate;
    int seconds;
};

TEST_F(WaveHeadsetTest, RenderedSineReachesTheSinkBitExactWithPositionsFollowingIt) {
    const RenderCase cases[] = {{48000, 10}, {44100, 10}};
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        headset->ClearStreams();
        const uint64_t frames = uint64_t(c.rate) * c.seconds;
        host::KsPin* pin = OpenPin("HeadSetOut00Wave", host::WaveFormatExtensible(2, c.rate, 16));
        ASSERT_NE(nullptr, pin);
        uint64_t supplied = 0;
        ASSERT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / 4, frames - supplied);
            std::vector<uint8_t> sine = SineFrames(supplied, count, c.rate);
            std::copy(sine.begin(), sine.end(), data);
            std::fill(data + sine.size(), data + bytes, uint8_t(0));
            supplied += count;
        }));
        EXPECT_EQ(c.rate, headset->SamplingFrequency(kRenderEndpoint));

        // The play position never goes back, and it follows the client's bytes that
        // reached the headset: never behind them, and never ahead by more than the
        // transfers the engine keeps queued (three of 5 ms).
        const uint64_t queued = uint64_t(c.rate) * 4 * 15 / 1000;
        uint64_t last = 0;
        for (int step = 0; step * 10 < c.seconds * 1000 + 200; ++step) {
            RunMs(10);
            auto position = pin->Position();
            ASSERT_EQ(STATUS_SUCCESS, position.status) << "at " << step * 10 << " ms";
            EXPECT_GE(position.value.PlayOffset, last) << "at " << step * 10 << " ms";
            EXPECT_LE(position.value.PlayOffset, position.value.WriteOffset);
            last = position.value.PlayOffset;
            if (step % 10 == 9) {
                sim::IsoSink now = headset->Sink(kRenderEndpoint);
                const std::vector<uint8_t>& received =
                    now.Received(sim::BrandedHeadset::kRender16BitAlt);
                uint64_t delivered = received.size() - FirstNonZero(received, 4);
                EXPECT_GE(position.value.PlayOffset, delivered) << "at " << step * 10 << " ms";
                EXPECT_LE(position.value.PlayOffset, delivered + queued)
                    << "at " << step * 10 << " ms";
            }
        }
        ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
        EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());

        sim::IsoSink sink = headset->Sink(kRenderEndpoint);
        EXPECT_EQ(0, sink.Errors()) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
        EXPECT_EQ(1, sink.Runs());
        const std::vector<uint8_t>& received = sink.Received(sim::BrandedHeadset::kRender16BitAlt);
        size_t lead = FirstNonZero(received, 4);
        ASSERT_GE(received.size(), lead + frames * 4) << "the sink missed the end of the sine";
        std::vector<uint8_t> expected = SineFrames(0, frames, c.rate);
        size_t mismatch = 0;
        while (mismatch < expected.size() && received[lead + mismatch] == expected[mismatch]) {
            ++mismatch;
        }
        EXPECT_EQ(expected.size(), mismatch)
            << "frame " << mismatch / 4 << " of the sine differs at the sink (leading silence "
            << lead / 4 << " frames)";
        EXPECT_TRUE(std::all_of(received.begin() + lead + expected.size(), received.end(),
                                [](uint8_t byte) { return byte == 0; }))
            << "after the sine only silence goes out";
        pins.clear();
        filters.clear();
    }
}

TEST_F(WaveHeadsetTest, RecordingReturnsTheMicrophoneWithoutLostOrRepeatedFrames) {
    headset->PlayWav(kCaptureEndpoint, RampWav(48000, 48000 * 11), false);
    host::KsPin* pin = OpenPin("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16));
    ASSERT_NE(nullptr, pin);
    std::vector<uint8_t> recorded;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartCapture([&](const uint8_t* data, size_t bytes) {
        recorded.insert(recorded.end(), data, data + bytes);
    }));
    uint64_t last = 0;
    for (int step = 0; step < 1000; ++step) {
        RunMs(10);
        auto position = pin->Position();
        ASSERT_EQ(STATUS_SUCCESS, position.status);
        EXPECT_GE(position.value.PlayOffset, last) << "at " << step * 10 << " ms";
        last = position.value.PlayOffset;
    }
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());

    const std::vector<uint8_t> sent = headset->Source(kCaptureEndpoint).Sent();
    size_t start = FirstNonZero(recorded, 2);
    ASSERT_LT(start, recorded.size()) << "nothing but silence was recorded";
    // The first recorded sample of the ramp names its place in what the device sent.
    size_t at = 0;
    while (at + 2 <= sent.size() && std::memcmp(&sent[at], &recorded[start], 2) != 0) {
        at += 2;
    }
    ASSERT_LT(at, sent.size()) << "the first recorded sample is none the device sent";
    size_t length = recorded.size() - start;
    EXPECT_GE(length, 48000u * 2 * 99 / 10) << "less than ten seconds recorded";
    ASSERT_LE(at + length, sent.size()) << "more recorded than the device sent";
    size_t mismatch = 0;
    while (mismatch < length && recorded[start + mismatch] == sent[at + mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(length, mismatch) << "recorded frame " << mismatch / 2
                                << " is not the device's next (frame lost or repeated)";
}

// As the platform does: the unplug is a surprise removal while the handles are open;
// they fail every request but the close, and the removal follows the last close.
TEST_F(WaveHeadsetTest, UnplugMidStreamEndsBothStreamsAndTheLastCloseRemovesTheDevice) {
    uint64_t mark = host::Pool::Mark();
    headset->PlaySine(kCaptureEndpoint, 1000.0, -6.0);
    host::KsPin* render = OpenPin("HeadSetOut00Wave", host::WaveFormatExtensible(2, 48000, 16));
    host::KsPin* capture = OpenPin("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16));
    ASSERT_TRUE(render != nullptr && capture != nullptr);
    ASSERT_EQ(STATUS_SUCCESS, render->StartRender([](uint8_t* data, size_t bytes) {
        std::memset(data, 0x11, bytes);
    }));
    ASSERT_EQ(STATUS_SUCCESS, capture->StartCapture([](const uint8_t*, size_t) {}));
    RunMs(500);
    uint64_t recorded = capture->Bytes();
    ASSERT_GT(recorded, 0u);

    bus->Unplug(port);
    RunMs(100);
    for (host::KsPin* pin : {render, capture}) {
        EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->PumpStatus()) << "the pump never learnt";
        uint64_t wakes = pin->Wakes();
        RunMs(50);
        EXPECT_EQ(wakes, pin->Wakes()) << "the pump goes on waking";
        EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->Position().status);
        EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->SetState(KSSTATE_RUN));
    }
    EXPECT_EQ(STATUS_DEVICE_REMOVED, filters[0]->PinCount().status)
        << "an open filter of a removed device still answers";
    for (const host::KsFilterEntry& entry : client->Filters()) {
        EXPECT_EQ(std::string::npos, entry.name.find("Wave"))
            << entry.name << " outlived the unplug";
    }
    EXPECT_EQ(STATUS_DEVICE_REMOVED, client->Open("GlobalTopo").status)
        << "the removed device's topology filter still opens";
    EXPECT_EQ(host::PnpState::SurpriseRemoved, node->State());
    EXPECT_TRUE(node->RemovalPending()) << "removed while its handles were open";

    pins.clear();
    EXPECT_TRUE(node->RemovalPending()) << "removed while the filters were open";
    filters.clear();
    EXPECT_EQ(host::PnpState::Removed, node->State()) << "the last close did not remove it";
    EXPECT_FALSE(node->RemovalPending());
    EXPECT_TRUE(host::PortCls::AdapterDevices().empty());
    EXPECT_EQ(threadsBeforeStart, host::LiveSystemThreadCount()) << "a thread outlived the device";
    EXPECT_EQ("", host::Pool::LeakReport(mark)) << "pool still held after the handles closed";
}

} // namespace
} // namespace wave_test
