// Faults while the USB Audio Class 2.0 device streams both ways, started by the generic
// adapter: a render with explicit feedback on "SPKOut00Wave" and a capture on
// "RecIn00Wave" run at once through packet errors, stalled data and feedback pipes, a
// port reset, sleep and wake, an unplug, a surprise removal, and feedback packets that
// are short, empty, failed or report a rate at the edge of and past the window the
// render engine follows. Each ends in recovery (both streams go on moving audio) or a
// clean stop (the pins stop and close), and the removal after it leaves no pool and no
// thread.
#include "HardeningSupport.h"

#include "miniports/MiniportWaveCyclic.h"
#include "usb/variants/uac2/UsbStreamEngineUac2Out.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace hardening_test {
namespace family_running_fault_tests {

using sim::Uac2Device;

enum class Ending { Recovers, Stops };

// What the device's feedback endpoint sends instead of its clock's rate.
enum class Feedback {
    AsItIs,
    Short,
    Empty,
    AtTheWindowEdge,
    PastTheWindow,
    BelowTheWindow,
    Garbage
};

constexpr uint32_t kRate = 48000;
// The device clock runs 500 ppm fast: the rate its feedback reports.
constexpr double kDevicePpm = 500;
constexpr uint32_t kDeviceRate = 48024;

class Uac2Streams;

struct Uac2Fault {
    const char* name;
    std::function<void(Uac2Streams&)> inject;
    Ending ending;
    // The render engine's live rate after the fault, when it recovers (0: not checked).
    uint32_t liveRate = kDeviceRate;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Uac2Fault& c, std::ostream* os) {
    *os << c.name;
}

// The high-speed feedback value (16.16 samples per microframe) the render engine reads
// as exactly `hz`.
uint32_t FeedbackValue(uint32_t hz) {
    return static_cast<uint32_t>((uint64_t(hz) * 65536 + 7999) / 8000);
}

class Uac2Streams : public GenericHardeningTest, public testing::WithParamInterface<Uac2Fault> {
public:
    std::shared_ptr<ScriptedUac2> device;
    std::atomic<Feedback> feedback{Feedback::AsItIs};

    // Renders and captures 24-bit stereo at 48 kHz; the fault; both must then recover or
    // stop as the case says.
    void Run(const Uac2Fault& c);

    CUsbStreamEngineUac2Out* RenderEngine() {
        CUsbHalUac2* hal = Uac2Hal();
        for (ULONG index = 0; hal != nullptr && index < hal->GetStreamEngineCount(); ++index) {
            IStreamEngine* engine = nullptr;
            if (NT_SUCCESS(hal->GetStreamEngine(index, &engine)) && engine != nullptr &&
                engine->IsCapture() == 0) {
                return static_cast<CUsbStreamEngineUac2Out*>(engine);
            }
        }
        return nullptr;
    }

private:
    void Rewrite(uint8_t endpointAddress, sim::UsbReply& reply) {
        if (endpointAddress != Uac2Device::kFeedbackEndpoint) {
            return;
        }
        uint32_t value = 0;
        switch (feedback.load()) {
        case Feedback::AsItIs:
            return;
        case Feedback::Short:
            // Three bytes of another rate in the window: read as a value, it would move
            // the live rate.
            value = FeedbackValue(kRate + 500);
            reply.data = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
            return;
        case Feedback::Empty:
            reply.data.clear();
            return;
        case Feedback::AtTheWindowEdge:
            value = FeedbackValue(kRate + UAC2_FEEDBACK_MAX_DEVIATION);
            break;
        case Feedback::PastTheWindow:
            value = FeedbackValue(kRate + UAC2_FEEDBACK_MAX_DEVIATION + 1);
            break;
        case Feedback::BelowTheWindow:
            value = FeedbackValue(kRate - UAC2_FEEDBACK_MAX_DEVIATION - 1);
            break;
        case Feedback::Garbage:
            value = 0xFFFFFFFF;
            break;
        }
        reply.data = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                      uint8_t(value >> 24)};
    }
};

// ---------------------------------------------------------------- the faults

void PacketErrors(Uac2Streams& t) {
    t.device->FailPackets(Uac2Device::kRenderEndpoint, 20);
    t.device->FailPackets(Uac2Device::kCaptureEndpoint, 20);
}

// Every packet of 30 frames stalls: whole transfers fail and the engines reset their pipes.
void DataPipesStall(Uac2Streams& t) {
    uint32_t first = static_cast<uint32_t>(t.device->Now().frame + 2);
    t.device->FailFrames(Uac2Device::kRenderEndpoint, first, 30, sim::UsbHandshake::Stall);
    t.device->FailFrames(Uac2Device::kCaptureEndpoint, first, 30, sim::UsbHandshake::Stall);
}

void FeedbackPipeStalls(Uac2Streams& t) {
    uint32_t first = static_cast<uint32_t>(t.device->Now().frame + 2);
    t.device->FailFrames(Uac2Device::kFeedbackEndpoint, first, 30, sim::UsbHandshake::Stall);
}

void FeedbackPacketsFail(Uac2Streams& t) {
    t.device->FailPackets(Uac2Device::kFeedbackEndpoint, 20);
}

// Transfers fail while the hub briefly reports no such device: the engines' port check
// asks again, finds the device, resets the port, and the streams go on.
void PortReset(Uac2Streams& t) {
    int resets = t.port->Resets();
    t.device->SetPortState(sim::UsbPortState::NoSuchDevice);
    uint32_t first = static_cast<uint32_t>(t.device->Now().frame + 2);
    t.device->FailFrames(Uac2Device::kRenderEndpoint, first, 10);
    t.device->FailFrames(Uac2Device::kCaptureEndpoint, first, 10);
    host::Clock::AdvanceMs(50);
    t.device->SetPortState(sim::UsbPortState::Enabled);
    host::Clock::AdvanceMs(200);
    EXPECT_GT(t.port->Resets(), resets) << "the port was not reset";
}

void SleepAndWake(Uac2Streams& t) {
    EXPECT_EQ(t.pnp->SetDevicePower(t.node, PowerDeviceD3), STATUS_SUCCESS);
    host::Clock::AdvanceMs(50);
    EXPECT_EQ(t.pnp->SetDevicePower(t.node, PowerDeviceD0), STATUS_SUCCESS);
}

// The port says the device is not there and every transfer fails.
void PortGone(Uac2Streams& t) {
    t.device->SetPortState(sim::UsbPortState::NotConnected);
    for (uint8_t endpoint : {Uac2Device::kRenderEndpoint, Uac2Device::kCaptureEndpoint,
                             Uac2Device::kFeedbackEndpoint}) {
        t.device->FailFrames(endpoint, 0, 0xFFFFFFFF, sim::UsbHandshake::NotResponding);
    }
}

void Unplug(Uac2Streams& t) {
    t.device->Unplug();
}

// The platform says the device is gone while it still answers on the bus; the removal
// itself comes after the pins close.
void SurpriseRemoval(Uac2Streams& t) {
    EXPECT_EQ(t.pnp->SurpriseRemove(t.node), STATUS_SUCCESS);
}

void UnplugWhileAsleep(Uac2Streams& t) {
    EXPECT_EQ(t.pnp->SetDevicePower(t.node, PowerDeviceD3), STATUS_SUCCESS);
    t.device->Unplug();
}

std::function<void(Uac2Streams&)> FeedbackTurns(Feedback how) {
    return [how](Uac2Streams& t) { t.feedback = how; };
}

const Uac2Fault kFaults[] = {
    {"Uac2StreamingPacketErrors", PacketErrors, Ending::Recovers},
    {"Uac2StreamingDataPipesStall", DataPipesStall, Ending::Recovers},
    {"Uac2StreamingFeedbackPipeStalls", FeedbackPipeStalls, Ending::Recovers},
    {"Uac2StreamingPortReset", PortReset, Ending::Recovers},
    {"Uac2StreamingSleepAndWake", SleepAndWake, Ending::Recovers},
    {"Uac2StreamingPortGone", PortGone, Ending::Stops},
    {"Uac2StreamingUnplug", Unplug, Ending::Stops},
    {"Uac2StreamingSurpriseRemoval", SurpriseRemoval, Ending::Stops},
    {"Uac2StreamingUnplugWhileAsleep", UnplugWhileAsleep, Ending::Stops},
    // ---- feedback packets: what is not a whole value in the window moves nothing
    {"Uac2StreamingFeedbackPacketsShort", FeedbackTurns(Feedback::Short), Ending::Recovers},
    {"Uac2StreamingFeedbackPacketsEmpty", FeedbackTurns(Feedback::Empty), Ending::Recovers},
    {"Uac2StreamingFeedbackPacketsFail", FeedbackPacketsFail, Ending::Recovers},
    {"Uac2StreamingFeedbackAtTheWindowEdge", FeedbackTurns(Feedback::AtTheWindowEdge),
     Ending::Recovers, kRate + UAC2_FEEDBACK_MAX_DEVIATION},
    {"Uac2StreamingFeedbackPastTheWindow", FeedbackTurns(Feedback::PastTheWindow),
     Ending::Recovers},
    {"Uac2StreamingFeedbackBelowTheWindow", FeedbackTurns(Feedback::BelowTheWindow),
     Ending::Recovers},
    {"Uac2StreamingFeedbackOfAllOnes", FeedbackTurns(Feedback::Garbage), Ending::Recovers},
};

void Uac2Streams::Run(const Uac2Fault& c) {
    device = Uac2();
    device->SetDeviceClock(kDevicePpm);
    device->onIsoIn = [this](uint8_t endpointAddress, sim::UsbReply& reply) {
        Rewrite(endpointAddress, reply);
    };
    ASSERT_EQ(StartGeneric(device), STATUS_SUCCESS) << DebugText();
    bus->Log().SetLogIsochronous(false);
    host::KsClient client;
    auto renderFilter = client.Open("SPKOut00Wave");
    auto captureFilter = client.Open("RecIn00Wave");
    ASSERT_TRUE(renderFilter.ok() && captureFilter.ok());
    auto format = host::WaveFormatExtensible(2, kRate, 24);
    auto render = host::KsPin::Open(client, *renderFilter.value, WAVE_PIN_STREAMING, format);
    auto capture = host::KsPin::Open(client, *captureFilter.value, WAVE_PIN_STREAMING, format);
    ASSERT_TRUE(render.ok() && capture.ok()) << std::hex << render.status << " " << capture.status;
    ASSERT_EQ(render.value->StartRender([](uint8_t* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = static_cast<uint8_t>(i * 3);
        }
    }),
              STATUS_SUCCESS);
    ASSERT_EQ(capture.value->StartCapture([](const uint8_t*, size_t) {}), STATUS_SUCCESS);
    auto played = [this] { return device->Sink(Uac2Device::kRenderEndpoint).Frames(); };
    auto recorded = [&capture] { return capture.value->Bytes(); };

    host::Clock::AdvanceMs(200);
    ASSERT_GT(played(), 0u) << "the render moved no audio before the fault";
    ASSERT_GT(recorded(), 0u) << "the capture moved no audio before the fault";
    CUsbStreamEngineUac2Out* engine = RenderEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->HasFeedbackPipe());
    EXPECT_NEAR(double(engine->GetLiveRate()), kDeviceRate, 1.0) << "feedback is not followed";

    c.inject(*this);
    host::Clock::AdvanceMs(300);
    uint64_t playedDuring = played();
    uint64_t recordedDuring = recorded();
    host::Clock::AdvanceMs(300);
    uint64_t playedAfter = played();
    uint64_t recordedAfter = recorded();

    if (c.ending == Ending::Recovers) {
        // 300 ms at 48 kHz: most of its frames move once the streams have recovered.
        EXPECT_GT(playedAfter - playedDuring, 48u * 200) << "the render did not recover";
        EXPECT_GT(recordedAfter - recordedDuring, 48u * 200 * 6) << "the capture did not recover";
        EXPECT_EQ(render.value->PumpStatus(), STATUS_SUCCESS);
        EXPECT_EQ(capture.value->PumpStatus(), STATUS_SUCCESS);
        if (c.liveRate != 0) {
            EXPECT_NEAR(double(engine->GetLiveRate()), c.liveRate, 1.0)
                << "the render follows the wrong rate";
        }
    } else {
        EXPECT_LT(playedAfter - playedDuring, 48u * 10)
            << "audio still goes to a device that is gone";
        EXPECT_LT(recordedAfter - recordedDuring, 48u * 10 * 6)
            << "audio still comes from a device that is gone";
    }
    // The pins stop and close whatever happened below them.
    render.value->Stop();
    capture.value->Stop();
    EXPECT_FALSE(render.value->Running());
    EXPECT_FALSE(capture.value->Running());
}

TEST_P(Uac2Streams, RenderWithFeedbackAndCaptureEndInRecoveryOrACleanStop) {
    const Uac2Fault& c = GetParam();
    size_t threads = host::LiveSystemThreadCount();
    uint64_t mark = host::Pool::Mark();
    Run(c);
    RemoveClosedAndExpectNothingLeft(mark, threads, c.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, Uac2Streams, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Uac2Fault>& info) {
                             return std::string(info.param.name);
                         });

} // namespace family_running_fault_tests
} // namespace hardening_test
