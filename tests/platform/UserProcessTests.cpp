// User processes' own handle tables: event objects they create, resolved by the kernel
// only in the calling process and only as the type asked for, and closed with the
// handle or the process.
#include "UserProcessFixture.h"

#include <cstring>

namespace user_process_tests {

using iotest::TestDriver;
using namespace userprocess_test;

// Code makes this a buffered control code, so the 8-byte value Send packs arrives in the IRP's
// SystemBuffer.
const ULONG kSignal = Code(0x901);

// The driver references the handle it is sent as an event from user mode and sets it.
NTSTATUS SignalEventFromHandle(PDEVICE_OBJECT, PIRP irp) {
    HANDLE handle = nullptr;
    // Send always sends exactly sizeof(ULONG64) bytes, so the handle is copied out of the buffered
    // input; a null or made-up value is passed on unchanged for the object manager to reject.
    std::memcpy(&handle, irp->AssociatedIrp.SystemBuffer, sizeof(handle));
    PVOID object = nullptr;
    // UserMode makes the lookup use the requesting process's handle table, and naming the event
    // type makes a handle to any other object fail with STATUS_OBJECT_TYPE_MISMATCH; the first
    // test's cases rest on both.
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                UserMode, &object, nullptr);
    if (NT_SUCCESS(status)) {
        KeSetEvent(static_cast<PRKEVENT>(object), IO_SOUND_INCREMENT, FALSE);
        // The reference is dropped at once, so after a successful request the driver holds nothing
        // on the event.
        ObDereferenceObject(object);
    }
    // The lookup's status becomes the request's status, which is what each case compares.
    return Complete(irp, status);
}

ULONG64 Value(HANDLE handle) {
    return reinterpret_cast<ULONG64>(handle);
}

TEST_F(UserProcessTest, EventHandlesResolveOnlyInTheCallingProcessAndOnlyAsEvents) {
    TestDriver::Behave().deviceControl = SignalEventFromHandle;
    host::UserProcess caller;
    host::UserProcess other;
    HANDLE file = Open(caller);
    HANDLE ownEvent = caller.CreateEvent(true, false);
    HANDLE otherEvent = other.CreateEvent(true, false);
    HANDLE closedEvent = caller.CreateEvent(true, false);
    ASSERT_EQ(caller.Close(closedEvent), STATUS_SUCCESS);

    // Every handle is sent over the caller's file, so each lookup runs in the caller, even the one
    // for the other process's event.
    struct Case {
        const char* what;
        HANDLE handle;
        NTSTATUS expected;
    } cases[] = {
        {"the caller's own event", ownEvent, STATUS_SUCCESS},
        {"another process's event", otherEvent, STATUS_INVALID_HANDLE},
        {"the caller's file handle", file, STATUS_OBJECT_TYPE_MISMATCH},
        {"a closed event handle", closedEvent, STATUS_INVALID_HANDLE},
        {"a null handle", nullptr, STATUS_INVALID_HANDLE},
        {"a made-up handle", reinterpret_cast<HANDLE>(0x7FFF0000), STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE tags a failing expectation with the case's description.
        EXPECT_EQ(Send(caller, file, kSignal, Value(c.handle)).status, c.expected);
    }
    // Only the first case can set an event; the other process's event must stay unsignalled even
    // though its handle value was sent.
    EXPECT_EQ(caller.EventSignalled(ownEvent), std::optional<bool>(true));
    EXPECT_EQ(other.EventSignalled(otherEvent), std::optional<bool>(false))
        << "a handle value of another process reached its event";
}

TEST_F(UserProcessTest, EventStateAndWaitsAreTheProcessesOwn) {
    TestDriver::Behave().deviceControl = SignalEventFromHandle;
    host::UserProcess caller;
    host::UserProcess other;
    HANDLE file = Open(caller);
    HANDLE autoReset = caller.CreateEvent(false, false);

    EXPECT_FALSE(caller.WaitForEvent(autoReset, 5)) << "nothing set the event";
    ASSERT_EQ(Send(caller, file, kSignal, Value(autoReset)).status, STATUS_SUCCESS);
    // The same handle value names nothing in the other process, so EventSignalled reports nullopt
    // rather than a state.
    EXPECT_EQ(other.EventSignalled(autoReset), std::nullopt) << "another process read it";
    EXPECT_FALSE(other.WaitForEvent(autoReset, 5));
    EXPECT_TRUE(caller.WaitForEvent(autoReset, 5));
    // Being auto-reset, the event is cleared by the satisfied wait, so reading it afterwards gives
    // false.
    EXPECT_EQ(caller.EventSignalled(autoReset), std::optional<bool>(false))
        << "the wait did not consume the synchronization event";
    EXPECT_EQ(caller.EventSignalled(file), std::nullopt) << "a file handle is no event";
}

TEST_F(UserProcessTest, KernelReferenceOutlivesTheClosedHandle) {
    // Static so the capture-less lambda, assigned as a plain dispatch routine, can hand the object
    // back to the test.
    static PRKEVENT kept = nullptr;
    TestDriver::Behave().deviceControl = [](PDEVICE_OBJECT, PIRP irp) {
        HANDLE handle = nullptr;
        std::memcpy(&handle, irp->AssociatedIrp.SystemBuffer, sizeof(handle));
        PVOID object = nullptr;
        NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                    UserMode, &object, nullptr);
        // The object is kept without dereferencing, so its kernel reference lasts past the request
        // and past the handle.
        kept = static_cast<PRKEVENT>(object);
        return Complete(irp, status);
    };
    host::UserProcess caller;
    HANDLE file = Open(caller);
    HANDLE event = caller.CreateEvent();
    ASSERT_EQ(Send(caller, file, kSignal, Value(event)).status, STATUS_SUCCESS);
    ASSERT_NE(kept, nullptr);

    EXPECT_EQ(caller.Close(event), STATUS_SUCCESS);
    EXPECT_EQ(caller.Close(event), STATUS_INVALID_HANDLE) << "a handle closed twice";
    EXPECT_EQ(caller.EventSignalled(event), std::nullopt);
    KeSetEvent(kept, IO_SOUND_INCREMENT, FALSE); // still a live object for the kernel
    EXPECT_EQ(KeReadStateEvent(kept), 1);
    // Dropping the kept reference and clearing the static leave no object or pointer behind for a
    // later test.
    ObDereferenceObject(kept);
    kept = nullptr;
}

TEST_F(UserProcessTest, ClosingAnotherProcessesHandleFails) {
    host::UserProcess owner;
    host::UserProcess intruder;
    HANDLE event = owner.CreateEvent();
    HANDLE file = Open(owner);
    // Handle values resolve only in their own process, so the intruder's closes touch nothing of
    // the owner's.
    EXPECT_EQ(intruder.Close(event), STATUS_INVALID_HANDLE);
    EXPECT_EQ(intruder.Close(file), STATUS_INVALID_HANDLE);
    EXPECT_EQ(owner.EventSignalled(event), std::optional<bool>(false)) << "the event was closed";
    EXPECT_EQ(owner.OpenHandles(), 1u) << "the file was closed";
}

} // namespace user_process_tests
