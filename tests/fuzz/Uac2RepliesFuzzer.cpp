// The simulated UAC2 device's replies under libFuzzer: the generic adapter's start on it
// is kept from one input to the next (KeptDevice.h: a start and a removal cost many times
// what an input does), and each input reports a volume change and a jack change while a
// script read from the input (ScriptedReplies.h) rewrites every class and vendor
// request's answer: the driver's reads that follow (its units' CUR and RANGE, the maker's
// jack lists and output types) go through the script. The device is then put back as the
// start left it; the host fails the input on a sanitizer or verifier report, a hang, or
// pool left behind. fuzz_chip2914_replies does the same on the chip-2914 device.
//
// Input: the script.
#include "FuzzTarget.h"
#include "KeptDevice.h"
#include "ScriptedReplies.h"

#include "kernel/host/HostClock.h"
#include "sim/Uac2Device.h"

#include <algorithm>

namespace {

using sim::Uac2Device;
using ScriptedUac2 = fuzz::ScriptedReplies<Uac2Device>;

// The status thread's reads after each message.
constexpr int kRunMs = 200;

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

std::unique_ptr<fuzz::BenchSession> OpenNothing(fuzz::KeptDevice&) {
    return std::make_unique<fuzz::BenchSession>();
}

} // namespace

void FuzzPrepare() {
    fuzz::KeptDevice::Get(Uac2Model).Prepare(OpenNothing);
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::KeptDevice& bench = fuzz::KeptDevice::Get(Uac2Model);
    // The replies may leave the driver with values the device does not hold: always reset.
    bench.Run<fuzz::BenchSession>([&](fuzz::BenchSession&) {
        auto& device = static_cast<ScriptedUac2&>(bench.Device());
        fuzz::ScriptScope scope(device, std::vector<uint8_t>(data, data + size));
        device.SendInterrupt(Uac2Device::kRenderUnit, sim::uac1::kVolume, 1);
        host::Clock::AdvanceMs(kRunMs / 2);
        device.SendInterrupt(Uac2Device::kSpeaker, sim::uac2::kConnector, 0);
        host::Clock::AdvanceMs(kRunMs / 2);
        return true;
    });
}
