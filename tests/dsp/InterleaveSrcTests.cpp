// CDspInterleaveSrc: set-up and tear-down with every allocation failing in turn,
// format validation with its messages, the chain chosen for every pair of rates, and
// the audio pass: exact conversions, channel mapping, measured quality through whole
// chains, output framing and the formats it refuses.
#include "common/dsp/DspFilterDesign.h"
#include "common/dsp/DspInterleaveSrc.h"
#include "DspTestSupport.h"

#include <ksmedia.h>

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a test format from its parts, deriving nBlockAlign as channels * bits / 8 with integer
// division and nAvgBytesPerSec as rate * nBlockAlign. For example, 2 channels at 16 bits and 48000
// Hz give 4 and 192000.
WAVEFORMATEXTENSIBLE Format(int tag, int channels, ULONG rate, int bits, bool extensible = false) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = static_cast<WORD>(tag);
    f.Format.nChannels = static_cast<WORD>(channels);
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = static_cast<WORD>(bits);
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    // The extensible form keeps the given tag only to choose SubFormat: PCM maps to the PCM
    // subtype and every other tag maps to IEEE float. The tag itself becomes
    // WAVE_FORMAT_EXTENSIBLE, and cbSize 22 covers the extra fields.
    if (extensible) {
        f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
        // A channel mask is set only for stereo, as front left plus front right (3). Other counts
        // get 0.
        f.dwChannelMask = channels == 2 ? 3 : 0;
        f.SubFormat =
            tag == WAVE_FORMAT_PCM ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    return f;
}

WAVEFORMATEXTENSIBLE Pcm(int channels, ULONG rate, int bits = 16) {
    return Format(WAVE_FORMAT_PCM, channels, rate, bits);
}

WAVEFORMATEXTENSIBLE Float(int channels, ULONG rate) {
    return Format(WAVE_FORMAT_IEEE_FLOAT, channels, rate, 32);
}

// The chain is created with the pool form of new, so the unique_ptr ends it with a plain delete
// expression. The chain's destructor then runs, and the first test counts on it to free the
// stages.
struct ChainDeleter {
    void operator()(CDspInterleaveSrc* chain) const { delete chain; }
};
using ChainPtr = std::unique_ptr<CDspInterleaveSrc, ChainDeleter>;

// Allocated and initialised as the wave stream does it.
ChainPtr NewChain() {
    // Allocated under DSP_CHAIN_TAG so pool counters can tell the chain object apart from the
    // stage and buffer allocations that Init makes.
    ChainPtr chain(new (NonPagedPoolNx, DSP_CHAIN_TAG) CDspInterleaveSrc());
    EXPECT_NE(chain, nullptr);
    EXPECT_TRUE(chain->Init());
    return chain;
}

// Reset comes before SetFormat, the same order the chain-table test uses when it reuses one chain.
// Failures are recorded as non-fatal expectations, and the chain is still returned.
ChainPtr NewChain(const WAVEFORMATEXTENSIBLE& in, const WAVEFORMATEXTENSIBLE& out) {
    ChainPtr chain = NewChain();
    EXPECT_TRUE(chain->Reset());
    EXPECT_TRUE(chain->SetFormat(&in, &out));
    return chain;
}

// Runs interleaved bytes through the pass with random input and output call sizes.
std::vector<uint8_t> Pass(CDspInterleaveSrc& chain, const std::vector<uint8_t>& input,
                          ULONG inAlign, ULONG outAlign, uint32_t seed, ULONG maxCall = 1500) {
    // Call sizes come from a generator seeded per call, so one seed gives the same sequence of
    // offers and rooms. Two chains driven with the same seed therefore see identical call
    // patterns.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<ULONG> size(1, maxCall);
    const ULONG inFrames = static_cast<ULONG>(input.size() / inAlign);
    std::vector<uint8_t> output;
    ULONG consumed = 0;
    // The guard caps the loop at a million calls, so a chain that stops consuming or producing
    // ends the test instead of hanging it.
    for (int guard = 0; guard < 1000000; guard++) {
        // Offers are clamped to the frames still unconsumed. Once all input is taken, offers
        // become 0, and those calls only drain held output.
        ULONG offer = std::min(size(generator), inFrames - consumed);
        ULONG room = size(generator);
        std::vector<uint8_t> out(static_cast<size_t>(room) * outAlign);
        ULONG used = 0;
        ULONG written = 0;
        EXPECT_TRUE(chain.Process(input.data() + static_cast<size_t>(consumed) * inAlign, offer,
                                  &used, out.data(), room, &written));
        consumed += used;
        output.insert(output.end(), out.begin(), out.begin() + written * outAlign);
        // A call that filled its whole room may still hold output, so the loop stops only when all
        // input is consumed and a call came back short.
        if (consumed == inFrames && written < room) {
            break;
        }
    }
    return output;
}

template <typename T> std::vector<uint8_t> Bytes(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Any trailing bytes that do not make a whole T are dropped.
template <typename T> std::vector<T> As(const std::vector<uint8_t>& b) {
    std::vector<T> v(b.size() / sizeof(T));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

// ----------------------------------------------------------------- set-up

TEST(DspInterleaveSrc, InitCreatesEveryStageOnceAndTheDestructorFreesThem) {
    // Tags are built from four-character strings and checked against the header constants, so the
    // LiveCount figures below count exactly the chain's stage and buffer allocations.
    const ULONG stageTag = host::Pool::Tag("DSPS");
    const ULONG bufferTag = host::Pool::Tag("SRCX");
    ASSERT_EQ(stageTag, static_cast<ULONG>(DSP_STAGE_TAG));
    ASSERT_EQ(host::Pool::Tag("CCST"), static_cast<ULONG>(DSP_CHAIN_TAG));
    {
        ChainPtr chain = NewChain();
        // Split, its channel conversion, three resamplers and the work area.
        EXPECT_EQ(host::Pool::LiveCount(stageTag), 6u);
        // Init allocates 96 buffers under the buffer tag, and all of them must be gone after
        // destruction.
        EXPECT_EQ(host::Pool::LiveCount(bufferTag), 4u * 24u);
        // A second Init must refuse without allocating anything, which the unchanged stage count
        // on the next line confirms.
        EXPECT_FALSE(chain->Init()) << "a second Init must fail";
        EXPECT_EQ(host::Pool::LiveCount(stageTag), 6u);
        EXPECT_EQ(chain->GetStage(0), chain->GetSplit());
    }
    EXPECT_EQ(host::Pool::LiveCount(stageTag), 0u);
    EXPECT_EQ(host::Pool::LiveCount(bufferTag), 0u);
}

// Fault injection fails allocation n for n = 1, 2, ... in turn. The loop ends at the first n that
// Init never reaches, and that run must succeed after more than 100 allocations.
TEST(DspInterleaveSrc, InitFailingAtAnyAllocationLeavesNothingAndCanBeRetried) {
    const WAVEFORMATEXTENSIBLE in = Pcm(2, 48000);
    const WAVEFORMATEXTENSIBLE out = Pcm(2, 44100);
    for (uint64_t nth = 1;; nth++) {
        ChainPtr chain(new (NonPagedPoolNx, DSP_CHAIN_TAG) CDspInterleaveSrc());
        ASSERT_NE(chain, nullptr);
        uint64_t failuresBefore = host::Pool::InjectedFailures();
        host::Pool::FailNthAllocation(nth);
        BOOLEAN ok = chain->Init();
        // Comparing the failure counter tells whether the nth allocation actually happened during
        // Init.
        bool injected = host::Pool::InjectedFailures() > failuresBefore;
        // Cleared before any assertion, so the retry below and later loop rounds allocate
        // normally.
        host::Pool::ClearFailures();
        if (!injected) {
            ASSERT_TRUE(ok);
            EXPECT_GT(nth, 100u) << "Init made fewer allocations than expected";
            break;
        }
        ASSERT_FALSE(ok) << "allocation " << nth << " failed but Init succeeded";
        EXPECT_EQ(host::Pool::LiveCount(DSP_STAGE_TAG), 0u) << "allocation " << nth;
        EXPECT_EQ(host::Pool::LiveCount(DSP_SRC_BUFFER_TAG), 0u) << "allocation " << nth;
        // The failed chain refuses work instead of touching missing stages.
        EXPECT_FALSE(chain->Reset());
        EXPECT_FALSE(chain->SetFormat(&in, &out));
        // Retrying Init on the same object after a failed one must work, which requires the failed
        // Init to have reset the object to its fresh state.
        ASSERT_TRUE(chain->Init()) << "retry after allocation " << nth;
        EXPECT_TRUE(chain->SetFormat(&in, &out));
    }
}

// ----------------------------------------------------------------- validation

TEST(DspInterleaveSrc, FormatChecksRunInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE in, out;
        const char* message; // null: refused without a message
    };
    // Nine channels is refused, while eight is accepted in the edge-format test, so the channel
    // limit lies between them.
    WAVEFORMATEXTENSIBLE nineIn = Pcm(9, 48000);
    WAVEFORMATEXTENSIBLE adpcm = Format(WAVE_FORMAT_ADPCM, 2, 48000, 16);
    // PCM fields are kept, but the tag is switched to extensible with an ADPCM subformat.
    // SetFormat reads the subformat and reports it with the same message as a plain ADPCM tag.
    WAVEFORMATEXTENSIBLE extensibleAdpcm = Pcm(2, 48000, 16);
    extensibleAdpcm.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    extensibleAdpcm.SubFormat = KSDATAFORMAT_SUBTYPE_ADPCM;
    // The order of checks is input tag/subformat, channels, rate, bits, then output tag, channels,
    // rate. Rates 32000 and 22050 and widths 8 and 40 are outside the accepted lists. An 8-bit
    // output is refused with no log line at all.
    const Case cases[] = {
        {"input tag", adpcm, Pcm(2, 48000), "CDspInterleaveSrc::SetFormat Tag not PCM\n"},
        {"input subformat", extensibleAdpcm, Pcm(2, 48000),
         "CDspInterleaveSrc::SetFormat Tag not PCM\n"},
        {"input channels", nineIn, Pcm(2, 48000),
         "CDspInterleaveSrc::SetFormat InFormat.Format.nChannels > "
         "MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
        {"input rate", Pcm(2, 32000), Pcm(2, 48000),
         "CDspInterleaveSrc::SetFormat InFormat.Format.nSamplesPerSec not in List\n"},
        {"input 8 bits", Pcm(2, 48000, 8), Pcm(2, 48000),
         "CDspInterleaveSrc::SetFormat InFormat.Format.wBitsPerSample not in List\n"},
        {"input 40 bits", Pcm(2, 48000, 40), Pcm(2, 48000),
         "CDspInterleaveSrc::SetFormat InFormat.Format.wBitsPerSample not in List\n"},
        {"output tag", Pcm(2, 48000), adpcm, "CDspInterleaveSrc::SetFormat Output Tag not PCM\n"},
        {"output channels", Pcm(2, 48000), Pcm(9, 48000),
         "CDspInterleaveSrc::SetFormat Output OutFormat.Format.nChannels > "
         "MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
        {"output rate", Pcm(2, 48000), Pcm(2, 22050),
         "CDspInterleaveSrc::SetFormat OutFormat.Format.nSamplesPerSec not in List\n"},
        {"output 8 bits", Pcm(2, 48000), Pcm(2, 48000, 8), nullptr},
        // The first check that fails is the one reported.
        {"input rate before bits", Pcm(2, 8000, 8), Pcm(2, 48000),
         "CDspInterleaveSrc::SetFormat InFormat.Format.nSamplesPerSec not in List\n"},
    };
    for (const Case& c : cases) {
        // Every case starts from a working 44100 PCM to 96000 float chain. A refused SetFormat can
        // then be shown to leave the formats and stage pointers as they were.
        ChainPtr chain = NewChain(Pcm(2, 44100), Float(2, 96000));
        CDspSrcBase* first = chain->GetStage(1);
        CDspSrcBase* second = chain->GetStage(2);
        // Cleared per case so exactly one line, or none, can be attributed to this SetFormat.
        host::DebugLog::Clear();
        EXPECT_FALSE(chain->SetFormat(&c.in, &c.out)) << c.name;
        auto lines = host::DebugLog::Lines();
        if (c.message != nullptr) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], c.message) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines[0];
        }
        // The previous formats and chain stay in force.
        EXPECT_EQ(chain->GetInFormat()->Format.nSamplesPerSec, 44100u) << c.name;
        EXPECT_EQ(chain->GetOutFormat()->Format.nSamplesPerSec, 96000u) << c.name;
        EXPECT_EQ(chain->GetStage(1), first) << c.name;
        EXPECT_EQ(chain->GetStage(2), second) << c.name;
    }
}

// These formats pass SetFormat silently, though the pass test below shows Process refusing the
// 24-bit float and zero-channel ones. Validation and processing are checked separately.
TEST(DspInterleaveSrc, EdgeFormatsThatPassValidation) {
    ChainPtr chain = NewChain();
    host::DebugLog::Clear();
    // 24-bit float, zero channels, extensible PCM and float.
    WAVEFORMATEXTENSIBLE float24 = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 24);
    EXPECT_TRUE(chain->SetFormat(&float24, &float24));
    WAVEFORMATEXTENSIBLE none = Pcm(0, 48000);
    EXPECT_TRUE(chain->SetFormat(&none, &none));
    WAVEFORMATEXTENSIBLE ext = Format(WAVE_FORMAT_PCM, 6, 192000, 24, true);
    WAVEFORMATEXTENSIBLE extFloat = Format(WAVE_FORMAT_IEEE_FLOAT, 8, 44100, 32, true);
    EXPECT_TRUE(chain->SetFormat(&ext, &extFloat));
    EXPECT_TRUE(host::DebugLog::Lines().empty());
    // A null input format is refused.
    EXPECT_FALSE(chain->SetFormat(nullptr, &ext));
}

// MakeFloatFormat turns PCM into 32-bit float and recomputes the sizes, keeping the channel count.
// For example, 6 channels gives nBlockAlign 6 * 4 = 24 and nAvgBytesPerSec 96000 * 24.
TEST(DspInterleaveSrc, TheSplitHandsFloatVersionsOfBothFormatsOn) {
    WAVEFORMATEXTENSIBLE plain = Pcm(6, 96000, 24);
    CDspSplit::MakeFloatFormat(&plain);
    EXPECT_EQ(plain.Format.wFormatTag, WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(plain.Format.wBitsPerSample, 32);
    EXPECT_EQ(plain.Format.nBlockAlign, 24);
    EXPECT_EQ(plain.Format.nAvgBytesPerSec, 96000u * 24u);
    EXPECT_EQ(plain.Format.nChannels, 6);

    // An extensible format stays extensible, with 32 valid bits, the float subformat and its
    // channel mask kept. Stereo gives nBlockAlign 8.
    WAVEFORMATEXTENSIBLE ext = Format(WAVE_FORMAT_PCM, 2, 44100, 16, true);
    ext.dwChannelMask = 0x3;
    CDspSplit::MakeFloatFormat(&ext);
    EXPECT_EQ(ext.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(ext.Samples.wValidBitsPerSample, 32);
    EXPECT_TRUE(IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    EXPECT_EQ(ext.Format.nBlockAlign, 8);
    EXPECT_EQ(ext.dwChannelMask, 0x3u);

    // Already float: untouched, even when its fields disagree.
    WAVEFORMATEXTENSIBLE odd = Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 24);
    WAVEFORMATEXTENSIBLE copy = odd;
    CDspSplit::MakeFloatFormat(&odd);
    EXPECT_EQ(std::memcmp(&odd, &copy, sizeof(odd)), 0);
}

// The channel conversion accepts only float on both sides, reports its own messages, and, like the
// chain, refuses a second Init.
TEST(DspInterleaveSrc, ChannelConversionRefusesWhatIsNotFloatWithItsOwnMessages) {
    CChannelConversion conversion;
    EXPECT_TRUE(conversion.Init());
    EXPECT_FALSE(conversion.Init());
    struct Case {
        WAVEFORMATEXTENSIBLE in, out;
        const char* message;
    };
    const Case cases[] = {
        {Pcm(2, 48000), Float(2, 48000),
         "CChannelConversion::SetFormat Tag not WAVE_FORMAT_IEEE_FLOAT\n"},
        {Float(2, 48000), Pcm(2, 48000),
         "CChannelConversion::SetFormat Output Tag not WAVE_FORMAT_IEEE_FLOAT\n"},
        {Float(2, 48000), Float(9, 48000),
         "CChannelConversion::SetFormat InFormat.Format.nChannels > "
         "MAX_SOFTWARE_DSP_PROCESS_CHANNELS\n"},
    };
    for (const Case& c : cases) {
        host::DebugLog::Clear();
        EXPECT_FALSE(conversion.SetFormat(&c.in, &c.out));
        ASSERT_EQ(host::DebugLog::Lines().size(), 1u);
        EXPECT_EQ(host::DebugLog::Lines()[0], c.message);
    }
}

// ----------------------------------------------------------------- the chain table

TEST(DspInterleaveSrc, EveryPairOfRatesGetsItsChain) {
    // N means no stage. X2 and X4 use the power-of-two resamplers, and R uses the 147-to-160
    // resampler, with U or D for direction. The table orders any down-by-2 or 4 step first, then
    // the ratio step, then any up step. For example, 192000 to 44100 is X4D to 48000, then RD to
    // 44100. Likewise, 44100 to 96000 is RU to 48000, then X2U.
    enum Stage { N, X2U, X2D, X4U, X4D, RU, RD };
    const ULONG rates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
    // Row: input rate; column: output rate; the stages after the split, in order.
    const Stage table[6][6][2] = {
        {{N, N}, {RU, N}, {X2U, N}, {RU, X2U}, {X4U, N}, {RU, X4U}},
        {{RD, N}, {N, N}, {RD, X2U}, {X2U, N}, {RD, X4U}, {X4U, N}},
        {{X2D, N}, {X2D, RU}, {N, N}, {RU, N}, {X2U, N}, {RU, X2U}},
        {{X2D, RD}, {X2D, N}, {RD, N}, {N, N}, {RD, X2U}, {X2U, N}},
        {{X4D, N}, {X4D, RU}, {X2D, N}, {X2D, RU}, {N, N}, {RU, N}},
        {{X4D, RD}, {X4D, N}, {X2D, RD}, {X2D, N}, {RD, N}, {N, N}},
    };
    ChainPtr chain = NewChain();
    // One resampler object serves both directions, so the check matches the object by identity and
    // reads the direction from IsUpward, as set by SetFormat.
    auto expect = [&](CDspSrcBase* got, Stage want, const std::string& where) {
        switch (want) {
        case N:
            EXPECT_EQ(got, nullptr) << where;
            return;
        case X2U:
        case X2D:
            EXPECT_EQ(got, chain->GetSrcX2()) << where;
            break;
        case X4U:
        case X4D:
            EXPECT_EQ(got, chain->GetSrcX4()) << where;
            break;
        case RU:
        case RD:
            EXPECT_EQ(got, chain->GetSrc147To160()) << where;
            break;
        }
        if (got != nullptr) {
            EXPECT_EQ(got->IsUpward() != FALSE, want == X2U || want == X4U || want == RU) << where;
        }
    };
    for (int i = 0; i < 6; i++) {
        for (int o = 0; o < 6; o++) {
            WAVEFORMATEXTENSIBLE in = Pcm(2, rates[i]);
            WAVEFORMATEXTENSIBLE out = Pcm(2, rates[o]);
            // One chain is reused for all 36 pairs, with Reset before each SetFormat, so stale
            // stages from the previous pair would show up here.
            ASSERT_TRUE(chain->Reset());
            ASSERT_TRUE(chain->SetFormat(&in, &out));
            std::string where = std::to_string(rates[i]) + " -> " + std::to_string(rates[o]);
            EXPECT_EQ(chain->GetStage(0), chain->GetSplit()) << where;
            expect(chain->GetStage(1), table[i][o][0], where + ", first stage");
            expect(chain->GetStage(2), table[i][o][1], where + ", second stage");
        }
    }
}

// A chain set up from kept designs must convert exactly as one that designs its own
// tables, on every pair of rates (each resampler table in each direction), while two
// chains copy from the same design.
TEST(DspInterleaveSrc, ChainsFromAKeptDesignConvertBitForBitAsChainsThatDesignTheirOwn) {
    // The design is allocated once under its own tag. TotalCount and DspFilterDesignCount staying
    // flat across both Inits show that a chain handed a design allocates none and designs no
    // filters.
    struct DesignDeleter {
        void operator()(CDspSrcDesign* design) const { delete design; }
    };
    std::unique_ptr<CDspSrcDesign, DesignDeleter> design(new (PagedPool, DSP_SRC_DESIGN_TAG)
                                                             CDspSrcDesign());
    ASSERT_NE(design, nullptr);
    ASSERT_EQ(host::Pool::Tag("SRCD"), static_cast<ULONG>(DSP_SRC_DESIGN_TAG));
    const uint64_t designs = host::Pool::TotalCount(DSP_SRC_DESIGN_TAG);
    const ULONG rates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
    ChainPtr own = NewChain();
    // The filter count is read after the self-designing chain is built, so only the two chains
    // given the design are measured.
    const LONG filters = DspFilterDesignCount();
    ChainPtr kept(new (NonPagedPoolNx, DSP_CHAIN_TAG) CDspInterleaveSrc());
    ChainPtr keptToo(new (NonPagedPoolNx, DSP_CHAIN_TAG) CDspInterleaveSrc());
    ASSERT_TRUE(kept->Init(design.get()));
    ASSERT_TRUE(keptToo->Init(design.get()));
    EXPECT_EQ(host::Pool::TotalCount(DSP_SRC_DESIGN_TAG), designs)
        << "a chain copies the design it is given and allocates none of its own";
    EXPECT_EQ(filters, DspFilterDesignCount()) << "a chain given a design designed filters";
    for (ULONG inRate : rates) {
        for (ULONG outRate : rates) {
            std::string where = std::to_string(inRate) + " -> " + std::to_string(outRate);
            const WAVEFORMATEXTENSIBLE in = Float(2, inRate);
            const WAVEFORMATEXTENSIBLE out = Float(2, outRate);
            // Input is inRate / 25 stereo frames, 40 ms, for example 1920 frames at 48000.
            const std::vector<uint8_t> input = Bytes(dsptest::Noise(2 * (inRate / 25), inRate));
            std::vector<uint8_t> outputs[3];
            CDspInterleaveSrc* chains[3] = {own.get(), kept.get(), keptToo.get()};
            for (int i = 0; i < 3; i++) {
                ASSERT_TRUE(chains[i]->SetFormat(&in, &out)) << where;
                // All three chains get the same seed, so call sizes match and the outputs can be
                // compared byte for byte. Frames are 8 bytes, two float channels.
                outputs[i] = Pass(*chains[i], input, 8, 8, inRate + outRate);
            }
            ASSERT_GT(outputs[0].size(), 0u) << where;
            EXPECT_TRUE(outputs[1] == outputs[0]) << where << ": the kept design's output differs";
            EXPECT_TRUE(outputs[2] == outputs[0]) << where << ": the second chain's output differs";
        }
    }
}

// Reset and SetFormat are run at DISPATCH_LEVEL on the pair needing the most work, 192000 PCM to
// 8-channel 44100 float. The unchanged pool mark shows neither allocates.
TEST(DspInterleaveSrc, ResetAndSetFormatRunAtDispatchLevelWithoutAllocating) {
    ChainPtr chain = NewChain();
    WAVEFORMATEXTENSIBLE in = Pcm(2, 192000);
    WAVEFORMATEXTENSIBLE out = Float(8, 44100);
    uint64_t mark = host::Pool::Mark();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(chain->Reset());
    EXPECT_TRUE(chain->SetFormat(&in, &out));
    EXPECT_TRUE(chain->Reset());
    KeLowerIrql(old);
    EXPECT_EQ(host::Pool::Mark(), mark);
}

// ----------------------------------------------------------------- the audio pass

TEST(DspInterleaveSrc, EqualRatesConvertPcmExactlyWithTheBufferProcessingScalings) {
    // 16-bit: every value survives; 24-bit: a spread of values including both ends.
    std::vector<int16_t> pcm16(65536 * 2);
    // Each of the 65536 16-bit values appears twice, giving 65536 stereo frames.
    for (size_t i = 0; i < pcm16.size(); i++) {
        pcm16[i] = static_cast<int16_t>(static_cast<int>(i % 65536) - 32768);
    }
    auto chain = NewChain(Pcm(2, 48000, 16), Pcm(2, 48000, 16));
    auto out16 = As<int16_t>(Pass(*chain, Bytes(pcm16), 4, 4, 1));
    EXPECT_EQ(out16, pcm16);

    std::vector<uint8_t> pcm24;
    // Values are stepped by 4099 from the most negative 24-bit value and stored as three
    // little-endian bytes.
    for (int32_t v = -8388608; v < 8388608; v += 4099) {
        for (int k = 0; k < 3; k++) {
            pcm24.push_back(static_cast<uint8_t>(v >> (8 * k)));
        }
    }
    // Trimmed to whole 6-byte stereo frames so Pass reads no partial frame.
    pcm24.resize(pcm24.size() - pcm24.size() % 6);
    chain = NewChain(Pcm(2, 96000, 24), Pcm(2, 96000, 24));
    EXPECT_EQ(Pass(*chain, pcm24, 6, 6, 2), pcm24);

    // 16-bit in, 32-bit and float out: the same values at the other scalings.
    chain = NewChain(Pcm(1, 44100, 16), Pcm(1, 44100, 32));
    std::vector<int16_t> few = {-32768, -1, 0, 1, 32767};
    auto out32 = As<int32_t>(Pass(*chain, Bytes(few), 2, 4, 3));
    // The 32-bit output is the 16-bit value shifted left by 16. So -32768 becomes INT32_MIN and 1
    // becomes 65536.
    EXPECT_EQ(out32, (std::vector<int32_t>{INT32_MIN, -65536, 0, 65536, 32767 * 65536}));
    chain = NewChain(Pcm(1, 44100, 16), Float(1, 44100));
    // Float output is the value divided by 32768. So -32768 maps to exactly -1.0 and 32767 to just
    // below 1.0.
    auto outF = As<float>(Pass(*chain, Bytes(few), 2, 4, 3));
    EXPECT_EQ(outF,
              (std::vector<float>{-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 32767.0f / 32768}));
}

TEST(DspInterleaveSrc, ChannelsAreMappedBetweenDifferentCounts) {
    // Mono to stereo copies each sample to both channels.
    std::vector<float> mono = {0.5f, -0.25f, 0.125f};
    auto chain = NewChain(Float(1, 48000), Float(2, 48000));
    EXPECT_EQ(As<float>(Pass(*chain, Bytes(mono), 4, 8, 1)),
              (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f, 0.125f, 0.125f}));

    std::vector<float> stereo = {0.5f, 0.25f, -1.0f, 0.0f};
    chain = NewChain(Float(2, 48000), Float(1, 48000));
    // Stereo to mono averages the pair: (0.5 + 0.25) / 2 = 0.375 and (-1 + 0) / 2 = -0.5.
    EXPECT_EQ(As<float>(Pass(*chain, Bytes(stereo), 8, 4, 1)), (std::vector<float>{0.375f, -0.5f}));

    chain = NewChain(Float(2, 48000), Float(4, 48000));
    // Stereo to four channels keeps the two inputs and fills the extra channels with zeros.
    EXPECT_EQ(As<float>(Pass(*chain, Bytes(stereo), 8, 16, 1)),
              (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f}));

    std::vector<float> four = {1, 2, 3, 4, 5, 6, 7, 8};
    chain = NewChain(Float(4, 48000), Float(3, 48000));
    // Four to three channels drops the fourth: frames 1 2 3 4 and 5 6 7 8 become 1 2 3 and 5 6 7.
    EXPECT_EQ(As<float>(Pass(*chain, Bytes(four), 16, 12, 1)),
              (std::vector<float>{1, 2, 3, 5, 6, 7}));
}

// Each case runs 200 ms of a -6 dBFS sine at 1 kHz and at 10 kHz through a whole chain. Each
// output channel is fitted separately against a minimum SINAD and an amplitude within 0.01 dB of
// the input.
TEST(DspInterleaveSrc, SinesKeepTheirAmplitudeAndSinadThroughWholeChains) {
    struct Case {
        ULONG inRate, outRate;
        double minSinadDb;
    };
    const Case cases[] = {
        {44100, 48000, 65}, {48000, 44100, 65}, {44100, 192000, 65}, {192000, 44100, 65},
        {96000, 44100, 65}, {88200, 48000, 65}, {48000, 96000, 70},  {176400, 44100, 70},
    };
    for (const Case& c : cases) {
        for (double frequency : {1000.0, 10000.0}) {
            auto chain = NewChain(Float(2, c.inRate), Float(2, c.outRate));
            const size_t frames = c.inRate / 5;
            auto left = dsptest::Sine(frequency, c.inRate, dsptest::kMinus6Dbfs, frames, 0.3);
            auto right = dsptest::Sine(frequency, c.inRate, dsptest::kMinus6Dbfs, frames, 1.9);
            std::vector<float> interleaved(2 * frames);
            for (size_t n = 0; n < frames; n++) {
                interleaved[2 * n] = left[n];
                interleaved[2 * n + 1] = right[n];
            }
            auto out = As<float>(Pass(*chain, Bytes(interleaved), 8, 8, 11));
            const double expectedFrames = static_cast<double>(frames) * c.outRate / c.inRate;
            // Output length must be within 8 frames of the exact ratio. For example, 44100 to
            // 48000 turns 8820 frames into about 9600.
            ASSERT_NEAR(out.size() / 2.0, expectedFrames, 8.0);
            for (int channel = 0; channel < 2; channel++) {
                std::vector<float> plane(out.size() / 2);
                for (size_t n = 0; n < plane.size(); n++) {
                    plane[n] = out[2 * n + channel];
                }
                // The fit leaves out the first 600 output samples, where the chain's start-up
                // would otherwise count as distortion.
                const size_t skip = 600;
                auto fit = dsptest::FitSine(plane, frequency, c.outRate, skip, plane.size() - skip);
                std::string what = std::to_string(c.inRate) + " -> " + std::to_string(c.outRate) +
                                   ", " + std::to_string(frequency) + " Hz, channel " +
                                   std::to_string(channel);
                EXPECT_GE(fit.sinadDb, c.minSinadDb) << what;
                EXPECT_NEAR(dsptest::Db(fit.amplitude / dsptest::kMinus6Dbfs), 0.0, 0.01) << what;
            }
        }
    }
}

TEST(DspInterleaveSrc, SixteenBitStereo44To48KeepsTheExactRatioAcrossCallSizes) {
    // 147 * 200 input frames at 44100 map exactly onto 160 * 200 frames at 48000, so the output
    // count can be checked exactly.
    const size_t frames = 147 * 200;
    auto noise = dsptest::Noise(2 * frames, 4, 0.5f);
    std::vector<int16_t> pcm(2 * frames);
    for (size_t i = 0; i < pcm.size(); i++) {
        pcm[i] = static_cast<int16_t>(noise[i] * 32767.0f);
    }
    std::vector<std::vector<uint8_t>> outputs;
    // Seeds 1 to 3 with call limits of 700, 1400 and 2100 frames must give byte-identical output,
    // so results do not depend on how the stream is split into calls.
    for (uint32_t seed : {1u, 2u, 3u}) {
        auto chain = NewChain(Pcm(2, 44100), Pcm(2, 48000));
        outputs.push_back(Pass(*chain, Bytes(pcm), 4, 4, seed, 700 * seed));
        EXPECT_EQ(outputs.back().size() / 4, 160u * 200u) << "seed " << seed;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
}

TEST(DspInterleaveSrc, OutputThatDoesNotFitIsKeptForTheNextCallAndInputWaits) {
    // 44100 to 192000 expands about 4.35 times, so 100 frames of room fill long before 3000 input
    // frames are used.
    auto chain = NewChain(Float(2, 44100), Float(2, 192000));
    auto in = dsptest::Noise(2 * 3000, 6, 0.5f);
    std::vector<float> out(2 * 100);
    ULONG used = 0;
    ULONG written = 0;
    ASSERT_TRUE(chain->Process(in.data(), 3000, &used, out.data(), 100, &written));
    EXPECT_EQ(written, 100u);
    // While output is waiting, input intake is bounded by one chunk of DSP_CHAIN_CHUNK_FRAMES.
    EXPECT_LE(used, static_cast<ULONG>(DSP_CHAIN_CHUNK_FRAMES))
        << "input kept coming while output waited";
    // Nothing more is taken until the held output is out.
    ULONG usedAgain = 0;
    // The input pointer advances by 2 * used floats because each frame holds two channels.
    ASSERT_TRUE(
        chain->Process(in.data() + 2 * used, 3000 - used, &usedAgain, out.data(), 100, &written));
    EXPECT_EQ(usedAgain, 0u);
    EXPECT_EQ(written, 100u);
    // A call with no input drains.
    std::vector<float> big(2 * 10000);
    // A call with a null pointer and zero frames is accepted and only drains the output still
    // held.
    ASSERT_TRUE(chain->Process(nullptr, 0, &usedAgain, big.data(), 10000, &written));
    EXPECT_GT(written, 3000u);
    EXPECT_EQ(usedAgain, 0u);
}

// Every refusal must leave the output buffer, filled with 0x5A, unchanged. For the format cases,
// used and written must be reset from 7 to 0.
TEST(DspInterleaveSrc, ThePassRefusesWhatItCannotProcessBeforeTouchingASample) {
    std::vector<uint8_t> in(4096, 0x11);
    std::vector<uint8_t> out(4096, 0x5A);
    auto untouched = [&] {
        for (uint8_t b : out) {
            if (b != 0x5A) {
                return false;
            }
        }
        return true;
    };
    ULONG used = 7;
    ULONG written = 7;
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE in, out;
    };
    WAVEFORMATEXTENSIBLE badAlign = Pcm(2, 48000);
    // Block align 6 disagrees with 2 channels at 16 bits, which needs 4.
    badAlign.Format.nBlockAlign = 6;
    const Case cases[] = {
        {"no channels in", Pcm(0, 48000), Pcm(2, 48000)},
        {"no channels out", Pcm(2, 48000), Pcm(0, 48000)},
        {"24-bit float in", Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 24), Pcm(2, 48000)},
        {"16-bit float out", Pcm(2, 48000), Format(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16)},
        {"block align", badAlign, Pcm(2, 48000)},
    };
    for (const Case& c : cases) {
        // Each of these pairs passes SetFormat, yet Process must refuse it.
        auto chain = NewChain(c.in, c.out);
        EXPECT_FALSE(chain->Process(in.data(), 100, &used, out.data(), 100, &written)) << c.name;
        EXPECT_EQ(used, 0u) << c.name;
        EXPECT_EQ(written, 0u) << c.name;
        EXPECT_TRUE(untouched()) << c.name;
    }
    auto chain = NewChain();
    EXPECT_FALSE(chain->Process(in.data(), 100, &used, out.data(), 100, &written))
        << "before any SetFormat";
    chain = NewChain(Pcm(2, 48000), Pcm(2, 44100));
    // Input offset by one byte is not aligned for 16-bit samples.
    EXPECT_FALSE(chain->Process(in.data() + 1, 100, &used, out.data(), 100, &written))
        << "misaligned 16-bit input";
    EXPECT_FALSE(chain->Process(nullptr, 100, &used, out.data(), 100, &written));
    EXPECT_FALSE(chain->Process(in.data(), 100, &used, nullptr, 100, &written));
    EXPECT_FALSE(chain->Process(in.data(), 100, nullptr, out.data(), 100, &written));
    EXPECT_TRUE(untouched());
    // A chain that was never Init'ed refuses Process.
    ChainPtr failed(new (NonPagedPoolNx, DSP_CHAIN_TAG) CDspInterleaveSrc());
    EXPECT_FALSE(failed->Process(in.data(), 100, &used, out.data(), 100, &written));
}

TEST(DspInterleaveSrc, ThePassAllocatesNothingAtDispatchLevel) {
    // The full pass of 4800 frames, 48000 to 44100, runs at DISPATCH_LEVEL. All input must be
    // taken, and more than 4400 frames written, with 4410 being the exact ratio.
    auto chain = NewChain(Pcm(2, 48000), Pcm(2, 44100));
    std::vector<int16_t> in(2 * 4800, 1000);
    std::vector<int16_t> out(2 * 5000);
    uint64_t mark = host::Pool::Mark();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG used = 0;
    ULONG written = 0;
    EXPECT_TRUE(chain->Process(in.data(), 4800, &used, out.data(), 5000, &written));
    KeLowerIrql(old);
    EXPECT_EQ(used, 4800u);
    EXPECT_GT(written, 4400u);
    // The pool mark must be unchanged, showing that Process made no allocation.
    EXPECT_EQ(host::Pool::Mark(), mark);
}

} // namespace
