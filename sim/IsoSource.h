// The device end of an isochronous IN stream: plays a signal (silence, a sine or a WAV
// file's samples) at the sampling frequency the host set, with a fractional-rate
// accumulator so that 44.1 kHz at 1000 packets a second gives nine packets of 44 frames
// and one of 45, exactly 44100 frames a second. An asynchronous device runs on its own
// clock, which can be set off by some parts per million. Host code; not locked.
#pragma once
#include "StreamFormat.h"
#include "WavFile.h"

#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace sim {

class IsoSource {
public:
    void PlaySilence();
    // The same sine on every channel; level in dB relative to full scale.
    void PlaySine(double frequencyHz, double levelDbfs);
    // The file's frames in order (a mono file feeds every channel; extra channels are
    // dropped), looping or followed by silence.
    void PlayWav(WavFile wav, bool loop);
    // The device clock's error: positive runs fast (more frames per second).
    void SetClockSkewPpm(int32_t ppm) { m_skewPpm = ppm; }

    // The packet for the next packet slot, at most `maxLength` bytes, in `packet` (its
    // bytes replaced, its capacity kept: a stream allocates nothing per packet).
    // After LoseNext it is the packet the bus loses: made, sent (history and tap) and
    // counted as any other, so that the signal moves past its frames, and counted lost.
    void Produce(const StreamFormat& format, uint32_t rate, uint32_t packetsPerSecond,
                 size_t maxLength, Bytes& packet);
    // The next packet fails on the bus (a CRC error, a stall): its frames are lost, as a
    // real device's are, not held back for the next packet.
    void LoseNext() { m_loseNext = true; }
    // A new alternate setting or rate: the accumulator starts again from 0.
    void Restart() { m_accumulator = 0; }
    // Without history Sent and PacketFrames stay empty, so that a long stream holds no
    // memory; the counts go on. Kept (up to 64 MB) unless said otherwise.
    void KeepHistory(bool keep) { m_keepHistory = keep; }
    // Each packet produced goes to `tap` too, in stream order, and no history is kept
    // meanwhile (null: as KeepHistory says again). Called with the device's lock held,
    // from the bus's threads: it must not call the device.
    void SetTap(std::function<void(std::span<const uint8_t> bytes)> tap) { m_tap = std::move(tap); }

    uint64_t Packets() const { return m_packets; }
    uint64_t FramesSent() const { return m_framesSent; }
    const std::vector<uint16_t>& PacketFrames() const { return m_packetFrames; }
    // Everything sent, in stream order: what a capture should find where no packet was
    // lost (lost packets are in it, as they are in the counts).
    const Bytes& Sent() const { return m_sent; }
    // The packets the bus lost and the frames they carried, and the breaks they made in
    // the stream: each run of lost packets one after another is one break.
    uint64_t LostPackets() const { return m_lostPackets; }
    uint64_t LostFrames() const { return m_lostFrames; }
    uint64_t Breaks() const { return m_breaks; }
    void ClearHistory();

private:
    enum class Signal { Silence, Sine, Wav };
    double NextSample(uint32_t channel, uint32_t rate, uint32_t channels);
    void AdvanceSine(double step);

    Signal m_signal = Signal::Silence;
    double m_frequency = 0;
    double m_amplitude = 0;
    double m_phase = 0;
    // sin(m_phase), kept by AdvanceSine with its phasor and the step it last rotated by.
    double m_sin = 0;
    double m_cos = 1;
    double m_step = -1;
    double m_stepSin = 0;
    double m_stepCos = 1;
    uint32_t m_sinceExact = 0;
    bool m_keepHistory = true;
    std::function<void(std::span<const uint8_t> bytes)> m_tap;
    std::shared_ptr<const WavFile> m_wav;
    bool m_loop = false;
    size_t m_wavFrame = 0;
    int32_t m_skewPpm = 0;
    int64_t m_accumulator = 0;
    uint64_t m_framesSent = 0;
    uint64_t m_packets = 0;
    bool m_loseNext = false;
    bool m_lastLost = false; // the packet before was lost: a lost one adds no break
    uint64_t m_lostPackets = 0;
    uint64_t m_lostFrames = 0;
    uint64_t m_breaks = 0;
    std::vector<uint16_t> m_packetFrames;
    Bytes m_sent;
};

} // namespace sim
