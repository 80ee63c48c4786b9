// WAV files for the simulated devices: a source plays one, a sink's data is saved as
// one. Reading is bounded: a damaged file is refused, never read past. Host code.
#pragma once
#include "DescriptorSet.h"

#include <optional>
#include <string>
#include <vector>

namespace sim {

struct WavFile {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    std::vector<double> samples; // interleaved, full scale is [-1, 1]

    size_t Frames() const { return channels ? samples.size() / channels : 0; }

    // PCM (8, 16, 24 or 32-bit integer) or 32-bit float, plain or extensible.
    static std::optional<WavFile> Parse(const Bytes& bytes, std::string* error = nullptr);
    static std::optional<WavFile> Load(const std::string& path, std::string* error = nullptr);
};

// A PCM WAV file of `data` (interleaved little-endian samples as a USB stream carries
// them: `subframeSize` bytes each with `bitResolution` valid bits).
Bytes MakeWav(const Bytes& data, uint16_t channels, uint32_t sampleRate, uint8_t subframeSize,
              uint8_t bitResolution);
bool SaveWav(const std::string& path, const Bytes& data, uint16_t channels, uint32_t sampleRate,
             uint8_t subframeSize, uint8_t bitResolution);

} // namespace sim
