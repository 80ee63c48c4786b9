// The stages' coefficient tables have the shapes the chain relies on: the by-2 and
// by-4 low-passes' pass band, crossover and stop band, and the 147:160 tables' rows.
#include "common/dsp/DspFilterDesign.h"
#include "DspStageFixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DspFilterDesign, IntegerStageLowPassesMeetTheirShape) {
    struct Case {
        dsptest::StageKind kind;
        int taps;
        double scale; // frequencies relative to the by-2 design
    };
    // The by-4 low-pass is the by-2 shape at half the frequencies with twice the taps: pass band
    // to 0.11, crossover at 0.125, stop band from 0.15, against 0.22, 0.25 and 0.3 for by-2.
    const Case cases[] = {{dsptest::StageKind::X2, 66, 1.0}, {dsptest::StageKind::X4, 132, 0.5}};
    for (const Case& c : cases) {
        auto stage = dsptest::MakeStage(c.kind, true);
        auto* ratio = static_cast<CDspSrcIntegerRatio*>(stage.get());
        ASSERT_EQ(ratio->GetTapCount(), c.taps);
        const float* h = ratio->GetTaps();
        double sum = 0.0;
        for (int k = 0; k < c.taps; k++) {
            sum += h[k];
            // Exact equality is required: mirror-image taps make the filter linear phase.
            EXPECT_EQ(h[k], h[c.taps - 1 - k]) << "not symmetric at " << k;
        }
        // Taps summing to 1 give a gain of exactly 1 at zero frequency.
        EXPECT_NEAR(sum, 1.0, 1e-6);
        for (double f = 0.0; f <= 0.22 * c.scale; f += 0.001 * c.scale) {
            EXPECT_NEAR(DspMagnitudeResponse(h, c.taps, f), 1.0, 0.0012) << "pass band at " << f;
        }
        EXPECT_NEAR(DspMagnitudeResponse(h, c.taps, 0.25 * c.scale), 0.68, 0.01);
        // The stop-band step is 0.0005 for both designs and runs to 0.5 either way; ASSERT stops
        // at the first failing frequency.
        for (double f = 0.3 * c.scale; f <= 0.5; f += 0.0005) {
            ASSERT_LT(DspMagnitudeResponse(h, c.taps, f), 0.001) << "stop band at " << f;
        }
    }
}

TEST(DspFilterDesign, InterpolationTableRowsSumToOneAroundTheirDelay) {
    auto stage = dsptest::MakeStage(dsptest::StageKind::R147To160, true);
    auto* r = static_cast<CDspSrc147To160*>(stage.get());
    const float* up = r->GetUpTable();
    for (int p = 0; p < DSP_SRC_147_UP_PHASES; p++) {
        double sum = 0.0;
        for (int k = 0; k < DSP_SRC_147_UP_TAPS; k++) {
            sum += up[p * DSP_SRC_147_UP_TAPS + k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << "upward row " << p;
    }
    for (int k = 0; k < DSP_SRC_147_UP_TAPS; k++) {
        // Row 0 copies a single input sample delayed by 10 taps, with no smoothing.
        EXPECT_EQ(up[k], k == 10 ? 1.0f : 0.0f) << "row 0 is a unit impulse on tap 10, tap " << k;
    }
    const float* down = r->GetDownTable();
    for (int p = 0; p < DSP_SRC_147_DOWN_PHASES; p++) {
        const float* row = down + p * DSP_SRC_147_DOWN_TAPS;
        double sum = 0.0;
        int largest = 0;
        for (int k = 0; k < DSP_SRC_147_DOWN_TAPS; k++) {
            sum += row[k];
            if (std::fabs(row[k]) > std::fabs(row[largest])) {
                largest = k;
            }
        }
        EXPECT_NEAR(sum, 1.0, 1e-6) << "downward row " << p;
        // Each downward row peaks at tap 10 or 11, next to the 10-tap delay of upward row 0.
        EXPECT_TRUE(largest == 10 || largest == 11)
            << "downward row " << p << " peaks at " << largest;
    }
}

TEST(DspFilterDesign, KaiserWindowAndBesselFunctionMatchKnownValues) {
    // Known values: I0(0) = 1; the window is 1 at the centre, 1/I0(beta) at the edge and 0 beyond
    // |x| = 1; beta for 80 dB attenuation is 0.1102 * (80 - 8.7) = 0.1102 * 71.3.
    EXPECT_NEAR(DspBesselI0(0.0), 1.0, 1e-15);
    EXPECT_NEAR(DspBesselI0(1.0), 1.2660658777520082, 1e-13);
    EXPECT_NEAR(DspBesselI0(5.0), 27.239871823604442, 1e-10);
    EXPECT_DOUBLE_EQ(DspKaiserWindow(0.0, 8.0), 1.0);
    EXPECT_NEAR(DspKaiserWindow(1.0, 8.0), 1.0 / DspBesselI0(8.0), 1e-15);
    EXPECT_EQ(DspKaiserWindow(1.5, 8.0), 0.0);
    EXPECT_NEAR(DspKaiserBeta(80.0), 0.1102 * 71.3, 1e-12);
}

} // namespace
