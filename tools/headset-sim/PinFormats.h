// The formats a streaming pin takes, each as it is. A pin's data range gives only bounds
// (the driver widens one range over all of the device's streams of a subformat, so "2-6 ch,
// 32000-48000 Hz" may hold no 6-channel stream at 32 kHz), so every layout within the
// bounds is asked of the pin through its data intersection, as an audio engine asks, and
// only what the pin proposes exactly is kept. Host code.
#pragma once
#include "Rig.h"

#include "ks/host/KsFilter.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace headset_sim {

struct OfferedFormat {
    std::string majorFormat, subFormat, specifier; // "AUDIO", "PCM", "WAVEFORMATEX"
    // An audio format's layout; all 0 (no rates) for a range that is not audio (a bridge
    // pin's analog one).
    uint16_t channels = 0;
    uint16_t bits = 0;           // valid bits per sample
    uint16_t containerBits = 0;  // bits each sample takes in the stream
    std::vector<uint32_t> rates; // ascending
    // "PCM 2 ch, 16 bit, 44100 or 48000 Hz"; "PCM 2 ch, 24 bit (32-bit container), 96000
    // Hz"; "AUDIO/ANALOG/NONE" for a range that is not audio.
    std::string Describe() const;
};

// Every format the pin proposes within its data ranges. `moreRates`: rates to ask for
// besides the common ones (the device's own, which may be uncommon).
std::vector<OfferedFormat> ReadOfferedFormats(host::KsFilter& filter, ULONG pin,
                                              const std::vector<host::KsDataRange>& ranges,
                                              std::span<const uint32_t> moreRates);

// The rates the device's streaming descriptors name, to ask the pins for.
std::vector<uint32_t> StreamRates(Rig& rig);

// The formats' descriptions, joined by "; ".
std::string OfferedFormatsText(const std::vector<OfferedFormat>& formats);

} // namespace headset_sim
