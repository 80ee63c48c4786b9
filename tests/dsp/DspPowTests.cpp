// DspPow: the table-driven powers of 10 and 2 that turn decibels into gains, with
// their rounding, and defined answers for every input.
#include "common/dsp/DspPow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(DspPow, BaseTenUsesTheTwoHundredthsTableAndWholeDecades) {
    struct Case {
        double exponent;
        float expected;
    };
    const Case cases[] = {
        {-1.0, 0.1f},
        {0.5, 3.1622777f}, // table entry 100
        {0.0, 1.0f},
        {1.0, 10.0f},
        {2.25, static_cast<float>(std::pow(10.0, 0.25) * 100.0)},
        {-0.5, static_cast<float>(std::pow(10.0, 0.5) / 10.0)},
        {-2.0, 0.01f},
        // Fractions between table entries round to the nearest, halves away from zero.
        {0.0024, 1.0f},                                      // 0.48 of a step: entry 0
        {0.0025, static_cast<float>(std::pow(10.0, 0.005))}, // exactly half: entry 1
        {-1.0 / 20.0 * 6.0, static_cast<float>(std::pow(10.0, 0.7) / 10.0)}, // -6 dB
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(DspPow(10.0, c.exponent), c.expected) << "10^" << c.exponent;
    }
}

TEST(DspPow, EveryTableEntryIsTenToTheKOverTwoHundredComputedInDouble) {
    // Each entry k is reached three ways: exactly, from 0.4 of a step below (entry 200
    // only so), and from the decade below (entry 200 stands in for entry 0 there).
    for (int k = 0; k <= 200; k++) {
        const double expected = std::pow(10.0, k / 200.0);
        EXPECT_FLOAT_EQ(DspPow(10.0, k / 200.0), static_cast<float>(expected)) << "entry " << k;
        EXPECT_FLOAT_EQ(DspPow(10.0, k / 200.0 - 1.0), static_cast<float>(expected / 10.0))
            << "entry " << k << " a decade down";
        if (k > 0) {
            EXPECT_FLOAT_EQ(DspPow(10.0, (k - 0.4) / 200.0), static_cast<float>(expected))
                << "entry " << k << " from below";
        }
    }
}

TEST(DspPow, BaseTwoRoundsTheExponentAndStaysExactBeyondTheTable) {
    struct Case {
        double exponent;
        float expected;
    };
    const Case cases[] = {
        {0.0, 1.0f},
        {15.0, 32768.0f},
        {3.4, 8.0f},
        {3.5, 16.0f},
        {-0.5, 0.5f},
        {16.0, 65536.0f},
        {-1.0, 0.5f},
        {-3.5, 0.0625f},
        {40.0, 1099511627776.0f},
        {-149.0, std::ldexp(1.0f, -149)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DspPow(2.0, c.exponent), c.expected) << "2^" << c.exponent;
    }
    EXPECT_EQ(DspPow(2.0, 1e9), std::numeric_limits<float>::infinity());
    EXPECT_EQ(DspPow(2.0, -1e9), 0.0f);
}

TEST(DspPow, OtherBasesAndNonFiniteInputsGiveZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(DspPow(3.0, 1.0), 0.0f);
    EXPECT_EQ(DspPow(0.0, 2.0), 0.0f);
    EXPECT_EQ(DspPow(10.0, nan), 0.0f);
    EXPECT_EQ(DspPow(10.0, inf), 0.0f);
    EXPECT_EQ(DspPow(2.0, -inf), 0.0f);
    EXPECT_EQ(DspPow(nan, 1.0), 0.0f);
    // Hostile but finite exponents end quickly with the float limits.
    EXPECT_EQ(DspPow(10.0, 1e12), std::numeric_limits<float>::infinity());
    EXPECT_EQ(DspPow(10.0, -1e12), 0.0f);
}

} // namespace
