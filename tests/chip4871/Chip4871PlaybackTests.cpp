// Ten seconds of 7.1 at 48 kHz, 16 bits, played through the wave filter to the simulated
// chip-4871 device as an audio engine plays it: the stereo that arrives is, bit for bit,
// what the driver's own processing classes give when run on the same input with the
// engine's chunking (the effect units 0x8B then 0x8C, each running its dry and wet paths
// and passing the one its enable chooses, then the engine's limiter pass, each between
// conversions to float and back to PCM, then the first pair), with the effects off and
// with each on.
#include "Chip4871Bench.h"

#include "common/QSH/Downmix.h"
#include "common/QSH/HeadphoneEffect.h"
#include "common/dsp/DspConvert.h"
#include "common/dsp/DspLimiter.h"
#include "common/dsp/DspVector.h"
#include "common/dsp/RoomReverb.h"
#include "miniports/MiniportWaveCyclic.h"
#include "miniports/MiniportWaveCyclicStream.h"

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
// limiter; the wet one out when the unit is on, crossfaded in over the stream's first chunk
// (the enable was set before the stream started).
class UnitPaths {
public:
    UnitPaths(float wetCeiling, const WAVEFORMATEXTENSIBLE& format, bool on)
        : dryLimiter(1.0f, format), wetLimiter(wetCeiling, format), on(on) {}
    virtual ~UnitPaths() = default;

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
        Planes& out = on ? wet : dry;
        if (on && first) {
            for (int c = 0; c < 2; ++c) {
                CUnit4871Effect::Crossfade(CHIP4871_FADE_TO_EFFECT, 48000, out.ptrs[c], dry.ptrs[c],
                                           n);
            }
        }
        first = false;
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
    bool first = true;
};

class ReverbPaths : public UnitPaths {
public:
    explicit ReverbPaths(bool on) : UnitPaths(2.8183f, SevenOne(), on) {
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

// The render chain on the engine's chunk boundaries.
class Reference {
public:
    Reference(bool reverbOn, bool virtualiserOn)
        : reverb(reverbOn), virtualiser(virtualiserOn), engine(1.0f, SevenOne()),
          work(STREAM_ENGINE_CHUNK_FRAMES * kChannels) {}

    // The stereo the device receives for `samples` (interleaved 7.1), transfer by transfer.
    std::vector<int16_t> Run(std::vector<int16_t> samples) {
        const ULONG frames = ULONG(samples.size() / kChannels);
        std::vector<int16_t> stereo;
        stereo.reserve(size_t(frames) * 2);
        for (ULONG first = 0; first < frames; first += kTransferFrames) {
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

struct Effects {
    bool reverb;
    bool virtualiser;
    const char* name;
};

class Chip4871PlaybackTest : public Chip4871Test, public ::testing::WithParamInterface<Effects> {
protected:
    void SetUp() override {
        Chip4871Test::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, Start());
        bus->Log().SetLogIsochronous(false);
        client = std::make_unique<host::KsClient>();
    }
    void TearDown() override {
        pin.reset();
        filter.reset();
        client.reset();
        Chip4871Test::TearDown();
    }

    // Plays `frames` of the 7.1 input through the render wave filter and returns the
    // stereo the device received.
    std::vector<int16_t> Play(uint64_t frames) {
        std::string name;
        for (const host::KsFilterEntry& entry : client->Filters()) {
            if (entry.name.size() > 9 && entry.name.ends_with("Out00Wave")) {
                name = entry.name;
            }
        }
        EXPECT_FALSE(name.empty()) << "no render wave filter";
        auto opened = client->Open(name);
        EXPECT_EQ(STATUS_SUCCESS, opened.status);
        if (!NT_SUCCESS(opened.status)) {
            return {};
        }
        filter = std::move(opened.value);
        auto created = host::KsPin::Open(
            *client, *filter, WAVE_PIN_STREAMING,
            host::WaveFormatExtensible(kChannels, 48000, 16, 0, KSAUDIO_SPEAKER_7POINT1_SURROUND));
        EXPECT_EQ(STATUS_SUCCESS, created.status) << DebugText();
        if (!NT_SUCCESS(created.status)) {
            return {};
        }
        pin = std::move(created.value);
        const std::vector<int16_t> input = Input(0, frames);
        uint64_t supplied = 0;
        const size_t frameBytes = kChannels * 2;
        EXPECT_EQ(STATUS_SUCCESS, pin->StartRender([&](uint8_t* data, size_t bytes) {
            uint64_t count = std::min<uint64_t>(bytes / frameBytes, frames - supplied);
            std::memcpy(data, &input[supplied * kChannels], count * frameBytes);
            std::fill(data + count * frameBytes, data + bytes, uint8_t(0));
            supplied += count;
        }));
        RunMs(int64_t(frames / 48) + 300);
        EXPECT_EQ(STATUS_SUCCESS, pin->Stop());
        pin.reset();
        filter.reset();

        sim::IsoSink sink = chip->Sink(Chip::kRenderEndpoint);
        EXPECT_EQ(0, sink.Errors()) << (sink.Errors() ? sink.ErrorMessages()[0] : "");
        const std::vector<uint8_t>& received = sink.Received(Chip::kRender16BitAlt);
        std::vector<int16_t> stereo(received.size() / 2);
        std::memcpy(stereo.data(), received.data(), stereo.size() * 2);
        return stereo;
    }

    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
};

TEST_P(Chip4871PlaybackTest, TenSecondsArriveAsTheDriversChainGivesThem) {
    const Effects effects = GetParam();
    ASSERT_NE(Reverb(), nullptr);
    ASSERT_NE(Virtualiser(), nullptr);
    ASSERT_EQ(STATUS_SUCCESS, Reverb()->SetEnable(effects.reverb ? 1 : 0));
    ASSERT_EQ(STATUS_SUCCESS, Virtualiser()->SetEnable(effects.virtualiser ? 1 : 0));
    EXPECT_EQ(effects.reverb ? 1 : 0, chip->EffectEnable(Chip::kReverb));
    EXPECT_EQ(effects.virtualiser ? 1 : 0, chip->EffectEnable(Chip::kVirtualiser));
    const uint64_t frames = 48000ull * 10;
    std::vector<int16_t> received = Play(frames);
    ASSERT_FALSE(HasFailure());
    const size_t receivedFrames = received.size() / 2;

    // The chain delays what it passes (the limiters by whole blocks, the virtualiser also
    // fades its first sound in): the reference's own first sound from frame 0 gives the
    // delay, and the device's first sound less that delay is about where the client's data
    // entered the engine (the stream's leading silence). The lead is the one near it
    // whose reference gives the device's first transfers exactly.
    const Effects& e = effects;
    const uint64_t probe = 48000;
    std::vector<int16_t> alone = Reference(e.reverb, e.virtualiser).Run(Input(0, probe));
    const size_t delay = FirstNonZeroFrame(alone.data(), probe);
    ASSERT_LT(delay, probe) << "the reference passes nothing";
    const size_t sound = FirstNonZeroFrame(received.data(), receivedFrames);
    ASSERT_GE(sound, delay) << "the device received nothing or sound before the client's data";
    const uint64_t prefix = 20 * kTransferFrames;
    uint64_t lead = UINT64_MAX;
    for (uint64_t at = sound - delay > 48 ? sound - delay - 48 : 0; at <= sound - delay + 48;
         ++at) {
        const uint64_t whole = (at + prefix) / kTransferFrames * kTransferFrames;
        ASSERT_GE(receivedFrames, whole);
        std::vector<int16_t> start = Reference(e.reverb, e.virtualiser).Run(Input(at, prefix));
        if (std::equal(start.begin(), start.begin() + whole * 2, received.begin())) {
            lead = at;
            break;
        }
    }
    ASSERT_NE(UINT64_MAX, lead) << "no lead near " << sound - delay
                                << " gives the device's first transfers";
    ASSERT_GE(receivedFrames, lead + frames + delay) << "the device missed the end";

    std::vector<int16_t> expected =
        Reference(e.reverb, e.virtualiser).Run(Input(lead, frames, delay));
    ASSERT_EQ(expected.size(), (lead + frames + delay) * 2);
    size_t mismatch = 0;
    while (mismatch < expected.size() && received[mismatch] == expected[mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(expected.size(), mismatch)
        << "stream frame " << mismatch / 2 << " differs at the device (" << received[mismatch]
        << " for " << expected[mismatch] << "), lead " << lead << ", delay " << delay;
}

INSTANTIATE_TEST_SUITE_P(Effects, Chip4871PlaybackTest,
                         ::testing::Values(Effects{false, false, "Off"},
                                           Effects{true, false, "Reverb"},
                                           Effects{false, true, "Virtualiser"}),
                         [](const ::testing::TestParamInfo<Effects>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace playback
} // namespace chip4871_test
