// The ASIO stream on stand-in engines: render pulls and capture pushes move ring data at
// the kernel's own positions, the signal ring's transfers signal the owner's event, a
// tampered header changes nothing, a failed start is undone, and stop, dispose, sleep,
// wake, cleanup, cancellation and removal each leave the engines and the rings as they
// should.
#include "AsioBench.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostVerifier.h"

#include <algorithm>
#include <functional>
#include <numeric>

namespace asio_test {
namespace {

// Index of the render side, both into the addresses that CreateBuffers returns and as the Engine()
// index; the buffers request in SetUp lists the render channel first, so the two orders agree.
constexpr ULONG kRender = 0;
constexpr ULONG kCapture = 1;
// Every wrap in this file is taken modulo this length: in the pull table, 7192 + 700 = 7892, and
// 7892 - 7680 = 212.
constexpr uint32_t kRenderLength = 7680; // 40 ms of 16-bit stereo at 48 kHz
constexpr uint32_t kCaptureLength = 3840;

// A started ASIO stream on a render and a capture engine, both selected, period 256.
class AsioStreamTest : public AsioTest {
public:
    // The steps run in this order: driver and engines first, then the ASIO handle, the event, the
    // buffers and the ring views. A fatal ASSERT here ends SetUp, and gtest then skips the test
    // body.
    void SetUp() override {
        AsioTest::SetUp();
        ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
        asio = OpenAsio(owner);
        event = owner.CreateEvent();
        // The result must hold one address per ring, and the rings are mapped into the owner's
        // process from those addresses.
        addresses = CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}, {true, 0}}), 2);
        ASSERT_EQ(addresses.size(), 2u);
        render = Ring(owner, addresses[kRender]);
        capture = Ring(owner, addresses[kCapture]);
        ASSERT_NE(render.data, nullptr);
        ASSERT_NE(capture.data, nullptr);
        // The owner fills its output before it starts: byte i holds i.
        for (uint32_t i = 0; i < kRenderLength; ++i) {
            // The uint8_t cast truncates, so byte 300 holds 44; Expected applies the same cast, so
            // the two stay in step.
            render.data[i] = uint8_t(i);
        }
    }

    // Only the status is kept; the event's handle value goes in as the input bytes.
    NTSTATUS Start() { return Call(owner, asio, IOCTL_ASIO_START, HandleBytes(event)).status; }
    NTSTATUS Stop() { return Call(owner, asio, IOCTL_ASIO_STOP).status; }
    // The ring bytes a pull should deliver: Count bytes from Position, wrapping.
    std::vector<uint8_t> Expected(uint32_t position, uint32_t count) const {
        std::vector<uint8_t> bytes(count);
        for (uint32_t i = 0; i < count; ++i) {
            bytes[i] = uint8_t((position + i) % kRenderLength);
        }
        return bytes;
    }
    // Current() skips unregistered clients, so a stream that was disposed counts as idle, and so
    // does one that was only stopped and closed.
    bool EngineIdle(ULONG index) {
        FakeClient* client = Engine(index)->Current();
        return client == nullptr || (!client->opened && !client->started);
    }

    // After the reset, the `owner` reference dangles. Tests that end the owner process earlier
    // never use `owner` again, and the reset here is then a no-op.
    void TearDown() override {
        // The owner's handles close while the driver is still loaded.
        ownerProcess.reset();
        AsioTest::TearDown();
    }

    // Held through a pointer so that a test can end the owner process in the middle and watch what
    // cleanup, or its absence, does to the engines and rings.
    std::unique_ptr<host::UserProcess> ownerProcess = std::make_unique<host::UserProcess>();
    host::UserProcess& owner = *ownerProcess;
    HANDLE asio = nullptr;
    HANDLE event = nullptr;
    std::vector<uint64_t> addresses;
    RingView render;
    RingView capture;
};

// After Start, the render ring's Signal is 0 and the capture ring's is 1, so only capture
// transfers should set the owner's event.
TEST_F(AsioStreamTest, PullsAndPushesMoveRingDataAndTheSignalRingSignalsEachTransfer) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(render.header->Signal, 0u);
    ASSERT_EQ(capture.header->Signal, 1u);

    // The rows run in order, and each row's `from` is the previous row's positionAfter, because
    // the kernel's position carries over from one pull to the next.
    struct Pull {
        uint32_t bytes;
        uint32_t from; // where the copy should start
        uint32_t positionAfter;
        bool copies;
    } pulls[] = {
        {192, 0, 192, true},
        {7000, 192, 7192, true},
        {700, 7192, 212, true},           // wraps at the end of the data
        {kRenderLength, 212, 212, false}, // a whole ring or more copies nothing
        {0xFFFFFFFF, 212, 212, false},
    };
    for (const Pull& p : pulls) {
        SCOPED_TRACE(testing::Message() << "pull of " << p.bytes);
        // The buffer is capped at 8192 so the 0xFFFFFFFF row does not allocate 4 GB. The engine is
        // still told p.bytes, so the driver must refuse the pull and not write past this buffer.
        uint32_t size = std::min<uint32_t>(p.bytes, 8192);
        std::vector<uint8_t> packet(size, 0xEE);
        Engine(kRender)->Notify(CYCLIC_NOTIFY_RENDER_PULL, packet.data(), p.bytes);
        if (p.copies) {
            // Only rows with copies set reach this line, and their byte counts are at most 8192,
            // so packet and Expected have the same length.
            EXPECT_EQ(packet, Expected(p.from, p.bytes));
        } else {
            // The 0xEE fill is the marker: every byte must still hold it if the oversized pull was
            // refused.
            EXPECT_EQ(std::count(packet.begin(), packet.end(), 0xEE), ptrdiff_t(size))
                << "the engine's packet was touched";
        }
        // A refused pull must also leave the published position unchanged, 212 in both of the last
        // rows.
        EXPECT_EQ(render.header->Position, p.positionAfter);
    }

    // The bytes run 1 to 96, so any shift or truncation of the push shows up in the comparison.
    std::vector<uint8_t> captured(96);
    std::iota(captured.begin(), captured.end(), uint8_t(1));
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_CAPTURE_PUSH, captured.data(), 96);
    // The capture ring's position was 0, so the pushed bytes land at the start of the ring and the
    // position becomes 96.
    EXPECT_TRUE(std::equal(captured.begin(), captured.end(), capture.data));
    EXPECT_EQ(capture.header->Position, 96u);

    // A timeout of 0 polls the event, and no transfer has completed yet, so it must not be
    // signalled.
    ASSERT_FALSE(owner.WaitForEvent(event, 0));
    // The render transfer still counts a packet in its header, but that ring's Signal is 0, so the
    // event stays clear.
    Engine(kRender)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 192);
    EXPECT_EQ(render.header->PacketCount, 1u);
    EXPECT_FALSE(owner.WaitForEvent(event, 0)) << "a ring that does not signal signalled";
    // Each capture transfer signals the event and raises PacketCount by one, to 1, 2 and 3.
    for (uint32_t i = 1; i <= 3; ++i) {
        Engine(kCapture)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 96);
        EXPECT_TRUE(owner.WaitForEvent(event, 0)) << "transfer " << i;
        EXPECT_EQ(capture.header->PacketCount, i);
    }

    // Stop must leave both engines' clients neither opened nor started and zero all 7680 bytes of
    // the render ring.
    ASSERT_EQ(Stop(), STATUS_SUCCESS);
    EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture));
    EXPECT_EQ(std::count(render.data, render.data + kRenderLength, 0), ptrdiff_t(kRenderLength))
        << "stop did not clear the selected render ring";
    // After the stop, the clients are still registered, so Notify still reaches the driver's
    // callback. The driver must ignore both notifications.
    std::vector<uint8_t> packet(192, 0xEE);
    Engine(kRender)->Notify(CYCLIC_NOTIFY_RENDER_PULL, packet.data(), 192);
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 96);
    EXPECT_EQ(packet, std::vector<uint8_t>(192, 0xEE)) << "a stopped client was served";
    EXPECT_FALSE(owner.WaitForEvent(event, 0)) << "the event outlived the stop";
    // The stream is no longer running, so the second stop is refused, and a new Start with the
    // same event must succeed.
    EXPECT_EQ(Stop(), STATUS_INVALID_PARAMETER) << "a second stop";
    EXPECT_EQ(Start(), STATUS_SUCCESS) << "a stopped stream starts again";
}

// The kernel keeps its own copy of length, position and signal flag. The values the owner writes
// into the shared header are never read back.
TEST_F(AsioStreamTest, TamperingWithTheHeaderDuringStreamingChangesNothingInTheKernel) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<uint8_t> packet(192);
    Engine(kRender)->Notify(CYCLIC_NOTIFY_RENDER_PULL, packet.data(), 192);
    // The owner (or anything in its process) scribbles over both headers.
    for (RingView* ring : {&render, &capture}) {
        // The 0xFF fill also covers PacketCount, so the count of 1 checked below shows the kernel
        // rewrote that field too.
        std::memset(ring->header, 0xFF, sizeof(ASIO_RING_HEADER));
        ring->header->Length = 0x10;
        ring->header->Position = 0x7FFFFFF0;
        ring->header->Signal = 0;
    }
    // The first pull left the kernel's position at 192, so this pull must copy bytes 192 to 383
    // and publish 384, not the tampered 0x7FFFFFF0.
    Engine(kRender)->Notify(CYCLIC_NOTIFY_RENDER_PULL, packet.data(), 192);
    EXPECT_EQ(packet, Expected(192, 192)) << "the pull followed the tampered header";
    EXPECT_EQ(render.header->Position, 384u) << "the kernel's position was not republished";
    std::vector<uint8_t> pushed(200, 0x5A);
    // The capture position is still the kernel's 0, so the push lands at offset 0 and the position
    // becomes 200, whatever Length and Position the header now claims.
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_CAPTURE_PUSH, pushed.data(), 200);
    EXPECT_EQ(capture.header->Position, 200u);
    EXPECT_EQ(std::count(capture.data, capture.data + 200, 0x5A), 200);
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 96);
    EXPECT_TRUE(owner.WaitForEvent(event, 0)) << "the tampered signal flag was obeyed";
    EXPECT_EQ(capture.header->PacketCount, 1u);
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
    // Dispose after Stop unmaps both rings from the owner's process.
    EXPECT_EQ(Call(owner, asio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    EXPECT_TRUE(owner.Views().empty());
}

// The first four rows are refused when the handle is resolved in the owner's process; the last two
// are refused on input size alone. Every row must leave the engines idle.
TEST_F(AsioStreamTest, StartTakesOnlyAnEventOfTheOwnersOwnProcess) {
    host::UserProcess other;
    // Created and then closed, so its handle value is stale in the owner's process.
    HANDLE closed = owner.CreateEvent();
    owner.Close(closed);
    struct Case {
        const char* what;
        std::vector<uint8_t> handle;
        NTSTATUS status;
    } cases[] = {
        {"another process's event", HandleBytes(other.CreateEvent()), STATUS_INVALID_HANDLE},
        {"the ASIO file itself", HandleBytes(asio), STATUS_OBJECT_TYPE_MISMATCH},
        {"a closed event", HandleBytes(closed), STATUS_INVALID_HANDLE},
        {"a null handle", HandleBytes(nullptr), STATUS_INVALID_HANDLE},
        {"four bytes from a native caller", Ulongs({1}), STATUS_BUFFER_TOO_SMALL},
        {"twelve bytes", Ulongs({1, 2, 3}), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Call(owner, asio, IOCTL_ASIO_START, c.handle).status, c.status);
        EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture));
    }
    // This start succeeds only if no refused row kept an event or a half-started stream; the start
    // after it must then be refused while the stream runs.
    EXPECT_EQ(Start(), STATUS_SUCCESS) << "a refused handle left an event behind";
    EXPECT_EQ(Start(), STATUS_INVALID_PARAMETER) << "a second start while running";
}

// Each row injects one engine failure and expects Start to return that same status and undo
// everything it had done.
TEST_F(AsioStreamTest, StartThatCannotStartEveryClientIsUndoneAndReported) {
    struct Case {
        const char* what;
        ULONG engine;
        bool atOpen;
        NTSTATUS failure;
    } cases[] = {
        {"render open", kRender, true, STATUS_INSUFFICIENT_RESOURCES},
        {"capture open", kCapture, true, STATUS_DEVICE_NOT_CONNECTED},
        {"capture start (first)", kCapture, false, STATUS_UNSUCCESSFUL},
        {"render start (after capture)", kRender, false, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (c.atOpen ? Engine(c.engine)->failOpen : Engine(c.engine)->failStart) = c.failure;
        EXPECT_EQ(Start(), c.failure);
        // Both fields are cleared before the checks, so the next row and the final Start see no
        // injected failure.
        Engine(c.engine)->failOpen = STATUS_SUCCESS;
        Engine(c.engine)->failStart = STATUS_SUCCESS;
        // In the last row capture's start is not the injected one, so these checks also require
        // any capture client started before render failed to be stopped and closed again.
        EXPECT_TRUE(EngineIdle(kRender)) << "render left open or started";
        EXPECT_TRUE(EngineIdle(kCapture)) << "capture left open or started";
        EXPECT_EQ(Stop(), STATUS_INVALID_PARAMETER) << "a failed start left a stream to stop";
    }
    // The event of each failed start was given back: this one is taken.
    EXPECT_EQ(Start(), STATUS_SUCCESS);
    // After four undone starts, a plain Start must still register, open and start a client on each
    // engine.
    EXPECT_TRUE(Engine(kRender)->Current()->started && Engine(kCapture)->Current()->started);
}

// Dispose on a running stream must stop it, unregister both clients, unmap the rings and release
// the device.
TEST_F(AsioStreamTest, DisposeWhileRunningStopsTheStreamFirst) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Call(owner, asio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    EXPECT_EQ(Engine(kRender)->Current(), nullptr) << "render client still registered";
    EXPECT_EQ(Engine(kCapture)->Current(), nullptr) << "capture client still registered";
    EXPECT_TRUE(owner.Views().empty());
    EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_QUERY_IN_USE), 0u);
    // The buffers can be made again, by this client or another.
    EXPECT_EQ(CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}}), 2).size(), 2u);
}

// D3 must stop the stream; the 192-byte pull sent while asleep reaches the driver's callback,
// since the clients stay registered.
TEST_F(AsioStreamTest, SleepStopsTheStreamAndWakeStartsItAgain) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture)) << "sleep left the stream running";
    std::vector<uint8_t> packet(192);
    Engine(kRender)->Notify(CYCLIC_NOTIFY_RENDER_PULL, packet.data(), 192);
    // On return to D0 the stream must be running again with the same event.
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_NE(Engine(kRender)->Current(), nullptr);
    EXPECT_TRUE(Engine(kRender)->Current()->started && Engine(kCapture)->Current()->started)
        << "wake did not restart the stream";
    // The position reads 0 even though a pull was sent while asleep.
    EXPECT_EQ(render.header->Position, 0u) << "the rings were not prepared again";
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 96);
    EXPECT_TRUE(owner.WaitForEvent(event, 0)) << "the owner's event did not survive the sleep";
    EXPECT_EQ(Stop(), STATUS_SUCCESS);
}

// While the device is in D3, a stop stays pending, and only one may be kept: a second stop is
// refused at once.
TEST_F(AsioStreamTest, StopWhileAsleepWaitsForWakeAndCanBeCancelled) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    auto cancelled = owner.DeviceIoControlAsync(asio, IOCTL_ASIO_STOP, {}, 0);
    EXPECT_FALSE(cancelled->Done());
    auto second = owner.DeviceIoControlAsync(asio, IOCTL_ASIO_STOP, {}, 0);
    EXPECT_EQ(second->Wait().status, STATUS_INVALID_PARAMETER) << "a second kept stop";
    // Cancelling the kept stop completes it with STATUS_CANCELLED. After that a new stop can be
    // kept again.
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);

    auto kept = owner.DeviceIoControlAsync(asio, IOCTL_ASIO_STOP, {}, 0);
    EXPECT_FALSE(kept->Done());
    // Returning to D0 must complete the kept stop with success and leave the engines idle and the
    // event clear.
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(kept->Done()) << "the kept stop did not finish at D0";
    EXPECT_EQ(kept->Wait().status, STATUS_SUCCESS);
    EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture));
    EXPECT_FALSE(owner.WaitForEvent(event, 0));
}

// Closing the only handle runs cleanup. Cleanup must complete the pending stop as cancelled,
// unregister the clients and unmap both rings even while the device sleeps.
TEST_F(AsioStreamTest, CleanupCompletesAKeptStopAndUnmapsTheRings) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    auto kept = owner.DeviceIoControlAsync(asio, IOCTL_ASIO_STOP, {}, 0);
    ASSERT_FALSE(kept->Done());
    EXPECT_EQ(owner.Close(asio), STATUS_SUCCESS);
    ASSERT_TRUE(kept->Done()) << "cleanup left the stop pending";
    EXPECT_EQ(kept->Wait().status, STATUS_CANCELLED);
    EXPECT_TRUE(owner.Views().empty()) << "cleanup left the rings mapped";
    EXPECT_EQ(Engine(kRender)->Current(), nullptr);
    // D0 is restored before TearDown runs.
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
}

// The other process opens its own ASIO file, and every operation on it that would take down a
// stream is refused.
TEST_F(AsioStreamTest, AnotherProcessCannotTakeDownTheOwnersStream) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    {
        host::UserProcess other;
        HANDLE otherAsio = OpenAsio(other);
        EXPECT_EQ(Call(other, otherAsio, IOCTL_ASIO_DISPOSE_BUFFERS).status,
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Call(other, otherAsio, IOCTL_ASIO_STOP).status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Call(other, otherAsio, IOCTL_ASIO_START, HandleBytes(other.CreateEvent())).status,
                  STATUS_INVALID_PARAMETER);
        // Handle values are per process: the owner's handle means nothing in the other process, so
        // the close fails and the owner's file stays open.
        EXPECT_EQ(other.Close(asio), STATUS_INVALID_HANDLE) << "closed the owner's handle";
        EXPECT_EQ(other.Close(otherAsio), STATUS_SUCCESS);
    } // the other process exits
    // After the other process exits, both rings are still mapped and a capture transfer still
    // signals the owner's event.
    EXPECT_EQ(owner.Views().size(), 2u);
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 96);
    EXPECT_TRUE(owner.WaitForEvent(event, 0)) << "the owner's stream stopped";
}

// The owner disposes its buffers so the second process can create capture-only buffers and start
// its own stream.
TEST_F(AsioStreamTest, OwnerProcessExitTakesItsStreamAndRingsDown) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto exiting = std::make_unique<host::UserProcess>();
    HANDLE second = OpenAsio(*exiting);
    (void)second;
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    HANDLE event2 = exiting->CreateEvent();
    std::vector<uint64_t> owned =
        CreateBuffers(*exiting, second, BuffersRequest(256, {{true, 0}}), 2);
    ASSERT_EQ(owned.size(), 2u);
    ASSERT_EQ(Call(*exiting, second, IOCTL_ASIO_START, HandleBytes(event2)).status, STATUS_SUCCESS);
    // With the process gone, its capture client must be unregistered and the device must report as
    // not in use.
    exiting.reset(); // the platform closes its handles: cleanup in its own context
    EXPECT_EQ(Engine(kCapture)->Current(), nullptr);
    EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_QUERY_IN_USE), 0u);
}

// The owner's rings hold one reference on its process each. The heir gets a duplicate of the same
// file, so the owner's close is not the file's last.
TEST_F(AsioStreamTest, CleanupWhereAnInheritedHandleWentLastUnmapsTheRingsInTheirProcess) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(owner.KernelReferences(), 2) << "one reference on the process per mapped ring";
    host::UserProcess heir;
    HANDLE inherited = owner.DuplicateHandle(asio, heir);
    ASSERT_NE(inherited, nullptr);
    EXPECT_EQ(owner.Close(asio), STATUS_SUCCESS);
    // No cleanup has come yet, so the rings must stay mapped in the owner's process.
    EXPECT_EQ(owner.Views().size(), 2u) << "the rings went while a handle remained";
    // The heir's close is the last handle, so cleanup runs now. It must unmap the rings in the
    // owner's process, not the heir's, and drop both process references.
    EXPECT_EQ(heir.Close(inherited), STATUS_SUCCESS);
    EXPECT_TRUE(owner.Views().empty()) << "the heir's cleanup left the rings mapped";
    EXPECT_EQ(owner.KernelReferences(), 0);
    EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture));
    // Nothing waits for the owner any more: the next client makes buffers of its own.
    host::UserProcess next;
    // The in-use value of 0 shows that the earlier owner's claim on the device ended with that
    // cleanup.
    HANDLE nextAsio = OpenAsio(next);
    EXPECT_EQ(CallUlong(next, nextAsio, IOCTL_ASIO_QUERY_IN_USE), 0u);
    EXPECT_EQ(CreateBuffers(next, nextAsio, BuffersRequest(256, {{false, 0}}), 2).size(), 2u);
    EXPECT_EQ(next.Close(nextAsio), STATUS_SUCCESS);
    EXPECT_TRUE(next.Views().empty());
}

// The heir keeps the file open, so ending the owner brings no cleanup. The driver must still take
// the rings and the stream down when the owner's process goes.
TEST_F(AsioStreamTest, OwnerExitingFirstTakesItsStreamAndRingsDownWhileAnotherProcessHoldsTheFile) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    host::UserProcess heir;
    HANDLE inherited = owner.DuplicateHandle(asio, heir);
    ASSERT_NE(inherited, nullptr);
    {
        // Its handle is not the file's last: no cleanup comes, and its address space goes.
        host::VerifierCapture capture;
        ownerProcess.reset();
        // A count of 0 means the verifier recorded no ring mapping left in the exited process.
        EXPECT_EQ(capture.Count(host::check::kUserMapping), 0u)
            << "the rings stayed mapped in the exited process: " << capture.Describe();
    }
    EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture)) << "the dead owner's stream runs";

    host::UserProcess next;
    HANDLE nextAsio = OpenAsio(next);
    EXPECT_EQ(CallUlong(next, nextAsio, IOCTL_ASIO_QUERY_IN_USE), 0u) << "still owned";
    EXPECT_EQ(CreateBuffers(next, nextAsio, BuffersRequest(256, {{false, 0}}), 2).size(), 2u);

    // These are requests the heir might send through the inherited handle; each carries the input
    // and output sizes the call would take.
    struct Refused {
        ULONG code;
        std::vector<uint8_t> input;
        ULONG output;
    } refused[] = {
        {IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({16}), 0},
        {IOCTL_ASIO_CREATE_BUFFERS, BuffersRequest(256, {{false, 0}}), 16},
        {IOCTL_ASIO_START, HandleBytes(heir.CreateEvent()), 0},
        {IOCTL_ASIO_STOP, {}, 0},
        {IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0},
    };
    // Each code must be refused with STATUS_FILE_CLOSED because the file's client ended with its
    // owner. None of these requests may reach the new owner's buffers.
    for (const Refused& r : refused) {
        EXPECT_EQ(Call(heir, inherited, r.code, r.input, r.output).status, STATUS_FILE_CLOSED)
            << "code 0x" << std::hex << r.code;
    }
    EXPECT_EQ(next.Views().size(), 2u) << "the heir's requests reached the next owner's rings";
    // Closing the heir's handle runs the file's cleanup. That cleanup must leave the new owner's
    // two rings mapped.
    EXPECT_EQ(heir.Close(inherited), STATUS_SUCCESS);
    EXPECT_EQ(next.Views().size(), 2u) << "the heir's close took the next owner's rings";
    EXPECT_EQ(next.Close(nextAsio), STATUS_SUCCESS);
    EXPECT_TRUE(next.Views().empty());
}

// The dispatcher asks whether a file's client ended before it hands a request on; the
// owner's process may exit between that question and the request. Every operation is
// called here as the dispatcher calls it once that check has passed: each is refused as
// a closed file's, under the lock it runs under, and changes nothing.
TEST_F(AsioStreamTest, RequestsOfAClientWhoseOwnerExitedAfterTheDispatchersCheckAreRefused) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    host::UserProcess heir;
    HANDLE inherited = owner.DuplicateHandle(asio, heir);
    ASSERT_NE(inherited, nullptr);
    PFILE_OBJECT file = heir.FileObject(inherited);
    ASSERT_NE(file, nullptr);
    // The settings are read while the owner is alive, so a write by any refused call shows up as a
    // change below. An absent setting must stay absent.
    const std::optional<uint32_t> latency = StoredSetting("ASIOMLDataLatency");
    const std::optional<uint32_t> rate = StoredSetting("ASIOMLSampleRate");
    // The heir's duplicate keeps the file open, so there is no cleanup here, but the file's client
    // ends with its owner.
    ownerProcess.reset(); // not the file's last handle: no cleanup, the client ends

    IAsioPrivate* device = static_cast<IAsioPrivate*>(Device());
    HANDLE event2 = heir.CreateEvent();
    ULONG value = 0;
    ULONG length = 0;
    LONG sizes[4] = {};
    CHAR name[64] = {};
    ASIO_CHANNEL_COUNTS counts = {};
    ASIO_CHANNEL_INFO info = {};
    std::vector<uint8_t> request = BuffersRequest(256, {{false, 0}});
    uint64_t addresses[2] = {};
    struct Operation {
        const char* name;
        std::function<NTSTATUS()> call;
    } operations[] = {
        {"GetDriverName",
         [&] {
             // The length is reset before each call that takes one, because a call may write back
             // through the same variable that other rows share.
             length = sizeof(name);
             return device->GetDriverName(file, name, &length);
         }},
        {"GetChannelCounts",
         [&] { return device->GetChannelCounts(file, &counts, sizeof(counts)); }},
        {"GetChannelInfo", [&] { return device->GetChannelInfo(file, &info, sizeof(info)); }},
        {"SetEventHandle", [&] { return device->SetEventHandle(file, &event2); }},
        {"ReleaseEventHandle", [&] { return device->ReleaseEventHandle(file); }},
        {"QueryInUse", [&] { return device->QueryInUse(file, &value); }},
        {"GetSampleTypes",
         [&] {
             length = sizeof(sizes);
             return device->GetSampleTypes(file, sizes, &length);
         }},
        {"GetBufferSizes",
         [&] {
             length = sizeof(ASIO_BUFFER_SIZES);
             return device->GetBufferSizes(file, name, &length);
         }},
        {"SetSampleType", [&] { return device->SetSampleType(file, 16); }},
        {"SetLatency", [&] { return device->SetLatency(file, 0); }},
        {"GetLatencies", [&] { return device->GetLatencies(file, sizes); }},
        {"GetSampleRate", [&] { return device->GetSampleRate(file, &value); }},
        {"CanSampleRate",
         [&] {
             // The rate is set to 44100 here, so a call that wrongly went through would have a
             // rate to store.
             value = 44100;
             return device->CanSampleRate(file, &value);
         }},
        {"SetSampleRate",
         [&] {
             value = 44100;
             return device->SetSampleRate(file, &value);
         }},
        {"GetBufferSize", [&] { return device->GetBufferSize(file, sizes); }},
        {"CreateBuffers",
         [&] {
             length = sizeof(addresses);
             return device->CreateBuffers(file, request.data(), addresses, &length);
         }},
        {"DisposeBuffers", [&] { return device->DisposeBuffers(file); }},
        {"Start", [&] { return device->Start(file, &event2); }},
        {"Stop", [&] { return device->Stop(file, nullptr); }},
        {"CanDoIoFormat",
         [&] {
             value = ASIO_IO_FORMAT_PCM;
             return device->CanDoIoFormat(file, &value);
         }},
        {"SetIoFormat",
         [&] {
             value = ASIO_IO_FORMAT_PCM;
             return device->SetIoFormat(file, &value);
         }},
        {"GetIoFormat", [&] { return device->GetIoFormat(file, &value); }},
    };
    // Every operation must return STATUS_FILE_CLOSED. The checks after the loop confirm that none
    // of them touched settings, buffers or engines.
    for (const Operation& operation : operations) {
        EXPECT_EQ(operation.call(), STATUS_FILE_CLOSED) << operation.name;
    }
    EXPECT_EQ(StoredSetting("ASIOMLDataLatency"), latency) << "the ended client set the latency";
    EXPECT_EQ(StoredSetting("ASIOMLSampleRate"), rate) << "the ended client set the rate";
    EXPECT_TRUE(heir.Views().empty()) << "the ended client made buffers";
    EXPECT_TRUE(EngineIdle(kRender) && EngineIdle(kCapture)) << "the ended client streams";
    EXPECT_EQ(heir.Close(inherited), STATUS_SUCCESS);
}

// Exiting closes the bystander's duplicate, but that is not the owner file's last handle. The
// bystander's own client is cleaned up without touching the owner's.
TEST_F(AsioStreamTest, AProcessThatHoldsNoRingsExitingChangesNothing) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    {
        // It holds the owner's very file, and an ASIO client of its own.
        host::UserProcess bystander;
        ASSERT_NE(owner.DuplicateHandle(asio, bystander), nullptr);
        HANDLE own = OpenAsio(bystander);
        ASSERT_NE(own, nullptr);
    }
    EXPECT_EQ(owner.Views().size(), 2u);
    // The owner's file still reports 1 for in use, and its stream still signals on a capture
    // transfer.
    EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_QUERY_IN_USE), 1u);
    Engine(kCapture)->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, 96);
    EXPECT_TRUE(owner.WaitForEvent(event, 0)) << "the owner's stream stopped";
    ASSERT_EQ(Stop(), STATUS_SUCCESS);
}

// Unplugging while a stop is kept completes it with STATUS_DELETE_PENDING. The rings stay mapped
// until the owner's close runs cleanup.
TEST_F(AsioStreamTest, RemovalCompletesAKeptStopAndTheRingsGoAtCleanup) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(pnp->SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    auto kept = owner.DeviceIoControlAsync(asio, IOCTL_ASIO_STOP, {}, 0);
    ASSERT_FALSE(kept->Done());
    ASSERT_EQ(pnp->Unplug(node), STATUS_SUCCESS);
    ASSERT_TRUE(kept->Done()) << "removal left the stop pending";
    EXPECT_EQ(kept->Wait().status, STATUS_DELETE_PENDING);
    EXPECT_EQ(owner.Views().size(), 2u) << "the rings went before their process let go";
    // After removal a new start is refused, even with the owner's own event.
    EXPECT_EQ(Call(owner, asio, IOCTL_ASIO_START, HandleBytes(event)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.Close(asio), STATUS_SUCCESS);
    EXPECT_TRUE(owner.Views().empty()) << "cleanup after removal left the rings mapped";
}

} // namespace
} // namespace asio_test
