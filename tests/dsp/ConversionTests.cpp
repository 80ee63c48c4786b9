// Integer and float sample conversions at the points where they can go wrong: full
// scale in both directions, saturation, rounding toward zero and ties to even, and
// the sign extension of packed 24-bit samples; plus the interleaving layout.
#include "common/dsp/DspPrimitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// One step of a 16-bit sample at the 2^-15 scaling, and one step of a 24-bit sample at 2^-23.
constexpr float kLsb16 = 1.0f / 32768.0f;
constexpr double kLsb24 = 1.0 / 8388608.0;

TEST(DspConvert, EverySixteenBitValueSurvivesTheBufferProcessingRoundTrip) {
    std::vector<SHORT> in(65536);
    for (int i = 0; i < 65536; i++) {
        in[i] = static_cast<SHORT>(i - 32768);
    }
    std::vector<float> f(65536);
    std::vector<SHORT> out(65536, 0);
    // Scale 15 divides by 2^15: -32768 becomes -1.0 and 32767 becomes 32767/32768. Every 16-bit
    // value over 2^15 is exact in float, so scale -15 restores it bit for bit.
    ASSERT_EQ(VectorInt16ToFloatScaled(in.data(), f.data(), 65536, 15), DSP_STS_NO_ERROR);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[65535], 32767.0f / 32768.0f);
    ASSERT_EQ(VectorFloatToInt16Scaled(f.data(), out.data(), 65536, DSP_ROUND_TOWARD_ZERO, -15),
              DSP_STS_NO_ERROR);
    EXPECT_EQ(in, out);
}

TEST(DspConvert, FloatToSixteenBitSaturatesAndRoundsTowardZero) {
    struct Case {
        float in;
        SHORT out;
    };
    // With scale -15 the input is multiplied by 32768. 0.99999 gives 32767.67, truncated to 32767.
    // 1.0 and 4.0 give 32768 or more and saturate to 32767. 2.9 steps truncates to 2. NaN comes
    // out as 0.
    const Case cases[] = {
        {1.0f, 32767},      {0.99999f, 32767}, {-0.5f, -16384},     {-1.0f, -32768},
        {-1.5f, -32768},    {4.0f, 32767},     {2.9f * kLsb16, 2},  {-2.9f * kLsb16, -2},
        {0.5f * kLsb16, 0}, {INFINITY, 32767}, {-INFINITY, -32768}, {NAN, 0},
    };
    for (const Case& c : cases) {
        SHORT out = 123;
        ASSERT_EQ(VectorFloatToInt16Scaled(&c.in, &out, 1, DSP_ROUND_TOWARD_ZERO, -15),
                  DSP_STS_NO_ERROR);
        EXPECT_EQ(out, c.out) << "input " << c.in;
    }
    // The same in one block, each case once in the wide loop and once in its tail.
    std::vector<float> block;
    // Three copies make 36 values, and index i % 12 maps each result back to its case.
    for (int copy = 0; copy < 3; ++copy) {
        for (const Case& c : cases) {
            block.push_back(c.in);
        }
    }
    std::vector<SHORT> out(block.size(), 123);
    ASSERT_EQ(VectorFloatToInt16Scaled(block.data(), out.data(), int(block.size()),
                                       DSP_ROUND_TOWARD_ZERO, -15),
              DSP_STS_NO_ERROR);
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(out[i], cases[i % std::size(cases)].out) << "input " << block[i] << " at " << i;
    }
}

TEST(DspConvert, RoundingModesSplitHalvesAsNamed) {
    struct Case {
        float in;
        SHORT zero, even, away;
    };
    const Case cases[] = {
        {2.5f, 2, 2, 3},     {3.5f, 3, 4, 4},  {-2.5f, -2, -2, -3},
        {-3.5f, -3, -4, -4}, {2.25f, 2, 2, 2}, {-2.75f, -2, -3, -3},
    };
    for (const Case& c : cases) {
        SHORT z = 0, e = 0, a = 0;
        ASSERT_EQ(VectorFloatToInt16Scaled(&c.in, &z, 1, DSP_ROUND_TOWARD_ZERO, 0), 0);
        ASSERT_EQ(VectorFloatToInt16Scaled(&c.in, &e, 1, DSP_ROUND_NEAREST_EVEN, 0), 0);
        ASSERT_EQ(VectorFloatToInt16Scaled(&c.in, &a, 1, DSP_ROUND_NEAREST_AWAY, 0), 0);
        EXPECT_EQ(z, c.zero) << c.in;
        EXPECT_EQ(e, c.even) << c.in;
        EXPECT_EQ(a, c.away) << c.in;
    }
    SHORT out = 0;
    float one = 1.0f;
    // A mode value the converter does not accept is rejected with DSP_STS_ROUND_MODE_ERROR rather
    // than falling back to a default.
    EXPECT_EQ(VectorFloatToInt16Scaled(&one, &out, 1, 7, 0), DSP_STS_ROUND_MODE_ERROR);
}

TEST(DspConvert, TwentyFourBitInputIsSignExtendedAndUnscaled) {
    const UCHAR bytes[] = {
        0x00, 0x00, 0x80, // -8388608
        0xFF, 0xFF, 0x7F, // 8388607
        0xFF, 0xFF, 0xFF, // -1
        0x01, 0x00, 0x00, // 1
        0x34, 0x12, 0xF0, // 0xF01234 = -1043916
    };
    float f[5] = {};
    // There is no scale argument, so each packed sample comes out as its integer value, and bit 7
    // of the third byte gives the sign.
    ASSERT_EQ(VectorInt24ToFloat(bytes, f, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(f[0], -8388608.0f);
    EXPECT_EQ(f[1], 8388607.0f);
    EXPECT_EQ(f[2], -1.0f);
    EXPECT_EQ(f[3], 1.0f);
    EXPECT_EQ(f[4], -1043916.0f);
}

TEST(DspConvert, FloatToTwentyFourBitRoundsTiesToEvenSaturatesAndWritesLowByteFirst) {
    struct Case {
        double in; // in units of the 24-bit step
        int32_t out;
    };
    const Case cases[] = {
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {-0.5, 0},
        {-1.5, -2},
        {-2.5, -2},
        {2.4, 2},
        {2.6, 3},
        {8388606.5, 8388606},
        {8388608.0, 8388607},
        {-8388608.0, -8388608},
        {-9000000.0, -8388608},
    };
    for (const Case& c : cases) {
        // Each case is given in 24-bit steps and turned into a float here. Scale -23 multiplies by
        // 2^23 again. 8388606.5 still fits float's 24 significant bits, so the tie reaches the
        // converter intact and goes to the even 8388606.
        float in = static_cast<float>(c.in * kLsb24);
        UCHAR out[3] = {0xAA, 0xAA, 0xAA};
        ASSERT_EQ(VectorFloatToInt24Scaled(&in, out, 1, -23), DSP_STS_NO_ERROR);
        uint32_t u = out[0] | (out[1] << 8) | (out[2] << 16);
        // Shifting the 24 bits to the top and arithmetically back sign-extends them. For example,
        // bytes FE FF FF give u = 0xFFFFFE, u << 8 is -512 as int32, and >> 8 gives -2.
        int32_t v = static_cast<int32_t>(u << 8) >> 8;
        EXPECT_EQ(v, c.out) << "input " << c.in << " steps";
    }
    float one = 1.0f;
    UCHAR out[3] = {};
    // 1.0 times 2^23 is 8388608, one past the top, so it saturates to 0x7FFFFF, written FF FF 7F
    // with the low byte first.
    ASSERT_EQ(VectorFloatToInt24Scaled(&one, out, 1, -23), DSP_STS_NO_ERROR);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x7F);
}

// Every 24-bit integer is exact in float, and dividing by 2^23 only changes the exponent, so the
// conversion back with scale -23 reproduces each byte.
TEST(DspConvert, TwentyFourBitRoundTripThroughTheBufferProcessingScalingsIsExact) {
    const int32_t values[] = {-8388608, -8388607, -65536, -1, 0, 1, 255, 256, 4660, 8388607};
    for (int32_t v : values) {
        UCHAR in[3] = {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8),
                       static_cast<UCHAR>(v >> 16)};
        float f = 0.0f;
        ASSERT_EQ(VectorInt24ToFloat(in, &f, 1), DSP_STS_NO_ERROR);
        ASSERT_EQ(VectorDivConstInPlace(8388608.0f, &f, 1), DSP_STS_NO_ERROR);
        UCHAR out[3] = {};
        ASSERT_EQ(VectorFloatToInt24Scaled(&f, out, 1, -23), DSP_STS_NO_ERROR);
        EXPECT_EQ(out[0], in[0]) << v;
        EXPECT_EQ(out[1], in[1]) << v;
        EXPECT_EQ(out[2], in[2]) << v;
    }
}

TEST(DspConvert, ThirtyTwoBitScalingSaturatesAtFullScaleAndTruncates) {
    const LONG extremes[2] = {INT32_MIN, INT32_MAX};
    float f[2] = {};
    ASSERT_EQ(VectorInt32ToFloatScaled(extremes, f, 2, 31), DSP_STS_NO_ERROR);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 1.0f); // 2^31 - 1 rounds to 2^31 in float

    const float in[5] = {1.0f, -1.0f, 2.0f, 2.75f / 2147483648.0f, -2.75f / 2147483648.0f};
    LONG out[5] = {};
    // 1.0 and 2.0 scale to 2^31 or more and saturate to INT32_MAX, while -1.0 gives INT32_MIN
    // exactly. ±2.75 steps truncate toward zero to ±2.
    ASSERT_EQ(VectorFloatToInt32Scaled(in, out, 5, DSP_ROUND_TOWARD_ZERO, -31), DSP_STS_NO_ERROR);
    EXPECT_EQ(out[0], INT32_MAX);
    EXPECT_EQ(out[1], INT32_MIN);
    EXPECT_EQ(out[2], INT32_MAX);
    EXPECT_EQ(out[3], 2);
    EXPECT_EQ(out[4], -2);

    // 16777217 is 2^24 + 1, halfway between the floats 2^24 and 2^24 + 2, and the conversion
    // yields 2^24.
    const LONG plain[2] = {-5, 16777217};
    ASSERT_EQ(VectorInt32ToFloat(plain, f, 2), DSP_STS_NO_ERROR);
    EXPECT_EQ(f[0], -5.0f);
    EXPECT_EQ(f[1], 16777216.0f); // nearest float
}

TEST(DspConvert, InterleaveAndDeinterleaveAreInversesWithTheFrameLayout) {
    for (int channels : {1, 2, 3, 4, 8}) {
        const int frames = 11; // two blocks of four and a tail
        std::vector<float> interleaved(channels * frames);
        for (size_t i = 0; i < interleaved.size(); i++) {
            // Each interleaved value equals its index, so plane c at frame j must hold j*channels
            // + c. With 3 channels, plane 2 at frame 1 holds 5.
            interleaved[i] = static_cast<float>(i);
        }
        std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
        std::vector<float*> pointers;
        for (auto& p : planes) {
            pointers.push_back(p.data());
        }
        ASSERT_EQ(VectorDeinterleave(interleaved.data(), channels, frames, pointers.data()), 0);
        for (int c = 0; c < channels; c++) {
            for (int j = 0; j < frames; j++) {
                EXPECT_EQ(planes[c][j], static_cast<float>(j * channels + c));
            }
        }
        std::vector<float> back(channels * frames, -1.0f);
        ASSERT_EQ(VectorInterleave(pointers.data(), channels, frames, back.data()), 0);
        EXPECT_EQ(back, interleaved) << channels << " channels";
    }
    float* none[2] = {nullptr, nullptr};
    float src[4] = {};
    EXPECT_EQ(VectorDeinterleave(src, 2, 2, none), DSP_STS_NULL_POINTER);
    // With zero channels the size error is returned even though the plane pointers are null as
    // well.
    EXPECT_EQ(VectorDeinterleave(src, 0, 2, none), DSP_STS_SIZE_ERROR);
}

// Where the planes overlap each other or the interleaved buffer, four frames at a time
// would read samples already overwritten (or write them in another order): the result
// is the channel-by-channel copy's, as when every move ran one sample at a time.
TEST(DspConvert, OverlappingPlanesGiveTheChannelByChannelCopy) {
    constexpr int kChannels = 4;
    constexpr int kFrames = 11;
    constexpr ptrdiff_t kInterleaved = 64; // where the interleaved frames start
    struct Case {
        const char* name;
        bool deinterleave;
        ptrdiff_t planes[kChannels]; // offsets into the arena
    };
    const Case cases[] = {
        {"planes one sample apart", true, {0, 1, 20, 40}},
        {"a plane inside the interleaved source", true, {0, 20, kInterleaved + 5, 40}},
        {"a plane inside the interleaved output", false, {kInterleaved + 6, 16, 32, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The arena holds the planes below offset 64, the 44 interleaved samples from 64 to 107,
        // and 8 spare floats. Values of i + 0.5 are all distinct, so any sample moved to the wrong
        // place changes the comparison.
        std::vector<float> arena(kInterleaved + kChannels * kFrames + 8);
        for (size_t i = 0; i < arena.size(); i++) {
            arena[i] = static_cast<float>(i) + 0.5f;
        }
        // The expected arena is produced by one-sample moves, channel after channel, on a full
        // copy, so cells outside every plane must stay unchanged as well.
        std::vector<float> expected = arena;
        float* src = expected.data() + kInterleaved;
        for (int ch = 0; ch < kChannels; ch++) {
            // In the first case plane 1 starts one float after plane 0, so channel 1's writes
            // replace frames 1 to 10 of plane 0 after channel 0 wrote them. In the second, plane 2
            // at offset 69 overwrites source samples that channel 3 reads later. In the third,
            // plane 0 at offset 70 lies in the output, so earlier frames overwrite it before its
            // later samples are read.
            float* plane = expected.data() + c.planes[ch];
            for (int j = 0; j < kFrames; j++) {
                if (c.deinterleave) {
                    plane[j] = src[j * kChannels + ch];
                } else {
                    src[j * kChannels + ch] = plane[j];
                }
            }
        }
        float* planes[kChannels];
        for (int ch = 0; ch < kChannels; ch++) {
            planes[ch] = arena.data() + c.planes[ch];
        }
        float* interleaved = arena.data() + kInterleaved;
        ASSERT_EQ(c.deinterleave ? VectorDeinterleave(interleaved, kChannels, kFrames, planes)
                                 : VectorInterleave(planes, kChannels, kFrames, interleaved),
                  DSP_STS_NO_ERROR);
        // The whole arena is compared, so a write outside the planes and the interleaved frames
        // also fails.
        EXPECT_EQ(arena, expected);
    }
}

} // namespace
