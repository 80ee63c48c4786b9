// Where play lays a narrower file's channels in the frames of a wider pin (the
// chip-4871's 7.1): each file channel's samples must land in the slot of its speaker
// position, a plain file's positions being the usual ones for its channel count.
#include "Stream.h"
#include "ToolTestSupport.h"

#include <cstring>

namespace headset_sim_test {
namespace {

using headset_sim::ChannelPlacement;
using headset_sim::PcmFormat;

// The chip-4871's render pin: 7.1, FL FR FC LFE BL BR SL SR.
const PcmFormat kSevenOne{8, 48000, 16, false, 0x63F};

struct SlotCase {
    const char* name;
    uint16_t channels;
    uint32_t mask; // 0: a plain file
    // For each of the pin's eight slots, the file channel it carries (-1: silence); empty
    // when the file is refused.
    std::vector<int> slots;
    uint32_t placedMask; // the mask placed or refused
    const char* positions;
};

class SlotPlacement : public ::testing::TestWithParam<SlotCase> {};

// Frames of 16- and 24-bit samples whose every sample names its channel and frame, laid
// out through the placement and read back a few bytes at a time (the pin asks for any
// number of bytes).
TEST_P(SlotPlacement, EachFileChannelLandsInTheSlotOfItsPosition) {
    const SlotCase& c = GetParam();
    PcmFormat file{c.channels, 48000, 16, false, c.mask};
    uint32_t placedMask = 0;
    std::optional<ChannelPlacement> placement =
        headset_sim::PlaceChannels(file, kSevenOne, &placedMask);
    EXPECT_EQ(placedMask, c.placedMask);
    if (c.slots.empty()) {
        EXPECT_FALSE(placement.has_value());
        return;
    }
    ASSERT_TRUE(placement.has_value());
    EXPECT_EQ(placement->sources, c.slots);
    EXPECT_EQ(placement->positions, c.positions);

    for (uint32_t sampleBytes : {2u, 3u}) {
        constexpr size_t kFrames = 1000; // more than the placement lays out at a time
        std::vector<uint8_t> narrow(kFrames * c.channels * sampleBytes);
        auto value = [](size_t frame, int channel) { return uint32_t(frame * 16 + channel + 1); };
        for (size_t frame = 0; frame < kFrames; ++frame) {
            for (int channel = 0; channel < c.channels; ++channel) {
                uint32_t v = value(frame, channel);
                std::memcpy(&narrow[(frame * c.channels + size_t(channel)) * sampleBytes], &v,
                            sampleBytes);
            }
        }
        // A partial frame at the end is dropped.
        narrow.push_back(0x55);
        headset_sim::Pcm pcm{file, narrow};
        headset_sim::AudioSource source = headset_sim::PlacedSource(
            headset_sim::PcmSource(pcm), c.channels, sampleBytes, *placement);
        std::vector<uint8_t> wide;
        uint8_t chunk[7];
        while (size_t got = source(chunk, sizeof(chunk))) {
            wide.insert(wide.end(), chunk, chunk + got);
        }
        ASSERT_EQ(wide.size(), kFrames * 8 * sampleBytes) << sampleBytes << "-byte samples";
        for (size_t frame = 0; frame < kFrames; ++frame) {
            for (size_t slot = 0; slot < 8; ++slot) {
                uint32_t got = 0;
                std::memcpy(&got, &wide[(frame * 8 + slot) * sampleBytes], sampleBytes);
                uint32_t wanted = c.slots[slot] < 0 ? 0 : value(frame, c.slots[slot]);
                ASSERT_EQ(got, wanted) << "frame " << frame << ", slot " << slot << ", "
                                       << sampleBytes << "-byte samples";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SlotPlacement,
    ::testing::Values(
        // A plain mono file is heard in both ears: both front slots.
        SlotCase{"PlainMono", 1, 0, {0, 0, -1, -1, -1, -1, -1, -1}, 0x04, "FL+FR"},
        SlotCase{"MonoNamingTheCentre", 1, 0x04, {-1, -1, 0, -1, -1, -1, -1, -1}, 0x04, "FC"},
        SlotCase{"PlainStereo", 2, 0, {0, 1, -1, -1, -1, -1, -1, -1}, 0x03, "FL FR"},
        SlotCase{"PlainThreeChannels", 3, 0, {0, 1, 2, -1, -1, -1, -1, -1}, 0x07, "FL FR FC"},
        SlotCase{
            "PlainFourChannelsAreQuad", 4, 0, {0, 1, -1, -1, 2, 3, -1, -1}, 0x33, "FL FR BL BR"},
        SlotCase{"PlainFiveChannels", 5, 0, {0, 1, 2, -1, 3, 4, -1, -1}, 0x37, "FL FR FC BL BR"},
        SlotCase{"PlainSixChannelsAre5Point1",
                 6,
                 0,
                 {0, 1, 2, 3, 4, 5, -1, -1},
                 0x3F,
                 "FL FR FC LFE BL BR"},
        SlotCase{"MaskFrontRightAndCentre", 2, 0x06, {-1, 0, 1, -1, -1, -1, -1, -1}, 0x06, "FR FC"},
        SlotCase{"MaskFiveOneWithSides",
                 6,
                 0x60F,
                 {0, 1, 2, 3, -1, -1, 4, 5},
                 0x60F,
                 "FL FR FC LFE SL SR"},
        SlotCase{"MaskBacksOnly", 2, 0x30, {-1, -1, -1, -1, 0, 1, -1, -1}, 0x30, "BL BR"},
        // A mask that does not name a position for each channel names none.
        SlotCase{
            "MaskShortOfTheChannels", 4, 0x03, {0, 1, -1, -1, 2, 3, -1, -1}, 0x33, "FL FR BL BR"},
        // The usual 7-channel layout has a back centre, which 7.1 lacks.
        SlotCase{"PlainSevenChannelsRefused", 7, 0, {}, 0x13F, ""},
        SlotCase{"MaskWithBackCentreRefused", 2, 0x104, {}, 0x104, ""},
        SlotCase{"MaskBesideTheCentreRefused", 2, 0xC0, {}, 0xC0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
