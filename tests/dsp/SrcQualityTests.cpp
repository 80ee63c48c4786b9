// Measured quality of the resampler stages: least-squares sine fits of 1 kHz and
// 10 kHz sines at -6 dBFS give SINAD and pass-band amplitude for every stage in both
// directions, and the 147:160 stage's output count is exact over random call sizes.
#include "DspStageFixture.h"
#include "DspTestSupport.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using dsptest::MakeStage;
using dsptest::StageKind;

namespace {

// Each case gives a stage and its direction, the rate the sine is generated at, the rate it is
// fitted at, and the lowest SINAD in dB the fit may show.
struct QualityCase {
    StageKind kind;
    bool upward;
    double inRate, outRate;
    double minSinadDb;
};

// The 147:160 stage serves both the 44100/48000 pair and the 88200/96000 pair, since both reduce
// to 147:160, and it is allowed 5 dB less SINAD than the integer stages.
const QualityCase kQualityCases[] = {
    {StageKind::X2, true, 44100, 88200, 70},        {StageKind::X2, false, 96000, 48000, 70},
    {StageKind::X4, true, 48000, 192000, 70},       {StageKind::X4, false, 176400, 44100, 70},
    {StageKind::R147To160, true, 44100, 48000, 65}, {StageKind::R147To160, false, 48000, 44100, 65},
    {StageKind::R147To160, true, 88200, 96000, 65}, {StageKind::R147To160, false, 96000, 88200, 65},
};

TEST(DspSrcQuality, SinesKeepTheirAmplitudeAndSinadThroughEveryStage) {
    for (const QualityCase& c : kQualityCases) {
        for (double frequency : {1000.0, 10000.0}) {
            auto stage = MakeStage(c.kind, c.upward);
            // A quarter second of input: at 44100 Hz that is 11025 samples, and at 176400 Hz it is
            // 44100.
            const size_t inputs = static_cast<size_t>(c.inRate * 0.25);
            auto in = dsptest::Sine(frequency, c.inRate, dsptest::kMinus6Dbfs, inputs);
            auto out = dsptest::RunStage(*stage, 3, in, 2024);
            // Skip the filter's start-up and stop short of the end.
            const size_t skip = 400;
            // Requiring more than four skips keeps the fitted window at least twice the skip: any
            // output over 1600 samples leaves over 800 between the two cut ends.
            ASSERT_GT(out.size(), 4 * skip);
            auto fit = dsptest::FitSine(out, frequency, c.outRate, skip, out.size() - skip);
            std::string what = std::string(dsptest::StageName(c.kind)) +
                               (c.upward ? " upward " : " downward ") + std::to_string(c.inRate) +
                               " Hz, " + std::to_string(frequency) + " Hz sine";
            EXPECT_GE(fit.sinadDb, c.minSinadDb) << what;
            // The fitted amplitude over the generated -6 dBFS level must be within 0.01 dB of a
            // ratio of one, so the pass band neither gains nor loses level at either frequency.
            EXPECT_NEAR(dsptest::Db(fit.amplitude / dsptest::kMinus6Dbfs), 0.0, 0.01) << what;
        }
    }
}

// Whole cycles in must give exactly whole cycles out: with seed 1 there are 41 cycles, so 6027
// inputs upward must give 6560 outputs, and 6560 downward must give 6027.
TEST(DspSrcQuality, RateRatioIsExactOverRandomCallSizes) {
    struct Case {
        bool upward;
        size_t inputsPerCycle, outputsPerCycle;
    };
    const Case cases[] = {{true, 147, 160}, {false, 160, 147}};
    for (const Case& c : cases) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            auto stage = MakeStage(StageKind::R147To160, c.upward);
            const size_t cycles = 40 + seed;
            auto in = dsptest::Noise(c.inputsPerCycle * cycles, seed, 0.5f);
            auto out = dsptest::RunStage(*stage, 1, in, seed, 333);
            EXPECT_EQ(out.size(), c.outputsPerCycle * cycles)
                << (c.upward ? "upward" : "downward") << ", seed " << seed;
        }
    }
    // And per block of 147 inputs, wherever a call ends.
    auto stage = MakeStage(StageKind::R147To160, true);
    // A fixed seed keeps the random call sizes the same on every run.
    std::mt19937 generator(77);
    std::uniform_int_distribution<int> size(1, 146);
    auto in = dsptest::Noise(147 * 30, 9);
    size_t offered = 0;
    size_t cycleEnd = 147;
    while (offered < in.size()) {
        // Sizes from 1 to 146 are cut at the next multiple of 147, so every cycle ends on a call's
        // end; with 100 already offered and a draw of 80, the count becomes 47.
        int count = std::min<int>(size(generator), static_cast<int>(cycleEnd - offered));
        ASSERT_TRUE(stage->Process(1, in.data() + offered, &count));
        offered += count;
        if (offered == cycleEnd) {
            // After each block of 147 inputs the stage must hold exactly 160 outputs, which are
            // then consumed so the next block is counted from zero.
            ASSERT_EQ(stage->GetPosition(1), 160) << "after inputs up to " << offered;
            stage->Consume(1, 160);
            cycleEnd += 147;
        }
    }
}

TEST(DspSrcQuality, UpwardGainOfTheIntegerStagesIsTheFactorUndone) {
    // A DC input comes out at the same level in both directions once settled.
    for (StageKind kind : {StageKind::X2, StageKind::X4}) {
        for (bool upward : {true, false}) {
            auto stage = MakeStage(kind, upward);
            std::vector<float> in(2000, 0.25f);
            auto out = dsptest::RunStage(*stage, 0, in, 5);
            ASSERT_GT(out.size(), 300u);
            // The first 200 outputs are skipped while the filter settles, and after that every
            // output must stay within 1e-5 of 0.25, which makes the DC gain one both upward and
            // downward.
            for (size_t i = 200; i < out.size(); i++) {
                ASSERT_NEAR(out[i], 0.25f, 1e-5) << dsptest::StageName(kind) << " at " << i;
            }
        }
    }
}

} // namespace
