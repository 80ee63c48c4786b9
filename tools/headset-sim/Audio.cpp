// PCM data, WAV files through libsndfile a block at a time, and measurements that take
// a signal a block at a time.
#include "Audio.h"

#include "StopSignals.h"

#include <mmreg.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace headset_sim {

// An open libsndfile handle (outside the anonymous namespace: the readers' and writers'
// private parts hold one).
struct SndfileCloser {
    // Deleter for SndfilePtr; std::unique_ptr never calls its deleter on a null pointer, so
    // sf_close only ever receives a handle that sf_open or sf_open_fd returned.
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

namespace {

// libsndfile's text for an error, as a reason in our lines: its wording for a failed
// system call ("System error : No space left on device.") becomes the system's reason.
std::string SndfileReason(const char* text) {
    // A null text, which libsndfile should not give, still yields a reason rather than a crash.
    std::string_view reason = text != nullptr ? text : "unknown error";
    constexpr std::string_view kSystem = "System error : ";
    // Only libsndfile's system-call wording is rewritten, e.g. "System error : No space left on
    // device." becomes "No space left on device"; any other text passes through whole, trailing
    // period included.
    if (reason.starts_with(kSystem)) {
        reason.remove_prefix(kSystem.size());
        if (reason.ends_with('.')) {
            reason.remove_suffix(1);
        }
    }
    // Copied out because the view points into libsndfile's own buffer, which a later libsndfile
    // call may overwrite.
    return std::string(reason);
}

// Frames a WAV block holds: a tenth of a second at 48 kHz.
constexpr size_t kBlockFrames = 4800;

// Valid bits and float-ness of a libsndfile sample format; 0 bits for one it cannot say.
void SampleFormat(int format, PcmFormat* pcm) {
    // Only the subtype bits matter here; floating is set only for the float cases and never
    // cleared, so the caller must start from a fresh PcmFormat (as WavReader::Open does).
    switch (format & SF_FORMAT_SUBMASK) {
    // Both 8-bit kinds report 8 bits, which Streamable refuses, so such a file opens but Read
    // gives no frames.
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        pcm->bits = 8;
        break;
    case SF_FORMAT_PCM_16:
        pcm->bits = 16;
        break;
    case SF_FORMAT_PCM_24:
        pcm->bits = 24;
        break;
    case SF_FORMAT_PCM_32:
        pcm->bits = 32;
        break;
    case SF_FORMAT_FLOAT:
        pcm->bits = 32;
        pcm->floating = true;
        break;
    case SF_FORMAT_DOUBLE:
        pcm->bits = 64;
        pcm->floating = true;
        break;
    default:
        // 0 bits is what Describe prints as "unknown samples".
        pcm->bits = 0;
        break;
    }
}

// The speaker position of each libsndfile channel, as a channel-mask bit.
struct SpeakerPosition {
    // A libsndfile SF_CHANNEL_MAP_* value.
    int channel;
    // The matching SPEAKER_* channel-mask bit.
    uint32_t bit;
};
// Several map values share a bit (MONO, CENTER and FRONT_CENTER all give SPEAKER_FRONT_CENTER), so
// a file naming two of them fails FileChannelMask's duplicate check.
const SpeakerPosition kSpeakerPositions[] = {
    {SF_CHANNEL_MAP_MONO, SPEAKER_FRONT_CENTER},
    {SF_CHANNEL_MAP_LEFT, SPEAKER_FRONT_LEFT},
    {SF_CHANNEL_MAP_RIGHT, SPEAKER_FRONT_RIGHT},
    {SF_CHANNEL_MAP_CENTER, SPEAKER_FRONT_CENTER},
    {SF_CHANNEL_MAP_FRONT_LEFT, SPEAKER_FRONT_LEFT},
    {SF_CHANNEL_MAP_FRONT_RIGHT, SPEAKER_FRONT_RIGHT},
    {SF_CHANNEL_MAP_FRONT_CENTER, SPEAKER_FRONT_CENTER},
    {SF_CHANNEL_MAP_REAR_CENTER, SPEAKER_BACK_CENTER},
    {SF_CHANNEL_MAP_REAR_LEFT, SPEAKER_BACK_LEFT},
    {SF_CHANNEL_MAP_REAR_RIGHT, SPEAKER_BACK_RIGHT},
    {SF_CHANNEL_MAP_LFE, SPEAKER_LOW_FREQUENCY},
    {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SPEAKER_FRONT_LEFT_OF_CENTER},
    {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SPEAKER_FRONT_RIGHT_OF_CENTER},
    {SF_CHANNEL_MAP_SIDE_LEFT, SPEAKER_SIDE_LEFT},
    {SF_CHANNEL_MAP_SIDE_RIGHT, SPEAKER_SIDE_RIGHT},
    {SF_CHANNEL_MAP_TOP_CENTER, SPEAKER_TOP_CENTER},
    {SF_CHANNEL_MAP_TOP_FRONT_LEFT, SPEAKER_TOP_FRONT_LEFT},
    {SF_CHANNEL_MAP_TOP_FRONT_RIGHT, SPEAKER_TOP_FRONT_RIGHT},
    {SF_CHANNEL_MAP_TOP_FRONT_CENTER, SPEAKER_TOP_FRONT_CENTER},
    {SF_CHANNEL_MAP_TOP_REAR_LEFT, SPEAKER_TOP_BACK_LEFT},
    {SF_CHANNEL_MAP_TOP_REAR_RIGHT, SPEAKER_TOP_BACK_RIGHT},
    {SF_CHANNEL_MAP_TOP_REAR_CENTER, SPEAKER_TOP_BACK_CENTER},
};

// The channel mask of the file's channel map; 0 when it has none, or one that names a
// position twice or one without a mask bit.
uint32_t FileChannelMask(SNDFILE* file, int channels) {
    // Prefilled with INVALID so a channel libsndfile leaves unset finds no bit and the whole mask
    // becomes 0.
    std::vector<int> map(size_t(channels), SF_CHANNEL_MAP_INVALID);
    // The size argument is in bytes, not entries; a file without a channel map makes the command
    // fail and the mask is 0.
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) !=
        SF_TRUE) {
        return 0;
    }
    uint32_t mask = 0;
    for (int channel : map) {
        uint32_t bit = 0;
        // The whole table is scanned and the last entry with this map value wins; a value not in
        // the table leaves bit at 0.
        for (const SpeakerPosition& position : kSpeakerPositions) {
            bit = position.channel == channel ? position.bit : bit;
        }
        // E.g. LEFT, RIGHT gives FRONT_LEFT|FRONT_RIGHT; LEFT, FRONT_LEFT maps twice to FRONT_LEFT
        // and gives 0.
        if (bit == 0 || (mask & bit) != 0) {
            return 0;
        }
        mask |= bit;
    }
    return mask;
}

// Sample `index` of stream bytes in `size`-byte containers, sign-extended.
int32_t SampleAt(const uint8_t* bytes, size_t index, uint32_t size) {
    // index counts samples, not frames: in interleaved PCM, frame f's channel c is sample f *
    // channels + c.
    const uint8_t* p = bytes + index * size;
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        // Assembles the container little-endian into the low `size` bytes.
        value |= uint32_t(p[i]) << (8 * i);
    }
    uint32_t shift = 32 - 8 * size;
    // Shifting left puts the sample's sign bit at bit 31, the arithmetic right shift brings it
    // back: for size 3, bytes FF FF FF give 0xFFFFFF, then 0xFFFFFF00, then -1.
    return int32_t(value << shift) >> shift;
}

// A frame is silent only when every byte of it is zero.
bool SilentFrame(const uint8_t* frame, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        if (frame[i] != 0) {
            return false;
        }
    }
    return true;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Why a RIFF WAV file holds less than its data chunk's header gives (libsndfile plays
// what is there as if it were the whole), or nothing when it holds all of it, or the
// header leaves its length open (0 or 0xFFFFFFFF, as a writer to a pipe leaves it).
std::string CutShort(const std::string& path, const PcmFormat& format) {
    // A second, separate open of the path: libsndfile does not report how much of the data chunk
    // is really on disk.
    std::ifstream file(path, std::ios::binary);
    uint8_t riff[12];
    // Anything that is not a plain RIFF/WAVE file is not judged here and gets no report.
    if (!file.read(reinterpret_cast<char*>(riff), sizeof(riff)) ||
        std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return "";
    }
    std::error_code failed;
    // The length on disk, against which the data chunk's declared length is checked.
    uint64_t size = std::filesystem::file_size(path, failed);
    if (failed) {
        return "";
    }
    // Until a fmt chunk is seen, the frame size is the one libsndfile reported.
    uint32_t blockAlign = format.FrameBytes();
    // Walks the chunk headers (4-byte tag, 4-byte length) from just past the 12-byte RIFF header,
    // stopping when no whole header fits.
    for (uint64_t at = 12; at + 8 <= size;) {
        uint8_t chunk[16];
        file.seekg(std::streamoff(at));
        if (!file.read(reinterpret_cast<char*>(chunk), 8)) {
            return "";
        }
        uint32_t length = Le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16 &&
            file.read(reinterpret_cast<char*>(chunk), 16)) {
            // nBlockAlign sits at bytes 12 and 13 of the fmt chunk's body.
            blockAlign = uint32_t(chunk[12]) | uint32_t(chunk[13]) << 8;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // Bytes actually present after the data chunk's header, to the end of the file.
            uint64_t held = size - (at + 8);
            // No report when the length is left open, when the file holds all it declares, or when
            // a zero block size or rate would make the division or the seconds meaningless.
            if (length == 0 || length == 0xFFFFFFFF || length <= held || blockAlign == 0 ||
                format.rate == 0) {
                return "";
            }
            // E.g. length 192000, blockAlign 4, rate 48000: 48000 frames (1.00 s) declared; with
            // 96000 bytes held, 24000 frames are there and 24000 (0.50 s) are missing.
            uint64_t declared = length / blockAlign;
            uint64_t frames = held / blockAlign;
            char text[256];
            std::snprintf(text, sizeof(text),
                          ": the file is cut short: its header gives %llu frames (%.2f s), it "
                          "holds %llu; %llu frames (%.2f s) are missing",
                          static_cast<unsigned long long>(declared), double(declared) / format.rate,
                          static_cast<unsigned long long>(frames),
                          static_cast<unsigned long long>(declared - frames),
                          double(declared - frames) / format.rate);
            return path + text;
        }
        // RIFF pads an odd-length chunk to even: a 17-byte chunk puts the next header 8 + 17 + 1
        // bytes on.
        at += 8 + uint64_t(length) + (length & 1);
    }
    // No data chunk was reached, so nothing is reported.
    return "";
}

} // namespace

bool PcmFormat::Streamable() const {
    // Only integer samples in 2-, 3- or 4-byte containers stream; 8-bit and float files do not.
    return !floating && (bits == 16 || bits == 24 || bits == 32);
}

// Same device and inode: two spellings of one path, or two hard links, count as one file; if
// either path cannot be stat'ed the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first;
    struct stat second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string PcmFormat::Describe() const {
    // E.g. "48000 Hz, 24-bit, 2 ch" or "44100 Hz, 32-bit float, 1 ch".
    std::string kind = floating ? "-bit float" : "-bit";
    return std::to_string(rate) + " Hz, " +
           (bits ? std::to_string(bits) + kind : "unknown samples") + ", " +
           std::to_string(channels) + " ch";
}

int32_t Pcm::Sample(size_t index) const {
    // The index is over interleaved samples, as SampleAt counts them.
    return SampleAt(bytes.data(), index, format.SampleBytes());
}

// ---------------------------------------------------------------- WAV files

struct WavReader::File {
    // Closed through SndfileCloser when the File is destroyed.
    SndfilePtr handle;
};

// Defined here, where File is a complete type, so the members that hold it can be destroyed.
WavReader::WavReader() = default;
WavReader::~WavReader() = default;

bool WavReader::Open(const std::string& path, std::string* error) {
    // libsndfile wants SF_INFO zeroed before a read open; it fills in channels, rate, format and
    // frames.
    SF_INFO info = {};
    // With a null handle, sf_strerror reports why the last open failed.
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        *error = path + ": not a readable sound file (" + SndfileReason(sf_strerror(nullptr)) + ")";
        return false;
    }
    // Other containers libsndfile can read are refused.
    int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
        *error = path + ": not a WAV file";
        return false;
    }
    // A file with no frames, or with more than 8 channels, is refused here, so Read never faces
    // either.
    if (info.channels <= 0 || info.channels > 8 || info.samplerate <= 0 || info.frames <= 0) {
        *error = path + ": the file holds no samples";
        return false;
    }
    // Reset because SampleFormat only ever sets floating, never clears it.
    m_format = PcmFormat{};
    m_format.channels = uint16_t(info.channels);
    m_format.rate = uint32_t(info.samplerate);
    SampleFormat(info.format, &m_format);
    m_format.channelMask = FileChannelMask(file.get(), info.channels);
    // A cut-short file is refused before the reader takes it, rather than read as if the part on
    // disk were the whole.
    std::string cut = CutShort(path, m_format);
    if (!cut.empty()) {
        *error = cut;
        return false;
    }
    // The handle moves in only once every check has passed.
    m_frames = uint64_t(info.frames);
    m_file = std::make_unique<File>();
    m_file->handle = std::move(file);
    return true;
}

size_t WavReader::Read(uint8_t* out, size_t frames) {
    // A non-streamable format opens but reads as nothing.
    if (!m_file || !m_format.Streamable()) {
        return 0;
    }
    size_t done = 0;
    uint32_t size = m_format.SampleBytes();
    while (done < frames) {
        // At most kBlockFrames per libsndfile call, so m_samples stays at 4800 × channels ints
        // whatever is asked for.
        size_t want = std::min(frames - done, kBlockFrames);
        m_samples.resize(want * m_format.channels);
        // libsndfile hands integer PCM left-justified in 32 bits, exactly.
        sf_count_t got = sf_readf_int(m_file->handle.get(), m_samples.data(), sf_count_t(want));
        // 0 at the end of the file or on an error ends the read early; the caller sees fewer
        // frames than asked.
        if (got <= 0) {
            break;
        }
        for (size_t i = 0; i < size_t(got) * m_format.channels; ++i) {
            // Undoes the left-justification: for 3-byte samples 0x12345600 becomes 0x123456,
            // written out as 56 34 12.
            uint32_t value = uint32_t(m_samples[i]) >> (32 - 8 * size);
            for (uint32_t b = 0; b < size; ++b) {
                *out++ = uint8_t(value >> (8 * b));
            }
        }
        done += size_t(got);
    }
    // Returns frames, not bytes; out must have room for frames × FrameBytes().
    return done;
}

bool WavReader::Seek(uint64_t frame) {
    // True only when libsndfile lands exactly on the frame asked for; false with no file open.
    return m_file &&
           sf_seek(m_file->handle.get(), sf_count_t(frame), SEEK_SET) == sf_count_t(frame);
}

struct WavWriter::File {
    // The open write handle, when the output is written through libsndfile.
    SndfilePtr handle;
};

namespace {

// Puts `value` at `at`, little-endian, in `bytes` bytes; returns where the next goes.
size_t PutLe(uint8_t* out, size_t at, uint32_t value, int bytes) {
    // Least significant byte first, as RIFF stores every number.
    for (int i = 0; i < bytes; ++i) {
        out[at++] = uint8_t(value >> (8 * i));
    }
    return at;
}

// The 5-element array takes a four-letter literal with its terminator; only the four letters are
// written.
size_t PutTag(uint8_t* out, size_t at, const char (&name)[5]) {
    std::memcpy(out + at, name, 4);
    return at + 4;
}

// The plain PCM header libsndfile writes, with the RIFF and data lengths left open.
std::vector<uint8_t> OpenLengthHeader(const PcmFormat& format) {
    // 12 bytes of RIFF header, 8 + 16 of fmt chunk, 8 of data chunk header: 44 in all.
    uint8_t header[44];
    size_t at = PutTag(header, 0, "RIFF");
    // 0xFFFFFFFF is the open length that CutShort leaves unjudged.
    at = PutLe(header, at, 0xFFFFFFFF, 4);
    at = PutTag(header, at, "WAVE");
    at = PutTag(header, at, "fmt ");
    at = PutLe(header, at, 16, 4);
    at = PutLe(header, at, 1, 2); // WAVE_FORMAT_PCM
    at = PutLe(header, at, format.channels, 2);
    at = PutLe(header, at, format.rate, 4);
    // Byte rate: e.g. 48000 Hz at 6 bytes per frame (24-bit stereo) is 288000.
    at = PutLe(header, at, format.rate * format.FrameBytes(), 4);
    at = PutLe(header, at, format.FrameBytes(), 2);
    // Bits per sample as the container's, so 24-bit samples in 3 bytes say 24.
    at = PutLe(header, at, format.SampleBytes() * 8, 2);
    at = PutTag(header, at, "data");
    at = PutLe(header, at, 0xFFFFFFFF, 4);
    return std::vector<uint8_t>(header, header + at);
}

// Why a write into the output failed, errno still set by it.
std::string WriteFailure() {
    // A write cut off by a stop signal is named by that signal, not by "Interrupted system call".
    if (errno == EINTR && StopSignals::Raised() != 0) {
        return std::string("stopped by ") + StopSignals::Name(StopSignals::Raised());
    }
    return std::strerror(errno);
}

} // namespace

WavWriter::WavWriter() = default;

WavWriter::~WavWriter() {
    // A writer destroyed without Close discards its output.
    Discard();
}

bool WavWriter::Open(const std::string& path, const PcmFormat& format, std::string* error,
                     std::ostream* notices) {
    // Refused before any file is touched.
    if (!format.Streamable()) {
        *error = "cannot write " + format.Describe() + " samples";
        return false;
    }
    // Drops whatever an earlier Open left, so the writer can be reused.
    Discard();
    m_path = path;
    m_failure.clear();
    m_replaces = false;
    m_format = format;
    m_frames = 0;
    std::string reason;
    if (!m_out.Open(path, &reason, notices)) {
        *error = "cannot write " + path + " (" + reason + ")";
        return false;
    }
    m_replaces = m_out.ReplacesAFile();
    // libsndfile writes the header's lengths at the end, seeking back to it.
    m_stream = m_out.InPlace() && ::lseek(m_out.Fd(), 0, SEEK_CUR) < 0;
    if (m_stream) {
        std::vector<uint8_t> header = OpenLengthHeader(format);
        if (!m_out.WriteAll(header.data(), header.size())) {
            return Fail(WriteFailure(), error);
        }
        return true;
    }
    SF_INFO info = {};
    info.channels = format.channels;
    info.samplerate = int(format.rate);
    // Streamable has already limited bits to 16, 24 or 32.
    info.format = SF_FORMAT_WAV | (format.bits == 16   ? SF_FORMAT_PCM_16
                                   : format.bits == 24 ? SF_FORMAT_PCM_24
                                                       : SF_FORMAT_PCM_32);
    // SF_FALSE leaves the descriptor open on sf_close; m_out still owns it.
    SndfilePtr file(sf_open_fd(m_out.Fd(), SFM_WRITE, &info, SF_FALSE));
    if (!file) {
        return Fail(SndfileReason(sf_strerror(nullptr)), error);
    }
    m_file = std::make_unique<File>();
    m_file->handle = std::move(file);
    return true;
}

bool WavWriter::Fail(const std::string& reason, std::string* error) {
    // Past the rename the old file is gone, whatever failed after it.
    bool kept = m_replaces && !m_out.Replaced();
    Discard();
    // Kept so every later Write and Close answers with the same message.
    m_failure = "cannot write " + m_path + " (" + reason + ")" +
                (kept ? "; the old file is kept as it was" : "");
    *error = m_failure;
    return false;
}

bool WavWriter::Write(std::span<const uint8_t> bytes, std::string* error) {
    // After one failure every Write fails the same way, with nothing more written.
    if (!m_failure.empty()) {
        *error = m_failure;
        return false;
    }
    if (!m_out.IsOpen()) {
        *error = "cannot write " + m_path + " (not open)";
        return false;
    }
    // Whole frames only: with 6-byte frames, 20 bytes give 3 frames (6 samples) and the last 2
    // bytes are dropped.
    size_t count = bytes.size() / m_format.FrameBytes() * m_format.channels;
    if (m_stream) {
        // The header already names this format, so the stream bytes go out exactly as given.
        if (!m_out.WriteAll(bytes.data(), count * m_format.SampleBytes())) {
            return Fail(WriteFailure(), error);
        }
        m_frames += count / m_format.channels;
        return true;
    }
    uint32_t size = m_format.SampleBytes();
    // Left-justifies each sample in 32 bits, as sf_writef_int takes it: 16-bit -32768 becomes
    // INT32_MIN.
    uint32_t shift = 32 - 8 * size;
    for (size_t at = 0; at < count;) {
        // A block of at most kBlockFrames frames per libsndfile call.
        size_t take = std::min(count - at, kBlockFrames * m_format.channels);
        m_samples.resize(take);
        for (size_t i = 0; i < take; ++i) {
            m_samples[i] = int32_t(uint32_t(SampleAt(bytes.data(), at + i, size)) << shift);
        }
        sf_count_t frames = sf_count_t(take / m_format.channels);
        // A short write is a failure, with libsndfile's reason for this handle.
        if (sf_writef_int(m_file->handle.get(), m_samples.data(), frames) != frames) {
            return Fail(SndfileReason(sf_strerror(m_file->handle.get())), error);
        }
        m_frames += uint64_t(frames);
        at += take;
    }
    return true;
}

bool WavWriter::Close(std::string* error) {
    if (!m_failure.empty()) {
        *error = m_failure;
        return false;
    }
    // Nothing open: closing again succeeds and does nothing.
    if (!m_out.IsOpen()) {
        return true;
    }
    // sf_close writes the final header lengths; the stream path has no handle and nothing to
    // finish.
    int result = m_file ? sf_close(m_file->handle.release()) : 0;
    m_file.reset();
    if (result != 0) {
        return Fail(SndfileReason(sf_error_number(result)), error);
    }
    std::string reason;
    // The output only takes its final place once libsndfile has closed cleanly.
    if (!m_out.Commit(&reason)) {
        return Fail(reason, error);
    }
    return true;
}

void WavWriter::Discard() {
    // The handle is closed before the output is discarded, as its descriptor belongs to m_out.
    if (m_file) {
        sf_close(m_file->handle.release());
        m_file.reset();
    }
    m_out.Discard();
}

bool ReadWav(const std::string& path, Pcm* pcm, std::string* error) {
    WavReader reader;
    if (!reader.Open(path, error)) {
        return false;
    }
    pcm->format = reader.Format();
    pcm->bytes.clear();
    // The reader opened a format it will not read.
    if (!pcm->format.Streamable()) {
        return true; // the caller refuses it by its format
    }
    // The whole file is held in memory at once.
    pcm->bytes.resize(reader.Frames() * pcm->format.FrameBytes());
    // Fewer frames than the header promised is an error.
    if (reader.Read(pcm->bytes.data(), reader.Frames()) != reader.Frames()) {
        *error = path + ": the file ends before its last frame";
        return false;
    }
    return true;
}

bool WriteWav(const std::string& path, const Pcm& pcm, std::string* error) {
    WavWriter writer;
    // Stops at the first failing step with its error; the writer's destructor then discards the
    // output.
    return writer.Open(path, pcm.format, error) && writer.Write(pcm.bytes, error) &&
           writer.Close(error);
}

// ---------------------------------------------------------------- measurements

void PcmMeter::Feed(std::span<const uint8_t> bytes) {
    uint32_t frameBytes = m_format.FrameBytes();
    uint32_t size = m_format.SampleBytes();
    // A format with no channels has no frames to count.
    if (frameBytes == 0) {
        return;
    }
    // Frame numbers run on across Feed calls; a partial frame at the end of a block is not carried
    // over, so callers should feed whole frames.
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes, ++m_frames) {
        const uint8_t* frame = bytes.data() + at;
        if (SilentFrame(frame, frameBytes)) {
            ++m_silentRun;
            continue;
        }
        // A run of 4 or more silent frames with sound on both sides is a gap.
        if (m_sound && m_silentRun >= 4) {
            ++m_gaps;
        }
        if (!m_sound) {
            m_sound = true;
            m_first = m_frames;
        }
        // One past the latest sound frame, so Sound() is half-open.
        m_last = m_frames + 1;
        m_silentRun = 0;
        for (uint32_t c = 0; c < m_format.channels; ++c) {
            int64_t sample = SampleAt(frame, c, size);
            // Taken as int64_t so the negation of INT32_MIN does not overflow.
            m_peak = std::max(m_peak, sample < 0 ? -sample : sample);
        }
    }
}

Span PcmMeter::Sound() const {
    // With no sound at all the span is empty, placed at the end.
    return m_sound ? Span{m_first, m_last} : Span{m_frames, m_frames};
}

Measure PcmMeter::Result() const {
    Measure measure;
    measure.frames = m_frames;
    measure.soundFrames = Sound().Frames();
    measure.gaps = m_gaps;
    if (m_peak > 0) {
        // Full scale is 2^(8 × bytes − 1): 32768 for 16-bit, so a peak of 16384 reads about -6.0
        // dBFS; a zero peak leaves peakDbfs as Measure sets it.
        double fullScale = double(int64_t(1) << (8 * m_format.SampleBytes() - 1));
        measure.peakDbfs = 20 * std::log10(double(m_peak) / fullScale);
    }
    return measure;
}

Span TrimSilence(const Pcm& pcm) {
    PcmMeter meter(pcm.format);
    meter.Feed(pcm.bytes);
    return meter.Sound();
}

Measure MeasurePcm(const Pcm& pcm) {
    PcmMeter meter(pcm.format);
    meter.Feed(pcm.bytes);
    return meter.Result();
}

std::string FixedText(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    // A value just below zero rounds to "-0.0": zero has no sign.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1)) {
        return text + 1;
    }
    return text;
}

std::string Measure::Describe() const {
    // E.g. "96000 frames, level -6.0 dBFS, no gap".
    std::string level = soundFrames == 0 ? "silence" : "level " + FixedText(peakDbfs, 1) + " dBFS";
    std::string text = std::to_string(frames) + " frames, " + level + ", ";
    text += gaps == 0 ? "no gap" : std::to_string(gaps) + (gaps == 1 ? " gap" : " gaps");
    return text;
}

// read supplies the reference's frames from its first sound frame on, referenceSoundFrames of
// them.
PcmComparer::PcmComparer(const PcmFormat& format, uint64_t referenceSoundFrames, Read read)
    : m_format(format), m_referenceFrames(referenceSoundFrames), m_read(std::move(read)) {}

PcmComparer::PcmComparer(const Pcm& reference) : PcmComparer(reference.format, 0, nullptr) {
    // The reference's leading and trailing silence are left out; only its span of sound is
    // compared.
    Span span = TrimSilence(reference);
    m_referenceFrames = span.Frames();
    // Captures the reference by reference, so it must outlive the comparer; next starts at the
    // reference's first sound frame.
    m_read = [&reference, next = span.first](uint8_t* out, size_t frames) mutable {
        size_t take = size_t(std::min<uint64_t>(frames, reference.Frames() - next));
        uint32_t frameBytes = reference.format.FrameBytes();
        std::memcpy(out, reference.bytes.data() + next * frameBytes, take * frameBytes);
        next += take;
        return take;
    };
}

// Frame by frame from the first frame of sound: against the reference while it lasts,
// then against silence. Reads the reference a block ahead and stops at a difference.
void PcmComparer::Feed(std::span<const uint8_t> bytes) {
    uint32_t frameBytes = m_format.FrameBytes();
    if (frameBytes == 0) {
        return;
    }
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        const uint8_t* frame = bytes.data() + at;
        bool silent = SilentFrame(frame, frameBytes);
        // The fed stream's leading silence is skipped, so a late start still matches.
        if (!m_started && silent) {
            continue;
        }
        m_started = true;
        uint64_t index = m_compared++;
        if (!silent) {
            // One past the last non-silent frame compared, trailing silence excluded.
            m_soundEnd = index + 1;
        }
        // Once a difference is found, only the end of sound keeps being tracked.
        if (m_difference >= 0) {
            continue;
        }
        // Past the reference's sound, only silence matches.
        if (index >= m_referenceFrames) {
            if (!silent) {
                m_difference = int64_t(index);
            }
            continue;
        }
        // Refills when the block is used up; at the reference's end it comes back shorter, or
        // empty.
        if (m_blockAt == m_block.size()) {
            m_block.resize(kBlockFrames * frameBytes);
            size_t got = m_read ? m_read(m_block.data(), kBlockFrames) : 0;
            m_block.resize(got * frameBytes);
            m_blockAt = 0;
        }
        // An empty block means the reference has run out, which counts as a difference.
        if (m_blockAt == m_block.size() ||
            std::memcmp(frame, m_block.data() + m_blockAt, frameBytes) != 0) {
            m_difference = int64_t(index);
            continue;
        }
        m_blockAt += frameBytes;
    }
}

int64_t PcmComparer::FirstDifference() const {
    uint64_t common = std::min(m_soundEnd, m_referenceFrames);
    if (m_difference >= 0 && uint64_t(m_difference) < common) {
        return m_difference;
    }
    // E.g. reference of 1000 sound frames: sound ending at frame 990 with no difference gives 990;
    // ending at 1000 gives -1; a difference at 500 gives 500.
    return m_soundEnd == m_referenceFrames ? -1 : int64_t(common);
}

int64_t FirstDifference(const Pcm& a, const Pcm& b) {
    // a is the reference; b is fed as the stream.
    PcmComparer comparer(a);
    comparer.Feed(b.bytes);
    return comparer.FirstDifference();
}

} // namespace headset_sim
