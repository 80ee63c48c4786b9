// The USB stream engine's transfers on the simulated headset: which slots a stream
// uses, how many transfers it keeps in flight, the start frames it asks for, what
// reaches the device, pipe abort, and an Open that runs out of pool.
#include "UsbTransferBench.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostVerifier.h"

namespace streaming_test {
namespace usb_transfer_tests {

constexpr UCHAR kRenderEndpoint = sim::BrandedHeadset::kRenderEndpoint;

// msPerUrb and urbCount are passed to RegisterClient. The test below checks that urbCount
// transfers are kept in flight.
struct StreamCase {
    const char* name;
    ULONG rate;
    USHORT bits;
    ULONG msPerUrb;
    ULONG urbCount;
};

TEST_F(UsbTransferTest, StreamsUseOnlyTheFirstUrbCountSlotsAndKeepThatManyInFlight) {
    const StreamCase cases[] = {
        {"wave client, 48 kHz 16-bit", 48000, 16, 5, 3},
        {"44.1 kHz 16-bit, 10 ms transfers", 44100, 16, 10, 2},
        {"48 kHz 24-bit, 1 ms transfers", 48000, 24, 1, 10},
        {"44.1 kHz 24-bit", 44100, 24, 2, 4},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty sink and engine record and registers a fresh client,
        // which it leaves at the end.
        headset->ClearStreams();
        engine->ClearRecord();
        TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, c.rate, c.bits, c.msPerUrb, c.urbCount);
        ASSERT_NE(client, nullptr);
        Start(client);
        RunMs(1000);
        // slotsClaimed is a bit mask of the slots used. For urbCount 3 it must be 0x7 (slots 0 to
        // 2), and for urbCount 10 it must be 0x3FF.
        EXPECT_EQ(engine->slotsClaimed.load(), (1u << c.urbCount) - 1)
            << "slots other than 0 to " << c.urbCount - 1 << " were claimed";
        // The LE check catches more transfers in flight than asked for. The EQ check then catches
        // fewer.
        EXPECT_LE(engine->mostInFlight.load(), static_cast<LONG>(c.urbCount));
        EXPECT_EQ(engine->mostInFlight.load(), static_cast<LONG>(c.urbCount))
            << "the pipe was not kept full";
        EXPECT_EQ(engine->recoveries.load(), 0);
        Leave(client);
        EXPECT_EQ(engine->Outstanding(), 0);

        // The device saw one unbroken run at the rate it was told, every packet of whole
        // frames: 1000 ms, and what was in flight when the client stopped.
        sim::IsoSink sink = headset->Sink(kRenderEndpoint);
        EXPECT_EQ(sink.Errors(), 0)
            << (sink.ErrorMessages().empty() ? "" : sink.ErrorMessages()[0]);
        EXPECT_EQ(sink.Runs(), 1);
        const double seconds = static_cast<double>(sink.Frames()) / c.rate;
        // The tolerance is what was in flight plus 5 ms. With 5 ms × 3 that is 20 ms, so the run
        // must last 0.98 to 1.02 s; 1 ms × 10 allows 15 ms.
        EXPECT_NEAR(seconds, 1.0, (c.msPerUrb * c.urbCount + 5) / 1000.0);
        EXPECT_EQ(client->transfers.load(), static_cast<int>(engine->Completed().size()))
            << "every completion is announced to the running client";
    }
}

// The client that takes the engine back when the top one stops hears of no transfer
// before it is told it runs: those still in flight were the stopping client's, in its
// format, and a receiver counting them as its own would move its position by bytes
// of another format.
TEST_F(UsbTransferTest, TransfersInFlightWhenTheTopClientStopsStayTheStoppingClients) {
    TestClient* wave = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    TestClient* asio = AddClient(CYCLIC_CLIENT_ASIO, 44100, 24, 2, 4);
    ASSERT_TRUE(wave != nullptr && asio != nullptr);
    // The ASIO client started second takes the engine over, and the wave client waits below it.
    Start(wave);
    RunMs(50);
    Start(asio);
    RunMs(50);
    ASSERT_GT(engine->Outstanding(), 0) << "nothing in flight when the top client stops";
    const int asioTransfers = asio->transfers.load();
    // The wave client's counters are reset so transfersBeforeFormatChange counts only from the
    // stop until the wave client hears its format announcement.
    wave->formatChanges = 0;
    wave->transfersBeforeFormatChange = 0;

    ASSERT_EQ(engine->StopClient(asio->record->Registration, nullptr), STATUS_SUCCESS);
    asio->started = false;
    // These checks come right after StopClient, before any RunMs. The transfers in flight must
    // therefore be completed and announced during the stop itself.
    EXPECT_EQ(wave->transfersBeforeFormatChange.load(), 0)
        << "the stopping client's transfers were announced to the next one";
    EXPECT_GT(asio->transfers.load(), asioTransfers)
        << "the transfers in flight at the stop were not announced to their client";
    EXPECT_EQ(wave->formatChanges.load(), 1);
    RunMs(50);
    EXPECT_GT(wave->transfers.load(), 0) << "the next client does not run";
    EXPECT_EQ(engine->recoveries.load(), 0);
}

TEST_F(UsbTransferTest, FortyFourPointOneKilohertzCarriesOneFrameMoreEveryTenthPacket) {
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 44100, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    Start(client);
    RunMs(1000);
    sim::IsoSink sink = headset->Sink(kRenderEndpoint);
    const std::vector<uint16_t>& frames = sink.PacketFrames();
    ASSERT_GE(frames.size(), 100u);
    for (size_t packet = 0; packet < 100; ++packet) {
        // 44100 Hz gives 44.1 frames per 1 ms packet. Nine packets of 44 and one of 45 make the
        // 441 frames of every 10 ms, so packets 9, 19, … carry 45.
        EXPECT_EQ(frames[packet], packet % 10 == 9 ? 45 : 44) << "packet " << packet;
    }
}

TEST_F(UsbTransferTest, ExplicitStartFramesOutsideTheBusWindowBecomeTheNextFramePlusTwo) {
    struct FrameCase {
        const char* name;
        LONG offset;        // from the bus frame at the start
        LONG expectedFirst; // offset of the first transfer's start frame
    };
    // The first transfer starts at now + 5 when that frame is just ahead. A frame already past or
    // beyond the window becomes now + 2.
    const FrameCase cases[] = {
        {"a frame just ahead is kept", 5, 5},
        {"a frame already past", -3, 2},
        {"a frame beyond the window", USBD_ISO_START_FRAME_RANGE + 10, 2},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        engine->ClearRecord();
        TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
        ASSERT_NE(client, nullptr);
        ULONG ms = 0, frame = 0;
        ASSERT_EQ(engine->OpenClient(client->record->Registration, &ms, &frame), STATUS_SUCCESS);
        client->open = true;
        // The bus frame is read after OpenClient, so the offsets are measured from the moment of
        // the start.
        const ULONG now = BusFrame();
        ASSERT_EQ(engine->StartClient(client->record->Registration, now + c.offset, &ms, nullptr),
                  STATUS_SUCCESS);
        client->started = true;
        RunMs(100);
        std::vector<CompletedTransfer> done = engine->Completed();
        ASSERT_GE(done.size(), 5u);
        EXPECT_EQ(done[0].startFrame, now + c.expectedFirst);
        for (size_t k = 1; k < done.size(); ++k) {
            // Transfers of 5 ms at one frame per ms follow each other exactly five frames apart.
            EXPECT_EQ(done[k].startFrame, done[k - 1].startFrame + 5) << "transfer " << k;
            EXPECT_EQ(done[k].irpStatus, STATUS_SUCCESS) << "transfer " << k;
        }
        Leave(client);
    }
}

TEST_F(UsbTransferTest, BaseCompletionLeavesResubmissionToTheStreamingThread) {
    engine->baseCompletion = true;
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    Start(client);
    RunMs(500);
    // 500 ms of 5 ms transfers is 100. At least 95 allows for the start and for those still in
    // flight.
    EXPECT_GE(client->transfers.load(), 95) << "the thread did not keep the pipe busy";
    // 0x7 means the three slots 0 to 2 for urbCount 3.
    EXPECT_EQ(engine->slotsClaimed.load(), 0x7u);
    EXPECT_EQ(engine->recoveries.load(), 0);
    headset->FailPackets(kRenderEndpoint, 1);
    RunMs(500);
    // With base completion a failed packet still brings exactly one recovery.
    EXPECT_EQ(engine->recoveries.load(), 1) << "a failed packet is not left to the thread";
}

TEST_F(UsbTransferTest, AbortedTransfersReturnTheirSlotsWithoutRecovery) {
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    Start(client);
    RunMs(50);
    EXPECT_EQ(engine->AbortPipe(), STATUS_SUCCESS);
    RunMs(200);
    // Aborted transfers come back with STATUS_CANCELLED and are not resubmitted. The engine stays
    // RUNNING, because only a client stops it.
    EXPECT_EQ(engine->Outstanding(), 0) << "aborted transfers were resubmitted";
    EXPECT_EQ(engine->recoveries.load(), 0);
    std::vector<CompletedTransfer> done = engine->Completed();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().irpStatus, STATUS_CANCELLED);
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_RUNNING);
    // A stopped engine has every context back in its slot and closes cleanly.
    Leave(client);
}

TEST_F(UsbTransferTest, OpenWithoutTransferPoolGivesEverythingBackAndLaterOpensStream) {
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    ULONG ms = 0, frame = 0;
    // Only allocations with the URB tag fail. Open must undo everything, including the interface
    // selection, and a later Start must stream normally. 100 ms of 5 ms transfers gives 20; the
    // check asks for 15.
    host::Pool::FailTag(USB_STREAM_URB_TAG);
    EXPECT_EQ(engine->OpenClient(client->record->Registration, &ms, &frame),
              STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    EXPECT_EQ(engine->State(), USB_STREAM_STATE_CLOSED);
    EXPECT_TRUE(engine->Selections().empty()) << "an interface was selected without transfers";

    Start(client);
    RunMs(100);
    EXPECT_GE(client->transfers.load(), 15);
}

TEST_F(UsbTransferTest, OpenFailingAtAnyAllocationLeavesTheEngineClosedAndWhole) {
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    PVOID handle = client->record->Registration;
    int failures = 0;
    // Allocation 1, then 2, and so on up to 60 fails in turn. Once n passes the number of
    // allocations Open makes, Open succeeds and is closed again, so each round starts closed. At
    // least 30 failures shows that many allocations were reached.
    for (uint64_t n = 1; n <= 60; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        ULONG ms = 0, frame = 0;
        host::Pool::FailNthAllocation(n);
        NTSTATUS status = engine->OpenClient(handle, &ms, &frame);
        host::Pool::ClearFailures();
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(engine->State(), USB_STREAM_STATE_OPEN);
            EXPECT_EQ(engine->CloseClient(handle), STATUS_SUCCESS);
        } else {
            ++failures;
            EXPECT_EQ(engine->State(), USB_STREAM_STATE_CLOSED);
        }
    }
    EXPECT_GE(failures, 30) << "the contexts' allocations were not reached";
    // Whatever failed, the engine still streams; the test main finds any leak.
    Start(client);
    RunMs(100);
    EXPECT_GE(client->transfers.load(), 15);
}

TEST_F(UsbTransferTest, VerifierHoldsTheEngineToItsLockOrder) {
    // Streaming takes the engine mutex, then the submit lock, then the slot lock; the
    // verifier has seen that order and refuses the inversion.
    TestClient* client = AddClient(CYCLIC_CLIENT_WAVE, 48000, 16, 5, 3);
    ASSERT_NE(client, nullptr);
    Start(client);
    RunMs(50);
    // The client leaves first so the engine is idle when the inverted order is taken. Exactly one
    // lock-order report is expected.
    Leave(client);
    host::VerifierCapture capture;
    engine->TakeSlotLockThenSubmitLock();
    EXPECT_EQ(capture.Count(host::check::kLockOrder), 1u) << capture.Describe();
}

TEST_F(UsbTransferTest, PacketsPerMillisecondAtFullSpeedIgnoreTheInterval) {
    ULONG packets = 0;
    // The headset is full speed. Its streaming alternate setting and alternate setting 0 both give
    // one packet per ms.
    EXPECT_EQ(engine->GetPacketsPerMs(sim::BrandedHeadset::kRender16BitAlt, &packets),
              STATUS_SUCCESS);
    EXPECT_EQ(packets, 1u);
    // Alternate setting 0 has no endpoint at all.
    packets = 0;
    EXPECT_EQ(engine->GetPacketsPerMs(0, &packets), STATUS_SUCCESS);
    EXPECT_EQ(packets, 1u);
}

// The IUsbDevice face of a device that is only a configuration descriptor and a speed:
// enough for the engine to read its endpoints.
class CDescriptorOnlyDevice : public IUsbDevice, public CAudioHal {
public:
    // GetConfigurationDescriptor returns a pointer into m_configuration. The vector must not be
    // resized while that pointer is in use.
    CDescriptorOnlyDevice(std::vector<UCHAR> configuration, BOOLEAN highSpeed)
        : CAudioHal(nullptr), m_configuration(std::move(configuration)), m_highSpeed(highSpeed) {}
    DECLARE_STD_UNKNOWN();

    STDMETHODIMP_(PUSB_CONFIGURATION_DESCRIPTOR) GetConfigurationDescriptor() {
        return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(m_configuration.data());
    }
    STDMETHODIMP_(USBD_CONFIGURATION_HANDLE) GetConfigurationHandle() { return nullptr; }
    STDMETHODIMP_(UCHAR) GetControlInterfaceNumber() { return 0; }
    STDMETHODIMP_(NTSTATUS) SetDevicePresent(BOOLEAN) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) CallLowerDriver(PIRP) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) SubmitUrbSync(PURB) { return STATUS_NOT_SUPPORTED; }
    // The device has no bus, so the bus time fails with frame 0.
    STDMETHODIMP_(NTSTATUS) QueryBusTime(PULONG frame) {
        *frame = 0;
        return STATUS_UNSUCCESSFUL;
    }
    STDMETHODIMP_(PIRP) AllocateIrp() { return nullptr; }
    STDMETHODIMP_(NTSTATUS) FreeIrp(PIRP) { return STATUS_SUCCESS; }
    STDMETHODIMP_(BOOLEAN) IsHighSpeed() { return m_highSpeed; }
    STDMETHODIMP_(BOOLEAN) CheckPortStatus() { return TRUE; }
    STDMETHODIMP_(BOOLEAN) CyclePort() { return TRUE; }
    STDMETHODIMP_(PDEVICE_OBJECT) GetLowerDeviceObject() { return nullptr; }
    STDMETHODIMP_(LONG) IncrementActiveStreams() { return 1; }
    STDMETHODIMP_(LONG) DecrementActiveStreams() { return 0; }
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal() { return STATUS_UNSUCCESSFUL; }
    STDMETHODIMP_(ULONG) GetConfigurationDescriptorLength() {
        return static_cast<ULONG>(m_configuration.size());
    }
    STDMETHODIMP_(NTSTATUS) ShrinkConfigurationDescriptor(ULONG) {
        return STATUS_INVALID_PARAMETER;
    }

private:
    std::vector<UCHAR> m_configuration;
    BOOLEAN m_highSpeed;
};

STDMETHODIMP_(NTSTATUS)
CDescriptorOnlyDevice::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    // IUsbDevice is answered here with an AddRef, and every other IID goes to CAudioHal. A query
    // for IUsbDevice on the object given as the HAL therefore finds this face.
    if (IsEqualGUID(iid, IID_IUsbDevice)) {
        *object = static_cast<IUsbDevice*>(this);
        static_cast<IUsbDevice*>(this)->AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(iid, object);
}

// A configuration with streaming interface 1: alternate setting 0 without endpoints and
// alternate setting 1 with a feedback endpoint first, then the isochronous data endpoint.
std::vector<UCHAR> StreamingConfiguration(UCHAR dataInterval) {
    std::vector<UCHAR> bytes = {
        9,    2,    0,    0,    2,    1,    0,
        0x80, 50, // configuration, two interfaces
        9,    4,    0,    0,    0,    1,    1,
        0,    0, // audio control
        9,    4,    1,    0,    0,    1,    2,
        0,    0, // streaming, alternate setting 0
        9,    4,    1,    1,    2,    1,    2,
        0,    0, // streaming, alternate setting 1
        9,    5,    0x81, 0x11, 3,    0,    1,
        0,    0, // feedback endpoint (usage 1)
        9,    5,    0x02, 0x09, 0x00, 0x02, dataInterval,
        0,    0x81, // data endpoint
    };
    // Byte 2 is the low byte of wTotalLength. Six descriptors of 9 bytes give 54, which fits in
    // one byte, so the high byte stays 0.
    bytes[2] = static_cast<UCHAR>(bytes.size());
    return bytes;
}

TEST(UsbPacketsPerMs, HighSpeedIntervalsOneToFourGivePacketsAndLongerOnesAreRefused) {
    struct IntervalCase {
        BOOLEAN highSpeed;
        UCHAR bInterval;
        NTSTATUS status;
        ULONG packets;
    };
    // At full speed the interval is ignored. At high speed bInterval n means a period of 2^(n−1)
    // microframes, 8 per ms: 1 gives 8 packets, 2 gives 4, 4 gives 1. Intervals 0 and 5 are
    // refused.
    const IntervalCase cases[] = {
        {FALSE, 4, STATUS_SUCCESS, 1},      {TRUE, 1, STATUS_SUCCESS, 8},
        {TRUE, 2, STATUS_SUCCESS, 4},       {TRUE, 4, STATUS_SUCCESS, 1},
        {TRUE, 5, STATUS_NOT_SUPPORTED, 1}, {TRUE, 0, STATUS_NOT_SUPPORTED, 1},
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE("high speed " + std::to_string(c.highSpeed) + ", bInterval " +
                     std::to_string(c.bInterval));
        // Each case builds its own device and engine on interface 1 and releases both at the end,
        // engine first.
        auto* device = new (NonPagedPoolNx, kTestTag)
            CDescriptorOnlyDevice(StreamingConfiguration(c.bInterval), c.highSpeed);
        ASSERT_NE(device, nullptr);
        device->NonDelegatingAddRef();
        auto* engine = new (NonPagedPoolNx, kTestTag) CIsoTestEngine(1);
        ASSERT_NE(engine, nullptr);
        engine->NonDelegatingAddRef();
        ASSERT_EQ(engine->Initialize(0, static_cast<IAudioHal*>(device)), STATUS_SUCCESS);
        ULONG packets = 0;
        EXPECT_EQ(engine->GetPacketsPerMs(1, &packets), c.status);
        // Even a refused interval leaves `packets` at 1, not the 0 it was set to.
        EXPECT_EQ(packets, c.packets);
        packets = 0;
        // Alternate setting 0 has no endpoint, yet it still gives one packet per ms at either
        // speed.
        EXPECT_EQ(engine->GetPacketsPerMs(0, &packets), STATUS_SUCCESS) << "no endpoint";
        EXPECT_EQ(packets, 1u);
        engine->NonDelegatingRelease();
        device->NonDelegatingRelease();
    }
}

} // namespace usb_transfer_tests
} // namespace streaming_test
