// The USB stream engine's client protocol: which client opens and runs the engine as
// clients of different kinds come and go, what the engine does to the device for each
// change, and what every receiver is told.
#include "TestUsbEngine.h"

#include "framework/AudioHal.h"

#include "kernel/host/HostDebugLog.h"

#include <map>
#include <memory>

namespace streaming_test {
namespace {

using Lines = std::vector<std::string>;

// The two formats of the test interface.
const WAVEFORMATEXTENSIBLE kFormat48 = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
// SetUp adds this format as alternate setting 2 and kFormat48 as setting 1. A rate that is in
// neither, such as 44.1 kHz, has no setting, and registering it returns STATUS_NO_MATCH.
const WAVEFORMATEXTENSIBLE kFormat96 = PlainFormat(WAVE_FORMAT_PCM, 2, 96000, 24);

// One client as the test drives it.
struct Client {
    std::string name;
    PCYCLIC_CLIENT record = nullptr;
    // A name that never registered successfully keeps a null record. Its handle is then null, and
    // the engine call receives that null as it stands.
    PVOID Handle() const { return record != nullptr ? record->Registration : nullptr; }
};

// The sequences below drive it from outside, so its helpers are public.
class UsbClientTest : public ::testing::Test {
public:
    // Each test gets a fresh HAL and engine, each holding one added reference that TearDown
    // releases. The engine is initialized against the HAL before either format is added.
    void SetUp() override {
        hal = new (NonPagedPoolNx, kTestTag) CAudioHal(nullptr);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        engine = new (NonPagedPoolNx, kTestTag) CTestUsbEngine();
        ASSERT_NE(engine, nullptr);
        engine->NonDelegatingAddRef();
        ASSERT_EQ(engine->Initialize(0, static_cast<IAudioHal*>(hal)), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddFormat(&kFormat48, 1), STATUS_SUCCESS);
        ASSERT_EQ(engine->AddFormat(&kFormat96, 2), STATUS_SUCCESS);
    }
    // Stop, close and unregister run in that order, with their results ignored, because a client
    // may never have been opened or started. Unregistering an open client is refused, so closing
    // has to come first.
    void TearDown() override {
        // Whatever a test left open is closed and unregistered, as clients do.
        for (auto& [name, client] : clients) {
            engine->StopClient(client.Handle(), nullptr);
            engine->CloseClient(client.Handle());
            engine->UnregisterClient(client.Handle());
        }
        engine->NonDelegatingRelease();
        hal->NonDelegatingRelease();
    }

    // What one client's callback heard: one line per type-2 notification.
    struct Receiver {
        UsbClientTest* test;
        Lines heard;
    };

    // Only format notifications become lines; every other type is dropped. For example, a word of
    // 2 with the changed flag, a URB count of 4 and A's record gives "A 2ms x4 changed".
    static void NTAPI OnNotify(PVOID context, PVOID argument1, PVOID) {
        auto* receiver = static_cast<Receiver*>(context);
        const auto* notify = static_cast<const CYCLIC_NOTIFY*>(argument1);
        if (notify->Type != CYCLIC_NOTIFY_FORMAT) {
            return;
        }
        ULONG word = notify->u.Format.FormatWord;
        std::string text = receiver->test->NameOf(notify->Client) + " " +
                           std::to_string(word & ~CYCLIC_NOTIFY_FORMAT_CHANGED) + "ms x" +
                           std::to_string(notify->u.Format.UrbCount);
        if (word & CYCLIC_NOTIFY_FORMAT_CHANGED) {
            text += " changed";
        }
        receiver->heard.push_back(text);
    }

    // The search compares record pointers. A record not in the map, such as one already
    // unregistered, prints as "?".
    std::string NameOf(PCYCLIC_CLIENT record) {
        for (auto& [name, client] : clients) {
            if (client.record == record) {
                return name;
            }
        }
        return "?";
    }

    // The returned pointer becomes the callback context. The map owns the receiver through a
    // unique_ptr, so clearing the map frees it.
    Receiver* NewReceiver(const std::string& name) {
        receivers[name] = std::make_unique<Receiver>(Receiver{this, {}});
        return receivers[name].get();
    }

    // The format is copied so the engine gets its own writable instance. A receiver is made even
    // when registration fails, but the client enters the map only on success. The defaults are 5
    // ms per URB and 3 URBs.
    NTSTATUS Register(const std::string& name, ULONG kind, const WAVEFORMATEXTENSIBLE& format,
                      ULONG msPerUrb = 5, ULONG urbCount = 3) {
        WAVEFORMATEXTENSIBLE copy = format;
        Client client{name};
        NTSTATUS status = engine->RegisterClient(kind, &copy, msPerUrb, urbCount, OnNotify,
                                                 NewReceiver(name), &client.record);
        if (NT_SUCCESS(status)) {
            clients[name] = client;
        }
        return status;
    }
    // operator[] creates an empty entry for an unknown name, so such a name opens with a null
    // handle. The reported ms and frame are discarded.
    NTSTATUS Open(const std::string& name) {
        ULONG ms = 0, frame = 0;
        return engine->OpenClient(clients[name].Handle(), &ms, &frame);
    }
    // The default frame 7 is what appears as "run 7" in the journal when this start actually runs
    // the device.
    NTSTATUS Start(const std::string& name, ULONG frame = 7) {
        ULONG ms = 0;
        return engine->StartClient(clients[name].Handle(), frame, &ms, nullptr);
    }
    NTSTATUS StopC(const std::string& name) {
        return engine->StopClient(clients[name].Handle(), nullptr);
    }
    NTSTATUS CloseC(const std::string& name) { return engine->CloseClient(clients[name].Handle()); }
    // The entry is erased only when unregistering succeeds. A refused client therefore stays in
    // the map, and TearDown still closes and unregisters it.
    NTSTATUS Unregister(const std::string& name) {
        NTSTATUS status = engine->UnregisterClient(clients[name].Handle());
        if (NT_SUCCESS(status)) {
            clients.erase(name);
        }
        return status;
    }

    CAudioHal* hal = nullptr;
    CTestUsbEngine* engine = nullptr;
    // These are keyed by the test's client names; NameOf, Open and the other helpers look clients
    // up here.
    std::map<std::string, Client> clients;
    // Receivers outlive the registrations that point at them.
    std::map<std::string, std::unique_ptr<Receiver>> receivers;
};

// ---------------------------------------------------------------- sequences

struct Sequence {
    const char* name;
    // Steps before the journal is cleared, then the steps whose effect is checked.
    std::function<void(UsbClientTest&)> before;
    std::function<void(UsbClientTest&)> steps;
    // These are the engine's journal lines, recorded only during steps, since the journal is
    // cleared after before.
    Lines journal;
    // Every receiver, whichever client it belongs to, must hear exactly these lines in this order.
    Lines notified;
    // This is the engine's State() after the steps.
    LONG state;
    DWORD engineRate; // the engine format's rate afterwards
};

// Wave stream "W" (kind 3) at 48 kHz and ASIO "A" (kind 5) at 96 kHz, as their paths
// register, open and start.
void RegisterBoth(UsbClientTest& t) {
    ASSERT_EQ(t.Register("W", CYCLIC_CLIENT_WAVE, kFormat48), STATUS_SUCCESS);
    // A is registered with 2 ms per URB and 4 URBs, which is why its notifications read "2ms x4".
    // W takes the defaults and reads "5ms x3".
    ASSERT_EQ(t.Register("A", CYCLIC_CLIENT_ASIO, kFormat96, 2, 4), STATUS_SUCCESS);
}
// W is opened and then started at the default frame 7.
void WaveRunning(UsbClientTest& t) {
    RegisterBoth(t);
    ASSERT_EQ(t.Open("W"), STATUS_SUCCESS);
    ASSERT_EQ(t.Start("W"), STATUS_SUCCESS);
}

// Each entry's journal shows what the engine did to the device. In the restarts, "run 105" is the
// lower client started again from the open frame plus five.
const Sequence kSequences[] = {
    {"HigherKindOpensOverARunningClientAndRunsWhenStarted",
     WaveRunning,
     [](UsbClientTest& t) {
         // Opening the higher kind over running W stops the device, selects alternate setting 0,
         // closes it and reopens it at A's 96 kHz.
         EXPECT_EQ(t.Open("A"), STATUS_SUCCESS);
         // A starts at frame 9, so the journal shows "run 9", and every receiver is told A's
         // format with the changed flag.
         EXPECT_EQ(t.Start("A", 9), STATUS_SUCCESS);
     },
     {"stop", "alt 0", "close", "open 96", "run 9"},
     {"A 2ms x4 changed"},
     USB_STREAM_STATE_RUNNING,
     96000},
    {"LaterClientOfTheSameKindReopensWithItsFormat",
     [](UsbClientTest& t) {
         ASSERT_EQ(t.Register("W", CYCLIC_CLIENT_WAVE, kFormat48), STATUS_SUCCESS);
         // A second client of the same kind but the other format. Opening it reopens the device at
         // 96 kHz without stopping anything, because W is not running.
         ASSERT_EQ(t.Register("W2", CYCLIC_CLIENT_WAVE, kFormat96), STATUS_SUCCESS);
         ASSERT_EQ(t.Open("W"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) { EXPECT_EQ(t.Open("W2"), STATUS_SUCCESS); },
     {"alt 0", "close", "open 96"},
     {},
     USB_STREAM_STATE_OPEN,
     96000},
    {"StartingAClientBelowTheRunningOneOnlyTellsTheRunningFormat",
     [](UsbClientTest& t) {
         RegisterBoth(t);
         ASSERT_EQ(t.Open("W"), STATUS_SUCCESS);
         ASSERT_EQ(t.Open("A"), STATUS_SUCCESS);
         ASSERT_EQ(t.Start("A"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) { EXPECT_EQ(t.Start("W"), STATUS_SUCCESS); },
     {},
     {"A 2ms x4"},
     USB_STREAM_STATE_RUNNING,
     96000},
    {"StoppingTheRunningClientRestartsTheOneBelowFromTheOpenFramePlusFive",
     [](UsbClientTest& t) {
         WaveRunning(t);
         ASSERT_EQ(t.Open("A"), STATUS_SUCCESS);
         ASSERT_EQ(t.Start("A"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) { EXPECT_EQ(t.StopC("A"), STATUS_SUCCESS); },
     {"stop", "alt 0", "close", "open 48", "run 105"},
     {"W 5ms x3 changed"},
     USB_STREAM_STATE_RUNNING,
     48000},
    {"RunFailureRestoresTheClientThatRanBefore",
     [](UsbClientTest& t) {
         WaveRunning(t);
         ASSERT_EQ(t.Open("A"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) {
         // Only the next submission fails. A's run at frame 7 fails, and the retry that runs W at
         // 105 succeeds.
         t.engine->failingSubmits = 1;
         // The failed start leaves W as the top attached client and A inactive, while A's changed
         // format was still announced before W's.
         EXPECT_EQ(t.Start("A"), STATUS_DEVICE_DATA_ERROR);
         EXPECT_EQ(t.engine->GetTopAttachedClient(), t.clients["W"].record);
         EXPECT_FALSE(t.clients["A"].record->Active);
     },
     {"run 7 failed", "alt 0", "close", "open 48", "run 105"},
     {"A 2ms x4 changed", "W 5ms x3 changed"},
     USB_STREAM_STATE_RUNNING,
     48000},
    {"ClosingTheLastClientClosesTheEngineAndKeepsItRegistered",
     [](UsbClientTest& t) {
         WaveRunning(t);
         ASSERT_EQ(t.StopC("W"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) {
         // The journal stays at "alt 0", "close": the refused unregister changes nothing. The
         // engine closes only on CloseC, and W unregisters afterwards.
         EXPECT_EQ(t.Unregister("W"), STATUS_UNSUCCESSFUL) << "unregistered while open";
         EXPECT_EQ(t.CloseC("W"), STATUS_SUCCESS);
         EXPECT_EQ(t.Unregister("W"), STATUS_SUCCESS);
     },
     {"alt 0", "close"},
     {},
     USB_STREAM_STATE_CLOSED,
     48000},
    {"ClosingAnUnstartedHigherClientLetsTheStartedOneRunAgain",
     [](UsbClientTest& t) {
         WaveRunning(t);
         ASSERT_EQ(t.Open("A"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) { EXPECT_EQ(t.CloseC("A"), STATUS_SUCCESS); },
     {"alt 0", "close", "open 48", "run 105"},
     {"W 5ms x3 changed"},
     USB_STREAM_STATE_RUNNING,
     48000},
    {"ClosingTheHigherClientReopensForTheOneBelow",
     [](UsbClientTest& t) {
         RegisterBoth(t);
         ASSERT_EQ(t.Open("W"), STATUS_SUCCESS);
         ASSERT_EQ(t.Open("A"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) { EXPECT_EQ(t.CloseC("A"), STATUS_SUCCESS); },
     {"alt 0", "close", "open 48"},
     {},
     USB_STREAM_STATE_OPEN,
     48000},
    {"AFailedOpenOverARunningClientRunsItAgain",
     WaveRunning,
     [](UsbClientTest& t) {
         // One open fails: the 96 kHz open. The reopen at 48 kHz succeeds and W runs again from
         // 105.
         t.engine->failingOpens = 1;
         EXPECT_EQ(t.Open("A"), STATUS_DEVICE_NOT_READY);
         EXPECT_EQ(t.engine->GetTopAttachedClient(), t.clients["W"].record);
         EXPECT_TRUE(t.clients["W"].record->Active);
     },
     {"stop", "alt 0", "close", "open 96", "open 48", "run 105"},
     {"W 5ms x3 changed"},
     USB_STREAM_STATE_RUNNING,
     48000},
    {"ARunningClientThatCannotOpenAgainAfterAFailedOpenIsStopped",
     WaveRunning,
     [](UsbClientTest& t) {
         // Both opens fail, so no client is left attached. W is marked inactive, the log records
         // the stop, and W cannot be stopped a second time, though it can still be closed.
         t.engine->failingOpens = 2;
         EXPECT_EQ(t.Open("A"), STATUS_DEVICE_NOT_READY);
         EXPECT_EQ(t.engine->GetTopAttachedClient(), nullptr);
         EXPECT_FALSE(t.clients["W"].record->Active) << "left running on a closed engine";
         EXPECT_TRUE(host::DebugLog::Contains("kind 3 stopped"));
         EXPECT_EQ(t.StopC("W"), STATUS_INVALID_PARAMETER) << "stopped already";
         EXPECT_EQ(t.CloseC("W"), STATUS_SUCCESS);
     },
     {"stop", "alt 0", "close", "open 96", "open 48"},
     {},
     USB_STREAM_STATE_CLOSED,
     48000},
    {"ARunningClientThatCannotRunAgainAfterAFailedOpenIsStopped",
     WaveRunning,
     [](UsbClientTest& t) {
         // The reopen succeeds but W's run fails. The engine then goes back to setting 0 and
         // closes, after telling receivers W's format.
         t.engine->failingOpens = 1;
         t.engine->failingSubmits = 1;
         EXPECT_EQ(t.Open("A"), STATUS_DEVICE_NOT_READY);
         EXPECT_EQ(t.engine->GetTopAttachedClient(), nullptr);
         EXPECT_FALSE(t.clients["W"].record->Active);
     },
     {"stop", "alt 0", "close", "open 96", "open 48", "run 105 failed", "alt 0", "close"},
     {"W 5ms x3 changed"},
     USB_STREAM_STATE_CLOSED,
     48000},
    {"ClosingAHigherClientWhoseReopenFailsStopsTheStartedOne",
     [](UsbClientTest& t) {
         WaveRunning(t);
         ASSERT_EQ(t.Open("A"), STATUS_SUCCESS);
     },
     [](UsbClientTest& t) {
         // The 48 kHz reopen for W fails. The engine stays closed, its format still at 96 kHz, and
         // W is made inactive.
         t.engine->failingOpens = 1;
         EXPECT_EQ(t.CloseC("A"), STATUS_DEVICE_NOT_READY);
         EXPECT_EQ(t.engine->GetTopAttachedClient(), nullptr);
         EXPECT_FALSE(t.clients["W"].record->Active) << "left running on a closed engine";
         EXPECT_EQ(t.CloseC("W"), STATUS_SUCCESS);
     },
     {"alt 0", "close", "open 48"},
     {},
     USB_STREAM_STATE_CLOSED,
     96000},
};

TEST_F(UsbClientTest, ClientSequencesOpenRunAndTellAsTheTopClientChanges) {
    for (const Sequence& sequence : kSequences) {
        SCOPED_TRACE(sequence.name);
        // Each sequence gets a rebuilt fixture. The maps are emptied between TearDown and SetUp so
        // that no record of the previous engine survives. The framework's own TearDown later
        // closes the last sequence's clients.
        TearDown();
        clients.clear();
        receivers.clear();
        SetUp();
        sequence.before(*this);
        // Clearing the journal and what receivers heard after before means only the steps' effects
        // are compared.
        engine->journal.clear();
        for (auto& [name, receiver] : receivers) {
            receiver->heard.clear();
        }
        sequence.steps(*this);
        EXPECT_EQ(engine->journal, sequence.journal);
        for (auto& [name, receiver] : receivers) {
            EXPECT_EQ(receiver->heard, sequence.notified) << "heard by " << name;
        }
        EXPECT_EQ(engine->State(), sequence.state);
        EXPECT_EQ(engine->EngineFormat().Format.nSamplesPerSec, sequence.engineRate);
    }
}

// ---------------------------------------------------------------- registration

TEST_F(UsbClientTest, RegistrationRefusesCountsOutsideTheTransferContextsAndUnknownFormats) {
    struct Case {
        ULONG msPerUrb;
        ULONG urbCount;
        NTSTATUS expected;
    };
    // Refusing 0 and 11 for both values while accepting 10 × 10 shows each count must lie from 1
    // to 10. Only successes enter the map, so "C" + size names stay distinct.
    for (const Case& test :
         {Case{0, 3, STATUS_INVALID_PARAMETER}, Case{11, 3, STATUS_INVALID_PARAMETER},
          Case{5, 0, STATUS_INVALID_PARAMETER}, Case{5, 11, STATUS_INVALID_PARAMETER},
          Case{10, 10, STATUS_SUCCESS}}) {
        SCOPED_TRACE(std::to_string(test.msPerUrb) + " ms x " + std::to_string(test.urbCount));
        EXPECT_EQ(Register("C" + std::to_string(clients.size()), CYCLIC_CLIENT_WAVE, kFormat48,
                           test.msPerUrb, test.urbCount),
                  test.expected);
    }
    EXPECT_EQ(Register("X", CYCLIC_CLIENT_WAVE, PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16)),
              STATUS_NO_MATCH);
    // The output is preset to a non-null value so the test shows a refused registration, here one
    // with no callback, writes null back.
    PCYCLIC_CLIENT record = reinterpret_cast<PCYCLIC_CLIENT>(0x1);
    WAVEFORMATEXTENSIBLE format = kFormat48;
    EXPECT_EQ(engine->RegisterClient(CYCLIC_CLIENT_WAVE, &format, 5, 3, nullptr, nullptr, &record),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(record, nullptr);
}

// The block is allocated at exactly sizeof(WAVEFORMATEX) and freed before the record is read. The
// checks therefore see the engine's copy, completed from the plain fields: block align 6 is 2
// channels × 3 bytes, and 576000 is 96000 × 6. Alternate setting 2 is kFormat96's.
TEST_F(UsbClientTest, PlainFormatIsRegisteredAsTheEnginesOwnDescription) {
    // Only the first 18 bytes are the caller's: a plain format is that long.
    auto* plain = static_cast<PWAVEFORMATEX>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEX), kTestTag));
    ASSERT_NE(plain, nullptr);
    *plain = {};
    plain->wFormatTag = WAVE_FORMAT_PCM;
    plain->nChannels = 2;
    plain->nSamplesPerSec = 96000;
    plain->wBitsPerSample = 24;
    PCYCLIC_CLIENT record = nullptr;
    ASSERT_EQ(engine->RegisterClient(CYCLIC_CLIENT_WAVE,
                                     reinterpret_cast<PWAVEFORMATEXTENSIBLE>(plain), 5, 3, OnNotify,
                                     NewReceiver("W"), &record),
              STATUS_SUCCESS);
    ExFreePoolWithTag(plain, kTestTag);
    clients["W"] = Client{"W", record};
    EXPECT_EQ(record->Format.Format.nBlockAlign, 6);
    EXPECT_EQ(record->Format.Format.nAvgBytesPerSec, 576000u);
    ULONG altSetting = 0;
    ASSERT_EQ(engine->FindAltSetting(&record->Format, &altSetting), STATUS_SUCCESS);
    EXPECT_EQ(altSetting, 2u);
}

// Each refusal is checked against the engine's state at that moment. The final state shows that
// none of the refused calls moved it off running.
TEST_F(UsbClientTest, OperationsOutOfOrderAreRefusedWithNothingChanged) {
    RegisterBoth(*this);
    EXPECT_EQ(Start("W"), STATUS_INVALID_PARAMETER) << "start on a closed engine";
    EXPECT_EQ(CloseC("W"), STATUS_INVALID_PARAMETER) << "close before open";
    EXPECT_EQ(StopC("W"), STATUS_INVALID_PARAMETER) << "stop before start";
    ASSERT_EQ(Open("W"), STATUS_SUCCESS);
    EXPECT_EQ(Open("W"), STATUS_INVALID_PARAMETER) << "opened twice";
    EXPECT_EQ(Start("A"), STATUS_INVALID_PARAMETER) << "start before open";
    ASSERT_EQ(Start("W"), STATUS_SUCCESS);
    EXPECT_EQ(CloseC("W"), STATUS_INVALID_DEVICE_STATE) << "closed while started";
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_RUNNING);
    // A node of a kind that carries none is refused before the client stops.
    CRecordingNode* node = NewNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(engine->StopClient(clients["W"].Handle(), node), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(engine->GetTopAttachedClient(), clients["W"].record);
    node->NonDelegatingRelease();
}

TEST_F(UsbClientTest, FailedOpenLeavesTheClientRegisteredAndTheEngineClosed) {
    RegisterBoth(*this);
    // openStatus sets the result of the device open for as long as it is set. Restoring success
    // lets the same registered client open on retry.
    engine->openStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Open("W"), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_CLOSED);
    EXPECT_EQ(engine->GetTopActiveClient(), nullptr);
    engine->openStatus = STATUS_SUCCESS;
    EXPECT_EQ(Open("W"), STATUS_SUCCESS) << "a retry of the same client";
}

// Kinds 1 and 2 are registered as integers rather than named constants. Each start attaches its
// node, which the remove and add calls then find on the list matching its kind.
TEST_F(UsbClientTest, StartedClientsOfKindsOneAndTwoAttachTheirNodesByDirection) {
    ASSERT_EQ(Register("K1", 1, kFormat48), STATUS_SUCCESS);
    ASSERT_EQ(Register("K2", 2, kFormat48), STATUS_SUCCESS);
    ASSERT_EQ(Open("K1"), STATUS_SUCCESS);
    ASSERT_EQ(Open("K2"), STATUS_SUCCESS);
    CRecordingNode* tap = NewNode();
    CRecordingNode* client = NewNode();
    ASSERT_NE(tap, nullptr);
    ASSERT_NE(client, nullptr);
    ULONG ms = 0;
    // A render engine: kind 1 feeds the tap list, kind 2 the client list.
    ASSERT_EQ(engine->StartClient(clients["K1"].Handle(), 7, &ms, tap), STATUS_SUCCESS);
    ASSERT_EQ(engine->StartClient(clients["K2"].Handle(), 7, &ms, client), STATUS_SUCCESS);
    EXPECT_EQ(engine->RemoveTapNode(tap), STATUS_SUCCESS);
    EXPECT_EQ(engine->RemoveClientNode(client), STATUS_SUCCESS);
    EXPECT_EQ(engine->AddTapNode(tap), STATUS_SUCCESS);
    EXPECT_EQ(engine->AddClientNode(client), STATUS_SUCCESS);
    // Stopping kind 1 with the client-list node is refused, and kind 1 stays started, so the stop
    // with the tap node that follows succeeds.
    EXPECT_EQ(engine->StopClient(clients["K1"].Handle(), client), STATUS_UNSUCCESSFUL)
        << "kind 1 detaches from the tap list only";
    EXPECT_EQ(engine->StopClient(clients["K1"].Handle(), tap), STATUS_SUCCESS);
    EXPECT_EQ(engine->StopClient(clients["K2"].Handle(), client), STATUS_SUCCESS);
    // A count of 0 after the stops shows that detaching gave back every reference the engine took
    // on each node.
    EXPECT_EQ(tap->NonDelegatingRelease(), 0u);
    EXPECT_EQ(client->NonDelegatingRelease(), 0u);
}

} // namespace
} // namespace streaming_test
