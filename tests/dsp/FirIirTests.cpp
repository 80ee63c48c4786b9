// FIR and IIR filters against direct double-precision loops: single-rate and
// multi-rate states across calls of uneven sizes, the initial delay line, the
// one-sample direct form, and the states' memory under the library's tag.
#include "common/dsp/DspPrimitives.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// y = taps * (x zero-stuffed by up at upPhase), kept at every down-th position from
// downPhase: the definition of a multi-rate FIR, computed the slow way.
std::vector<double> MultiRateReference(const std::vector<float>& taps, const std::vector<float>& x,
                                       int up, int upPhase, int down, int downPhase) {
    // Input i goes to position i*up + upPhase with zeros elsewhere; up 3 with phase 1 puts x[0] at
    // 1 and x[1] at 4.
    std::vector<double> stuffed(x.size() * up, 0.0);
    for (size_t i = 0; i < x.size(); i++) {
        stuffed[i * up + upPhase] = x[i];
    }
    std::vector<double> y;
    // Outputs start at downPhase and step by down; taps reaching before sample 0 (t > m) are
    // skipped, so everything before the input counts as zero.
    for (size_t m = downPhase; m < stuffed.size(); m += down) {
        double acc = 0.0;
        for (size_t t = 0; t < taps.size() && t <= m; t++) {
            acc += taps[t] * stuffed[m - t];
        }
        y.push_back(acc);
    }
    return y;
}

// Runs a state over x in calls of uneven iteration counts, as the stages do.
std::vector<float> RunInChunks(PDSP_FIR_STATE state, const std::vector<float>& x, int up,
                               int down) {
    // Chunk sizes cycle through 1, 7, 3, 16, 2 and 31 iterations, and each iteration takes down
    // inputs and yields up outputs.
    const int chunks[] = {1, 7, 3, 16, 2, 31};
    // Inputs past a whole multiple of down are not processed; 240 inputs at down 4 give 60
    // iterations, hence 60 outputs with up 1.
    int iterations = static_cast<int>(x.size()) / down;
    std::vector<float> y(static_cast<size_t>(iterations) * up);
    int done = 0;
    for (int k = 0; done < iterations; k++) {
        // The last chunk is cut to the iterations that remain.
        int n = std::min(chunks[k % 6], iterations - done);
        EXPECT_EQ(FirFilter(x.data() + done * down, y.data() + done * up, n, state),
                  DSP_STS_NO_ERROR);
        done += n;
    }
    return y;
}

TEST(DspFir, EveryRateCombinationMatchesTheDirectDefinition) {
    struct Case {
        int length, up, upPhase, down, downPhase;
    };
    // Output counts agree with the reference in every case: for up 3, down 2 with both phases 1,
    // RunInChunks gives 120 iterations times 3 = 360, and the reference keeps every second of 719
    // positions from 1, also 360.
    const Case cases[] = {
        {31, 1, 0, 1, 0},                                       // single rate
        {66, 2, 0, 1, 0},                                       // the by-2 stage upward
        {66, 1, 0, 2, 0},                                       // and downward
        {132, 4, 0, 1, 0}, {132, 1, 0, 4, 0}, {17, 3, 1, 2, 1}, // a general ratio with phases
    };
    for (const Case& c : cases) {
        // Random taps, not a designed filter, so every coefficient position affects the result.
        auto taps = dsptest::Noise(c.length, 11 + c.length);
        auto x = dsptest::Noise(240, 5);
        int bytes = 0;
        ASSERT_EQ(FirMultiRateGetStateSize(c.length, c.up, c.down, &bytes), DSP_STS_NO_ERROR);
        // The state lives in this caller-owned buffer of the reported size, so nothing is freed at
        // the end of each case.
        std::vector<UCHAR> buffer(bytes);
        PDSP_FIR_STATE state = nullptr;
        ASSERT_EQ(FirMultiRateInit(&state, taps.data(), c.length, c.up, c.upPhase, c.down,
                                   c.downPhase, nullptr, buffer.data()),
                  DSP_STS_NO_ERROR);
        auto y = RunInChunks(state, x, c.up, c.down);
        auto ref = MultiRateReference(taps, x, c.up, c.upPhase, c.down, c.downPhase);
        ASSERT_EQ(y.size(), ref.size()) << c.length << " taps, " << c.up << "/" << c.down;
        for (size_t i = 0; i < y.size(); i++) {
            // The error allowed grows with the number of taps summed into each output.
            ASSERT_NEAR(y[i], ref[i], 2e-5 * c.length)
                << c.length << " taps, up " << c.up << " down " << c.down << ", output " << i;
        }
    }
}

TEST(DspFir, InitialDelayLineActsAsTheInputsBeforeTheFirst) {
    const int length = 9;
    auto taps = dsptest::Noise(length, 3);
    auto history = dsptest::Noise(length, 4);
    auto x = dsptest::Noise(20, 6);
    int bytes = 0;
    ASSERT_EQ(FirGetStateSize(length, &bytes), DSP_STS_NO_ERROR);
    std::vector<UCHAR> buffer(bytes);
    PDSP_FIR_STATE state = nullptr;
    ASSERT_EQ(FirInit(&state, taps.data(), length, history.data(), buffer.data()), 0);
    std::vector<float> y(x.size());
    ASSERT_EQ(FirFilter(x.data(), y.data(), static_cast<int>(x.size()), state), 0);

    // Prepending the history and skipping the first length reference outputs reproduces y, so the
    // initial delay line holds the inputs just before x[0], oldest first.
    std::vector<float> whole(history);
    whole.insert(whole.end(), x.begin(), x.end());
    auto ref = MultiRateReference(taps, whole, 1, 0, 1, 0);
    for (size_t i = 0; i < x.size(); i++) {
        EXPECT_NEAR(y[i], ref[length + i], 1e-5) << i;
    }
}

TEST(DspFir, OneSampleDirectFormMatchesTheConvolution) {
    const int length = 24;
    auto taps = dsptest::Noise(length, 8);
    auto x = dsptest::Noise(100, 9);
    // The delay line is twice the length, and the index must advance and wrap modulo length after
    // every sample; an index equal to length is refused with the context error.
    std::vector<float> delay(2 * length, 0.0f);
    int index = 0;
    auto ref = MultiRateReference(taps, x, 1, 0, 1, 0);
    for (size_t n = 0; n < x.size(); n++) {
        float y = 0.0f;
        ASSERT_EQ(FirFilterOneDirect(x[n], &y, taps.data(), length, delay.data(), &index), 0);
        EXPECT_NEAR(y, ref[n], 2e-5 * length) << n;
        EXPECT_EQ(index, static_cast<int>((n + 1) % length));
    }
    float y = 0.0f;
    index = length;
    EXPECT_EQ(FirFilterOneDirect(1.0f, &y, taps.data(), length, delay.data(), &index),
              DSP_STS_CONTEXT_ERROR);
}

TEST(DspFir, CreatedStatesLiveInTheLibraryPoolAndBadShapesAreRefused) {
    const ULONG tag = host::Pool::Tag("IPP ");
    ASSERT_EQ(tag, static_cast<ULONG>(DSP_LIBRARY_POOL_TAG));
    const float taps[3] = {0.25f, 0.5f, 0.25f};
    PDSP_FIR_STATE state = nullptr;
    ASSERT_EQ(FirCreate(&state, taps, 3, nullptr), DSP_STS_NO_ERROR);
    EXPECT_EQ(host::Pool::LiveCount(tag), 1u);
    // An impulse of 4 through taps 0.25, 0.5, 0.25 gives 1, 2, 1 and 0, all exact in float, so
    // exact equality is tested.
    const float x[4] = {4.0f, 0.0f, 0.0f, 0.0f};
    float y[4] = {};
    ASSERT_EQ(FirFilter(x, y, 4, state), DSP_STS_NO_ERROR);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], 2.0f);
    EXPECT_EQ(y[2], 1.0f);
    EXPECT_EQ(y[3], 0.0f);
    ASSERT_EQ(FirFree(state), DSP_STS_NO_ERROR);
    EXPECT_EQ(host::Pool::LiveCount(tag), 0u);

    host::Pool::FailTag(tag);
    EXPECT_EQ(FirCreate(&state, taps, 3, nullptr), DSP_STS_MEMORY_ERROR);
    host::Pool::ClearFailures();

    int bytes = 0;
    // Length 0 is a size error, an up factor of 0 a factor error, and an upPhase of 2 with up 2 a
    // phase error.
    EXPECT_EQ(FirGetStateSize(0, &bytes), DSP_STS_SIZE_ERROR);
    EXPECT_EQ(FirMultiRateGetStateSize(8, 0, 1, &bytes), DSP_STS_FACTOR_ERROR);
    UCHAR buffer[512];
    EXPECT_EQ(FirMultiRateInit(&state, taps, 3, 2, 2, 1, 0, nullptr, buffer), DSP_STS_PHASE_ERROR);
    // A buffer that never held a state is not taken for one.
    UCHAR junk[512] = {};
    // With zero iterations the zeroed buffer gets the size error and with one the context error,
    // so the count is checked before the state.
    EXPECT_EQ(FirFilter(x, y, 0, reinterpret_cast<PDSP_FIR_STATE>(junk)), DSP_STS_SIZE_ERROR);
    EXPECT_EQ(FirFilter(x, y, 1, reinterpret_cast<PDSP_FIR_STATE>(junk)), DSP_STS_CONTEXT_ERROR);
}

// y[n] = (sum b[k] x[n-k] - sum_{k>=1} a[k] y[n-k]) / a0, straight from the definition.
std::vector<double> IirReference(const std::vector<float>& b, const std::vector<float>& a,
                                 const std::vector<float>& x) {
    // Feedback uses the reference's own earlier outputs in double, and dividing by a[0] lets a0
    // differ from 1, as in the biquad with a0 = 2.
    std::vector<double> y(x.size(), 0.0);
    for (size_t n = 0; n < x.size(); n++) {
        double acc = 0.0;
        for (size_t k = 0; k < b.size() && k <= n; k++) {
            acc += static_cast<double>(b[k]) * x[n - k];
        }
        for (size_t k = 1; k < a.size() && k <= n; k++) {
            acc -= static_cast<double>(a[k]) * y[n - k];
        }
        y[n] = acc / a[0];
    }
    return y;
}

TEST(DspIir, DirectFormMatchesTheDefinitionNormalisedByA0) {
    struct Case {
        const char* name;
        std::vector<float> b, a;
    };
    // Stable filters: a resonant biquad with a0 = 2, and a fourth-order Butterworth
    // low-pass at 0.05 of the rate (two bilinear-transform sections multiplied out).
    const Case cases[] = {
        {"biquad", {0.2f, 0.4f, 0.2f}, {2.0f, -1.6f, 0.9f}},
        {"fourth order",
         {0.0004166f, 0.0016664f, 0.0024996f, 0.0016664f, 0.0004166f},
         {1.0f, -3.18063855f, 3.86119435f, -2.11215536f, 0.43826514f}},
        {"gain only", {0.5f}, {4.0f}},
    };
    for (const Case& c : cases) {
        // Taps are passed as b then a in one array of 2*(order+1) values; the gain-only case has
        // order 0 and two values.
        int order = static_cast<int>(c.b.size()) - 1;
        std::vector<float> taps(c.b);
        taps.insert(taps.end(), c.a.begin(), c.a.end());
        PDSP_IIR_STATE state = nullptr;
        ASSERT_EQ(IirCreate(&state, taps.data(), order, nullptr), DSP_STS_NO_ERROR) << c.name;
        auto x = dsptest::Noise(500, 21);
        x[0] = 1.0f; // an impulse at the start shows the full response
        std::vector<float> y(x.size());
        // Splitting into 200 and 300 samples checks that both delay lines carry across calls.
        ASSERT_EQ(IirFilter(x.data(), y.data(), 200, state), DSP_STS_NO_ERROR);
        ASSERT_EQ(IirFilter(x.data() + 200, y.data() + 200, 300, state), DSP_STS_NO_ERROR);
        auto ref = IirReference(c.b, c.a, x);
        for (size_t n = 0; n < x.size(); n++) {
            // The tolerance is relative above magnitude 1, for the larger outputs of the resonant
            // biquad.
            ASSERT_NEAR(y[n], ref[n], 1e-5 * (1.0 + std::fabs(ref[n]))) << c.name << " at " << n;
        }
        ASSERT_EQ(IirFree(state), DSP_STS_NO_ERROR);
    }
    // With order 1 the values are b0, b1, a0, a1, so a0 is the third and zero; the create is
    // refused and leaves no allocation under the library tag.
    const float zeroA0[4] = {1.0f, 1.0f, 0.0f, 0.5f};
    PDSP_IIR_STATE state = nullptr;
    EXPECT_EQ(IirCreate(&state, zeroA0, 1, nullptr), DSP_STS_DIVIDE_BY_ZERO);
    EXPECT_EQ(host::Pool::LiveCount(DSP_LIBRARY_POOL_TAG), 0u);
}

TEST(DspSample, UpStuffsZerosAtThePhaseAndDownCarriesItsPhaseAcrossBlocks) {
    const float x[3] = {1.0f, 2.0f, 3.0f};
    float up[9];
    int length = 0;
    int phase = 1;
    // Up by 3 at phase 1 puts each input at 3i+1 with zeros elsewhere, filling all 9 outputs, and
    // the phase is returned unchanged.
    ASSERT_EQ(VectorSampleUp(x, 3, up, &length, 3, &phase), DSP_STS_NO_ERROR);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(phase, 1);
    const float expected[9] = {0, 1, 0, 0, 2, 0, 0, 3, 0};
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(up[i], expected[i]) << i;
    }

    // Every third of 0..9, split into blocks of 4, 1 and 5: 0 3 6 9.
    float ramp[10];
    for (int i = 0; i < 10; i++) {
        ramp[i] = static_cast<float>(i);
    }
    std::vector<float> kept;
    phase = 0;
    int offset = 0;
    // The phase carries the position of the next kept sample across blocks: 0..3 keeps 0 and 3,
    // the single sample 4 keeps nothing, and 5..9 keeps 6 and 9; four outputs are more than any
    // block needs.
    for (int block : {4, 1, 5}) {
        float out[4];
        ASSERT_EQ(VectorSampleDown(ramp + offset, block, out, &length, 3, &phase), 0);
        kept.insert(kept.end(), out, out + length);
        offset += block;
    }
    EXPECT_EQ(kept, (std::vector<float>{0, 3, 6, 9}));
    // offset is now 10, used as a phase not below the factor 3, and the call is refused with the
    // phase error.
    EXPECT_EQ(VectorSampleDown(ramp, 4, up, &length, 3, &offset), DSP_STS_PHASE_ERROR);
}

} // namespace
