// The named simulated devices.
#include "SimDevices.h"

namespace headset_sim {

namespace {

BuiltDevice MakeHeadset() {
    auto headset = std::make_shared<sim::BrandedHeadset>();
    sim::BrandedHeadset* raw = headset.get();
    return {std::move(headset), raw};
}

const NamedDevice kNamedDevices[] = {
    {"headset", "the branded headset (the default)", true, MakeHeadset},
};

} // namespace

std::span<const NamedDevice> NamedDevices() {
    return kNamedDevices;
}

const NamedDevice* FindNamedDevice(const std::string& name) {
    for (const NamedDevice& device : kNamedDevices) {
        if (name == device.name) {
            return &device;
        }
    }
    return nullptr;
}

std::string NamedDeviceNames() {
    std::string names;
    for (const NamedDevice& device : kNamedDevices) {
        names += (names.empty() ? "" : ", ") + std::string(device.name);
    }
    return names;
}

} // namespace headset_sim
