// The generic start's devices under libFuzzer with fuzzed replies: every class and vendor
// request's answer is rewritten by a script read from the input (ScriptedReplies.h) while
// the device runs. The generic adapter's start on the device is kept from one input to the
// next (KeptDevice.h: a start and a removal cost many times what an input does); an input
// naming the other device has the kept start taken down and that device started. On the
// simulated UAC2 device the input reports a volume change and a jack change, and the
// driver's reads that follow (its units' controls, the maker's jack lists and output
// types) go through the script; on the chip-2914 device
// (OEM headset 1, whose jack thread polls) its jack thread's reports and HID register
// requests do, and the UAC1 requests of its units. The device is then put back as the
// start left it; the host fails the input on a sanitizer or verifier report, a hang, or
// pool left behind.
//
// Input: one byte choosing the device (bit 0: the chip-2914 device; otherwise the UAC2
// device), then the script.
#include "DriverBench.h"
#include "FuzzTarget.h"
#include "KeptDevice.h"
#include "ScriptedReplies.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "sim/Chip2914Device.h"
#include "sim/Uac2Device.h"

#include <algorithm>

namespace {

using sim::Uac2Device;
using ScriptedChip2914 = fuzz::ScriptedReplies<sim::Chip2914Device>;
using ScriptedUac2 = fuzz::ScriptedReplies<Uac2Device>;

// A few of the jack thread's polls; the status thread's reads after a message.
constexpr int kRunMs = 200;

std::unique_ptr<fuzz::KeptModel> Chip2914Model() {
    return fuzz::GenericModel([] {
        return std::make_shared<ScriptedChip2914>(
            std::vector<uint8_t>{}, USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1);
    });
}

// The UAC2 device's messages are UAC2 interrupts: after an input, the two the input sent
// have the driver read again, from the device's own answers, what it read then.
class Uac2Function : public fuzz::KeptModel {
public:
    Uac2Function()
        : m_function(fuzz::GenericModel([] {
              auto device = std::make_shared<ScriptedUac2>(
                  std::vector<uint8_t>{}, Uac2Device::MakeDescriptors(sim::UsbSpeed::High, false),
                  sim::UsbSpeed::High);
              device->AddSimulatedState();
              return device;
          })) {}
    std::shared_ptr<sim::Uac1Device> Make() override { return m_function->Make(); }
    bool Generic() const override { return true; }
    void Save(sim::Uac1Device& device) override { m_function->Save(device); }
    std::vector<uint8_t> Restore(sim::Uac1Device& device) override {
        std::vector<uint8_t> changed = m_function->Restore(device);
        changed.push_back(Uac2Device::kRenderUnit);
        changed.push_back(Uac2Device::kSpeaker);
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        return changed;
    }
    std::vector<uint8_t> Entities() const override {
        return {Uac2Device::kRenderUnit, Uac2Device::kSpeaker};
    }
    void AnnounceChange(sim::Uac1Device& device, uint8_t entity) override {
        auto& uac2 = static_cast<Uac2Device&>(device);
        if (entity == Uac2Device::kSpeaker) {
            uac2.SendInterrupt(entity, sim::uac2::kConnector, 0);
        } else {
            uac2.SendInterrupt(entity, sim::uac1::kVolume, 1);
        }
    }

private:
    std::unique_ptr<fuzz::KeptModel> m_function;
};

std::unique_ptr<fuzz::KeptModel> Uac2Model() {
    return std::make_unique<Uac2Function>();
}

// The device the kept start runs on; the first start is on the UAC2 device.
bool g_chip2914 = false;

std::unique_ptr<fuzz::BenchSession> OpenNothing(fuzz::KeptDevice&) {
    return std::make_unique<fuzz::BenchSession>();
}

// The script rewrites what the driver asks while the events run, and nothing after.
template <class Device> class ScriptScope {
public:
    ScriptScope(Device& device, std::vector<uint8_t> script) : m_device(device) {
        m_device.SetScript(std::move(script));
    }
    ~ScriptScope() { m_device.SetScript({}); }
    ScriptScope(const ScriptScope&) = delete;
    ScriptScope& operator=(const ScriptScope&) = delete;

private:
    Device& m_device;
};

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get(Uac2Model).Prepare(OpenNothing);
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    bool chip2914 = (data[0] & 1) != 0;
    fuzz::KeptDevice& bench = fuzz::KeptDevice::Get(Uac2Model);
    if (chip2914 != g_chip2914) {
        g_chip2914 = chip2914;
        bench.ChangeModel(chip2914 ? Chip2914Model() : Uac2Model());
        bench.Prepare(OpenNothing);
        // The new start is the bench's, not this input's.
        FuzzKeepAllocatedPool();
    }
    std::vector<uint8_t> script(data + 1, data + size);
    // The replies may leave the driver with values the device does not hold: always reset.
    bench.Run<fuzz::BenchSession>([&](fuzz::BenchSession&) {
        if (chip2914) {
            ScriptScope scope(static_cast<ScriptedChip2914&>(bench.Device()), std::move(script));
            host::Clock::AdvanceMs(kRunMs);
        } else {
            auto& device = static_cast<ScriptedUac2&>(bench.Device());
            ScriptScope scope(device, std::move(script));
            device.SendInterrupt(Uac2Device::kRenderUnit, sim::uac1::kVolume, 1);
            host::Clock::AdvanceMs(kRunMs / 2);
            device.SendInterrupt(Uac2Device::kSpeaker, sim::uac2::kConnector, 0);
            host::Clock::AdvanceMs(kRunMs / 2);
        }
        return true;
    });
}
