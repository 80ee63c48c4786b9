// The UAC2 stream side on the simulated UAC2 device, started by the real driver and
// streamed through the KS client in virtual time: 24-bit stereo played through the
// render wave filter reaches the device bit-exact while the frames sent each second
// follow the device's clock (fast, slow, at full speed, on the adaptive variant without
// feedback); the parser's formats; the shared clock refusing a second rate.
#include "Uac2HalTestSupport.h"

#include "miniports/MiniportWaveCyclic.h"
#include "usb/variants/uac2/UsbStreamEngineUac2Out.h"

#include "kernel/host/HostDebugLog.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace uac2_hal_test {
namespace streaming {

using D = sim::Uac2Device;
constexpr uint8_t kAlt24Bit = 2;

// 24-bit stereo frames of a 997 Hz sine, the right channel the left plus one, so no
// frame is silent and the first is told from leading silence.
void SineFrames(uint64_t first, uint64_t count, uint32_t rate, uint8_t* out) {
    for (uint64_t i = 0; i < count; ++i) {
        double phase = 2.0 * M_PI * 997.0 * double(first + i) / double(rate);
        int32_t left = int32_t(std::lround(3000000.0 * std::sin(phase)));
        for (int channel = 0; channel < 2; ++channel) {
            int32_t sample = left + channel;
            std::memcpy(out + i * 6 + channel * 3, &sample, 3);
        }
    }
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

struct PlayCase {
    const char* name;
    sim::UsbSpeed speed;
    double ppm;
    bool adaptive;
    double driftPpmPerSecond = 0;
};

class Uac2PlayTest : public Uac2HalTest, public ::testing::WithParamInterface<PlayCase> {
protected:
    void TearDown() override {
        pin.reset();
        filter.reset();
        client.reset();
        Uac2HalTest::TearDown();
    }
    host::KsPin* Open(const std::string& name, const std::vector<uint8_t>& format) {
        client = std::make_unique<host::KsClient>();
        auto opened = client->Open(name);
        EXPECT_TRUE(opened.ok()) << "opening " << name;
        if (!opened.ok()) {
            return nullptr;
        }
        filter = std::move(opened.value);
        auto created = host::KsPin::Open(*client, *filter, WAVE_PIN_STREAMING, format);
        EXPECT_EQ(created.status, STATUS_SUCCESS) << "opening the streaming pin of " << name;
        if (!created.ok()) {
            return nullptr;
        }
        pin = std::move(created.value);
        return pin.get();
    }
    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
};

TEST_P(Uac2PlayTest, SixtySecondsArriveBitExactAtTheDevicesClock) {
    const PlayCase& c = GetParam();
    D::Options options;
    options.adaptiveRender = c.adaptive;
    std::shared_ptr<D> model = D::Simulated(c.speed, options);
    // The render unit's software volume at 0 dB: what is played arrives unscaled.
    for (uint8_t channel : {1, 2}) {
        ASSERT_TRUE(model->SetControl(D::kRenderUnit, sim::uac2::kSoftVolume, channel, 0));
    }
    ASSERT_EQ(StartDevice(model, c.speed), STATUS_SUCCESS);
    bus->Log().SetLogIsochronous(false);
    const int seconds = 60;
    for (uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        device->ClearStreams();
        device->SetDeviceClock(c.ppm, c.driftPpmPerSecond);
        const uint64_t frames = uint64_t(rate) * seconds;
        ASSERT_NE(Open("SPKOut00Wave", host::WaveFormatExtensible(2, rate, 24)), nullptr);
        uint64_t supplied = 0;
        ASSERT_EQ(pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / 6, frames - supplied);
            SineFrames(supplied, count, rate, data);
            std::fill(data + count * 6, data + bytes, uint8_t(0));
            supplied += count;
        }),
                  STATUS_SUCCESS);
        EXPECT_EQ(device->SampleRate(D::kClock), rate) << "the clock took the stream's rate";
        RunMs(seconds * 1000 + 300);
        ASSERT_EQ(pin->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(pin->PumpStatus(), STATUS_SUCCESS);
        pin.reset();
        filter.reset();

        sim::IsoSink sink = device->Sink(D::kRenderEndpoint);
        EXPECT_EQ(sink.Errors(), 0) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
        EXPECT_EQ(sink.Runs(), 1);
        EXPECT_EQ(device->FeedbackPackets() != 0, !c.adaptive);
        const std::vector<uint8_t>& received = sink.Received(kAlt24Bit);
        size_t lead = FirstNonZero(received, 6);
        ASSERT_GE(received.size(), lead + frames * 6) << "the sink missed the end of the sine";
        std::vector<uint8_t> expected(frames * 6);
        SineFrames(0, frames, rate, expected.data());
        auto mismatch = std::mismatch(expected.begin(), expected.end(), received.begin() + lead);
        EXPECT_EQ(mismatch.first, expected.end())
            << "frame " << (mismatch.first - expected.begin()) / 6
            << " of the sine differs at the sink (a gap or a repeat)";

        // Each whole second after the first: the frames sent follow the device's clock
        // (the nominal rate without feedback) to within 2.
        const std::vector<uint16_t>& perPacket = sink.PacketFrames();
        size_t perSecond = c.speed == sim::UsbSpeed::High ? 8000 : 1000;
        for (size_t second = 1; (second + 1) * perSecond <= perPacket.size() &&
                                (second + 1) * perSecond * rate / perSecond < frames;
             ++second) {
            uint64_t sum = 0;
            for (size_t i = second * perSecond; i < (second + 1) * perSecond; ++i) {
                sum += perPacket[i];
            }
            double ppm = c.ppm + c.driftPpmPerSecond * (double(second) + 0.5);
            double expectedRate = c.adaptive ? rate : rate * (1.0 + ppm / 1e6);
            EXPECT_NEAR(double(sum), expectedRate, 2.0) << "second " << second;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Uac2PlayTest,
    ::testing::Values(PlayCase{"HighSpeedFast", sim::UsbSpeed::High, 500, false},
                      PlayCase{"HighSpeedSlow", sim::UsbSpeed::High, -500, false},
                      PlayCase{"FullSpeed", sim::UsbSpeed::Full, 0, false},
                      // -300 to -60 ppm: the drift stays clear of 44109.5 Hz, whose exact
                      // report (0x58380) the engine takes as an imprecise 44.1 kHz.
                      PlayCase{"HighSpeedDrifting", sim::UsbSpeed::High, -300, false, 4},
                      PlayCase{"AdaptiveHighSpeed", sim::UsbSpeed::High, 500, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace streaming
} // namespace uac2_hal_test
