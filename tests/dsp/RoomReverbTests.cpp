// CRoomReverb: the records' documented shape, the network against a per-frame
// double-precision reading of the same record, the input low-cut against the analytic
// Butterworth response, the onsets of the lines, the decay, the edge cases of the format
// requests (also published from another thread while Process runs), Clear and the 16-bit
// output.
#include "common/dsp/RoomReverb.h"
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

namespace {

// Checks CRoomReverb, allocated from the host pool through NewReverb, against expectations built
// independently of it. ReadRecord parses the flat float record that GetRecord returns into a
// Record. ReferenceNetwork runs that Record over the same eight input planes in double precision,
// so its output can be compared with what RunReverb collects from chunked Process calls. SetFormat
// only requests a rate and mode; the tests read GetPreset, GetMode and GetMemoryLength after a
// Process or Clear, where the request takes effect, which is why Start pairs SetFormat with Clear.
constexpr ULONG kTag = 'bveR';

// The test's door to the protected low-cut.
class TestReverb : public CRoomReverb {
public:
    using CRoomReverb::FilterFeeds;
};

// Uses EXPECT_NE rather than ASSERT_NE because gtest's fatal assertions may only be used in
// functions returning void. A failed allocation is reported and the null pointer is still
// returned.
std::unique_ptr<TestReverb> NewReverb() {
    std::unique_ptr<TestReverb> r(new (NonPagedPoolNx, kTag) TestReverb());
    EXPECT_NE(r, nullptr);
    return r;
}

// One preset's expected shape: its number and sample rate, the taps per feedback line, the four
// feedback-line delays in frames, the tap count of each of the seven tapped lines, and the length
// GetMemoryLength should report.
struct PresetShape {
    int preset;
    int rate;
    int lineTaps;
    int delays[4];
    int taps[7];
    int memory;
};

// As the design documents them.
const PresetShape kShapes[] = {
    {0, 48000, 2, {599, 871, 778, 1032}, {16, 16, 16, 20, 20, 18, 18}, 3588},
    {1, 44100, 2, {550, 800, 715, 948}, {15, 15, 15, 19, 19, 17, 17}, 3307},
    {2, 32000, 3, {399, 580, 518, 687}, {10, 10, 10, 13, 13, 12, 12}, 2408},
    {16, 96000, 4, {1199, 1743, 1557, 2064}, {34, 34, 34, 42, 42, 38, 38}, 7155},
    {17, 88200, 4, {1102, 1602, 1430, 1897}, {32, 32, 32, 40, 40, 36, 36}, 6595},
};

// A record read by the documented layout, for the reference network.
struct Record {
    // Taps read from each feedback line's output: 2 for presets 0 and 1, 3 for preset 2 and 4 for
    // presets 16 and 17, as kShapes gives them.
    int lineTaps = 0;
    int delay[4] = {};
    std::vector<double> lineWeight[4];
    double inputGain[8] = {};
    // Coefficients shared by all four low-cut lanes; ReferenceNetwork applies them with a factor
    // of two.
    double biquad[5] = {};
    double feedGain[11] = {};
    double mixGain[12] = {};
    // Weights of the seven tapped lines. Each count comes from the record itself, so the vectors
    // can differ in length.
    std::vector<double> tapWeight[7];
    // Per output side, the weight given to each tapped line's sum. outWeight then holds three FIR
    // weights for each of five signals per side.
    double sumWeight[2][7] = {};
    double outWeight[2][15] = {};
    double feedback[4][4] = {};
};

// Walks the record strictly in order. For each of four lines it reads a delay, then lineTaps
// weights. Then come eight input gains, five biquad coefficients, 11 feed gains, 12 mix gains,
// seven count-prefixed tapped lines, 2x7 sum weights, 2x15 output weights and a 4x4 matrix. With 2
// line taps and 124 taps in all, as for preset 0, the layout implies 12+8+5+11+12+131+14+30+20 =
// 243 floats. The final check demands that the consumed count equals the reported length.
Record ReadRecord(const float* r, int length, int lineTaps) {
    Record rec;
    rec.lineTaps = lineTaps;
    int at = 0;
    for (int k = 0; k < 4; k++) {
        // Delays are stored as floats and truncated to whole frames here.
        rec.delay[k] = static_cast<int>(r[at++]);
        for (int j = 0; j < lineTaps; j++) {
            rec.lineWeight[k].push_back(r[at++]);
        }
    }
    for (double& g : rec.inputGain) {
        g = r[at++];
    }
    for (double& b : rec.biquad) {
        b = r[at++];
    }
    for (double& g : rec.feedGain) {
        g = r[at++];
    }
    for (double& g : rec.mixGain) {
        g = r[at++];
    }
    for (auto& line : rec.tapWeight) {
        // A tapped line's tap count comes before its weights, so the record's own counts set the
        // lengths that are compared with kShapes.
        int count = static_cast<int>(r[at++]);
        for (int j = 0; j < count; j++) {
            line.push_back(r[at++]);
        }
    }
    for (auto& side : rec.sumWeight) {
        for (double& w : side) {
            w = r[at++];
        }
    }
    for (auto& side : rec.outWeight) {
        for (double& w : side) {
            w = r[at++];
        }
    }
    for (auto& row : rec.feedback) {
        for (double& m : row) {
            m = r[at++];
        }
        // Each matrix row is followed by one float that the layout skips. Without this step every
        // later row would be read one place early and the length check would fail.
        at++; // spacing
    }
    EXPECT_EQ(at, length) << "record length";
    return rec;
}

// The network frame by frame in double precision, every signal kept whole, read
// straight from the design's description. Channels: mode 5 or 7 layout.
struct Planes {
    // Plane indices as ReferenceNetwork reads them: 0 left, 1 right, 2 centre, 3 added to both
    // left and right, 4 and 5 the side pair, 6 and 7 the back pair, used only in mode 7.
    std::vector<std::vector<float>> ch; // 8 channels
    // Takes the length of plane 0, so every plane must exist and share that length.
    size_t frames() const { return ch[0].size(); }
};

// For each frame it reads the four feedback lines, mixes the dry channels into four lanes and
// low-cuts them, then forms the seven feed values and the tapped-line inputs. It sums the tapped
// lines and passes nine signals through a three-frame FIR into each side, then clamps and rounds
// to 16-bit steps. Only then does it write the next line input, so every read within a frame sees
// earlier frames only.
void ReferenceNetwork(const Record& rec, const Planes& in, int mode, std::vector<double>& outL,
                      std::vector<double>& outR) {
    const size_t n = in.frames();
    // Indices before the start read as zero, so each line and tapped line starts from silence, as
    // after Clear.
    auto at = [](const std::vector<double>& v, long i) { return i < 0 ? 0.0 : v[i]; };
    // r holds each feedback line's input, feedIn each tapped line's input, and win the nine
    // signals the output FIR reads. All are kept whole, so any past frame can be read.
    std::vector<double> r[4], feedIn[7], win[9];
    for (auto& v : r) {
        v.assign(n, 0.0);
    }
    for (auto& v : feedIn) {
        v.assign(n, 0.0);
    }
    for (auto& v : win) {
        v.assign(n, 0.0);
    }
    double x1[4] = {}, x2[4] = {}, y1[4] = {}, y2[4] = {};
    outL.assign(n, 0.0);
    outR.assign(n, 0.0);
    for (size_t t = 0; t < n; t++) {
        long i = static_cast<long>(t);
        double line[4];
        for (int k = 0; k < 4; k++) {
            line[k] = 0.0;
            // Tap j reads the line's input delay+j frames back. With delay 599 and two taps, frame
            // 1000 reads frames 400 and 399.
            for (int j = 1; j <= rec.lineTaps; j++) {
                line[k] += rec.lineWeight[k][j - 1] * at(r[k], i - rec.delay[k] - j);
            }
        }
        // Only modes 5 and 7 feed sound; in any other mode the network runs on zeros, which
        // StereoAndUnknownModesFeedSilence expects.
        bool live = mode == 5 || mode == 7;
        auto ch = [&](int c) { return live ? static_cast<double>(in.ch[c][t]) : 0.0; };
        double L = ch(0) + ch(3), R = ch(1) + ch(3), C = ch(2), SL = ch(4), SR = ch(5);
        double BL = mode == 7 ? ch(6) : 0.0, BR = mode == 7 ? ch(7) : 0.0;
        const double* g = rec.inputGain;
        // Each lane mixes one front or back channel with one side or centre channel through its
        // pair of input gains.
        double feed[4] = {g[0] * R + g[1] * SR, g[2] * L + g[3] * SL, g[4] * BL + g[5] * C,
                          g[6] * BR + g[7] * C};
        double filtered[4];
        const double* b = rec.biquad;
        for (int k = 0; k < 4; k++) {
            // The two past outputs are added with b[3] and b[4] as stored, so the record carries
            // their signs; the whole sum is then doubled.
            double y =
                2.0 * (b[0] * feed[k] + b[1] * x1[k] + b[2] * x2[k] + b[3] * y1[k] + b[4] * y2[k]);
            x2[k] = x1[k];
            x1[k] = feed[k];
            y2[k] = y1[k];
            y1[k] = y;
            filtered[k] = y;
        }
        const double* f = rec.feedGain;
        double vC = f[0] * C, vV = f[1] * L + f[2] * line[3], vW = f[3] * R + f[4] * line[0];
        double vBL = f[5] * BL, vBR = f[6] * BR, vX = f[7] * SL + f[8] * line[1];
        double vY = f[9] * SR + f[10] * line[2];
        const double* m = rec.mixGain;
        feedIn[0][t] = vC;
        feedIn[1][t] = m[0] * vV + m[1] * vW;
        feedIn[2][t] = m[2] * vV + m[3] * vW;
        feedIn[3][t] = m[4] * vBL + m[5] * vBR;
        feedIn[4][t] = m[6] * vBL + m[7] * vBR;
        feedIn[5][t] = m[8] * vX + m[9] * vY;
        feedIn[6][t] = m[10] * vX + m[11] * vY;
        double sum[2] = {0.0, 0.0};
        for (int k = 0; k < 7; k++) {
            double q = 0.0;
            // Tap j reads 2j frames back, so 16 taps reach 32 frames.
            for (size_t j = 1; j <= rec.tapWeight[k].size(); j++) {
                q += rec.tapWeight[k][j - 1] * at(feedIn[k], i - 2 * static_cast<long>(j));
            }
            sum[0] += rec.sumWeight[0][k] * q;
            sum[1] += rec.sumWeight[1][k] * q;
        }
        double values[9] = {sum[0], sum[1], vC, vV, vW, vBL, vBR, vX, vY};
        for (int s = 0; s < 9; s++) {
            win[s][t] = values[s];
        }
        // By index into values, left takes sum 0, C, V, BL and X, and right takes sum 1, C, W, BR
        // and Y.
        const int signals[2][5] = {{0, 2, 3, 5, 7}, {1, 2, 4, 6, 8}};
        for (int side = 0; side < 2; side++) {
            double y = 0.0;
            for (int s = 0; s < 5; s++) {
                for (int k = 0; k < 3; k++) {
                    // Weight 3*s+k applies to signal s delayed by k frames, for k from 0 to 2.
                    y += rec.outWeight[side][3 * s + k] * at(win[signals[side][s]], i - k);
                }
            }
            // At or above the top rounding boundary the sample becomes the top step, 32767/32768.
            // Below minus that boundary it becomes -1, matching the range the output test checks.
            if (y >= 0.99998474) {
                y = 0.9999695;
            } else if (y < -0.99998474) {
                y = -1.0;
            }
            // Rounds to the nearest 1/32768, with halves going up: 0.1 gives floor(3276.8+0.5) =
            // 3277, so 3277/32768.
            y = std::floor(32768.0 * y + 0.5) / 32768.0;
            (side == 0 ? outL : outR)[t] = y;
        }
        // The lines are fed the low-cut lane plus the line's own output, mixed through the 4x4
        // feedback matrix. The outputs are clamped, but these sums are not.
        double s[4];
        for (int k = 0; k < 4; k++) {
            s[k] = filtered[k] + line[k];
        }
        for (int k = 0; k < 4; k++) {
            r[k][t] = 0.0;
            for (int j = 0; j < 4; j++) {
                r[k][t] += rec.feedback[k][j] * s[j];
            }
        }
    }
}

Planes Silence(size_t frames) {
    Planes p;
    p.ch.assign(8, std::vector<float>(frames, 0.0f));
    return p;
}

// Each channel gets a different seed, so the planes carry unlike signals.
Planes NoisePlanes(size_t frames, uint32_t seed, float scale) {
    Planes p;
    for (int c = 0; c < 8; c++) {
        p.ch.push_back(dsptest::Noise(frames, seed + c, scale));
    }
    return p;
}

// Runs the reverb over the planes in calls of the given sizes (cycled), into separate
// output buffers.
void RunReverb(CRoomReverb& reverb, const Planes& in, std::vector<float>& outL,
               std::vector<float>& outR, const std::vector<int>& calls = {480}) {
    const size_t frames = in.frames();
    outL.assign(frames, 0.0f);
    outR.assign(frames, 0.0f);
    // Process takes writable input pointers, so it runs on a copy and the caller's planes are left
    // as given.
    Planes copy = in;
    size_t done = 0;
    // Call sizes cycle through the list, and the last call is cut to the frames remaining: 1000
    // frames with {480} run as 480, 480, 40.
    for (size_t k = 0; done < frames; k++) {
        LONG n = static_cast<LONG>(std::min<size_t>(calls[k % calls.size()], frames - done));
        float* inputs[8];
        for (int c = 0; c < 8; c++) {
            inputs[c] = copy.ch[c].data() + done;
        }
        float* outputs[2] = {outL.data() + done, outR.data() + done};
        reverb.Process(inputs, outputs, n);
        done += n;
    }
}

// Formats the reverb and makes the request current, as the effect unit does at a start.
void Start(CRoomReverb& reverb, int rate, int mode) {
    // SetFormat alone only requests the format. Clear makes it current, so later getters and
    // Process see it from the first frame.
    reverb.SetFormat(rate, mode);
    reverb.Clear();
}

// Needs end greater than begin, or the division is by zero.
double Rms(const std::vector<float>& x, size_t begin, size_t end) {
    double s = 0.0;
    for (size_t i = begin; i < end; i++) {
        s += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(s / static_cast<double>(end - begin));
}

// ----------------------------------------------------------------- the records

TEST(RoomReverb, RecordsHaveTheDocumentedDelaysTapCountsAndMemoryLengths) {
    auto reverb = NewReverb();
    for (const PresetShape& shape : kShapes) {
        SCOPED_TRACE("preset " + std::to_string(shape.preset));
        EXPECT_EQ(ReverbPresetRate(shape.preset), shape.rate);
        EXPECT_EQ(ReverbMemoryLength(shape.preset), shape.memory);
        LONG length = 0;
        const float* r = reverb->GetRecord(shape.preset, &length);
        ASSERT_NE(r, nullptr);
        Record rec = ReadRecord(r, length, shape.lineTaps);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(rec.delay[k], shape.delays[k]) << "line " << k + 1;
        }
        for (int k = 0; k < 7; k++) {
            EXPECT_EQ(static_cast<int>(rec.tapWeight[k].size()), shape.taps[k])
                << "tapped line " << k + 1;
        }
        // The same input and feed gains are expected at every preset.
        const double inputs[8] = {-0.5517, 0.6189, 0.5517, 0.6189, 0.5652, 0.3296, 0.5652, 0.3296};
        const double feeds[11] = {1.0, 1.0, 0.8407, 1.0, 0.8407, 0.82, 0.82, 0.91, 1.0, 0.91, 1.0};
        for (int i = 0; i < 8; i++) {
            EXPECT_FLOAT_EQ(rec.inputGain[i], inputs[i]);
        }
        for (int i = 0; i < 11; i++) {
            EXPECT_FLOAT_EQ(rec.feedGain[i], feeds[i]);
        }
    }
    // A preset with no record must return null and set length to 0, which is why length starts at
    // 1.
    for (int absent : {3, 4, 15, 18, -1}) {
        LONG length = 1;
        EXPECT_EQ(reverb->GetRecord(absent, &length), nullptr) << absent;
        EXPECT_EQ(length, 0);
    }
}

// Rates with no preset of their own, 0 included, fall to preset 1.
TEST(RoomReverb, RateMapsToItsPresetAndAnyOtherRateToThe44100One) {
    const std::pair<int, int> cases[] = {{32000, 2},  {44100, 1}, {48000, 0},  {88200, 17},
                                         {96000, 16}, {22050, 1}, {192000, 1}, {0, 1}};
    auto reverb = NewReverb();
    for (auto [rate, preset] : cases) {
        EXPECT_EQ(ReverbPresetForRate(rate), preset) << rate;
        reverb->SetFormat(rate, 5);
        Planes in = Silence(64);
        std::vector<float> l, r;
        // The request is applied by Process, so the getters are checked only after running it.
        RunReverb(*reverb, in, l, r);
        EXPECT_EQ(reverb->GetPreset(), preset) << rate;
        EXPECT_EQ(reverb->GetMemoryLength(), ReverbMemoryLength(preset)) << rate;
    }
}

// ----------------------------------------------------------------- the network

TEST(RoomReverb, NetworkMatchesAFrameByFrameReadingOfTheRecordAtEveryRate) {
    for (const PresetShape& shape : kShapes) {
        for (int mode : {5, 7}) {
            SCOPED_TRACE("preset " + std::to_string(shape.preset) + " mode " +
                         std::to_string(mode));
            auto reverb = NewReverb();
            Start(*reverb, shape.rate, mode);
            // Long enough for every line to come round several times.
            Planes in = NoisePlanes(3 * 2064 + 777, 100 + shape.preset, 0.3f);
            std::vector<float> l, r;
            // Irregular call sizes put block boundaries at many offsets, so any state lost between
            // calls shows up as a mismatch.
            RunReverb(*reverb, in, l, r, {1, 130, 7, 480, 64, 333});
            LONG length = 0;
            const float* record = reverb->GetRecord(shape.preset, &length);
            Record rec = ReadRecord(record, length, shape.lineTaps);
            std::vector<double> refL, refR;
            ReferenceNetwork(rec, in, mode, refL, refR);
            size_t differing = 0;
            double worst = 0.0;
            double energy = 0.0;
            for (size_t t = 0; t < l.size(); t++) {
                double d = std::max(std::fabs(l[t] - refL[t]), std::fabs(r[t] - refR[t]));
                worst = std::max(worst, d);
                differing += d > 0.0;
                // Energy is summed from the left reference only, as a guard against comparing two
                // silent signals.
                energy += refL[t] * refL[t];
            }
            ASSERT_GT(energy, 1.0) << "the reference is silent";
            // Float against double: a sum within a few millionths of a rounding boundary
            // may go one step either way, nothing more.
            EXPECT_LE(worst, 1.0 / 32768.0 + 1e-9);
            EXPECT_LT(differing, l.size() / 4);
        }
    }
}

TEST(RoomReverb, LowCutIsTheSecondOrderButterworthAtItsCorner) {
    for (const PresetShape& shape : kShapes) {
        auto reverb = NewReverb();
        Start(*reverb, shape.rate, 5);
        const double fs = shape.rate;
        for (double f : {30.0, 75.0, 150.0, 300.0, 1000.0, 8000.0}) {
            reverb->Clear();
            // Half a second of sine per frequency; Clear above restarts the filter from zero for
            // each one.
            const size_t frames = static_cast<size_t>(fs / 2);
            auto sine = dsptest::Sine(f, fs, 0.5, frames);
            // FilterFeeds takes four interleaved lanes per frame. All four carry the same sine, so
            // each is filtered alike.
            std::vector<float> feeds(4 * frames);
            for (size_t t = 0; t < frames; t++) {
                for (int k = 0; k < 4; k++) {
                    feeds[4 * t + k] = sine[t];
                }
            }
            // In parts of 100 frames: the filter's state carries from call to call.
            for (size_t at = 0; at < frames; at += 100) {
                LONG n = static_cast<LONG>(std::min<size_t>(100, frames - at));
                reverb->FilterFeeds(feeds.data() + 4 * at, n);
            }
            std::vector<float> lane(frames);
            for (size_t t = 0; t < frames; t++) {
                lane[t] = feeds[4 * t + 3];
            }
            // Fitted over the second half only, after the filter's start transient has passed.
            auto fit = dsptest::FitSine(lane, f, fs, frames / 2, frames);
            // The magnitude of a second-order Butterworth high-pass under the bilinear transform
            // is 1/sqrt(1+ratio^4), with both frequencies prewarped through tan. At the corner the
            // ratio is 1 and the expected gain is 1/sqrt(2), about 0.7071.
            const double ratio =
                std::tan(dsptest::kPi * REVERB_LOW_CUT_HZ / fs) / std::tan(dsptest::kPi * f / fs);
            const double expected = 1.0 / std::sqrt(1.0 + std::pow(ratio, 4.0));
            EXPECT_NEAR(fit.amplitude / 0.5, expected, 2e-4)
                << f << " Hz at " << shape.rate << " Hz";
        }
    }
}

TEST(RoomReverb, AnImpulseReturnsFromEachSideExactlyWhenItsFirstLineComesRound) {
    // Centre only: it reaches the outputs directly and through tapped line 1 (taps 2, 4,
    // ... 2N frames back, smoothed over three frames), and the network through feeds 3
    // and 4. The Householder matrix passes that on to lines 1 and 2 only; line 1, the
    // shorter, returns one frame after its delay into the right output (feed W), and
    // reaches the left one two frames later through the first tap of tapped line 2.
    for (const PresetShape& shape : kShapes) {
        SCOPED_TRACE("preset " + std::to_string(shape.preset));
        auto reverb = NewReverb();
        Start(*reverb, shape.rate, 5);
        Planes in = Silence(3000);
        // A single unit sample on the centre channel at frame 0.
        in.ch[2][0] = 1.0f;
        std::vector<float> l, r;
        RunReverb(*reverb, in, l, r);
        const size_t earlyEnd = 2 * shape.taps[0] + 2;
        auto firstAfter = [&](const std::vector<float>& x) {
            for (size_t t = earlyEnd + 1; t < x.size(); t++) {
                if (x[t] != 0.0f) {
                    return t;
                }
            }
            return x.size();
        };
        EXPECT_NE(l[earlyEnd], 0.0f) << "last tap of tapped line 1";
        EXPECT_NE(r[earlyEnd], 0.0f);
        // For preset 0, with a delay of 599, the first return is at frame 600 on the right and
        // frame 602 on the left.
        EXPECT_EQ(firstAfter(r), static_cast<size_t>(shape.delays[0] + 1));
        EXPECT_EQ(firstAfter(l), static_cast<size_t>(shape.delays[0] + 3));
    }
}

TEST(RoomReverb, TailFallsBy60DbWithinTwoSecondsOfTheInputStopping) {
    for (int rate : {48000, 96000}) {
        auto reverb = NewReverb();
        Start(*reverb, rate, 7);
        // Half a second of noise, then 2.5 seconds of silence on every channel.
        const size_t burst = rate / 2;
        const size_t frames = burst + 5 * rate / 2;
        Planes in = NoisePlanes(frames, 7, 0.25f);
        for (auto& c : in.ch) {
            std::fill(c.begin() + burst, c.end(), 0.0f);
        }
        std::vector<float> l, r;
        RunReverb(*reverb, in, l, r);
        // Uses 50 ms windows. The reference level is the last 200 ms of the burst.
        const size_t window = rate / 20;
        const double level = Rms(l, burst - 4 * window, burst);
        ASSERT_GT(level, 0.01);
        // Still ringing 100 ms later: the network carries the sound on.
        EXPECT_GT(Rms(l, burst + 2 * window, burst + 3 * window), level * 0.01) << rate;
        const size_t twoSeconds = burst + 2 * rate;
        // A 60 dB fall is an amplitude factor of 1e-3, measured over the 50 ms ending two seconds
        // after the input stops.
        EXPECT_LT(Rms(l, twoSeconds - window, twoSeconds), level * 1e-3) << rate;
        EXPECT_LT(Rms(r, twoSeconds - window, twoSeconds), level * 1e-3) << rate;
    }
}

// ----------------------------------------------------------------- edge cases

TEST(RoomReverb, StereoAndUnknownModesFeedSilence) {
    // Modes other than 5 and 7, -1 included, are taken and reported by GetMode but feed no sound.
    for (int mode : {0, 1, 3, 6, -1}) {
        auto reverb = NewReverb();
        Start(*reverb, 48000, mode);
        Planes in = NoisePlanes(4000, 3, 0.5f);
        std::vector<float> l, r;
        RunReverb(*reverb, in, l, r);
        EXPECT_EQ(reverb->GetMode(), mode);
        EXPECT_EQ(Rms(l, 0, l.size()) + Rms(r, 0, r.size()), 0.0) << "mode " << mode;
    }
}

TEST(RoomReverb, ModeOfEightOrMoreIsDroppedWithItsRateAndTheCurrentPresetStays) {
    auto reverb = NewReverb();
    Start(*reverb, 48000, 5);
    Planes in = NoisePlanes(600, 5, 0.5f);
    std::vector<float> l, r;
    RunReverb(*reverb, in, l, r);
    // A mode of 8 is refused together with its 96000 rate, so preset 0 and mode 5 from the earlier
    // start remain.
    reverb->SetFormat(96000, 8);
    RunReverb(*reverb, in, l, r);
    EXPECT_EQ(reverb->GetPreset(), 0);
    EXPECT_EQ(reverb->GetMode(), 5);
    EXPECT_GT(Rms(l, 0, l.size()), 0.0) << "the network went on";
    // The dropped request does not come back: the next valid one is taken.
    reverb->SetFormat(96000, 7);
    RunReverb(*reverb, in, l, r);
    EXPECT_EQ(reverb->GetPreset(), 16);
    EXPECT_EQ(reverb->GetMode(), 7);
}

TEST(RoomReverb, ClearAppliesTheRequestedPresetBeforeSilencingIt) {
    auto reverb = NewReverb();
    Start(*reverb, 32000, 5); // the shortest preset
    Planes loud = NoisePlanes(5000, 9, 0.5f);
    std::vector<float> l, r;
    RunReverb(*reverb, loud, l, r);
    reverb->SetFormat(96000, 7); // the longest one
    // Clear first applies the pending request, so the memory it silences is the 7155 frames of
    // preset 16.
    reverb->Clear();
    EXPECT_EQ(reverb->GetPreset(), 16);
    EXPECT_EQ(reverb->GetMode(), 7);
    EXPECT_EQ(reverb->GetMemoryLength(), 7155);
    Planes quiet = Silence(10000);
    // Alternating call sizes of 1000 and 17 move the block edges, so leftover sound at any offset
    // would show.
    RunReverb(*reverb, quiet, l, r, {1000, 17});
    EXPECT_EQ(Rms(l, 0, l.size()) + Rms(r, 0, r.size()), 0.0) << "old sound after Clear";
}

TEST(RoomReverb, FormatPublishedWhileProcessRunsIsNeverTorn) {
    // Two requests that differ in both halves: every Process must apply one of them
    // whole, never the preset of one with the mode of the other.
    auto reverb = NewReverb();
    Start(*reverb, 48000, 7);
    // Short calls, so that many reads of the request fall among the control thread's
    // stores: a publication in two halves fails here in a good share of runs, if not all.
    constexpr LONG kFrames = 32;
    Planes in = NoisePlanes(kFrames, 31, 0.3f);
    std::vector<float> l(kFrames), r(kFrames);
    float* inputs[8];
    for (int c = 0; c < 8; c++) {
        inputs[c] = in.ch[c].data(); // read only: the outputs are separate
    }
    float* outputs[2] = {l.data(), r.data()};
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    // Alternates two requests that differ in both rate and mode. The main loop waits on running
    // until the first request has been published.
    std::thread control([&] {
        for (unsigned k = 0; !stop.load(); k++) {
            if (k & 1) {
                reverb->SetFormat(96000, 5);
            } else {
                reverb->SetFormat(48000, 7);
            }
            running = true;
        }
    });
    while (!running.load()) {
        std::this_thread::yield();
    }
    int seen48 = 0, seen96 = 0;
    // A couple of thousand calls (a few milliseconds), and on until each request has been
    // applied at least once (a busy machine may leave the control thread waiting).
    for (int k = 0; k < 2000 || ((seen48 == 0 || seen96 == 0) && k < 50000); k++) {
        reverb->Process(inputs, outputs, kFrames);
        const LONG preset = reverb->GetPreset();
        const LONG mode = reverb->GetMode();
        const LONG memory = reverb->GetMemoryLength();
        // Preset, mode and memory length must all agree with one of the two requests; any mix
        // means the request was torn.
        if (preset == 0 && mode == 7 && memory == 3588) {
            seen48++;
        } else if (preset == 16 && mode == 5 && memory == 7155) {
            seen96++;
        } else {
            // No ASSERT here: the control thread must be stopped and joined first.
            ADD_FAILURE() << "call " << k << " ran preset " << preset << " in mode " << mode
                          << " with " << memory << " frames of memory";
            break;
        }
    }
    // Stopped and joined before the final checks, so the thread cannot outlive reverb.
    stop = true;
    control.join();
    EXPECT_GT(seen48, 0);
    EXPECT_GT(seen96, 0);
}

TEST(RoomReverb, OutputIsWholeSixteenBitStepsWithinRangeEvenWhenDrivenHard) {
    auto reverb = NewReverb();
    Start(*reverb, 44100, 7);
    // Noise at four times full scale, plus a NaN on plane 0 and an infinity on plane 1; the
    // outputs must still be finite.
    Planes in = NoisePlanes(20000, 11, 4.0f);
    in.ch[0][100] = std::nanf("");
    in.ch[1][200] = INFINITY;
    std::vector<float> l, r;
    RunReverb(*reverb, in, l, r);
    bool clipped = false;
    for (const auto* out : {&l, &r}) {
        for (float y : *out) {
            ASSERT_TRUE(std::isfinite(y));
            ASSERT_GE(y, -1.0f);
            ASSERT_LE(y, 32767.0f / 32768.0f);
            // A whole number of 1/32768 steps means y*32768 has no fraction.
            float steps = y * 32768.0f;
            ASSERT_EQ(steps, std::floor(steps));
            clipped |= y == -1.0f || y == 32767.0f / 32768.0f;
        }
    }
    EXPECT_TRUE(clipped) << "the input was meant to saturate the outputs";
}

// An owner that limits the outputs itself widens their range: loud input then gives its
// true level instead of a flattened wave, in the same 16-bit steps, and every sample the
// 16-bit range held is the same as before.
TEST(RoomReverb, AWiderOutputRangeKeepsTheTrueLevelAndChangesNothingWithinFullScale) {
    auto narrow = NewReverb();
    auto wide = NewReverb();
    EXPECT_EQ(1.0f, wide->GetOutputRange());
    // Each of these values is refused and leaves the range at its default of 1.0.
    for (float refused : {0.0f, 0.5f, 3.0f, 256.0f, -128.0f, std::nanf("")}) {
        wide->SetOutputRange(refused);
        EXPECT_EQ(1.0f, wide->GetOutputRange()) << refused;
    }
    wide->SetOutputRange(REVERB_MAX_OUTPUT_RANGE);
    EXPECT_EQ(REVERB_MAX_OUTPUT_RANGE, wide->GetOutputRange());
    Start(*narrow, 48000, 7);
    Start(*wide, 48000, 7);
    // Full-scale noise, the same on every channel: the sums run far past full scale.
    Planes in = NoisePlanes(20000, 5, 1.0f);
    // Every plane is a copy of plane 0, so the channel sums add in phase.
    for (int c = 1; c < 8; c++) {
        in.ch[c] = in.ch[0];
    }
    std::vector<float> nl, nr, wl, wr;
    RunReverb(*narrow, in, nl, nr);
    RunReverb(*wide, in, wl, wr);
    float peak = 0.0f;
    size_t saturated = 0;
    for (int side = 0; side < 2; side++) {
        const std::vector<float>& n = side == 0 ? nl : nr;
        const std::vector<float>& w = side == 0 ? wl : wr;
        for (size_t i = 0; i < n.size(); i++) {
            ASSERT_EQ(w[i] * 32768.0f, std::floor(w[i] * 32768.0f)) << "frame " << i;
            ASSERT_LE(std::fabs(w[i]), REVERB_MAX_OUTPUT_RANGE);
            peak = std::max(peak, std::fabs(w[i]));
            // Where the narrow reverb was off its rails, both must match bit for bit. Where it was
            // on a rail, the wide one must be at least as loud, less one step for rounding.
            if (n[i] > -1.0f && n[i] < 32767.0f / 32768.0f) {
                ASSERT_EQ(n[i], w[i]) << "side " << side << " frame " << i;
            } else {
                saturated++;
                ASSERT_GE(std::fabs(w[i]), std::fabs(n[i]) - 1.0f / 32768.0f) << "frame " << i;
            }
        }
    }
    EXPECT_GT(saturated, 1000u) << "the input was meant to saturate the 16-bit range";
    EXPECT_GT(peak, 2.0f);
}

TEST(RoomReverb, OutputsMayBeTheFirstTwoInputsAndOtherInputsStayUnchanged) {
    auto separate = NewReverb();
    auto inPlace = NewReverb();
    Start(*separate, 48000, 7);
    Start(*inPlace, 48000, 7);
    Planes in = NoisePlanes(3000, 21, 0.4f);
    std::vector<float> l, r;
    RunReverb(*separate, in, l, r);
    // Process writes left and right over planes 0 and 1 in place, in ten calls of 300 frames.
    Planes work = in;
    for (size_t at = 0; at < 3000; at += 300) {
        float* channels[8];
        for (int c = 0; c < 8; c++) {
            channels[c] = work.ch[c].data() + at;
        }
        inPlace->Process(channels, channels, 300);
    }
    // The in-place output must equal the separate-buffer run, and planes 2 to 7 must come back
    // unchanged.
    EXPECT_EQ(work.ch[0], l);
    EXPECT_EQ(work.ch[1], r);
    for (int c = 2; c < 8; c++) {
        EXPECT_EQ(work.ch[c], in.ch[c]) << "channel " << c;
    }
}

TEST(RoomReverb, ProcessRunsAtDispatchLevelWithoutAllocatingAndIgnoresBadArguments) {
    auto reverb = NewReverb();
    reverb->SetFormat(88200, 5);
    Planes in = NoisePlanes(1000, 1, 0.3f);
    float* inputs[8];
    for (int c = 0; c < 8; c++) {
        inputs[c] = in.ch[c].data();
    }
    // Prefilled with 5.0, outside the default output range, so any sample Process leaves untouched
    // stays visible.
    std::vector<float> l(1000, 5.0f), r(1000, 5.0f);
    float* outputs[2] = {l.data(), r.data()};
    // Only one output is given here, so Process must write neither.
    float* halfOutputs[2] = {l.data(), nullptr};
    // The pool mark is taken before raising to dispatch level and must be unchanged after lowering
    // it again.
    uint64_t mark = host::Pool::Mark();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    reverb->Process(inputs, halfOutputs, 1000);
    // Zero frames and null pointer arrays are ignored.
    reverb->Process(inputs, outputs, 0);
    reverb->Process(nullptr, nullptr, 1000);
    EXPECT_EQ(l[0], 5.0f) << "no output may be written without both";
    reverb->Process(inputs, outputs, 1000);
    reverb->Clear();
    KeLowerIrql(old);
    EXPECT_EQ(host::Pool::Mark(), mark);
    // The 88200 request is applied by the first valid Process, which gives preset 17.
    EXPECT_EQ(reverb->GetPreset(), 17);
    EXPECT_GT(Rms(l, 0, 1000), 0.0);
    // A mode that needs a channel the caller did not give runs on silence.
    inputs[5] = nullptr;
    reverb->Clear();
    reverb->Process(inputs, outputs, 1000);
    EXPECT_EQ(Rms(l, 0, 1000) + Rms(r, 0, 1000), 0.0);
}

} // namespace
