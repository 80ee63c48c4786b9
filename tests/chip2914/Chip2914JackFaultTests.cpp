// The jack thread of OEM headset 1 through faults while it runs: a jack report that
// stalls or goes unanswered ends the thread cleanly, and the next power-up starts it
// again; power transitions back to back keep one thread; an unplug while it polls, or
// while the device is powered down, ends it and leaves nothing (the test main fails a
// test that leaks pool or leaves a thread).
#include "Chip2914Bench.h"

#include "usb/UsbDeviceIds.h"
#include "usb/variants/chip2914/UsbHal2914DspNode.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace chip2914_test {
namespace {

// The jack report: GET_REPORT of input report 0 from the HID interface.
const sim::RequestMatch kJackReport{
    .requestType = 0xA1, .request = 0x01, .value = 0x0100, .index = Chip::kHidInterface};

class Chip2914JackFaultTest : public Chip2914Test {
protected:
    void SetUp() override {
        Chip2914Test::SetUp();
        threadsBefore = host::LiveSystemThreadCount();
        mark = host::Pool::Mark();
        ASSERT_EQ(STATUS_SUCCESS, Start(std::make_shared<Chip>(USB_VID_OEM_2914_HEADSET_1,
                                                               USB_PID_OEM_2914_HEADSET_1)));
        threadsStarted = host::LiveSystemThreadCount();
        ASSERT_GT(threadsStarted, threadsBefore) << "no jack thread";
    }

    static void Poll(int polls) { RunMs(CHIP2914_JACK_POLL_MS * polls); }
    void Power(DEVICE_POWER_STATE state) {
        ASSERT_EQ(STATUS_SUCCESS, pnp->SetDevicePower(node, state));
    }
    bool Polling() {
        int reads = chip->JackReportsRead();
        Poll(3);
        return chip->JackReportsRead() > reads;
    }
    // Unplugs the device without a PnP removal first and lets the surprise removal run.
    void PullOut() {
        hal = nullptr;
        bus->Unplug(port);
        host::Clock::RunUntilQuiet();
        port = nullptr;
        node = nullptr;
        EXPECT_EQ(threadsBefore, host::LiveSystemThreadCount()) << "a thread outlived the device";
        std::string leaks = host::Pool::LeakReport(mark);
        EXPECT_TRUE(leaks.empty()) << "pool left after removal:\n" << leaks;
    }

    size_t threadsBefore = 0;
    size_t threadsStarted = 0;
    uint64_t mark = 0;
};

TEST_F(Chip2914JackFaultTest, StalledReportEndsThePollingAndTheNextPowerUpRestartsIt) {
    ASSERT_TRUE(Polling());
    chip->StallRequest(kJackReport);
    Poll(3);
    EXPECT_EQ(threadsStarted - 1, host::LiveSystemThreadCount()) << "the thread polls on";
    EXPECT_FALSE(Polling());
    EXPECT_EQ(CHIP2914_JACK_MODE_PASS, Hal()->GetJackNode()->GetMode())
        << "the node keeps its mode";

    Power(PowerDeviceD3);
    Power(PowerDeviceD0);
    EXPECT_EQ(threadsStarted, host::LiveSystemThreadCount());
    EXPECT_TRUE(Polling()) << "the power-up did not start the thread again";
    Remove();
    EXPECT_EQ(threadsBefore, host::LiveSystemThreadCount());
}

TEST_F(Chip2914JackFaultTest, UnansweredReportAtPowerUpEndsThePollingCleanly) {
    Power(PowerDeviceD3);
    chip->InjectControlFault(kJackReport, sim::ControlFaultKind::NotResponding);
    Power(PowerDeviceD0);
    Poll(3);
    EXPECT_EQ(threadsStarted - 1, host::LiveSystemThreadCount()) << "the thread polls on";
    Power(PowerDeviceD3);
    Power(PowerDeviceD0);
    EXPECT_TRUE(Polling());
    PullOut();
}

TEST_F(Chip2914JackFaultTest, PowerTransitionsBackToBackKeepOneThread) {
    for (DEVICE_POWER_STATE state : {PowerDeviceD3, PowerDeviceD0, PowerDeviceD2, PowerDeviceD0,
                                     PowerDeviceD3, PowerDeviceD0}) {
        Power(state);
    }
    EXPECT_EQ(threadsStarted, host::LiveSystemThreadCount());
    EXPECT_TRUE(Polling());
    chip->SetHeadsetPlugged(false);
    Poll(CHIP2914_JACK_HISTORY + 2);
    EXPECT_EQ(CHIP2914_JACK_MODE_SILENT, Hal()->GetJackNode()->GetMode());
    PullOut();
}

TEST_F(Chip2914JackFaultTest, UnplugWhilePollingEndsTheThreadAndLeavesNothing) {
    chip->SetHeadsetPlugged(false);
    Poll(5); // the history is mixed: the node is at a quarter of the gain
    EXPECT_EQ(CHIP2914_JACK_MODE_QUARTER, Hal()->GetJackNode()->GetMode());
    PullOut();
}

TEST_F(Chip2914JackFaultTest, UnplugWhilePoweredDownLeavesNothing) {
    Power(PowerDeviceD3);
    EXPECT_EQ(threadsStarted - 1, host::LiveSystemThreadCount());
    PullOut();
}

} // namespace
} // namespace chip2914_test
