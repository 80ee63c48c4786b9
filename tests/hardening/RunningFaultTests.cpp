// Faults while the headset streams: packet errors, stalled and failing status transfers,
// a port that reports the device gone, an unplug and a surprise removal, during render
// and capture through the KS pins of the real wave filters, and around a power-down and
// power-up. Each ends in recovery (the stream goes on moving audio) or a clean stop (the
// pin stops and closes), and the removal after it leaves no pool and no thread.
#include "HardeningSupport.h"

#include "miniports/MiniportWaveCyclic.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hardening_test {
namespace running_fault_tests {

using sim::BrandedHeadset;

enum class Direction { Render, Capture };
enum class Ending { Recovers, Stops };

struct RunningFault {
    const char* name;
    Direction direction;
    std::function<void(HardeningTest&, Direction)> inject;
    Ending ending;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RunningFault& c, std::ostream* os) {
    *os << c.name;
}

// Audio that moved: frames the headset's sink took (render) or bytes the client read
// (capture).
uint64_t Progress(HardeningTest& t, Direction direction, host::KsPin& pin) {
    if (direction == Direction::Render) {
        return t.headset->Sink(BrandedHeadset::kRenderEndpoint).Frames();
    }
    return pin.Bytes();
}

uint8_t Endpoint(Direction direction) {
    return direction == Direction::Render ? BrandedHeadset::kRenderEndpoint
                                          : BrandedHeadset::kCaptureEndpoint;
}

void PacketErrors(HardeningTest& t, Direction d) {
    t.headset->FailPackets(Endpoint(d), 20);
}

void FailedFrames(HardeningTest& t, Direction d) {
    // Every packet of 30 frames fails: whole transfers fail and the engine recovers.
    sim::UsbFrameTime now = t.headset->Now();
    t.headset->FailFrames(Endpoint(d), now.frame + 2, 30);
}

void PowerCycle(HardeningTest& t, Direction) {
    EXPECT_EQ(t.pnp->SetDevicePower(t.node, PowerDeviceD3), STATUS_SUCCESS);
    host::Clock::AdvanceMs(50);
    EXPECT_EQ(t.pnp->SetDevicePower(t.node, PowerDeviceD0), STATUS_SUCCESS);
}

void StatusTransfersFail(HardeningTest& t, Direction) {
    t.headset->FailTransfers(BrandedHeadset::kStatusEndpoint, 3, sim::UsbHandshake::Stall);
}

void ControlRequestsStall(HardeningTest& t, Direction) {
    // A control change on the device is followed up with reads that stall.
    t.headset->StallRequest(sim::RequestMatch{}, 10);
    t.headset->QueueInterruptData(BrandedHeadset::kStatusEndpoint,
                                  {0x80, BrandedHeadset::kRenderFeatureUnit});
}

void PortGone(HardeningTest& t, Direction d) {
    // The port says the device is not there and the transfers fail: the engine's
    // recovery asks the port and stops.
    t.headset->SetPortState(sim::UsbPortState::NotConnected);
    t.headset->FailFrames(Endpoint(d), 0, 0xFFFFFFFF, sim::UsbHandshake::NotResponding);
}

void PortReset(HardeningTest& t, Direction d) {
    // Transfers fail while the hub briefly reports no such device: the engine's port check
    // asks again 100 ms later, finds the device connected, resets the port and has the
    // HAL power-cycle; the stream goes on.
    int resets = t.port->Resets();
    t.headset->SetPortState(sim::UsbPortState::NoSuchDevice);
    sim::UsbFrameTime now = t.headset->Now();
    t.headset->FailFrames(Endpoint(d), now.frame + 2, 10);
    host::Clock::AdvanceMs(50);
    t.headset->SetPortState(sim::UsbPortState::Enabled);
    host::Clock::AdvanceMs(200);
    EXPECT_GT(t.port->Resets(), resets) << "the port was not reset";
    // The status thread runs again after the HAL's power cycle: a control change on the
    // device is followed.
    t.ListenToHal();
    t.ClearNotified();
    t.headset->QueueInterruptData(BrandedHeadset::kStatusEndpoint,
                                  {0x80, BrandedHeadset::kRenderFeatureUnit});
    t.Settle();
    EXPECT_FALSE(t.Notified().empty()) << "no status message is followed after the reset";
    t.StopListening();
}

void Unplug(HardeningTest& t, Direction) {
    // The device decides to leave: the bus fails what is in flight and removes the node.
    t.headset->Unplug();
}

void UnplugWhilePoweredDown(HardeningTest& t, Direction) {
    EXPECT_EQ(t.pnp->SetDevicePower(t.node, PowerDeviceD3), STATUS_SUCCESS);
    t.headset->Unplug();
}

const RunningFault kFaults[] = {
    {"RenderPacketErrors", Direction::Render, PacketErrors, Ending::Recovers},
    {"CapturePacketErrors", Direction::Capture, PacketErrors, Ending::Recovers},
    {"RenderFailedFrames", Direction::Render, FailedFrames, Ending::Recovers},
    {"CaptureFailedFrames", Direction::Capture, FailedFrames, Ending::Recovers},
    {"RenderPowerDownAndUp", Direction::Render, PowerCycle, Ending::Recovers},
    {"CapturePowerDownAndUp", Direction::Capture, PowerCycle, Ending::Recovers},
    {"RenderStatusTransfersStall", Direction::Render, StatusTransfersFail, Ending::Recovers},
    {"RenderControlRequestsStall", Direction::Render, ControlRequestsStall, Ending::Recovers},
    {"RenderPortReset", Direction::Render, PortReset, Ending::Recovers},
    {"CapturePortReset", Direction::Capture, PortReset, Ending::Recovers},
    {"RenderPortGone", Direction::Render, PortGone, Ending::Stops},
    {"CapturePortGone", Direction::Capture, PortGone, Ending::Stops},
    {"RenderUnplug", Direction::Render, Unplug, Ending::Stops},
    {"CaptureUnplug", Direction::Capture, Unplug, Ending::Stops},
    {"RenderUnplugWhilePoweredDown", Direction::Render, UnplugWhilePoweredDown, Ending::Stops},
};

class FaultWhileStreaming : public HardeningTest,
                            public testing::WithParamInterface<RunningFault> {};

TEST_P(FaultWhileStreaming, EndsInRecoveryOrACleanStopAndLeavesNothing) {
    const RunningFault& c = GetParam();
    size_t threads = host::LiveSystemThreadCount();
    uint64_t mark = host::Pool::Mark();
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    bool render = c.direction == Direction::Render;
    {
        host::KsClient client;
        auto filter = client.Open(render ? "HeadSetOut00Wave" : "HeadSetIn00Wave");
        ASSERT_TRUE(filter.ok()) << std::hex << filter.status;
        auto format = render ? host::WaveFormatExtensible(2, 48000, 16)
                             : host::WaveFormatExtensible(1, 48000, 16);
        auto pin = host::KsPin::Open(client, *filter.value, WAVE_PIN_STREAMING, format);
        ASSERT_TRUE(pin.ok()) << std::hex << pin.status;
        if (render) {
            ASSERT_EQ(pin.value->StartRender([](uint8_t* data, size_t bytes) {
                for (size_t i = 0; i < bytes; ++i) {
                    data[i] = static_cast<uint8_t>(i * 3);
                }
            }),
                      STATUS_SUCCESS);
        } else {
            ASSERT_EQ(pin.value->StartCapture([](const uint8_t*, size_t) {}), STATUS_SUCCESS);
        }
        host::Clock::AdvanceMs(200);
        uint64_t before = Progress(*this, c.direction, *pin.value);
        ASSERT_GT(before, 0u) << "the stream moved no audio before the fault";

        c.inject(*this, c.direction);
        host::Clock::AdvanceMs(300);
        uint64_t during = Progress(*this, c.direction, *pin.value);
        host::Clock::AdvanceMs(300);
        uint64_t after = Progress(*this, c.direction, *pin.value);

        if (c.ending == Ending::Recovers) {
            // 300 ms at 48 kHz: most of its frames move once the stream has recovered.
            ULONG bytesPerFrame = render ? 1 : 2;
            EXPECT_GT(after - during, 48u * 200 * bytesPerFrame) << "the stream did not recover";
            EXPECT_EQ(pin.value->PumpStatus(), STATUS_SUCCESS);
        } else {
            EXPECT_LT(after - during, 48u * 10) << "audio still moves to a device that is gone";
        }
        // The pin stops and closes whatever happened below it.
        pin.value->Stop();
        EXPECT_FALSE(pin.value->Running());
    }
    host::Clock::RunUntilQuiet();
    RemoveAndExpectNothingLeft(mark, threads, c.name);
}

// The stream recovery's port reset keeps the driver's mutex order (framework/LockLevel.h):
// the streaming thread holds the engine mutex while the port check resets the port and
// power-cycles the HAL, which takes the connector, kind and wave-filter locks under it.
TEST_F(HardeningTest, PortResetRecoveryKeepsTheMutexOrder) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    host::KsClient client;
    auto filter = client.Open("HeadSetOut00Wave");
    ASSERT_TRUE(filter.ok()) << std::hex << filter.status;
    auto pin = host::KsPin::Open(client, *filter.value, WAVE_PIN_STREAMING,
                                 host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_TRUE(pin.ok()) << std::hex << pin.status;
    ASSERT_EQ(pin.value->StartRender([](uint8_t* data, size_t bytes) { memset(data, 0, bytes); }),
              STATUS_SUCCESS);
    host::Clock::AdvanceMs(200);
    {
        host::VerifierCapture capture;
        PortReset(*this, Direction::Render);
        host::Clock::AdvanceMs(100);
        EXPECT_EQ(capture.Count(host::check::kLockOrder), 0u) << capture.Describe();
    }
    pin.value->Stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultWhileStreaming, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<RunningFault>& info) {
                             return std::string(info.param.name);
                         });

} // namespace running_fault_tests
} // namespace hardening_test
