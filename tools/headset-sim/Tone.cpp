// Sines.
#include "Tone.h"

#include <cmath>
#include <numbers>

namespace headset_sim {

Pcm MakeSine(const PcmFormat& format, double frequency, double levelDbfs, double seconds) {
    Pcm pcm;
    pcm.format = format;
    // The length is rounded to whole frames: 0.1 s at 48000 Hz gives 4800 frames.
    uint64_t frames = uint64_t(std::llround(seconds * format.rate));
    uint32_t size = format.SampleBytes();
    // Scales full scale by the dBFS level: at -6 dBFS and 16 bits, 10^(-0.3) × 32767 ≈ 16422.
    double amplitude =
        std::pow(10.0, levelDbfs / 20) * double((int64_t(1) << (format.bits - 1)) - 1);
    pcm.bytes.resize(frames * format.FrameBytes());
    uint8_t* out = pcm.bytes.data();
    for (uint64_t frame = 0; frame < frames; ++frame) {
        // Starting an eighth of a cycle in, no end of the tone is a zero sample.
        double phase =
            2 * std::numbers::pi * frequency * double(frame) / format.rate + std::numbers::pi / 4;
        // The cast through int32_t keeps the two's-complement bits, and the low SampleBytes bytes
        // are written little-endian, so -1 at 16 bits becomes FF FF.
        auto value = uint32_t(int32_t(std::lround(amplitude * std::sin(phase))));
        // Every channel gets the same sample.
        for (uint16_t channel = 0; channel < format.channels; ++channel) {
            for (uint32_t i = 0; i < size; ++i) {
                *out++ = uint8_t(value >> (8 * i));
            }
        }
    }
    return pcm;
}

} // namespace headset_sim
