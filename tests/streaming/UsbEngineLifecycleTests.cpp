// The USB stream engine's states and its streaming thread: what Run and Stop do to the
// effect nodes, the refusals out of state, the thread's resubmission and recovery, and
// the callback object's life.
#include "TestUsbEngine.h"

#include "framework/AudioHal.h"

#include "kernel/host/HostDebugLog.h"

#include <cstdio>

namespace streaming_test {
namespace {

// SetUp adds this format as alternate setting 1. It is also the client's registered format, so an
// open needs no format change.
const WAVEFORMATEXTENSIBLE kFormat = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);

// The client's notifications are not checked here; this callback only satisfies the requirement,
// shown by the registration tests, that a callback be given.
void NTAPI IgnoreNotify(PVOID, PVOID, PVOID) {}

// A render engine on a HAL with one format and an effect node, and one client whose
// operations the test runs.
class UsbEngineLifecycleTest : public ::testing::Test {
protected:
    // Besides the engine, the fixture attaches one effect node and registers one wave client at 5
    // ms × 3 URBs. The debug log is cleared last, so Contains only sees messages from the test
    // body.
    void SetUp() override {
        hal = new (NonPagedPoolNx, kTestTag) CAudioHal(nullptr);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        engine = new (NonPagedPoolNx, kTestTag) CTestUsbEngine();
        ASSERT_NE(engine, nullptr);
        engine->NonDelegatingAddRef();
        ASSERT_EQ(engine->Initialize(0, static_cast<IAudioHal*>(hal)), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddFormat(&kFormat, 1), STATUS_SUCCESS);
        node = NewNode();
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(engine->AddEffectNode(node), STATUS_SUCCESS);
        WAVEFORMATEXTENSIBLE format = kFormat;
        ASSERT_EQ(engine->RegisterClient(CYCLIC_CLIENT_WAVE, &format, 5, 3, IgnoreNotify, nullptr,
                                         &client),
                  STATUS_SUCCESS);
        host::DebugLog::Clear();
    }
    // client is null when a test has already unregistered it. The engine is released before the
    // node it may still reference.
    void TearDown() override {
        if (client != nullptr) {
            engine->StopClient(client->Registration, nullptr);
            engine->CloseClient(client->Registration);
            EXPECT_EQ(engine->UnregisterClient(client->Registration), STATUS_SUCCESS);
        }
        engine->NonDelegatingRelease();
        node->NonDelegatingRelease();
        hal->NonDelegatingRelease();
    }

    // The reported 5 ms per URB echoes the registration. The start frame is the open frame plus
    // two.
    void OpenAndStart() {
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(engine->OpenClient(client->Registration, &ms, &frame), STATUS_SUCCESS);
        EXPECT_EQ(ms, 5u);
        EXPECT_EQ(frame, kOpenFrame);
        ASSERT_EQ(engine->StartClient(client->Registration, frame + 2, &ms, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(engine->State(), USB_STREAM_STATE_RUNNING);
    }

    // Lets the streaming thread run: the test's thread blocks for a millisecond of
    // virtual time.
    void LetTheThreadRun() {
        LARGE_INTEGER interval;
        // A negative interval is relative, in 100 ns units, so -10000 is one millisecond.
        interval.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    std::vector<std::string> NodeOperations() const {
        std::vector<std::string> operations;
        for (const NodeCall& call : node->calls) {
            operations.push_back(call.operation);
        }
        return operations;
    }

    CAudioHal* hal = nullptr;
    CTestUsbEngine* engine = nullptr;
    CRecordingNode* node = nullptr;
    PCYCLIC_CLIENT client = nullptr;
};

TEST_F(UsbEngineLifecycleTest, RunGivesEffectNodesTheFormatAndStopResetsThem) {
    // Run hands the effect node the engine format once; the recorded frames field holds its 48000
    // rate.
    OpenAndStart();
    EXPECT_EQ(NodeOperations(), (std::vector<std::string>{"SetFormat"}));
    EXPECT_EQ(node->calls[0].frames, 48000u) << "the engine format's rate";
    ASSERT_EQ(engine->StopClient(client->Registration, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(NodeOperations(), (std::vector<std::string>{"SetFormat", "Reset"}));
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_OPEN);
}

// Each refused call must leave the state unchanged. The node having seen only one SetFormat shows
// that no refused Run reached it.
TEST_F(UsbEngineLifecycleTest, StatesRefuseOperationsThatDoNotLeaveThem) {
    EXPECT_EQ(engine->Run(0, TRUE), STATUS_UNSUCCESSFUL) << "run while closed";
    EXPECT_EQ(engine->Stop(), STATUS_UNSUCCESSFUL) << "stop while closed";
    EXPECT_EQ(engine->Close(), STATUS_INVALID_PARAMETER) << "close while closed";
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(engine->OpenClient(client->Registration, &ms, &frame), STATUS_SUCCESS);
    EXPECT_EQ(engine->Stop(), STATUS_UNSUCCESSFUL) << "stop while open";
    ASSERT_EQ(engine->StartClient(client->Registration, frame, &ms, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(engine->Run(0, TRUE), STATUS_UNSUCCESSFUL) << "run while running";
    EXPECT_EQ(engine->Close(), STATUS_INVALID_PARAMETER) << "close while running";
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_RUNNING);
    EXPECT_TRUE(node->calls.size() == 1) << "only the one SetFormat of the run";
}

TEST_F(UsbEngineLifecycleTest, ThreadResubmitsAtMostTheUrbCountWhenWokenForIt) {
    OpenAndStart();
    // Submissions succeed from here on. One wake for submission resubmits exactly the client's 3
    // URBs, and no recovery runs.
    engine->submitsSucceed = true;
    engine->Wake(USB_STREAM_WORK_SUBMIT);
    LetTheThreadRun();
    EXPECT_EQ(engine->submitted, 3) << "the client's URB count bounds a resubmission";
    EXPECT_EQ(engine->recoveries, 0);
}

TEST_F(UsbEngineLifecycleTest, ThreadRecoversFromAnErrorAndEndsWhenTheDeviceIsGone) {
    OpenAndStart();
    engine->Wake(USB_STREAM_WORK_RECOVER);
    LetTheThreadRun();
    EXPECT_EQ(engine->recoveries, 1);
    EXPECT_TRUE(host::DebugLog::Contains("Error_ErrorOccur, m_StreamState = 2"));
    EXPECT_TRUE(host::DebugLog::Contains("Error_ErrorOccur ntStatus = 0"));

    // c000009d, looked for below, is this status as logged. After it the thread ends, and a later
    // wake does no more recovery.
    engine->recoverStatus = STATUS_DEVICE_NOT_CONNECTED;
    engine->Wake(USB_STREAM_WORK_RECOVER);
    LetTheThreadRun();
    EXPECT_EQ(engine->recoveries, 2);
    EXPECT_TRUE(host::DebugLog::Contains("Error_ErrorOccur ntStatus = c000009d"));
    // The thread has ended: nothing recovers any more, and the engine still goes.
    engine->Wake(USB_STREAM_WORK_RECOVER);
    LetTheThreadRun();
    EXPECT_EQ(engine->recoveries, 2);
}

// With the engine closed, both kinds of work are dropped: no submission and no recovery are
// counted.
TEST_F(UsbEngineLifecycleTest, ThreadIgnoresWorkWhileTheEngineDoesNotRun) {
    engine->submitsSucceed = true;
    engine->Wake(USB_STREAM_WORK_SUBMIT);
    LetTheThreadRun();
    engine->Wake(USB_STREAM_WORK_RECOVER);
    LetTheThreadRun();
    EXPECT_EQ(engine->submitted, 0);
    EXPECT_EQ(engine->recoveries, 0);
}

// Opens the callback object of an engine by its name, or null.
PCALLBACK_OBJECT OpenCyclicCallback(const void* engineAddress) {
    char name[64];
    std::snprintf(name, sizeof(name), "\\Callback\\CyclicControlAddr%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(engineAddress)));
    std::u16string wide = U16(name);
    UNICODE_STRING objectName;
    RtlInitUnicodeString(&objectName, reinterpret_cast<PCWSTR>(wide.c_str()));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, NULL, NULL);
    PCALLBACK_OBJECT object = nullptr;
    return NT_SUCCESS(ExCreateCallback(&object, &attributes, FALSE, TRUE)) ? object : nullptr;
}

// A new engine can be allocated at the freed address, so the object's absence is checked only when
// the addresses differ.
TEST_F(UsbEngineLifecycleTest, CallbackObjectIsNamedAfterTheEngineAndGoesWithIt) {
    const void* address = static_cast<CUsbStreamEngine*>(engine);
    PCALLBACK_OBJECT object = OpenCyclicCallback(address);
    ASSERT_NE(object, nullptr) << "no callback object under the engine's name";
    ObDereferenceObject(object);

    engine->UnregisterClient(client->Registration);
    client = nullptr;
    engine->NonDelegatingRelease();
    engine = new (NonPagedPoolNx, kTestTag) CTestUsbEngine(); // for TearDown
    ASSERT_NE(engine, nullptr);
    engine->NonDelegatingAddRef();
    if (static_cast<const void*>(static_cast<CUsbStreamEngine*>(engine)) != address) {
        PCALLBACK_OBJECT after = OpenCyclicCallback(address);
        EXPECT_EQ(after, nullptr) << "the engine's callback object outlived it";
        if (after != nullptr) {
            ObDereferenceObject(after);
        }
    }
}

// Querying IUnknown answers the IStreamEngine pointer. Each answer is released to balance the
// reference the query took.
TEST_F(UsbEngineLifecycleTest, InterfaceQueriesAnswerTheEnginesThreeFaces) {
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(engine));
    struct Face {
        const GUID* iid;
        PVOID expected;
    };
    for (const Face& face : {Face{&IID_IUnknown, static_cast<IStreamEngine*>(engine)},
                             Face{&IID_IStreamEngine, static_cast<IStreamEngine*>(engine)},
                             Face{&IID_ICyclicControl, static_cast<ICyclicControl*>(engine)},
                             Face{&IID_IStreamContentId, static_cast<IStreamContentId*>(engine)}}) {
        PVOID answer = nullptr;
        ASSERT_EQ(unknown->QueryInterface(*face.iid, &answer), STATUS_SUCCESS);
        EXPECT_EQ(answer, face.expected);
        static_cast<PUNKNOWN>(answer)->Release();
    }
    PVOID answer = reinterpret_cast<PVOID>(0x1);
    // An interface the engine lacks is refused, and the output, preset to non-null, is set to
    // null.
    EXPECT_EQ(unknown->QueryInterface(IID_IDspNode, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer, nullptr);
}

// Matching an extensible format needs cbSize 22, making 40 bytes in all; 21 is refused, and so is
// a different channel mask.
TEST_F(UsbEngineLifecycleTest, AltSettingOfAnExtensibleFormatNeedsAllFortyBytesEqual) {
    WAVEFORMATEXTENSIBLE extensible = ExtensibleFormat(WAVE_FORMAT_PCM, 2, 96000, 24);
    ASSERT_EQ(engine->AddFormat(&extensible, 3), STATUS_SUCCESS);
    ULONG altSetting = 0;
    ASSERT_EQ(engine->FindAltSetting(&extensible, &altSetting), STATUS_SUCCESS);
    EXPECT_EQ(altSetting, 3u);

    WAVEFORMATEXTENSIBLE otherMask = extensible;
    otherMask.dwChannelMask = SPEAKER_FRONT_CENTER;
    EXPECT_EQ(engine->FindAltSetting(&otherMask, &altSetting), STATUS_INVALID_PARAMETER);
    WAVEFORMATEXTENSIBLE shortFormat = extensible;
    shortFormat.Format.cbSize = 21;
    EXPECT_EQ(engine->FindAltSetting(&shortFormat, &altSetting), STATUS_INVALID_PARAMETER);
    // A plain format matches the first entry of its channels, rate, bits and tag.
    WAVEFORMATEXTENSIBLE plain = kFormat;
    // A plain format's block align takes no part in the match, so 99 still finds setting 1.
    plain.Format.nBlockAlign = 99;
    ASSERT_EQ(engine->FindAltSetting(&plain, &altSetting), STATUS_SUCCESS);
    EXPECT_EQ(altSetting, 1u);
    // 256 is refused as an alternate-setting number, while 3 was accepted above.
    EXPECT_EQ(engine->AddFormat(&kFormat, 256), STATUS_INVALID_PARAMETER);
}

// With no USB device object behind the HAL, setting a content id fails whatever its arguments.
TEST_F(UsbEngineLifecycleTest, ContentIdNeedsTheUsbDeviceBehindTheHal) {
    // The plain HAL of this fixture is not aggregated into a USB device object.
    EXPECT_FALSE(NT_SUCCESS(engine->SetContentId(1, nullptr)));
}

} // namespace
} // namespace streaming_test
