// The element-wise vector primitives: operand order, in-place use, NaN handling of
// the extrema, and the argument checks that leave the output untouched.
#include "common/dsp/DspPrimitives.h"
#include "common/dsp/DspSimd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// VectorSubtract(a, b, d) writes b minus a, so 10 - 1 gives 9.
TEST(DspVector, SubtractTakesTheFirstOperandFromTheSecond) {
    float a[3] = {1.0f, 2.0f, 3.0f};
    float b[3] = {10.0f, 20.0f, 30.0f};
    float d[3] = {};
    ASSERT_EQ(VectorSubtract(a, b, d, 3), DSP_STS_NO_ERROR);
    EXPECT_EQ(d[0], 9.0f);
    EXPECT_EQ(d[1], 18.0f);
    EXPECT_EQ(d[2], 27.0f);
}

TEST(DspVector, ArithmeticMatchesElementwiseDefinitions) {
    const float src[5] = {1.5f, -2.0f, 0.25f, 8.0f, -0.5f};
    float sd[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // VectorAddScaled adds the scaled source into the destination: 1 + 2 * 1.5 = 4 and 1 + 2 * -2
    // = -3; the steps after it give 3, then 1.5, then 0.375.
    ASSERT_EQ(VectorAddScaled(src, 2.0f, sd, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(sd[0], 4.0f);
    EXPECT_EQ(sd[1], -3.0f);
    ASSERT_EQ(VectorAddConstInPlace(-1.0f, sd, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(sd[0], 3.0f);
    ASSERT_EQ(VectorMulConstInPlace(0.5f, sd, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(sd[0], 1.5f);
    ASSERT_EQ(VectorDivConstInPlace(4.0f, sd, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(sd[0], 0.375f);
    float sum[5];
    ASSERT_EQ(VectorAdd(src, sd, sum, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(sum[3], 8.0f + sd[3]);
    // VectorAddInPlace adds the source into sum again, so sum[3] gains another 8.
    ASSERT_EQ(VectorAddInPlace(src, sum, 5), DSP_STS_NO_ERROR);
    EXPECT_EQ(sum[3], 16.0f + sd[3]);
    float pw[2];
    const float base[2] = {2.0f, 9.0f};
    const float exponent[2] = {10.0f, 0.5f};
    // Exact equality is expected: 2 to the 10th is 1024 and 9 to the 0.5 is 3.
    ASSERT_EQ(VectorPow(base, exponent, pw, 2), DSP_STS_NO_ERROR);
    EXPECT_EQ(pw[0], 1024.0f);
    EXPECT_EQ(pw[1], 3.0f);
}

// The sums run four elements at a time where the buffers allow: for every length around
// the groups, apart and in place, they give the element-wise definitions bit for bit,
// and a destination one element past a source (a running sum) keeps the plain loop's
// order.
TEST(DspVector, SumsGiveTheElementwiseResultsForEveryLengthAndLayout) {
    // Sixteen elements leave room past n = 13 for both the write-past check and the running
    // layouts, which touch element n.
    std::vector<float> a(16), b(16);
    for (int i = 0; i < 16; i++) {
        a[i] = 0.1f * float(i + 1) - 0.77f;
        b[i] = 3.3f / float(i + 1);
    }
    const float k = 0.3f;
    for (int n = 1; n <= 13; n++) {
        std::vector<float> sum(n), scaled(b.begin(), b.begin() + n), shifted(n), inPlace(a);
        ASSERT_EQ(VectorAdd(a.data(), b.data(), sum.data(), n), DSP_STS_NO_ERROR);
        ASSERT_EQ(VectorAddScaled(a.data(), k, scaled.data(), n), DSP_STS_NO_ERROR);
        ASSERT_EQ(VectorAddConst(a.data(), k, shifted.data(), n), DSP_STS_NO_ERROR);
        ASSERT_EQ(VectorAddConstInPlace(k, inPlace.data(), n), DSP_STS_NO_ERROR);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(sum[i], a[i] + b[i]) << n << " " << i;
            EXPECT_EQ(scaled[i], b[i] + k * a[i]) << n << " " << i;
            EXPECT_EQ(shifted[i], a[i] + k) << n << " " << i;
            EXPECT_EQ(inPlace[i], a[i] + k) << n << " " << i;
        }
        // The element right after the n written must keep its old value.
        EXPECT_EQ(inPlace[n], a[n]) << "wrote past " << n;
        std::vector<float> running(a), expected(a);
        // With the destination one past the source, each output becomes the next input, so
        // running[2] is (a[0] + k) + k and the sums build up from a[0].
        ASSERT_EQ(VectorAddConst(running.data(), k, running.data() + 1, n), DSP_STS_NO_ERROR);
        for (int i = 0; i < n; i++) {
            expected[i + 1] = expected[i] + k;
        }
        EXPECT_EQ(running, expected) << n;
        // The same running layout for the two-operand sums: one element past the first
        // operand (the second apart), and one element past the scaled source.
        std::vector<float> added(a), addedExpected(a);
        ASSERT_EQ(VectorAdd(added.data(), b.data(), added.data() + 1, n), DSP_STS_NO_ERROR);
        std::vector<float> accumulated(a), accumulatedExpected(a);
        ASSERT_EQ(VectorAddScaled(accumulated.data(), k, accumulated.data() + 1, n),
                  DSP_STS_NO_ERROR);
        for (int i = 0; i < n; i++) {
            addedExpected[i + 1] = addedExpected[i] + b[i];
            // The expected value uses element i after it has already been updated, which matches
            // the order of a running sum.
            accumulatedExpected[i + 1] += k * accumulatedExpected[i];
        }
        EXPECT_EQ(added, addedExpected) << n;
        EXPECT_EQ(accumulated, accumulatedExpected) << n;
    }
}

TEST(DspVector, ReverseWorksInPlaceForOddAndEvenLengths) {
    // Both odd and even lengths are checked; an odd length has a middle element that stays in
    // place.
    for (int n : {1, 4, 7}) {
        std::vector<float> v(n);
        for (int i = 0; i < n; i++) {
            v[i] = static_cast<float>(i);
        }
        ASSERT_EQ(VectorReverse(v.data(), v.data(), n), DSP_STS_NO_ERROR);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(v[i], static_cast<float>(n - 1 - i)) << "n " << n << " index " << i;
        }
    }
}

TEST(DspVector, ExtremaAndAbsoluteValueSkipNaNAndKeepSigns) {
    const float v[5] = {NAN, -3.0f, 2.5f, NAN, -0.5f};
    float mx = 0.0f;
    float mn = 0.0f;
    // The NaNs at the first and fourth positions are skipped, so the maximum is 2.5 and the
    // minimum is -3.
    ASSERT_EQ(VectorMax(v, 5, &mx), DSP_STS_NO_ERROR);
    ASSERT_EQ(VectorMin(v, 5, &mn), DSP_STS_NO_ERROR);
    EXPECT_EQ(mx, 2.5f);
    EXPECT_EQ(mn, -3.0f);
    float a[3] = {-1.0f, -0.0f, 2.0f};
    ASSERT_EQ(VectorAbsInPlace(a, 3), DSP_STS_NO_ERROR);
    EXPECT_EQ(a[0], 1.0f);
    // The sign bit is checked because -0.0 compares equal to 0.0; the absolute value must clear
    // it.
    EXPECT_FALSE(std::signbit(a[1]));
    EXPECT_EQ(a[2], 2.0f);
}

TEST(DspVector, BadArgumentsAreRefusedAndLeaveTheOutputUntouched) {
    struct Case {
        const char* name;
        std::function<DSP_STATUS(float* dst, int n)> call;
    };
    float src[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    // Each primitive is wrapped to the same destination-and-length signature, so the same bad
    // arguments can be tried on all of them.
    const Case cases[] = {
        {"VectorZero", [](float* d, int n) { return VectorZero(d, n); }},
        {"VectorFill", [](float* d, int n) { return VectorFill(5.0f, d, n); }},
        {"VectorCopy", [&](float* d, int n) { return VectorCopy(src, d, n); }},
        {"VectorAdd", [&](float* d, int n) { return VectorAdd(src, src, d, n); }},
        {"VectorMulConst", [&](float* d, int n) { return VectorMulConst(src, 2.0f, d, n); }},
        {"VectorReverse", [&](float* d, int n) { return VectorReverse(src, d, n); }},
        {"VectorAbsInPlace", [](float* d, int n) { return VectorAbsInPlace(d, n); }},
    };
    for (const Case& c : cases) {
        // The -7 sentinel shows any write made by a refused call.
        float dst[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
        EXPECT_EQ(c.call(dst, 0), DSP_STS_SIZE_ERROR) << c.name;
        EXPECT_EQ(c.call(dst, -3), DSP_STS_SIZE_ERROR) << c.name;
        EXPECT_EQ(c.call(nullptr, 4), DSP_STS_NULL_POINTER) << c.name;
        for (float x : dst) {
            EXPECT_EQ(x, -7.0f) << c.name << " wrote on failure";
        }
    }
    float sd[2] = {1.0f, 2.0f};
    // Dividing by zero is refused and leaves the first element at 1.
    EXPECT_EQ(VectorDivConstInPlace(0.0f, sd, 2), DSP_STS_DIVIDE_BY_ZERO);
    EXPECT_EQ(sd[0], 1.0f);
    float out = 0.0f;
    EXPECT_EQ(VectorMax(src, 0, &out), DSP_STS_SIZE_ERROR);
    EXPECT_EQ(VectorMin(src, 4, nullptr), DSP_STS_NULL_POINTER);
}

TEST(DspVector, DotProductMatchesDoubleSumForEveryTailLength) {
    for (int n = 1; n <= 37; n++) {
        std::vector<float> a(n), b(n);
        double reference = 0.0;
        for (int i = 0; i < n; i++) {
            a[i] = 0.1f * static_cast<float>(i + 1);
            b[i] = 1.0f / static_cast<float>(i + 2);
            reference += static_cast<double>(a[i]) * b[i];
        }
        // The float result must be within a relative 1e-5 of a sum taken in double, for every
        // length from 1 to 37.
        EXPECT_NEAR(DspDotProduct(a.data(), b.data(), n), reference, 1e-5 * reference) << n;
    }
}

} // namespace

// What the chip-4871 engine tells its limiter is silent: +0.0 in every bit, at every
// length and position (the groups of eight and the rest); a negative zero, the smallest
// denormal or a NaN anywhere is not.
TEST(DspSimdKernels, PositiveZeroIsEveryBitClearAtEveryLengthAndPosition) {
    // A single one of these anywhere must make the check fail, even though -0.0 compares equal to
    // 0.0.
    const float others[] = {-0.0f, std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::quiet_NaN(), 1.0f};
    for (int n = 0; n <= 19; ++n) {
        std::vector<float> zeros(n + 1, 0.0f);
        zeros[n] = 1.0f; // past the end: never read
        // A length of 0 must also count as all positive zero.
        EXPECT_TRUE(DspIsPositiveZero(zeros.data(), n)) << n << " zeros";
        for (int at = 0; at < n; ++at) {
            for (float other : others) {
                std::vector<float> x(n, 0.0f);
                x[at] = other;
                EXPECT_FALSE(DspIsPositiveZero(x.data(), n))
                    << other << " at " << at << " of " << n;
            }
        }
    }
}
