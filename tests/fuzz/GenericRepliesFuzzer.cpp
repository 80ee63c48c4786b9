// The generic start under libFuzzer with fuzzed replies, on the family devices: every
// class and vendor request's answer is rewritten by a script read from the input
// (ScriptedReplies.h). On the simulated UAC2 device these are the CUR, RANGE and MEM
// requests of its clock, units and terminals (the maker's jack lists and output types
// too); on the chip-2914 device (OEM headset 1, whose jack thread polls) the chip's
// identity reads, its HID register writes and jack reports, and the UAC1 requests of its
// units. While started, the UAC2 device reports a volume change and a jack change, and
// the chip's jack thread polls, so the requests that follow go through the script too.
// The device is then removed and the driver unloaded; the host fails the input on a
// sanitizer or verifier report, a hang, or pool left behind.
//
// Input: one byte choosing the device (bit 0: the chip-2914 device; otherwise the UAC2
// device), then the script.
#include "FuzzTarget.h"
#include "ScriptedReplies.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "sim/Chip2914Device.h"
#include "sim/Uac2Device.h"

namespace {

// A few of the jack thread's polls; the status thread's reads after a message.
constexpr int kRunMs = 200;

void RunChip2914(std::vector<uint8_t> script) {
    auto device = std::make_shared<fuzz::ScriptedReplies<sim::Chip2914Device>>(
        std::move(script), USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1);
    fuzz::RunDriverOn(
        device, [](host::UsbBus&, host::UsbPort*) { host::Clock::AdvanceMs(kRunMs); }, true);
}

void RunUac2(std::vector<uint8_t> script) {
    using sim::Uac2Device;
    auto device = std::make_shared<fuzz::ScriptedReplies<Uac2Device>>(
        std::move(script), Uac2Device::MakeDescriptors(sim::UsbSpeed::High, false),
        sim::UsbSpeed::High);
    device->AddSimulatedState();
    fuzz::RunDriverOn(
        device,
        [device](host::UsbBus&, host::UsbPort*) {
            device->SendInterrupt(Uac2Device::kRenderUnit, sim::uac1::kVolume, 1);
            host::Clock::AdvanceMs(kRunMs / 2);
            device->SendInterrupt(Uac2Device::kSpeaker, sim::uac2::kConnector, 0);
            host::Clock::AdvanceMs(kRunMs / 2);
        },
        true);
}

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    std::vector<uint8_t> script(data + 1, data + size);
    if ((data[0] & 1) != 0) {
        RunChip2914(std::move(script));
    } else {
        RunUac2(std::move(script));
    }
}
