// The program's streaming measurements: a signal handed over in blocks of any size is
// measured and compared exactly as the whole signal is.
#include "ToolTestSupport.h"

namespace headset_sim_test {
namespace {

using headset_sim::Pcm;
using headset_sim::PcmComparer;
using headset_sim::PcmFormat;
using headset_sim::PcmMeter;

// 16-bit mono from sample values.
Pcm Mono(const std::vector<int16_t>& samples) {
    Pcm pcm;
    pcm.format = PcmFormat{1, 48000, 16, false};
    for (int16_t sample : samples) {
        pcm.bytes.push_back(uint8_t(sample));
        pcm.bytes.push_back(uint8_t(uint16_t(sample) >> 8));
    }
    return pcm;
}

struct CompareCase {
    const char* name;
    std::vector<int16_t> reference;
    std::vector<int16_t> received;
    int64_t difference;
};

class StreamedComparison : public ::testing::TestWithParam<CompareCase> {};

TEST_P(StreamedComparison, EveryBlockSizeGivesTheWholeSignalsAnswer) {
    const CompareCase& c = GetParam();
    Pcm reference = Mono(c.reference);
    Pcm received = Mono(c.received);
    EXPECT_EQ(headset_sim::FirstDifference(reference, received), c.difference);
    for (size_t block : {size_t(1), size_t(3), received.Frames() + 1}) {
        PcmComparer comparer(reference);
        PcmMeter meter(received.format);
        for (size_t at = 0; at < received.bytes.size(); at += block * 2) {
            size_t size = std::min(block * 2, received.bytes.size() - at);
            comparer.Feed({received.bytes.data() + at, size});
            meter.Feed({received.bytes.data() + at, size});
        }
        EXPECT_EQ(comparer.FirstDifference(), c.difference) << "blocks of " << block;
        headset_sim::Measure whole = headset_sim::MeasurePcm(received);
        headset_sim::Measure streamed = meter.Result();
        EXPECT_EQ(streamed.frames, whole.frames) << "blocks of " << block;
        EXPECT_EQ(streamed.soundFrames, whole.soundFrames) << "blocks of " << block;
        EXPECT_EQ(streamed.gaps, whole.gaps) << "blocks of " << block;
        EXPECT_EQ(streamed.peakDbfs, whole.peakDbfs) << "blocks of " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StreamedComparison,
    ::testing::Values(
        CompareCase{"SameWithSilenceAround", {5, 0, 7}, {0, 0, 5, 0, 7, 0}, -1},
        CompareCase{"SilenceInsideTheReferenceCounts", {5, 0, 7}, {5, 7}, 1},
        CompareCase{"DifferentSample", {5, 6, 7, 8}, {0, 5, 6, 9, 8}, 2},
        CompareCase{"CutShort", {5, 6, 7, 8}, {5, 6, 0, 0}, 2},
        CompareCase{"SoundAfterTheEnd", {5, 6}, {5, 6, 0, 0, 0, 0, 3}, 2},
        CompareCase{"GapInsideTheSound", {1, 0, 0, 0, 0, 2}, {1, 0, 0, 0, 0, 2, 0, 0, 0, 0}, -1},
        CompareCase{"AllSilence", {0, 0}, {0, 0, 0}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A level is printed with its sign unless it rounds to zero: "0.0", never "-0.0". The
// results' levels come through it: a signal at full scale, whose peak of 32767 is a hair
// under 0 dBFS, is at level 0.0 (what play and record print of it).
TEST(FixedText, ZeroHasNoSign) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.0, 1, "0.0"},       {-0.0, 1, "0.0"},    {-0.000265, 1, "0.0"}, {-0.04, 1, "0.0"},
        {-0.06, 1, "-0.1"},    {-0.004, 2, "0.00"}, {-0.006, 2, "-0.01"},  {-12.34, 1, "-12.3"},
        {-100.0, 1, "-100.0"}, {0.04, 1, "0.0"},    {2.5, 2, "2.50"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(headset_sim::FixedText(c.value, c.decimals), c.text) << c.value;
    }
    EXPECT_EQ(headset_sim::MeasurePcm(Mono({1000, 32767, -32767, 5})).Describe(),
              "4 frames, level 0.0 dBFS, no gap");
}

} // namespace
} // namespace headset_sim_test
