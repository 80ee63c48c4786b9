// The UAC2 stream side on the simulated UAC2 device, started by the real driver and
// streamed through the KS client in virtual time: 24-bit stereo played through the
// render wave filter reaches the device bit-exact while the frames sent each second
// follow the device's clock (fast, slow, at full speed, on the adaptive variant without
// feedback; feedback reported every 1, 2, 4 or 8 microframes; one short feedback packet
// in every transfer); each recovery from the
// bus log; the shared clock refusing a second rate,
// also to two streams opened at once;
// the real dump of a function without a clock selector playing
// and recording through the generic start.
#include "Uac2HalTestSupport.h"

#include "adapter/AdapterCreators.h"
#include "miniports/MiniportWaveCyclic.h"
#include "usb/UsbDeviceIds.h"
#include "framework/CyclicClient.h"
#include "usb/variants/uac2/UsbStreamEngineUac2In.h"
#include "usb/variants/uac2/UsbStreamEngineUac2Out.h"

#include "kernel/host/HostDebugLog.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "kernel/host/HostPool.h"
#include "sim/DescriptorLoader.h"
#include "sim/WavFile.h"
#include "support/SystemThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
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

// The device started by the driver, and one streaming pin of a wave filter.
class Uac2PinTest : public Uac2HalTest {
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
    // Opens the wave filter's pin with 24-bit stereo at `rate` and starts it playing
    // `frames` frames of the sine, then silence.
    void StartSine(const std::string& name, uint32_t rate, uint64_t frames) {
        ASSERT_NE(Open(name, host::WaveFormatExtensible(2, rate, 24)), nullptr);
        supplied = 0;
        ASSERT_EQ(pin->StartRender([this, rate, frames](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / 6, frames - supplied);
            SineFrames(supplied, count, rate, data);
            std::fill(data + count * 6, data + bytes, uint8_t(0));
            supplied += count;
        }),
                  STATUS_SUCCESS);
    }
    // Opens the wave filter's pin with 24-bit stereo at `rate` and starts it recording
    // into `recorded`.
    void StartRecord(const std::string& name, uint32_t rate) {
        ASSERT_NE(Open(name, host::WaveFormatExtensible(2, rate, 24)), nullptr);
        recorded.clear();
        ASSERT_EQ(pin->StartCapture([this](const uint8_t* data, size_t bytes) {
            recorded.insert(recorded.end(), data, data + bytes);
        }),
                  STATUS_SUCCESS);
    }
    // Stops the pin, which must have streamed without an error, and closes it.
    void StopPin() {
        ASSERT_EQ(pin->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(pin->PumpStatus(), STATUS_SUCCESS);
        pin.reset();
        filter.reset();
    }

    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
    uint64_t supplied = 0;
    std::vector<uint8_t> recorded;
};

// What a sink received holds, after its leading silence, the `frames` frames of the
// sine at `rate` without a gap or a repeat.
void ExpectSineReceived(const std::vector<uint8_t>& received, uint64_t frames, uint32_t rate) {
    size_t lead = FirstNonZero(received, 6);
    ASSERT_GE(received.size(), lead + frames * 6) << "the sink missed the end of the sine";
    std::vector<uint8_t> expected(frames * 6);
    SineFrames(0, frames, rate, expected.data());
    auto mismatch = std::mismatch(expected.begin(), expected.end(), received.begin() + lead);
    EXPECT_EQ(mismatch.first, expected.end())
        << "frame " << (mismatch.first - expected.begin()) / 6
        << " of the sine differs at the sink (a gap or a repeat)";
}

// What was recorded, after its leading silence, is at least `minFrames` 6-byte frames
// and one run of what the device's source sent: no frame lost or repeated.
void ExpectRecordedWasSent(const std::vector<uint8_t>& recorded, const std::vector<uint8_t>& sent,
                           size_t minFrames) {
    size_t start = FirstNonZero(recorded, 6);
    ASSERT_LT(start, recorded.size()) << "nothing but silence was recorded";
    size_t at = 0;
    while (at + 6 <= sent.size() && std::memcmp(&sent[at], &recorded[start], 6) != 0) {
        at += 6;
    }
    ASSERT_LT(at, sent.size()) << "the first recorded frame is none the device sent";
    size_t length = recorded.size() - start;
    EXPECT_GE(length, minFrames * 6) << "less than " << minFrames << " frames recorded";
    ASSERT_LE(at + length, sent.size()) << "more recorded than the device sent";
    auto mismatch = std::mismatch(recorded.begin() + start, recorded.end(), sent.begin() + at);
    EXPECT_EQ(mismatch.first, recorded.end())
        << "recorded frame " << (mismatch.first - recorded.begin() - start) / 6
        << " is not the device's next (frame lost or repeated)";
}

// Each whole second after the first while the stream still carried what was played
// (`frames`): the frames a sink received follow `rate(second)` to within 2.
void ExpectFramesPerSecond(const std::vector<uint16_t>& perPacket, size_t packetsPerSecond,
                           uint64_t frames, const std::function<double(size_t)>& rate) {
    uint64_t sent = 0;
    for (size_t second = 0; (second + 1) * packetsPerSecond <= perPacket.size(); ++second) {
        uint64_t sum = 0;
        for (size_t i = second * packetsPerSecond; i < (second + 1) * packetsPerSecond; ++i) {
            sum += perPacket[i];
        }
        sent += sum;
        if (sent >= frames) {
            break;
        }
        if (second != 0) {
            EXPECT_NEAR(double(sum), rate(second), 2.0) << "second " << second;
        }
    }
}

class Uac2PlayTest : public Uac2PinTest, public ::testing::WithParamInterface<PlayCase> {};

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
        ASSERT_NO_FATAL_FAILURE(StartSine("SPKOut00Wave", rate, frames));
        EXPECT_EQ(device->SampleRate(D::kClock), rate) << "the clock took the stream's rate";
        RunMs(seconds * 1000 + 300);
        ASSERT_NO_FATAL_FAILURE(StopPin());

        sim::IsoSink sink = device->Sink(D::kRenderEndpoint);
        EXPECT_EQ(sink.Errors(), 0) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
        EXPECT_EQ(sink.Runs(), 1);
        EXPECT_EQ(device->FeedbackPackets() != 0, !c.adaptive);
        ASSERT_NO_FATAL_FAILURE(ExpectSineReceived(sink.Received(kAlt24Bit), frames, rate));

        // The nominal rate without feedback.
        ExpectFramesPerSecond(sink.PacketFrames(), c.speed == sim::UsbSpeed::High ? 8000 : 1000,
                              frames, [&](size_t second) {
                                  double ppm = c.ppm + c.driftPpmPerSecond * (double(second) + 0.5);
                                  return c.adaptive ? rate : rate * (1.0 + ppm / 1e6);
                              });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, Uac2PlayTest,
    ::testing::Values(PlayCase{"HighSpeedFast", sim::UsbSpeed::High, 500, false},
                      PlayCase{"HighSpeedSlow", sim::UsbSpeed::High, -500, false},
                      PlayCase{"FullSpeed", sim::UsbSpeed::Full, 0, false},
                      // The 10.14 feedback of full speed moves the rate as the 16.16 one.
                      PlayCase{"FullSpeedFast", sim::UsbSpeed::Full, 500, false},
                      PlayCase{"FullSpeedSlow", sim::UsbSpeed::Full, -500, false},
                      // -300 to -60 ppm: the drift stays clear of 44109.5 Hz, whose exact
                      // report (0x58380) the engine takes as an imprecise 44.1 kHz.
                      PlayCase{"HighSpeedDrifting", sim::UsbSpeed::High, -300, false, 4},
                      PlayCase{"AdaptiveHighSpeed", sim::UsbSpeed::High, 500, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A program streaming for hours hands what the device receives to a tap: then the sink
// keeps nothing per packet (not even its frame count) however long the stream, while it
// still checks and counts every packet.
TEST_F(Uac2PinTest, ATappedSinkKeepsNothingPerPacketOverAMinuteAtHighSpeed) {
    ASSERT_EQ(StartDevice(D::Simulated(sim::UsbSpeed::High), sim::UsbSpeed::High), STATUS_SUCCESS);
    bus->Log().SetLogIsochronous(false);
    std::atomic<uint64_t> tapped{0}; // the bus's threads call the tap
    device->TapSink(D::kRenderEndpoint,
                    [&tapped](uint8_t, std::span<const uint8_t> bytes) { tapped += bytes.size(); });
    const uint32_t rate = 48000;
    const int seconds = 60;
    ASSERT_NO_FATAL_FAILURE(StartSine("SPKOut00Wave", rate, uint64_t(rate) * seconds));
    RunMs(seconds * 1000);
    ASSERT_NO_FATAL_FAILURE(StopPin());
    device->TapSink(D::kRenderEndpoint, nullptr);

    sim::IsoSink sink = device->Sink(D::kRenderEndpoint);
    EXPECT_EQ(sink.Errors(), 0) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
    EXPECT_GE(sink.Packets(), 8000u * (seconds - 1)) << "the stream did not run its minute";
    EXPECT_EQ(tapped.load(), sink.Frames() * 6) << "the tap took every frame the sink counted";
    EXPECT_TRUE(sink.Received(kAlt24Bit).empty());
    EXPECT_EQ(sink.PacketFrames().size(), 0u) << "a record kept per packet grows with the stream";
}

// A mono ramp the device's microphone stream plays: every sample differs from its
// neighbours and none is 0, so a lost, repeated or silent frame shows at its place.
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

class Uac2StreamTest : public Uac2PinTest {
protected:
    void Start(sim::UsbSpeed speed = sim::UsbSpeed::High) {
        std::shared_ptr<D> model = D::Simulated(speed);
        ASSERT_EQ(StartDevice(model, speed), STATUS_SUCCESS);
        bus->Log().SetLogIsochronous(false);
    }
    // Plays a steady pattern; the client's callback never runs dry.
    void Play(uint32_t rate) {
        ASSERT_NE(Open("SPKOut00Wave", host::WaveFormatExtensible(2, rate, 24)), nullptr);
        ASSERT_EQ(
            pin->StartRender([](uint8_t* data, size_t bytes) { std::memset(data, 0x11, bytes); }),
            STATUS_SUCCESS);
    }
    CUsbStreamEngineUac2Out* RenderEngine() {
        IStreamEngine* engine = nullptr;
        EXPECT_EQ(Hal()->GetStreamEngine(0, &engine), STATUS_SUCCESS);
        return static_cast<CUsbStreamEngineUac2Out*>(engine);
    }
    uint64_t SinkFrames() { return device->Sink(D::kRenderEndpoint).Frames(); }
};

TEST_F(Uac2StreamTest, SixtySecondsRecordedAreTheDevicesSourceWithoutALostOrRepeatedFrame) {
    ASSERT_NO_FATAL_FAILURE(Start());
    device->SetDeviceClock(500);
    device->PlayWav(D::kCaptureEndpoint, RampWav(48000, 48000 * 62), false);
    ASSERT_NO_FATAL_FAILURE(StartRecord("RecIn00Wave", 48000));
    EXPECT_EQ(device->SampleRate(D::kClock), 48000u);
    RunMs(60 * 1000);
    ASSERT_NO_FATAL_FAILURE(StopPin());
    ExpectRecordedWasSent(recorded, device->Source(D::kCaptureEndpoint).Sent(), 48000 * 59);
}

// The real dump of a DAC and amplifier with a microphone and no clock selector (two clock
// sources, an asynchronous render endpoint with explicit feedback, an asynchronous
// capture endpoint), replayed and started through the generic device object: five
// seconds of 24-bit stereo at 48 kHz played with the device's clock 0.05 % fast arrive
// bit-exact, and five seconds recorded are the device's source without a lost frame.
TEST_F(Uac2PinTest, TheRealDumpWithoutAClockSelectorPlaysAndRecordsOnTheGenericStart) {
    g_AdapterCreators = g_GenericAdapterCreators;
    sim::LoadResult loaded = sim::LoadDescriptorFile(
        sim::UsbFixturePath("uac2-dacamp-mic-feedback-highspeed.lsusb.txt"));
    ASSERT_TRUE(loaded.set.has_value()) << loaded.Describe();
    ASSERT_EQ(loaded.set->GuessSpeed(), sim::UsbSpeed::High);
    ASSERT_EQ(StartDevice(std::make_shared<D>(*loaded.set, sim::UsbSpeed::High)), STATUS_SUCCESS);
    EXPECT_EQ(Device(), nullptr) << "the bench's device object started instead of the generic one";
    bus->Log().SetLogIsochronous(false);
    constexpr uint8_t kDumpRender = 0x05, kDumpCapture = 0x88, kDumpRenderClock = 18,
                      kDumpCaptureClock = 22, kDump24Bit = 2;
    const uint32_t rate = 48000;
    const int seconds = 5;

    device->SetDeviceClock(500);
    ASSERT_NO_FATAL_FAILURE(StartSine("SPKOut00Wave", rate, uint64_t(rate) * seconds));
    EXPECT_EQ(device->SampleRate(kDumpRenderClock), rate);
    RunMs(seconds * 1000 + 300);
    ASSERT_NO_FATAL_FAILURE(StopPin());
    sim::IsoSink sink = device->Sink(kDumpRender);
    EXPECT_EQ(sink.Errors(), 0) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
    EXPECT_GT(device->FeedbackPackets(), 0u) << "the render stream read no feedback";
    ASSERT_NO_FATAL_FAILURE(
        ExpectSineReceived(sink.Received(kDump24Bit), uint64_t(rate) * seconds, rate));
    ExpectFramesPerSecond(sink.PacketFrames(), 8000, uint64_t(rate) * seconds,
                          [&](size_t) { return rate * 1.0005; });

    device->PlayWav(kDumpCapture, RampWav(rate, rate * (seconds + 2)), false);
    ASSERT_NO_FATAL_FAILURE(StartRecord("MicIn00Wave", rate));
    EXPECT_EQ(device->SampleRate(kDumpCaptureClock), rate);
    RunMs(seconds * 1000);
    ASSERT_NO_FATAL_FAILURE(StopPin());
    ExpectRecordedWasSent(recorded, device->Source(kDumpCapture).Sent(), rate * (seconds - 1));
}

// The isochronous transfers of the bus log on one endpoint ("OUT ep 0x01", "IN ep 0x81").
bool IsIsoOn(const host::UsbTrafficEntry& e, uint8_t endpoint) {
    char name[24];
    std::snprintf(name, sizeof(name), "%s ep 0x%02x ", (endpoint & 0x80) ? "IN" : "OUT", endpoint);
    return e.function == URB_FUNCTION_ISOCH_TRANSFER && e.request.find(name) != std::string::npos;
}

struct FeedbackIntervalCase {
    const char* name;
    uint8_t dataInterval;     // high-speed bInterval of the render endpoint
    uint8_t feedbackInterval; // and of its feedback endpoint
    ULONG valuesPerFrame;     // the feedback pipe's service intervals in a frame
};

class Uac2FeedbackIntervalTest : public Uac2StreamTest,
                                 public ::testing::WithParamInterface<FeedbackIntervalCase> {};

// The "packets N" of a logged isochronous transfer.
ULONG LoggedPackets(const host::UsbTrafficEntry& e) {
    size_t at = e.request.find(" packets ");
    return at == std::string::npos ? 0 : ULONG(std::stoul(e.request.substr(at + 9)));
}

// A high-speed feedback endpoint may report every 1, 2, 4 or 8 microframes: each feedback
// transfer carries one packet per report over the data transfer's frames, the bus takes
// every one, the stream runs without a recovery, the live rate is the device's clock
// (48 kHz 0.05 % fast: 48024 Hz, whatever the spacing of the reports or of the data
// packets) and what was played arrives bit-exact at that rate.
TEST_P(Uac2FeedbackIntervalTest, EveryFeedbackTransferIsTakenAndTheRateFollowsTheDevice) {
    const FeedbackIntervalCase& c = GetParam();
    D::Options options;
    options.dataInterval = c.dataInterval;
    options.feedbackInterval = c.feedbackInterval;
    std::shared_ptr<D> model = D::Simulated(sim::UsbSpeed::High, options);
    for (uint8_t channel : {1, 2}) {
        ASSERT_TRUE(model->SetControl(D::kRenderUnit, sim::uac2::kSoftVolume, channel, 0));
    }
    ASSERT_EQ(StartDevice(model), STATUS_SUCCESS);
    bus->Log().SetLogIsochronous(true);
    bus->Log().Clear();
    host::DebugLog::Clear();
    device->SetDeviceClock(500);
    const uint32_t rate = 48000;
    const uint64_t frames = uint64_t(rate) * 4;
    ASSERT_NO_FATAL_FAILURE(StartSine("SPKOut00Wave", rate, frames));
    RunMs(4300);
    EXPECT_NEAR(double(RenderEngine()->GetLiveRate()), 48024.0, 1.0);
    const std::vector<host::UsbTrafficEntry> log = bus->Log().Entries();
    ASSERT_NO_FATAL_FAILURE(StopPin());

    EXPECT_FALSE(host::DebugLog::Contains("Error_ErrorOccur")) << "the stream recovered";
    EXPECT_TRUE(bus->Log().ForFunction(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).empty());
    ULONG dataPackets = 0;
    for (const host::UsbTrafficEntry& e : log) {
        if (IsIsoOn(e, D::kRenderEndpoint)) {
            dataPackets = LoggedPackets(e);
        }
    }
    ASSERT_NE(dataPackets, 0u);
    const ULONG dataPacketsPerFrame = 8u >> (c.dataInterval - 1);
    const ULONG feedbackPackets = dataPackets / dataPacketsPerFrame * c.valuesPerFrame;
    size_t feedbackTransfers = 0;
    std::vector<std::string> wrong;
    for (const host::UsbTrafficEntry& e : log) {
        if (IsIsoOn(e, D::kFeedbackEndpoint) && !e.pending) {
            ++feedbackTransfers;
            if (e.usbdStatus != USBD_STATUS_SUCCESS || e.status != STATUS_SUCCESS ||
                LoggedPackets(e) != feedbackPackets) {
                wrong.push_back(e.ToString());
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " feedback transfers not taken, or not of "
                               << feedbackPackets << " packets; the first: " << wrong[0];
    EXPECT_GT(feedbackTransfers, 100u);

    sim::IsoSink sink = device->Sink(D::kRenderEndpoint);
    EXPECT_EQ(sink.Errors(), 0) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
    EXPECT_EQ(sink.Runs(), 1);
    ASSERT_NO_FATAL_FAILURE(ExpectSineReceived(sink.Received(kAlt24Bit), frames, rate));
    ExpectFramesPerSecond(sink.PacketFrames(), 1000 * dataPacketsPerFrame, frames,
                          [&](size_t) { return rate * 1.0005; });
}

INSTANTIATE_TEST_SUITE_P(Intervals, Uac2FeedbackIntervalTest,
                         ::testing::Values(FeedbackIntervalCase{"EveryMicroframe", 1, 1, 8},
                                           FeedbackIntervalCase{"EveryTwoMicroframes", 1, 2, 4},
                                           FeedbackIntervalCase{"EveryFourMicroframes", 1, 3, 2},
                                           FeedbackIntervalCase{"EveryFrame", 1, 4, 1},
                                           // More feedback packets than data packets in a transfer.
                                           FeedbackIntervalCase{
                                               "EveryMicroframeBesideDataEveryFrame", 4, 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ShortFeedbackCase {
    const char* name;
    sim::UsbSpeed speed;
    uint8_t feedbackInterval; // high speed
    size_t length;            // bytes the shortened packet carries
};

class Uac2ShortFeedbackTest : public Uac2StreamTest,
                              public ::testing::WithParamInterface<ShortFeedbackCase> {};

// One feedback packet of every transfer arrives short: that packet is no value, and the
// transfer's other values still move the live rate to the device's clock (48 kHz 0.05 %
// fast), so the stream follows the device as if every packet had come whole.
TEST_P(Uac2ShortFeedbackTest, OnlyTheShortPacketIsDroppedAndTheOthersMoveTheRate) {
    const ShortFeedbackCase& c = GetParam();
    D::Options options;
    options.feedbackInterval = c.feedbackInterval;
    ASSERT_EQ(StartDevice(D::Simulated(c.speed, options), c.speed), STATUS_SUCCESS);
    bus->Log().SetLogIsochronous(true);
    bus->Log().Clear();
    device->SetDeviceClock(500);
    // A transfer of this stream covers 5 ms: one packet in that many is one a transfer,
    // whichever packet a transfer starts with.
    const bool high = c.speed == sim::UsbSpeed::High;
    const uint64_t perTransfer = 5 * (high ? 8u >> (c.feedbackInterval - 1) : 1u);
    device->ShortenFeedbackPackets(c.length, perTransfer);
    const uint32_t rate = 48000;
    ASSERT_NO_FATAL_FAILURE(StartSine("SPKOut00Wave", rate, uint64_t(rate) * 3));
    RunMs(2000);
    EXPECT_NEAR(double(RenderEngine()->GetLiveRate()), 48024.0, 1.0)
        << "the transfers with a short packet gave no rate";
    const std::vector<host::UsbTrafficEntry> log = bus->Log().Entries();
    ASSERT_NO_FATAL_FAILURE(StopPin());
    size_t transfers = 0;
    for (const host::UsbTrafficEntry& e : log) {
        if (IsIsoOn(e, D::kFeedbackEndpoint) && !e.pending) {
            ++transfers;
            EXPECT_EQ(LoggedPackets(e), perTransfer) << e.ToString();
        }
    }
    EXPECT_GT(transfers, 100u);
    EXPECT_GE(device->FeedbackPackets(), transfers * perTransfer);
    EXPECT_TRUE(bus->Log().ForFunction(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).empty())
        << "a short feedback packet made the stream recover";
}

INSTANTIATE_TEST_SUITE_P(
    Packets, Uac2ShortFeedbackTest,
    ::testing::Values(
        ShortFeedbackCase{"HighSpeedEveryMicroframeThreeBytes", sim::UsbSpeed::High, 1, 3},
        ShortFeedbackCase{"HighSpeedEveryMicroframeTwoBytes", sim::UsbSpeed::High, 1, 2},
        ShortFeedbackCase{"HighSpeedEveryFrameThreeBytes", sim::UsbSpeed::High, 4, 3},
        ShortFeedbackCase{"HighSpeedEmptyPacket", sim::UsbSpeed::High, 2, 0},
        ShortFeedbackCase{"FullSpeedTwoBytes", sim::UsbSpeed::Full, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    uint8_t endpoint;
    sim::UsbHandshake how;
};

class Uac2RecoveryTest : public Uac2StreamTest, public ::testing::WithParamInterface<FaultCase> {};

// A failed data transfer (a stalled pipe) or a failed feedback transfer: the engine
// waits for its transfers, resets both pipes and goes on with three transfers, and the
// device keeps receiving at its clock.
TEST_P(Uac2RecoveryTest, TheStreamGoesOnAfterThePipesAreReset) {
    ASSERT_NO_FATAL_FAILURE(Start());
    device->SetDeviceClock(500);
    ASSERT_NO_FATAL_FAILURE(Play(48000));
    RunMs(1000);
    ASSERT_GT(SinkFrames(), 0u);
    host::DebugLog::Clear();
    bus->Log().Clear();
    device->FailFrames(GetParam().endpoint, uint32_t(device->Now().frame + 5), 30, GetParam().how);
    RunMs(1000);
    EXPECT_TRUE(host::DebugLog::Contains("Error_ErrorOccur")) << "no recovery";
    size_t resets = bus->Log().ForFunction(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size();
    EXPECT_GE(resets, 2u) << "the data and the feedback pipe are reset";
    uint64_t before = SinkFrames();
    RunMs(2000);
    uint64_t after = SinkFrames();
    EXPECT_NEAR(double(after - before), 2 * 48024.0, 4.0) << "the stream did not go on";
    EXPECT_GT(device->FeedbackPackets(), 0u);
    EXPECT_NEAR(double(RenderEngine()->GetLiveRate()), 48024.0, 1.0)
        << "feedback follows the device again";
    ASSERT_EQ(pin->Stop(), STATUS_SUCCESS);
}

// Each recovery, read from the bus log: it waits until every transfer it had out has
// completed, resets the data pipe and then the feedback pipe, and restarts the stream
// with exactly three data transfers, each beside its feedback transfer, before any of
// them completes and the stream's own resubmissions take over.
TEST_P(Uac2RecoveryTest, EachRecoveryResetsBothPipesThenSubmitsExactlyThreeTransfers) {
    ASSERT_NO_FATAL_FAILURE(Start());
    bus->Log().SetLogIsochronous(true);
    ASSERT_NO_FATAL_FAILURE(Play(48000));
    RunMs(200);
    bus->Log().Clear();
    device->FailFrames(GetParam().endpoint, uint32_t(device->Now().frame + 5), 30, GetParam().how);
    RunMs(200);
    ASSERT_EQ(pin->Stop(), STATUS_SUCCESS);
    const std::vector<host::UsbTrafficEntry> log = bus->Log().Entries();

    size_t recoveries = 0;
    for (size_t at = 0; at < log.size(); ++at) {
        if (log[at].function != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
            continue;
        }
        SCOPED_TRACE("recovery at " + log[at].ToString());
        ++recoveries;
        ASSERT_LT(at + 1, log.size());
        EXPECT_NE(log[at].request.find("ep 0x01"), std::string::npos) << "data pipe first";
        ASSERT_EQ(log[at + 1].function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        EXPECT_NE(log[at + 1].request.find("ep 0x81"), std::string::npos) << "then feedback";
        for (size_t before = 0; before < at; ++before) {
            if (log[before].function == URB_FUNCTION_ISOCH_TRANSFER) {
                EXPECT_FALSE(log[before].pending || log[before].completed > log[at].submitted)
                    << "reset while a transfer was out: " << log[before].ToString();
            }
        }
        // The transfers the recovery itself submitted: those out before the first of
        // the later ones completed.
        size_t first = at + 2;
        int64_t firstDone = INT64_MAX;
        for (size_t i = first; i < log.size(); ++i) {
            if (log[i].function == URB_FUNCTION_ISOCH_TRANSFER && !log[i].pending) {
                firstDone = std::min(firstDone, log[i].completed);
            }
        }
        std::string order;
        for (size_t i = first; i < log.size() && log[i].submitted < firstDone; ++i) {
            if (log[i].function == URB_FUNCTION_ISOCH_TRANSFER) {
                order += IsIsoOn(log[i], D::kFeedbackEndpoint) ? "F"
                         : IsIsoOn(log[i], D::kRenderEndpoint) ? "D"
                                                               : "?";
            }
        }
        EXPECT_EQ(order, "FDFDFD") << "feedback (F) and data (D) transfers of the recovery";
        at += 1;
    }
    EXPECT_GE(recoveries, 1u) << "no recovery in the log";
}

INSTANTIATE_TEST_SUITE_P(Faults, Uac2RecoveryTest,
                         ::testing::Values(FaultCase{"DataStall", D::kRenderEndpoint,
                                                     sim::UsbHandshake::Stall},
                                           FaultCase{"FeedbackFailure", D::kFeedbackEndpoint,
                                                     sim::UsbHandshake::CrcError}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uac2StreamTest, UnplugMidStreamEndsCleanlyWithNothingLeft) {
    uint64_t mark = host::Pool::Mark();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Play(44100));
    RunMs(500);
    ASSERT_GT(SinkFrames(), 0u);
    StopListening();
    bus->Unplug(port);
    RunMs(100);
    EXPECT_EQ(pin->PumpStatus(), STATUS_DEVICE_REMOVED);
    pin.reset();
    filter.reset();
    client.reset();
    EXPECT_EQ(host::PnpState::Removed, node->State()) << "the last close did not remove it";
    EXPECT_EQ("", host::Pool::LeakReport(mark)) << "pool still held after the handles closed";
}

// Both streams run from the function's one clock: a capture at another rate than a
// running render is refused instead of changing the clock under it.
TEST_F(Uac2StreamTest, TheSharedClockRefusesASecondRate) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Play(48000));
    RunMs(100);
    host::KsClient other;
    auto capture = other.Open("RecIn00Wave");
    ASSERT_TRUE(capture.ok());
    {
        auto refused = host::KsPin::Open(other, *capture.value, WAVE_PIN_STREAMING,
                                         host::WaveFormatExtensible(2, 44100, 24));
        ASSERT_TRUE(refused.ok());
        EXPECT_EQ(refused.value->StartCapture([](const uint8_t*, size_t) {}), STATUS_DEVICE_BUSY);
    }
    EXPECT_TRUE(host::DebugLog::Contains("runs another stream at 48000 Hz"));
    EXPECT_EQ(device->SampleRate(D::kClock), 48000u) << "the clock was changed under the render";
    auto same = host::KsPin::Open(other, *capture.value, WAVE_PIN_STREAMING,
                                  host::WaveFormatExtensible(2, 48000, 24));
    ASSERT_TRUE(same.ok()) << "the rate in use is refused";
    EXPECT_EQ(same.value->StartCapture([](const uint8_t*, size_t) {}), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_EQ(same.value->Stop(), STATUS_SUCCESS);
    ASSERT_EQ(pin->Stop(), STATUS_SUCCESS);
}

// One engine's open on a system thread of its own.
struct OpenAtOnce {
    CUsbStreamEngine* engine;
    PVOID handle;
    NTSTATUS status;
};

void NTAPI OpenOnItsThread(PVOID context) {
    auto* open = static_cast<OpenAtOnce*>(context);
    ULONG ms = 0, frame = 0;
    open->status = open->engine->OpenClient(open->handle, &ms, &frame);
}

void NTAPI IgnoreNotify(PVOID, PVOID, PVOID) {}

// The engine's 24-bit format at that rate.
WAVEFORMATEXTENSIBLE FormatAt(IStreamEngine* engine, ULONG rate) {
    for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE format = {};
        if (NT_SUCCESS(engine->GetFormat(i, &format)) && format.Format.nSamplesPerSec == rate &&
            format.Format.wBitsPerSample == 24) {
            return format;
        }
    }
    ADD_FAILURE() << "no 24-bit format at " << rate << " Hz";
    return {};
}

// A render at 48 kHz and a capture at 44.1 kHz opened on two threads at once: the
// clock's request takes a frame of the bus, during which the other thread runs up to
// its own, so that both check the clock before either open ends. One stream gets the
// clock and the other is refused, whichever came first; the clock runs at the winner's
// rate.
TEST_F(Uac2StreamTest, TwoStreamsOpenedAtOnceAtDifferentRatesCannotBothHaveTheClock) {
    ASSERT_NO_FATAL_FAILURE(Start());
    CUsbStreamEngine* engines[2] = {};
    for (ULONG index = 0; index < Hal()->GetStreamEngineCount(); ++index) {
        IStreamEngine* engine = nullptr;
        ASSERT_EQ(Hal()->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        engines[engine->IsCapture() ? 1 : 0] = static_cast<CUsbStreamEngine*>(engine);
    }
    ASSERT_TRUE(engines[0] != nullptr && engines[1] != nullptr);
    const ULONG rates[2] = {48000, 44100};
    OpenAtOnce opens[2] = {};
    for (int i = 0; i < 2; ++i) {
        WAVEFORMATEXTENSIBLE format = FormatAt(engines[i], rates[i]);
        PCYCLIC_CLIENT client = nullptr;
        ASSERT_EQ(engines[i]->RegisterClient(CYCLIC_CLIENT_WAVE, &format, 10, 3, IgnoreNotify,
                                             nullptr, &client),
                  STATUS_SUCCESS);
        opens[i] = {engines[i], client->Registration, STATUS_PENDING};
    }
    host::DebugLog::Clear();
    testsupport::RunOnSystemThreads(OpenOnItsThread, opens);
    int opened = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "render" : "capture");
        if (NT_SUCCESS(opens[i].status)) {
            ++opened;
            EXPECT_EQ(device->SampleRate(D::kClock), rates[i]) << "the clock is not the winner's";
            EXPECT_EQ(opens[i].engine->CloseClient(opens[i].handle), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(opens[i].status, STATUS_DEVICE_BUSY);
            EXPECT_TRUE(host::DebugLog::Contains("runs another stream at " +
                                                 std::to_string(rates[1 - i]) + " Hz"));
        }
        EXPECT_EQ(opens[i].engine->UnregisterClient(opens[i].handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(opened, 1) << "both streams run from the one clock at different rates";
}

} // namespace streaming
} // namespace uac2_hal_test
