// CHeadphoneFir: the partitioned convolution against direct convolution of the same
// random tables, table selection by room and angle, the one faded block of a filter
// change, crosstalk cancellation against the 2x2 FIR matrix and its exact 255-sample
// delay when off, the guards, and the tables' models (head symmetry, interaural
// differences, the tails' decay, the canceller's shape).
#include "common/QSH/HeadphoneFir.h"
#include "common/dsp/DspMemory.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace headphone_fir_tests {

constexpr int N = HEADPHONEFIR_N;

// Makes PrepareFilters and ProcessBlock public so that the tests can load their own tables and
// render a block without the delay stage.
class TestFir : public CHeadphoneFir {
public:
    using CHeadphoneFir::PrepareFilters;
    using CHeadphoneFir::ProcessBlock;
};

using FirPtr = std::unique_ptr<TestFir>;

// Multichannel audio, one vector per channel.
using Channels = std::vector<std::vector<float>>;

// Each channel is seeded with seed + 17 k, which gives distinct channels that repeat from run to
// run.
Channels RandomChannels(int count, size_t frames, uint32_t seed, float scale = 0.5f) {
    Channels c;
    for (int k = 0; k < count; k++) {
        c.push_back(dsptest::Noise(frames, seed + 17 * k, scale));
    }
    return c;
}

// Builds the filter bank once for the whole suite, so that each test's filters only
// take a reference to it.
class HeadphoneFir : public testing::Test {
protected:
    // The bank is acquired once for the suite, so that each NewFir's Init only takes a reference
    // to it.
    static void SetUpTestSuite() { s_bank = CHeadphoneFilterBank::Acquire(); }
    static void TearDownTestSuite() {
        CHeadphoneFilterBank::Release(s_bank);
        s_bank = nullptr;
    }

    // Allocates from the pool with the QSH tag and initialises the filter. EXPECT lets the test go
    // on, so that it can report a null or failed filter.
    FirPtr NewFir() {
        FirPtr fir(new (NonPagedPoolNx, QSH_POOL_TAG) TestFir());
        EXPECT_NE(fir, nullptr);
        EXPECT_TRUE(fir->Init());
        return fir;
    }

    // Runs whole blocks through Process; `before` is called ahead of each block.
    template <typename Hook> Channels Run(CHeadphoneFir& fir, const Channels& in, Hook before) {
        // Only whole blocks are processed, and a trailing partial block is dropped. Each block
        // goes to Process with exactly N frames.
        const size_t blocks = in[0].size() / N;
        Channels out(2, std::vector<float>(blocks * N));
        for (size_t b = 0; b < blocks; b++) {
            before(b);
            std::vector<float*> inputs;
            for (const auto& c : in) {
                // Process takes non-const input pointers, so the const input channels are cast to
                // match.
                inputs.push_back(const_cast<float*>(c.data()) + b * N);
            }
            float* outputs[2] = {out[0].data() + b * N, out[1].data() + b * N};
            fir.Process(outputs, 2, inputs.data(), static_cast<LONG>(in.size()), N);
        }
        return out;
    }
    Channels Run(CHeadphoneFir& fir, const Channels& in) {
        return Run(fir, in, [](size_t) {});
    }

    static CHeadphoneFilterBank* s_bank;
};

CHeadphoneFilterBank* HeadphoneFir::s_bank = nullptr;

// y = 2 (sum over inputs of x_k * head filters + (sum of x_k) delayed 1024 * tail), in
// double, where the inputs are folded from the channels as the design says.
Channels DirectRendering(const Channels& ch, const std::vector<float>& head,
                         const std::vector<float>& tail, size_t tailLength) {
    // Stereo is used as two inputs. Six or eight channels become five inputs: left plus channel 3,
    // right plus channel 3, centre, and the two surrounds. With eight channels, each surround
    // mixes 0.95 of its own side, 0.312 of the other side and one back channel.
    const size_t frames = ch[0].size();
    std::vector<std::vector<double>> x;
    if (ch.size() == 2) {
        x = {std::vector<double>(ch[0].begin(), ch[0].end()),
             std::vector<double>(ch[1].begin(), ch[1].end())};
    } else {
        x.assign(5, std::vector<double>(frames));
        for (size_t n = 0; n < frames; n++) {
            double sl = ch[4][n], sr = ch[5][n];
            if (ch.size() == 8) {
                sl = 0.95f * ch[4][n] + 0.312f * ch[5][n] + ch[6][n];
                sr = 0.312f * ch[4][n] + 0.95f * ch[5][n] + ch[7][n];
            }
            x[0][n] = static_cast<double>(ch[0][n]) + ch[3][n];
            x[1][n] = static_cast<double>(ch[1][n]) + ch[3][n];
            x[2][n] = ch[2][n];
            x[3][n] = sl;
            x[4][n] = sr;
        }
    }
    // The sum of every input feeds the single tail that each ear shares.
    std::vector<double> sum(frames, 0.0);
    for (const auto& in : x) {
        for (size_t n = 0; n < frames; n++) {
            sum[n] += in[n];
        }
    }
    Channels out(2, std::vector<float>(frames));
    for (int ear = 0; ear < 2; ear++) {
        for (size_t n = 0; n < frames; n++) {
            double y = 0.0;
            for (size_t k = 0; k < x.size(); k++) {
                // The head table holds ten 1024-tap filters. The filter for input k and a given
                // ear is at index 2 k + ear.
                const float* h = head.data() + (2 * k + ear) * 1024;
                // Stopping at t <= n treats the signal as zero before it starts.
                for (size_t t = 0; t < 1024 && t <= n; t++) {
                    y += h[t] * x[k][n - t];
                }
            }
            const float* tl = tail.data() + ear * tailLength;
            // Each ear's tail of tailLength taps follows the other in the table. The tail starts
            // 1024 samples after the input sum, where the head filters end.
            for (size_t t = 0; t < tailLength && t + 1024 <= n; t++) {
                y += tl[t] * sum[n - 1024 - t];
            }
            out[ear][n] = static_cast<float>(2.0 * y);
        }
    }
    return out;
}

// ----------------------------------------------------------------- the convolution

TEST_F(HeadphoneFir, PartitionedConvolutionMatchesDirectConvolutionOfTheSameTables) {
    struct Case {
        int channels;
        int tailLength;
    } cases[] = {{2, 3072}, {6, 5120}, {8, 7168}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        FirPtr fir = NewFir();
        auto head = dsptest::Noise(10 * 1024, 3, 0.02f);
        auto tail = dsptest::Noise(2 * c.tailLength, 4, 0.004f);
        // Loads test tables in the bank's layout: ten head filters of 1024 taps and two tails of
        // the case's length.
        ASSERT_TRUE(fir->PrepareFilters(head.data(), 10, 1024, tail.data(), 2, c.tailLength));
        EXPECT_EQ(fir->GetTailPartitions(), c.tailLength / N);
        // Long enough for the tail's last partition to take part.
        const size_t frames = static_cast<size_t>(c.tailLength + 1024 + 2 * N);
        Channels in = RandomChannels(c.channels, frames, 9, 0.5f);
        Channels out = Run(*fir, in); // crosstalk off: delayed by 255
        Channels expected = DirectRendering(in, head, tail, c.tailLength);
        double worst = 0.0, peak = 0.0;
        for (int ear = 0; ear < 2; ear++) {
            // out[n + 255] is compared with expected[n], because with crosstalk cancellation off
            // the output trails the rendering by 255 samples.
            for (size_t n = 0; n + 255 < out[ear].size(); n++) {
                worst = std::max(
                    worst, static_cast<double>(std::fabs(out[ear][n + 255] - expected[ear][n])));
                peak = std::max(peak, std::fabs(static_cast<double>(expected[ear][n])));
            }
        }
        // The peak check keeps the tolerance meaningful, since it rules out a near-silent
        // rendering that would pass any bound.
        EXPECT_GT(peak, 0.5);
        EXPECT_LT(worst, 1e-5);
    }
}

TEST_F(HeadphoneFir, RefusedTablesLeaveTheFilterSilent) {
    FirPtr fir = NewFir();
    auto head = dsptest::Noise(10 * 1024, 3);
    auto tail = dsptest::Noise(2 * 7680, 4);
    struct Case {
        int headCount, headLength, tailCount, tailLength;
    } refused[] = {{5, 1024, 2, 3072},
                   {10, 512, 2, 3072},
                   {10, 1024, 1, 3072},
                   {10, 1024, 2, 3000},
                   {10, 1024, 2, 7680}};
    for (const Case& c : refused) {
        EXPECT_FALSE(fir->PrepareFilters(head.data(), c.headCount, c.headLength, tail.data(),
                                         c.tailCount, c.tailLength));
        // A refusal also drops the tables Init loaded, leaving -1 partitions on both sides.
        EXPECT_EQ(fir->GetHeadPartitions(), -1);
        EXPECT_EQ(fir->GetTailPartitions(), -1);
    }
    Channels out = Run(*fir, RandomChannels(6, 4 * N, 1));
    EXPECT_EQ(*std::max_element(out[0].begin(), out[0].end()), 0.0f);
    EXPECT_EQ(*std::min_element(out[1].begin(), out[1].end()), 0.0f);
}

// ----------------------------------------------------------------- settings

TEST_F(HeadphoneFir, RoomTypeAndAngleCodeSelectTheDocumentedTables) {
    struct Case {
        int type, code;
        // The type selects the room: 0 gives 3, 1 gives 2 and 2 gives 1. Any other type falls back
        // to room 2, and an unknown code falls back to 24. Tail partitions depend on room and
        // code: room 3 gives 14 and room 2 gives 6, except that code 35 in room 2 gives 10. Code
        // 31 gives 12 in every room.
        int room, loadedCode, tailParts;
    } cases[] = {
        {0, 40, 3, 40, 14}, {0, 24, 3, 24, 14}, {0, 31, 3, 31, 12}, {1, 29, 2, 29, 6},
        {1, 35, 2, 35, 10}, {1, 31, 2, 31, 12}, {2, 34, 1, 34, 6},  {2, 25, 1, 25, 6},
        {2, 31, 1, 31, 12}, {7, 39, 2, 39, 6},  {2, 33, 1, 24, 6},  {-1, 41, 2, 24, 6},
    };
    FirPtr fir = NewFir();
    // The defaults are room 1 and code 29, and the head spectra are the bank's own.
    EXPECT_EQ(fir->GetRoom(), 1);
    EXPECT_EQ(fir->GetAngle(), 29);
    EXPECT_EQ(fir->GetLoadedHeadSpectra(), s_bank->GetHeadSpectra(1, 29));
    Channels in = RandomChannels(6, N, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + ", code " + std::to_string(c.code));
        // SetRoomAngle returns 1 even for out-of-range values. The change stays pending until the
        // next Process loads it.
        EXPECT_EQ(fir->SetRoomAngle(c.type, c.code), 1);
        EXPECT_TRUE(fir->IsPending());
        Run(*fir, in);
        EXPECT_FALSE(fir->IsPending());
        EXPECT_EQ(fir->GetRoom(), c.room);
        EXPECT_EQ(fir->GetAngle(), c.loadedCode);
        // Every setting splits its 1024-tap head filters into two partitions.
        EXPECT_EQ(fir->GetHeadPartitions(), 2);
        EXPECT_EQ(fir->GetTailPartitions(), c.tailParts);
        EXPECT_EQ(fir->GetLoadedHeadSpectra(), s_bank->GetHeadSpectra(c.room, c.loadedCode));
    }
}

TEST_F(HeadphoneFir, AnAngleChangeGivesExactlyOneFadedBlock) {
    // A keeps the first filters, D takes the new ones before its first block, C changes
    // before block 5. With crosstalk cancellation off every output is its rendering 255
    // samples late.
    FirPtr a = NewFir(), c = NewFir(), d = NewFir();
    d->SetRoomAngle(0, 40);
    Channels in = RandomChannels(8, 10 * N, 5);
    Channels outA = Run(*a, in);
    Channels outD = Run(*d, in);
    // Filter C changes before block 5, while A keeps the old setting and D has the new one from
    // the start.
    Channels outC = Run(*c, in, [&](size_t b) {
        if (b == 5) {
            c->SetRoomAngle(0, 40);
        }
    });
    // Skips the 255-sample delay so that blocks line up with the filter's own processing blocks.
    auto rendered = [](const Channels& out, int ear, size_t block, size_t i) {
        return out[ear][block * N + i + 255];
    };
    for (int ear = 0; ear < 2; ear++) {
        // Block 9 is left out because its delayed samples would run past the buffer.
        for (size_t b = 0; b < 9; b++) {
            double fromOld = 0.0, fromNew = 0.0, fromFade = 0.0;
            for (size_t i = 0; i < N; i++) {
                float oldValue = rendered(outA, ear, b, i);
                float newValue = rendered(outD, ear, b, i);
                float value = rendered(outC, ear, b, i);
                // The old and new renderings are cross-faded linearly across one block. At i = 0
                // the output is fully old, and at i = N/2 it is half of each.
                float fade = (static_cast<float>(i) / N) * newValue +
                             (static_cast<float>(N - i) / N) * oldValue;
                fromOld = std::max(fromOld, std::fabs(static_cast<double>(value - oldValue)));
                fromNew = std::max(fromNew, std::fabs(static_cast<double>(value - newValue)));
                fromFade = std::max(fromFade, std::fabs(static_cast<double>(value - fade)));
            }
            SCOPED_TRACE("ear " + std::to_string(ear) + ", block " + std::to_string(b));
            // Blocks before 5 must match A exactly and blocks after 5 must match D exactly. The
            // new filters therefore apply to all the input that came before the change. Only block
            // 5 is the fade, and it differs from both outputs.
            if (b < 5) {
                EXPECT_EQ(fromOld, 0.0);
            } else if (b == 5) {
                EXPECT_LT(fromFade, 1e-6);
                EXPECT_GT(fromOld, 1e-3);
                EXPECT_GT(fromNew, 1e-3);
            } else {
                EXPECT_EQ(fromNew, 0.0);
            }
        }
    }
}

TEST_F(HeadphoneFir, SettingsPublishedWhileProcessRunsAreNeverTorn) {
    // Two settings that differ in both room and code: any block must run with one of
    // them whole, never the room of one with the code of the other.
    FirPtr fir = NewFir();
    // Type 0 code 40 loads room 3, and type 2 code 24 loads room 1. Their tails, 14 and 6
    // partitions, tell the two settings apart.
    const float* first = s_bank->GetHeadSpectra(3, 40);
    const float* second = s_bank->GetHeadSpectra(1, 24);
    Channels in = RandomChannels(2, N, 3);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> published{0};
    std::thread control([&] {
        for (unsigned k = 0; !stop.load(); k++) {
            if (k & 1) {
                fir->SetRoomAngle(0, 40);
            } else {
                fir->SetRoomAngle(2, 24);
            }
            published.fetch_add(1);
        }
    });
    // However late the control thread starts on a busy machine, the blocks below run
    // while it publishes: the first of them loads a setting it published.
    while (published.load() == 0) {
        std::this_thread::yield();
    }
    int loads = 0;
    // Each single-block run must show a head table and a tail partition count from the same
    // setting.
    for (int k = 0; k < 400; k++) {
        Run(*fir, in);
        const float* head = fir->GetLoadedHeadSpectra();
        if (head == first) {
            ASSERT_EQ(fir->GetTailPartitions(), 14);
            loads++;
        } else if (head == second) {
            ASSERT_EQ(fir->GetTailPartitions(), 6);
            loads++;
        } else if (head != s_bank->GetHeadSpectra(1, 29)) {
            ADD_FAILURE() << "a head table of neither setting";
            break;
        }
    }
    stop = true;
    control.join();
    EXPECT_GT(loads, 0);
}

// ----------------------------------------------------------------- crosstalk

TEST_F(HeadphoneFir, CrosstalkOffIsAnExactDelayOf255Samples) {
    FirPtr rendering = NewFir(), delayed = NewFir();
    // With cancellation off, the canceller is a single tap.
    EXPECT_EQ(delayed->GetCtcLength(), 1);
    Channels in = RandomChannels(6, 6 * N, 8);
    Channels out = Run(*delayed, in);
    std::vector<float> left(6 * N), right(6 * N);
    for (size_t b = 0; b < 6; b++) {
        std::vector<float*> inputs;
        for (auto& c : in) {
            inputs.push_back(c.data() + b * N);
        }
        float* outputs[2] = {left.data() + b * N, right.data() + b * N};
        // ProcessBlock renders each block with no delay stage, which gives the reference the
        // delayed output should equal.
        rendering->ProcessBlock(outputs, inputs.data(), 6, FALSE);
    }
    for (size_t n = 0; n < out[0].size(); n++) {
        // The match is exact: 255 zeros, then the rendering sample for sample.
        ASSERT_EQ(out[0][n], n < 255 ? 0.0f : left[n - 255]) << n;
        ASSERT_EQ(out[1][n], n < 255 ? 0.0f : right[n - 255]) << n;
    }
}

TEST_F(HeadphoneFir, CrosstalkCancellationIsTheTwoByTwoFirMatrixOfItsTables) {
    for (int degrees : {5, 20, 30}) {
        SCOPED_TRACE(std::to_string(degrees) + " degrees");
        FirPtr off = NewFir(), on = NewFir();
        on->SetCtcAngle(degrees);
        Channels in = RandomChannels(2, 6 * N, 12);
        Channels delayed = Run(*off, in);
        Channels cancelled = Run(*on, in);
        // Once it is on, the canceller has 256 taps, whatever the angle.
        EXPECT_EQ(on->GetCtcLength(), 256);
        EXPECT_EQ(on->GetCtcAngle(), degrees);
        const float* a = nullptr;
        const float* b = nullptr;
        ASSERT_TRUE(s_bank->GetCanceller(degrees, &a, &b));
        // The rendering is the off output 255 samples early.
        const size_t frames = delayed[0].size() - 255;
        auto rendering = [&](int ear, long n) {
            return n < 0 ? 0.0 : static_cast<double>(delayed[ear][n + 255]);
        };
        double worst = 0.0;
        for (size_t n = 0; n < frames; n++) {
            double left = 0.0, right = 0.0;
            for (long k = 0; k < 256; k++) {
                long m = static_cast<long>(n) - k;
                // The matrix is symmetric: each ear takes a from its own side and b from the other
                // side, both convolved over 256 taps.
                left += a[k] * rendering(0, m) + b[k] * rendering(1, m);
                right += b[k] * rendering(0, m) + a[k] * rendering(1, m);
            }
            worst = std::max(worst, std::fabs(cancelled[0][n] - left));
            worst = std::max(worst, std::fabs(cancelled[1][n] - right));
        }
        EXPECT_LT(worst, 1e-5);
    }
}

TEST_F(HeadphoneFir, SettingTheCurrentCrosstalkAngleChangesNothing) {
    FirPtr plain = NewFir(), repeated = NewFir();
    plain->SetCtcAngle(15);
    repeated->SetCtcAngle(15);
    Channels in = RandomChannels(2, 8 * N, 4);
    Channels expected = Run(*plain, in);
    // Before every block, the test repeats the current angle and then sends CTCANGLE_UNDEFINED.
    // Neither call may disturb the output or switch cancellation off.
    Channels out = Run(*repeated, in, [&](size_t b) {
        repeated->SetCtcAngle(15);
        repeated->SetCtcAngle(CTCANGLE_UNDEFINED);
        if (b == 3) {
            // A change and its reversal before the next block: the angle in force is
            // asked for again, and the histories stay.
            repeated->SetCtcAngle(10);
            repeated->SetCtcAngle(15);
        }
    });
    // The outputs must be identical, so nothing was reset by the repeated settings.
    EXPECT_EQ(out, expected);
    EXPECT_EQ(repeated->GetCtcAngle(), 15);
}

// ----------------------------------------------------------------- guards

TEST_F(HeadphoneFir, CallsOutsideTheLimitsGiveSilenceAndLeaveTheStateAlone) {
    FirPtr clean = NewFir(), abused = NewFir();
    Channels in = RandomChannels(8, 3 * N, 6);
    Channels expected = Run(*clean, in);
    // The buffers are one sample longer than a block and filled with 1, so that a refused call's
    // zeroing can be seen.
    std::vector<float> l(N + 1, 1.0f), r(N + 1, 1.0f), extra(N + 1, 1.0f);
    float* outputs[3] = {l.data(), r.data(), extra.data()};
    std::vector<float*> inputs;
    for (auto& c : in) {
        inputs.push_back(c.data());
    }
    struct Call {
        LONG outCount, inCount, frames;
    } bad[] = {{1, 8, N}, {3, 8, N}, {2, 3, N}, {2, 5, N}, {2, 9, N}, {2, 8, N - 1}, {2, 8, N + 1}};
    for (const Call& call : bad) {
        std::fill(l.begin(), l.end(), 1.0f);
        std::fill(r.begin(), r.end(), 1.0f);
        abused->Process(outputs, call.outCount, inputs.data(), call.inCount, call.frames);
        // Even a refused call clears the outputs up to its own frame count, including the extra
        // sample when the count is N + 1.
        EXPECT_EQ(l[call.frames - 1], 0.0f) << call.outCount << "/" << call.inCount;
        if (call.outCount > 1) {
            EXPECT_EQ(r[call.frames - 1], 0.0f) << call.outCount << "/" << call.inCount;
        }
    }
    // A null input pointer must also give silence.
    inputs[7] = nullptr;
    abused->Process(outputs, 2, inputs.data(), 8, N);
    EXPECT_EQ(l[0], 0.0f);
    // After all these calls, the abused filter must render exactly like the clean one, which shows
    // that none of them touched its state.
    Channels out = Run(*abused, in);
    EXPECT_EQ(out, expected);
}

TEST_F(HeadphoneFir, ProcessRunsAtDispatchLevelWithoutAllocatingEvenWhenSettingsChange) {
    FirPtr fir = NewFir();
    Channels in = RandomChannels(8, 4 * N, 7);
    const ULONG tags[] = {QSH_POOL_TAG, QSH_FIR_POOL_TAG};
    uint64_t totals[2] = {host::Pool::TotalCount(tags[0]), host::Pool::TotalCount(tags[1])};
    uint64_t mark = host::Pool::Mark();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Run(*fir, in, [&](size_t b) {
        if (b == 1) {
            fir->SetRoomAngle(0, 35);
            fir->SetCtcAngle(30);
        }
        if (b == 3) {
            fir->SetCtcAngle(0);
            // Clear runs at DISPATCH_LEVEL too and must not allocate.
            fir->Clear();
        }
    });
    KeLowerIrql(old);
    EXPECT_EQ(host::Pool::Mark(), mark);
    EXPECT_EQ(host::Pool::TotalCount(tags[0]), totals[0]);
    EXPECT_EQ(host::Pool::TotalCount(tags[1]), totals[1]);
    // The 35-degree room setting has been loaded, with 14 tail partitions, and angle 0 has
    // switched cancellation back off to one tap.
    EXPECT_EQ(fir->GetTailPartitions(), 14);
    EXPECT_EQ(fir->GetCtcLength(), 1);
}

TEST_F(HeadphoneFir, InitFailsCleanlyWithoutItsFftPlan) {
    FirPtr fir(new (NonPagedPoolNx, QSH_POOL_TAG) TestFir());
    // Failing the DSP library's allocations means Init cannot create its FFT plan, and it must
    // report the failure.
    host::Pool::FailTag(DSP_LIBRARY_POOL_TAG);
    EXPECT_FALSE(fir->Init());
    host::Pool::ClearFailures();
    std::vector<float> l(N, 1.0f), r(N, 1.0f);
    float* outputs[2] = {l.data(), r.data()};
    Channels in = RandomChannels(2, N, 1);
    float* inputs[2] = {in[0].data(), in[1].data()};
    // A filter whose Init failed must still accept Process and write silence.
    fir->Process(outputs, 2, inputs, 2, N);
    EXPECT_EQ(l[0], 0.0f);
    EXPECT_EQ(r[N - 1], 0.0f);
}

// Outside the suite above, so that no filter holds the bank: each test starts without one.
TEST(HeadphoneFilterBank, IsBuiltOnceSharedAndFreedWithItsLastUser) {
    const ULONG tag = QSH_FIR_POOL_TAG;
    // No filter holds the bank at this point, so nothing with its tag is live.
    ASSERT_EQ(host::Pool::LiveCount(tag), 0u);
    CHeadphoneFilterBank* first = CHeadphoneFilterBank::Acquire();
    ASSERT_NE(first, nullptr);
    const uint64_t built = host::Pool::TotalCount(tag);
    CHeadphoneFilterBank* second = CHeadphoneFilterBank::Acquire();
    EXPECT_EQ(second, first);
    // A second Acquire returns the same bank without allocating again.
    EXPECT_EQ(host::Pool::TotalCount(tag), built) << "a second build";
    CHeadphoneFilterBank::Release(first);
    // The bank lives on until its last user releases it.
    EXPECT_GT(host::Pool::LiveCount(tag), 0u);
    CHeadphoneFilterBank::Release(second);
    EXPECT_EQ(host::Pool::LiveCount(tag), 0u);
}

TEST(HeadphoneFilterBank, AFilterWhoseBankCannotBeBuiltStaysSilent) {
    // Fails each of the first six allocations in turn. Whenever Init then fails, the filter must
    // be silent and must leave nothing with the bank's tag live.
    for (uint64_t nth = 1; nth <= 6; nth++) {
        std::unique_ptr<TestFir> fir(new (NonPagedPoolNx, QSH_POOL_TAG) TestFir());
        ASSERT_NE(fir, nullptr);
        host::Pool::FailNthAllocation(nth);
        const bool ok = fir->Init();
        host::Pool::ClearFailures();
        if (ok) {
            continue; // the failure fell on an allocation the filter survives without
        }
        std::vector<float> l(N, 1.0f), r(N, 1.0f);
        float* outputs[2] = {l.data(), r.data()};
        auto x = dsptest::Noise(N, 2);
        float* inputs[2] = {x.data(), x.data()};
        fir->Process(outputs, 2, inputs, 2, N);
        EXPECT_EQ(*std::max_element(l.begin(), l.end()), 0.0f) << "allocation " << nth;
        EXPECT_EQ(host::Pool::LiveCount(QSH_FIR_POOL_TAG), 0u) << "allocation " << nth;
    }
}

// ----------------------------------------------------------------- the tables' models

struct Tables {
    // Sets up the FFT plan and work buffer that the table design functions need, so that tests can
    // build tables directly.
    std::vector<float> work = std::vector<float>(QSH_DESIGN_LENGTH);
    PDSP_FFT_PLAN plan = nullptr;
    Tables() { EXPECT_EQ(RealFftCreate(&plan, QSH_DESIGN_ORDER, DSP_FFT_DIV_INV_BY_N, 0), 0); }
    ~Tables() { RealFftFree(plan); }
    // Builds the ten 1024-tap head filters for one room and code.
    std::vector<float> Head(LONG room, LONG code) {
        std::vector<float> t(10 * 1024);
        EXPECT_TRUE(QshDesignHeadTable(room, code, plan, work.data(), t.data()));
        return t;
    }
};

// Accumulates in double, so that long sums of small samples keep their precision.
double Energy(const float* x, size_t n) {
    double e = 0.0;
    for (size_t i = 0; i < n; i++) {
        e += static_cast<double>(x[i]) * x[i];
    }
    return e;
}

// Returns the first sample above a quarter of the peak, or n when the input is all zero.
size_t Onset(const float* x, size_t n) {
    float peak = 0.0f;
    for (size_t i = 0; i < n; i++) {
        peak = std::max(peak, std::fabs(x[i]));
    }
    for (size_t i = 0; i < n; i++) {
        if (std::fabs(x[i]) > 0.25f * peak) {
            return i;
        }
    }
    return n;
}

TEST_F(HeadphoneFir, HeadTablesAreMirrorSymmetricWithTheNearEarLouderAndEarlier) {
    Tables tables;
    for (LONG room = 1; room <= 3; room++) {
        for (LONG code : {24, 30, 40}) {
            SCOPED_TRACE("room " + std::to_string(room) + ", code " + std::to_string(code));
            auto t = tables.Head(room, code);
            auto filter = [&](int input, int ear) { return t.data() + (2 * input + ear) * 1024; };
            // The room is symmetric about the listener: each left loudspeaker is its right
            // partner mirrored, and the centre reaches both ears alike.
            for (int pair : {0, 3}) {
                for (int i = 0; i < 1024; i++) {
                    ASSERT_NEAR(filter(pair, 0)[i], filter(pair + 1, 1)[i], 1e-6f);
                }
            }
            for (int i = 0; i < 1024; i++) {
                ASSERT_NEAR(filter(2, 0)[i], filter(2, 1)[i], 1e-6f);
            }
            // Front left: the left ear hears it louder and first; by the spherical head's
            // path difference (a/c)(theta + sin theta), a few samples at 44.1 kHz.
            EXPECT_GT(Energy(filter(0, 0), 1024), 1.2 * Energy(filter(0, 1), 1024));
            double theta = code * dsptest::kPi / 180.0;
            double head = QshTailKind(code) == 1 ? 0.0925 : 0.0875;
            // Uses a head radius of 0.0925 or 0.0875 m and sound at 343 m/s. For example, code 30
            // with 0.0875 m gives 0.0875 / 343 * (0.5236 + 0.5) * 44100, which is about 11.5
            // samples, checked to within 2.
            double itd = head / 343.0 * (theta + std::sin(theta)) * 44100.0;
            double measured = static_cast<double>(Onset(filter(0, 1), 1024)) -
                              static_cast<double>(Onset(filter(0, 0), 1024));
            EXPECT_NEAR(measured, itd, 2.0);
        }
    }
}

TEST_F(HeadphoneFir, TailsDecayAtTheirRoomsRateAndAreDecorrelatedBetweenEars) {
    for (LONG room = 1; room <= 3; room++) {
        for (LONG kind = 0; kind < 3; kind++) {
            SCOPED_TRACE("room " + std::to_string(room) + ", kind " + std::to_string(kind));
            // Each room and tail kind has its own length, which holds two ears one after the
            // other.
            const LONG length = QshTailLength(room, kind);
            std::vector<float> t(2 * length);
            ASSERT_TRUE(QshDesignTailTable(room, kind, t.data()));
            const float* left = t.data();
            const float* right = t.data() + length;
            // Over 1024 taps the level falls by a steady amount, the same for both ears.
            double early = Energy(left + 512, 1024) + Energy(right + 512, 1024);
            double late = Energy(left + length - 1536, 1024) + Energy(right + length - 1536, 1024);
            EXPECT_LT(late, early * 0.5);
            double cross = 0.0;
            for (LONG n = 0; n < length; n++) {
                cross += static_cast<double>(left[n]) * right[n];
            }
            // The normalised cross-correlation between the two ears must stay within plus or minus
            // 0.15.
            double correlation = cross / std::sqrt(Energy(left, length) * Energy(right, length));
            EXPECT_LT(std::fabs(correlation), 0.15);
        }
    }
    // The rooms get longer: room 3's tail holds more of its energy late than room 1's.
    auto lateShare = [](LONG room) {
        std::vector<float> t(2 * QshTailLength(room, 0));
        QshDesignTailTable(room, 0, t.data());
        return Energy(t.data() + 2048, 1024) / Energy(t.data(), 1024);
    };
    EXPECT_GT(lateShare(3), lateShare(1));
}

TEST_F(HeadphoneFir, CancellerLeadsWithTheDirectPathAndAnswersTheCrosstalkLaterAndInverted) {
    for (LONG degrees : {5, 10, 15, 20, 30}) {
        const float* a = nullptr;
        const float* b = nullptr;
        ASSERT_TRUE(s_bank->GetCanceller(degrees, &a, &b));
        // Finds the tap with the largest magnitude, keeping the sign for the checks below.
        size_t peakA =
            std::max_element(a, a + 256,
                             [](float x, float y) { return std::fabs(x) < std::fabs(y); }) -
            a;
        size_t peakB =
            std::max_element(b, b + 256,
                             [](float x, float y) { return std::fabs(x) < std::fabs(y); }) -
            b;
        // Filter a peaks at tap 8 and is positive. Filter b peaks later and is negative.
        EXPECT_EQ(peakA, 8u) << degrees;
        EXPECT_GT(a[peakA], 0.5f) << degrees;
        EXPECT_GT(peakB, peakA) << degrees;
        EXPECT_LT(b[peakB], 0.0f) << degrees;
        // The wider the pair, the later the crosstalk that B answers.
        if (degrees == 30) {
            const float* a5 = nullptr;
            const float* b5 = nullptr;
            s_bank->GetCanceller(5, &a5, &b5);
            size_t peak5 =
                std::max_element(b5, b5 + 256,
                                 [](float x, float y) { return std::fabs(x) < std::fabs(y); }) -
                b5;
            // Filter b's peak at 30 degrees falls later than its peak at 5 degrees.
            EXPECT_GT(peakB, peak5);
        }
        // The echoes die out within the table.
        EXPECT_LT(Energy(a + 192, 64) + Energy(b + 192, 64),
                  1e-4 * (Energy(a, 256) + Energy(b, 256)));
    }
}

} // namespace headphone_fir_tests
