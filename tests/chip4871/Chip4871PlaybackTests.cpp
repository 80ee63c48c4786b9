// Ten seconds of 7.1 at 48 kHz, 16 bits, played through the wave filter to the simulated
// chip-4871 device as an audio engine plays it: the stereo that arrives is, bit for bit,
// what the driver's own processing classes give when run on the same input with the
// engine's chunking (the effect units' dry paths, 0x8B then 0x8C, then the engine's
// limiter pass, each between conversions to float and back to PCM, then the first pair).
#include "Chip4871Bench.h"

#include "common/QSH/Downmix.h"
#include "common/dsp/DspConvert.h"
#include "common/dsp/DspLimiter.h"
#include "common/dsp/DspVector.h"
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

// The render chain with the effects off, on the engine's chunk boundaries.
class DryReference {
public:
    DryReference()
        : format(SevenOne()), reverbDry(1.0f, format), virtualiserDry(1.0f, format),
          engine(1.0f, format), work(STREAM_ENGINE_CHUNK_FRAMES * kChannels),
          planes(kChannels, std::vector<float>(STREAM_ENGINE_CHUNK_FRAMES)), ptrs(kChannels) {
        for (int c = 0; c < kChannels; ++c) {
            ptrs[c] = planes[c].data();
        }
    }

    // The stereo the device receives for `samples` (interleaved 7.1), transfer by transfer.
    std::vector<int16_t> Run(std::vector<int16_t> samples) {
        const ULONG frames = ULONG(samples.size() / kChannels);
        std::vector<int16_t> stereo;
        stereo.reserve(size_t(frames) * 2);
        for (ULONG first = 0; first < frames; first += kTransferFrames) {
            ULONG count = std::min(kTransferFrames, frames - first);
            int16_t* transfer = &samples[size_t(first) * kChannels];
            // The effect nodes, then the engine's limiter pass, each in chunks.
            ForChunks(transfer, count, [this](ULONG n) { Units(n); });
            ForChunks(transfer, count, [this](ULONG n) { engine.Process(ptrs.data(), n); });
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
            VectorDeinterleave(work.data(), kChannels, int(n), ptrs.data());
            filter(n);
            VectorInterleave(ptrs.data(), kChannels, int(n), work.data());
            VectorFloatToInt16Scaled(work.data(), chunk, int(n * kChannels), DSP_ROUND_TOWARD_ZERO,
                                     -15);
            done += n;
        }
    }

    // Each unit's dry path: the reverb's guard against denormals, the down-mix with the
    // folded channels silenced, the dry limiter.
    void Units(ULONG n) {
        for (int c = 0; c < kChannels; ++c) {
            VectorAddConstInPlace(1e-12f, ptrs[c], int(n));
        }
        Fold(n);
        reverbDry.Process(ptrs.data(), n);
        Fold(n);
        virtualiserDry.Process(ptrs.data(), n);
    }
    void Fold(ULONG n) {
        DownmixChannels(ptrs.data(), kChannels, 2, LONG(n), 1);
        for (int c = 2; c < kChannels; ++c) {
            std::fill(planes[c].begin(), planes[c].begin() + n, 0.0f);
        }
    }

    WAVEFORMATEXTENSIBLE format;
    Limiter reverbDry;
    Limiter virtualiserDry;
    Limiter engine;
    std::vector<float> work;
    std::vector<std::vector<float>> planes;
    std::vector<float*> ptrs;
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

class Chip4871PlaybackTest : public Chip4871Test {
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

TEST_F(Chip4871PlaybackTest, TenSecondsWithTheEffectsOffArriveAsTheDryChainGivesThem) {
    const uint64_t frames = 48000ull * 10;
    std::vector<int16_t> received = Play(frames);
    ASSERT_FALSE(HasFailure());
    const size_t receivedFrames = received.size() / 2;

    // The limiters delay what they pass: the reference's own first sound from frame 0
    // gives the delay, and the device's first sound less that delay is where the
    // client's data entered the engine (the stream's leading silence).
    const uint64_t probe = 4 * kTransferFrames;
    std::vector<int16_t> alone = DryReference().Run(Input(0, probe));
    const size_t delay = FirstNonZeroFrame(alone.data(), probe);
    ASSERT_LT(delay, probe) << "the reference passes nothing";
    const size_t sound = FirstNonZeroFrame(received.data(), receivedFrames);
    ASSERT_GE(sound, delay) << "the device received nothing or sound before the client's data";
    const uint64_t lead = sound - delay;
    ASSERT_GE(receivedFrames, lead + frames + delay) << "the device missed the end";

    std::vector<int16_t> expected = DryReference().Run(Input(lead, frames, delay));
    ASSERT_EQ(expected.size(), (lead + frames + delay) * 2);
    size_t mismatch = 0;
    while (mismatch < expected.size() && received[mismatch] == expected[mismatch]) {
        ++mismatch;
    }
    EXPECT_EQ(expected.size(), mismatch)
        << "stream frame " << mismatch / 2 << " differs at the device (" << received[mismatch]
        << " for " << expected[mismatch] << "), lead " << lead << ", delay " << delay;
}

} // namespace
} // namespace playback
} // namespace chip4871_test
