// The UAC1 render engine's packet sizing (fractional rates come out exact over time, at
// full and high speed) and the bytes of its sampling-frequency request.
#include "usb/streaming/Uac1AltSetting.h"
#include "usb/streaming/UsbStreamEngineUac1Out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Returns the frame counts of the first count packets of a freshly initialised clock, in the order
// the clock hands them out.
std::vector<ULONG> Packets(ULONG rate, ULONG packetsPerMs, size_t count) {
    UAC1_PACKET_CLOCK clock;
    EXPECT_TRUE(Uac1PacketClockInit(&clock, rate, packetsPerMs));
    std::vector<ULONG> frames;
    for (size_t i = 0; i < count; ++i) {
        frames.push_back(Uac1PacketClockNext(&clock));
    }
    return frames;
}

TEST(Uac1RenderPacketSizing, EverySecondOfPacketsCarriesExactlyTheRate) {
    struct Case {
        const char* name;
        ULONG rate, packetsPerMs;
        // Bounds that every packet of both seconds must reach and never pass.
        ULONG smallest, largest; // frames of one packet
    };
    const Case cases[] = {
        {"44.1 kHz, full speed", 44100, 1, 44, 45},
        {"48 kHz, full speed", 48000, 1, 48, 48},
        {"44.1 kHz, high speed bInterval 1", 44100, 8, 5, 6},
        {"48 kHz, high speed bInterval 1", 48000, 8, 6, 6},
        {"44.1 kHz, high speed bInterval 2", 44100, 4, 11, 12},
        {"96 kHz, high speed bInterval 3", 96000, 2, 48, 48},
        {"22.05 kHz, full speed", 22050, 1, 22, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two seconds: the second must be as exact as the first.
        std::vector<ULONG> frames = Packets(c.rate, c.packetsPerMs, 2 * 1000 * c.packetsPerMs);
        // 1000 * packetsPerMs packets make one second: for example, 8000 packets at high speed
        // with 8 packets per ms.
        auto second = frames.begin() + 1000 * c.packetsPerMs;
        // The 0ul start makes std::accumulate sum in unsigned long; a plain 0 would make it sum in
        // int.
        EXPECT_EQ(std::accumulate(frames.begin(), second, 0ul), c.rate);
        EXPECT_EQ(std::accumulate(second, frames.end(), 0ul), c.rate);
        // For 44.1 kHz at 8 packets per ms, 44100 / 8000 = 5.5125 frames, so packets hold 5 or 6
        // frames.
        EXPECT_EQ(*std::min_element(frames.begin(), frames.end()), c.smallest);
        EXPECT_EQ(*std::max_element(frames.begin(), frames.end()), c.largest);
    }
}

TEST(Uac1RenderPacketSizing, FortyFourPointOneCarriesItsExtraFrameInEveryTenthPacket) {
    std::vector<ULONG> frames = Packets(44100, 1, 30);
    for (size_t i = 0; i < frames.size(); ++i) {
        // 44.1 frames per ms: nine packets of 44 and one of 45 make 441 per 10 ms, with the extra
        // frame at index 9, 19 and 29.
        EXPECT_EQ(frames[i], i % 10 == 9 ? 45u : 44u) << "packet " << i;
    }
    // With 5 ms per transfer, every second transfer carries the 45-frame packet.
    for (size_t transfer = 0; transfer < 6; ++transfer) {
        ULONG sum = std::accumulate(frames.begin() + 5 * transfer,
                                    frames.begin() + 5 * (transfer + 1), 0ul);
        // Transfer 1 holds packets 5..9 and transfer 3 holds packets 15..19, each with one 45:
        // 4*44+45 = 221; the others are 5*44 = 220.
        EXPECT_EQ(sum, transfer % 2 == 1 ? 221u : 220u) << "transfer " << transfer;
    }
}

TEST(Uac1RenderPacketSizing, FortyEightKilohertzCarriesNoFraction) {
    UAC1_PACKET_CLOCK clock;
    ASSERT_TRUE(Uac1PacketClockInit(&clock, 48000, 1));
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Uac1PacketClockNext(&clock), 48u);
        // 48000 / 1000 divides evenly, so the carried remainder stays zero after every packet.
        ASSERT_EQ(clock.Remainder, 0);
    }
}

TEST(Uac1RenderPacketSizing, ClockWithoutRateOrPacketRateIsUnusable) {
    UAC1_PACKET_CLOCK clock;
    // A zero rate or a zero packet rate must each make Init fail.
    EXPECT_FALSE(Uac1PacketClockInit(&clock, 0, 1));
    EXPECT_FALSE(Uac1PacketClockInit(&clock, 44100, 0));
}

TEST(Uac1SamplingFrequencyRequest, RateGoesLeastSignificantByteFirst) {
    struct Case {
        ULONG rate;
        uint8_t bytes[3];
    };
    const Case cases[] = {
        {44100, {0x44, 0xAC, 0x00}},
        {48000, {0x80, 0xBB, 0x00}},
        {96000, {0x00, 0x77, 0x01}},
    };
    for (const Case& c : cases) {
        // Prefilled with 0xFF so that any byte the encoder leaves unwritten, even a zero high
        // byte, fails the comparison.
        UCHAR bytes[3] = {0xFF, 0xFF, 0xFF};
        // 44100 is 0x00AC44, so the bytes are 0x44, 0xAC, 0x00; 96000 is 0x017700, so they are
        // 0x00, 0x77, 0x01.
        Uac1EncodeSampleRate(c.rate, bytes);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3),
                  std::vector<uint8_t>(c.bytes, c.bytes + 3))
            << c.rate << " Hz";
    }
}

} // namespace
