// The device end of an isochronous OUT stream: keeps what it received per alternate
// setting (or hands it to a tap) and checks every packet's size against the format and
// the sampling frequency that the host set, as a strict adaptive sink would. Host code;
// not locked (the device that owns it is).
#pragma once
#include "StreamFormat.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// Where a stream's bytes go instead of being kept, in stream order, with the alternate
// setting that carried them. Called with the device's lock held, from the bus's threads:
// it must not call the device.
using StreamTap = std::function<void(uint8_t alternateSetting, std::span<const uint8_t> bytes)>;

class IsoSink {
public:
    // One packet at packet slot `slot` (see PacketSlot). A packet that does not follow
    // the previous one (slot + slotsPerPacket) starts a new run: the host stopped and
    // started streaming. Checks: a whole number of frames; floor or ceil of
    // rate / packets-per-second frames; within wMaxPacketSize; over a run, the frames
    // received stay within one frame of the rate.
    void Receive(uint8_t alternateSetting, const StreamFormat& format, uint32_t rate,
                 uint32_t packetsPerSecond, uint32_t slotsPerPacket, uint16_t maxPacketSize,
                 uint64_t slot, std::span<const uint8_t> bytes);
    // A new alternate setting or rate: the next packet starts a run.
    void Restart() { m_haveLast = false; }
    // An asynchronous sink with explicit feedback: the host follows the device's clock,
    // so a packet may carry the frames of any rate within `hz` of the nominal one, and
    // the run is not held to the nominal rate. 0 (the default) is the strict check.
    void SetRateTolerance(uint32_t hz) { m_rateTolerance = hz; }
    // With a tap, what arrives goes to it and Received and PacketFrames stay empty (a long
    // stream holds no memory); checks and counts go on. Null keeps what arrives again.
    void SetTap(StreamTap tap) { m_tap = std::move(tap); }

    // What arrived on alternate setting `alt` (every run, in order).
    const Bytes& Received(uint8_t alt) const;
    uint64_t Packets() const { return m_packets; }
    uint64_t Frames() const { return m_frames; }
    // Frames carried by each packet, in order (for cadence checks).
    const std::vector<uint16_t>& PacketFrames() const { return m_packetFrames; }
    int Runs() const { return m_runs; }
    int Errors() const { return m_errors; }
    // The first errors, in words ("packet 12: 182 bytes is not a whole number of
    // 4-byte frames").
    const std::vector<std::string>& ErrorMessages() const { return m_messages; }
    // Forgets what arrived and the counts; the tap stays.
    void Clear();

private:
    void Error(std::string message);

    StreamTap m_tap;
    std::map<uint8_t, Bytes> m_received;
    std::vector<uint16_t> m_packetFrames;
    std::vector<std::string> m_messages;
    uint64_t m_packets = 0;
    uint64_t m_frames = 0;
    int m_errors = 0;
    int m_runs = 0;
    bool m_haveLast = false;
    uint64_t m_lastSlot = 0;
    uint32_t m_runRate = 0;
    uint8_t m_runAlt = 0;
    uint64_t m_runPackets = 0;
    uint64_t m_runFrames = 0;
    uint32_t m_rateTolerance = 0;
};

} // namespace sim
