// The main streaming paths on the wall clock, each for a second or two of audio: the
// headset playing and recording while its positions are asked, a UAC2 device playing at
// its own clock through explicit feedback, the chip-4871 playing while its effects are
// switched through KS, and an ASIO stream both ways. What they check holds at any
// machine speed; what they are for is the concurrency that only real time has, which the
// ThreadSanitizer build reports.
#include "RealTimeStreamTest.h"

#include "miniports/MiniportWaveCyclic.h"
#include "miniports/PrivatePropertySets.h"
#include "usb/variants/chip4871/Unit4871Effect8B.h"
#include "usb/variants/chip4871/Unit4871Effect8C.h"

#include "asio/host/AsioClient.h"
#include "sim/BrandedHeadset.h"
#include "sim/Chip4871Device.h"
#include "sim/Uac2Device.h"

#include <gtest/gtest.h>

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
    if (!Cycled()) {
        EXPECT_TRUE(HasSound(headset->Sink(BrandedHeadset::kRenderEndpoint)
                                 .Received(BrandedHeadset::kRender16BitAlt)))
            << "none of the client's audio reached the headset";
        EXPECT_TRUE(HasSound(recorded)) << "nothing of the microphone reached the client";
    }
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

    if (!Cycled()) {
        EXPECT_GT(device->FeedbackPackets(), 0u) << "the stream read no feedback";
        sim::IsoSink sink = device->Sink(sim::Uac2Device::kRenderEndpoint);
        EXPECT_GT(sink.Frames(), 0u) << "no frame reached the device";
    }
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
        ULONG node = ~0u;
    } effects[] = {{&NODETYPE_CHIP4871_REVERB, Chip::kReverb},
                   {&NODETYPE_CHIP4871_HEADPHONE, Chip::kVirtualiser}};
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
    for (int round = 0; round < 4 && !Cycled(); ++round) {
        for (const EffectNode& effect : effects) {
            ULONG on = round % 2 == 0 ? 1 : 0;
            NTSTATUS set = topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                              host::KsTarget::Node(effect.node), on);
            ASSERT_TRUE(SucceededOrCycled(set)) << "switching an effect";
            if (set == STATUS_SUCCESS && !Cycled()) {
                EXPECT_EQ(int(on), chip->EffectEnable(effect.selector));
            }
            ASSERT_NO_FATAL_FAILURE(RunQueryingPositions(150, {{render, false}}));
        }
    }
    ExpectStoppedCleanly(*render);
    pins.clear();
    topology.reset();

    if (!Cycled()) {
        EXPECT_TRUE(HasSound(chip->Sink(Chip::kRenderEndpoint).Received(Chip::kRender16BitAlt)))
            << "none of the client's audio reached the device";
    }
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
    if (!Cycled()) {
        EXPECT_GT(asio.Switches(), 0u) << "no buffer switch came";
        EXPECT_TRUE(HasSound(asio.ReceivedBytes()))
            << "nothing of the microphone reached the client";
        EXPECT_TRUE(HasSound(headset->Sink(BrandedHeadset::kRenderEndpoint)
                                 .Received(BrandedHeadset::kRender16BitAlt)))
            << "none of the client's output reached the headset";
    }
    EXPECT_EQ(STATUS_SUCCESS, asio.Close());
    EXPECT_TRUE(process.Views().empty()) << "closing left the rings mapped";
}

} // namespace
} // namespace realtime_test
