// The UAC2 capture engine's StorePackets: an empty packet the device reported good is one
// packet's worth of silence at the packet rate the engine runs at (a high-speed packet
// is an eighth of a millisecond), in its place between the packets around it, and all a
// transfer stored is delivered at once.
#include "CaptureProbe.h"

#include "usb/variants/uac2/UsbStreamEngineUac2In.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace streaming_test {
namespace uac2_capture_engine_tests {

constexpr ULONG kClockObject = 7;

class Uac2CaptureStoreTest : public CaptureProbeTest<CUsbStreamEngineUac2In> {
protected:
    void Build(const WAVEFORMATEXTENSIBLE& format, ULONG samplesPerPacket, ULONG packets,
               ULONG packetsPerMs) {
        CaptureProbeTest::Build(format, samplesPerPacket, packets, packetsPerMs, ULONG(2),
                                kClockObject);
    }
};

TEST_F(Uac2CaptureStoreTest, AnEmptyGoodPacketAtHighSpeedIsRateOver8000PlusOneFramesOfSilence) {
    struct Case {
        const char* name;
        ULONG rate;
        WORD bits;
        ULONG samplesPerPacket; // the slot wMaxPacketSize gives
        ULONG silentFrames;
    };
    const Case cases[] = {
        {"48 kHz 24-bit", 48000, 24, 60, 48000 / 8000 + 1},
        {"44.1 kHz 24-bit", 44100, 24, 60, 44100 / 8000 + 1},
        {"96 kHz 16-bit", 96000, 16, 60, 96000 / 8000 + 1},
        {"192 kHz 32-bit", 192000, 32, 60, 192000 / 8000 + 1},
        {"a slot of 5 frames limits the silence", 48000, 24, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, 2, c.rate, c.bits);
        ULONG blockAlign = format.Format.nBlockAlign;
        Free();
        Build(format, c.samplesPerPacket, 3, 8);
        // A packet of 3 frames, the empty one, and a packet of 2 frames.
        Transfer transfer(slot, {{3 * blockAlign}, {0}, {2 * blockAlign}});
        Store(transfer);
        ULONG silence = c.silentFrames * blockAlign;
        EXPECT_EQ(transfer.Iso()->IsoPacket[1].Length, silence);
        std::vector<uint8_t> expected = transfer.Bytes(0, 3 * blockAlign);
        expected.insert(expected.end(), silence, 0);
        std::vector<uint8_t> last = transfer.Bytes(2 * slot, 2 * blockAlign);
        expected.insert(expected.end(), last.begin(), last.end());
        ASSERT_EQ(engine->heard.size(), 2u);
        EXPECT_EQ(engine->heard[0].type, ULONG(CYCLIC_NOTIFY_CAPTURE_PUSH));
        EXPECT_EQ(engine->heard[0].data, expected)
            << "the silence is not " << c.silentFrames << " frames between the two packets";
        EXPECT_EQ(engine->heard[1].type, ULONG(CYCLIC_NOTIFY_TRANSFER_DONE));
        EXPECT_EQ(engine->heard[1].bytes, ULONG(expected.size()));
    }
}

TEST_F(Uac2CaptureStoreTest, AFailedEmptyPacketIsNothingAndAFullSpeedOneAMillisecond) {
    WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 24);
    Build(format, 60, 2, 8);
    Transfer failed(slot, {{0, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW}});
    Store(failed);
    EXPECT_TRUE(engine->heard.empty()) << "a packet the device never sent became silence";

    Free();
    Build(format, 60, 2, 1);
    Transfer empty(slot, {{0}});
    Store(empty);
    ASSERT_EQ(engine->heard.size(), 2u);
    EXPECT_EQ(engine->heard[0].data, std::vector<uint8_t>((48000 / 1000 + 1) * 6, 0));
}

} // namespace uac2_capture_engine_tests
} // namespace streaming_test
