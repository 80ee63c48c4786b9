#include "IsoSink.h"

namespace sim {
namespace {
constexpr size_t kMessageLimit = 32;
constexpr size_t kPacketFramesLimit = 10'000'000;
} // namespace

void IsoSink::Receive(uint8_t alternateSetting, const StreamFormat& format, uint32_t rate,
                      uint32_t packetsPerSecond, uint32_t slotsPerPacket, uint16_t maxPacketSize,
                      uint64_t slot, std::span<const uint8_t> bytes) {
    ++m_packets;
    if (!m_haveLast || slot != m_lastSlot + slotsPerPacket || rate != m_runRate ||
        alternateSetting != m_runAlt) {
        ++m_runs;
        m_runPackets = 0;
        m_runFrames = 0;
        m_runRate = rate;
        m_runAlt = alternateSetting;
    }
    m_haveLast = true;
    m_lastSlot = slot;

    if (m_tap) {
        m_tap(alternateSetting, bytes);
    } else {
        Bytes& kept = m_received[alternateSetting];
        kept.insert(kept.end(), bytes.begin(), bytes.end());
    }

    // One error per bad packet; the drift is then measured afresh from the next one.
    auto reject = [&](const std::string& why) {
        Error("packet " + std::to_string(m_packets) + ": " + why);
        m_runPackets = 0;
        m_runFrames = 0;
    };
    uint32_t block = format.BlockAlign();
    if (block == 0 || packetsPerSecond == 0) {
        return reject("the alternate setting has no usable format");
    }
    if (!format.Supports(rate)) {
        return reject("the format does not offer " + std::to_string(rate) + " Hz");
    }
    if (bytes.size() > maxPacketSize) {
        return reject(std::to_string(bytes.size()) + " bytes exceed wMaxPacketSize " +
                      std::to_string(maxPacketSize));
    }
    if (bytes.size() % block != 0) {
        return reject(std::to_string(bytes.size()) + " bytes is not a whole number of " +
                      std::to_string(block) + "-byte frames");
    }
    uint64_t frames = bytes.size() / block;
    m_frames += frames;
    // A tapped stream may run for hours: its cadence is checked as it goes, not kept.
    if (!m_tap && m_packetFrames.size() < kPacketFramesLimit) {
        m_packetFrames.push_back(static_cast<uint16_t>(frames));
    }
    uint64_t lowRate = rate > m_rateTolerance ? rate - m_rateTolerance : 0;
    uint64_t highRate = uint64_t(rate) + m_rateTolerance;
    uint64_t low = lowRate / packetsPerSecond;
    uint64_t high = (highRate + packetsPerSecond - 1) / packetsPerSecond;
    if (m_rateTolerance != 0) {
        // A packet carries at most one frame more than its rate's whole frames.
        high = highRate / packetsPerSecond + 1;
    }
    if (frames < low || frames > high) {
        return reject(std::to_string(frames) + " frames where " + std::to_string(rate) +
                      " Hz needs " + std::to_string(low) +
                      (high != low ? " or " + std::to_string(high) : std::string()));
    }
    if (m_rateTolerance != 0) {
        return;
    }
    // Over a run the frames must follow the rate to within one frame.
    ++m_runPackets;
    m_runFrames += frames;
    int64_t drift = int64_t(m_runFrames * packetsPerSecond) - int64_t(m_runPackets * rate);
    if (drift > int64_t(packetsPerSecond) || drift < -int64_t(packetsPerSecond)) {
        reject("the stream drifted " + std::to_string(double(drift) / packetsPerSecond) +
               " frames from " + std::to_string(rate) + " Hz");
    }
}

const Bytes& IsoSink::Received(uint8_t alt) const {
    static const Bytes kNone;
    auto it = m_received.find(alt);
    return it == m_received.end() ? kNone : it->second;
}

// The buffers are emptied, not freed: a sink cleared between runs of a stream takes the
// next run's packets without growing them again. Everything else starts afresh from the
// member initialisers, so a field added later is cleared too.
void IsoSink::Clear() {
    StreamTap tap = std::move(m_tap);
    std::map<uint8_t, Bytes> received = std::move(m_received);
    std::vector<uint16_t> packetFrames = std::move(m_packetFrames);
    std::vector<std::string> messages = std::move(m_messages);
    *this = IsoSink();
    m_tap = std::move(tap);
    for (auto& [alt, kept] : received) {
        kept.clear();
    }
    packetFrames.clear();
    messages.clear();
    m_received = std::move(received);
    m_packetFrames = std::move(packetFrames);
    m_messages = std::move(messages);
}

void IsoSink::Error(std::string message) {
    ++m_errors;
    if (m_messages.size() < kMessageLimit) {
        m_messages.push_back(std::move(message));
    }
}

} // namespace sim
