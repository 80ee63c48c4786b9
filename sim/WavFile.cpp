/*
 * Decodes RIFF WAVE bytes into interleaved double samples and wraps raw little-endian PCM samples
 * in a minimal WAV image. Parse walks the chunk list from offset 12, keeps the fields of the
 * latest fmt chunk it has passed, and converts the first data chunk it reaches. Load reads a whole
 * file and hands the bytes to Parse. MakeWav writes a 44-byte header ahead of the data, and
 * SaveWav writes that image to a path. Failures return nullopt and store a message through the
 * error pointer when one is given.
 */
#include "WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

// Format tags as stored in the fmt chunk; the extensible tag means the real tag sits in the
// subformat GUID.
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Writes the message only when the caller passed somewhere to put it, and always returns false.
bool Fail(std::string* error, const char* message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

} // namespace

// Walks the RIFF chunks within the bytes; a data chunk longer than the file keeps the
// whole frames that are there.
std::optional<WavFile> WavFile::Parse(const Bytes& bytes, std::string* error) {
    auto fail = [&](const char* message) {
        Fail(error, message);
        return std::optional<WavFile>{};
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return fail("not a RIFF WAVE file");
    }
    uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    size_t offset = 12;
    // Each chunk has an 8-byte header, a 4-byte id and a little-endian size, so the walk stops
    // once fewer than 8 bytes remain.
    while (offset + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + offset;
        uint32_t size = ReadU32(chunk + 4);
        size_t body = offset + 8;
        // The loop condition keeps body within the buffer, so this subtraction cannot wrap.
        size_t available = bytes.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below span bytes 8 to 23 of the chunk, so a body shorter than 16
            // bytes, or one running past the buffer, is refused.
            if (size < 16 || size > available) {
                return fail("damaged fmt chunk");
            }
            format = ReadU16(chunk + 8);
            channels = ReadU16(chunk + 10);
            rate = ReadU32(chunk + 12);
            blockAlign = ReadU16(chunk + 20);
            bits = ReadU16(chunk + 22);
            if (format == kFormatExtensible) {
                if (size < 40) {
                    return fail("damaged extensible fmt chunk");
                }
                // Bytes 32 and 33 are the first word of the subformat GUID, which holds the plain
                // tag; size 40 or more keeps that read inside the chunk.
                format = ReadU16(chunk + 32); // the subformat's first word
            }
            // A later fmt chunk overwrites these fields, so the data chunk uses the last fmt chunk
            // before it.
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) {
                return fail("data before fmt");
            }
            bool isFloat = format == kFormatFloat && bits == 32;
            bool isPcm =
                format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            if (!isFloat && !isPcm) {
                return fail("not PCM or 32-bit float");
            }
            uint32_t bytesPerSample = bits / 8u;
            // For example, stereo 24-bit must have blockAlign 2 * 3 = 6.
            if (channels == 0 || blockAlign != channels * bytesPerSample || rate == 0) {
                return fail("inconsistent fmt chunk");
            }
            // Example: 16-bit stereo with 603 bytes left gives count 301; dropping 301 % 2 = 1
            // leaves 300 samples, or 150 whole frames.
            size_t length = std::min<size_t>(size, available); // a cut file keeps what it has
            WavFile wav;
            wav.channels = channels;
            wav.sampleRate = rate;
            size_t count = length / bytesPerSample;
            count -= count % channels;
            wav.samples.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* s = chunk + 8 + i * bytesPerSample;
                double v = 0;
                if (isFloat) {
                    uint32_t u = ReadU32(s);
                    float f;
                    std::memcpy(&f, &u, sizeof f);
                    v = f;
                } else if (bits == 8) {
                    // 8-bit samples are unsigned and centred on 128: 0 maps to -1.0 and 255 to
                    // 0.9921875.
                    v = (int(s[0]) - 128) / 128.0;
                } else if (bits == 16) {
                    v = int16_t(ReadU16(s)) / 32768.0;
                } else if (bits == 24) {
                    // Shifting left 8 puts the sign bit at bit 31, and the arithmetic shift right
                    // sign-extends it; 0xFFFFFF becomes -1, or -1/8388608.
                    v = (int32_t(ReadU24(s) << 8) >> 8) / 8388608.0;
                } else {
                    v = int32_t(ReadU32(s)) / 2147483648.0;
                }
                wav.samples.push_back(v);
            }
            return wav;
        }
        // A chunk that is not data and claims more bytes than remain ends the walk, which reports
        // "no data chunk".
        if (size > available) {
            break;
        }
        // Odd-sized chunks are followed by one pad byte: a 5-byte chunk at offset 12 puts the next
        // header at 12 + 8 + 5 + 1 = 26.
        offset = body + size + (size & 1);
    }
    return fail("no data chunk");
}

std::optional<WavFile> WavFile::Load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(error, "cannot open the file");
        return std::nullopt;
    }
    // The extra parentheses keep this from parsing as a function declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(bytes, error);
}

Bytes MakeWav(const Bytes& data, uint16_t channels, uint32_t sampleRate, uint8_t subframeSize,
              uint8_t bitResolution) {
    (void)bitResolution; // the valid bits sit at the top of each container, as in WAV
    uint32_t blockAlign = uint32_t(channels) * subframeSize;
    ByteWriter w;
    uint32_t dataSize = static_cast<uint32_t>(data.size());
    // 36 counts "WAVE", the 8-byte fmt header, its 16-byte body and the 8-byte data header; the
    // pad byte is counted too.
    w.Append({'R', 'I', 'F', 'F'}).U32(36 + dataSize + (dataSize & 1));
    w.Append({'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}).U32(16);
    // Byte rate is frames per second times bytes per frame: 48000 Hz with 2 channels of 3 bytes
    // gives 288000.
    w.U16(kFormatPcm).U16(channels).U32(sampleRate).U32(sampleRate * blockAlign);
    // Bits per sample is the container size, so 24 valid bits in 4-byte subframes are written as
    // 32-bit samples.
    w.U16(blockAlign).U16(subframeSize * 8u);
    w.Append({'d', 'a', 't', 'a'}).U32(dataSize).Append(data);
    // The pad byte keeps the RIFF size above consistent for an odd data length.
    if (dataSize & 1) {
        w.U8(0);
    }
    return w.Take();
}

bool SaveWav(const std::string& path, const Bytes& data, uint16_t channels, uint32_t sampleRate,
             uint8_t subframeSize, uint8_t bitResolution) {
    Bytes wav = MakeWav(data, channels, sampleRate, subframeSize, bitResolution);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // True only if the file opened and the whole write succeeded.
    return static_cast<bool>(out);
}

} // namespace sim
