// The virtualiser's frame and effect: rates and blocks, the frame against its parts run
// by hand (converters, filter, one block of lag), the refused formats and the fold-down
// they fall back to, the parameter mapping, and the audio pass at DISPATCH_LEVEL.
#include "common/QSH/HeadphoneEffect.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace headphone_effect_tests {

constexpr int N = HEADPHONEFIR_N;
using Channels = std::vector<std::vector<float>>;

// Gives each channel its own seed, seed + 31 k, so that channels differ from one another while
// each run repeats the same noise.
Channels RandomChannels(int count, size_t frames, uint32_t seed, float scale = 0.5f) {
    Channels c;
    for (int k = 0; k < count; k++) {
        c.push_back(dsptest::Noise(frames, seed + 31 * k, scale));
    }
    return c;
}

// Returns one pointer per channel, each advanced by offset frames, so a transfer can start in the
// middle of the buffers and be processed in place. The pointers stop being valid if a channel
// vector is resized.
std::vector<float*> Pointers(Channels& c, size_t offset = 0) {
    std::vector<float*> p;
    for (auto& v : c) {
        p.push_back(v.data() + offset);
    }
    return p;
}

// Describes interleaved 32-bit float audio with 4 bytes per channel in each frame. For example, 6
// channels at 48000 Hz give nBlockAlign 24 and nAvgBytesPerSec 1,152,000. Every other field stays
// zero.
WAVEFORMATEXTENSIBLE Format(int channels, int rate) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    f.Format.nChannels = static_cast<WORD>(channels);
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = static_cast<WORD>(4 * channels);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

// Frees what CHeadphoneApp::Create returns with a plain delete, so that AppPtr can own it.
struct AppDeleter {
    void operator()(CHeadphoneApp* app) const { delete app; }
};
using AppPtr = std::unique_ptr<CHeadphoneApp, AppDeleter>;

// An empty subclass that is built as the hand-run reference filter, next to the frame's own
// filter.
class TestFir : public CHeadphoneFir {};

// Keeps the filter bank alive across the suite: each engine only takes a reference.
class QshFrame : public testing::Test {
protected:
    // Acquired once for the whole suite and released in TearDownTestSuite, so that the engines
    // built in each test find the bank already built.
    static void SetUpTestSuite() { s_bank = CHeadphoneFilterBank::Acquire(); }
    static void TearDownTestSuite() {
        CHeadphoneFilterBank::Release(s_bank);
        s_bank = nullptr;
    }
    static CHeadphoneFilterBank* s_bank;
};
CHeadphoneFilterBank* QshFrame::s_bank = nullptr;

// ----------------------------------------------------------------- the frame

TEST_F(QshFrame, RatesGiveTheirDirectionFactorAndBlockOrAreRefused) {
    // Each row gives the result SetFormat should return and, for an accepted rate, the conversion
    // direction, factor and block. The factor is not the bare rate ratio: 32000 Hz converts up
    // with factor 1 and block 512. 22050 Hz uses factor 2 and block 256, and 11025 Hz uses factor
    // 4 and block 128. Above the internal rate, 96000 Hz uses factor 2 and block 1024. A refused
    // rate expects zeros in every field.
    struct Case {
        int rate;
        LONG result, direction, factor, block;
    } cases[] = {
        {44100, 1, 0, 1, 512},  {48000, 1, 1, 1, 512},  {88200, 1, 1, 2, 1024},
        {96000, 1, 1, 2, 1024}, {32000, 1, -1, 1, 512}, {22050, 1, -1, 2, 256},
        {16000, 1, -1, 2, 256}, {11025, 1, -1, 4, 128}, {176400, 0, 0, 0, 0},
        {192000, 0, 0, 0, 0},   {132300, 0, 0, 0, 0},   {12000, 0, 0, 0, 0},
        {8000, 0, 0, 0, 0},     {0, 0, 0, 0, 0},        {-48000, 0, 0, 0, 0},
    };
    AppPtr app(CHeadphoneApp::Create());
    ASSERT_NE(app, nullptr);
    // These are the defaults before any SetFormat call.
    EXPECT_EQ(app->GetStreamRate(), 44100);
    EXPECT_EQ(app->GetInChannels(), 6);
    EXPECT_EQ(app->GetOutChannels(), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        // The rows run in order on one app, so a refused rate must also clear the readiness that
        // an earlier accepted rate set.
        EXPECT_EQ(app->SetFormat(c.rate, 8, 2, 256), c.result);
        EXPECT_EQ(app->IsReady(), c.result == 1);
        if (c.result == 1) {
            EXPECT_EQ(app->GetDirection(), c.direction);
            EXPECT_EQ(app->GetSrcFactor(), c.factor);
            EXPECT_EQ(app->GetRealDataLen(), c.block);
            // A converter exists exactly when the rate needs a conversion, that is, when the
            // direction is not 0.
            EXPECT_EQ(app->GetConverter(0) != nullptr, c.direction != 0);
        }
    }
    // Nine inputs are refused. So are three outputs, because each output shares a converter with
    // an input channel.
    EXPECT_EQ(app->SetFormat(48000, 9, 2, 256), 0);
    EXPECT_EQ(app->SetFormat(48000, 2, 3, 256), 0) << "more outputs than converters";
}

// The frame at three rates against its parts run by hand: each input block through its
// channel's downward (or upward) converter, the filter, each output through the upward
// (or downward) converter, one block later. Six channels in an eight-input frame: the
// last two read as silence.
TEST_F(QshFrame, FrameIsItsConvertersAndFilterRunBlockByBlockOneBlockLate) {
    // These three rates cover no conversion, conversion down, and conversion up.
    for (int rate : {44100, 96000, 22050}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        AppPtr app(CHeadphoneApp::Create());
        ASSERT_EQ(app->SetFormat(rate, 8, 2, 256), 1);
        // The app's filter and the hand-run filter get the same room, angle and crosstalk angle,
        // so both render the same way.
        app->GetFir().SetRoomAngle(0, 35);
        app->GetFir().SetCtcAngle(15);
        std::unique_ptr<TestFir> fir(new (NonPagedPoolNx, QSH_POOL_TAG) TestFir());
        ASSERT_TRUE(fir->Init());
        fir->SetRoomAngle(0, 35);
        fir->SetCtcAngle(15);
        std::vector<std::unique_ptr<CSrc>> src;
        for (int c = 0; c < 8; c++) {
            // There is one converter per input channel. Converters 0 and 1 also carry the two
            // outputs in the opposite direction, just as the frame's converters do.
            src.emplace_back(new (NonPagedPoolNx, QSH_POOL_TAG) CSrc(44100, rate, 1));
            ASSERT_TRUE(src.back()->Init());
        }
        const int block = app->GetRealDataLen();
        const int blocks = 6;
        // The input spans six blocks. Output lags by one block, so only the first five blocks
        // produce output inside the buffer.
        Channels in = RandomChannels(6, static_cast<size_t>(block) * blocks, 3);

        // The frame, in transfers of uneven sizes, in place on copies.
        Channels work = in;
        // Seeding with the rate makes the transfer sizes repeatable. Sizes from 1 to 700 frames
        // straddle block boundaries, so the frame has to gather blocks across transfers.
        std::mt19937 generator(rate);
        std::uniform_int_distribution<int> size(1, 700);
        for (size_t at = 0; at < work[0].size();) {
            LONG n = static_cast<LONG>(std::min<size_t>(size(generator), work[0].size() - at));
            auto p = Pointers(work, at);
            // The same pointers serve as output and input, so the frame works in place. It writes
            // the first two channels and reads all six.
            app->ProcessStream(p.data(), 2, p.data(), 6, n);
            at += n;
        }

        // By hand.
        Channels expected(2, std::vector<float>(work[0].size(), 0.0f));
        std::vector<std::vector<float>> frame(8, std::vector<float>(block));
        std::vector<std::vector<float>> internal(8, std::vector<float>(N));
        std::vector<std::vector<float>> ears(2, std::vector<float>(N));
        // Block b's output lands in block b + 1, so the last input block has nowhere to go, and
        // output block 0 stays zero.
        for (int b = 0; b + 1 < blocks; b++) {
            for (int c = 0; c < 8; c++) {
                for (int i = 0; i < block; i++) {
                    // Each live input sample gets the same 1e-10 offset that the frame adds,
                    // because the comparison below is exact. Channels 6 and 7, which do not exist
                    // in the stream, stay at plain zero.
                    frame[c][i] = c < 6 ? 1e-10f + in[c][b * block + i] : 0.0f;
                }
                // The input is converted the opposite way to the output: down above 44100 Hz and
                // up below it. At 44100 Hz the block is copied unchanged.
                if (rate > 44100) {
                    src[c]->Down(internal[c].data(), frame[c].data(), block);
                } else if (rate < 44100) {
                    src[c]->Up(internal[c].data(), frame[c].data(), block);
                } else {
                    internal[c] = frame[c];
                }
            }
            std::vector<float*> ip;
            for (auto& v : internal) {
                ip.push_back(v.data());
            }
            float* ep[2] = {ears[0].data(), ears[1].data()};
            // The filter renders N internal-rate frames from all eight internal channels into the
            // two ears.
            fir->Process(ep, 2, ip.data(), 8, N);
            for (int e = 0; e < 2; e++) {
                float* out = expected[e].data() + (b + 1) * block;
                // Here the ears go back up when the stream rate is above 44100 Hz and back down
                // when it is below.
                if (rate > 44100) {
                    src[e]->Up(out, ears[e].data(), N);
                } else if (rate < 44100) {
                    src[e]->Down(out, ears[e].data(), N);
                } else {
                    std::copy(ears[e].begin(), ears[e].end(), out);
                }
            }
        }
        // The comparison is exact, not toleranced, so the frame must do the same float operations
        // in the same order as the steps above.
        EXPECT_EQ(work[0], expected[0]);
        EXPECT_EQ(work[1], expected[1]);
        // Channels 2 to 5 are only read, so working in place must leave them exactly as they were.
        for (int c = 2; c < 6; c++) {
            EXPECT_EQ(work[c], in[c]) << "channel " << c << " is not an output";
        }
    }
}

// ----------------------------------------------------------------- the effect

struct EffectDeleter {
    // Lets EffectPtr free effects that were allocated from the pool with placement new.
    void operator()(CHeadphoneEffect* e) const { delete e; }
};
using EffectPtr = std::unique_ptr<CHeadphoneEffect, EffectDeleter>;

// Uses EXPECT rather than ASSERT because the helper returns a value. A null engine here fails the
// test but still returns the effect.
EffectPtr NewEffect() {
    EffectPtr e(new (NonPagedPoolNx, QSH_POOL_TAG) CHeadphoneEffect());
    EXPECT_NE(e, nullptr);
    EXPECT_NE(e->GetEngine(), nullptr);
    return e;
}

// The effect is never enabled here, so a six-channel format is folded down and a stereo format
// passes through.
TEST_F(QshFrame, DisabledEffectFoldsSixChannelsDownAtHalfScaleAndLeavesStereoAlone) {
    EffectPtr effect = NewEffect();
    WAVEFORMATEXTENSIBLE six = Format(6, 48000);
    ASSERT_EQ(effect->SetFormat(&six), 1);
    Channels in = RandomChannels(6, 1000, 1);
    Channels work = in;
    auto p = Pointers(work);
    effect->Process(p.data(), 1000);
    for (size_t i = 0; i < 1000; i++) {
        // The fold-down adds the centre at 0.707, one front channel, channel 3 and one surround
        // channel, then halves the sum. With every channel at 1, each ear gets (0.707 + 3) * 0.5 =
        // 1.8535.
        float left = (0.707f * in[2][i] + in[0][i] + in[3][i] + in[4][i]) * 0.5f;
        float right = (0.707f * in[2][i] + in[1][i] + in[3][i] + in[5][i]) * 0.5f;
        ASSERT_NEAR(work[0][i], left, 1e-6f) << i;
        ASSERT_NEAR(work[1][i], right, 1e-6f) << i;
    }
    WAVEFORMATEXTENSIBLE two = Format(2, 48000);
    ASSERT_EQ(effect->SetFormat(&two), 1);
    Channels stereo = RandomChannels(2, 1000, 2);
    Channels copy = stereo;
    auto q = Pointers(copy);
    effect->Process(q.data(), 1000);
    // Stereo must come out bit for bit as it went in.
    EXPECT_EQ(copy, stereo);
}

TEST_F(QshFrame, EnabledEffectRendersEveryChannelIntoTheFirstTwoOneBlockLate) {
    EffectPtr effect = NewEffect();
    WAVEFORMATEXTENSIBLE eight = Format(8, 48000);
    ASSERT_EQ(effect->SetFormat(&eight), 1);
    effect->SetEnable(1);
    // Only a back channel carries sound: a fold-down would lose nothing, a rendering
    // starts one block (512 frames) late.
    Channels work(8, std::vector<float>(4 * N, 0.0f));
    // Only channel 7 carries noise. The left output can then come only from the rendering path.
    work[7] = dsptest::Noise(4 * N, 4, 0.5f);
    Channels original = work;
    // Transfers of 48 frames do not line up with the block, so the effect must assemble blocks
    // across calls.
    for (size_t at = 0; at < 4 * N; at += 48) {
        auto p = Pointers(work, at);
        effect->Process(p.data(), static_cast<LONG>(std::min<size_t>(48, 4 * N - at)));
    }
    auto peak = [](const std::vector<float>& x, size_t begin, size_t end) {
        float m = 0.0f;
        for (size_t i = begin; i < end; i++) {
            m = std::max(m, std::fabs(x[i]));
        }
        return m;
    };
    // The left ear stays exactly silent for the first block, which shows the one-block lag. After
    // that, both ears carry the back channel above 0.01.
    EXPECT_EQ(peak(work[0], 0, N), 0.0f);
    EXPECT_GT(peak(work[0], N, 4 * N), 0.01f);
    EXPECT_GT(peak(work[1], N, 4 * N), 0.01f);
    // Only the first two channels are outputs. The other six must be left as they were.
    for (int c = 2; c < 8; c++) {
        EXPECT_EQ(work[c], original[c]) << "channel " << c;
    }
}

TEST_F(QshFrame, RefusedFormatsFoldDownEvenWhenEnabled) {
    // These rates are the ones the frame table refuses. The effect is enabled before SetFormat,
    // yet it must still fall back to the fold-down.
    for (int rate : {176400, 192000, 8000}) {
        EffectPtr effect = NewEffect();
        effect->SetEnable(1);
        WAVEFORMATEXTENSIBLE six = Format(6, rate);
        EXPECT_EQ(effect->SetFormat(&six), 0) << rate;
        Channels in = RandomChannels(6, 4 * N, 5);
        Channels work = in;
        auto p = Pointers(work);
        effect->Process(p.data(), 4 * N);
        // Sample 100 is already folded, with no block of lag, because the fold-down runs without a
        // delay.
        EXPECT_NEAR(work[0][100], (0.707f * in[2][100] + in[0][100] + in[3][100] + in[4][100]) / 2,
                    1e-6f)
            << rate;
    }
    EffectPtr effect = NewEffect();
    // A null format is refused with 0.
    EXPECT_EQ(effect->SetFormat(nullptr), 0);
}

TEST_F(QshFrame, WithoutAnEngineTheEffectFoldsDownAndRefusesFormats) {
    // Every allocation with the QSH tag now fails, so building the engine fails. The effect itself
    // uses a different tag and is still allocated.
    host::Pool::FailTag(QSH_POOL_TAG);
    EffectPtr effect(new (NonPagedPoolNx, 'tseT') CHeadphoneEffect());
    // Failures are cleared at once so that no later allocation in the suite is affected.
    host::Pool::ClearFailures();
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->GetEngine(), nullptr);
    WAVEFORMATEXTENSIBLE six = Format(6, 48000);
    // The result is -1, not 0, which tells "no engine" apart from a refused format.
    EXPECT_EQ(effect->SetFormat(&six), -1);
    // The setters must accept these calls even though there is no filter behind them.
    effect->SetEnable(1);
    effect->SetRoomSize(0);
    effect->SetSpeakerMode(1);
    Channels in = RandomChannels(8, 100, 6);
    Channels work = in;
    auto p = Pointers(work);
    effect->Process(p.data(), 100);
    // The right ear also gets channel 7, so with no accepted format the fold-down covers all eight
    // channels in the buffer.
    EXPECT_NEAR(work[1][7], (0.707f * in[2][7] + in[1][7] + in[3][7] + in[5][7] + in[7][7]) / 2,
                1e-6f);
}

// Indices 0 to 3 give 24, 29, 34 and 39, plus 1 when the alternate set is chosen. Some codes map
// to their pair's code picked by the alternate flag: for example, 40 with flag 0 gives 39, and 25
// with flag 0 gives 24. Code 31 is kept under either flag. Every other value in the table gives
// -1, including 24 with flag 1.
TEST(QshEffect, SpeakerAngleMapsIndicesAndCodesToTheFilterCodes) {
    struct Case {
        LONG alternate, angle, code;
    } cases[] = {{0, 0, 24},  {1, 0, 25},  {0, 1, 29},  {1, 1, 30},  {0, 2, 34},  {1, 2, 35},
                 {0, 3, 39},  {1, 3, 40},  {0, 25, 24}, {1, 25, 25}, {0, 40, 39}, {1, 35, 35},
                 {0, 31, 31}, {1, 31, 31}, {0, 7, -1},  {1, 24, -1}, {0, -1, -1}, {1, 4, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(CHeadphoneEffect::MapSpeakerAngle(c.alternate, c.angle), c.code)
            << "alternate " << c.alternate << ", angle " << c.angle;
    }
}

TEST_F(QshFrame, ParametersReachTheFilterOnlyInTheirOwnMode) {
    EffectPtr effect = NewEffect();
    // Holds the engine's own filter, so that each setter's effect can be read straight from it.
    CHeadphoneFir& fir = effect->GetEngine()->GetFir();
    // The defaults are what plays: room size 1 (room 2), angle 40 (code 39), no crosstalk
    // cancellation in headphone mode.
    EXPECT_EQ(fir.GetRoom(), 2);
    EXPECT_EQ(fir.GetAngle(), 39);
    EXPECT_EQ(fir.GetRequestedCtcAngle(), 0);

    // In headphone mode, room size 0 selects room 3, and angle index 2 with the alternate set
    // gives 34 + 1 = 35.
    effect->SetRoomSize(0);
    effect->SetAngle(2);
    effect->SetAlternateSet(1);
    EXPECT_EQ(fir.GetRoom(), 3);
    EXPECT_EQ(fir.GetAngle(), 35);
    // Speaker settings are stored but do not reach the filter until speaker mode is on.
    effect->SetSpeakerRoomSize(2);
    effect->SetSpeakerAngle(31);
    EXPECT_EQ(fir.GetRoom(), 3) << "a speaker setting in headphone mode";
    // Crosstalk index 3 reads back as 20 degrees. Headphone mode still asks the filter for no
    // cancellation.
    effect->SetCtcAngle(3);
    EXPECT_EQ(effect->GetCtcAngle(), 20);
    EXPECT_EQ(fir.GetRequestedCtcAngle(), 0);

    // Turning speaker mode on applies the stored speaker settings: room size 2 gives room 1, code
    // 31 is kept, and the stored 20-degree canceller is requested.
    effect->SetSpeakerMode(1);
    EXPECT_EQ(fir.GetRoom(), 1);
    EXPECT_EQ(fir.GetAngle(), 31);
    EXPECT_EQ(fir.GetRequestedCtcAngle(), 20);
    effect->SetCtcAngle(4);
    EXPECT_EQ(fir.GetRequestedCtcAngle(), 30);
    // A value past the index range, here 45, is taken as degrees as it stands.
    effect->SetCtcAngle(45);
    EXPECT_EQ(effect->GetCtcAngle(), 45);
    EXPECT_EQ(fir.GetRequestedCtcAngle(), 45);
    // Room size 2 is stored as a headphone setting and shows up only when headphone mode returns.
    effect->SetRoomSize(2);
    EXPECT_EQ(fir.GetRoom(), 1) << "a headphone setting in speaker mode";

    // Going back to headphone mode brings back the stored headphone values: room size 2 gives room
    // 1, the code is 35 again, and crosstalk cancellation is off. The speaker alternate set was
    // never set, so it stays 0.
    effect->SetSpeakerMode(0);
    EXPECT_EQ(fir.GetRoom(), 1);
    EXPECT_EQ(fir.GetAngle(), 35);
    EXPECT_EQ(fir.GetRequestedCtcAngle(), 0);
    EXPECT_EQ(effect->GetRoomSize(), 2);
    EXPECT_EQ(effect->GetAlternateSet(), 1);
    EXPECT_EQ(effect->GetSpeakerRoomSize(), 2);
    EXPECT_EQ(effect->GetSpeakerAlternateSet(), 0);
}

TEST_F(QshFrame, ProcessRunsAtDispatchLevelWithoutAllocatingAcrossSettingChanges) {
    EffectPtr effect = NewEffect();
    WAVEFORMATEXTENSIBLE eight = Format(8, 96000);
    ASSERT_EQ(effect->SetFormat(&eight), 1);
    effect->SetEnable(1);
    Channels work = RandomChannels(8, 96 * 100, 8);
    // Snapshots the pool counters for both tags and the overall mark. Each must be unchanged after
    // the audio pass, which shows that nothing was allocated or freed.
    const uint64_t qshp = host::Pool::TotalCount(QSH_POOL_TAG);
    const uint64_t hfir = host::Pool::TotalCount(QSH_FIR_POOL_TAG);
    const uint64_t mark = host::Pool::Mark();
    KIRQL old;
    // Raising the IRQL to DISPATCH_LEVEL here makes every call below run as it would in the audio
    // path.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The loop makes 100 transfers of 96 frames. Settings change at transfers 20, 50 and 60,
    // between calls to Process.
    for (size_t at = 0, k = 0; at < work[0].size(); at += 96, k++) {
        if (k == 20) {
            effect->SetAngle(1);
            effect->SetSpeakerMode(1);
        }
        if (k == 50) {
            effect->SetCtcAngle(0);
            effect->SetEnable(0);
        }
        if (k == 60) {
            effect->SetEnable(1);
        }
        auto p = Pointers(work, at);
        effect->Process(p.data(), 96);
    }
    KeLowerIrql(old);
    EXPECT_EQ(host::Pool::TotalCount(QSH_POOL_TAG), qshp);
    EXPECT_EQ(host::Pool::TotalCount(QSH_FIR_POOL_TAG), hfir);
    EXPECT_EQ(host::Pool::Mark(), mark);
    // After SetCtcAngle(0) in speaker mode, the filter runs at 5 degrees, because index 0 maps to
    // the narrowest angle.
    EXPECT_EQ(effect->GetEngine()->GetFir().GetCtcAngle(), 5);
}

} // namespace headphone_effect_tests
