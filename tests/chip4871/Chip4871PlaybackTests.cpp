// 7.1 at 48 kHz, 16 bits (ten seconds of it), played through the wave filter to the
// simulated chip-4871 device as an audio engine plays it: the stereo that arrives is,
// bit for bit, what the driver's own processing classes give when run on the same input
// with the engine's chunking (the effect units 0x8B then 0x8C, each running its dry and wet paths
// and passing the one its enable chooses, then the engine's limiter pass, each between
// conversions to float and back to PCM, then the first pair), with the effects off and
// with each on. An effect switched mid-stream through its topology node, as a mixer
// switches it, changes path at the transfer the driver submitted first after the switch,
// with the crossfade on the first two channels there (three seconds of it, on a speaker
// and on headphones).
#include "Chip4871Bench.h"

#include "common/QSH/Downmix.h"
#include "common/QSH/HeadphoneEffect.h"
#include "common/dsp/DspConvert.h"
#include "common/dsp/DspLimiter.h"
#include "common/dsp/DspVector.h"
#include "common/dsp/RoomReverb.h"
#include "miniports/MiniportWaveCyclic.h"
#include "miniports/MiniportWaveCyclicStream.h"
#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostDebugLog.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace chip4871_test {
namespace playback {
namespace {

constexpr ULONG kTestTag = 'P184';
constexpr int kChannels = 8;
// A transfer is the wave stream's milliseconds per URB of 48-frame packets; the engine
// converts at most STREAM_ENGINE_CHUNK_FRAMES of it at a time.
constexpr ULONG kTransferFrames = WAVE_STREAM_MS_PER_URB * 48;

// A sample of each channel that no other channel or frame repeats soon and is never 0;
// loud enough that the folded pair drives every limiter.
int16_t Sample(uint64_t frame, int channel) {
    return int16_t(((frame * 37 + uint64_t(channel) * 4099) % 30000) + 1 + channel);
}

// `lead` silent frames, `frames` of the input, `tail` silent frames.
std::vector<int16_t> Input(uint64_t lead, uint64_t frames, uint64_t tail = 0) {
    std::vector<int16_t> samples((lead + frames + tail) * kChannels, 0);
    for (uint64_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < kChannels; ++ch) {
            samples[(lead + i) * kChannels + ch] = Sample(i, ch);
        }
    }
    return samples;
}

WAVEFORMATEXTENSIBLE SevenOne() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = 16;
    f.Format.nBlockAlign = kChannels * 2;
    f.Format.nAvgBytesPerSec = 48000 * kChannels * 2;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 16;
    f.dwChannelMask = CHIP4871_RENDER_CHANNEL_MASK;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A limiter of the driver's set up as the units and the engine set up theirs.
class Limiter {
public:
    Limiter(float ceiling, const WAVEFORMATEXTENSIBLE& format)
        : m_limiter(new (NonPagedPoolNx, kTestTag) CDspLimiter()) {
        m_limiter->Init();
        m_limiter->Allocate();
        m_limiter->SetMode(0);
        m_limiter->SetCeiling(ceiling);
        m_limiter->SetThreshold(1.0f);
        m_limiter->SetFormat(&format);
    }
    ~Limiter() {
        m_limiter->FreeBuffers();
        delete m_limiter;
    }
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;
    void Process(float** channels, ULONG frames) { m_limiter->Process(channels, LONG(frames)); }

private:
    CDspLimiter* m_limiter;
};

// Eight planar channels of one chunk.
struct Planes {
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
    Planes() : data(kChannels, std::vector<float>(STREAM_ENGINE_CHUNK_FRAMES)), ptrs(kChannels) {
        for (int c = 0; c < kChannels; ++c) {
            ptrs[c] = data[c].data();
        }
    }
    float** Ptrs() { return ptrs.data(); }
    void Silence(int from, ULONG frames) {
        for (int c = from; c < kChannels; ++c) {
            std::fill(data[c].begin(), data[c].begin() + frames, 0.0f);
        }
    }
};

// The float format the virtualiser unit formats its limiters and effect with.
WAVEFORMATEXTENSIBLE FloatFormat(ULONG channels, ULONG rate, ULONG bits) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = 3; // IEEE float
    f.Format.nChannels = WORD(channels);
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = WORD(bits);
    f.Format.nBlockAlign = WORD(bits * channels / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

WAVEFORMATEXTENSIBLE SevenOneFloat() {
    WAVEFORMATEXTENSIBLE f = SevenOne();
    f.Samples.wValidBitsPerSample = 32;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = 4 * kChannels;
    f.Format.nAvgBytesPerSec = 48000 * f.Format.nBlockAlign;
    return f;
}

// A pool object of the DSP library, deleted with its owner.
template <class T> struct Owned {
    T* p = new (NonPagedPoolNx, kTestTag) T();
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { delete p; }
    T* operator->() { return p; }
};

// One effect unit's two paths as the unit runs them: the dry down-mix with the folded
// channels silenced and its limiter, the effect with its folded channels silenced and its
// limiter; the wet one out when the unit is on. A switch crossfades over the first chunk
// after it, through the wet path's output set either way; one made before the stream
// started (on from the start) crossfades over the stream's first chunk.
class UnitPaths {
public:
    UnitPaths(float wetCeiling, const WAVEFORMATEXTENSIBLE& format, bool on)
        : dryLimiter(1.0f, format), wetLimiter(wetCeiling, format), on(on),
          fade(on ? CHIP4871_FADE_TO_EFFECT : CHIP4871_FADE_STEADY) {}
    virtual ~UnitPaths() = default;

    // The unit switched on or off from the next chunk on; the same state is no change.
    void Switch(bool enable) {
        if (enable != on) {
            on = enable;
            fade = on ? CHIP4871_FADE_TO_EFFECT : CHIP4871_FADE_TO_DRY;
        }
    }

    void Process(Planes& io, ULONG n) {
        Prepare(io, n);
        for (int c = 0; c < kChannels; ++c) {
            std::copy_n(io.data[c].begin(), n, dry.data[c].begin());
            std::copy_n(io.data[c].begin(), n, wet.data[c].begin());
        }
        DownmixChannels(dry.Ptrs(), kChannels, 2, LONG(n), 1);
        dry.Silence(2, n);
        dryLimiter.Process(dry.Ptrs(), n);
        Effect(wet, n);
        wet.Silence(2, n);
        wetLimiter.Process(wet.Ptrs(), n);
        Planes& out = on || fade != CHIP4871_FADE_STEADY ? wet : dry;
        if (fade != CHIP4871_FADE_STEADY) {
            for (int c = 0; c < 2; ++c) {
                CUnit4871Effect::Crossfade(fade, 48000, out.ptrs[c], dry.ptrs[c], n);
            }
        }
        fade = CHIP4871_FADE_STEADY;
        for (int c = 0; c < kChannels; ++c) {
            std::copy_n(out.data[c].begin(), n, io.data[c].begin());
        }
    }

protected:
    virtual void Prepare(Planes&, ULONG) {}
    virtual void Effect(Planes& wet, ULONG n) = 0;

private:
    Limiter dryLimiter;
    Limiter wetLimiter;
    Planes dry;
    Planes wet;
    bool on;
    ULONG fade;
};

class ReverbPaths : public UnitPaths {
public:
    // Formatted as the unit formats its reverb, with the wet path's whole output range.
    explicit ReverbPaths(bool on) : UnitPaths(2.8183f, SevenOne(), on) {
        room->SetOutputRange(REVERB_MAX_OUTPUT_RANGE);
        room->SetFormat(48000, kChannels - 1);
    }

protected:
    // The guard against denormals the reverb unit adds before both paths.
    void Prepare(Planes& io, ULONG n) override {
        for (int c = 0; c < kChannels; ++c) {
            VectorAddConstInPlace(1e-12f, io.ptrs[c], int(n));
        }
    }
    void Effect(Planes& wet, ULONG n) override { room->Process(wet.Ptrs(), wet.Ptrs(), LONG(n)); }

private:
    Owned<CRoomReverb> room;
};

class VirtualiserPaths : public UnitPaths {
public:
    // Set up as the unit sets its effect up when it starts (no stored parameters), then
    // formatted for the stream.
    explicit VirtualiserPaths(bool on) : UnitPaths(2.0f, SevenOneFloat(), on) {
        WAVEFORMATEXTENSIBLE initial = FloatFormat(2, 44100, 16);
        headphone->SetFormat(&initial);
        headphone->SetEnable(1);
        headphone->SetSpeakerMode(0);
        headphone->SetAngle(3);
        headphone->SetSpeakerAngle(3);
        headphone->SetCtcAngle(0);
        WAVEFORMATEXTENSIBLE stream = FloatFormat(kChannels, 48000, 16);
        headphone->SetFormat(&stream);
    }

protected:
    void Effect(Planes& wet, ULONG n) override { headphone->Process(wet.Ptrs(), LONG(n)); }

private:
    Owned<CHeadphoneEffect> headphone;
};

enum class Unit { Reverb, Virtualiser };

// An effect switched through its topology node `atMs` into the stream.
struct Switch {
    int64_t atMs;
    Unit unit;
    bool on;
};

// The effects as the stream starts, the switches made while it plays, its length, and
// the device's output.
struct Effects {
    bool reverb;
    bool virtualiser;
    std::vector<Switch> switches;
    uint64_t seconds;
    const char* name;
    Chip::Output output = Chip::Output::Speaker;
};

void PrintTo(const Effects& effects, std::ostream* out) {
    *out << effects.name << " (reverb " << (effects.reverb ? "on" : "off") << ", virtualiser "
         << (effects.virtualiser ? "on" : "off");
    for (const Switch& s : effects.switches) {
        *out << "; " << (s.unit == Unit::Reverb ? "reverb " : "virtualiser ")
             << (s.on ? "on" : "off") << " at " << s.atMs << " ms";
    }
    *out << ", " << effects.seconds << " s"
         << (effects.output == Chip::Output::Headphones ? ", headphones)" : ")");
}

// A switch as the driver took it: at the start of the stream's transfer `transfer`.
struct Latched {
    uint64_t transfer;
    Unit unit;
    bool on;
};

// The render chain on the engine's chunk boundaries.
class Reference {
public:
    Reference(const Effects& effects, std::vector<Latched> latched = {})
        : reverb(effects.reverb), virtualiser(effects.virtualiser), engine(1.0f, SevenOne()),
          work(STREAM_ENGINE_CHUNK_FRAMES * kChannels), latched(std::move(latched)) {}

    // The stereo the device receives for `samples` (interleaved 7.1), transfer by transfer.
    std::vector<int16_t> Run(std::vector<int16_t> samples) {
        const ULONG frames = ULONG(samples.size() / kChannels);
        std::vector<int16_t> stereo;
        stereo.reserve(size_t(frames) * 2);
        for (ULONG first = 0; first < frames; first += kTransferFrames) {
            for (const Latched& l : latched) {
                if (l.transfer == first / kTransferFrames) {
                    (l.unit == Unit::Reverb ? static_cast<UnitPaths&>(reverb) : virtualiser)
                        .Switch(l.on);
                }
            }
            ULONG count = std::min(kTransferFrames, frames - first);
            int16_t* transfer = &samples[size_t(first) * kChannels];
            // The effect nodes, then the engine's limiter pass, each in chunks.
            ForChunks(transfer, count, [this](ULONG n) {
                reverb.Process(planes, n);
                virtualiser.Process(planes, n);
            });
            ForChunks(transfer, count, [this](ULONG n) { engine.Process(planes.Ptrs(), n); });
            for (ULONG i = 0; i < count; ++i) {
                stereo.push_back(transfer[i * kChannels]);
                stereo.push_back(transfer[i * kChannels + 1]);
            }
        }
        return stereo;
    }

private:
    template <class F> void ForChunks(int16_t* data, ULONG frames, F filter) {
        for (ULONG done = 0; done < frames;) {
            ULONG n = std::min<ULONG>(frames - done, STREAM_ENGINE_CHUNK_FRAMES);
            SHORT* chunk = data + size_t(done) * kChannels;
            VectorInt16ToFloatScaled(chunk, work.data(), int(n * kChannels), 15);
            VectorDeinterleave(work.data(), kChannels, int(n), planes.Ptrs());
            filter(n);
            VectorInterleave(planes.Ptrs(), kChannels, int(n), work.data());
            VectorFloatToInt16Scaled(work.data(), chunk, int(n * kChannels), DSP_ROUND_TOWARD_ZERO,
                                     -15);
            done += n;
        }
    }

    ReverbPaths reverb;
    VirtualiserPaths virtualiser;
    Limiter engine;
    std::vector<float> work;
    Planes planes;
    std::vector<Latched> latched;
};

size_t FirstNonZeroFrame(const int16_t* stereo, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        if (stereo[2 * i] != 0 || stereo[2 * i + 1] != 0) {
            return i;
        }
    }
    return frames;
}

std::string DebugText() {
    std::string text;
    for (const std::string& line : host::DebugLog::Lines()) {
        text += line;
    }
    return text;
}

class Chip4871PlaybackTest : public Chip4871KsTest, public ::testing::WithParamInterface<Effects> {
protected:
    void SetUp() override {
        Chip4871KsTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, Start(std::make_shared<Chip>(GetParam().output)));
        ASSERT_NO_FATAL_FAILURE(OpenTopology());
    }

    void SetEffect(Unit unit, bool on) { Chip4871KsTest::SetEffect(unit == Unit::Reverb, on); }

    // The isochronous transfers the driver submitted so far, in order.
    std::vector<host::UsbTrafficEntry> Transfers() const {
        return bus->Log().ForFunction(URB_FUNCTION_ISOCH_TRANSFER);
    }
    // The packets a transfer's log line gives ("... packets 5").
    static uint64_t Packets(const host::UsbTrafficEntry& entry) {
        size_t at = entry.request.find("packets ");
        return at == std::string::npos ? 0 : std::stoull(entry.request.substr(at + 8));
    }

    // Makes a switch mid-stream and says at which transfer the driver took it: the first
    // one it submitted after the switch returned, each transfer running the effect nodes
    // as it is built. The switch is made half a transfer away from every completion, so
    // that no transfer is resubmitted at the instant the switch returns.
    Latched SwitchMidStream(const Switch& change) {
        const int64_t period = host::Milliseconds(kTransferFrames / 48);
        for (int step = 0; step < kTransferFrames / 48; ++step) {
            int64_t lastCompletion = 0;
            for (const host::UsbTrafficEntry& entry : Transfers()) {
                lastCompletion = std::max(lastCompletion, entry.completed);
            }
            // A control transfer goes out on the next frame.
            const int64_t nextFrame =
                (host::Clock::Now() / host::kTicksPerMillisecond + 1) * host::kTicksPerMillisecond;
            if ((nextFrame - lastCompletion) % period == period / 2) {
                break;
            }
            RunMs(1);
        }
        SetEffect(change.unit, change.on);
        const int64_t switched = host::Clock::Now();
        uint64_t framesBefore = 0;
        for (const host::UsbTrafficEntry& entry : Transfers()) {
            EXPECT_NE(switched, entry.submitted)
                << "a transfer was submitted at the instant the switch returned";
            if (entry.submitted < switched) {
                framesBefore += Packets(entry) * 48;
            }
        }
        EXPECT_EQ(0u, framesBefore % kTransferFrames) << "transfers of another length";
        return Latched{framesBefore / kTransferFrames, change.unit, change.on};
    }

    // Plays `frames` of the 7.1 input through the render wave filter, making the switches
    // on the way, and returns the stereo the device received; `latched` gets where the
    // driver took each switch.
    std::vector<int16_t> Play(uint64_t frames, const std::vector<Switch>& switches = {},
                              std::vector<Latched>* latched = nullptr) {
        NTSTATUS opened = OpenRenderPin();
        EXPECT_EQ(STATUS_SUCCESS, opened) << DebugText();
        if (!NT_SUCCESS(opened)) {
            return {};
        }
        const std::vector<int16_t> input = Input(0, frames);
        uint64_t supplied = 0;
        const size_t frameBytes = kChannels * 2;
        // Every transfer of the stream in the log, from its first on.
        bus->Log().Clear();
        bus->Log().SetLogIsochronous(true);
        const int64_t started = NowMs();
        EXPECT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / frameBytes, frames - supplied);
            std::memcpy(data, &input[supplied * kChannels], count * frameBytes);
            std::fill(data + count * frameBytes, data + bytes, uint8_t(0));
            supplied += count;
        }));
        for (const Switch& change : switches) {
            RunMs(std::max<int64_t>(0, started + change.atMs - NowMs()));
            latched->push_back(SwitchMidStream(change));
        }
        RunMs(std::max<int64_t>(0, started + int64_t(frames / 48) + 300 - NowMs()));
        std::vector<int16_t> stereo = StopAndReceive();
        // The device received every transfer that completed, in order, so the stream's
        // frames count from its first transfer.
        uint64_t delivered = 0;
        for (const host::UsbTrafficEntry& entry : Transfers()) {
            delivered += entry.usbdStatus == USBD_STATUS_SUCCESS ? Packets(entry) * 48 : 0;
        }
        EXPECT_EQ(delivered, stereo.size() / 2) << "frames the transfers carried and received";
        return stereo;
    }
};

TEST_P(Chip4871PlaybackTest, TheDeviceReceivesWhatTheDriversChainGives) {
    const Effects& e = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetEffect(Unit::Reverb, e.reverb));
    ASSERT_NO_FATAL_FAILURE(SetEffect(Unit::Virtualiser, e.virtualiser));
    const uint64_t frames = 48000ull * e.seconds;
    std::vector<Latched> latched;
    std::vector<int16_t> received = Play(frames, e.switches, &latched);
    ASSERT_FALSE(HasFailure());
    const size_t receivedFrames = received.size() / 2;

    // The chain delays what it passes (the limiters by whole blocks, the virtualiser also
    // fades its first sound in): the reference's own first sound from frame 0 gives the
    // delay, and the device's first sound less that delay is about where the client's data
    // entered the engine (the stream's leading silence). The lead is the one near it
    // whose reference gives the device's first transfers exactly (before any switch).
    const uint64_t probe = 48000;
    std::vector<int16_t> alone = Reference(e).Run(Input(0, probe));
    const size_t delay = FirstNonZeroFrame(alone.data(), probe);
    ASSERT_LT(delay, probe) << "the reference passes nothing";
    const size_t sound = FirstNonZeroFrame(received.data(), receivedFrames);
    ASSERT_GE(sound, delay) << "the device received nothing or sound before the client's data";
    const uint64_t prefix = 20 * kTransferFrames;
    for (const Latched& l : latched) {
        ASSERT_GT(l.transfer * kTransferFrames, sound + prefix) << "a switch before the lead";
    }
    uint64_t lead = UINT64_MAX;
    for (uint64_t at = sound - delay > 48 ? sound - delay - 48 : 0; at <= sound - delay + 48;
         ++at) {
        const uint64_t whole = (at + prefix) / kTransferFrames * kTransferFrames;
        ASSERT_GE(receivedFrames, whole);
        std::vector<int16_t> start = Reference(e).Run(Input(at, prefix));
        if (std::equal(start.begin(), start.begin() + whole * 2, received.begin())) {
            lead = at;
            break;
        }
    }
    ASSERT_NE(UINT64_MAX, lead) << "no lead near " << sound - delay
                                << " gives the device's first transfers";
    ASSERT_GE(receivedFrames, lead + frames + delay) << "the device missed the end";

    std::vector<int16_t> expected = Reference(e, latched).Run(Input(lead, frames, delay));
    ASSERT_EQ(expected.size(), (lead + frames + delay) * 2);
    size_t mismatch = 0;
    while (mismatch < expected.size() && received[mismatch] == expected[mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(expected.size(), mismatch)
        << "stream frame " << mismatch / 2 << " (transfer " << mismatch / 2 / kTransferFrames
        << ") differs at the device (" << received[mismatch] << " for " << expected[mismatch]
        << "), lead " << lead << ", delay " << delay;
}

INSTANTIATE_TEST_SUITE_P(
    Effects, Chip4871PlaybackTest,
    ::testing::Values(Effects{false, false, {}, 10, "Off"}, Effects{true, false, {}, 10, "Reverb"},
                      Effects{false, true, {}, 10, "Virtualiser"},
                      Effects{true, true, {}, 10, "Both"},
                      Effects{false,
                              false,
                              {{1000, Unit::Virtualiser, true}, {2000, Unit::Virtualiser, false}},
                              3,
                              "VirtualiserOnThenOffMidStream"},
                      Effects{false,
                              false,
                              {{1000, Unit::Reverb, true}, {2000, Unit::Reverb, false}},
                              3,
                              "ReverbOnThenOffMidStream"},
                      Effects{false,
                              false,
                              {{1000, Unit::Virtualiser, true},
                               {1500, Unit::Reverb, true},
                               {2000, Unit::Virtualiser, false},
                               {2500, Unit::Reverb, false}},
                              3,
                              "BothSwitchedInTurnMidStream"},
                      Effects{false,
                              true,
                              {{1500, Unit::Virtualiser, false}},
                              3,
                              "HeadphonesWithTheVirtualiserThenWithout",
                              Chip::Output::Headphones}),
    [](const ::testing::TestParamInfo<Effects>& info) { return std::string(info.param.name); });

} // namespace
} // namespace playback
} // namespace chip4871_test
