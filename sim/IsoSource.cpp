#include "IsoSource.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace sim {
namespace {
constexpr size_t kHistoryLimit = 64u << 20; // bytes of sent audio kept for tests
constexpr int64_t kPpm = 1'000'000;
// Frames between exact evaluations of the sine; in between, its phasor is rotated.
constexpr uint32_t kExactEvery = 64;
} // namespace

void IsoSource::PlaySilence() {
    m_signal = Signal::Silence;
}

void IsoSource::PlaySine(double frequencyHz, double levelDbfs) {
    m_signal = Signal::Sine;
    m_frequency = frequencyHz;
    m_amplitude = std::pow(10.0, levelDbfs / 20.0);
    m_phase = 0;
    m_sin = 0;
    m_cos = 1;
    m_sinceExact = 0;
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
        double v = m_amplitude * m_sin;
        if (channel + 1 == channels) {
            AdvanceSine(2 * std::numbers::pi * m_frequency / rate);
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

// The phase moves on by `step`; m_sin follows it, exactly every kExactEvery frames and
// by a rotation of its phasor in between (a few ulp off the exact value: a sine per
// sample would cost a capture through the whole stack a quarter of its time).
void IsoSource::AdvanceSine(double step) {
    m_phase += step;
    if (m_phase > 2 * std::numbers::pi) {
        m_phase -= 2 * std::numbers::pi;
    }
    if (step != m_step) {
        m_step = step;
        m_stepSin = std::sin(step);
        m_stepCos = std::cos(step);
        m_sinceExact = 0;
    }
    if (++m_sinceExact >= kExactEvery) {
        m_sinceExact = 0;
    }
    if (m_sinceExact == 0) {
        m_sin = std::sin(m_phase);
        m_cos = std::cos(m_phase);
        return;
    }
    double sin = m_sin * m_stepCos + m_cos * m_stepSin;
    m_cos = m_cos * m_stepCos - m_sin * m_stepSin;
    m_sin = sin;
}

// One packet: the frames the accumulator owes (rate x (1 + skew) per second, spread over
// the packets), capped by the room given, encoded with the format's valid bits at the
// top of each subframe.
void IsoSource::Produce(const StreamFormat& format, uint32_t rate, uint32_t packetsPerSecond,
                        size_t maxLength, Bytes& packet) {
    packet.clear();
    bool lost = std::exchange(m_loseNext, false);
    uint32_t block = format.BlockAlign();
    if (block == 0 || packetsPerSecond == 0 || rate == 0) {
        return;
    }
    // Frames owed so far, in millionths, minus what went out: the whole part goes now.
    m_accumulator += int64_t(rate) * (kPpm + m_skewPpm);
    int64_t unit = int64_t(packetsPerSecond) * kPpm;
    int64_t frames = std::max<int64_t>(m_accumulator / unit, 0);
    m_accumulator -= frames * unit;
    frames = std::min<int64_t>(frames, int64_t(maxLength / block));

    packet.assign(size_t(frames) * format.channels * format.subframeSize, 0);
    uint8_t* out = packet.data();
    uint32_t bits = std::clamp<uint32_t>(format.bitResolution, 1, format.subframeSize * 8u);
    uint32_t shift = format.subframeSize * 8u - bits;
    double scale = std::ldexp(1.0, int(bits) - 1) - 1;
    auto put = [&](double sample) {
        double v = std::clamp(sample, -1.0, 1.0);
        int64_t code = std::llround(v * scale) * (int64_t(1) << shift);
        for (uint32_t b = 0; b < format.subframeSize; ++b) {
            *out++ = static_cast<uint8_t>(uint64_t(code) >> (8 * b));
        }
    };
    if (m_signal == Signal::Sine) {
        // The same sample on every channel of a frame: encoded once, copied.
        double step = 2 * std::numbers::pi * m_frequency / rate;
        for (int64_t f = 0; f < frames; ++f) {
            uint8_t* first = out;
            put(m_amplitude * m_sin);
            for (uint32_t c = 1; c < format.channels; ++c) {
                out = std::copy(first, first + format.subframeSize, out);
            }
            AdvanceSine(step);
        }
    } else if (m_signal != Signal::Silence) {
        for (int64_t f = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < format.channels; ++c) {
                put(NextSample(c, rate, format.channels));
            }
        }
    }
    m_framesSent += uint64_t(frames);
    ++m_packets;
    if (lost) {
        ++m_lostPackets;
        m_lostFrames += uint64_t(frames);
        m_breaks += m_lastLost ? 0 : 1;
    }
    m_lastLost = lost;
    if (m_tap) {
        m_tap(packet);
        return;
    }
    if (!m_keepHistory) {
        return;
    }
    if (m_packetFrames.size() < kHistoryLimit / 2) {
        m_packetFrames.push_back(static_cast<uint16_t>(frames));
    }
    if (m_sent.size() + packet.size() <= kHistoryLimit) {
        m_sent.insert(m_sent.end(), packet.begin(), packet.end());
    }
}

void IsoSource::ClearHistory() {
    m_framesSent = 0;
    m_packets = 0;
    m_lastLost = false;
    m_lostPackets = 0;
    m_lostFrames = 0;
    m_breaks = 0;
    m_packetFrames.clear();
    m_sent.clear();
}

} // namespace sim
