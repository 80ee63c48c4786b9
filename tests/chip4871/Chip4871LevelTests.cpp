// Levels on the chip-4871 render path. 7.1 material at a steady level from the stream's
// start and with a sudden onset after 240 ms of silence, loud enough to drive every
// limiter, goes through each effect unit with its effect off and on (the floats the unit
// hands on) and end to end through the render wave filter to the device (the 16-bit
// stereo it receives). Nothing exceeds the limiters' threshold, no run of samples sits at
// full scale (a peak may touch it), no sample is a NaN or a denormal, and for broadband
// material the onset peak stays within 3 dB of the steady peak. (A pure tone may sit in a
// notch of the virtualiser's room, where the effect's own onset rises well above its
// steady state: that is the room's response, which no limiter should flatten.)
#include "Chip4871Bench.h"

#include <gtest/gtest.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace chip4871_test {
namespace level {
namespace {

constexpr int kChannels = 8;
constexpr ULONG kRate = 48000;
constexpr ULONG kChunk = 480; // a 10 ms transfer
// The largest 16-bit magnitude; a float at or above it leaves the integer step at full scale.
constexpr float kFullScale = 32767.0f / 32768.0f;
constexpr double kOnsetMarginDb = 3.0;

enum class Material { InPhaseTone, Noise };

// 7.1 material: a 1 kHz tone at 0.9 on every channel in phase (the down-mixes and the
// reverb sum it far past full scale), or independent noise at 0.5 on every channel.
// `leadMs` of silence first, then two seconds of it.
struct Signal {
    Material material;
    ULONG leadMs;
};

std::string Name(const Signal& s) {
    return std::string(s.material == Material::InPhaseTone ? "InPhaseTone" : "Noise") +
           (s.leadMs > 0 ? "AfterSilence" : "Steady");
}

ULONG Frames(const Signal& s) {
    return (s.leadMs + 2000) * (kRate / 1000);
}

float SampleOf(const Signal& s, ULONG frame, int channel) {
    const ULONG lead = s.leadMs * (kRate / 1000);
    if (frame < lead) {
        return 0.0f;
    }
    const ULONG t = frame - lead;
    if (s.material == Material::InPhaseTone) {
        return float(0.9 * std::sin(2 * M_PI * 1000.0 * t / kRate));
    }
    uint32_t x = (t + 1) * 2654435761u ^ uint32_t(channel + 1) * 40503u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return float(0.5 * (double(x) / 4294967295.0 * 2.0 - 1.0));
}

// Peaks of one output channel: over the first 100 ms from its first sound and over 500 ms
// a second and more into it (well inside the two seconds of material whatever the path
// delays), and the longest run of consecutive samples at full scale.
struct Levels {
    double onset = 0;
    double steady = 0;
    size_t longestFullScaleRun = 0;
    size_t fullScale = 0;
};

template <class T> Levels Measure(const std::vector<T>& x, double fullScale) {
    Levels l;
    size_t first = x.size();
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(double(x[i])) >= 0.01 * fullScale) {
            first = i;
            break;
        }
    }
    const size_t onsetEnd = std::min(x.size(), first + kRate / 10);
    const size_t steadyStart = std::min(x.size(), first + kRate * 12 / 10);
    const size_t steadyEnd = std::min(x.size(), steadyStart + kRate / 2);
    size_t run = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        double a = std::fabs(double(x[i]));
        if (i >= first && i < onsetEnd) {
            l.onset = std::max(l.onset, a);
        }
        if (i >= steadyStart && i < steadyEnd) {
            l.steady = std::max(l.steady, a);
        }
        run = a >= fullScale ? run + 1 : 0;
        l.fullScale += run > 0 ? 1 : 0;
        l.longestFullScaleRun = std::max(l.longestFullScaleRun, run);
    }
    return l;
}

// The checks the output pair passes, on the full-scale value of its samples: no run at
// full scale in either channel; for broadband material the onset and steady peaks of the
// pair, as the limiters are linked across the channels and hold the pair's peak (one side
// of the reverb builds up sooner than the other).
template <class T>
void ExpectLevels(const std::vector<T> (&pair)[2], double fullScale, Material material) {
    double onset = 0;
    double steady = 0;
    for (int ch = 0; ch < 2; ++ch) {
        Levels l = Measure(pair[ch], fullScale);
        EXPECT_LE(l.longestFullScaleRun, 1u)
            << "channel " << ch << ": " << l.fullScale << " samples at full scale, "
            << l.longestFullScaleRun << " in a row";
        onset = std::max(onset, l.onset);
        steady = std::max(steady, l.steady);
    }
    EXPECT_GT(steady, 0.1 * fullScale) << "the path passed next to nothing";
    if (material != Material::Noise) {
        return;
    }
    EXPECT_LE(20 * std::log10(onset / steady), kOnsetMarginDb)
        << "onset peak " << onset / fullScale << ", steady peak " << steady / fullScale;
}

enum class Unit { Reverb, Virtualiser };

struct UnitCase {
    Unit unit;
    bool on;
    Signal signal;
};

std::string Name(const UnitCase& c) {
    return std::string(c.unit == Unit::Reverb ? "Reverb" : "Virtualiser") + (c.on ? "On" : "Off") +
           Name(c.signal);
}

void PrintTo(const UnitCase& c, std::ostream* out) {
    *out << Name(c);
}

// The float mode the render engine runs its nodes in: denormal results flushed to zero,
// rounding to nearest. Restored when it goes.
class EngineFloatMode {
public:
#if defined(__SSE__)
    EngineFloatMode() : m_saved(_mm_getcsr()) {
        _mm_setcsr((m_saved & ~0x6000u) | 0x8000u);
    }
    ~EngineFloatMode() {
        _mm_setcsr(m_saved);
    }
#endif
    EngineFloatMode(const EngineFloatMode&) = delete;
    EngineFloatMode& operator=(const EngineFloatMode&) = delete;

private:
    unsigned m_saved = 0;
};

WAVEFORMATEXTENSIBLE SevenOne() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = kRate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = 2 * kChannels;
    f.Format.nAvgBytesPerSec = kRate * 2 * kChannels;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = CHIP4871_RENDER_CHANNEL_MASK;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// Each unit on a started device, fed chunk by chunk as the render engine feeds it.
class Chip4871UnitLevelTest : public Chip4871Test,
                              public ::testing::WithParamInterface<UnitCase> {};

TEST_P(Chip4871UnitLevelTest, TheUnitHandsOnNothingBeyondTheThresholdNorARunAtFullScale) {
    const UnitCase& c = GetParam();
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUnit4871Effect* unit = c.unit == Unit::Reverb ? static_cast<CUnit4871Effect*>(Reverb())
                                                   : static_cast<CUnit4871Effect*>(Virtualiser());
    ASSERT_NE(nullptr, unit);
    ASSERT_TRUE(unit->IsReady());
    WAVEFORMATEXTENSIBLE format = SevenOne();
    ASSERT_EQ(STATUS_SUCCESS, unit->SetFormat(&format));
    ASSERT_EQ(STATUS_SUCCESS, unit->SetEnable(c.on ? 1 : 0));

    std::vector<std::vector<float>> planes(kChannels, std::vector<float>(kChunk));
    std::vector<float*> pointers(kChannels);
    for (int ch = 0; ch < kChannels; ++ch) {
        pointers[ch] = planes[ch].data();
    }
    std::vector<float> out[2];
    size_t beyond = 0, unusual = 0, unsilenced = 0;
    const ULONG frames = Frames(c.signal);
    for (ULONG first = 0; first < frames; first += kChunk) {
        for (int ch = 0; ch < kChannels; ++ch) {
            for (ULONG i = 0; i < kChunk; ++i) {
                planes[ch][i] = SampleOf(c.signal, first + i, ch);
            }
        }
        {
            EngineFloatMode mode;
            ASSERT_EQ(STATUS_SUCCESS, unit->Process(&format, pointers.data(), kChunk));
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            for (float v : planes[ch]) {
                beyond += std::fabs(v) > 1.0f ? 1 : 0;
                unusual += std::isnormal(v) || v == 0.0f ? 0 : 1;
                unsilenced += ch >= 2 && v != 0.0f ? 1 : 0;
            }
        }
        out[0].insert(out[0].end(), planes[0].begin(), planes[0].end());
        out[1].insert(out[1].end(), planes[1].begin(), planes[1].end());
    }
    EXPECT_EQ(0u, beyond) << "samples beyond the limiters' threshold of 1.0";
    EXPECT_EQ(0u, unusual) << "NaN, infinite or denormal samples";
    EXPECT_EQ(0u, unsilenced) << "the folded channels are not silent";
    ExpectLevels(out, kFullScale, c.signal.material);
}

std::vector<UnitCase> UnitCases() {
    std::vector<UnitCase> cases;
    for (Unit unit : {Unit::Reverb, Unit::Virtualiser}) {
        for (bool on : {false, true}) {
            for (Material m : {Material::InPhaseTone, Material::Noise}) {
                for (ULONG lead : {0u, 240u}) {
                    cases.push_back(UnitCase{unit, on, Signal{m, lead}});
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Levels, Chip4871UnitLevelTest, ::testing::ValuesIn(UnitCases()),
                         [](const ::testing::TestParamInfo<UnitCase>& info) {
                             return Name(info.param);
                         });

enum class Effect { None, Reverb, Virtualiser };

struct PlayCase {
    Effect effect;
    Signal signal;
};

// The whole path: the material played through the render wave filter with the effect
// switched on through its topology node as a mixer switches it, as the device receives it.
class Chip4871PathLevelTest : public Chip4871KsTest,
                              public ::testing::WithParamInterface<PlayCase> {
protected:
    void SetUp() override {
        Chip4871KsTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_NO_FATAL_FAILURE(OpenTopology());
    }

    // The stereo the device received for the 16-bit 7.1 input.
    std::vector<int16_t> Play(const std::vector<int16_t>& input) {
        EXPECT_EQ(STATUS_SUCCESS, OpenRenderPin());
        if (pin == nullptr) {
            return {};
        }
        const size_t frameBytes = kChannels * 2;
        const uint64_t frames = input.size() / kChannels;
        uint64_t supplied = 0;
        EXPECT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / frameBytes, frames - supplied);
            std::memcpy(data, input.data() + supplied * kChannels, count * frameBytes);
            std::fill(data + count * frameBytes, data + bytes, uint8_t(0));
            supplied += count;
        }));
        RunMs(int64_t(frames * 1000 / kRate) + 300);
        return StopAndReceive();
    }
};

TEST_P(Chip4871PathLevelTest, TheDeviceReceivesNoRunAtFullScale) {
    const PlayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetEffect(true, c.effect == Effect::Reverb));
    ASSERT_NO_FATAL_FAILURE(SetEffect(false, c.effect == Effect::Virtualiser));
    const ULONG frames = Frames(c.signal);
    std::vector<int16_t> input(size_t(frames) * kChannels);
    for (ULONG i = 0; i < frames; ++i) {
        for (int ch = 0; ch < kChannels; ++ch) {
            input[size_t(i) * kChannels + ch] =
                int16_t(std::lround(SampleOf(c.signal, i, ch) * 32767.0));
        }
    }
    std::vector<int16_t> stereo = Play(input);
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(stereo.size() / 2, frames) << "the device missed the end";
    std::vector<int> pair[2];
    for (size_t i = 0; i < stereo.size(); ++i) {
        // -32768 is as far out as 32767.
        pair[i % 2].push_back(std::max<int>(stereo[i], -32767));
    }
    ExpectLevels(pair, 32767.0, c.signal.material);
}

std::vector<PlayCase> PlayCases() {
    std::vector<PlayCase> cases;
    for (Effect effect : {Effect::None, Effect::Reverb, Effect::Virtualiser}) {
        for (Material m : {Material::InPhaseTone, Material::Noise}) {
            for (ULONG lead : {0u, 240u}) {
                cases.push_back(PlayCase{effect, Signal{m, lead}});
            }
        }
    }
    return cases;
}

void PrintTo(const PlayCase& c, std::ostream* out);

std::string Name(const PlayCase& c) {
    const char* effect = c.effect == Effect::None     ? "EffectsOff"
                         : c.effect == Effect::Reverb ? "ReverbOn"
                                                      : "VirtualiserOn";
    return effect + Name(c.signal);
}

void PrintTo(const PlayCase& c, std::ostream* out) {
    *out << Name(c);
}

INSTANTIATE_TEST_SUITE_P(Levels, Chip4871PathLevelTest, ::testing::ValuesIn(PlayCases()),
                         [](const ::testing::TestParamInfo<PlayCase>& info) {
                             return Name(info.param);
                         });

} // namespace
} // namespace level
} // namespace chip4871_test
