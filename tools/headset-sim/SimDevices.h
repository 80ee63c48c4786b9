// The simulated devices the program knows by name (--device NAME). A device family adds
// its devices to the table in SimDevices.cpp; --help lists them. Host code.
#pragma once
#include "sim/BrandedHeadset.h"

#include <memory>
#include <span>
#include <string>

namespace headset_sim {

// A built device: the model plugged in, and the same object as the branded headset when
// it is that (for the options that only the headset understands).
struct BuiltDevice {
    std::shared_ptr<sim::Uac1Device> device;
    sim::BrandedHeadset* headset = nullptr;
};

struct NamedDevice {
    const char* name;
    const char* summary; // one line for --help
    bool keepsSettings;  // its controls are the headset's: it shares the headset's settings file
    BuiltDevice (*make)();
};

// Every named device, in the order --help lists them.
std::span<const NamedDevice> NamedDevices();
// The device with that name, or null.
const NamedDevice* FindNamedDevice(const std::string& name);
// "headset, ..." for messages.
std::string NamedDeviceNames();

} // namespace headset_sim
