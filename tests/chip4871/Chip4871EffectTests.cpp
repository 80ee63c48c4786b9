// The chip-4871 effect units on a started device, fed directly as the render engine
// feeds them: the dry copy, the crossfade on enabling, a unit started enabled, an enable
// change with the streaming path run between its two flags, the stereo and the
// unallocated unit passed through, the centre channel folded once with either or both
// units, the virtualiser's parameters and their bounds, the enable refresh that changes
// nothing, and SetParameters beside Process.
#include "Chip4871Bench.h"

#include "common/QSH/Downmix.h"
#include "common/QSH/HeadphoneEffect.h"
#include "common/dsp/DspVector.h"
#include "common/dsp/RoomReverb.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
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

// The reverb unit's two paths run beside it on the same chunks: each chunk's dry and
// wet result before the unit chooses one or fades.
struct ReverbPaths {
    explicit ReverbPaths(const WAVEFORMATEXTENSIBLE& format)
        : dryLimiter(1.0f, format), wetLimiter(2.8183f, format) {
        room->SetFormat(LONG(format.Format.nSamplesPerSec), LONG(format.Format.nChannels) - 1);
    }
    void Run(ULONG chunk) {
        dry = Input(chunk);
        RunDry(dry, dryLimiter, true);
        wet = Input(chunk);
        for (int c = 0; c < 8; ++c) {
            VectorAddConstInPlace(1e-12f, wet.ptrs[c], int(kChunk));
        }
        room->Process(wet.Ptrs(), wet.Ptrs(), LONG(kChunk));
        for (int c = 2; c < 8; ++c) {
            std::fill(wet.data[c].begin(), wet.data[c].end(), 0.0f);
        }
        wetLimiter->Process(wet.Ptrs(), LONG(kChunk));
    }
    Limiter dryLimiter;
    Limiter wetLimiter;
    Owned<CRoomReverb> room;
    Planar dry;
    Planar wet;
};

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
    ReverbPaths paths(format);
    const Planar& d = paths.dry;
    const Planar& w = paths.wet;
    for (ULONG chunk = 0; chunk < 3; ++chunk) {
        if (chunk == 2) {
            ASSERT_EQ(STATUS_SUCCESS, reverb->SetEnable(1));
        }
        Planar out = Input(chunk);
        ASSERT_EQ(STATUS_SUCCESS, reverb->Process(&format, out.Ptrs(), kChunk));
        paths.Run(chunk);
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

// A unit the device starts enabled plays its effect from the first chunk on, without a
// fade: no change was raised that the streaming path could latch.
TEST_F(Chip4871Test, AUnitStartedEnabledPlaysItsEffectFromTheFirstChunk) {
    auto device = std::make_shared<Chip>();
    ASSERT_TRUE(device->SetControl(Chip::kFeatureUnit, Chip::kReverb, 0, 1));
    ASSERT_TRUE(device->SetControl(Chip::kFeatureUnit, Chip::kVirtualiser, 0, 1));
    ASSERT_EQ(STATUS_SUCCESS, Start(device));
    CUnit4871Effect8B* reverb = Reverb();
    CUnit4871Effect8C* virtualiser = Virtualiser();
    ASSERT_NE(reverb, nullptr);
    ASSERT_NE(virtualiser, nullptr);
    const WAVEFORMATEXTENSIBLE format = SevenOne();
    reverb->SetFormat(&format);
    virtualiser->SetFormat(&format);

    ReverbPaths paths(format);
    for (ULONG chunk = 0; chunk < 3; ++chunk) {
        Planar out = Input(chunk);
        ASSERT_EQ(STATUS_SUCCESS, reverb->Process(&format, out.Ptrs(), kChunk));
        paths.Run(chunk);
        for (int c = 0; c < 8; ++c) {
            ASSERT_EQ(paths.wet.data[c], out.data[c]) << "chunk " << chunk << " channel " << c;
        }
    }

    // Past the limiters' look-ahead, which delays both paths alike.
    Limiter dryLimiter(1.0f, format);
    for (ULONG chunk = 0; chunk < 3; ++chunk) {
        Planar out = Input(chunk);
        ASSERT_EQ(STATUS_SUCCESS, virtualiser->Process(&format, out.Ptrs(), kChunk));
        Planar dry = Input(chunk);
        RunDry(dry, dryLimiter, false);
        if (chunk == 2) {
            EXPECT_NE(dry.data[0], out.data[0]) << "the virtualiser played its dry path";
        }
    }
}

struct Releaser {
    void operator()(IUacObject* object) const { object->Release(); }
};

// The reverb unit with the render engine's pass run after each change flag it raises,
// as a completion DPC can run it on this processor or another while the flags go up.
class SteppedReverb : public CUnit4871Effect8B {
public:
    using CUnit4871Effect8B::CUnit4871Effect8B;
    std::function<void()> afterFlag;

protected:
    void RaiseChange(ULONG Index) override {
        CUnit4871Effect8B::RaiseChange(Index);
        if (afterFlag) {
            afterFlag();
        }
    }
};

// A switch made by the user (SetEnable) or on the device (seen by a refresh) with the
// streaming path run between its flags still reaches the audio: the unit plays its wet
// path once the fade is over, and its dry path again after the switch back.
TEST_F(Chip4871EffectTest, ASwitchWithTheStreamingPathRunBetweenItsFlagsIsNotLost) {
    struct Case {
        const char* name;
        bool onDevice;
    };
    for (const Case& c : {Case{"set", false}, Case{"refreshed", true}}) {
        SCOPED_TRACE(c.name);
        PCUNIT feature = Entity(Chip::kFeatureUnit);
        ASSERT_NE(feature, nullptr);
        SteppedReverb* unit =
            new (NonPagedPoolNx, kTestTag) SteppedReverb(NULL, hal->GetObjectCount());
        ASSERT_NE(unit, nullptr);
        IUacObject* face = static_cast<IUacObject*>(unit);
        face->AddRef();
        std::unique_ptr<IUacObject, Releaser> held(face);
        ASSERT_EQ(STATUS_SUCCESS, unit->InitializeUsb(static_cast<IUacEntity*>(feature),
                                                      Chip::kReverb, hal->GetDeviceObject()));
        ASSERT_TRUE(unit->IsReady());
        unit->SetFormat(&format);

        ReverbPaths paths(format);
        ULONG chunk = 0;
        auto process = [&](const Planar** expected) {
            Planar out = Input(chunk);
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            NTSTATUS status = unit->Process(&format, out.Ptrs(), kChunk);
            KeLowerIrql(irql);
            EXPECT_EQ(STATUS_SUCCESS, status);
            paths.Run(chunk++);
            if (expected != nullptr) {
                for (int ch = 0; ch < 8; ++ch) {
                    ASSERT_EQ((*expected)->data[ch], out.data[ch])
                        << "chunk " << chunk - 1 << " channel " << ch;
                }
            }
        };
        const Planar* dry = &paths.dry;
        const Planar* wet = &paths.wet;
        for (UCHAR enable : {UCHAR(1), UCHAR(0)}) {
            SCOPED_TRACE(enable ? "on" : "off");
            process(nullptr);
            unit->afterFlag = [&] { process(nullptr); };
            if (c.onDevice) {
                ASSERT_TRUE(chip->SetControl(Chip::kFeatureUnit, Chip::kReverb, 0, enable));
                ASSERT_EQ(STATUS_SUCCESS, unit->RefreshFromDevice());
            } else {
                ASSERT_EQ(STATUS_SUCCESS, unit->SetEnable(enable));
            }
            unit->afterFlag = nullptr;
            process(nullptr); // the switch's fade, if it is still to come
            ASSERT_NO_FATAL_FAILURE(process(enable ? &wet : &dry));
        }
    }
}

// A stereo stream has nothing to fold: either unit, on or off, hands it on unchanged.
TEST_F(Chip4871EffectTest, StereoPassesEitherUnitUnchanged) {
    WAVEFORMATEXTENSIBLE stereo = SevenOne();
    stereo.Format.nChannels = 2;
    stereo.Format.nBlockAlign = 4;
    stereo.Format.nAvgBytesPerSec = 48000 * 4;
    stereo.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    struct Case {
        const char* name;
        CUsbVendorObject* unit;
        UCHAR enable;
    };
    const Case cases[] = {{"reverb off", Reverb(), 0},
                          {"reverb on", Reverb(), 1},
                          {"virtualiser off", Virtualiser(), 0},
                          {"virtualiser on", Virtualiser(), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.unit->SetFormat(&stereo);
        ASSERT_EQ(STATUS_SUCCESS, c.unit->SetEnable(c.enable));
        for (ULONG chunk = 0; chunk < 3; ++chunk) {
            Planar out = Input(chunk);
            ASSERT_EQ(STATUS_SUCCESS, c.unit->Process(&stereo, out.Ptrs(), kChunk));
            Planar in = Input(chunk);
            for (int ch = 0; ch < 2; ++ch) {
                ASSERT_EQ(in.data[ch], out.data[ch]) << "chunk " << chunk << " channel " << ch;
            }
        }
        c.unit->Reset(&stereo, nullptr, 0);
    }
}

// A unit that could not allocate its buffers (tag "DoHP", the reverb's too) or its
// limiters (tag "QIRA", the headphone effect's too) still starts, takes its enable, and
// hands the 7.1 audio on unchanged.
TEST_F(Chip4871Test, AUnitWhoseAllocationFailedPassesTheAudioThrough) {
    const WAVEFORMATEXTENSIBLE format = SevenOne();
    for (ULONG tag : {ULONG(CHIP4871_BUFFER_TAG), ULONG(CHIP4871_DSP_TAG)}) {
        SCOPED_TRACE(tag == CHIP4871_BUFFER_TAG ? "buffers" : "limiters");
        host::Pool::FailTag(tag);
        NTSTATUS started = Start();
        host::Pool::ClearFailures();
        ASSERT_EQ(STATUS_SUCCESS, started);
        CUnit4871Effect* units[] = {Reverb(), Virtualiser()};
        for (CUnit4871Effect* unit : units) {
            ASSERT_NE(unit, nullptr);
            EXPECT_FALSE(unit->IsReady());
            unit->SetFormat(&format);
            ASSERT_EQ(STATUS_SUCCESS, unit->SetEnable(1));
            for (ULONG chunk = 0; chunk < 3; ++chunk) {
                Planar out = Input(chunk);
                ASSERT_EQ(STATUS_SUCCESS, unit->Process(&format, out.Ptrs(), kChunk));
                Planar in = Input(chunk);
                for (int ch = 0; ch < 8; ++ch) {
                    ASSERT_EQ(in.data[ch], out.data[ch]) << "chunk " << chunk << " channel " << ch;
                }
            }
            EXPECT_EQ(STATUS_SUCCESS, unit->Reset(&format, nullptr, 0));
        }
        Remove();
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
