// The chip-2914 device's replies under libFuzzer: the generic adapter's start on OEM
// headset 1 (whose jack thread polls) is kept from one input to the next (KeptDevice.h),
// and while a script read from the input (ScriptedReplies.h) rewrites every class and
// vendor request's answer, the jack thread's reports and HID register requests and the
// UAC1 requests of its units go through it. When a failed report ended the jack thread,
// the device is taken to D3 and back to D0, where the driver starts the thread again. The
// device is then put back as the start left it; the host fails the input on a sanitizer
// or verifier report, a hang, or pool left behind. fuzz_uac2_replies does the same on the
// UAC2 device.
//
// Input: the script.
#include "FuzzTarget.h"
#include "KeptDevice.h"
#include "ScriptedReplies.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"
#include "sim/Chip2914Device.h"

namespace {

using ScriptedChip2914 = fuzz::ScriptedReplies<sim::Chip2914Device>;

// A few of the jack thread's polls.
constexpr int kRunMs = 200;

std::unique_ptr<fuzz::KeptModel> Chip2914Model() {
    return fuzz::GenericModel([] {
        return std::make_shared<ScriptedChip2914>(
            std::vector<uint8_t>{}, USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1);
    });
}

std::unique_ptr<fuzz::BenchSession> OpenNothing(fuzz::KeptDevice&) {
    return std::make_unique<fuzz::BenchSession>();
}

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get(Chip2914Model).Prepare(OpenNothing);
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::KeptDevice& bench = fuzz::KeptDevice::Get(Chip2914Model);
    // The replies may leave the driver with values the device does not hold: always reset.
    bench.Run<fuzz::BenchSession>([&](fuzz::BenchSession&) {
        size_t threads = host::LiveSystemThreadCount();
        {
            fuzz::ScriptScope scope(static_cast<ScriptedChip2914&>(bench.Device()),
                                    std::vector<uint8_t>(data, data + size));
            host::Clock::AdvanceMs(kRunMs);
        }
        // A failed jack report ends the jack thread, which only a return to D0 starts
        // again: without it, most inputs would cost a new start.
        if (host::LiveSystemThreadCount() < threads) {
            bench.PowerCycle();
        }
        return true;
    });
}
