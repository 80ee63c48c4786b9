// The driver's whole start under libFuzzer, from fuzzed descriptors: each input is a
// configuration descriptor set that a headset with the branded device descriptor and
// chip string sends, so the branded adapter's start runs on it (descriptors,
// configuration, the UAC1 HAL's control and stream parsers, topology and wave filters);
// then the device is removed and the driver unloaded. The host fails the input on a
// sanitizer or verifier report, a hang, or pool left behind.
//
// Input: one byte of flags, then the configuration's bytes as the device sends them.
//   bit 0  the device runs at high speed (full speed otherwise)
//   bit 1  every read of the configuration after the first answers it one descriptor
//          shorter (a device whose configuration size changes between reads)
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "sim/BrandedHeadset.h"

#include <atomic>

namespace {

using host::UsbReply;
using host::UsbSetup;

class FuzzedHeadset : public sim::BrandedHeadset {
public:
    FuzzedHeadset(sim::DescriptorSet set, sim::UsbSpeed speed, bool shrinks)
        : BrandedHeadset(std::move(set)), m_speed(speed), m_shrinks(shrinks) {}

    sim::UsbSpeed Speed() const override { return m_speed; }

    UsbReply Control(const UsbSetup& setup, std::span<const uint8_t> out) override {
        UsbReply reply = BrandedHeadset::Control(setup, out);
        bool configuration = setup.requestType == 0x80 && setup.request == 6 &&
                             (setup.value >> 8) == 2 && reply.handshake == host::UsbHandshake::Ack;
        if (configuration && m_shrinks && m_configurationReads++ > 0) {
            Shrink(reply.data);
        }
        return reply;
    }

private:
    // Drops the last descriptor the walk from the start reaches.
    static void Shrink(std::vector<uint8_t>& bytes) {
        size_t last = 0;
        for (size_t at = 0; at + 1 < bytes.size() && bytes[at] != 0; at += bytes[at]) {
            last = at;
        }
        bytes.resize(last);
    }

    sim::UsbSpeed m_speed;
    bool m_shrinks;
    std::atomic<int> m_configurationReads{0};
};

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    // The first byte holds the flags; an empty configuration is a case like any other.
    if (size < 1) {
        return;
    }
    uint8_t flags = data[0];
    sim::DescriptorSet set = sim::BrandedHeadset::MakeDescriptors();
    set.configurations.assign(1, sim::Bytes(data + 1, data + size));
    auto device = std::make_shared<FuzzedHeadset>(
        std::move(set), (flags & 1) != 0 ? sim::UsbSpeed::High : sim::UsbSpeed::Full,
        (flags & 2) != 0);
    fuzz::RunDriverOn(std::move(device));
}
