// PCM audio as the program moves it: interleaved little-endian samples in the container
// size the stream carries (2 bytes for 16-bit, 3 for 24-bit, 4 for 32-bit), read from and
// written to WAV files with libsndfile, and measured (silence trimmed, level, gaps). Host
// code.
#pragma once
#include "OutputFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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
    // Integer samples of 16, 24 or 32 bits: what the streams carry.
    bool Streamable() const;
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

// A WAV file read a block at a time with libsndfile, as stream bytes, so that a file of
// any length takes the same memory.
class WavReader {
public:
    WavReader();
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    // Opens the file. A file that is not WAV, holds no samples, or holds fewer than its
    // header gives (cut short: how much is missing) is refused with a one-line reason; a
    // WAV of a sample format the stream cannot carry (float, 8-bit) opens with its
    // format, and Read gives nothing, so the caller names what it is.
    bool Open(const std::string& path, std::string* error);
    const PcmFormat& Format() const { return m_format; }
    uint64_t Frames() const { return m_frames; }
    // Reads up to `frames` frames into `out` (FrameBytes() each): the frames read, fewer
    // at the end of the file or where it is cut short.
    size_t Read(uint8_t* out, size_t frames);
    // Where the next Read starts. False when the file cannot seek there.
    bool Seek(uint64_t frame);

private:
    struct File;
    std::unique_ptr<File> m_file;
    PcmFormat m_format;
    uint64_t m_frames = 0;
    std::vector<int32_t> m_samples; // one block, libsndfile's side
};

// A WAV file of 16-, 24- or 32-bit PCM written a block at a time with libsndfile, into
// an OutputFile: a regular file takes its content only once whole, so a run that fails
// half-way (a write error too) leaves whatever file had the name as it was. A target
// that cannot seek (a FIFO, a pipe) is streamed into: a header whose lengths are left
// open (0xFFFFFFFF, as a stream's readers take it), then the samples as they come.
class WavWriter {
public:
    WavWriter();
    // Discards a file that was not closed.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // `notices` hears of a wait for a FIFO's reader.
    bool Open(const std::string& path, const PcmFormat& format, std::string* error,
              std::ostream* notices = nullptr);
    // Appends whole frames of stream bytes. A failure discards what was written, and
    // Close then fails with the same line.
    bool Write(std::span<const uint8_t> bytes, std::string* error);
    // Writes the header with the final length, closes the file and gives it its name
    // (through a symbolic link, the name of the file it reaches).
    bool Close(std::string* error);
    // Closes and removes the file without giving it the name.
    void Discard();
    uint64_t Frames() const { return m_frames; }

private:
    // Discards the file and keeps `reason` as the line Close gives.
    bool Fail(const std::string& reason, std::string* error);

    struct File;
    std::unique_ptr<File> m_file;
    OutputFile m_out;
    bool m_stream = false;   // into a target that cannot seek: no libsndfile handle
    bool m_replaces = false; // a file had the name before: a failure keeps it
    std::string m_path;      // the name asked for
    std::string m_failure;   // the line of a write that failed
    PcmFormat m_format;
    uint64_t m_frames = 0;
    std::vector<int32_t> m_samples;
};

// True when both paths name one existing file (the same device and inode: through
// another spelling, a symbolic or a hard link too).
bool SameFile(const std::string& a, const std::string& b);

// Reads a whole WAV file (WavReader's refusals and formats).
bool ReadWav(const std::string& path, Pcm* pcm, std::string* error);
// Writes 16-, 24- or 32-bit PCM as a WAV file.
bool WriteWav(const std::string& path, const Pcm& pcm, std::string* error);

// Frames [first, last) that are not silence (all-zero frames at both ends cut off).
struct Span {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t Frames() const { return last - first; }
};
Span TrimSilence(const Pcm& pcm);

// `value` with that many decimals ("-12.0"); a value that rounds to zero is "0.0", never
// "-0.0".
std::string FixedText(double value, int decimals);

// What a listener would note about a signal.
struct Measure {
    uint64_t frames = 0;      // all frames
    uint64_t soundFrames = 0; // between the first and last frame that is not silence
    double peakDbfs = -200;   // highest sample, dB relative to full scale
    int gaps = 0;             // runs of 4 or more silent frames inside the sound
    // "96000 frames, level -6.0 dBFS, no gap".
    std::string Describe() const;
    // The same of the sound alone, the silence around it trimmed.
    Measure Trimmed() const {
        Measure sound = *this;
        sound.frames = soundFrames;
        return sound;
    }
};
Measure MeasurePcm(const Pcm& pcm);

// Measures a signal handed over a block at a time, as MeasurePcm measures a whole one.
class PcmMeter {
public:
    explicit PcmMeter(const PcmFormat& format) : m_format(format) {}
    // Whole frames of stream bytes, in order.
    void Feed(std::span<const uint8_t> bytes);
    Measure Result() const;
    // The frames that are not silence at either end.
    Span Sound() const;

private:
    PcmFormat m_format;
    uint64_t m_frames = 0;
    bool m_sound = false;
    uint64_t m_first = 0;
    uint64_t m_last = 0;
    uint64_t m_silentRun = 0;
    int m_gaps = 0;
    int64_t m_peak = 0;
};

// Compares a signal handed over a block at a time with a reference, both trimmed of
// silence, as FirstDifference compares whole ones. The reference's frames come from
// `read` in order, starting at the first of its sound.
class PcmComparer {
public:
    using Read = std::function<size_t(uint8_t* out, size_t frames)>;
    PcmComparer(const PcmFormat& format, uint64_t referenceSoundFrames, Read read);
    // A whole signal as the reference (kept by the caller while the comparer is used).
    explicit PcmComparer(const Pcm& reference);
    void Feed(std::span<const uint8_t> bytes);
    // The first frame (counted from the first frame of sound) where the two differ, or
    // -1 when they are the same sample for sample.
    int64_t FirstDifference() const;

private:
    PcmFormat m_format;
    uint64_t m_referenceFrames;
    Read m_read;
    std::vector<uint8_t> m_block; // reference frames read ahead
    size_t m_blockAt = 0;         // bytes of m_block compared
    bool m_started = false;
    uint64_t m_compared = 0;   // frames fed since the first frame of sound
    uint64_t m_soundEnd = 0;   // one past the last frame of sound fed, from the first
    int64_t m_difference = -1; // the first frame that differed, if any
};

// The first frame where `b` differs from `a` once both are trimmed of silence, or -1
// when they are the same sample for sample. Formats must match.
int64_t FirstDifference(const Pcm& a, const Pcm& b);

} // namespace headset_sim
