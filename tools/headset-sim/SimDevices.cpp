// The named simulated devices.
#include "SimDevices.h"

#include "sim/Chip2914Device.h"
#include "sim/Chip8137Device.h"
#include "sim/Chip4871Device.h"
#include "sim/Uac2Device.h"

namespace headset_sim {

namespace {

BuiltDevice MakeHeadset() {
    auto headset = std::make_shared<sim::BrandedHeadset>();
    // Returns the headset both as the owned device and as a raw pointer to the same object; the
    // pointer stays valid only while the shared_ptr in `device` lives.
    sim::BrandedHeadset* raw = headset.get();
    return {std::move(headset), raw};
}

BuiltDevice MakeUac2() {
    // The other makers leave `headset` null, so the options only the headset understands find
    // nothing to act on.
    return {sim::Uac2Device::Simulated(sim::UsbSpeed::High), nullptr};
}

BuiltDevice MakeUac2FullSpeed() {
    return {sim::Uac2Device::Simulated(sim::UsbSpeed::Full), nullptr};
}

BuiltDevice MakeChip2914() {
    return {std::make_shared<sim::Chip2914Device>(), nullptr};
}

BuiltDevice MakeChip8137() {
    return {std::make_shared<sim::Chip8137Device>(), nullptr};
}

BuiltDevice MakeChip2926() {
    return {std::make_shared<sim::Chip2926Device>(), nullptr};
}

BuiltDevice MakeChip4871() {
    return {std::make_shared<sim::Chip4871Device>(sim::Chip4871Device::Output::Headphones),
            nullptr};
}

// The order here is the order --help lists them in, and only the headset keeps settings.
const NamedDevice kNamedDevices[] = {
    {"headset", "the branded headset (the default)", true, MakeHeadset},
    {"uac2", "a USB Audio Class 2.0 function at high speed (with --generic)", false, MakeUac2},
    {"uac2-fs", "the same UAC2 function at full speed (with --generic)", false, MakeUac2FullSpeed},
    {"chip-2914", "a USB Audio Class 1.0 device on the maker's chip-2914 (with --generic)", false,
     MakeChip2914},
    {"chip-8137", "a USB Audio Class 1.0 device on the maker's chip-8137 (with --generic)", false,
     MakeChip8137},
    {"chip-2926", "a USB Audio Class 1.0 device on the maker's chip-2926 (with --generic)", false,
     MakeChip2926},
    {"chip-4871",
     "USB headphones on the maker's chip-4871 with its reverb and virtualiser (with --generic)",
     false, MakeChip4871},
};

} // namespace

std::span<const NamedDevice> NamedDevices() {
    return kNamedDevices;
}

const NamedDevice* FindNamedDevice(const std::string& name) {
    // The comparison is exact and case-sensitive, and the first entry with that name wins. An
    // unknown name gives null.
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
        // Puts the separator only between names, for example "headset, uac2, uac2-fs, …".
        names += (names.empty() ? "" : ", ") + std::string(device.name);
    }
    return names;
}

} // namespace headset_sim
