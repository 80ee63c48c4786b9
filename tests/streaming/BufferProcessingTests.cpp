// Buffer processing: chunking, the PCM and float conversions around the nodes, the
// order of the node lists, and every refusal leaving the buffer as it was.
#include "StreamingTestSupport.h"

#include "kernel/host/HostDebugLog.h"

#include <xmmintrin.h>

#include <cmath>

namespace streaming_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes that no conversion would give back unchanged by accident.
Bytes Pattern(size_t length, uint32_t seed = 0x2545F491u) {
    // Takes the top byte of a linear congruential state stepped once per byte, so a given length
    // and seed always give the same bytes.
    Bytes bytes(length);
    for (uint8_t& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(seed >> 24);
    }
    return bytes;
}

// 16-bit samples as bytes.
Bytes Samples16(const std::vector<int16_t>& samples) {
    // Bytes in memory order; Sample16 reads them back by sample index, so index 3 is bytes 6 and
    // 7.
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

int16_t Sample16(const Bytes& bytes, size_t index) {
    int16_t value;
    std::memcpy(&value, bytes.data() + index * 2, 2);
    return value;
}

// For PCM, nodes get a table of per-channel float buffers; float formats reach them interleaved,
// so this cast fits only PCM.
float** Channels(PVOID data) {
    return static_cast<float**>(data);
}

// A render engine with its processing buffers, running 16-bit stereo unless a test
// sets another format, and an effect node that records what reaches it.
class BufferProcessingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Capture 0 makes a render engine. The process buffers must exist before ProcessBuffer,
        // and 16-bit stereo gives the 4-byte block that the chunk and length tests count on.
        engine = NewEngine(0);
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->AllocateProcessBuffers(), STATUS_SUCCESS);
        engine->SetCurrentFormat(PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16));
        effect = NewNode();
        ASSERT_NE(effect, nullptr);
        host::DebugLog::Clear();
    }
    void TearDown() override {
        // The engine goes first, dropping its list references; the effect node then loses the
        // test's reference.
        engine->NonDelegatingRelease();
        effect->NonDelegatingRelease();
    }

    // As the USB engine's transfer path calls it: at DISPATCH_LEVEL.
    NTSTATUS Process(Bytes& buffer) {
        KIRQL oldIrql;
        // Raised as on the transfer path and lowered whatever the status, so a refused buffer
        // never leaves the thread at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        NTSTATUS status = engine->ProcessBuffer(buffer.data(), static_cast<LONG>(buffer.size()));
        KeLowerIrql(oldIrql);
        return status;
    }

    std::vector<ULONG> ProcessedFrames(const CRecordingNode* node) const {
        // Frames of every recorded call in order, whatever its operation, so a tap node's Reset
        // counts too.
        std::vector<ULONG> frames;
        for (const NodeCall& call : node->calls) {
            frames.push_back(call.frames);
        }
        return frames;
    }

    CTestEngine* engine = nullptr;
    CRecordingNode* effect = nullptr;
};

TEST_F(BufferProcessingTest, BuffersAreProcessedInChunksOfAtMost512Frames) {
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    struct Case {
        size_t bytes;
        std::vector<ULONG> chunks;
    };
    // Each size is divided by the block alignment of 4. 1920 is 480 frames in one chunk. 4800 is
    // 1200 frames, split 512, 512 and the remaining 176. 2048 is exactly 512, with no empty chunk
    // after it. 4 is a single frame.
    const Case cases[] = {{1920, {480}}, {4800, {512, 512, 176}}, {2048, {512}}, {4, {1}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.bytes) + " bytes");
        effect->calls.clear();
        Bytes buffer = Pattern(test.bytes);
        ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
        EXPECT_EQ(ProcessedFrames(effect), test.chunks);
    }
}

TEST_F(BufferProcessingTest, WithoutNodesEveryFormatPassesBitIdentical) {
    const WAVEFORMATEXTENSIBLE formats[] = {
        PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16),
        PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 24),
        PlainFormat(WAVE_FORMAT_PCM, 1, 48000, 8), // no conversion exists for it
        PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
        ExtensibleFormat(WAVE_FORMAT_PCM, 2, 96000, 32),
    };
    for (const WAVEFORMATEXTENSIBLE& format : formats) {
        SCOPED_TRACE("tag " + std::to_string(format.Format.wFormatTag) + ", " +
                     std::to_string(format.Format.wBitsPerSample) + " bits");
        engine->SetCurrentFormat(format);
        // 1200 frames of the format's own block. With no node listed, even 8-bit PCM, which has no
        // conversion, must pass untouched.
        Bytes buffer = Pattern(format.Format.nBlockAlign * 1200u);
        Bytes before = buffer;
        EXPECT_EQ(Process(buffer), STATUS_SUCCESS);
        EXPECT_EQ(buffer, before);
    }
}

TEST_F(BufferProcessingTest, LengthThatIsNotWholeFramesIsRefusedAndLeavesTheBuffer) {
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    // This is 480 frames and 2 bytes over. It is refused before any conversion or node call, and
    // the log names both values.
    Bytes buffer = Pattern(1922);
    Bytes before = buffer;
    EXPECT_EQ(Process(buffer), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(buffer, before);
    EXPECT_TRUE(effect->calls.empty());
    EXPECT_TRUE(host::DebugLog::Contains(
        "0 != lBufSize(1922) Div m_CurrentWaveFormat.Format.nBlockAlign(4)"));
}

TEST_F(BufferProcessingTest, FormatsTheProcessingCannotWalkAreRefusedAndLeaveTheBuffer) {
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
    };
    // Each case is wrong in its format, not its length: alignment 0, more channels than the eight
    // channel buffers allocated, no channels, a block that disagrees with channels times bits, or
    // 8-bit PCM.
    WAVEFORMATEXTENSIBLE noBlock = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    noBlock.Format.nBlockAlign = 0;
    WAVEFORMATEXTENSIBLE nineChannels = PlainFormat(WAVE_FORMAT_PCM, 9, 48000, 16);
    WAVEFORMATEXTENSIBLE noChannels = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    noChannels.Format.nChannels = 0;
    WAVEFORMATEXTENSIBLE wrongBlock = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    wrongBlock.Format.nBlockAlign = 6;
    WAVEFORMATEXTENSIBLE wrongBlockExtensible = ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 24);
    wrongBlockExtensible.Format.nBlockAlign = 8;
    WAVEFORMATEXTENSIBLE eightBit = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 8);
    const Case cases[] = {
        {"block alignment 0", noBlock},
        {"nine channels", nineChannels},
        {"no channels", noChannels},
        {"PCM block of 6 for 2 x 16 bits", wrongBlock},
        {"extensible PCM block of 8 for 2 x 24 bits", wrongBlockExtensible},
        {"8-bit PCM, which has no conversion", eightBit},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        engine->SetCurrentFormat(test.format);
        Bytes buffer = Pattern(2 * 3 * 4 * 9 * 10); // whole frames for every block size here
        Bytes before = buffer;
        // Any failure status will do, but the effect node must not have been called, so the format
        // check comes before the first chunk.
        EXPECT_FALSE(NT_SUCCESS(Process(buffer)));
        EXPECT_EQ(buffer, before);
        EXPECT_TRUE(effect->calls.empty());
    }
}

TEST_F(BufferProcessingTest, NodeFailingOnTheSecondChunkLeavesThatChunkAndAfterAsTheyWere) {
    // Halves every sample: exact for even 16-bit values.
    effect->action = [](const WAVEFORMATEXTENSIBLE& format, PVOID data, ULONG frames) {
        for (ULONG channel = 0; channel < format.Format.nChannels; ++channel) {
            for (ULONG frame = 0; frame < frames; ++frame) {
                Channels(data)[channel][frame] *= 0.5f;
            }
        }
    };
    // The node's second call fails. With 1200 frames the chunks would be 512, 512 and 176, so the
    // third is never run.
    effect->failOnCall = 2;
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    std::vector<int16_t> samples(2400);
    for (size_t i = 0; i < samples.size(); ++i) {
        // Computed in size_t, which wraps below zero until the cast: i = 0 gives -30000 and i = 1
        // gives -29974, all in range and all even.
        samples[i] = static_cast<int16_t>((i * 26) % 60000 - 30000);
    }
    Bytes buffer = Samples16(samples);

    // Only the first 512 frames, 1024 samples, come back halved; the failing chunk's floats are
    // not written back.
    EXPECT_EQ(Process(buffer), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(ProcessedFrames(effect), (std::vector<ULONG>{512, 512}));
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t expected = i < 512 * 2 ? static_cast<int16_t>(samples[i] / 2) : samples[i];
        ASSERT_EQ(Sample16(buffer, i), expected) << "sample " << i;
    }
}

TEST_F(BufferProcessingTest, SixteenBitSamplesScaleToFullScaleFloatAndSaturateBack) {
    // In: what the node sees for channel 0. Out: what it writes there.
    const std::vector<std::pair<int16_t, float>> in = {
        {-32768, -1.0f}, {16384, 0.5f}, {1, 1.0f / 32768}, {32767, 32767.0f / 32768}};
    // The expected values follow from scaling by 32768 and saturating. 1.0 gives 32768 and 2.5
    // gives 81920, both clamped to 32767. 0.99999 gives about 32767.7, also 32767. -0.5 gives
    // exactly -16384.
    const std::vector<std::pair<float, int16_t>> out = {
        {-1.0f, -32768}, {1.0f, 32767}, {0.99999f, 32767}, {-0.5f, -16384}, {2.5f, 32767}};
    std::vector<float> seen;
    // Records channel 0 as read, then overwrites it frame by frame with the output floats; frames
    // past the table get 0.
    effect->action = [&](const WAVEFORMATEXTENSIBLE&, PVOID data, ULONG frames) {
        for (ULONG frame = 0; frame < frames; ++frame) {
            seen.push_back(Channels(data)[0][frame]);
            Channels(data)[0][frame] = frame < out.size() ? out[frame].first : 0.0f;
        }
    };
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    // Five stereo frames, one per output case. The four inputs fill channel 0 of frames 0 to 3,
    // and everything else stays 0.
    std::vector<int16_t> samples(2 * out.size(), 0);
    for (size_t frame = 0; frame < in.size(); ++frame) {
        samples[2 * frame] = in[frame].first;
    }
    Bytes buffer = Samples16(samples);

    ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
    for (size_t frame = 0; frame < in.size(); ++frame) {
        // Inward each sample is divided by 32768, so -32768 is exactly -1.0 and 32767 falls just
        // short of 1.0.
        EXPECT_EQ(seen[frame], in[frame].second) << "sample " << in[frame].first;
    }
    for (size_t frame = 0; frame < out.size(); ++frame) {
        EXPECT_EQ(Sample16(buffer, 2 * frame), out[frame].second) << "float " << out[frame].first;
    }
}

TEST_F(BufferProcessingTest, PassThroughNodeLeavesPcmOfEveryConvertedSizeUnchanged) {
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    for (WORD bits : {WORD(16), WORD(24), WORD(32)}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        engine->SetCurrentFormat(ExtensibleFormat(WAVE_FORMAT_PCM, 6, 48000, bits));
        // 700 frames give chunks of 512 and 188, so each sample size also crosses a chunk
        // boundary.
        Bytes buffer = Pattern(6 * (bits / 8) * 700);
        if (bits == 32) {
            // Floats carry 24 significant bits: keep 32-bit samples within them.
            for (size_t i = 0; i < buffer.size(); i += 4) {
                // The first byte of each little-endian four-byte sample is its lowest, so zeroing
                // it leaves 24 significant bits.
                buffer[i] = 0;
            }
        }
        Bytes before = buffer;
        ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
        EXPECT_EQ(buffer, before);
    }
}

// Where no node would change the audio, 16- and 24-bit PCM skips the trip to float and
// back: the bytes are what the full trip (forced by a node that says it changes the
// audio, and changes nothing) gives, and the nodes do not run. 32-bit PCM loses its low
// bits on the way, so it still takes the trip, whatever the nodes say.
TEST_F(BufferProcessingTest, PcmThatNoNodeChangesSkipsTheRoundTripOnlyWhereItIsExact) {
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    struct Case {
        WAVEFORMATEXTENSIBLE format;
        bool skipped;
    };
    const Case cases[] = {
        {PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16), true},
        {ExtensibleFormat(WAVE_FORMAT_PCM, 8, 48000, 16), true},
        {PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 24), true},
        {ExtensibleFormat(WAVE_FORMAT_PCM, 6, 96000, 24), true},
        {ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 32), false},
    };
    for (const Case& test : cases) {
        const WAVEFORMATEXTENSIBLE& format = test.format;
        SCOPED_TRACE(std::to_string(format.Format.nChannels) + " x " +
                     std::to_string(format.Format.wBitsPerSample) + " bits");
        engine->SetCurrentFormat(format);
        // Every 16-bit value, and in 24 and 32 bits full scale both ways, then noise.
        Bytes input = Pattern(format.Format.nBlockAlign * 33000u);
        // For 16 bits the first 65536 samples take every value in turn, lowest byte first. The
        // smallest buffer, 4 x 33000 = 132000 bytes, holds the 131072 this needs.
        for (size_t i = 0; format.Format.wBitsPerSample == 16 && i < 65536; ++i) {
            input[2 * i] = uint8_t(i);
            input[2 * i + 1] = uint8_t(i >> 8);
        }
        const size_t size = format.Format.wBitsPerSample / 8;
        // This runs only for 24 and 32 bits. The first three samples are written byte by byte with
        // the top byte last, giving the largest, the smallest and minus one.
        for (size_t i = 0; size > 2 && i < size; ++i) {
            input[i] = i + 1 < size ? 0xFF : 0x7F;            // the largest positive
            input[size + i] = i + 1 < size ? 0x00 : 0x80;     // the smallest negative
            input[2 * size + i] = i + 1 < size ? 0xFF : 0xFF; // -1
        }

        // A node that claims a change forces the float round trip. Because its action does
        // nothing, the bytes show the trip alone.
        effect->changesAudio = true;
        effect->calls.clear();
        Bytes converted = input;
        ASSERT_EQ(Process(converted), STATUS_SUCCESS);
        ASSERT_FALSE(effect->calls.empty());

        // The same input runs again with no node claiming a change. 16 and 24 bits may skip the
        // trip and the node calls, but must match the first pass byte for byte.
        effect->changesAudio = false;
        effect->calls.clear();
        Bytes skipped = input;
        ASSERT_EQ(Process(skipped), STATUS_SUCCESS);
        EXPECT_EQ(skipped, converted) << "the skip gave other bytes than the round trip";
        EXPECT_EQ(effect->calls.empty(), test.skipped);
        if (!test.skipped) {
            EXPECT_NE(converted, input) << "a 32-bit trip that changes nothing tests nothing";
        }
    }
}

// A tap node reads the channel buffers and a client node that changes the audio needs
// them: either keeps the trip where every effect node would leave the audio.
TEST_F(BufferProcessingTest, TapNodesAndChangingClientNodesKeepTheRoundTrip) {
    // The effect node alone would allow the skip, so any round trip seen here comes from the
    // second node.
    effect->changesAudio = false;
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    for (bool tapNode : {true, false}) {
        SCOPED_TRACE(tapNode ? "a tap node" : "a client node");
        CRecordingNode* node = NewNode();
        ASSERT_NE(node, nullptr);
        node->changesAudio = !tapNode;
        std::vector<float> seen;
        // Reads channel 0 and writes 0.5 to every frame of channel 1, so both the inward and the
        // outward conversion are visible.
        node->action = [&](const WAVEFORMATEXTENSIBLE&, PVOID data, ULONG frames) {
            seen.insert(seen.end(), Channels(data)[0], Channels(data)[0] + frames);
            std::fill_n(Channels(data)[1], frames, 0.5f);
        };
        ASSERT_EQ(tapNode ? engine->AddTapNode(node) : engine->AddClientNode(node), STATUS_SUCCESS);
        std::vector<int16_t> samples(2 * 300);
        for (size_t i = 0; i < samples.size(); ++i) {
            // Sample i is i * 97 - 20000. Sample 14, frame 7 of channel 0, is therefore -18642,
            // which the node must see as -18642 / 32768.
            samples[i] = static_cast<int16_t>(i * 97 - 20000);
        }
        Bytes buffer = Samples16(samples);
        ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
        ASSERT_EQ(seen.size(), 300u);
        EXPECT_EQ(seen[7], samples[14] / 32768.0f) << "the node saw no converted audio";
        // Sample 1 is frame 0 of channel 1. The node's 0.5 must come back as 16384, for the tap
        // node as well as for the client node.
        EXPECT_EQ(Sample16(buffer, 1), 16384) << "what the node wrote did not come back";
        EXPECT_TRUE(effect->calls.size() == 1) << "the effect node runs with the others";
        effect->calls.clear();
        EXPECT_EQ(tapNode ? engine->RemoveTapNode(node) : engine->RemoveClientNode(node),
                  STATUS_SUCCESS);
        node->NonDelegatingRelease();
    }
}

TEST_F(BufferProcessingTest, FloatDataReachesOnlyTheEffectNodesInterleavedAndUnconverted) {
    CRecordingNode* client = NewNode();
    CRecordingNode* tap = NewNode();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(tap, nullptr);
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddClientNode(client), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddTapNode(tap), STATUS_SUCCESS);
    for (const WAVEFORMATEXTENSIBLE& format :
         {PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
          ExtensibleFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32)}) {
        effect->calls.clear();
        engine->SetCurrentFormat(format);
        // 600 frames of 8 bytes give chunks of 512 and 88. Each is handed over as a pointer into
        // the buffer at its own offset, 0 and 8 x 512 = 4096 bytes.
        Bytes buffer = Pattern(8 * 600);
        Bytes before = buffer;
        ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
        ASSERT_EQ(ProcessedFrames(effect), (std::vector<ULONG>{512, 88}));
        EXPECT_EQ(effect->calls[0].data, buffer.data());
        EXPECT_EQ(effect->calls[1].data, buffer.data() + 8 * 512);
        // The node has no action, so nothing converts or changes the bytes.
        EXPECT_EQ(buffer, before);
    }
    EXPECT_TRUE(client->calls.empty());
    EXPECT_TRUE(tap->calls.empty());
    client->NonDelegatingRelease();
    tap->NonDelegatingRelease();
}

TEST_F(BufferProcessingTest, PcmRunsEffectThenClientNodesThenTapNodesOnTheChannelBuffers) {
    CRecordingNode* client = NewNode();
    CRecordingNode* tap = NewNode();
    ASSERT_NE(client, nullptr);
    ASSERT_NE(tap, nullptr);
    std::vector<std::string> order;
    effect->action = [&](const WAVEFORMATEXTENSIBLE&, PVOID, ULONG) { order.push_back("effect"); };
    client->action = [&](const WAVEFORMATEXTENSIBLE&, PVOID, ULONG) { order.push_back("client"); };
    tap->action = [&](const WAVEFORMATEXTENSIBLE&, PVOID, ULONG) { order.push_back("tap"); };
    // Added in the reverse of running order, so the order seen comes from the list kinds.
    ASSERT_EQ(engine->AddTapNode(tap), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddClientNode(client), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);

    Bytes buffer = Pattern(4 * 600);
    ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
    // 600 frames make two chunks, and each chunk runs all three kinds in turn.
    EXPECT_EQ(order,
              (std::vector<std::string>{"effect", "client", "tap", "effect", "client", "tap"}));
    ASSERT_EQ(client->calls.size(), 2u);
    EXPECT_EQ(client->calls[0].operation, "Process");
    // The tap's first call is recorded as Reset; its second carries the last chunk's 88 frames.
    EXPECT_EQ(tap->calls[0].operation, "Reset");
    EXPECT_EQ(tap->calls[1].frames, 88u);
    EXPECT_EQ(client->calls[0].data, effect->calls[0].data) << "client nodes get channel buffers";
    // The pointer equals the effect node's, so both kinds get the same channel-buffer table, and
    // it is not the PCM buffer itself.
    EXPECT_NE(client->calls[0].data, static_cast<PVOID>(buffer.data()));

    // Without the list lock and the client and tap lists.
    order.clear();
    EXPECT_EQ(engine->ProcessEffectNodes(buffer.data(), static_cast<LONG>(buffer.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(order, (std::vector<std::string>{"effect", "effect"}));
    client->NonDelegatingRelease();
    tap->NonDelegatingRelease();
}

TEST_F(BufferProcessingTest, NodesRunWithDenormalsFlushedAndRoundToNearestThenTheModeIsRestored) {
    ASSERT_EQ(engine->AddEffectNode(effect), STATUS_SUCCESS);
    const unsigned caller = _mm_getcsr();
    // Round toward zero and no flushing: both must change for the nodes and come back.
    _mm_setcsr((caller & ~0xE000u) | 0x6000u);
    Bytes buffer = Pattern(1920);
    NTSTATUS status = Process(buffer);
    unsigned after = _mm_getcsr();
    // Restored before any assertion, so a failed check cannot leave the test running in this mode.
    _mm_setcsr(caller);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(effect->calls.size(), 1u);
    // Read from the MXCSR recorded inside the node call, not from the thread afterwards.
    EXPECT_EQ(effect->calls[0].mxcsr & 0xE000u, 0x8000u) << "flush to zero, round to nearest";
    EXPECT_EQ(after & 0xE000u, 0x6000u) << "the caller's mode was not restored";
}

TEST_F(BufferProcessingTest, InterleavedClientRunsGetTheWholePcmBufferAndSkipOtherFormats) {
    CRecordingNode* client = NewNode();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(engine->AddClientNode(client), STATUS_SUCCESS);
    // 1200 frames of 4 bytes, handed over whole in one call with the buffer's own pointer, not
    // split into chunks of 512.
    Bytes buffer = Pattern(4 * 1200);
    EXPECT_EQ(engine->RunClientNodesPcm(buffer.data(), static_cast<LONG>(buffer.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(client->calls.size(), 1u);
    EXPECT_EQ(client->calls[0].data, buffer.data());
    EXPECT_EQ(client->calls[0].frames, 1200u);
    // The whole-frames check applies here too, since 1922 is not a multiple of 4.
    EXPECT_EQ(engine->RunClientNodesPcm(buffer.data(), 1922), STATUS_UNSUCCESSFUL);

    engine->SetCurrentFormat(PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32));
    EXPECT_EQ(engine->RunClientNodesPcm(buffer.data(), static_cast<LONG>(buffer.size())),
              STATUS_SUCCESS);
    EXPECT_EQ(client->calls.size(), 1u) << "float data reached a client node";
    client->NonDelegatingRelease();
}

// An audio object that is also a processing node (as the software mute is).
class CNodeObject : public CFakeUacObject<IDspNode, IID_IDspNode> {
public:
    explicit CNodeObject(ULONG id) : CFakeUacObject(id, UAC_OBJECT_TYPE_MUTE) {}
    STDMETHODIMP_(NTSTATUS) Reserved1() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) Reserved2() { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP_(NTSTATUS) SetFormat(const WAVEFORMATEXTENSIBLE*) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Flush() { return STATUS_SUCCESS; }
    // Writes zero to every frame of every channel, which must come back to the buffer as PCM
    // zeros.
    STDMETHODIMP_(NTSTATUS) Process(const WAVEFORMATEXTENSIBLE* format, PVOID data, ULONG frames) {
        for (ULONG channel = 0; channel < format->Format.nChannels; ++channel) {
            std::fill_n(Channels(data)[channel], frames, 0.0f);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Reset(const WAVEFORMATEXTENSIBLE*, PVOID, ULONG) {
        return STATUS_SUCCESS;
    }
    // TRUE, so the engine cannot skip the round trip and must run this object.
    STDMETHODIMP_(BOOLEAN) ChangesAudio() { return TRUE; }
};

TEST_F(BufferProcessingTest, AnObjectThatIsAProcessingNodeRunsOnEveryBuffer) {
    auto* mute = NewObject(new (NonPagedPoolNx, kTestTag) CNodeObject(3));
    ASSERT_NE(mute, nullptr);
    // Added as an object, not through a node list, yet it still runs on the buffer.
    ASSERT_EQ(engine->AddObject(mute), STATUS_SUCCESS);
    mute->NonDelegatingRelease();
    Bytes buffer = Pattern(1920);
    ASSERT_EQ(Process(buffer), STATUS_SUCCESS);
    // 1920 bytes of 16-bit stereo is one 480-frame chunk, and every byte must come out zero.
    EXPECT_EQ(buffer, Bytes(1920, 0)) << "the muting object did not run";
}

} // namespace
} // namespace streaming_test
