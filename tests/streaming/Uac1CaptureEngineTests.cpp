// The UAC1 capture engine: the URB count it raises, the ring it sizes in whole blocks,
// the packet slots it reads from the endpoint, and how stored packets reach the clients
// (whole blocks only, in two parts across the ring's end, lost packets as silence,
// lengths the device overstates clamped).
#include "CaptureProbe.h"

#include "usb/streaming/UsbStreamEngineUac1In.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace streaming_test {
namespace uac1_capture_engine_tests {

// The cases expect the URB count to be raised to ceil(10 / msPerUrb) when msPerUrb times urbCount
// falls short of 10 ms, and left as it is otherwise. For example, 4 ms x 2 = 8 ms is short, so it
// becomes ceil(10 / 4) = 3, while 5 ms x 3 = 15 ms keeps its 3.
TEST(Uac1CaptureSizing, UrbCountIsRaisedToCoverTenMilliseconds) {
    struct Case {
        ULONG msPerUrb, urbCount, expected;
    };
    const Case cases[] = {
        {5, 3, 3},  // the wave client keeps its own
        {1, 2, 10}, // ceil(10 / 1)
        {2, 3, 5},  // ceil(10 / 2)
        {3, 3, 4},  // ceil(10 / 3)
        {10, 1, 1}, // one transfer covers 10 ms
        {4, 2, 3},  // 8 ms are not enough
        {0, 3, 0},  // outside the model: refused by Open
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Uac1CaptureUrbCount(c.msPerUrb, c.urbCount), c.expected)
            << c.msPerUrb << " ms x " << c.urbCount;
    }
}

// Forty milliseconds is a 25th of a second, so the ring is nAvgBytesPerSec / 25 rounded up to a
// multiple of nBlockAlign. For example, 44099 Hz 24-bit stereo gives 264594 / 25 = 10583.76, and
// the next multiple of the 6-byte block is 10584.
TEST(Uac1CaptureSizing, RingHoldsFortyMillisecondsInWholeBlocks) {
    struct Case {
        ULONG rate;
        WORD channels, bits;
        ULONG expected;
    };
    const Case cases[] = {
        {48000, 2, 16, 7680},  // 192000 / 25
        {44100, 1, 16, 3528},  // 88200 / 25
        {7999, 2, 16, 1280},   // 31996 / 25 = 1279.84: up to the next block
        {44099, 2, 24, 10584}, // 264594 / 25 = 10583.76: up to whole blocks of 6
    };
    for (const Case& c : cases) {
        WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, c.channels, c.rate, c.bits);
        ULONG ring = Uac1CaptureRingSize(&format.Format);
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        // Together the three bounds pin the ring to the one block multiple in [avg / 25, avg / 25
        // + block). With 7999 Hz the truncated quotient is 1279, and 1280 is the only multiple of
        // 4 from 1279 up to 1282.
        EXPECT_EQ(ring % format.Format.nBlockAlign, 0u);
        EXPECT_GE(ring, format.Format.nAvgBytesPerSec / 25);
        EXPECT_LT(ring, format.Format.nAvgBytesPerSec / 25 + format.Format.nBlockAlign);
        EXPECT_EQ(ring, c.expected);
    }
}

// Bits 11-12 of wMaxPacketSize count additional transactions per microframe, so the size is the
// low 11 bits times one plus that count: 1024 with one extra gives 2048, with two extra 3072. Bits
// 13-15 are dropped, so 0xE000 | 100 stays 100.
TEST(Uac1CaptureSizing, MaxPacketSizeCountsAdditionalTransactions) {
    EXPECT_EQ(Uac1DecodeMaxPacketSize(196), 196u);
    EXPECT_EQ(Uac1DecodeMaxPacketSize(0x0800 | 1024), 2048u);
    EXPECT_EQ(Uac1DecodeMaxPacketSize(0x1000 | 1024), 3072u);
    EXPECT_EQ(Uac1DecodeMaxPacketSize(0xE000 | 100), 100u) << "reserved bits ignored";
}

// Each test gets an engine whose slots hold 49 frames of 4 bytes, so slot is 196 bytes, with three
// packets per transfer.
class CaptureStoreTest : public CaptureProbeTest<CUsbStreamEngineUac1In> {
protected:
    // 48 kHz 16-bit stereo at full speed with wMaxPacketSize 196: 49 frames per slot.
    void SetUp() override { Build(49, 3); }
    // Rebuilds the engine under test for kFormat with samplesPerPacket frames per slot. Tests that
    // need a different slot size call Free first.
    void Build(ULONG samplesPerPacket, ULONG packets) {
        CaptureProbeTest::Build(kFormat, samplesPerPacket, packets, 1, ULONG(2));
    }

    const WAVEFORMATEXTENSIBLE kFormat = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
};

// Read and write both start 100 bytes before the end of the 7680-byte ring. The 192-byte packet is
// pushed as its first 100 bytes at ring - 100 and its last 92 at offset 0, followed by a single
// TRANSFER_DONE for all 192. Both positions then wrap to 92.
TEST_F(CaptureStoreTest, DataPassingTheRingsEndArrivesInTwoPartsThenOneTransferDone) {
    ULONG ring = engine->RingSize();
    ASSERT_EQ(ring, 7680u);
    engine->SetPositions(ring - 100, ring - 100);
    Transfer transfer(slot, {{192}});
    Store(transfer);
    ASSERT_EQ(engine->heard.size(), 3u);
    EXPECT_EQ(engine->heard[0].type, ULONG(CYCLIC_NOTIFY_CAPTURE_PUSH));
    EXPECT_EQ(engine->heard[0].ringOffset, ptrdiff_t(ring - 100));
    EXPECT_EQ(engine->heard[0].data, transfer.Bytes(0, 100));
    EXPECT_EQ(engine->heard[1].type, ULONG(CYCLIC_NOTIFY_CAPTURE_PUSH));
    EXPECT_EQ(engine->heard[1].ringOffset, 0);
    EXPECT_EQ(engine->heard[1].data, transfer.Bytes(100, 92));
    EXPECT_EQ(engine->heard[2].type, ULONG(CYCLIC_NOTIFY_TRANSFER_DONE));
    EXPECT_EQ(engine->heard[2].bytes, 192u);
    EXPECT_EQ(engine->ReadPosition(), 92u);
    EXPECT_EQ(engine->WritePosition(), 92u);
}

// Two bytes are less than one 4-byte stereo block, so nothing is pushed yet. The next 6 bytes
// bring the total to 8, two whole blocks, which arrive as one push of both packets' bytes in
// order, with 8 reported done.
TEST_F(CaptureStoreTest, LessThanOneBlockWaitsForTheNextTransfer) {
    Transfer partial(slot, {{2}});
    Store(partial);
    EXPECT_TRUE(engine->heard.empty()) << "half a frame was delivered";
    Transfer rest(slot, {{6}});
    Store(rest);
    ASSERT_EQ(engine->heard.size(), 2u);
    std::vector<uint8_t> expected = partial.Bytes(0, 2);
    std::vector<uint8_t> second = rest.Bytes(0, 6);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(engine->heard[0].data, expected);
    EXPECT_EQ(engine->heard[1].bytes, 8u);
}

// The first packet claims 1000 bytes in a 196-byte slot. The engine rewrites its length to 196, so
// the two packets deliver 392 bytes in one push: the first slot's bytes, then the second's.
TEST_F(CaptureStoreTest, PacketLongerThanItsSlotIsClampedToTheSlot) {
    Transfer transfer(slot, {{1000}, {slot}});
    Store(transfer);
    EXPECT_EQ(transfer.Iso()->IsoPacket[0].Length, slot) << "length rewritten";
    ASSERT_EQ(engine->heard.size(), 2u);
    EXPECT_EQ(engine->heard[1].bytes, 2 * slot);
    EXPECT_EQ(engine->heard[0].data, transfer.Bytes(0, 2 * slot))
        << "the second packet follows the first slot's bytes, nothing from beyond it";
}

// A successful empty packet turns into one slot of zeros: 49 x 4 = 196 bytes, or 192 when the slot
// holds 48 frames, and the packet's length is rewritten to that count. A packet that failed with
// USBD_STATUS_ISO_NOT_ACCESSED_BY_HW produces no notification at all.
TEST_F(CaptureStoreTest, EmptyGoodPacketBecomesOnePacketOfSilenceAndAFailedOneNothing) {
    struct Case {
        const char* name;
        ULONG samplesPerPacket;
        Transfer::Packet packet;
        ULONG delivered;
    };
    const Case cases[] = {
        {"slot of 196 bytes", 49, {0}, 196},
        {"slot of 192 bytes limits the silence", 48, {0}, 192},
        {"failed empty packet", 49, {0, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case keeps the positions and any partly stored block of an earlier
        // case from carrying over, and gives each case its own slot size.
        Free();
        Build(c.samplesPerPacket, 2);
        Transfer transfer(slot, {c.packet});
        Store(transfer);
        if (c.delivered == 0) {
            EXPECT_TRUE(engine->heard.empty());
            continue;
        }
        ASSERT_EQ(engine->heard.size(), 2u);
        EXPECT_EQ(engine->heard[0].data, std::vector<uint8_t>(c.delivered, 0));
        EXPECT_EQ(engine->heard[1].bytes, c.delivered);
        EXPECT_EQ(transfer.Iso()->IsoPacket[0].Length, c.delivered);
    }
}

} // namespace uac1_capture_engine_tests
} // namespace streaming_test
