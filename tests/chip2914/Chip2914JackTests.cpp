// The jack thread of OEM headset 1 on the simulated chip: a scripted plug and unplug
// moves the jack node and the line monitor's forced mute, and the thread stops and
// restarts with the device's power.
#include "Chip2914Bench.h"

#include "usb/UsbDeviceIds.h"
#include "usb/variants/chip2914/UsbHal2914DspNode.h"

#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace chip2914_test {
namespace {

// Fixture that starts OEM headset 1 with its jack thread running and records the live thread count
// before and after the start, so a test can tell when the jack thread has ended.
class Chip2914JackTest : public Chip2914Test {
protected:
    void SetUp() override {
        Chip2914Test::SetUp();
        // Counted before Start, so this is the count with no jack thread; RemovalEndsTheThread
        // expects to return to it.
        threadsBefore = host::LiveSystemThreadCount();
        auto headset =
            std::make_shared<Chip>(USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1);
        ASSERT_EQ(STATUS_SUCCESS, Start(headset));
        // The count with the jack thread alive; powering down to D3 should leave one fewer.
        threadsStarted = host::LiveSystemThreadCount();
        ASSERT_TRUE(Hal()->IsJackPollingEnabled());
        ASSERT_NE(nullptr, Hal()->GetJackNode());
    }

    // Lets the thread take `polls` readings.
    static void Poll(int polls) { RunMs(CHIP2914_JACK_POLL_MS * polls); }
    LONG Mode() const { return Hal()->GetJackNode()->GetMode(); }
    // The last mute the line monitor unit was sent.
    int LastMonitorMute() const {
        std::vector<int> values = SetCurValues(Chip::kLineMonitorUnit, 1);
        // -1 when the unit was never sent a mute, so an expected 0 or 1 fails instead of reading
        // an empty vector.
        return values.empty() ? -1 : values.back();
    }

    size_t threadsBefore = 0;
    size_t threadsStarted = 0;
};

TEST_F(Chip2914JackTest, ScriptedUnplugAndPlugMoveTheNodeAndTheMonitorMute) {
    Poll(2);
    EXPECT_EQ(CHIP2914_JACK_STATE_IN, Hal()->GetJackState());
    EXPECT_EQ(CHIP2914_JACK_MODE_PASS, Mode());
    EXPECT_EQ(1, LastMonitorMute()) << "the thread forces the monitor mute while plugged";

    chip->SetHeadsetPlugged(false);
    Poll(1);
    // One clear reading among set ones makes the history mixed, which gives settling, quarter gain
    // and a lifted monitor mute.
    EXPECT_EQ(CHIP2914_JACK_STATE_SETTLING, Hal()->GetJackState()) << "a toggling jack";
    EXPECT_EQ(CHIP2914_JACK_MODE_QUARTER, Mode());
    EXPECT_EQ(0, LastMonitorMute());
    // One poll plus HISTORY-2 more still leaves a set reading in the history; the next two polls
    // fill it with clear ones.
    Poll(CHIP2914_JACK_HISTORY - 2);
    EXPECT_EQ(CHIP2914_JACK_STATE_SETTLING, Hal()->GetJackState()) << "29 clear readings";
    Poll(2);
    EXPECT_EQ(CHIP2914_JACK_STATE_OUT, Hal()->GetJackState()) << "30 clear readings";
    EXPECT_EQ(CHIP2914_JACK_MODE_SILENT, Mode());

    chip->SetHeadsetPlugged(true);
    // Set readings after out leave the state out until the whole history agrees.
    Poll(5);
    EXPECT_EQ(CHIP2914_JACK_STATE_OUT, Hal()->GetJackState()) << "mixed readings from out";
    Poll(CHIP2914_JACK_HISTORY);
    EXPECT_EQ(CHIP2914_JACK_STATE_IN, Hal()->GetJackState()) << "30 set readings";
    EXPECT_EQ(CHIP2914_JACK_MODE_PASS, Mode());
    EXPECT_EQ(1, LastMonitorMute());
}

TEST_F(Chip2914JackTest, ThreadStopsWithPowerAndRestartsPassing) {
    chip->SetHeadsetPlugged(false);
    Poll(CHIP2914_JACK_HISTORY + 2);
    ASSERT_EQ(CHIP2914_JACK_MODE_SILENT, Mode());

    ASSERT_EQ(STATUS_SUCCESS, pnp->SetDevicePower(node, PowerDeviceD3));
    // Read after the power-down, so any jack read made while in D3 would raise the count.
    int reads = chip->JackReportsRead();
    Poll(10);
    EXPECT_EQ(reads, chip->JackReportsRead()) << "no polling while powered down";
    EXPECT_EQ(threadsStarted - 1, host::LiveSystemThreadCount()) << "the jack thread ended";

    ASSERT_EQ(STATUS_SUCCESS, pnp->SetDevicePower(node, PowerDeviceD0));
    // Checked before any poll: the restart alone resets the state and the node, even though the
    // headset is still unplugged.
    EXPECT_EQ(CHIP2914_JACK_STATE_IN, Hal()->GetJackState());
    EXPECT_EQ(CHIP2914_JACK_MODE_PASS, Mode()) << "a restarted thread clears the node";
    Poll(2);
    EXPECT_GT(chip->JackReportsRead(), reads);
    // Two polls of the unplugged jack then mix the history again.
    EXPECT_EQ(CHIP2914_JACK_STATE_SETTLING, Hal()->GetJackState());
}

TEST_F(Chip2914JackTest, RemovalEndsTheThread) {
    Poll(3);
    EXPECT_GT(host::LiveSystemThreadCount(), threadsBefore);
    Remove();
    EXPECT_EQ(threadsBefore, host::LiveSystemThreadCount());
}

} // namespace
} // namespace chip2914_test
