// The UAC2 render engine's arithmetic, as tables: the rate a transfer's explicit feedback
// values give (the full-speed 10.14 and high-speed 16.16 forms, the snap of the 44.1 kHz
// family's imprecise values, values too far off, short or failed packets, the
// half-sample rule and the clamp), packets sized from a live rate around the opened
// whole frames per packet, and the valid-alternate-settings bitmap.
#include "usb/streaming/UsbStreamEngineUac1Out.h"
#include "usb/variants/uac2/Uac2StreamClock.h"
#include "usb/variants/uac2/UsbStreamEngineUac2Out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace streaming_test {
namespace {

// One transfer's feedback: every value the same, packets all good unless told otherwise.
struct Feedback {
    std::vector<uint8_t> data;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
};

Feedback Values(std::vector<uint32_t> values, ULONG size) {
    Feedback f;
    for (uint32_t v : values) {
        for (ULONG i = 0; i < size; ++i) {
            f.data.push_back(uint8_t(v >> (8 * i)));
        }
        USBD_ISO_PACKET_DESCRIPTOR p = {};
        p.Offset = ULONG(f.packets.size() * size);
        p.Length = size;
        p.Status = USBD_STATUS_SUCCESS;
        f.packets.push_back(p);
    }
    return f;
}

ULONG Rate(const Feedback& f, ULONG size, ULONG packetsPerMs, ULONG nominal, ULONG current,
           ULONG framesPerUrb = 10) {
    return Uac2FeedbackRate(f.data.data(), f.packets.data(), ULONG(f.packets.size()), size,
                            packetsPerMs, nominal, framesPerUrb, current);
}

struct SnapCase {
    uint32_t reported; // as the device sends it
    ULONG size;
    ULONG packetsPerMs;
    ULONG nominal;
    ULONG expected;
};

TEST(Uac2Feedback, ValuesGiveTheirRateAndTheFamilysImpreciseOnesSnapToExactRates) {
    const SnapCase cases[] = {
        // Full speed, 10.14 samples per frame; 0x0B0640 << 2 is 0x2C1900: 44.1 exactly.
        {0x0B0640, 3, 1, 44100, 44100},
        {0x2B9900 >> 2, 3, 1, 44100, 43600},
        {0x2C9900 >> 2, 3, 1, 44100, 44600},
        {0x583300 >> 2, 3, 1, 88200, 88200},
        {0x57B300 >> 2, 3, 1, 88200, 87700},
        {0x58B300 >> 2, 3, 1, 88200, 88700},
        {0xB06600 >> 2, 3, 1, 176400, 176400},
        {0xAFE600 >> 2, 3, 1, 176400, 175900},
        {0xB0E600 >> 2, 3, 1, 176400, 176900},
        {48u << 14, 3, 1, 48000, 48000},
        // High speed, 16.16 samples per microframe.
        {0x58380, 4, 8, 44100, 44100},
        {0x57380, 4, 8, 44100, 43600},
        {0x59380, 4, 8, 44100, 44600},
        {0xB0640, 4, 8, 88200, 88200},
        {0xAF640, 4, 8, 88200, 87700},
        {0xB1640, 4, 8, 88200, 88700},
        {0x160C60, 4, 8, 176400, 176400},
        {0x15FC60, 4, 8, 176400, 175900},
        {0x161C60, 4, 8, 176400, 176900},
        {6u << 16, 4, 8, 48000, 48000},
        {(6u << 16) + 197, 4, 8, 48000, 48024}, // 0.05 % fast
    };
    for (const SnapCase& c : cases) {
        SCOPED_TRACE("value 0x" + std::to_string(c.reported) + " at " + std::to_string(c.nominal));
        Feedback f = Values(std::vector<uint32_t>(10, c.reported), c.size);
        EXPECT_EQ(Rate(f, c.size, c.packetsPerMs, c.nominal, 0), c.expected);
    }
    // Without the snap, 0x2C1900 would be 44097 Hz.
    Feedback near = Values(std::vector<uint32_t>(10, 0x2C1904 >> 2), 3);
    EXPECT_EQ(Rate(near, 3, 1, 44100, 0), 44097u) << "only the listed values snap";
}

TEST(Uac2Feedback, ValuesTooFarOffShortOrFailedAreIgnored) {
    // 1001 Hz off at 48 kHz high speed: 49001 Hz is 6.125125 per microframe.
    uint32_t off = uint32_t(49001.0 * 65536.0 / 8000.0 + 1);
    uint32_t hsGood = 6u << 16;
    ASSERT_EQ(Rate(Values({off}, 4), 4, 8, 48500, 0, 3), 49001u);
    EXPECT_EQ(Rate(Values({off, off}, 4), 4, 8, 48000, 47990), 47990u) << "all ignored";
    EXPECT_EQ(Rate(Values({off, hsGood}, 4), 4, 8, 48000, 47990), 48000u) << "the good one kept";
    // 1000 Hz off is still a rate.
    EXPECT_EQ(Rate(Values({49u << 14}, 3), 3, 1, 48000, 0, 1), 49000u);

    uint32_t good = 48u << 14;
    Feedback failed = Values({(48u << 14) + 16384 / 100, good}, 3); // 48010, 48000
    failed.packets[0].Status = USBD_STATUS_CRC;
    EXPECT_EQ(Rate(failed, 3, 1, 48000, 1), 48000u) << "a failed packet is no value";
    Feedback shortOne = Values({(48u << 14) + 16384 / 100, good}, 3);
    shortOne.packets[0].Length = 2;
    EXPECT_EQ(Rate(shortOne, 3, 1, 48000, 1), 48000u) << "a short packet is no value";
    Feedback none = Values({good}, 3);
    none.packets[0].Length = 0;
    EXPECT_EQ(Rate(none, 3, 1, 48000, 47000), 47000u) << "nothing kept leaves the rate";
}

TEST(Uac2Feedback, AnAverageHalfASampleStepOffIsTakenTwiceAndTheRateStaysWithin1000Hz) {
    // 10 frames per URB: 500 / 10 = 50 Hz. 48050 Hz is 48.05 per frame.
    uint32_t plus50 = uint32_t(48.05 * 16384.0 + 0.9);
    ASSERT_EQ(Rate(Values({plus50}, 3), 3, 1, 48000, 0, 7), 48050u) << "another URB size";
    EXPECT_EQ(Rate(Values(std::vector<uint32_t>(10, plus50), 3), 3, 1, 48000, 0), 48100u);
    uint32_t minus50 = uint32_t(47.95 * 16384.0 + 0.9);
    EXPECT_EQ(Rate(Values(std::vector<uint32_t>(10, minus50), 3), 3, 1, 48000, 0), 47900u);
    // The wave path's 10 ms transfers: 500 / 10 = 50; with 1 frame per URB the step is
    // 500 Hz.
    uint32_t plus500 = uint32_t(48.5 * 16384.0);
    EXPECT_EQ(Rate(Values({plus500}, 3), 3, 1, 48000, 0, 1), 49000u);
    // 44.1 kHz at full speed, +1000 Hz reported: +1000 is the most the buffers hold.
    uint32_t plus1000 = uint32_t(45.1 * 16384.0 + 0.9);
    EXPECT_EQ(Rate(Values({plus1000}, 3), 3, 1, 44100, 0, 2), 45100u);
    EXPECT_EQ(Rate(Values({plus1000}, 3), 3, 1, 44100, 0, 1), 45100u)
        << "1000 Hz off, doubled by the 500 Hz step rule, is clamped";
}

// Frames per packet over one second for a live rate around the opened whole frames.
std::vector<ULONG> OneSecond(ULONG openedRate, ULONG liveRate, ULONG packetsPerMs) {
    UAC1_PACKET_CLOCK clock;
    EXPECT_TRUE(Uac1PacketClockInit(&clock, liveRate, packetsPerMs));
    clock.SamplesPerPacket = openedRate / (packetsPerMs * 1000);
    std::vector<ULONG> frames;
    for (ULONG i = 0; i < packetsPerMs * 1000; ++i) {
        frames.push_back(Uac1PacketClockNext(&clock));
    }
    return frames;
}

TEST(Uac2Feedback, PacketsFollowALiveRateAboveOrBelowTheOpenedOneWithASignedRemainder) {
    struct Case {
        ULONG opened, live, packetsPerMs, low, high;
    };
    const Case cases[] = {
        {48000, 48024, 8, 6, 7},   {48000, 47976, 8, 5, 6},   {44100, 44122, 8, 5, 6},
        {44100, 44078, 8, 5, 6},   {48000, 47990, 1, 47, 48}, {48000, 48010, 1, 48, 49},
        {44100, 45100, 1, 44, 46},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.opened) + " opened, " + std::to_string(c.live) + " live");
        std::vector<ULONG> frames = OneSecond(c.opened, c.live, c.packetsPerMs);
        ULONG total = 0;
        for (ULONG f : frames) {
            EXPECT_GE(f, c.low);
            EXPECT_LE(f, c.high);
            total += f;
        }
        EXPECT_EQ(total, c.live) << "a second carries the live rate exactly";
    }
    // Below the opened whole frames: 47990 at 48 frames per packet needs shorter ones.
    std::vector<ULONG> below = OneSecond(48000, 47990, 1);
    EXPECT_EQ(std::count(below.begin(), below.end(), 47u), 10);
}

TEST(Uac2Feedback, TheRenderBufferHoldsTheMostAPacketCarriesAtTheClampedRate) {
    // 44.1 kHz full speed, 10 ms: 45100 Hz carries up to 46 frames a packet.
    EXPECT_EQ(Uac1RenderBufferSize(44100 + 1000, 1, 6, 10), 46u * 6 * 10);
    std::vector<ULONG> frames = OneSecond(44100, 45100, 1);
    EXPECT_EQ(*std::max_element(frames.begin(), frames.end()), 46u);
    // Reckoned in 64 bits: a rate near 2^32 plus the clamp does not wrap to a tiny
    // buffer, and a size beyond a ULONG is none.
    EXPECT_EQ(Uac1RenderBufferSize(4294967040ull + 1000, 1, 6, 10), 4294969u * 6 * 10);
    EXPECT_EQ(Uac1RenderBufferSize(4294967040ull, 1, 0xFFFF, 10), 0u);
}

TEST(Uac2Feedback, TheValidAlternateSettingsBitmapCountsNoFurtherThanItsSizeAndTheReply) {
    const uint8_t reply[] = {1, 0x0B, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(Uac2AltSettingBitSet(reply, 5, 0));
    EXPECT_TRUE(Uac2AltSettingBitSet(reply, 5, 1));
    EXPECT_FALSE(Uac2AltSettingBitSet(reply, 5, 2));
    EXPECT_TRUE(Uac2AltSettingBitSet(reply, 5, 3));
    EXPECT_FALSE(Uac2AltSettingBitSet(reply, 5, 8)) << "past the size byte";
    const uint8_t wide[] = {4, 0x00, 0x01, 0x00, 0x80};
    EXPECT_TRUE(Uac2AltSettingBitSet(wide, 5, 8));
    EXPECT_TRUE(Uac2AltSettingBitSet(wide, 5, 31));
    EXPECT_FALSE(Uac2AltSettingBitSet(wide, 3, 31)) << "past what arrived";
    const uint8_t lying[] = {200, 0xFF};
    EXPECT_FALSE(Uac2AltSettingBitSet(lying, 2, 9)) << "a size byte beyond the reply";
    EXPECT_FALSE(Uac2AltSettingBitSet(lying, 0, 0)) << "nothing arrived";
}

} // namespace
} // namespace streaming_test
