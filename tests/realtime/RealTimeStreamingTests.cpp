// The main streaming paths on the wall clock, each for a second or two of audio: the
// headset playing and recording while its positions are asked, a UAC2 device playing at
// its own clock through explicit feedback, the chip-4871 playing while its effects are
// switched through KS, an ASIO stream both ways, and ASIO buffers that come and go
// while a KS render plays on the same engine. What they check holds at any
// machine speed; what they are for is the concurrency that only real time has, which the
// ThreadSanitizer build reports.
#include "RealTimeStreamTest.h"

#include "miniports/MiniportWaveCyclic.h"
#include "miniports/PrivatePropertySets.h"
#include "usb/variants/chip4871/Unit4871Effect8B.h"
#include "usb/variants/chip4871/Unit4871Effect8C.h"

#include "asio/host/AsioClient.h"
#include "kernel/host/HostInterleave.h"
#include "sim/BrandedHeadset.h"
#include "sim/Chip4871Device.h"
#include "sim/Uac2Device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace realtime_test {
namespace {

using sim::BrandedHeadset;

// A render source of whole frames that are never silent.
host::KsRenderSource Pattern() {
    return [next = uint8_t(0)](uint8_t* data, size_t bytes) mutable {
        for (size_t i = 0; i < bytes; ++i) {
            next = next == 0xFF ? 1 : uint8_t(next + 1);
            data[i] = next;
        }
    };
}

// Starts `render` playing the pattern, with a lead for a busy machine that may wake the
// pump late.
NTSTATUS StartPatternRender(host::KsPin& render) {
    host::KsPinOptions options;
    options.lead = host::Milliseconds(250);
    return RealTimeStreamTest::StartStreaming(
        [&] { return render.StartRender(Pattern(), options); });
}

// Whole frames of `frameBytes` equal bytes that count the frames, 1 to 255 and round
// again: a frame that comes apart on its way, or is cut into packets of another width,
// no longer holds equal bytes (CountFrames).
host::KsRenderSource CountedFrames(size_t frameBytes) {
    return [frameBytes, offset = uint64_t(0)](uint8_t* data, size_t bytes) mutable {
        for (size_t i = 0; i < bytes; ++i, ++offset) {
            data[i] = uint8_t(offset / frameBytes % 255 + 1);
        }
    };
}

// How the frames of `frameBytes` in `bytes` came: whole (silence, or equal bytes),
// spliced (two runs of equal bytes: where the stream went on from other bytes than the
// frame's own, as at a switch point), or broken (anything else).
struct FrameCount {
    size_t spliced = 0;
    size_t broken = 0;
};
FrameCount CountFrames(const std::vector<uint8_t>& bytes, size_t frameBytes) {
    FrameCount count;
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        auto frame = bytes.begin() + at;
        auto run = std::find_if(frame, frame + frameBytes, [&](uint8_t b) { return b != *frame; });
        if (run == frame + frameBytes) {
            continue;
        }
        bool twoRuns = std::all_of(run, frame + frameBytes, [&](uint8_t b) { return b == *run; });
        ++(twoRuns ? count.spliced : count.broken);
    }
    return count;
}

// The 4-byte frames of `bytes` (16-bit stereo) that are neither silence nor a frame the
// ASIO test client makes: its two channels' values lie 1009 apart on its 20000-step
// ramp.
size_t ForeignAsioFrames(const std::vector<uint8_t>& bytes) {
    size_t foreign = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        int16_t left = int16_t(bytes[at] | bytes[at + 1] << 8);
        int16_t right = int16_t(bytes[at + 2] | bytes[at + 3] << 8);
        bool silent = left == 0 && right == 0;
        foreign += silent || ((right - left) % 20000 + 20000) % 20000 == 1009 ? 0 : 1;
    }
    return foreign;
}

TEST_F(RealTimeStreamTest, TheHeadsetPlaysAndRecordsWhileItsPositionsAreAsked) {
    auto headset = std::make_shared<BrandedHeadset>();
    ASSERT_EQ(STATUS_SUCCESS, Start(headset, false));
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    GoRealTime();
    host::KsPin* render = OpenPin("HeadSetOut00Wave", host::WaveFormatExtensible(2, 48000, 16));
    host::KsPin* capture = OpenPin("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16));
    ASSERT_TRUE(render != nullptr && capture != nullptr);
    ASSERT_EQ(STATUS_SUCCESS, StartPatternRender(*render)) << DebugText();
    std::vector<uint8_t> recorded;
    // The render stream may already have ended with a cycle of the port.
    ASSERT_TRUE(SucceededOrCycled(StartStreaming([&] {
        return capture->StartCapture([&](const uint8_t* data, size_t bytes) {
            recorded.insert(recorded.end(), data, data + bytes);
        });
    })));
    ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(1500, {{render, false}, {capture, true}}));
    ExpectStoppedCleanly(*render);
    ExpectStoppedCleanly(*capture);

    EXPECT_GT(render->Bytes(), 0u) << "the client wrote nothing";
    ExpectUnlessCycled(HasSound(headset->Sink(BrandedHeadset::kRenderEndpoint)
                                    .Received(BrandedHeadset::kRender16BitAlt)),
                       "the client's audio reached the headset");
    ExpectUnlessCycled(HasSound(recorded), "the microphone reached the client");
}

// The first completion of a stream inside the request that started it: the stream's
// first transfer completes while its start is still in the driver, between the engine's
// first transfers going out and the rest of the start (the engine's, the wave stream's or
// the ASIO transport's bookkeeping after it), as on a machine that preempts the starting
// thread there. What the two paths touch there must be ordered by a lock, which the
// ThreadSanitizer build checks; without the hold that window closes frames before the
// first completion comes.
class RealTimeStartWindowTest : public RealTimeStreamTest {
protected:
    // Arms the hold for `start` and checks that the start succeeded with a completion
    // inside it.
    void CompletionInsideTheStart(const std::function<NTSTATUS()>& start);

    std::shared_ptr<BrandedHeadset> headset = std::make_shared<BrandedHeadset>();
};

void RealTimeStartWindowTest::CompletionInsideTheStart(const std::function<NTSTATUS()>& start) {
    const int held = host::interleave::CompletedHolds();
    host::interleave::HoldNextStarterForACompletion();
    NTSTATUS started = start();
    host::interleave::Disarm();
    ASSERT_EQ(STATUS_SUCCESS, started) << DebugText();
    EXPECT_EQ(held + 1, host::interleave::CompletedHolds()) << "no completion ran inside the start";
    Made(); // whatever the port does after
}

TEST_F(RealTimeStartWindowTest, AKsRenderCompletesInsideItsStart) {
    ASSERT_EQ(STATUS_SUCCESS, Start(headset, false));
    GoRealTime();
    host::KsPin* render = OpenPin("HeadSetOut00Wave", host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, render);
    ASSERT_NO_FATAL_FAILURE(CompletionInsideTheStart([&] { return StartPatternRender(*render); }));
    ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(100, {{render, false}}));
    ExpectStoppedCleanly(*render);
}

TEST_F(RealTimeStartWindowTest, AKsCaptureCompletesInsideItsStart) {
    ASSERT_EQ(STATUS_SUCCESS, Start(headset, false));
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    GoRealTime();
    host::KsPin* capture = OpenPin("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16));
    ASSERT_NE(nullptr, capture);
    ASSERT_NO_FATAL_FAILURE(CompletionInsideTheStart([&] {
        return StartStreaming([&] { return capture->StartCapture([](const uint8_t*, size_t) {}); });
    }));
    ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(100, {{capture, true}}));
    ExpectStoppedCleanly(*capture);
}

TEST_F(RealTimeStartWindowTest, AnAsioStreamCompletesInsideItsStart) {
    ASSERT_EQ(STATUS_SUCCESS, Start(headset, false));
    host::UserProcess process;
    host::AsioClient asio(process);
    ASSERT_EQ(STATUS_SUCCESS, asio.Open());
    ASSERT_EQ(STATUS_SUCCESS, asio.CreateBuffers(256));
    GoRealTime();
    ASSERT_NO_FATAL_FAILURE(
        CompletionInsideTheStart([&] { return StartStreaming([&] { return asio.Start(); }); }));
    asio.Run(100);
    EXPECT_TRUE(SucceededOrCycled(asio.Stop(), STATUS_INVALID_PARAMETER)) << "stopping";
    EXPECT_EQ(STATUS_SUCCESS, asio.Close());
}

TEST_F(RealTimeStreamTest, AUac2DevicePlaysAtItsOwnClockThroughFeedback) {
    std::shared_ptr<sim::Uac2Device> device = sim::Uac2Device::Simulated(sim::UsbSpeed::High);
    ASSERT_EQ(STATUS_SUCCESS, Start(device, true));
    device->SetDeviceClock(500);
    GoRealTime();
    host::KsPin* render = OpenPin("Out00Wave", host::WaveFormatExtensible(2, 48000, 24));
    ASSERT_NE(nullptr, render);
    ASSERT_EQ(STATUS_SUCCESS, StartPatternRender(*render)) << DebugText();
    ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(1500, {{render, false}}));
    ExpectStoppedCleanly(*render);

    ExpectUnlessCycled(device->FeedbackPackets() > 0, "the stream read feedback");
    ExpectUnlessCycled(device->Sink(sim::Uac2Device::kRenderEndpoint).Frames() > 0,
                       "frames reached the device");
}

TEST_F(RealTimeStreamTest, TheChip4871PlaysWhileItsEffectsAreSwitchedThroughKs) {
    using Chip = sim::Chip4871Device;
    auto chip = std::make_shared<Chip>();
    ASSERT_EQ(STATUS_SUCCESS, Start(chip, true));
    auto opened = client->Open("GlobalTopo");
    ASSERT_EQ(STATUS_SUCCESS, opened.status);
    std::unique_ptr<host::KsFilter> topology = std::move(opened.value);
    // The effect nodes name their effect by the node type of the effect-parameter set.
    struct EffectNode {
        const GUID* type;
        uint8_t selector;
        const char* name;
        ULONG node = ~0u;
    } effects[] = {{&NODETYPE_CHIP4871_REVERB, Chip::kReverb, "reverb"},
                   {&NODETYPE_CHIP4871_HEADPHONE, Chip::kVirtualiser, "virtualiser"}};
    auto nodes = topology->Nodes();
    ASSERT_TRUE(nodes.ok());
    for (ULONG node = 0; node < nodes.value.size(); ++node) {
        auto type =
            topology->GetValue<GUID>(KSPROPSETID_EffectParameters, 1, host::KsTarget::Node(node));
        for (EffectNode& effect : effects) {
            if (type.ok() && IsEqualGUID(type.value, *effect.type)) {
                effect.node = node;
            }
        }
    }
    for (const EffectNode& effect : effects) {
        ASSERT_NE(~0u, effect.node) << "an effect node is missing";
    }

    GoRealTime();
    host::KsPin* render = OpenPin(
        "Out00Wave", host::WaveFormatExtensible(8, 48000, 16, 0, KSAUDIO_SPEAKER_7POINT1_SURROUND));
    ASSERT_NE(nullptr, render);
    ASSERT_EQ(STATUS_SUCCESS, StartPatternRender(*render)) << DebugText();
    // Each effect on and off in turn, as a mixer switches them, while the completions
    // run the effect units; a device gone with a cycle of its port takes no more.
    constexpr int kRounds = 4;
    int round = 0;
    for (; round < kRounds && !Cycled(); ++round) {
        for (const EffectNode& effect : effects) {
            ULONG on = round % 2 == 0 ? 1 : 0;
            NTSTATUS set = topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                              host::KsTarget::Node(effect.node), on);
            // A switch that meets the device gone fails its request to the chip, which the
            // driver answers as a failed set.
            ASSERT_TRUE(SucceededOrCycled(set, STATUS_UNSUCCESSFUL)) << "switching an effect";
            const int read = chip->EffectEnable(effect.selector);
            ExpectUnlessCycled(set == STATUS_SUCCESS && read == int(on),
                               std::string("the ") + effect.name + " switched " +
                                   (on ? "on" : "off") + " in round " + std::to_string(round + 1),
                               " (the chip reads " + std::to_string(read) + ")");
            ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(150, {{render, false}}));
        }
    }
    if (round < kRounds) {
        Skipped(round + 1 < kRounds ? "the effect switches of rounds " + std::to_string(round + 1) +
                                          " to " + std::to_string(kRounds)
                                    : "the effect switches of round " + std::to_string(kRounds));
    }
    ExpectStoppedCleanly(*render);
    pins.clear();
    topology.reset();

    ExpectUnlessCycled(HasSound(chip->Sink(Chip::kRenderEndpoint).Received(Chip::kRender16BitAlt)),
                       "the client's audio reached the device");
}

TEST_F(RealTimeStreamTest, AnAsioStreamRunsBothWaysOnTheHeadset) {
    auto headset = std::make_shared<BrandedHeadset>();
    ASSERT_EQ(STATUS_SUCCESS, Start(headset, false));
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    host::UserProcess process;
    host::AsioClient asio(process);
    ASSERT_EQ(STATUS_SUCCESS, asio.Open());
    ASSERT_EQ(STATUS_SUCCESS, asio.CreateBuffers(256));
    GoRealTime();
    ASSERT_EQ(STATUS_SUCCESS, StartStreaming([&] { return asio.Start(); })) << DebugText();
    asio.Run(1500);
    // The device's removal ends the stream: the stop then finds none to stop.
    EXPECT_TRUE(SucceededOrCycled(asio.Stop(), STATUS_INVALID_PARAMETER)) << "stopping";
    EXPECT_GT(asio.FramesSent(), 0u);
    ExpectUnlessCycled(asio.Switches() > 0, "buffer switches came");
    ExpectUnlessCycled(HasSound(asio.ReceivedBytes()), "the microphone reached the client");
    ExpectUnlessCycled(HasSound(headset->Sink(BrandedHeadset::kRenderEndpoint)
                                    .Received(BrandedHeadset::kRender16BitAlt)),
                       "the client's output reached the headset");
    EXPECT_EQ(STATUS_SUCCESS, asio.Close());
    EXPECT_TRUE(process.Views().empty()) << "closing left the rings mapped";
}

// The engines' two clients in turn: the ASIO buffers take the render engine from a KS
// render again and again, each time set up, started, stopped and torn down, and give it
// back; with `ksCapture` a KS capture records on the capture engine meanwhile, which the
// ASIO input takes and gives back likewise. The KS render is 24-bit at 48 kHz and the
// ASIO buffers 16-bit at 44.1 kHz, each on its own alternate setting, so that every
// switch changes the format, and the transfers in flight at a switch are the other
// client's. What arrives is checked for both: the KS render's frames whole (its audio,
// apart from the switch points where it pauses), and it gets the engine back; the KS
// capture's recording; the ASIO buffers' output made of their client's frames, each
// cycle from its ring's start, and the microphone's input.
class RealTimeTwoClientTest : public RealTimeStreamTest {
protected:
    void AsioBuffersComeAndGo(bool ksCapture);
};

void RealTimeTwoClientTest::AsioBuffersComeAndGo(bool ksCapture) {
    constexpr size_t kKsFrameBytes = 6;
    constexpr size_t kAsioOpeningBytes = 44 * 4; // the first millisecond of a cycle
    auto headset = std::make_shared<BrandedHeadset>();
    ASSERT_EQ(STATUS_SUCCESS, Start(headset, false));
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    host::UserProcess process;
    host::AsioClient asio(process);
    ASSERT_EQ(STATUS_SUCCESS, asio.Open());
    // At 44.1 kHz the ASIO transfers carry 44 or 45 frames a millisecond: byte counts
    // that are no whole number of the KS render's 6-byte frames, so that a KS stream that
    // took one of them for its own would be thrown out of step with its frames.
    ASSERT_EQ(STATUS_SUCCESS, asio.SetSampleRate(44100));
    GoRealTime();
    host::KsPin* render = OpenPin("HeadSetOut00Wave", host::WaveFormatExtensible(2, 48000, 24));
    ASSERT_NE(nullptr, render);
    host::KsPinOptions options;
    options.lead = host::Milliseconds(250);
    ASSERT_EQ(STATUS_SUCCESS, StartStreaming([&] {
                  return render->StartRender(CountedFrames(kKsFrameBytes), options);
              }))
        << DebugText();
    std::vector<Queried> queried = {{render, false}};
    std::vector<uint8_t> recorded;
    if (ksCapture) {
        host::KsPin* capture = OpenPin("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16));
        ASSERT_NE(nullptr, capture);
        ASSERT_TRUE(SucceededOrCycled(StartStreaming([&] {
            return capture->StartCapture([&](const uint8_t* data, size_t bytes) {
                recorded.insert(recorded.end(), data, data + bytes);
            });
        })));
        queried.push_back({capture, true});
    }
    ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(100, queried));

    // Whether each cycle started at its first attempt: a start made again writes the ring
    // anew, from where the client's frames had got to.
    struct Cycle {
        bool startedOnce = false;
    };
    std::vector<Cycle> cycles;
    auto pump = [&](int64_t ms) { asio.Run(ms); };
    // Many short cycles: every switch is a chance for the threads to meet there.
    constexpr int kRounds = 48;
    int round = 0;
    for (; round < kRounds && !Cycled(); ++round) {
        SCOPED_TRACE(round);
        // First buffers that are torn down again unstarted, as by a client that changes
        // its settings: the slots change under the KS streams' completions once more.
        NTSTATUS created = asio.CreateBuffers(256);
        if (Cycled()) {
            break;
        }
        ASSERT_EQ(STATUS_SUCCESS, created) << DebugText();
        RunMs(5);
        EXPECT_TRUE(SucceededOrCycled(asio.DisposeBuffers(), STATUS_INVALID_PARAMETER))
            << "disposing unstarted buffers";
        RunMs(5);
        created = asio.CreateBuffers(256);
        if (Cycled()) {
            break;
        }
        ASSERT_EQ(STATUS_SUCCESS, created) << DebugText();
        // The KS render plays on beside the buffers made, and below beside those gone,
        // with nothing asked of it meanwhile.
        RunMs(10);
        Cycle cycle;
        int starts = 0;
        NTSTATUS started = StartStreaming([&] {
            ++starts;
            return asio.Start();
        });
        if (Cycled()) {
            break;
        }
        ASSERT_EQ(STATUS_SUCCESS, started) << DebugText();
        ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(30, queried, pump));
        EXPECT_TRUE(SucceededOrCycled(asio.Stop(), STATUS_INVALID_PARAMETER)) << "stopping";
        EXPECT_TRUE(SucceededOrCycled(asio.DisposeBuffers(), STATUS_INVALID_PARAMETER))
            << "disposing";
        cycle.startedOnce = starts == 1;
        RunMs(10);
        cycles.push_back(cycle);
        // The KS render has the engine to itself again for a while.
        ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(20, queried));
    }
    if (round < kRounds) {
        Skipped("the ASIO cycles from " + std::to_string(round + 1) + " of " +
                std::to_string(kRounds) + " on");
    }
    const bool engineGaveUp = DebugText().find("the engine cannot run") != std::string::npos;
    const size_t ksBeforeEnd = headset->Sink(BrandedHeadset::kRenderEndpoint)
                                   .Received(BrandedHeadset::kRender24BitAlt)
                                   .size();
    ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(100, queried));
    for (const Queried& q : queried) {
        ExpectStoppedCleanly(*q.pin);
    }
    EXPECT_EQ(STATUS_SUCCESS, asio.Close());
    EXPECT_TRUE(process.Views().empty()) << "closing left the rings mapped";
    if (Cycled()) {
        Skipped("what the streams delivered: the KS render's sound, its frames whole and the "
                "engine back, the ASIO output's frames and ring starts, and the microphone");
        return;
    }

    sim::IsoSink sink = headset->Sink(BrandedHeadset::kRenderEndpoint);
    const std::vector<uint8_t>& ks = sink.Received(BrandedHeadset::kRender24BitAlt);
    EXPECT_TRUE(HasSound(ks)) << "none of the KS render reached the headset";
    if (ksCapture) {
        EXPECT_TRUE(HasSound(recorded)) << "nothing of the microphone reached the KS capture";
    }
    // Whole frames even where the render resumes after a switch: what it plays there may
    // be a lap old, but never part of one frame and part of another.
    const FrameCount frames = CountFrames(ks, kKsFrameBytes);
    EXPECT_EQ(0u, frames.broken) << "KS frames came apart on their way";
    EXPECT_EQ(0u, frames.spliced) << "KS frames spliced from two";
    if (!engineGaveUp) {
        EXPECT_GT(ks.size(), ksBeforeEnd) << "the KS render did not get the engine back";
    }
    // The ASIO output: its client's frames or silence. A client that comes late by less
    // than a ring's worth leaves some frames of its ring's last lap to be played again,
    // so that order is not asked; but every cycle begins at its ring's start, with the
    // frames its client wrote before it started (from frame 0 each time, so the same).
    const std::vector<uint8_t>& played = sink.Received(BrandedHeadset::kRender16BitAlt);
    EXPECT_TRUE(HasSound(played)) << "none of the ASIO output reached the headset";
    EXPECT_TRUE(HasSound(asio.ReceivedBytes())) << "nothing of the microphone reached ASIO";
    // A client a whole ring late may have a frame read while it writes it.
    if (asio.Gaps() == 0) {
        EXPECT_EQ(0u, ForeignAsioFrames(played)) << "frames its client did not make";
    }
    const std::vector<uint8_t>& sent = asio.SentBytes();
    const size_t opening = std::min<size_t>(kAsioOpeningBytes, sent.size());
    size_t begun = 0;
    for (auto at = played.begin();
         (at = std::search(at, played.end(), sent.begin(), sent.begin() + opening)) != played.end();
         at += opening) {
        ++begun;
    }
    const size_t startedOnce = std::count_if(cycles.begin(), cycles.end(),
                                             [](const Cycle& cycle) { return cycle.startedOnce; });
    EXPECT_GE(begun, startedOnce) << "cycles that did not begin at their ring's start";
    if (!cycles.empty() && cycles[0].startedOnce) {
        EXPECT_TRUE(played.size() >= opening &&
                    std::equal(sent.begin(), sent.begin() + opening, played.begin()))
            << "the first cycle did not begin at its ring's start";
    }
}

TEST_F(RealTimeTwoClientTest, AsioBuffersComeAndGoWhileAKsRenderPlaysOnTheSameEngine) {
    AsioBuffersComeAndGo(false);
}

// The capture engine switches too, and its completions run on a thread of their own.
TEST_F(RealTimeTwoClientTest, AsioBuffersComeAndGoWhileKsStreamsPlayAndRecordOnTheSameEngines) {
    AsioBuffersComeAndGo(true);
}

} // namespace
} // namespace realtime_test
