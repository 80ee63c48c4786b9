// Interrupt and isochronous transfers through the host USB stack: interrupt
// transfers held until the device has data, halted by a stall and cancelled by an
// abort; isochronous transfers on the frame clock with their start-frame rules,
// per-packet status and lengths, data moved at each packet's frame, completion
// after the last frame in order per pipe, and packet-size checks.
#include "UsbTestSupport.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using namespace usbtest;
using host::UsbHandshake;
using host::UsbReply;

// One bus frame lasts one millisecond of host clock ticks, so frame numbers and clock times
// convert by this factor.
constexpr int64_t kFrame = host::kTicksPerMillisecond;

// Every test here starts from a device with its configuration already selected, so the pipes table
// is filled before any transfer is built.
class UsbTransferTest : public UsbBusTest {
protected:
    void SetUp() override {
        UsbBusTest::SetUp();
        ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    }

    // Holds a status read's URB, its two-byte buffer and the pending call together, so the buffer
    // and URB live as long as the call that points at them.
    struct Interrupt {
        UrbBuffer urb{sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)};
        Bytes data = Bytes(2, 0);
        std::unique_ptr<Call> call;
    };
    // Builds and submits an IN interrupt read of up to 2 bytes on the status endpoint.
    // USBD_SHORT_TRANSFER_OK lets a 1-byte reply complete it, and the call is left pending. The
    // heap allocation keeps the URB and buffer at fixed addresses while the transfer is in flight.
    std::unique_ptr<Interrupt> ReadStatus() {
        auto t = std::make_unique<Interrupt>();
        UsbBuildInterruptOrBulkTransferRequest(
            t->urb.get(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[kStatusEndpoint],
            t->data.data(), nullptr, 2, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
            nullptr);
        t->call = Call::Urb(Pdo(), t->urb.get());
        return t;
    }

    // Sends a bare pipe request, such as an abort or a reset-and-clear-stall, on one endpoint's
    // pipe and returns its status synchronously through Submit.
    NTSTATUS PipeRequest(USHORT function, uint8_t endpoint) {
        UrbBuffer urb(sizeof(_URB_PIPE_REQUEST));
        urb->UrbHeader.Function = function;
        urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
        urb->UrbPipeRequest.PipeHandle = pipes[endpoint];
        return Submit(urb.get());
    }

    // An isochronous transfer of `count` packets of `size` bytes each.
    struct Iso {
        UrbBuffer urb;
        Bytes buffer;
        std::unique_ptr<Call> call;
        // GET_ISO_URB_SIZE(count) reserves room for exactly `count` packet descriptors after the
        // fixed part of the URB.
        explicit Iso(ULONG count) : urb(GET_ISO_URB_SIZE(count)) {}
        USBD_ISO_PACKET_DESCRIPTOR& Packet(ULONG k) {
            return urb->UrbIsochronousTransfer.IsoPacket[k];
        }
    };
    // Fills in an isochronous URB without submitting it, so a caller can alter fields before the
    // call is made.
    std::unique_ptr<Iso> BuildIso(uint8_t endpoint, ULONG count, ULONG size, ULONG startFrame,
                                  uint8_t fill = 0xAA) {
        auto iso = std::make_unique<Iso>(count);
        // Prefilling with `fill` leaves any region the bus has not touched recognisable; the IN
        // tests look for the fill bytes to prove a packet was not yet written.
        iso->buffer.assign(count * size, fill);
        auto& t = iso->urb->UrbIsochronousTransfer;
        t.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        t.Hdr.Length = USHORT(GET_ISO_URB_SIZE(count));
        t.PipeHandle = pipes[endpoint];
        // The direction comes from bit 0x80 of the endpoint address. kAsap turns into the ASAP
        // flag instead of an explicit start frame.
        t.TransferFlags = (endpoint & 0x80 ? USBD_TRANSFER_DIRECTION_IN : 0) |
                          (startFrame == kAsap ? USBD_START_ISO_TRANSFER_ASAP : 0);
        // An ASAP transfer goes out with StartFrame 0, and the tests read the frame the bus chose
        // back from this field after submission.
        t.StartFrame = startFrame == kAsap ? 0 : startFrame;
        t.NumberOfPackets = count;
        t.TransferBuffer = iso->buffer.data();
        t.TransferBufferLength = ULONG(iso->buffer.size());
        for (ULONG k = 0; k < count; ++k) {
            // Packets sit back to back, so packet k starts at k * size; with size 192, packet 2
            // starts at byte 384. No per-packet Length is set here.
            t.IsoPacket[k].Offset = k * size;
        }
        return iso;
    }
    // Same as BuildIso, but also submits the transfer; the call normally stays pending until after
    // its last frame.
    std::unique_ptr<Iso> SendIso(uint8_t endpoint, ULONG count, ULONG size, ULONG startFrame,
                                 uint8_t fill = 0xAA) {
        auto iso = BuildIso(endpoint, count, size, startFrame, fill);
        iso->call = Call::Urb(Pdo(), iso->urb.get());
        return iso;
    }
    // The clock time at which bus frame `frame` begins.
    int64_t FrameStart(ULONG frame) {
        // Now() - Now() % kFrame is the start of the current millisecond. The signed 32-bit
        // difference of frame numbers then moves it forward or back by whole frames. At current
        // frame 0xFFFFFFFE, frame 1 gives a difference of +3, not about minus four billion.
        return host::Clock::Now() - host::Clock::Now() % kFrame +
               int64_t(int32_t(frame - bus->CurrentFrame())) * kFrame;
    }

    // Sentinel that BuildIso turns into USBD_START_ISO_TRANSFER_ASAP.
    static constexpr ULONG kAsap = 0xFFFFFFFF;
};

// Both reads are queued before any data exists. 200 ms of bus time with nothing from the device
// must leave them pending.
TEST_F(UsbTransferTest, InterruptTransferWaitsForDataThenCompletesInOrder) {
    auto first = ReadStatus();
    auto second = ReadStatus();
    host::Clock::AdvanceMs(200);
    EXPECT_FALSE(first->call->Done()) << "completed without data from the device";
    EXPECT_EQ(first->call->Returned(), STATUS_PENDING);

    // Two replies of 2 bytes and 1 byte are handed to the reads in submission order. The 1-byte
    // one completes because short transfers are allowed.
    device->PushInterrupt(UsbReply::Ack({0x01, 0x02}));
    device->PushInterrupt(UsbReply::Ack({0x03}));
    ASSERT_EQ(first->call->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(second->call->Wait(), STATUS_SUCCESS);
    EXPECT_LT(first->call->Order(), second->call->Order());
    EXPECT_EQ(first->call->Irql(), DISPATCH_LEVEL);
    EXPECT_EQ(first->data, (Bytes{0x01, 0x02}));
    // TransferBufferLength is rewritten to the bytes actually received: 2 for the first read, 1
    // for the second.
    EXPECT_EQ(first->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 2u);
    EXPECT_EQ(second->data[0], 0x03);
    EXPECT_EQ(second->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
}

// The abort is submitted as a Call rather than through PipeRequest so that its completion order
// can be compared with the cancelled reads.
TEST_F(UsbTransferTest, AbortCancelsHeldTransfersInOrderBeforeItCompletes) {
    auto first = ReadStatus();
    auto second = ReadStatus();
    host::Clock::AdvanceMs(5);
    UrbBuffer abort(sizeof(_URB_PIPE_REQUEST));
    abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    abort->UrbPipeRequest.PipeHandle = pipes[kStatusEndpoint];
    auto call = Call::Urb(Pdo(), abort.get());
    ASSERT_EQ(call->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(first->call->Status(), STATUS_CANCELLED);
    EXPECT_EQ(second->call->Status(), STATUS_CANCELLED);
    EXPECT_EQ(first->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(second->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_LT(first->call->Order(), second->call->Order());
    // Both held reads must complete as cancelled before the abort itself completes, and the port
    // must keep no request afterwards.
    EXPECT_LT(second->call->Order(), call->Order());
    EXPECT_EQ(first->call->Irql(), DISPATCH_LEVEL);
    EXPECT_EQ(port->PendingRequests(), 0u);
}

// IoCancelIrp from another thread at the moment the transfer is submitted: before the bus
// holds it (the bus sees the mark and refuses it), or after (the cancel routine takes it).
// Either way it completes once, as cancelled, and the bus keeps nothing.
TEST_F(UsbTransferTest, CancelRacingTheSubmissionCompletesTheTransferOnceAsCancelled) {
    // Counts how many times the IRP completes. STATUS_MORE_PROCESSING_REQUIRED keeps the I/O
    // manager from finishing the IRP, so the test can still read IoStatus and free it with
    // IoFreeIrp.
    struct Done {
        KEVENT event;
        int completions = 0;
        static NTSTATUS NTAPI Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
            auto* done = static_cast<Done*>(context);
            ++done->completions;
            KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    };
    // The race is repeated 100 times so that both orderings, cancel before and cancel after the
    // bus holds the IRP, are likely to occur.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        UrbBuffer urb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        Bytes data(2, 0);
        UsbBuildInterruptOrBulkTransferRequest(
            urb.get(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes[kStatusEndpoint], data.data(),
            nullptr, 2, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        // The test allocates a raw IRP instead of using Call so that the other thread has an IRP
        // pointer to cancel.
        PIRP irp = IoAllocateIrp(Pdo()->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb.get();
        Done done;
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        // The routine is invoked on success, on error and on cancel, so every way the IRP can
        // finish is counted.
        IoSetCompletionRoutine(irp, Done::Signal, &done, TRUE, TRUE, TRUE);
        // The canceller spins until `go` is set just before IoCallDriver, which lines IoCancelIrp
        // up with the submission.
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            IoCancelIrp(irp);
        });
        go.store(true);
        IoCallDriver(Pdo(), irp);
        canceller.join();
        // The completion can arrive after IoCallDriver returns, from the cancel routine, so the
        // test waits on the event rather than on the return value.
        KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
        EXPECT_EQ(done.completions, 1);
        IoFreeIrp(irp);
    }
    EXPECT_EQ(port->PendingRequests(), 0u);
}

// A stall reply fails the read with USBD_STATUS_STALL_PID and halts the pipe.
TEST_F(UsbTransferTest, StallHaltsThePipeUntilItIsReset) {
    auto failed = ReadStatus();
    device->PushInterrupt(UsbReply::Stall());
    EXPECT_EQ(failed->call->Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed->urb->UrbHeader.Status, USBD_STATUS_STALL_PID);

    // The next read stays held for 50 ms even though the device already has a reply queued,
    // because the pipe is halted.
    auto held = ReadStatus();
    device->PushInterrupt(UsbReply::Ack({0x55, 0x66}));
    host::Clock::AdvanceMs(50);
    EXPECT_FALSE(held->call->Done()) << "a halted pipe moved data";

    // The reset must send exactly one CLEAR_FEATURE control request with the arguments shown, and
    // then release the held read with the queued bytes.
    EXPECT_EQ(PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kStatusEndpoint),
              STATUS_SUCCESS);
    EXPECT_EQ(device->ControlsSeen(USB_REQUEST_CLEAR_FEATURE, 0x02), 1u);
    ASSERT_EQ(held->call->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(held->data, (Bytes{0x55, 0x66}));
}

// Also selects alternate setting 1 of interfaces 1 and 2 before each test; the test stops in setup
// if either selection fails.
class UsbIsochTest : public UsbTransferTest {
protected:
    void SetUp() override {
        UsbTransferTest::SetUp();
        ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(SelectAlternate(2, 1), STATUS_SUCCESS);
    }
};

// An ASAP transfer on an idle pipe starts at the next frame. The second one follows straight after
// the first's 4 packets, so it starts at start + 4.
TEST_F(UsbIsochTest, AsapTransfersFollowEachOtherAndCompleteAfterTheirLastFrameInOrder) {
    const ULONG now = bus->CurrentFrame();
    auto first = SendIso(kRenderEndpoint, 4, 192, kAsap);
    auto second = SendIso(kRenderEndpoint, 4, 192, kAsap, 0xBB);
    EXPECT_EQ(first->call->Returned(), STATUS_PENDING);
    EXPECT_FALSE(first->call->Done());
    const ULONG start = first->urb->UrbIsochronousTransfer.StartFrame;
    EXPECT_EQ(start, now + 1);
    EXPECT_EQ(second->urb->UrbIsochronousTransfer.StartFrame, start + 4);

    // A transfer completes at the start of the frame after its last packet. The first covers
    // frames start to start+3 and completes at FrameStart(start+4); the second completes at
    // FrameStart(start+8).
    const int64_t firstEnd = FrameStart(start + 4);
    const int64_t secondEnd = FrameStart(start + 8);
    ASSERT_EQ(second->call->Wait(), STATUS_SUCCESS);
    ASSERT_TRUE(first->call->Done());
    EXPECT_EQ(first->call->CompletedAt(), firstEnd);
    EXPECT_EQ(second->call->CompletedAt(), secondEnd);
    EXPECT_LT(first->call->Order(), second->call->Order());
    EXPECT_EQ(first->call->Irql(), DISPATCH_LEVEL);
    // The completion is driven by the frame clock, not delivered from inside the submitting call.
    EXPECT_FALSE(first->call->CompletedInsideTheCall());
    EXPECT_EQ(first->urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(first->urb->UrbIsochronousTransfer.ErrorCount, 0u);

    // Eight OUT packets, one per consecutive frame from start: packets 0–3 carry the first
    // transfer's 0xAA bytes and packets 4–7 the second's 0xBB.
    ASSERT_EQ(device->isoOut.size(), 8u);
    for (ULONG k = 0; k < 8; ++k) {
        EXPECT_EQ(device->isoOut[k].endpoint, kRenderEndpoint);
        EXPECT_EQ(device->isoOut[k].when.frame, start + k) << "packet " << k;
        EXPECT_EQ(device->isoOut[k].bytes, Bytes(192, k < 4 ? 0xAA : 0xBB)) << "packet " << k;
    }
}

// After 1 ms only packet 0 has gone out. Overwriting packets 1–3 afterwards must change what the
// device receives, which shows each packet is read at its own frame.
TEST_F(UsbIsochTest, OutDataIsReadFromTheBufferAtEachPacketsFrame) {
    auto iso = SendIso(kRenderEndpoint, 4, 192, kAsap, 0xAA);
    host::Clock::AdvanceMs(1); // the first packet's frame has begun
    std::memset(iso->buffer.data() + 192, 0xCC, 3 * 192);
    ASSERT_EQ(iso->call->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(device->isoOut.size(), 4u);
    EXPECT_EQ(device->isoOut[0].bytes, Bytes(192, 0xAA));
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(device->isoOut[k].bytes, Bytes(192, 0xCC)) << "packet " << k;
    }
}

// The simulated device writes byte i of a packet as its frame number plus i, which is how `first`
// is built for packet 0.
TEST_F(UsbIsochTest, InDataIsWrittenToTheBufferAtEachPacketsFrame) {
    auto iso = SendIso(kCaptureEndpoint, 4, 96, kAsap, 0xEE);
    const ULONG start = iso->urb->UrbIsochronousTransfer.StartFrame;
    host::Clock::AdvanceMs(1); // the first packet's frame has begun
    Bytes first(96);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(start + i);
    }
    EXPECT_FALSE(iso->call->Done());
    EXPECT_EQ(Bytes(iso->buffer.begin(), iso->buffer.begin() + 96), first);
    EXPECT_EQ(iso->Packet(0).Length, 96u);
    // Packet 3's region must still hold the 0xEE fill, because its frame has not begun yet.
    EXPECT_EQ(Bytes(iso->buffer.begin() + 3 * 96, iso->buffer.end()), Bytes(96, 0xEE))
        << "packet 3 was written before its frame";

    ASSERT_EQ(iso->call->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(iso->buffer[3 * 96], uint8_t(start + 3));
    EXPECT_EQ(iso->Packet(3).Length, 96u);
}

// Deltas are relative to the current frame. Only deltas 1 to 1023 are accepted; the current frame,
// past frames, 1024 and beyond are refused at once with USBD_STATUS_BAD_START_FRAME.
TEST_F(UsbIsochTest, ExplicitStartFrameMustLieInsideTheWindow) {
    struct Case {
        int32_t delta;
        bool accepted;
    } cases[] = {
        {-100, false}, {-1, false},  {0, false},    {1, true},
        {2, true},     {1023, true}, {1024, false}, {100000, false},
    };
    for (const Case& k : cases) {
        auto iso = SendIso(kRenderEndpoint, 2, 192, bus->CurrentFrame() + ULONG(k.delta));
        if (k.accepted) {
            EXPECT_EQ(iso->call->Returned(), STATUS_PENDING) << "delta " << k.delta;
            // Each accepted transfer is aborted before its frame, so it cannot block the next
            // case, and the device never receives a packet.
            EXPECT_EQ(PipeRequest(URB_FUNCTION_ABORT_PIPE, kRenderEndpoint), STATUS_SUCCESS);
            EXPECT_EQ(iso->call->Wait(), STATUS_CANCELLED) << "delta " << k.delta;
        } else {
            EXPECT_TRUE(iso->call->Done()) << "delta " << k.delta;
            EXPECT_EQ(iso->call->Status(), STATUS_UNSUCCESSFUL) << "delta " << k.delta;
            EXPECT_EQ(iso->urb->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME)
                << "delta " << k.delta;
        }
    }
    EXPECT_TRUE(device->isoOut.empty());
}

// The 8-packet transfer holds frames start to start+7. A start at start+7 overlaps it and is
// refused, while start+8 is the first free frame; 8 + 2 packets reach the device.
TEST_F(UsbIsochTest, ExplicitStartInsideAScheduledTransferIsRefused) {
    const ULONG start = bus->CurrentFrame() + 2;
    auto scheduled = SendIso(kRenderEndpoint, 8, 192, start);
    auto overlapping = SendIso(kRenderEndpoint, 2, 192, start + 7);
    auto after = SendIso(kRenderEndpoint, 2, 192, start + 8);
    EXPECT_EQ(overlapping->urb->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
    EXPECT_EQ(after->call->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(scheduled->call->Status(), STATUS_SUCCESS);
    EXPECT_EQ(device->isoOut.size(), 10u);
}

// Every IN packet is 90 bytes, and the packet in frame start+2 fails.
TEST_F(UsbIsochTest, InPacketsReportTheirOwnStatusAndLength) {
    device->isoInLength = 90;
    const ULONG start = bus->CurrentFrame() + 1;
    device->failFrames = {start + 2};
    auto iso = SendIso(kCaptureEndpoint, 4, 96, start, 0);
    ASSERT_EQ(iso->call->Wait(), STATUS_SUCCESS);
    auto& t = iso->urb->UrbIsochronousTransfer;
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_SUCCESS);
    // One failed packet counts in ErrorCount but leaves the whole transfer successful. The total
    // is the sum of the packet lengths: 90 + 90 + 0 + 90 = 270.
    EXPECT_EQ(t.ErrorCount, 1u);
    const ULONG lengths[] = {90, 90, 0, 90};
    const USBD_STATUS statuses[] = {USBD_STATUS_SUCCESS, USBD_STATUS_SUCCESS, USBD_STATUS_CRC,
                                    USBD_STATUS_SUCCESS};
    for (ULONG k = 0; k < 4; ++k) {
        EXPECT_EQ(iso->Packet(k).Length, lengths[k]) << "packet " << k;
        EXPECT_EQ(iso->Packet(k).Status, statuses[k]) << "packet " << k;
    }
    EXPECT_EQ(t.TransferBufferLength, 270u);
    // Each packet's bytes land at its offset: the device wrote its frame number there.
    EXPECT_EQ(iso->buffer[0], uint8_t(start));
    EXPECT_EQ(iso->buffer[96 * 3], uint8_t(start + 3));
    // Byte 90 keeps its 0 fill, because packet 0 received only 90 bytes.
    EXPECT_EQ(iso->buffer[90], 0) << "a short packet wrote past its length";
}

// Each IN packet offers 200 bytes into 96 bytes of room. Each is cut to 96 and marked
// USBD_STATUS_DATA_OVERRUN, and with both packets failed the transfer fails.
TEST_F(UsbIsochTest, InPacketLongerThanItsRoomIsCutAndCountsAsAnError) {
    device->isoInLength = 200;
    device->isoInOverrun = 10;
    auto iso = SendIso(kCaptureEndpoint, 2, 96, kAsap, 0);
    EXPECT_EQ(iso->call->Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(iso->urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    for (ULONG k = 0; k < 2; ++k) {
        EXPECT_EQ(iso->Packet(k).Length, 96u) << "packet " << k;
        EXPECT_EQ(iso->Packet(k).Status, USBD_STATUS_DATA_OVERRUN) << "packet " << k;
    }
    // Byte 96 is packet 1's own first byte, its frame start+1. A spill from packet 0 would have
    // put start+96 there instead.
    EXPECT_EQ(iso->buffer[96], uint8_t(iso->urb->UrbIsochronousTransfer.StartFrame + 1))
        << "the first packet's excess spilled into the second";
    EXPECT_EQ(iso->urb->UrbIsochronousTransfer.ErrorCount, 2u);
}

// When every packet fails, unlike the single failure above, the transfer status becomes
// USBD_STATUS_ISOCH_REQUEST_FAILED.
TEST_F(UsbIsochTest, TransferWhoseEveryPacketFailsFailsAsAWhole) {
    const ULONG start = bus->CurrentFrame() + 1;
    device->failFrames = {start, start + 1};
    auto iso = SendIso(kRenderEndpoint, 2, 192, start);
    EXPECT_EQ(iso->call->Wait(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(iso->urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    EXPECT_EQ(iso->Packet(0).Status, USBD_STATUS_CRC);
    EXPECT_EQ(iso->urb->UrbIsochronousTransfer.ErrorCount, 2u);
}

// Each case spoils one field of a valid 3-packet transfer of 192-byte packets before submission.
TEST_F(UsbIsochTest, MalformedTransfersAreRefusedBeforeAnyFrame) {
    struct Case {
        const char* what;
        std::function<void(Iso&)> spoil;
    } cases[] = {
        {"OUT packet larger than the endpoint's", [](Iso& i) { i.Packet(1).Offset = 191; }},
        {"packet offsets out of order", [](Iso& i) { i.Packet(1).Offset = 500; }},
        {"no packets", [](Iso& i) { i.urb->UrbIsochronousTransfer.NumberOfPackets = 0; }},
        {"URB shorter than its packets",
         [](Iso& i) { i.urb->UrbHeader.Length = USHORT(GET_ISO_URB_SIZE(1)); }},
        {"not an isochronous pipe",
         [this](Iso& i) { i.urb->UrbIsochronousTransfer.PipeHandle = pipes[kStatusEndpoint]; }},
    };
    for (const Case& k : cases) {
        auto iso = BuildIso(kRenderEndpoint, 3, 192, kAsap);
        k.spoil(*iso);
        iso->call = Call::Urb(Pdo(), iso->urb.get());
        // Refusal is synchronous, with both the IRP status and the URB status set. Ten more frames
        // then pass with nothing sent.
        EXPECT_EQ(iso->call->Returned(), STATUS_INVALID_PARAMETER) << k.what;
        EXPECT_EQ(iso->urb->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER) << k.what;
    }
    host::Clock::AdvanceMs(10);
    EXPECT_TRUE(device->isoOut.empty());
}

// Both transfers span 50 frames, so they are still running 5 ms in when interface 1 is reselected
// with alternate setting 0.
TEST_F(UsbIsochTest, InterfaceChangeCancelsItsTransfersFirst) {
    auto iso = SendIso(kRenderEndpoint, 50, 192, kAsap);
    auto capture = SendIso(kCaptureEndpoint, 50, 96, kAsap, 0);
    host::Clock::AdvanceMs(5);
    UrbBuffer urb(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
    UsbBuildSelectInterfaceRequest(urb.get(), urb.size(), configurationHandle, 1, 0);
    auto select = Call::Urb(Pdo(), urb.get());
    ASSERT_EQ(select->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(iso->call->Status(), STATUS_CANCELLED);
    EXPECT_EQ(iso->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    // The render transfer is cancelled before the select completes. The capture transfer is left
    // to finish normally.
    EXPECT_LT(iso->call->Order(), select->Order());
    EXPECT_FALSE(capture->call->Done()) << "another interface's transfer was cancelled";
    EXPECT_EQ(capture->call->Wait(), STATUS_SUCCESS);
}

TEST_F(UsbIsochTest, StartFramesCrossThe32BitWrap) {
    // Shifts bus frame numbering so that the current frame is 0xFFFFFFFE, two frames before the
    // 32-bit counter wraps.
    bus->SetFrameOffset(0xFFFFFFFE - ULONG(host::Clock::Now() / kFrame));
    ASSERT_EQ(bus->CurrentFrame(), 0xFFFFFFFEu);
    auto iso = SendIso(kRenderEndpoint, 4, 192, 0xFFFFFFFFu);
    ASSERT_EQ(iso->call->Wait(), STATUS_SUCCESS);
    ASSERT_EQ(device->isoOut.size(), 4u);
    // The four packets land in frames 0xFFFFFFFF, 0, 1 and 2, so the frame arithmetic wraps
    // instead of refusing the start.
    const ULONG frames[] = {0xFFFFFFFF, 0, 1, 2};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(device->isoOut[k].when.frame, frames[k]);
    }
}

// Replaces the inherited setup entirely: it plugs its own headset device, then selects the
// configuration and alternate setting 1 of interface 1.
class UsbHighSpeedTest : public UsbTransferTest {
protected:
    void SetUp() override {
        Plug(ScriptedDevice::Headset(true));
        ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
        ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
    }
};

// Eight packets fit in each frame, one per microframe: packet k goes in frame start + k/8 at
// microframe k%8, so packet 9 goes at start+1, microframe 1. Sixteen packets span two frames, so
// the transfer completes at FrameStart(start+2).
TEST_F(UsbHighSpeedTest, PacketsGoOutOneMicroframeApart) {
    const ULONG start = bus->CurrentFrame() + 1;
    auto iso = SendIso(kRenderEndpoint, 16, 3072, start);
    ASSERT_EQ(iso->call->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(iso->call->CompletedAt(), FrameStart(start + 2));
    ASSERT_EQ(device->isoOut.size(), 16u);
    for (uint8_t k = 0; k < 16; ++k) {
        EXPECT_EQ(device->isoOut[k].when.frame, start + k / 8) << "packet " << int(k);
        EXPECT_EQ(device->isoOut[k].when.microframe, k % 8) << "packet " << int(k);
        EXPECT_EQ(device->isoOut[k].bytes.size(), 3072u);
    }
}

// Four packets fill only half a frame and are refused. A 3073-byte packet is one byte over the
// 3072 accepted above and is also refused.
TEST_F(UsbHighSpeedTest, PacketCountMustFillWholeFramesAndPacketsTheirTransactions) {
    auto partial = SendIso(kRenderEndpoint, 4, 1024, kAsap);
    EXPECT_EQ(partial->call->Returned(), STATUS_INVALID_PARAMETER);
    auto oversized = SendIso(kRenderEndpoint, 8, 3073, kAsap);
    EXPECT_EQ(oversized->call->Returned(), STATUS_INVALID_PARAMETER);
}

} // namespace
