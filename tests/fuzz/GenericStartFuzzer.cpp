// The generic start under libFuzzer, from a fuzzed configuration: the generic adapter's
// HAL factory chooses the family the bytes select (the audio-control protocol picks USB
// Audio Class 2.0 or 1.0, and for 1.0 the chip string picks the chip-2914 HAL or the
// plain UAC1 one), and that HAL parses the configuration and starts (entities, ranges,
// vendor blocks, the chip's rewrite and registers, topology and wave filters). The
// device then runs for a moment (status and jack threads), is removed, and the driver
// unloaded. The host fails the input on a sanitizer or verifier report, a hang, or pool
// left behind.
//
// Input: one byte of flags, then the configuration's bytes as the device sends them.
//   bit 0  the device runs at high speed (full speed otherwise)
//   bit 1  the device is the chip-2914 device (its chip string, identity bytes and HID
//          interface; OEM headset 1's IDs, so its jack thread runs); otherwise the
//          simulated UAC2 device, without a chip string
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "sim/Chip2914Device.h"
#include "sim/Uac2Device.h"

namespace {

// Long enough for a few of the jack thread's polls.
constexpr int kRunMs = 200;

class FuzzedChip2914 : public sim::Chip2914Device {
public:
    FuzzedChip2914(sim::DescriptorSet set, sim::UsbSpeed speed)
        : Chip2914Device(std::move(set)), m_speed(speed) {}
    sim::UsbSpeed Speed() const override { return m_speed; }

private:
    sim::UsbSpeed m_speed;
};

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    uint8_t flags = data[0];
    sim::UsbSpeed speed = (flags & 1) != 0 ? sim::UsbSpeed::High : sim::UsbSpeed::Full;
    sim::Bytes configuration(data + 1, data + size);
    std::shared_ptr<host::UsbDeviceModel> device;
    if ((flags & 2) != 0) {
        sim::DescriptorSet set = sim::Chip2914Device::MakeDescriptors(USB_VID_OEM_2914_HEADSET_1,
                                                                      USB_PID_OEM_2914_HEADSET_1);
        set.configurations.assign(1, std::move(configuration));
        device = std::make_shared<FuzzedChip2914>(std::move(set), speed);
    } else {
        sim::DescriptorSet set = sim::Uac2Device::MakeDescriptors(speed, false);
        set.configurations.assign(1, std::move(configuration));
        auto uac2 = std::make_shared<sim::Uac2Device>(std::move(set), speed);
        uac2->AddSimulatedState();
        device = uac2;
    }
    fuzz::RunDriverOn(
        std::move(device), [](host::UsbBus&, host::UsbPort*) { host::Clock::AdvanceMs(kRunMs); },
        true);
}
