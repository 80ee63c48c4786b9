// The descriptor dump loaders (sim/DescriptorLoader) under libFuzzer: each input is the
// text of a file that `headset-sim --device FILE` would load. Every input goes through
// both loaders, raw hex (with and without the bLength check) and `lsusb -v` text, so one
// corpus serves both; a set that loads is then read as the program reads it before it
// plugs the device in (the speed to run it at, its strings), and must keep what the
// loaders promise: descriptors of at least two bytes and at most 255, configurations of
// at most 65535 bytes, an error with its text when nothing loaded.
#include "FuzzTarget.h"

#include "sim/DescriptorLoader.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: descriptor loader: %s\n", what);
        std::abort();
    }
}

void Inspect(const sim::LoadResult& loaded) {
    if (!loaded) {
        Check(!loaded.error.empty(), "a failed load without an error");
        return;
    }
    const sim::DescriptorSet& set = *loaded.set;
    Check(!set.configurations.empty(), "a set without a configuration loaded");
    Check(set.device.empty() || (set.device.size() >= 2 && set.device.size() <= 255),
          "a device descriptor of less than 2 or more than 255 bytes");
    for (const sim::Bytes& configuration : set.configurations) {
        Check(configuration.size() >= 2 && configuration.size() <= 0xFFFF,
              "a configuration of less than 2 or more than 65535 bytes");
    }
    sim::SpeedChoice speed = sim::ChooseSpeed(set, loaded.speed);
    Check(!speed.reason.empty(), "a speed chosen without a reason");
    for (const auto& string : set.strings) {
        Check(set.StringDescriptor(string.first).has_value(), "a loaded string is not served");
    }
}

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Inspect(sim::LoadHexDescriptors(text));
    sim::HexLoadOptions asWritten;
    asWritten.checkLengths = false;
    Inspect(sim::LoadHexDescriptors(text, asWritten));
    Inspect(sim::LoadLsusbText(text));
}
