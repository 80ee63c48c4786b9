// Recovery of the USB stream engine on the simulated headset: failed transfers among
// those in flight give one recovery and the stream goes on from just ahead of the bus;
// a device that has left ends the streaming thread; and ten seconds of clients coming
// and going, packet errors and an unplug leave nothing behind.
#include "UsbTransferBench.h"

#include "kernel/host/HostDebugLog.h"

namespace streaming_test {
namespace usb_recovery_tests {

constexpr UCHAR kRenderEndpoint = sim::BrandedHeadset::kRenderEndpoint;

// Completed transfers from index `from` on that succeeded.
size_t SucceededSince(CIsoTestEngine* engine, size_t from) {
    std::vector<CompletedTransfer> done = engine->Completed();
    size_t count = 0;
    for (size_t k = from; k < done.size(); ++k) {
        if (NT_SUCCESS(done[k].irpStatus) && USBD_SUCCESS(done[k].urbStatus)) {
            ++count;
        }
    }
    return count;
}

TEST_F(UsbTransferTest, FailedTransfersAmongThoseInFlightGiveOneRecovery) {
    // Faults placed on the frames of the transfers in flight: `next` starts the second
    // transfer after the last completed one, which is submitted already.
    struct FaultCase {
        const char* name;
        ULONG firstFrame; // after `next`
        ULONG frames;
    };
    const FaultCase cases[] = {
        {"one failed packet in a transfer that succeeds", 5, 1},
        {"a transfer that fails whole, the next one good", 0, 10},
        {"errors in both transfers in flight", 0, 15},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        engine->ClearRecord();
        engine->recoveries = 0;
        host::DebugLog::Clear();
        // Two transfers of 10 ms: an error always has a second transfer in flight.
        TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 10, 2);
        ASSERT_NE(client, nullptr);
        Start(client);
        RunMs(100);
        EXPECT_EQ(client->formatChanges.load(), 1) << "the start announces the format";
        std::vector<CompletedTransfer> done = engine->Completed();
        ASSERT_FALSE(done.empty());
        const ULONG next = done.back().startFrame + 20;
        headset->FailFrames(kRenderEndpoint, next + c.firstFrame, c.frames);
        RunMs(500);
        EXPECT_EQ(engine->recoveries.load(), 1);
        EXPECT_EQ(host::DebugLog::Count("Error_ErrorOccur, m_StreamState = 2"), 1u);
        EXPECT_TRUE(host::DebugLog::Contains("Error_ErrorOccur ntStatus = 0\n"));
        EXPECT_EQ(client->formatChanges.load(), 2) << "the recovery announces the format again";
        // Alternate setting 0, then the stream's own again.
        std::vector<ULONG> selections = engine->Selections();
        ASSERT_GE(selections.size(), 2u);
        EXPECT_EQ(selections[selections.size() - 2], 0u);
        EXPECT_EQ(selections.back(), sim::BrandedHeadset::kRender16BitAlt);

        const size_t before = engine->Completed().size();
        RunMs(200);
        EXPECT_GE(SucceededSince(engine, before), 18u) << "the stream did not go on";
        EXPECT_EQ(engine->recoveries.load(), 1);
        Leave(client);
        headset->ClearFaults();
    }
}

TEST_F(UsbTransferTest, RestartAfterRecoveryBeginsTwoFramesAheadOfTheBus) {
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    Start(client);
    RunMs(100);
    headset->FailPackets(kRenderEndpoint, 1);
    RunMs(400);
    ASSERT_EQ(engine->restartFrames.size(), 1u);
    const ULONG restart = engine->restartFrames[0];
    std::vector<CompletedTransfer> done = engine->Completed();
    size_t first = 0;
    while (first < done.size() && done[first].startFrame < restart) {
        ++first;
    }
    ASSERT_LT(first + 10, done.size()) << "too few transfers after the restart";
    EXPECT_EQ(done[first].startFrame, restart + USB_STREAM_START_FRAME_LEAD);
    for (size_t k = first + 1; k < done.size(); ++k) {
        EXPECT_EQ(done[k].startFrame, done[k - 1].startFrame + 5) << "transfer " << k;
    }
    EXPECT_GE(restart, done[first - 1].startFrame + 5 + 100)
        << "the restart did not wait 100 ms after the last transfer came back";
}

TEST_F(UsbTransferTest, DeviceGoneAtTheRecoveryPortCheckEndsTheStreamingThread) {
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    Start(client);
    RunMs(50);
    port->SetPortState(host::UsbPortState::NotConnected);
    headset->FailPackets(kRenderEndpoint, 1);
    RunMs(200);
    EXPECT_EQ(engine->recoveries.load(), 1);
    EXPECT_TRUE(host::DebugLog::Contains("Error_ErrorOccur ntStatus = c000009d"));
    EXPECT_TRUE(engine->DeviceGone());
    EXPECT_TRUE(engine->ThreadEnded());
    EXPECT_EQ(engine->Outstanding(), 0);
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_RUNNING) << "only a client stops the engine";

    // Nothing is submitted any more, and a submission succeeds without a transfer.
    const size_t before = engine->Completed().size();
    EXPECT_EQ(engine->SubmitTransfer(), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_EQ(engine->Completed().size(), before);
    EXPECT_EQ(engine->recoveries.load(), 1);
    // The client still leaves cleanly; closing a gone device succeeds.
    Leave(client);
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_CLOSED);
}

// Ten seconds on the headset: three clients come and go, packet errors are recovered
// from, and an unplug ends it all, with nothing left behind.
TEST_F(UsbTransferTest, TenSecondsOfClientsComingAndGoingErrorsAndAnUnplug) {
    TestClient* wave = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    TestClient* asio = AddClient(CYCLIC_CLIENT_ASIO, 44100, 16, 2, 4);
    TestClient* wave24 = AddClient(CYCLIC_CLIENT_WAVE, 48000, 24, 10, 2);
    ASSERT_TRUE(wave != nullptr && asio != nullptr && wave24 != nullptr);

    Start(wave);
    RunMs(2000);
    EXPECT_NEAR(wave->transfers.load(), 400, 3);
    EXPECT_EQ(headset->SamplingFrequency(kRenderEndpoint), 48000u);

    // The ASIO client goes ahead of the wave stream and reopens the engine at its rate.
    Start(asio);
    const int waveBefore = wave->transfers.load();
    RunMs(2000);
    EXPECT_NEAR(asio->transfers.load(), 1000, 4);
    EXPECT_EQ(wave->transfers.load(), waveBefore);
    EXPECT_EQ(headset->SamplingFrequency(kRenderEndpoint), 44100u);
    EXPECT_EQ(engine->opens.load(), 2);

    headset->FailPackets(kRenderEndpoint, 3);
    RunMs(1000);
    EXPECT_EQ(engine->recoveries.load(), 1);
    EXPECT_GT(asio->transfers.load(), 1400) << "streaming did not resume after the recovery";

    // A second wave client starts below the ASIO client: nothing restarts.
    Start(wave24);
    RunMs(1000);
    EXPECT_EQ(engine->opens.load(), 2);
    EXPECT_EQ(wave24->transfers.load(), 0);

    // The ASIO client leaves: the newer wave client runs, at 24 bits.
    Leave(asio);
    RunMs(2000);
    EXPECT_EQ(engine->opens.load(), 3);
    EXPECT_NEAR(wave24->transfers.load(), 200, 3);
    EXPECT_EQ(engine->Selections().back(), sim::BrandedHeadset::kRender24BitAlt);

    headset->FailFrames(kRenderEndpoint, BusFrame() + 25, 10);
    RunMs(1000);
    EXPECT_EQ(engine->recoveries.load(), 2);

    // The first wave client leaves from below the running one.
    Leave(wave);
    const int wave24Before = wave24->transfers.load();
    RunMs(1000);
    EXPECT_GT(wave24->transfers.load(), wave24Before + 90);
    EXPECT_EQ(engine->opens.load(), 3);

    sim::IsoSink sink = headset->Sink(kRenderEndpoint);
    EXPECT_EQ(sink.Errors(), 0) << (sink.ErrorMessages().empty() ? "" : sink.ErrorMessages()[0]);

    // The headset leaves while the last client streams: the removal stops the HAL, the
    // client leaves, and the device object takes the engine and its thread with it.
    bus->Unplug(port);
    host::Clock::RunUntilQuiet();
    engine = nullptr;
    hal = nullptr;
    EXPECT_EQ(bench.devicesAlive, 0);
    for (auto& client : clients) {
        EXPECT_EQ(client->record, nullptr) << "a client did not leave";
    }
}

} // namespace usb_recovery_tests
} // namespace streaming_test
