// Faults while the ASIO test client streams both ways through the real driver on the
// headset: packet errors, stalled iso endpoints, a port reset, an unplug, a surprise
// removal, a sleep and wake, and faults around the sleep. Each ends in recovery (audio
// moves both ways again within a second of the fault, then buffer switches and frames
// keep coming) or a clean stop (nothing moves, the client's stop and restart answer with
// the stated status, closing the handle releases the rings); the removal afterwards
// leaves no pool and no thread.
#include "HardeningSupport.h"

#include "asio/host/AsioClient.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace hardening_test {
namespace asio_fault_tests {

using sim::BrandedHeadset;

enum class Ending { Recovers, Stops };

// Audio that moved both ways: frames the headset's sink took and frames the client read
// from its capture ring.
struct Moved {
    uint64_t played = 0;
    uint64_t recorded = 0;
};

struct AsioRun {
    HardeningTest& test;
    host::AsioClient& client;

    Moved Now() const {
        return {test.headset->Sink(BrandedHeadset::kRenderEndpoint).Frames(),
                client.FramesReceived()};
    }
};

struct AsioFault {
    const char* name;
    std::function<void(AsioRun&)> inject;
    Ending ending;
    // For a stream that stops: what the client's stop and a new start then return.
    NTSTATUS stopStatus = STATUS_SUCCESS;
    NTSTATUS restartStatus = STATUS_SUCCESS;
};

void PrintTo(const AsioFault& c, std::ostream* os) {
    *os << c.name;
}

// A recovering stream moves audio both ways again within this much of the fault's end:
// each failed transfer costs the engine a recovery (a 100 ms pause, a port check and a
// restart), and transfers in flight fail together.
constexpr int kMaxRecoveryMs = 1000;
// A 100 ms slice in which at least this many frames (of 4800) moved both ways.
constexpr uint64_t kFlowingFrames = 48 * 80;

void PacketErrors(AsioRun& run) {
    run.test.headset->FailPackets(BrandedHeadset::kRenderEndpoint, 20);
    run.test.headset->FailPackets(BrandedHeadset::kCaptureEndpoint, 20);
}

void FailedTransfers(AsioRun& run) {
    // Every packet of 30 frames fails on both endpoints: whole transfers fail, the
    // signal ring's among them.
    uint32_t frame = run.test.headset->Now().frame;
    run.test.headset->FailFrames(BrandedHeadset::kRenderEndpoint, frame + 2, 30);
    run.test.headset->FailFrames(BrandedHeadset::kCaptureEndpoint, frame + 2, 30);
}

void IsoEndpointStalls(AsioRun& run) {
    uint32_t frame = run.test.headset->Now().frame;
    for (uint8_t endpoint : {BrandedHeadset::kRenderEndpoint, BrandedHeadset::kCaptureEndpoint}) {
        run.test.headset->FailFrames(endpoint, frame + 2, 20, sim::UsbHandshake::Stall);
    }
}

void PortReset(AsioRun& run) {
    // Transfers fail while the hub briefly reports no such device: the engine's port check
    // finds the device back, resets the port and has the HAL power-cycle.
    int resets = run.test.port->Resets();
    run.test.headset->SetPortState(sim::UsbPortState::NoSuchDevice);
    uint32_t frame = run.test.headset->Now().frame;
    run.test.headset->FailFrames(BrandedHeadset::kRenderEndpoint, frame + 2, 10);
    run.test.headset->FailFrames(BrandedHeadset::kCaptureEndpoint, frame + 2, 10);
    run.client.Run(50);
    run.test.headset->SetPortState(sim::UsbPortState::Enabled);
    run.client.Run(200);
    EXPECT_GT(run.test.port->Resets(), resets) << "the port was not reset";
}

void Unplug(AsioRun& run) {
    run.test.headset->Unplug();
}

void SurpriseRemoval(AsioRun& run) {
    // The platform says the device is gone while it still answers on the bus; the
    // removal itself comes after the client closes.
    EXPECT_EQ(run.test.pnp->SurpriseRemove(run.test.node), STATUS_SUCCESS);
}

// Puts the device to sleep: the stream stops, so nothing moves and no switch comes.
void Sleep(AsioRun& run) {
    ASSERT_EQ(run.test.pnp->SetDevicePower(run.test.node, PowerDeviceD3), STATUS_SUCCESS);
    // What arrived before the sleep is still read.
    run.client.Pump(0);
    Moved before = run.Now();
    EXPECT_EQ(run.client.Run(200), 2) << "buffer switches came while the device slept";
    Moved after = run.Now();
    EXPECT_EQ(after.played, before.played) << "the headset played while asleep";
    EXPECT_EQ(after.recorded, before.recorded) << "the client recorded while asleep";
}

void Wake(AsioRun& run) {
    ASSERT_EQ(run.test.pnp->SetDevicePower(run.test.node, PowerDeviceD0), STATUS_SUCCESS);
}

void SleepAndWake(AsioRun& run) {
    Sleep(run);
    Wake(run);
}

void PacketErrorsAcrossWake(AsioRun& run) {
    // The restarted stream's first transfers fail.
    Sleep(run);
    uint32_t frame = run.test.headset->Now().frame;
    run.test.headset->FailFrames(BrandedHeadset::kRenderEndpoint, frame, 40);
    run.test.headset->FailFrames(BrandedHeadset::kCaptureEndpoint, frame, 40);
    Wake(run);
}

void StallOnWake(AsioRun& run) {
    // The HAL's requests at power-up stall, so it does not start again: the stream stays
    // down, and the engines refuse a new client.
    Sleep(run);
    run.test.headset->StallRequest(sim::RequestMatch{}, 10);
    Wake(run);
}

void UnplugWhileAsleep(AsioRun& run) {
    Sleep(run);
    run.test.headset->Unplug();
}

void SurpriseRemovalWhileAsleep(AsioRun& run) {
    Sleep(run);
    EXPECT_EQ(run.test.pnp->SurpriseRemove(run.test.node), STATUS_SUCCESS);
}

const AsioFault kFaults[] = {
    {"PacketErrors", PacketErrors, Ending::Recovers},
    {"FailedTransfers", FailedTransfers, Ending::Recovers},
    {"IsoEndpointStalls", IsoEndpointStalls, Ending::Recovers},
    {"PortReset", PortReset, Ending::Recovers},
    {"SleepAndWake", SleepAndWake, Ending::Recovers},
    {"PacketErrorsAcrossWake", PacketErrorsAcrossWake, Ending::Recovers},
    // The HAL cannot start again on a device that refuses its settings: the stream the
    // client started is over (its stop still succeeds) and starting again fails.
    {"StallOnWake", StallOnWake, Ending::Stops, STATUS_SUCCESS, STATUS_UNSUCCESSFUL},
    // Removal ends the stream and releases its event: nothing is left to stop or start.
    {"Unplug", Unplug, Ending::Stops, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    {"SurpriseRemoval", SurpriseRemoval, Ending::Stops, STATUS_INVALID_PARAMETER,
     STATUS_INVALID_PARAMETER},
    {"UnplugWhileAsleep", UnplugWhileAsleep, Ending::Stops, STATUS_INVALID_PARAMETER,
     STATUS_INVALID_PARAMETER},
    {"SurpriseRemovalWhileAsleep", SurpriseRemovalWhileAsleep, Ending::Stops,
     STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
};

class AsioFaultWhileStreaming : public HardeningTest,
                                public testing::WithParamInterface<AsioFault> {};

TEST_P(AsioFaultWhileStreaming, EndsInRecoveryOrACleanStopAndLeavesNothing) {
    const AsioFault& c = GetParam();
    size_t threads = host::LiveSystemThreadCount();
    uint64_t mark = host::Pool::Mark();
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    {
        host::UserProcess process;
        host::AsioClient client(process);
        ASSERT_EQ(client.Open(), STATUS_SUCCESS);
        ASSERT_EQ(client.CreateBuffers(256), STATUS_SUCCESS);
        ASSERT_EQ(client.Start(), STATUS_SUCCESS);
        ASSERT_EQ(client.Run(300), 0) << "the stream did not run before the fault";
        AsioRun run{*this, client};
        Moved before = run.Now();
        ASSERT_GT(before.played, 0u);
        ASSERT_GT(before.recorded, 0u);

        c.inject(run);
        if (c.ending == Ending::Recovers) {
            int recoveredAfterMs = -1;
            for (int ms = 100; ms <= kMaxRecoveryMs && recoveredAfterMs < 0; ms += 100) {
                Moved from = run.Now();
                client.Run(100);
                Moved to = run.Now();
                if (to.played - from.played >= kFlowingFrames &&
                    to.recorded - from.recorded >= kFlowingFrames) {
                    recoveredAfterMs = ms;
                }
            }
            ASSERT_GT(recoveredAfterMs, 0)
                << "no audio moved both ways within " << kMaxRecoveryMs << " ms of the fault";
            Moved during = run.Now();
            EXPECT_EQ(client.Run(500), 0) << "buffer switches stopped after the recovery";
            Moved after = run.Now();
            // 500 ms at 48 kHz: most of its frames move once the stream has recovered.
            EXPECT_GT(after.played - during.played, 48u * 450) << "render did not keep going";
            EXPECT_GT(after.recorded - during.recorded, 48u * 450) << "capture did not keep going";
            EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
        } else {
            client.Run(300);
            Moved during = run.Now();
            EXPECT_EQ(client.Run(500), 5) << "buffer switches came from a stream that ended";
            Moved after = run.Now();
            EXPECT_EQ(after.played, during.played) << "audio still moves to the device";
            EXPECT_EQ(after.recorded, during.recorded) << "audio still comes from the device";
            EXPECT_EQ(client.Stop(), c.stopStatus);
            EXPECT_EQ(client.Start(), c.restartStatus) << "the ended stream started again";
        }
        EXPECT_EQ(client.Close(), STATUS_SUCCESS);
        EXPECT_TRUE(process.Views().empty()) << "closing left the rings mapped";
    }
    RemoveClosedAndExpectNothingLeft(mark, threads, c.name);
}

INSTANTIATE_TEST_SUITE_P(Faults, AsioFaultWhileStreaming, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<AsioFault>& info) {
                             return std::string(info.param.name);
                         });

} // namespace asio_fault_tests
} // namespace hardening_test
