#include "IsoSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {
namespace {
constexpr size_t kHistoryLimit = 64u << 20; // bytes of sent audio kept for tests
constexpr int64_t kPpm = 1'000'000;
} // namespace

void IsoSource::PlaySilence() {
    m_signal = Signal::Silence;
}

void IsoSource::PlaySine(double frequencyHz, double levelDbfs) {
    m_signal = Signal::Sine;
    m_frequency = frequencyHz;
    m_amplitude = std::pow(10.0, levelDbfs / 20.0);
    m_phase = 0;
}

void IsoSource::PlayWav(WavFile wav, bool loop) {
    m_signal = Signal::Wav;
    m_wav = std::make_shared<const WavFile>(std::move(wav));
    m_loop = loop;
    m_wavFrame = 0;
}

double IsoSource::NextSample(uint32_t channel, uint32_t rate, uint32_t channels) {
    switch (m_signal) {
    case Signal::Silence:
        return 0;
    case Signal::Sine: {
        double v = m_amplitude * std::sin(m_phase);
        if (channel + 1 == channels) {
            m_phase += 2 * std::numbers::pi * m_frequency / rate;
            if (m_phase > 2 * std::numbers::pi) {
                m_phase -= 2 * std::numbers::pi;
            }
        }
        return v;
    }
    case Signal::Wav: {
        const WavFile& w = *m_wav;
        if (w.Frames() == 0) {
            return 0;
        }
        if (m_wavFrame >= w.Frames()) {
            if (!m_loop) {
                return 0;
            }
            m_wavFrame = 0;
        }
        uint32_t source = w.channels == 1 ? 0 : channel;
        double v = source < w.channels ? w.samples[m_wavFrame * w.channels + source] : 0;
        if (channel + 1 == channels) {
            ++m_wavFrame;
        }
        return v;
    }
    }
    return 0;
}

// One packet: the frames the accumulator owes (rate x (1 + skew) per second, spread over
// the packets), capped by the room given, encoded with the format's valid bits at the
// top of each subframe.
Bytes IsoSource::Produce(const StreamFormat& format, uint32_t rate, uint32_t packetsPerSecond,
                         size_t maxLength) {
    uint32_t block = format.BlockAlign();
    if (block == 0 || packetsPerSecond == 0 || rate == 0) {
        return {};
    }
    // Frames owed so far, in millionths, minus what went out: the whole part goes now.
    m_accumulator += int64_t(rate) * (kPpm + m_skewPpm);
    int64_t unit = int64_t(packetsPerSecond) * kPpm;
    int64_t frames = std::max<int64_t>(m_accumulator / unit, 0);
    m_accumulator -= frames * unit;
    frames = std::min<int64_t>(frames, int64_t(maxLength / block));

    Bytes packet;
    packet.reserve(size_t(frames) * block);
    uint32_t bits = std::clamp<uint32_t>(format.bitResolution, 1, format.subframeSize * 8u);
    uint32_t shift = format.subframeSize * 8u - bits;
    double scale = std::ldexp(1.0, int(bits) - 1) - 1;
    for (int64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < format.channels; ++c) {
            double v = std::clamp(NextSample(c, rate, format.channels), -1.0, 1.0);
            int64_t code = std::llround(v * scale) * (int64_t(1) << shift);
            for (uint32_t b = 0; b < format.subframeSize; ++b) {
                packet.push_back(static_cast<uint8_t>(uint64_t(code) >> (8 * b)));
            }
        }
    }
    m_framesSent += uint64_t(frames);
    ++m_packets;
    if (!m_keepHistory) {
        return packet;
    }
    if (m_packetFrames.size() < kHistoryLimit / 2) {
        m_packetFrames.push_back(static_cast<uint16_t>(frames));
    }
    if (m_sent.size() + packet.size() <= kHistoryLimit) {
        m_sent.insert(m_sent.end(), packet.begin(), packet.end());
    }
    return packet;
}

void IsoSource::ClearHistory() {
    m_framesSent = 0;
    m_packets = 0;
    m_packetFrames.clear();
    m_sent.clear();
}

} // namespace sim
