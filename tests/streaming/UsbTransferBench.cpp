// The transfer bench: the driver on the simulated headset with the isochronous test
// engine, and the clients that drive it.
#include "UsbTransferBench.h"

#include "kernel/host/HostDebugLog.h"

namespace streaming_test {

// The four render formats SetUp gives the engine. Each sample size has one headset alternate
// setting, which its 44.1 kHz and 48 kHz formats share.
const WAVEFORMATEXTENSIBLE kRender48k16 = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
const WAVEFORMATEXTENSIBLE kRender44k16 = PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 16);
const WAVEFORMATEXTENSIBLE kRender48k24 = PlainFormat(WAVE_FORMAT_PCM, 2, 48000, 24);
const WAVEFORMATEXTENSIBLE kRender44k24 = PlainFormat(WAVE_FORMAT_PCM, 2, 44100, 24);

void UsbTransferTest::SetUp() {
    UsbDeviceTest::SetUp();
    // PlugAndStart calls this hook to build the device's HAL. The reference taken here goes back
    // to the device bench through `created`, and `hal` keeps only a raw pointer to it.
    bench.createHal = [this](PUNKNOWN outer, CAudioHal** created) {
        auto* testHal = new (NonPagedPoolNx, kTestTag) CTransferTestHal(outer);
        if (testHal == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        testHal->NonDelegatingAddRef();
        hal = testHal;
        *created = testHal;
        return STATUS_SUCCESS;
    };
    headset = std::make_shared<sim::BrandedHeadset>();
    // The engine is built after PlugAndStart because it is initialized against `hal`, which exists
    // only once the hook above has run.
    ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
    ASSERT_NE(hal, nullptr);
    bus->Log().SetLogIsochronous(false);

    auto* created =
        new (NonPagedPoolNx, kTestTag) CIsoTestEngine(sim::BrandedHeadset::kRenderInterface);
    ASSERT_NE(created, nullptr);
    // Holds the engine through setup. The release at 240 leaves it alive only through the
    // reference Adopt gave the HAL.
    created->NonDelegatingAddRef();
    NTSTATUS status = created->Initialize(0, static_cast<IAudioHal*>(hal));
    // Each format is added only while every earlier step succeeded. The first failure stops the
    // chain, and its status reaches the assertion at 241.
    for (const auto& [format, alt] :
         {std::pair{&kRender48k16, sim::BrandedHeadset::kRender16BitAlt},
          std::pair{&kRender44k16, sim::BrandedHeadset::kRender16BitAlt},
          std::pair{&kRender48k24, sim::BrandedHeadset::kRender24BitAlt},
          std::pair{&kRender44k24, sim::BrandedHeadset::kRender24BitAlt}}) {
        if (NT_SUCCESS(status)) {
            status = created->AddFormat(format, alt);
        }
    }
    if (NT_SUCCESS(status)) {
        status = hal->Adopt(static_cast<IStreamEngine*>(created));
    }
    created->NonDelegatingRelease();
    ASSERT_EQ(status, STATUS_SUCCESS);
    // `engine` is set only after setup succeeded. TearDown reads a null engine as having nothing
    // to leave.
    engine = created;
    // A surprise removal stops the HAL: the clients leave, as wave streams leave RUN.
    hal->onStop = [this] { LeaveAll(); };
    // Tests that count debug messages must see only their own streaming, not the messages from
    // plugging and starting.
    host::DebugLog::Clear();
}

void UsbTransferTest::TearDown() {
    // A failed SetUp never sets `engine`, and the unplug test clears it. In both cases no client
    // is left to stop through the engine.
    if (engine != nullptr && bench.device != nullptr) {
        LeaveAll();
    }
    UsbDeviceTest::TearDown();
}

void NTAPI UsbTransferTest::OnNotify(PVOID context, PVOID argument1, PVOID) {
    auto* client = static_cast<TestClient*>(context);
    auto* notify = static_cast<PCYCLIC_NOTIFY>(argument1);
    // The context is the TestClient that AddClient registered with this callback. Notifications
    // naming another client's record are dropped, so each client's counters hold only its own
    // transfers.
    if (notify->Client != client->record) {
        return;
    }
    if (notify->Type == CYCLIC_NOTIFY_TRANSFER_DONE) {
        ++client->transfers;
        // A test resets formatChanges to 0 so this counts only the transfers heard before the
        // client's next format announcement.
        if (client->formatChanges.load() == 0) {
            ++client->transfersBeforeFormatChange;
        }
    } else if (notify->Type == CYCLIC_NOTIFY_FORMAT &&
               (notify->u.Format.FormatWord & CYCLIC_NOTIFY_FORMAT_CHANGED) != 0) {
        ++client->formatChanges;
    }
}

TestClient* UsbTransferTest::AddClient(ULONG kind, ULONG rate, USHORT bits, ULONG msPerUrb,
                                       ULONG urbCount) {
    // The client is owned by `clients` for the whole test, so the callback context stays valid
    // even after Leave clears `record`.
    auto client = std::make_unique<TestClient>();
    WAVEFORMATEXTENSIBLE format = PlainFormat(WAVE_FORMAT_PCM, 2, rate, bits);
    NTSTATUS status = engine->RegisterClient(kind, &format, msPerUrb, urbCount, OnNotify,
                                             client.get(), &client->record);
    EXPECT_EQ(status, STATUS_SUCCESS) << "register kind " << kind;
    // EXPECT rather than ASSERT lets the function return null, and callers assert on that.
    if (!NT_SUCCESS(status)) {
        return nullptr;
    }
    clients.push_back(std::move(client));
    return clients.back().get();
}

void UsbTransferTest::Start(TestClient* client, ULONG startFrame) {
    ULONG ms = 0, frame = 0;
    ASSERT_EQ(engine->OpenClient(client->record->Registration, &ms, &frame), STATUS_SUCCESS);
    client->open = true;
    // For example, a frame of 1000 from OpenClient starts the stream at 1002. `open` and `started`
    // are set only after their step succeeded, so Leave undoes exactly what happened.
    ASSERT_EQ(engine->StartClient(client->record->Registration,
                                  startFrame != 0 ? startFrame : frame + 2, &ms, nullptr),
              STATUS_SUCCESS);
    client->started = true;
}

void UsbTransferTest::Leave(TestClient* client) {
    // A null record means the client already left. This lets a test's own Leave be followed by
    // TearDown's LeaveAll without a second stop.
    if (client->record == nullptr) {
        return;
    }
    PVOID handle = client->record->Registration;
    if (client->started) {
        EXPECT_EQ(engine->StopClient(handle, nullptr), STATUS_SUCCESS);
        client->started = false;
    }
    if (client->open) {
        EXPECT_EQ(engine->CloseClient(handle), STATUS_SUCCESS);
        client->open = false;
    }
    EXPECT_EQ(engine->UnregisterClient(handle), STATUS_SUCCESS);
    client->record = nullptr;
}

// Also runs from the HAL's onStop during a surprise removal.
void UsbTransferTest::LeaveAll() {
    for (auto& client : clients) {
        Leave(client.get());
    }
}

} // namespace streaming_test
