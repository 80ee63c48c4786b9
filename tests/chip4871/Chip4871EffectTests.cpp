// The chip-4871 effect units on a started device, fed directly as the render engine
// feeds them: the dry copy, the crossfade on enabling, the centre channel folded once
// with either or both units, the virtualiser's parameters and their bounds, the enable
// refresh that changes nothing, and SetParameters beside Process.
#include "Chip4871Bench.h"

#include "common/QSH/Downmix.h"
#include "common/QSH/HeadphoneEffect.h"
#include "common/dsp/DspVector.h"
#include "common/dsp/RoomReverb.h"

#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace chip4871_test {
namespace {

constexpr ULONG kTestTag = 'T184';
constexpr ULONG kChunk = 480; // one 10 ms transfer at 48 kHz

WAVEFORMATEXTENSIBLE SevenOne(ULONG rate = 48000) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 8;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = 16;
    f.Format.nAvgBytesPerSec = rate * 16;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = CHIP4871_RENDER_CHANNEL_MASK;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// Eight planar channels of one chunk.
struct Planar {
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    explicit Planar(ULONG frames = kChunk) : data(8, std::vector<float>(frames)), ptrs(8) {
        for (int c = 0; c < 8; ++c) {
            ptrs[c] = data[c].data();
        }
    }
    float** Ptrs() { return ptrs.data(); }
};

// A different tone on each channel, well below full scale, continuing over chunks.
Planar Input(ULONG chunk, ULONG frames = kChunk) {
    Planar p(frames);
    for (int c = 0; c < 8; ++c) {
        for (ULONG i = 0; i < frames; ++i) {
            double t = double(chunk * frames + i) / 48000.0;
            p.data[c][i] = float(0.05 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t));
        }
    }
    return p;
}

// A pool object of the DSP library, deleted with the test.
template <class T> struct Owned {
    T* p;
    Owned() : p(new (NonPagedPoolNx, kTestTag) T()) {}
    ~Owned() { delete p; }
    T* operator->() { return p; }
};

// A limiter set up as the units set up theirs.
struct Limiter : Owned<CDspLimiter> {
    Limiter(float ceiling, const WAVEFORMATEXTENSIBLE& format) {
        p->Init();
        p->Allocate();
        p->SetMode(0);
        p->SetCeiling(ceiling);
        p->SetThreshold(1.0f);
        p->SetFormat(&format);
    }
    ~Limiter() { p->FreeBuffers(); }
};

// The dry path of a unit: the input (with the reverb's guard), down-mixed, the folded
// channels silent, limited.
void RunDry(Planar& in, Limiter& limiter, bool guard) {
    if (guard) {
        for (int c = 0; c < 8; ++c) {
            VectorAddConstInPlace(1e-12f, in.ptrs[c], int(in.data[c].size()));
        }
    }
    LONG frames = LONG(in.data[0].size());
    DownmixChannels(in.Ptrs(), 8, 2, frames, 1);
    for (int c = 2; c < 8; ++c) {
        std::fill(in.data[c].begin(), in.data[c].end(), 0.0f);
    }
    limiter->Process(in.Ptrs(), frames);
}

class Chip4871EffectTest : public Chip4871Test {
protected:
    void SetUp() override {
        Chip4871Test::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_NE(Reverb(), nullptr);
        ASSERT_NE(Virtualiser(), nullptr);
        format = SevenOne();
        Reverb()->SetFormat(&format);
        Virtualiser()->SetFormat(&format);
    }
    WAVEFORMATEXTENSIBLE format{};
};

TEST_F(Chip4871EffectTest, SevenOneWithTheReverbOffIsTheDryCopy) {
    CUnit4871Effect8B* reverb = Reverb();
    ASSERT_TRUE(reverb->IsReady());
    Limiter dry(1.0f, format);
    for (ULONG chunk = 0; chunk < 4; ++chunk) {
        Planar out = Input(chunk);
        ASSERT_EQ(STATUS_SUCCESS, reverb->Process(&format, out.Ptrs(), kChunk));
        Planar expected = Input(chunk);
        RunDry(expected, dry, true);
        for (int c = 0; c < 8; ++c) {
            ASSERT_EQ(expected.data[c], out.data[c]) << "chunk " << chunk << " channel " << c;
        }
    }
}

TEST_F(Chip4871EffectTest, EnablingTheReverbAt48kHzFadesTheDryOutThenTheWetIn) {
    CUnit4871Effect8B* reverb = Reverb();
    Limiter dry(1.0f, format), wet(2.8183f, format);
    Owned<CRoomReverb> room;
    room->SetFormat(48000, 7);
    for (ULONG chunk = 0; chunk < 3; ++chunk) {
        if (chunk == 2) {
            ASSERT_EQ(STATUS_SUCCESS, reverb->SetEnable(1));
        }
        Planar out = Input(chunk);
        ASSERT_EQ(STATUS_SUCCESS, reverb->Process(&format, out.Ptrs(), kChunk));
        Planar d = Input(chunk);
        RunDry(d, dry, true);
        Planar w = Input(chunk);
        for (int c = 0; c < 8; ++c) {
            VectorAddConstInPlace(1e-12f, w.ptrs[c], int(kChunk));
        }
        room->Process(w.Ptrs(), w.Ptrs(), LONG(kChunk));
        for (int c = 2; c < 8; ++c) {
            std::fill(w.data[c].begin(), w.data[c].end(), 0.0f);
        }
        wet->Process(w.Ptrs(), LONG(kChunk));
        if (chunk < 2) {
            ASSERT_EQ(d.data[0], out.data[0]) << "chunk " << chunk;
            continue;
        }
        for (int c = 0; c < 2; ++c) {
            for (ULONG i = 0; i < kChunk; ++i) {
                float expected = i < 96    ? (1.0f - float(i) / 95.0f) * d.data[c][i]
                                 : i < 192 ? (float(i - 96) / 95.0f) * w.data[c][i]
                                           : w.data[c][i];
                ASSERT_EQ(expected, out.data[c][i]) << "channel " << c << " frame " << i;
            }
        }
        EXPECT_EQ(CHIP4871_FADE_STEADY, reverb->GetFadeState());
    }
}

// A tone on the centre channel alone reaches the device's pair at the down-mix's own
// gain (0.707), however many of the units it passes.
TEST_F(Chip4871EffectTest, TheCentreChannelIsFoldedOnceWithEitherOrBothUnits) {
    struct Case {
        bool reverb;
        bool virtualiser;
    };
    for (const Case& c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.reverb ? "reverb " : "") + (c.virtualiser ? "virtualiser" : ""));
        Reverb()->Reset(&format, nullptr, 0);
        Virtualiser()->Reset(&format, nullptr, 0);
        double peak = 0;
        for (ULONG chunk = 0; chunk < 10; ++chunk) {
            Planar p(kChunk);
            for (ULONG i = 0; i < kChunk; ++i) {
                p.data[2][i] =
                    float(0.3 * std::sin(2 * M_PI * 1000.0 * (chunk * kChunk + i) / 48000.0));
            }
            if (c.reverb) {
                Reverb()->Process(&format, p.Ptrs(), kChunk);
            }
            if (c.virtualiser) {
                Virtualiser()->Process(&format, p.Ptrs(), kChunk);
            }
            if (chunk >= 5) {
                for (ULONG i = 0; i < kChunk; ++i) {
                    peak = std::max(peak, double(std::fabs(p.data[0][i])));
                }
            }
        }
        EXPECT_NEAR(0.707 * 0.3, peak, 0.002);
    }
}

TEST_F(Chip4871EffectTest, RoomSizeAboveTwoAloneIsRefusedAndWithTheAlternateSetStoredUnapplied) {
    CUnit4871Effect8C* unit = Virtualiser();
    CHeadphoneEffect* effect = unit->GetHeadphoneEffect();
    ASSERT_NE(effect, nullptr);
    ULONG before[2] = {};
    ASSERT_EQ(STATUS_SUCCESS, unit->GetParameters(0, 2, before));
    LONG room = effect->GetRoomSize();

    const ULONG five[] = {5};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->SetParameters(0, 1, five));
    ULONG after[2] = {};
    ASSERT_EQ(STATUS_SUCCESS, unit->GetParameters(0, 2, after));
    EXPECT_EQ(before[0], after[0]);
    EXPECT_EQ(before[1], after[1]);

    const ULONG both[] = {5, 1};
    EXPECT_EQ(STATUS_SUCCESS, unit->SetParameters(0, 2, both));
    ASSERT_EQ(STATUS_SUCCESS, unit->GetParameters(0, 2, after));
    EXPECT_EQ(5u, after[0]);
    EXPECT_EQ(1u, after[1]);
    EXPECT_EQ(room, effect->GetRoomSize()) << "room size 5 reached the effect";
    EXPECT_EQ(1, effect->GetAlternateSet());
    char name[16];
    snprintf(name, sizeof(name), "Unit%02u_0", unsigned(unit->GetId()));
    EXPECT_EQ((std::vector<uint8_t>{5, 0, 0, 0}),
              host::Registry::GetValue(SettingsPath(), name)->data);

    const ULONG two[] = {2};
    EXPECT_EQ(STATUS_SUCCESS, unit->SetParameters(0, 1, two));
    EXPECT_EQ(2, effect->GetRoomSize());
}

TEST_F(Chip4871EffectTest, ParameterRangesThatWrapAreRefusedBothWays) {
    CUnit4871Effect8C* unit = Virtualiser();
    ULONG values[2] = {};
    const ULONG set[2] = {1, 1};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->GetParameters(1, 0xFFFFFFFF, values));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->GetParameters(0xFFFFFFFF, 2, values));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->GetParameters(2, 1, values));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->SetParameters(1, 0xFFFFFFFF, set));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->SetParameters(0xFFFFFFFF, 2, set));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, unit->SetParameters(0, 0, set));
    EXPECT_EQ(STATUS_SUCCESS, unit->GetParameters(1, 1, values));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Reverb()->SetParameters(0, 1, set));
}

// A status-interrupt refresh and a re-apply that leave the enable byte as it was raise
// no change: the unit neither fades nor plays its wet path.
TEST_F(Chip4871EffectTest, ARefreshOrReapplyThatChangesNothingStartsNoCrossfade) {
    CUnit4871Effect8B* reverb = Reverb();
    Limiter dry(1.0f, format);
    ASSERT_EQ(STATUS_SUCCESS, reverb->RefreshFromDevice());
    ASSERT_EQ(STATUS_SUCCESS, reverb->ApplyToDevice());
    EXPECT_FALSE(reverb->TakeChange(USB_VENDOR_FLAG_CHANGED));
    Planar out = Input(0);
    reverb->Process(&format, out.Ptrs(), kChunk);
    Planar expected = Input(0);
    RunDry(expected, dry, true);
    EXPECT_EQ(expected.data[0], out.data[0]) << "the off unit played wet or faded";

    chip->ChangeControlOnDevice(Chip::kFeatureUnit, Chip::kReverb, 0, 1);
    ASSERT_EQ(STATUS_SUCCESS, reverb->RefreshFromDevice());
    EXPECT_TRUE(reverb->TakeChange(USB_VENDOR_FLAG_CHANGED)) << "a changed byte raised nothing";
}

// The virtualiser's parameters change from a property handler while the render engine
// runs the unit on another processor.
TEST_F(Chip4871EffectTest, SetParametersWhileProcessRuns) {
    CUnit4871Effect8C* unit = Virtualiser();
    ASSERT_EQ(STATUS_SUCCESS, unit->SetEnable(1));
    RunMs(50); // the start's status traffic is over
    // The render side on a thread of its own, as the engine's completion runs it, for a
    // fixed number of chunks: a loop that waited for the setter could keep the clock
    // from moving while the setter waits for the device.
    std::atomic<int> failures{0};
    std::thread render([&] {
        for (ULONG chunk = 0; chunk < 100; ++chunk) {
            Planar p = Input(chunk);
            if (unit->Process(&format, p.Ptrs(), kChunk) != STATUS_SUCCESS) {
                ++failures;
            }
        }
    });
    for (ULONG round = 0; round < 200; ++round) {
        const ULONG values[2] = {round % 3, round % 2};
        EXPECT_EQ(STATUS_SUCCESS, unit->SetParameters(0, 2, values));
    }
    render.join();
    EXPECT_EQ(0, failures.load());
}

} // namespace
} // namespace chip4871_test
