// PCM audio as the program moves it: interleaved little-endian samples in the container
// size the stream carries (2 bytes for 16-bit, 3 for 24-bit), read from and written to
// WAV files with libsndfile, and measured (silence trimmed, level, gaps). Host code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace headset_sim {

struct PcmFormat {
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;     // valid bits per sample
    bool floating = false; // a WAV file of float samples (the headset takes none)
    // The speaker positions a WAV file names (WAVE_FORMAT_EXTENSIBLE's channel mask);
    // 0 when it names none, and the stream then takes the device's own.
    uint32_t channelMask = 0;

    uint32_t SampleBytes() const { return (bits + 7) / 8; }
    uint32_t FrameBytes() const { return SampleBytes() * channels; }
    // "48000 Hz, 16-bit, 2 ch".
    std::string Describe() const;
};

struct Pcm {
    PcmFormat format;
    std::vector<uint8_t> bytes;

    uint64_t Frames() const {
        return format.FrameBytes() == 0 ? 0 : bytes.size() / format.FrameBytes();
    }
    double Seconds() const { return format.rate == 0 ? 0 : double(Frames()) / format.rate; }
    // Sample `index` (interleaved) as a signed value of `bits` bits.
    int32_t Sample(size_t index) const;
};

// Reads a WAV file. A file that is not WAV, or holds no samples, is refused with a
// one-line reason; a WAV of a sample format the stream cannot carry (float, 8 or 32-bit)
// comes back with its format and no bytes, so the caller names what it is.
bool ReadWav(const std::string& path, Pcm* pcm, std::string* error);
// Writes 16- or 24-bit PCM as a WAV file.
bool WriteWav(const std::string& path, const Pcm& pcm, std::string* error);

// Frames [first, last) that are not silence (all-zero frames at both ends cut off).
struct Span {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t Frames() const { return last - first; }
};
Span TrimSilence(const Pcm& pcm);

// What a listener would note about a signal.
struct Measure {
    uint64_t frames = 0;      // all frames
    uint64_t soundFrames = 0; // between the first and last frame that is not silence
    double peakDbfs = -200;   // highest sample, dB relative to full scale
    int gaps = 0;             // runs of 4 or more silent frames inside the sound
    // "96000 frames, level -6.0 dBFS, no gap".
    std::string Describe() const;
};
Measure MeasurePcm(const Pcm& pcm);

// The first frame where `b` differs from `a` once both are trimmed of silence, or -1
// when they are the same sample for sample. Formats must match.
int64_t FirstDifference(const Pcm& a, const Pcm& b);

} // namespace headset_sim
