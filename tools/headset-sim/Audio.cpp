// PCM data, WAV files through libsndfile, and measurements.
#include "Audio.h"

#include <mmreg.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace headset_sim {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Valid bits and float-ness of a libsndfile sample format; 0 bits for one it cannot say.
void SampleFormat(int format, PcmFormat* pcm) {
    switch (format & SF_FORMAT_SUBMASK) {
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
        pcm->bits = 0;
        break;
    }
}

// The speaker position of each libsndfile channel, as a channel-mask bit.
struct SpeakerPosition {
    int channel;
    uint32_t bit;
};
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
    std::vector<int> map(size_t(channels), SF_CHANNEL_MAP_INVALID);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) !=
        SF_TRUE) {
        return 0;
    }
    uint32_t mask = 0;
    for (int channel : map) {
        uint32_t bit = 0;
        for (const SpeakerPosition& position : kSpeakerPositions) {
            bit = position.channel == channel ? position.bit : bit;
        }
        if (bit == 0 || (mask & bit) != 0) {
            return 0;
        }
        mask |= bit;
    }
    return mask;
}

} // namespace

std::string PcmFormat::Describe() const {
    std::string kind = floating ? "-bit float" : "-bit";
    return std::to_string(rate) + " Hz, " +
           (bits ? std::to_string(bits) + kind : "unknown samples") + ", " +
           std::to_string(channels) + " ch";
}

int32_t Pcm::Sample(size_t index) const {
    uint32_t size = format.SampleBytes();
    const uint8_t* p = bytes.data() + index * size;
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; ++i) {
        value |= uint32_t(p[i]) << (8 * i);
    }
    // Sign-extend from the container's top bit.
    uint32_t shift = 32 - 8 * size;
    return int32_t(value << shift) >> shift;
}

bool ReadWav(const std::string& path, Pcm* pcm, std::string* error) {
    SF_INFO info = {};
    SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        *error = path + ": not a readable sound file (" + sf_strerror(nullptr) + ")";
        return false;
    }
    int container = info.format & SF_FORMAT_TYPEMASK;
    if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) {
        *error = path + ": not a WAV file";
        return false;
    }
    if (info.channels <= 0 || info.channels > 8 || info.samplerate <= 0 || info.frames <= 0) {
        *error = path + ": the file holds no samples";
        return false;
    }
    pcm->format = PcmFormat{};
    pcm->format.channels = uint16_t(info.channels);
    pcm->format.rate = uint32_t(info.samplerate);
    SampleFormat(info.format, &pcm->format);
    pcm->format.channelMask = FileChannelMask(file.get(), info.channels);
    pcm->bytes.clear();
    if (pcm->format.floating || (pcm->format.bits != 16 && pcm->format.bits != 24)) {
        return true; // the caller refuses it by its format
    }
    // libsndfile hands integer PCM left-justified in 32 bits, exactly.
    std::vector<int32_t> samples(size_t(info.frames) * size_t(info.channels));
    sf_count_t read = sf_readf_int(file.get(), samples.data(), info.frames);
    if (read != info.frames) {
        *error = path + ": the file ends before its last frame";
        return false;
    }
    uint32_t size = pcm->format.SampleBytes();
    pcm->bytes.resize(samples.size() * size);
    uint8_t* out = pcm->bytes.data();
    for (int32_t sample : samples) {
        uint32_t value = uint32_t(sample) >> (32 - 8 * size);
        for (uint32_t i = 0; i < size; ++i) {
            *out++ = uint8_t(value >> (8 * i));
        }
    }
    return true;
}

bool WriteWav(const std::string& path, const Pcm& pcm, std::string* error) {
    if (pcm.format.floating || (pcm.format.bits != 16 && pcm.format.bits != 24)) {
        *error = "cannot write " + pcm.format.Describe() + " samples";
        return false;
    }
    SF_INFO info = {};
    info.channels = pcm.format.channels;
    info.samplerate = int(pcm.format.rate);
    info.format = SF_FORMAT_WAV | (pcm.format.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    SndfilePtr file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        *error = "cannot write " + path + " (" + sf_strerror(nullptr) + ")";
        return false;
    }
    size_t count = pcm.Frames() * pcm.format.channels;
    std::vector<int32_t> samples(count);
    uint32_t shift = 32 - 8 * pcm.format.SampleBytes();
    for (size_t i = 0; i < count; ++i) {
        samples[i] = int32_t(uint32_t(pcm.Sample(i)) << shift);
    }
    sf_count_t frames = sf_count_t(pcm.Frames());
    if (sf_writef_int(file.get(), samples.data(), frames) != frames) {
        *error = "cannot write " + path + " (" + sf_strerror(file.get()) + ")";
        return false;
    }
    return true;
}

namespace {

bool SilentFrame(const Pcm& pcm, uint64_t frame) {
    uint32_t size = pcm.format.FrameBytes();
    const uint8_t* p = pcm.bytes.data() + frame * size;
    for (uint32_t i = 0; i < size; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

Span TrimSilence(const Pcm& pcm) {
    Span span{0, pcm.Frames()};
    while (span.first < span.last && SilentFrame(pcm, span.first)) {
        ++span.first;
    }
    while (span.last > span.first && SilentFrame(pcm, span.last - 1)) {
        --span.last;
    }
    return span;
}

Measure MeasurePcm(const Pcm& pcm) {
    Measure measure;
    measure.frames = pcm.Frames();
    Span span = TrimSilence(pcm);
    measure.soundFrames = span.Frames();
    int64_t peak = 0;
    uint64_t silentRun = 0;
    for (uint64_t frame = span.first; frame < span.last; ++frame) {
        bool silent = true;
        for (uint32_t c = 0; c < pcm.format.channels; ++c) {
            int64_t sample = pcm.Sample(size_t(frame * pcm.format.channels + c));
            peak = std::max(peak, sample < 0 ? -sample : sample);
            silent = silent && sample == 0;
        }
        silentRun = silent ? silentRun + 1 : 0;
        if (silentRun == 4) {
            ++measure.gaps;
        }
    }
    if (peak > 0) {
        double fullScale = double(int64_t(1) << (8 * pcm.format.SampleBytes() - 1));
        measure.peakDbfs = 20 * std::log10(double(peak) / fullScale);
    }
    return measure;
}

std::string Measure::Describe() const {
    char level[32];
    if (soundFrames == 0) {
        std::snprintf(level, sizeof(level), "silence");
    } else {
        std::snprintf(level, sizeof(level), "level %.1f dBFS", peakDbfs);
    }
    std::string text = std::to_string(frames) + " frames, " + level + ", ";
    text += gaps == 0 ? "no gap" : std::to_string(gaps) + (gaps == 1 ? " gap" : " gaps");
    return text;
}

int64_t FirstDifference(const Pcm& a, const Pcm& b) {
    Span sa = TrimSilence(a);
    Span sb = TrimSilence(b);
    uint32_t frame = a.format.FrameBytes();
    uint64_t common = std::min(sa.Frames(), sb.Frames());
    for (uint64_t i = 0; i < common; ++i) {
        if (std::memcmp(a.bytes.data() + (sa.first + i) * frame,
                        b.bytes.data() + (sb.first + i) * frame, frame) != 0) {
            return int64_t(i);
        }
    }
    return sa.Frames() == sb.Frames() ? -1 : int64_t(common);
}

} // namespace headset_sim
