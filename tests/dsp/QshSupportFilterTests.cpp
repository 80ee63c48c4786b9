// The QSH support filters against independent references: the anti-alias IIR against
// the analytic Butterworth magnitude, the linear-phase IIR against a double-precision
// forward-backward filter delayed by 64, the converter's factor-2 round trip, the
// factor-1 pass at 48 kHz, the sample delay, and the down-mix matrix as a table.
#include "common/QSH/Downmix.h"
#include "common/QSH/SimpleSampleDelay.h"
#include "common/QSH/Src.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The direct form of a third-order IIR in double, whole signal, from rest.
std::vector<double> IirReference(const float* taps, const std::vector<double>& x) {
    double b[4], a[4];
    for (int k = 0; k < 4; k++) {
        b[k] = taps[k];
        a[k] = taps[4 + k];
    }
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); n++) {
        double acc = 0.0;
        for (int k = 0; k < 4; k++) {
            if (n >= static_cast<size_t>(k)) {
                acc += b[k] * x[n - k];
                if (k > 0) {
                    acc -= a[k] * y[n - k];
                }
            }
        }
        y[n] = acc / a[0];
    }
    return y;
}

// An ideal forward-backward pass over the whole signal, delayed by 64 samples: the
// signal after 64 samples of silence, filtered forward from rest, then backward from rest
// at its end. The first outputs hold the backward filter's response before the signal.
std::vector<double> ForwardBackwardDelayed(const float* taps, const std::vector<float>& x) {
    std::vector<double> in(64, 0.0);
    in.insert(in.end(), x.begin(), x.end());
    std::vector<double> forward = IirReference(taps, in);
    std::vector<double> reversed(forward.rbegin(), forward.rend());
    std::vector<double> backward = IirReference(taps, reversed);
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); n++) {
        y[n] = backward[in.size() - 1 - n];
    }
    return y;
}

double Magnitude(const float* taps, double frequency) {
    std::complex<double> z = std::polar(1.0, -2.0 * dsptest::kPi * frequency);
    std::complex<double> num = 0.0, den = 0.0, p = 1.0;
    for (int k = 0; k < 4; k++) {
        num += static_cast<double>(taps[k]) * p;
        den += static_cast<double>(taps[4 + k]) * p;
        p *= z;
    }
    return std::abs(num / den);
}

// ----------------------------------------------------------------- CAntiAliasIir

TEST(QshAntiAliasIir, FactorOneIsTheThirdOrderButterworthAtAQuarterOfTheRate) {
    // Bilinear Butterworth of order 3 with its corner at fs/4: |H|^2 = 1 / (1 + r^6),
    // r = tan(pi f / fs) / tan(pi / 4).
    const double fs = 48000.0;
    for (double f : {fs / 4, fs / 6}) {
        std::unique_ptr<CAntiAliasIir> iir(new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(1));
        ASSERT_TRUE(iir->HasState());
        auto x = dsptest::Sine(f, fs, 0.5, 4800);
        std::vector<float> y(x.size());
        for (size_t at = 0; at < x.size(); at += 480) {
            iir->Filter(y.data() + at, x.data() + at, 480);
        }
        auto fit = dsptest::FitSine(y, f, fs, 2400, 4800);
        double r = std::tan(dsptest::kPi * f / fs);
        EXPECT_NEAR(fit.amplitude / 0.5, 1.0 / std::sqrt(1.0 + std::pow(r, 6.0)), 1e-4)
            << f << " Hz";
    }
}

TEST(QshAntiAliasIir, FactorTwoPassesDcAndIsNearItsCornerAtPoint175OfTheRate) {
    float taps[8];
    ASSERT_TRUE(CAntiAliasIir::GetCoefficients(2, taps));
    EXPECT_NEAR(Magnitude(taps, 0.0), 1.0, 1e-5);
    EXPECT_NEAR(dsptest::Db(Magnitude(taps, 0.175)), -3.0, 1.0);
    // And the filter runs that set: DC passes.
    std::unique_ptr<CAntiAliasIir> iir(new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(2));
    std::vector<float> ones(200, 1.0f), out(200);
    iir->Filter(out.data(), ones.data(), 200);
    EXPECT_NEAR(out[199], 1.0f, 1e-5f);
}

TEST(QshAntiAliasIir, FactorWithoutASetCopiesItsInput) {
    std::unique_ptr<CAntiAliasIir> iir(new (NonPagedPoolNx, QSH_POOL_TAG) CAntiAliasIir(4));
    EXPECT_FALSE(iir->HasState());
    auto x = dsptest::Noise(100, 1);
    std::vector<float> y(100, 9.0f);
    EXPECT_EQ(iir->Filter(y.data(), x.data(), 100), y.data());
    EXPECT_EQ(y, x);
}

// ----------------------------------------------------------------- CLinearPhaseIIR

TEST(QshLinearPhaseIir, MatchesAnIdealForwardBackwardFilterDelayedBy64) {
    for (int factor : {1, 2}) {
        std::unique_ptr<CLinearPhaseIIR> lp(new (NonPagedPoolNx, QSH_POOL_TAG) CLinearPhaseIIR());
        ASSERT_TRUE(lp->SetFilters(factor));
        auto x = dsptest::Noise(20000, 40 + factor, 0.8f);
        std::vector<float> y(x.size());
        std::mt19937 generator(factor);
        std::uniform_int_distribution<int> size(1, 1024);
        for (size_t at = 0; at < x.size();) {
            LONG n = static_cast<LONG>(std::min<size_t>(size(generator), x.size() - at));
            lp->Process(y.data() + at, x.data() + at, n);
            at += n;
        }
        float taps[8];
        CAntiAliasIir::GetCoefficients(factor, taps);
        auto reference = ForwardBackwardDelayed(taps, x);
        double worst = 0.0;
        for (size_t n = 0; n < x.size(); n++) {
            worst = std::max(worst, std::fabs(y[n] - reference[n]));
        }
        EXPECT_LT(worst, 1e-5) << "factor " << factor;
    }
}

TEST(QshLinearPhaseIir, ImpulsePeaksSixtyFourSamplesLaterWithASymmetricResponse) {
    std::unique_ptr<CLinearPhaseIIR> lp(new (NonPagedPoolNx, QSH_POOL_TAG) CLinearPhaseIIR());
    ASSERT_TRUE(lp->SetFilters(2));
    std::vector<float> x(1024, 0.0f), y(1024);
    x[300] = 1.0f;
    lp->Process(y.data(), x.data(), 1024);
    size_t peak = std::max_element(y.begin(), y.end()) - y.begin();
    EXPECT_EQ(peak, 364u);
    for (int k = 1; k < 50; k++) {
        EXPECT_NEAR(y[364 + k], y[364 - k], 1e-6f) << k;
    }
}

TEST(QshLinearPhaseIir, BlocksAboveTheLimitOrMissingFiltersGiveSilence) {
    std::unique_ptr<CLinearPhaseIIR> lp(new (NonPagedPoolNx, QSH_POOL_TAG) CLinearPhaseIIR());
    std::vector<float> x(2000, 1.0f), y(2000, 7.0f);
    lp->Process(y.data(), x.data(), 100); // no filters yet
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[99], 0.0f);
    EXPECT_EQ(y[100], 7.0f);
    ASSERT_TRUE(lp->SetFilters(1));
    lp->Process(y.data(), x.data(), 1025);
    EXPECT_EQ(*std::max_element(y.begin(), y.begin() + 1025), 0.0f);
    host::Pool::FailTag(QSH_POOL_TAG);
    EXPECT_FALSE(lp->SetFilters(2));
    host::Pool::ClearFailures();
    y.assign(2000, 7.0f);
    lp->Process(y.data(), x.data(), 512);
    EXPECT_EQ(*std::max_element(y.begin(), y.begin() + 512), 0.0f);
}

// ----------------------------------------------------------------- CSrc

using SrcPtr = std::unique_ptr<CSrc>;

SrcPtr NewSrc(int streamRate, int linearPhase = 1) {
    SrcPtr src(new (NonPagedPoolNx, QSH_POOL_TAG) CSrc(44100, streamRate, linearPhase));
    EXPECT_NE(src, nullptr);
    EXPECT_TRUE(src->Init());
    return src;
}

TEST(QshSrc, RatesGiveTheirDirectionAndTruncatedFactor) {
    struct Case {
        int rate, direction, factor;
    } cases[] = {{44100, 0, 1},  {48000, 1, 1},  {88200, 1, 2},  {96000, 1, 2},
                 {192000, 1, 4}, {32000, -1, 1}, {22050, -1, 2}, {11025, -1, 4}};
    for (const Case& c : cases) {
        SrcPtr src = NewSrc(c.rate);
        EXPECT_EQ(src->GetDirection(), c.direction) << c.rate;
        EXPECT_EQ(src->GetFactor(), c.factor) << c.rate;
    }
    SrcPtr none(new (NonPagedPoolNx, QSH_POOL_TAG) CSrc(44100, 0, 1));
    EXPECT_FALSE(none->Init());
}

TEST(QshSrc, FactorTwoRoundTripKeepsSeventyDbSinad) {
    // The linear-phase form, as the frame builds it. Its images lie above the low rate's
    // Nyquist frequency, where the third-order set takes them down twice: enough for
    // 70 dB up to about 10 kHz. Nearer the band edge the image comes closer to the tone
    // and less is taken off it: 12 kHz images to 32.1 kHz from 88.2 kHz (67.7 dB) and to
    // 36 kHz from 96 kHz (73.5 dB), so its floors sit a little under those figures.
    for (int rate : {88200, 96000}) {
        SrcPtr src = NewSrc(rate);
        for (double f : {997.0, 3000.0, 6000.0, 9000.0, 12000.0}) {
            const double floorDb = f < 10000.0 ? 70.0 : (rate == 88200 ? 67.0 : 72.0);
            const size_t frames = 64 * 1024;
            auto x = dsptest::Sine(f, rate, dsptest::kMinus6Dbfs, frames);
            std::vector<float> low(512), y(frames);
            for (size_t at = 0; at < frames; at += 1024) {
                src->Down(low.data(), x.data() + at, 1024);
                src->Up(y.data() + at, low.data(), 512);
            }
            auto fit = dsptest::FitSine(y, f, rate, frames / 4, frames);
            EXPECT_GE(fit.sinadDb, floorDb) << f << " Hz at " << rate;
        }
    }
}

TEST(QshSrc, WithoutTheLinearPhaseFlagEachDirectionFiltersOnceWithoutDelay) {
    SrcPtr src = NewSrc(88200, 0);
    auto x = dsptest::Noise(4096, 23);
    std::vector<double> in(x.begin(), x.end());
    float taps[8];
    CAntiAliasIir::GetCoefficients(2, taps);
    std::vector<double> filtered = IirReference(taps, in);
    std::vector<float> y(2048);
    for (size_t at = 0; at < x.size(); at += 1000) {
        LONG n = static_cast<LONG>(std::min<size_t>(1000, x.size() - at));
        src->Down(y.data() + at / 2, x.data() + at, n);
    }
    for (size_t i = 0; i < y.size(); i++) {
        ASSERT_NEAR(y[i], filtered[2 * i], 1e-5) << i;
    }
}

TEST(QshSrc, FactorOneChangesNoRateButFiltersBothWaysWithTheFirstSet) {
    SrcPtr src = NewSrc(48000);
    std::unique_ptr<CLinearPhaseIIR> reference(new (NonPagedPoolNx, QSH_POOL_TAG)
                                                   CLinearPhaseIIR());
    ASSERT_TRUE(reference->SetFilters(1));
    auto x = dsptest::Noise(4096, 17);
    std::vector<float> down(512), expected(512), up(512);
    for (size_t at = 0; at < x.size(); at += 512) {
        src->Down(down.data(), x.data() + at, 512);
        reference->Process(expected.data(), x.data() + at, 512);
        EXPECT_EQ(down, expected) << "block at " << at;
        src->Up(up.data(), down.data(), 512);
    }
    // Up runs its own filter of the same set, forward and backward: the Butterworth
    // magnitude squared, 1 / (1 + r^6) with r = tan(pi f / fs) / tan(pi / 4).
    SrcPtr fresh = NewSrc(48000);
    auto tone = [&](double f) {
        auto s = dsptest::Sine(f, 48000, 0.5, 8192);
        std::vector<float> y(8192);
        for (size_t at = 0; at < 8192; at += 512) {
            fresh->Up(y.data() + at, s.data() + at, 512);
        }
        return dsptest::FitSine(y, f, 48000, 4096, 8192).amplitude;
    };
    for (double f : {1000.0, 12000.0, 16000.0}) {
        double r = std::tan(dsptest::kPi * f / 48000.0);
        EXPECT_NEAR(tone(f) / 0.5, 1.0 / (1.0 + std::pow(r, 6.0)), 1e-4) << f << " Hz";
    }
}

TEST(QshSrc, CallsOutsideItsLimitsGiveSilence) {
    SrcPtr src = NewSrc(96000);
    std::vector<float> x(4096, 0.5f), y(4096, 3.0f);
    src->Down(y.data(), x.data(), 511); // not a multiple of the factor
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[254], 0.0f);
    EXPECT_EQ(y[255], 3.0f);
    y.assign(4096, 3.0f);
    src->Down(y.data(), x.data(), 2048); // above the linear-phase block
    EXPECT_EQ(*std::max_element(y.begin(), y.begin() + 1024), 0.0f);
    EXPECT_EQ(y[1024], 3.0f);
    y.assign(4096, 3.0f);
    src->Up(y.data(), x.data(), 513); // 1026 out
    EXPECT_EQ(*std::max_element(y.begin(), y.begin() + 1026), 0.0f);
    EXPECT_EQ(y[1026], 3.0f);
    SrcPtr unready(new (NonPagedPoolNx, QSH_POOL_TAG) CSrc(44100, 88200, 1));
    y.assign(4096, 3.0f);
    unready->Down(y.data(), x.data(), 1024);
    EXPECT_EQ(*std::max_element(y.begin(), y.begin() + 512), 0.0f);
}

// ----------------------------------------------------------------- CSimpleSampleDelay

TEST(QshSimpleSampleDelay, DelaysByItsLengthAcrossBlocksOfAnySizeAndRefusesOversizedOnes) {
    const LONG delay = 37;
    std::unique_ptr<CSimpleSampleDelay> d(new (NonPagedPoolNx, QSH_POOL_TAG)
                                              CSimpleSampleDelay(delay, 64));
    ASSERT_TRUE(d->IsValid());
    auto x = dsptest::Noise(3000, 5);
    std::vector<float> y;
    const int sizes[] = {64, 1, 17, 64, 3, 40};
    for (size_t at = 0, k = 0; at < x.size(); k++) {
        LONG n = static_cast<LONG>(std::min<size_t>(sizes[k % 6], x.size() - at));
        ASSERT_EQ(d->Push(x.data() + at, n), n);
        y.insert(y.end(), d->GetOutput(), d->GetOutput() + n);
        at += n;
    }
    for (size_t i = 0; i < y.size(); i++) {
        ASSERT_EQ(y[i], i < delay ? 0.0f : x[i - delay]) << i;
    }
    std::vector<float> before(d->GetOutput(), d->GetOutput() + delay + 64);
    std::vector<float> big(65, 1.0f);
    EXPECT_EQ(d->Push(big.data(), 65), 0);
    EXPECT_EQ(d->Push(big.data(), 0), 0);
    EXPECT_EQ(d->Push(nullptr, 10), 0);
    EXPECT_EQ(std::vector<float>(d->GetOutput(), d->GetOutput() + delay + 64), before);

    std::unique_ptr<CSimpleSampleDelay> bad(new (NonPagedPoolNx, QSH_POOL_TAG)
                                                CSimpleSampleDelay(-1, 64));
    EXPECT_FALSE(bad->IsValid());
    EXPECT_EQ(bad->Push(big.data(), 10), 0);
}

// ----------------------------------------------------------------- the down-mix

// Channel c holds the constant kValue[c] in every frame.
constexpr float kValue[8] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f, 64.0f, 128.0f};

struct MixCase {
    int in, out;
    std::vector<float> expected; // the first max(in, out) channels after the mix
};

TEST(QshDownmix, ChannelsFollowTheDownmixTable) {
    const float c = 0.707f;
    const float s = 1e-12f;
    const MixCase cases[] = {
        {2, 1, {1.5f, 2}},
        {4, 1, {(1 - 4 + 10) / 2.0f, 10, 4, 8}},
        {4, 2, {1 - 4, 2 + 8, 4, 8}},
        {6, 1, {(1 + c * 12 + 16 + (2 + c * 12 + 32)) / 2, 2 + c * 12 + 32, 4, 8, 16, 32}},
        {6, 2, {1 + c * 4 + 8 + 16, 2 + c * 4 + 8 + 32, 4, 8, 16, 32}},
        {6, 4, {1 + c * 12, 2 + c * 12, 16, 32, 16, 32}},
        {8,
         1,
         {(1 + c * 12 + 0.5f * 80 + (2 + c * 12 + 0.5f * 160)) / 2, 2 + c * 12 + 0.5f * 160, 4, 8,
          16, 32, 64, 128}},
        {8, 2, {1 + c * 4 + 8 + 16 + 64, 2 + c * 4 + 8 + 32 + 128, 4, 8, 16, 32, 64, 128}},
        {8, 4, {1 + c * 12, 2 + c * 12, 80, 160, 16, 32, 64, 128}},
        {8, 6, {1, 2, 4, 8, 80, 160, 64, 128}},
        {2, 3, {1, 2, s}},
        {2, 8, {1, 2, s, s, s, s, s, s}},
        {4, 5, {1, 2, s, s, 4}},
        {4, 6, {1, 2, s, s, 4, 8}},
        {4, 8, {1, 2, s, s, 4, 8, s, s}},
        {6, 7, {1, 2, 4, 8, 16, 32, s}},
        {6, 8, {1, 2, 4, 8, 16, 32, s, s}},
        {3, 2, {1, 2, 4}}, // not in the table: unchanged
        {8, 3, {1, 2, 4, 8, 16, 32, 64, 128}},
        {5, 5, {1, 2, 4, 8, 16}},
    };
    for (const MixCase& m : cases) {
        size_t channels = m.expected.size();
        std::vector<std::vector<float>> planes(channels);
        std::vector<float*> pointers;
        for (size_t k = 0; k < channels; k++) {
            planes[k].assign(3, k < static_cast<size_t>(m.in) ? kValue[k] : -99.0f);
            pointers.push_back(planes[k].data());
        }
        DownmixChannels(pointers.data(), m.in, m.out, 3, 1);
        for (size_t k = 0; k < channels; k++) {
            float expected = m.expected[k];
            if (k >= static_cast<size_t>(m.in) && expected == -99.0f) {
                continue;
            }
            EXPECT_NEAR(planes[k][2], expected, 1e-5f * std::fabs(expected) + 1e-15f)
                << m.in << " -> " << m.out << ", channel " << k;
        }
    }
}

// Eight to two runs four frames at a time: for every length around the groups it gives
// the per-frame fold bit for bit, also when a back channel is the left output itself.
TEST(QshDownmix, EightToTwoGivesThePerFrameFoldForEveryLength) {
    for (bool backIsLeft : {false, true}) {
        for (LONG frames = 1; frames <= 11; frames++) {
            // Values of unlike sizes, so that another order of the sums rounds otherwise.
            std::vector<std::vector<float>> planes(8, std::vector<float>(frames));
            uint32_t seed = 12345;
            for (int k = 0; k < 8; k++) {
                for (LONG t = 0; t < frames; t++) {
                    seed = seed * 1664525u + 1013904223u;
                    float scale = (k % 3 == 0) ? 1e-4f : (k % 3 == 1 ? 1.0f : 300.0f);
                    planes[k][t] = scale * (float(seed >> 8) / 16777216.0f - 0.5f);
                }
            }
            std::vector<std::vector<float>> expected = planes;
            float* p[8];
            float* e[8];
            for (int k = 0; k < 8; k++) {
                p[k] = planes[k].data();
                e[k] = expected[k].data();
            }
            if (backIsLeft) {
                p[6] = p[0];
                e[6] = e[0];
            }
            for (LONG t = 0; t < frames; t++) {
                float common = 0.707f * e[2][t] + e[3][t];
                e[0][t] += common + e[4][t] + e[6][t];
                e[1][t] += common + e[5][t] + e[7][t];
            }
            DownmixChannels(p, 8, 2, frames, 1);
            EXPECT_EQ(planes[0], expected[0]) << frames << (backIsLeft ? " back is left" : "");
            EXPECT_EQ(planes[1], expected[1]) << frames << (backIsLeft ? " back is left" : "");
        }
    }
}

// Where an input lies partly over an output (one frame behind it), or the outputs
// overlap, four frames at a time would read what the fold has not written yet: eight to
// two then gives the per-frame fold bit for bit, the frames read as it writes them.
TEST(QshDownmix, EightToTwoOverAnOverlappingOutputGivesThePerFrameFold) {
    struct Case {
        const char* name;
        ptrdiff_t planes[8]; // offsets into the arena
    };
    const Case cases[] = {
        {"a back channel one frame behind the left output", {20, 40, 60, 80, 19, 100, 120, 140}},
        {"the right output one frame past the left", {20, 21, 60, 80, 100, 120, 140, 160}},
    };
    for (const Case& c : cases) {
        for (LONG frames = 1; frames <= 11; frames++) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(frames) + " frames");
            std::vector<float> arena(180);
            uint32_t seed = 777;
            for (float& v : arena) {
                seed = seed * 1664525u + 1013904223u;
                v = float(seed >> 8) / 16777216.0f - 0.5f;
            }
            std::vector<float> expected = arena;
            float* p[8];
            float* e[8];
            for (int k = 0; k < 8; k++) {
                p[k] = arena.data() + c.planes[k];
                e[k] = expected.data() + c.planes[k];
            }
            for (LONG t = 0; t < frames; t++) {
                float common = 0.707f * e[2][t] + e[3][t];
                e[0][t] += common + e[4][t] + e[6][t];
                e[1][t] += common + e[5][t] + e[7][t];
            }
            DownmixChannels(p, 8, 2, frames, 1);
            EXPECT_EQ(arena, expected);
        }
    }
}

TEST(QshDownmix, SixToTwoPutsTheLfeAtFullLevelInBothOutputs) {
    std::vector<std::vector<float>> planes(6, std::vector<float>(10, 0.0f));
    planes[3].assign(10, 0.25f);
    float* p[6];
    for (int k = 0; k < 6; k++) {
        p[k] = planes[k].data();
    }
    DownmixChannels(p, 6, 2, 10, 1);
    EXPECT_EQ(planes[0][9], 0.25f);
    EXPECT_EQ(planes[1][9], 0.25f);
}

TEST(QshDownmix, StereoFoldDownTakesEveryChannelAndReadsMissingOnesAsSilence) {
    struct Case {
        int sources;
        float left, right; // with scale 2
    } cases[] = {
        {3, (1 + 0.707f * 4) / 2, (2 + 0.707f * 4) / 2},
        {4, (1 + 0.707f * 4 + 8) / 2, (2 + 0.707f * 4 + 8) / 2},
        {5, (1 + 0.707f * 4 + 8 + 16) / 2, (2 + 0.707f * 4 + 8) / 2},
        {6, (1 + 0.707f * 4 + 8 + 16) / 2, (2 + 0.707f * 4 + 8 + 32) / 2},
        {8, (1 + 0.707f * 4 + 8 + 16 + 64) / 2, (2 + 0.707f * 4 + 8 + 32 + 128) / 2},
    };
    for (const Case& c : cases) {
        // Only the sources exist: a read past them would touch memory that is not there.
        std::vector<std::unique_ptr<float[]>> planes;
        std::vector<float*> src;
        for (int k = 0; k < c.sources; k++) {
            planes.emplace_back(new float[4]);
            std::fill(planes.back().get(), planes.back().get() + 4, kValue[k]);
            src.push_back(planes.back().get());
        }
        DownmixToStereo(src.data(), 2, src.data(), c.sources, 4, 2.0f);
        EXPECT_NEAR(src[0][3], c.left, 1e-4f) << c.sources << " sources";
        EXPECT_NEAR(src[1][3], c.right, 1e-4f) << c.sources << " sources";
    }
}

TEST(QshDownmix, MonoCopiesOnlyTheFirstChannelAndCopyChannelsSilencesMissingSources) {
    std::vector<float> a(4, 0.5f), d0(4, 9.0f), d1(4, 9.0f), d2(4, 9.0f);
    float* src[1] = {a.data()};
    float* dst[3] = {d0.data(), d1.data(), d2.data()};
    DownmixToStereo(dst, 2, src, 1, 4, 2.0f);
    EXPECT_EQ(d0[3], 0.5f);
    EXPECT_EQ(d1[3], 9.0f) << "the second output is left alone";
    CopyChannels(dst, 3, src, 1, 4);
    EXPECT_EQ(d0[0], 0.5f);
    EXPECT_EQ(d1[0], 0.0f);
    EXPECT_EQ(d2[3], 0.0f);
}

} // namespace
