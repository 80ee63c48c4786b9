// CDspLimiter: the 256-frame delay below threshold, bursts held under the threshold,
// the 20-block hold and the 1/80 rise, linked channels, and the calls that must pass
// audio through untouched.
#include "common/dsp/DspLimiter.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

WAVEFORMATEXTENSIBLE FloatFormat(int channels) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    f.Format.nChannels = static_cast<WORD>(channels);
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = static_cast<WORD>(4 * channels);
    f.Format.nAvgBytesPerSec = 48000 * f.Format.nBlockAlign;
    return f;
}

struct LimiterDeleter {
    void operator()(CDspLimiter* l) const {
        l->FreeBuffers();
        delete l;
    }
};

// A limiter set up as the USB engine sets up its own: Init, Allocate, mode 0, the
// ceiling, threshold, then the format at run.
class Limiter : public testing::Test {
protected:
    void Start(int channels, float ceiling = 1.0f, float threshold = 1.0f) {
        m_limiter.reset(new (NonPagedPoolNx, 'SBSU') CDspLimiter());
        ASSERT_NE(m_limiter, nullptr);
        m_limiter->Init();
        ASSERT_EQ(m_limiter->Allocate(), 1);
        m_limiter->SetMode(0);
        m_limiter->SetCeiling(ceiling);
        m_limiter->SetThreshold(threshold);
        WAVEFORMATEXTENSIBLE format = FloatFormat(channels);
        m_limiter->SetFormat(&format);
        m_channels = channels;
    }

    // Runs planar audio through in calls of the given sizes (cycled).
    void Run(std::vector<std::vector<float>>& planes, const std::vector<int>& calls) {
        size_t frames = planes[0].size();
        size_t done = 0;
        for (size_t k = 0; done < frames; k++) {
            LONG n = static_cast<LONG>(std::min<size_t>(calls[k % calls.size()], frames - done));
            std::vector<float*> pointers;
            for (auto& p : planes) {
                pointers.push_back(p.data() + done);
            }
            m_limiter->Process(pointers.data(), n);
            done += n;
        }
    }

    // Runs one 128-frame block of a steady level through a mono limiter in one call;
    // returns what came out.
    std::vector<float> RunBlock(float level) {
        std::vector<std::vector<float>> block(1, std::vector<float>(128, level));
        Run(block, {128});
        return block[0];
    }

    std::unique_ptr<CDspLimiter, LimiterDeleter> m_limiter;
    int m_channels = 0;
};

TEST_F(Limiter, BelowThresholdTheOutputIsTheInputDelayedBy256FramesBitForBit) {
    Start(2);
    const size_t frames = 5000;
    std::vector<std::vector<float>> in = {dsptest::Noise(frames, 1, 0.9f),
                                          dsptest::Noise(frames, 2, 0.9f)};
    auto out = in;
    std::mt19937 generator(3);
    std::uniform_int_distribution<int> size(1, 300);
    std::vector<int> calls;
    for (int i = 0; i < 100; i++) {
        calls.push_back(size(generator));
    }
    Run(out, calls);
    for (int c = 0; c < 2; c++) {
        for (size_t n = 0; n < 256; n++) {
            ASSERT_EQ(out[c][n], 0.0f) << "channel " << c << " frame " << n;
        }
        for (size_t n = 256; n < frames; n++) {
            ASSERT_EQ(out[c][n], in[c][n - 256]) << "channel " << c << " frame " << n;
        }
    }
}

TEST_F(Limiter, ABurstNeverExceedsTheThreshold) {
    const float threshold = 0.5f;
    Start(2, 1.0f, threshold);
    const size_t frames = 128 * 120;
    std::vector<std::vector<float>> planes(2, std::vector<float>(frames, 0.0f));
    auto noise = dsptest::Noise(frames, 7, 1.0f);
    // Silence, then full-scale bursts of different lengths and levels on one channel.
    for (size_t n = 0; n < frames; n++) {
        size_t block = n / 128;
        if ((block >= 10 && block < 11) || (block >= 40 && block < 60) || block >= 100) {
            planes[1][n] = noise[n] * (block >= 100 ? 4.0f : 1.0f);
            planes[0][n] = 0.3f * noise[frames - 1 - n];
        }
    }
    auto in = planes;
    Run(planes, {77, 128, 500, 3});
    float peak = 0.0f;
    for (int c = 0; c < 2; c++) {
        for (size_t n = 0; n < frames; n++) {
            peak = std::max(peak, std::fabs(planes[c][n]));
            ASSERT_LE(std::fabs(planes[c][n]), threshold * (1.0f + 1e-6f))
                << "channel " << c << " frame " << n;
        }
    }
    EXPECT_GT(peak, 0.45f) << "the limiter should reach the threshold, not squash below it";
}

TEST_F(Limiter, TheGainFallsBeforeALoudBlockHoldsFor20BlocksThenRisesByAnEightiethOfTheGap) {
    Start(1);
    // Clear armed the ramp flag; a first quiet block settles at the ceiling.
    RunBlock(0.1f);
    EXPECT_FLOAT_EQ(m_limiter->GetGain(0), 1.0f);
    RunBlock(4.0f);
    // The loud block's peak is seen one block ahead: the gain falls to 1/4 during the
    // block before it.
    EXPECT_FLOAT_EQ(m_limiter->GetTarget(0), 0.25f);
    EXPECT_FLOAT_EQ(m_limiter->GetGain(0), 0.25f);
    // Held over the loud block and the 19 after it.
    for (int k = 1; k < 20; k++) {
        RunBlock(0.1f);
        EXPECT_FLOAT_EQ(m_limiter->GetGain(0), 0.25f) << "block " << k << " after the burst";
        EXPECT_FLOAT_EQ(m_limiter->GetHeldPeak(0), 4.0f);
    }
    // Then the rise: each block closes 1/80 of the gap to the ceiling.
    float gain = m_limiter->GetGain(0);
    for (int k = 0; k < 30; k++) {
        RunBlock(0.1f);
        float expected = gain + (1.0f - gain) / 80.0f;
        EXPECT_NEAR(m_limiter->GetGain(0), expected, 1e-5) << "rising block " << k;
        gain = m_limiter->GetGain(0);
    }
    // A setting change arms the ramp flags: the next rise completes in one block.
    m_limiter->SetThreshold(1.0f);
    RunBlock(0.1f);
    EXPECT_FLOAT_EQ(m_limiter->GetGain(0), 1.0f);
}

TEST_F(Limiter, ThePeakHoldNeverReadsAStaleSlotFrom200BlocksEarlier) {
    Start(1);
    RunBlock(0.1f);
    RunBlock(2.0f);
    float previous = 0.0f;
    for (int k = 0; k < 420; k++) {
        RunBlock(0.1f);
        if (k >= 20) {
            EXPECT_GE(m_limiter->GetGain(0), previous) << "gain fell again " << k << " blocks on";
            EXPECT_FLOAT_EQ(m_limiter->GetHeldPeak(0), 0.1f) << k << " blocks on";
        }
        previous = m_limiter->GetGain(0);
    }
}

// Within the block where the gain falls, sample i is scaled by g - i (g - target) / 128,
// never below the target, bit for bit as that sum gives it: the ramp is one whole block
// of the output of a steady input.
TEST_F(Limiter, AFallingGainRampsSampleBySampleToTheTarget) {
    Start(1);
    const float level = 0.1f;
    std::vector<float> output;
    float before = 0.0f;
    float after = 0.0f;
    for (int k = 0; k < 8; k++) {
        float gain = m_limiter->GetGain(0);
        std::vector<float> block = RunBlock(k == 4 ? 4.0f : level);
        if (m_limiter->GetGain(0) < gain) {
            before = gain;
            after = m_limiter->GetGain(0);
        }
        output.insert(output.end(), block.begin(), block.end());
    }
    ASSERT_FLOAT_EQ(before, 1.0f) << "the gain never fell";
    ASSERT_FLOAT_EQ(after, 0.25f);
    const float step = (before - after) / 128.0f;
    std::vector<float> ramp(128);
    for (int i = 0; i < 128; i++) {
        float gain = before - step * static_cast<float>(i);
        ramp[i] = (gain > after ? gain : after) * level;
    }
    bool found = false;
    for (size_t at = 0; at + 128 <= output.size() && !found; at += 128) {
        found = std::equal(ramp.begin(), ramp.end(), output.begin() + at);
    }
    EXPECT_TRUE(found) << "no block of the output is the ramp from " << before << " to " << after;
}

// The hold reads the newest 20 slots of the 200-slot ring, which run past its start for
// the first 19 slots: a loud block every 23 (23 and 200 share no factor) falls on every
// slot in turn, and each is held for the 19 blocks after it wherever it lies.
TEST_F(Limiter, TheHoldReadsAcrossTheRingsStart) {
    Start(1);
    RunBlock(0.1f);
    for (int burst = 0; burst < 200; burst++) {
        RunBlock(4.0f);
        for (int quiet = 0; quiet < 22; quiet++) {
            RunBlock(0.1f);
            if (quiet < 19) {
                ASSERT_FLOAT_EQ(m_limiter->GetHeldPeak(0), 4.0f)
                    << quiet << " blocks after burst " << burst;
            } else if (quiet > 19) {
                ASSERT_FLOAT_EQ(m_limiter->GetHeldPeak(0), 0.1f)
                    << quiet << " blocks after burst " << burst;
            }
        }
    }
}

TEST_F(Limiter, ALoudChannelLowersEveryChannelsGain) {
    Start(3, 1.0f, 1.0f);
    const size_t frames = 128 * 6;
    std::vector<std::vector<float>> planes(3, std::vector<float>(frames, 0.2f));
    for (size_t n = 128 * 3; n < 128 * 4; n++) {
        planes[2][n] = 2.0f;
    }
    Run(planes, {128});
    for (int c = 0; c < 3; c++) {
        EXPECT_FLOAT_EQ(m_limiter->GetGain(c), 0.5f) << "channel " << c;
    }
    // The quiet channels come out at the shared gain while the burst is played.
    EXPECT_FLOAT_EQ(planes[0][128 * 5 + 10], 0.2f * 0.5f);
    EXPECT_FLOAT_EQ(planes[2][128 * 5 + 10], 2.0f * 0.5f);
}

TEST_F(Limiter, ClearSilencesTheDelayButKeepsTheGains) {
    Start(1);
    std::vector<std::vector<float>> planes(1, std::vector<float>(128 * 4, 3.0f));
    Run(planes, {128});
    float gain = m_limiter->GetGain(0);
    EXPECT_LT(gain, 0.5f);
    m_limiter->Flush();
    EXPECT_FLOAT_EQ(m_limiter->GetGain(0), gain);
    std::vector<std::vector<float>> quiet(1, std::vector<float>(300, 0.25f));
    Run(quiet, {300});
    for (size_t n = 0; n < 256; n++) {
        ASSERT_EQ(quiet[0][n], 0.0f) << n;
    }
    EXPECT_NE(quiet[0][299], 0.0f);
}

// Channels the caller says hold +0.0 only are left out while they have held nothing
// else since the last clear; everything that comes out, and every gain, target and held
// peak, is what a limiter told nothing gives, bit for bit: loud noise on the others, a
// told channel that turns loud and later silent again, a clear, a format of fewer
// channels and back, calls of every size, and a ceiling that makes a silent channel's
// ramp give NaN.
TEST(LimiterSilentChannels, ComeOutAndStayAsTheFullRunLeavesThem) {
    struct Step {
        int frames;   // of this stretch, in calls of random size
        ULONG loud;   // channels that carry noise in it (the rest hold +0.0)
        ULONG told;   // the silent mask the caller gives
        int channels; // the format from this stretch on
        bool clear;   // Clear before the stretch
    };
    const ULONG kFolded = 0xFC; // channels 2 to 7, as a down-mix to stereo leaves them
    const Step steps[] = {
        {128 * 30, 0x03, kFolded, 8, false},
        {128 * 5, 0x23, kFolded & ~0x20u, 8, false}, // channel 5 turns loud
        {128 * 30, 0x03, kFolded, 8, false},         // silent again, but not quiet
        {128 * 12, 0x03, kFolded, 8, true},          // quiet again after a clear
        {128 * 4, 0x03, 0x00, 8, false},             // told nothing
        {128 * 6, 0x03, kFolded, 2, false},
        {128 * 20, 0x03, kFolded, 8, false},
        {128 * 30, 0x00, 0xFF, 8, false}, // nothing held: an endless ceiling gives NaN
        {128 * 8, 0x03, kFolded, 8, false},
    };
    for (float ceiling : {0.7f, 1.0f, INFINITY}) {
        SCOPED_TRACE("ceiling " + std::to_string(ceiling));
        std::unique_ptr<CDspLimiter, LimiterDeleter> full(new (NonPagedPoolNx, 'SBSU')
                                                              CDspLimiter());
        std::unique_ptr<CDspLimiter, LimiterDeleter> told(new (NonPagedPoolNx, 'SBSU')
                                                              CDspLimiter());
        for (CDspLimiter* limiter : {full.get(), told.get()}) {
            limiter->Init();
            ASSERT_EQ(limiter->Allocate(), 1);
            limiter->SetMode(0);
            limiter->SetCeiling(ceiling);
            limiter->SetThreshold(1.0f);
        }
        std::mt19937 generator(11);
        std::uniform_int_distribution<int> size(1, 600);
        uint32_t seed = 1;
        size_t at = 0;
        int channels = 0;
        for (const Step& step : steps) {
            // A new format clears too: only where the count changes.
            WAVEFORMATEXTENSIBLE format = FloatFormat(step.channels);
            for (CDspLimiter* limiter : {full.get(), told.get()}) {
                if (step.clear) {
                    limiter->Clear();
                }
                if (step.channels != channels) {
                    limiter->SetFormat(&format);
                }
            }
            channels = step.channels;
            for (int done = 0; done < step.frames;) {
                int n = std::min(size(generator), step.frames - done);
                std::vector<std::vector<float>> a(8), b;
                for (int c = 0; c < 8; c++) {
                    a[c] = (step.loud >> c) & 1 ? dsptest::Noise(n, seed++, 3.0f)
                                                : std::vector<float>(n, 0.0f);
                }
                b = a;
                std::vector<float*> pa, pb;
                for (int c = 0; c < 8; c++) {
                    pa.push_back(a[c].data());
                    pb.push_back(b[c].data());
                }
                full->Process(pa.data(), n);
                told->Process(pb.data(), n, step.told);
                for (int c = 0; c < 8; c++) {
                    ASSERT_EQ(std::memcmp(a[c].data(), b[c].data(), n * sizeof(float)), 0)
                        << "channel " << c << " differs in frames " << at << " to " << at + n;
                    float fg = full->GetGain(c), tg = told->GetGain(c);
                    float ft = full->GetTarget(c), tt = told->GetTarget(c);
                    float fh = full->GetHeldPeak(c), th = told->GetHeldPeak(c);
                    ASSERT_EQ(std::memcmp(&fg, &tg, sizeof(float)), 0) << "gain of " << c;
                    ASSERT_EQ(std::memcmp(&ft, &tt, sizeof(float)), 0) << "target of " << c;
                    ASSERT_EQ(std::memcmp(&fh, &th, sizeof(float)), 0) << "peak of " << c;
                }
                done += n;
                at += n;
            }
        }
    }
}

TEST_F(Limiter, UnusableCallsPassTheAudioThroughUntouched) {
    Start(2);
    std::vector<float> left(256, 0.75f), right(256, -0.75f);
    float* planes[2] = {left.data(), right.data()};

    m_limiter->Process(planes, 0);
    m_limiter->Process(planes, -5);
    m_limiter->Process(nullptr, 256);
    float* withNull[2] = {left.data(), nullptr};
    m_limiter->Process(withNull, 256);
    EXPECT_EQ(left[0], 0.75f);

    WAVEFORMATEXTENSIBLE nine = FloatFormat(9);
    m_limiter->SetFormat(&nine);
    std::vector<std::vector<float>> many(9, std::vector<float>(256, 0.5f));
    std::vector<float*> pointers;
    for (auto& p : many) {
        pointers.push_back(p.data());
    }
    m_limiter->Process(pointers.data(), 256);
    for (auto& p : many) {
        EXPECT_EQ(p[0], 0.5f);
        EXPECT_EQ(p[255], 0.5f);
    }

    WAVEFORMATEXTENSIBLE two = FloatFormat(2);
    m_limiter->SetFormat(&two);
    m_limiter->FreeBuffers();
    EXPECT_FALSE(m_limiter->IsAllocated());
    EXPECT_EQ(host::Pool::LiveCount(DSP_LIMITER_BUFFER_TAG), 0u);
    m_limiter->Process(planes, 256);
    EXPECT_EQ(left[100], 0.75f);
    EXPECT_EQ(right[100], -0.75f);
    m_limiter->Clear(); // nothing to clear, and nothing breaks
}

TEST_F(Limiter, BuffersUseTheirTagAndProcessingAllocatesNothing) {
    const ULONG tag = host::Pool::Tag("DSPs");
    ASSERT_EQ(tag, static_cast<ULONG>(DSP_LIMITER_BUFFER_TAG));
    Start(8);
    EXPECT_EQ(host::Pool::LiveCount(tag), 16u);
    EXPECT_EQ(m_limiter->Allocate(), 1);
    EXPECT_EQ(host::Pool::LiveCount(tag), 16u);
    std::vector<std::vector<float>> planes(8, dsptest::Noise(2000, 5, 2.0f));
    uint64_t mark = host::Pool::Mark();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Run(planes, {480});
    WAVEFORMATEXTENSIBLE format = FloatFormat(8);
    m_limiter->SetFormat(&format);
    m_limiter->Clear();
    KeLowerIrql(old);
    EXPECT_EQ(host::Pool::Mark(), mark);
}

TEST(LimiterAllocation, AFailedAllocateLeavesWhatItGotForFreeBuffersAndCanBeRetried) {
    CDspLimiter* limiter = new (NonPagedPoolNx, 'SBSU') CDspLimiter();
    ASSERT_NE(limiter, nullptr);
    limiter->Init();
    host::Pool::FailNthAllocation(7);
    EXPECT_EQ(limiter->Allocate(), 0);
    host::Pool::ClearFailures();
    size_t kept = host::Pool::LiveCount(DSP_LIMITER_BUFFER_TAG);
    EXPECT_GE(kept, 6u);
    EXPECT_LT(kept, 16u);
    EXPECT_EQ(limiter->Allocate(), 1);
    EXPECT_EQ(host::Pool::LiveCount(DSP_LIMITER_BUFFER_TAG), 16u);
    limiter->FreeBuffers();
    EXPECT_EQ(host::Pool::LiveCount(DSP_LIMITER_BUFFER_TAG), 0u);
    delete limiter;
}

} // namespace
