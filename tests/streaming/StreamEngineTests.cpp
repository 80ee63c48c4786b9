// The stream engine base: its terminal kind, name, formats, objects, client and node
// lists, and its callback object.
#include "StreamingTestSupport.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace streaming_test {
namespace stream_engine_tests {

// One engine of either direction, released after the test.
class StreamEngineTest : public ::testing::Test {
protected:
    // Capture 0 makes a render engine and 1 a capture engine. Tests that make several engines
    // release each one and clear the pointer, so TearDown does not release it twice.
    void Make(ULONG capture) {
        engine = NewEngine(capture);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override {
        if (engine != nullptr) {
            engine->NonDelegatingRelease();
        }
    }

    // Adds an object and drops the test's reference: the engine keeps its own.
    template <class T> void Add(T* object) {
        ASSERT_NE(object, nullptr);
        // The test holds its own reference only while AddObject runs; afterwards the engine's
        // reference keeps the object alive.
        object->NonDelegatingAddRef();
        EXPECT_EQ(engine->AddObject(object), STATUS_SUCCESS);
        object->NonDelegatingRelease();
    }

    CTestEngine* engine = nullptr;
};

// ---------------------------------------------------------------- terminal kind

struct KindCase {
    const char* name;
    ULONG capture;
    std::vector<ULONG> terminalKinds; // in list order, of the engine's direction
    std::optional<ULONG> connector;   // a connector listed after the terminals
    ULONG expected;
};

// Render: a connector's kind wins, else the last output terminal, else TERMINAL_KIND_STREAM.
// Capture: a microphone beats SPDIF in either order, two non-SPDIF inputs give
// TERMINAL_KIND_RECORD, streaming-kind inputs are not counted, and a connector is ignored.
const KindCase kKindCases[] = {
    {"RenderConnectorDecides",
     0,
     {TERMINAL_KIND_HEADSET},
     TERMINAL_KIND_HEADPHONES,
     TERMINAL_KIND_HEADPHONES},
    {"RenderLastOutputTerminal",
     0,
     {TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_HEADSET},
     {},
     TERMINAL_KIND_HEADSET},
    {"RenderWithoutTerminal", 0, {}, {}, TERMINAL_KIND_STREAM},
    {"CaptureSpdifYieldsToMicrophone",
     1,
     {TERMINAL_KIND_SPDIF, TERMINAL_KIND_MICROPHONE},
     {},
     TERMINAL_KIND_MICROPHONE},
    {"CaptureMicrophoneBeforeSpdif",
     1,
     {TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_SPDIF},
     {},
     TERMINAL_KIND_MICROPHONE},
    {"CaptureTwoInputsRecord",
     1,
     {TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_FRONT_MICROPHONE},
     {},
     TERMINAL_KIND_RECORD},
    {"CaptureSpdifAlone", 1, {TERMINAL_KIND_SPDIF}, {}, TERMINAL_KIND_SPDIF},
    {"CaptureStreamingTerminalIgnored",
     1,
     {TERMINAL_KIND_STREAM, TERMINAL_KIND_LINE},
     {},
     TERMINAL_KIND_LINE},
    {"CaptureIgnoresConnector",
     1,
     {TERMINAL_KIND_LINE},
     TERMINAL_KIND_HEADPHONES,
     TERMINAL_KIND_LINE},
};

TEST_F(StreamEngineTest, TerminalKindFollowsTheTerminalsAndConnectorOfTheEngine) {
    for (const KindCase& test : kKindCases) {
        SCOPED_TRACE(test.name);
        Make(test.capture);
        // Ids start at 1 in each case; every object needs its own id, since a repeated id is not
        // listed.
        ULONG id = 1;
        ULONG type =
            test.capture ? UAC_OBJECT_TYPE_INPUT_TERMINAL : UAC_OBJECT_TYPE_OUTPUT_TERMINAL;
        for (ULONG kind : test.terminalKinds) {
            Add(new (NonPagedPoolNx, kTestTag) CFakeTerminal(id++, type, kind));
        }
        // A terminal of the other direction never counts.
        Add(new (NonPagedPoolNx, kTestTag) CFakeTerminal(
            id++, test.capture ? UAC_OBJECT_TYPE_OUTPUT_TERMINAL : UAC_OBJECT_TYPE_INPUT_TERMINAL,
            TERMINAL_KIND_CD));
        if (test.connector) {
            Add(new (NonPagedPoolNx, kTestTag) CFakeConnector(id++, *test.connector));
        }
        EXPECT_EQ(engine->GetTerminalKind(), test.expected);
        engine->NonDelegatingRelease();
        engine = nullptr;
    }
}

// ---------------------------------------------------------------- name

TEST_F(StreamEngineTest, NameOfFiftyCharactersIsKeptAndLongerOrNullNamesAreRefused) {
    Make(0);
    std::u16string fifty = U16(std::string(50, 'n'));
    std::u16string fiftyOne = U16(std::string(51, 'x'));
    // Fifty characters plus the terminator fit. The 51-character and null names are refused and
    // must leave the stored name as it was.
    ASSERT_EQ(engine->SetName(reinterpret_cast<PCWSTR>(fifty.c_str())), STATUS_SUCCESS);
    EXPECT_EQ(engine->SetName(reinterpret_cast<PCWSTR>(fiftyOne.c_str())),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine->SetName(nullptr), STATUS_INVALID_PARAMETER);

    WCHAR name[STREAM_ENGINE_NAME_CCH + 4];
    // Every slot starts as 0x7777, so a write to index STREAM_ENGINE_NAME_CCH, one past what
    // GetName may use, shows up.
    std::fill(std::begin(name), std::end(name), WCHAR(0x7777));
    ASSERT_EQ(engine->GetName(name), STATUS_SUCCESS);
    EXPECT_EQ(Utf8(name), std::string(50, 'n')) << "the refused names left the old one";
    EXPECT_EQ(name[STREAM_ENGINE_NAME_CCH], WCHAR(0x7777)) << "GetName wrote past 51 characters";
    EXPECT_EQ(engine->GetName(nullptr), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------- formats

TEST_F(StreamEngineTest, TwoChannelRenderEndpointsOfferOnlyStereoFormats) {
    struct Case {
        ULONG capture;
        ULONG kind;
        ULONG expectedCount;
    };
    // Headset, headphones, SPDIF and front-headphone render endpoints keep only the stereo record.
    // Speakers, and a capture headset, keep both, with the six-channel record first in the order
    // added.
    const Case cases[] = {
        {0, TERMINAL_KIND_HEADSET, 1},  {0, TERMINAL_KIND_HEADPHONES, 1},
        {0, TERMINAL_KIND_SPDIF, 1},    {0, TERMINAL_KIND_FRONT_HEADPHONES, 1},
        {0, TERMINAL_KIND_SPEAKERS, 2}, {1, TERMINAL_KIND_HEADSET, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE("capture " + std::to_string(test.capture) + " kind " +
                     std::to_string(test.kind));
        Make(test.capture);
        Add(new (NonPagedPoolNx, kTestTag) CFakeTerminal(
            1, test.capture ? UAC_OBJECT_TYPE_INPUT_TERMINAL : UAC_OBJECT_TYPE_OUTPUT_TERMINAL,
            test.kind));
        WAVEFORMATEXTENSIBLE six = PlainFormat(WAVE_FORMAT_PCM, 6, 48000, 16);
        WAVEFORMATEXTENSIBLE two = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
        ASSERT_EQ(engine->AddFormatRecord(&six), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddFormatRecord(&two), STATUS_SUCCESS);

        ASSERT_EQ(engine->GetFormatCount(), test.expectedCount);
        WAVEFORMATEXTENSIBLE first = {};
        ASSERT_EQ(engine->GetFormat(0, &first), STATUS_SUCCESS);
        // When only one format is offered it must be the stereo one at index 0, though it was
        // added second.
        EXPECT_EQ(first.Format.nChannels, test.expectedCount == 1 ? 2 : 6);
        WAVEFORMATEXTENSIBLE beyond = {};
        // An index equal to the count is one past the end.
        EXPECT_EQ(engine->GetFormat(test.expectedCount, &beyond), STATUS_INVALID_PARAMETER);
        engine->NonDelegatingRelease();
        engine = nullptr;
    }
}

TEST_F(StreamEngineTest, FindFormatCompletesAPlainFormatFromTheMatchingRecord) {
    Make(0);
    WAVEFORMATEXTENSIBLE mono = PlainFormat(WAVE_FORMAT_PCM, 1, 48000, 16);
    WAVEFORMATEXTENSIBLE stereo = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    WAVEFORMATEXTENSIBLE floatStereo = PlainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    ASSERT_EQ(engine->AddFormatRecord(&mono), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddFormatRecord(&stereo), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddFormatRecord(&floatStereo), STATUS_SUCCESS);

    // A caller's format with wrong derived fields: the record's replace them.
    WAVEFORMATEX asked = {};
    asked.wFormatTag = WAVE_FORMAT_PCM;
    asked.nChannels = 2;
    asked.nSamplesPerSec = 48000;
    asked.wBitsPerSample = 16;
    asked.nBlockAlign = 99;
    asked.nAvgBytesPerSec = 1;
    asked.cbSize = 77;
    ASSERT_EQ(engine->FindFormat(&asked), STATUS_SUCCESS);
    // Completed from the record: 48000 frames x 4 bytes = 192000 bytes per second, a block of 2 x
    // 16 / 8 = 4, and cbSize 0.
    EXPECT_EQ(asked.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(asked.nBlockAlign, 4);
    EXPECT_EQ(asked.cbSize, 0);
    EXPECT_EQ(asked.wFormatTag, WAVE_FORMAT_PCM);

    // Copies of the completed format, so each differs from a record in one field only.
    WAVEFORMATEX noRate = asked;
    noRate.nSamplesPerSec = 44100;
    EXPECT_EQ(engine->FindFormat(&noRate), STATUS_NO_MATCH);
    WAVEFORMATEX wrongTag = asked;
    wrongTag.wBitsPerSample = 32; // 2 x 32-bit exists only as float
    EXPECT_EQ(engine->FindFormat(&wrongTag), STATUS_NO_MATCH);
}

TEST_F(StreamEngineTest, ExtensibleFormatsMatchOnAllFortyBytesAndShortOnesAreRefused) {
    Make(0);
    WAVEFORMATEXTENSIBLE record = ExtensibleFormat(WAVE_FORMAT_PCM, 2, 48000, 24);
    ASSERT_EQ(engine->AddFormatRecord(&record), STATUS_SUCCESS);

    WAVEFORMATEXTENSIBLE same = record;
    // The full extensible layout, mask and subformat included, must match, and a match leaves
    // every byte alone.
    EXPECT_EQ(engine->FindFormat(&same.Format), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&same, &record, sizeof(record)), 0) << "a match changes nothing";

    WAVEFORMATEXTENSIBLE otherMask = record;
    otherMask.dwChannelMask = SPEAKER_FRONT_CENTER;
    // Only the channel mask differs, and that alone rules out the match.
    EXPECT_EQ(engine->FindFormat(&otherMask.Format), STATUS_NO_MATCH);

    // A header that claims to be extensible with no room for the extension: exactly 18
    // bytes of the pool, so that a read past them is caught.
    auto* shortFormat = static_cast<PWAVEFORMATEX>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEX), kTestTag));
    ASSERT_NE(shortFormat, nullptr);
    // cbSize 0 declares no extension, and 21 is one byte short of the 22 an extensible format
    // carries. Both are refused, and the header is left as it was.
    for (USHORT cbSize : {USHORT(0), USHORT(21)}) {
        std::memcpy(shortFormat, &record, sizeof(WAVEFORMATEX));
        shortFormat->cbSize = cbSize;
        WAVEFORMATEX before = *shortFormat;
        EXPECT_EQ(engine->FindFormat(shortFormat), STATUS_INVALID_PARAMETER) << "cbSize " << cbSize;
        EXPECT_EQ(std::memcmp(&before, shortFormat, sizeof(before)), 0);
    }
    ExFreePoolWithTag(shortFormat, kTestTag);
}

// ---------------------------------------------------------------- objects

TEST_F(StreamEngineTest, ObjectsAreListedOncePerIdAndHandedOutBorrowed) {
    Make(0);
    auto* first = NewObject(new (NonPagedPoolNx, kTestTag)
                                CFakeTerminal(7, UAC_OBJECT_TYPE_OUTPUT_TERMINAL, 1));
    auto* sameId = NewObject(new (NonPagedPoolNx, kTestTag) CFakeConnector(7, 2));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(sameId, nullptr);
    // The connector shares id 7 with the terminal. AddObject still returns success but lists only
    // the first, so the count stays 1.
    EXPECT_EQ(engine->AddObject(first), STATUS_SUCCESS);
    EXPECT_EQ(engine->AddObject(sameId), STATUS_SUCCESS);
    EXPECT_EQ(engine->AddObject(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine->GetObjectCount(), 1u);

    IUacObject* listed = nullptr;
    ASSERT_EQ(engine->GetObject(0, &listed), STATUS_SUCCESS);
    EXPECT_EQ(listed, static_cast<IUacObject*>(first));
    // A dummy value, so the test can see GetObject clear the output on an out-of-range index.
    listed = reinterpret_cast<IUacObject*>(0x1);
    EXPECT_EQ(engine->GetObject(1, &listed), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(listed, nullptr);

    // The engine holds one reference on the listed object and none on the refused one.
    EXPECT_EQ(sameId->NonDelegatingRelease(), 0u);
    EXPECT_EQ(first->NonDelegatingRelease(), 1u);
}

// ---------------------------------------------------------------- clients

TEST_F(StreamEngineTest, ClientsAreOrderedByKindWithTheNewestOfAKindFirst) {
    Make(0);
    // Each record's Registration points to itself, which is the key that Find and Remove look it
    // up by.
    CYCLIC_CLIENT wave = {}, asio = {}, secondWave = {};
    wave.Kind = CYCLIC_CLIENT_WAVE;
    wave.Registration = &wave;
    asio.Kind = CYCLIC_CLIENT_ASIO;
    asio.Registration = &asio;
    secondWave.Kind = CYCLIC_CLIENT_WAVE;
    secondWave.Registration = &secondWave;

    ASSERT_EQ(engine->InsertActiveClient(&wave), STATUS_SUCCESS);
    ASSERT_EQ(engine->InsertActiveClient(&asio), STATUS_SUCCESS);
    ASSERT_EQ(engine->InsertActiveClient(&secondWave), STATUS_SUCCESS);
    EXPECT_EQ(engine->InsertActiveClient(&wave), STATUS_INVALID_PARAMETER)
        << "the same record twice";

    std::vector<PCYCLIC_CLIENT> order;
    // Takes the top client and removes it by its registration until the list is empty; each
    // removal returns the record it took out.
    while (PCYCLIC_CLIENT top = engine->GetTopActiveClient()) {
        order.push_back(top);
        ASSERT_EQ(engine->RemoveActiveClient(top->Registration), top);
    }
    // ASIO outranks WAVE though it was inserted between the two waves, and the later wave comes
    // before the earlier one.
    EXPECT_EQ(order, (std::vector<PCYCLIC_CLIENT>{&asio, &secondWave, &wave}));
}

TEST_F(StreamEngineTest, ClientsAreFoundAndRemovedByRegistrationInTheirOwnList) {
    Make(1);
    CYCLIC_CLIENT client = {};
    client.Kind = CYCLIC_CLIENT_WAVE;
    client.Registration = reinterpret_cast<PVOID>(0x1234);
    // Listed only as registered, so the active and attached lookups by the same key find nothing.
    ASSERT_EQ(engine->AddRegisteredClient(&client), STATUS_SUCCESS);

    EXPECT_EQ(engine->FindRegisteredClient(client.Registration), &client);
    EXPECT_EQ(engine->FindActiveClient(client.Registration), nullptr);
    EXPECT_EQ(engine->RemoveAttachedClient(client.Registration), nullptr);
    EXPECT_EQ(engine->FindRegisteredClient(reinterpret_cast<PVOID>(0x5678)), nullptr);

    // The same record may sit in the attached list and the registered list at once; removing it
    // from one leaves the other.
    ASSERT_EQ(engine->InsertAttachedClient(&client), STATUS_SUCCESS);
    EXPECT_EQ(engine->GetTopAttachedClient(), &client);
    EXPECT_EQ(engine->RemoveAttachedClient(client.Registration), &client);
    EXPECT_EQ(engine->GetTopAttachedClient(), nullptr);
    EXPECT_EQ(engine->RemoveRegisteredClient(client.Registration), &client);
    EXPECT_EQ(engine->FindRegisteredClient(client.Registration), nullptr);
}

// ---------------------------------------------------------------- node lists

TEST_F(StreamEngineTest, NodeListsHoldOneReferenceEachAndRefuseUnlistedRemovals) {
    Make(0);
    CRecordingNode* node = NewNode();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(engine->AddClientNode(node), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddTapNode(node), STATUS_SUCCESS);
    EXPECT_EQ(engine->AddClientNode(nullptr), STATUS_INVALID_PARAMETER);
    // The AddRef's return counts itself too: one for the test, one per list and one just taken,
    // four in all. The release after it undoes the one taken here.
    EXPECT_EQ(node->NonDelegatingAddRef(), 4u)
        << "the test's, the client list's and the tap list's";
    node->NonDelegatingRelease();

    EXPECT_EQ(engine->RemoveClientNode(node), STATUS_SUCCESS);
    // A node no longer listed is refused rather than released again.
    EXPECT_EQ(engine->RemoveClientNode(node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(engine->RemoveTapNode(node), STATUS_SUCCESS);
    // With both lists emptied only the test's reference is left, so this release frees the node.
    EXPECT_EQ(node->NonDelegatingRelease(), 0u);
}

TEST_F(StreamEngineTest, DestroyingTheEngineReleasesEveryListedNodeAndObject) {
    Make(0);
    CRecordingNode* node = NewNode();
    auto* terminal = NewObject(new (NonPagedPoolNx, kTestTag)
                                   CFakeTerminal(1, UAC_OBJECT_TYPE_OUTPUT_TERMINAL, 2));
    ASSERT_NE(node, nullptr);
    ASSERT_NE(terminal, nullptr);
    // The node sits in all three lists and the terminal among the objects, with buffers and a
    // format record also allocated. Destruction therefore has every kind of holding to give up.
    ASSERT_EQ(engine->AddEffectNode(node), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddClientNode(node), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddTapNode(node), STATUS_SUCCESS);
    ASSERT_EQ(engine->AddObject(terminal), STATUS_SUCCESS);
    ASSERT_EQ(engine->AllocateProcessBuffers(), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    ASSERT_EQ(engine->AddFormatRecord(&format), STATUS_SUCCESS);

    engine->NonDelegatingRelease();
    engine = nullptr;
    // Zero on the test's release means the engine let go of all three list references and the
    // object reference.
    EXPECT_EQ(node->NonDelegatingRelease(), 0u);
    EXPECT_EQ(terminal->NonDelegatingRelease(), 0u);
}

TEST_F(StreamEngineTest, ProcessBuffersMissingAfterAFailureAreAllocatedByTheNextCall) {
    Make(0);
    const ULONG tag = STREAM_ENGINE_TAG;
    // Counts only live allocations tagged as the engine's, so other pool use does not disturb the
    // totals.
    size_t before = host::Pool::LiveCount(tag);
    host::Pool::FailNthAllocation(4); // after the work buffer, the table and channel 0
    // The call goes on past the failing fourth allocation, which is why nine of the ten are live
    // afterwards.
    EXPECT_EQ(engine->AllocateProcessBuffers(), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    EXPECT_EQ(host::Pool::LiveCount(tag), before + 9) << "work buffer, table and 7 channels";
    // A second call allocates only the missing channel buffer, bringing the count to ten; a third
    // allocates nothing.
    EXPECT_EQ(engine->AllocateProcessBuffers(), STATUS_SUCCESS);
    EXPECT_EQ(host::Pool::LiveCount(tag), before + 10);
    EXPECT_EQ(engine->AllocateProcessBuffers(), STATUS_SUCCESS);
    EXPECT_EQ(host::Pool::LiveCount(tag), before + 10) << "a buffer allocated twice";
}

// ---------------------------------------------------------------- callback object

struct Heard {
    int calls = 0;
    PVOID argument = nullptr;
};

// Counts each notification and keeps its first argument.
void NTAPI OnEngineCallback(PVOID context, PVOID argument1, PVOID) {
    auto* heard = static_cast<Heard*>(context);
    ++heard->calls;
    heard->argument = argument1;
}

// Opens the callback object named after an engine's IStreamEngine face, or null.
PCALLBACK_OBJECT OpenEngineCallback(IStreamEngine* face) {
    // The name carries the interface pointer as sixteen upper-case hex digits. ExCreateCallback
    // with Create FALSE only opens an existing object, and a successful open returns a reference
    // the caller must drop with ObDereferenceObject.
    char name[64];
    std::snprintf(name, sizeof(name), "\\Callback\\StreamEngineAddr%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(face)));
    std::u16string wide = U16(name);
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, reinterpret_cast<PCWSTR>(wide.c_str()));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    PCALLBACK_OBJECT object = nullptr;
    return NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE)) ? object : nullptr;
}

TEST_F(StreamEngineTest, CallbackObjectIsNamedAfterTheEngineAndGoesWithIt) {
    Make(0);
    // Kept past the engine's release only to rebuild the name; it is formatted, never called.
    IStreamEngine* face = engine->Face();
    PCALLBACK_OBJECT object = OpenEngineCallback(face);
    ASSERT_NE(object, nullptr) << "no callback object under the engine's name";

    Heard heard;
    PVOID registration = nullptr;
    ASSERT_EQ(engine->RegisterCallback(OnEngineCallback, &heard, &registration), STATUS_SUCCESS);
    int argument = 0;
    // Notifying the object reaches the registered callback with the first argument unchanged.
    ExNotifyCallback(object, &argument, nullptr);
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.argument, &argument);
    EXPECT_EQ(engine->UnregisterCallback(registration), STATUS_SUCCESS);
    ExNotifyCallback(object, &argument, nullptr);
    EXPECT_EQ(heard.calls, 1) << "notified after unregistering";
    // Drops the reference OpenEngineCallback returned; holding it would keep the object alive past
    // the engine.
    ObDereferenceObject(object);

    engine->NonDelegatingRelease();
    engine = nullptr;
    PCALLBACK_OBJECT after = OpenEngineCallback(face);
    EXPECT_EQ(after, nullptr) << "the engine's callback object outlived it";
    if (after != nullptr) {
        ObDereferenceObject(after);
    }
}

TEST(StreamEngineInitialize, FailedAllocationLeavesNothingAndASecondInitializeIsRefused) {
    // Fails each of the first eleven pool allocations in turn. The counter starts after the engine
    // itself is allocated, so only Initialize's allocations are counted.
    for (uint64_t failing = 1; failing <= 11; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        auto* engine = new (NonPagedPoolNx, kTestTag) CTestEngine();
        ASSERT_NE(engine, nullptr);
        engine->NonDelegatingAddRef();
        host::Pool::FailNthAllocation(failing);
        NTSTATUS status = engine->Initialize(0);
        // Cleared at once, so the checks that follow allocate normally.
        host::Pool::ClearFailures();
        if (NT_SUCCESS(status)) {
            // When the failing index lies beyond what Initialize allocates, it succeeds, and a
            // second Initialize is refused as a wrong state.
            EXPECT_EQ(engine->Initialize(0), STATUS_INVALID_DEVICE_STATE);
        } else {
            // On failure nothing may stay listed, the engine still counts as uninitialised, and a
            // plain retry must succeed.
            EXPECT_EQ(engine->GetObjectCount(), 0u);
            WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
            EXPECT_EQ(engine->AddFormatRecord(&format), STATUS_INVALID_DEVICE_STATE);
            EXPECT_EQ(engine->Initialize(0), STATUS_SUCCESS) << "a retry after a failure";
        }
        engine->NonDelegatingRelease();
    }
}

} // namespace stream_engine_tests
} // namespace streaming_test
