// What user mode may throw at the ASIO private interface: buffers too short and too
// long for every control code, handles that are not the caller's or not events, a
// 32-bit caller, a process that closes or uses another's handle. None of it may change
// a setting, leak or write more than it reports.
#include "AsioBench.h"

#include "kernel/host/HostPool.h"

namespace asio_test {
namespace {

// Builds an input of count bytes, each set to fill (0xA5 unless given), for cases where only the
// input length decides the outcome.
std::vector<uint8_t> Bytes(size_t count, uint8_t fill = 0xA5) {
    return std::vector<uint8_t>(count, fill);
}

// Packs a 64-bit value into eight bytes in host byte order, the handle layout SET_EVENT_HANDLE
// takes from a 64-bit caller; a 32-bit caller must send four bytes instead.
std::vector<uint8_t> Handle64(ULONG64 value) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// Turns a HANDLE into its number, so handles can sit in case tables beside made-up values and be
// range-checked against 0xFFFFFFFF.
ULONG64 Value(HANDLE handle) {
    return reinterpret_cast<ULONG64>(handle);
}

// Each row sends one code with a given input and output length and checks both the status and the
// reported Information. Query codes follow one rule: output 0 is a size query that answers
// STATUS_BUFFER_OVERFLOW with the needed size, a nonzero but short buffer gets
// STATUS_BUFFER_TOO_SMALL with 0, and a big enough one succeeds. For example, SAMPLE_TYPES gives 0
// -> 16, 15 -> too small, 4096 -> 16 written. CHANNEL_COUNTS and CHANNEL_INFO accept only their
// exact sizes, 16 and 52.
TEST_F(AsioTest, EveryCodeChecksItsBuffersBeforeItActs) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);
    // sizeof counts the terminating NUL: 22 characters plus 1 gives 23.
    const size_t nameSize = sizeof("TAVORIN GAMING HEADSET");
    // A zeroed channel-info record used as the GET_CHANNEL_INFO input; across its three rows only
    // the output length changes.
    std::vector<uint8_t> channel0(sizeof(ASIO_CHANNEL_INFO), 0);

    // output is the output buffer length passed to Call, and information is the byte count the
    // driver must report.
    struct Case {
        ULONG code;
        std::vector<uint8_t> input;
        ULONG output;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {IOCTL_ASIO_GET_DRIVER_NAME, {}, 0, STATUS_BUFFER_OVERFLOW, nameSize},
        {IOCTL_ASIO_GET_DRIVER_NAME, {}, 4096, STATUS_SUCCESS, nameSize},
        {IOCTL_ASIO_GET_DRIVER_NAME, {}, nameSize - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, 15, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, 17, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, 16, STATUS_SUCCESS, 16},
        {IOCTL_ASIO_GET_CHANNEL_INFO, channel0, 51, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_GET_CHANNEL_INFO, channel0, 4096, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_GET_CHANNEL_INFO, channel0, 52, STATUS_SUCCESS, 52},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 0, STATUS_BUFFER_OVERFLOW, 16},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 4096, STATUS_SUCCESS, 16},
        {IOCTL_ASIO_GET_BUFFER_SIZES, {}, 0, STATUS_BUFFER_OVERFLOW, 40},
        {IOCTL_ASIO_GET_BUFFER_SIZES, {}, 39, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_GET_BUFFER_SIZES, {}, 4096, STATUS_SUCCESS, 40},
        {IOCTL_ASIO_SET_EVENT_HANDLE, Bytes(4), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_SET_EVENT_HANDLE, Bytes(16), 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_QUERY_IN_USE, {}, 0, STATUS_BUFFER_OVERFLOW, 4},
        {IOCTL_ASIO_QUERY_IN_USE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_QUERY_IN_USE, {}, 4096, STATUS_SUCCESS, 4},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, Bytes(2), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, Bytes(4096), 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_SET_LATENCY, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_SET_LATENCY, Bytes(4096), 0, STATUS_INVALID_PARAMETER, 0},
        // An output attached to a setting gets nothing back.
        {IOCTL_ASIO_SET_LATENCY, Ulongs({4}), 8, STATUS_SUCCESS, 0},
        {IOCTL_ASIO_GET_LATENCIES, {}, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_GET_SAMPLE_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, Bytes(4096), 0, STATUS_UNSUCCESSFUL, 0},
        {IOCTL_ASIO_SET_SAMPLE_RATE, Bytes(1), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_SET_SAMPLE_RATE, Bytes(4096), 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_GET_BUFFER_SIZE, {}, 15, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_CREATE_BUFFERS, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_CREATE_BUFFERS, Bytes(11), 16, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_STOP, Bytes(4), 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_RELEASE_EVENT_HANDLE, Bytes(4), 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_RELEASE_EVENT_HANDLE, {}, 0, STATUS_INVALID_PARAMETER, 0},
        {IOCTL_ASIO_CAN_DO_IO_FORMAT, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_ASIO_SET_IO_FORMAT, Bytes(4096), 0, STATUS_UNSUCCESSFUL, 0},
        {IOCTL_ASIO_GET_IO_FORMAT, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {0x001D6048 /* function 0x812, not used */, {}, 16, STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        // Many rows share a code, so the trace shows the code in hex and both lengths to tell them
        // apart.
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code << std::dec << " in "
                                        << c.input.size() << " out " << c.output);
        host::IoctlResult result = Call(process, asio, c.code, c.input, c.output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);
    }
    // Nothing the refused requests carried reached the settings.
    host::IoctlResult types = Call(process, asio, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 64);
    // The first value is the current sample type, then the count and the types. The 0xA5 bytes
    // sent to SET_SAMPLE_TYPE left the type at 16.
    EXPECT_EQ(ToUlongs(types.output), (std::vector<uint32_t>{16, 2, 16, 17}));
    host::IoctlResult sizes = Call(process, asio, IOCTL_ASIO_GET_BUFFER_SIZES, {}, 40);
    // The first value of BUFFER_SIZES is the latency index, still the default 4.
    EXPECT_EQ(ToUlongs(sizes.output)[0], 4u);
    EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_SAMPLE_RATE), 48000u);
}

// The handle value is looked up in the calling process's handle table, and the object must be an
// event. A file handle fails as a type mismatch, and every other bad value fails as an invalid
// handle.
TEST_F(AsioTest, EventHandleMustBeAnEventOfTheCallingProcess) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess caller;
    host::UserProcess other;
    HANDLE asio = OpenAsio(caller);
    HANDLE otherEvent = other.CreateEvent();
    // Created and then closed, so its value was valid in this process once but no longer names
    // anything.
    HANDLE closedEvent = caller.CreateEvent();
    caller.Close(closedEvent);

    struct Case {
        const char* what;
        ULONG64 handle;
        NTSTATUS status;
    } cases[] = {
        {"another process's event", Value(otherEvent), STATUS_INVALID_HANDLE},
        {"the ASIO file handle", Value(asio), STATUS_OBJECT_TYPE_MISMATCH},
        {"a closed handle", Value(closedEvent), STATUS_INVALID_HANDLE},
        {"a null handle", 0, STATUS_INVALID_HANDLE},
        {"a made-up handle", 0xFFFFFFFFFFFFFFF0ull, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Call(caller, asio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle64(c.handle)).status,
                  c.status)
            << c.what;
    }
    // RELEASE_EVENT_HANDLE answers STATUS_INVALID_PARAMETER when no event is registered, so this
    // shows none of the refused handles was kept.
    EXPECT_EQ(Call(caller, asio, IOCTL_ASIO_RELEASE_EVENT_HANDLE).status, STATUS_INVALID_PARAMETER)
        << "a refused handle left an event behind";

    HANDLE own = caller.CreateEvent();
    ASSERT_EQ(Call(caller, asio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle64(Value(own))).status,
              STATUS_SUCCESS);
    // A latency change made by a second client signals every client that holds an event, so the
    // caller's own event must fire while the refused one stays clear.
    HANDLE otherAsio = OpenAsio(other);
    ASSERT_EQ(Call(other, otherAsio, IOCTL_ASIO_SET_LATENCY, Ulongs({3})).status, STATUS_SUCCESS);
    EXPECT_TRUE(caller.WaitForEvent(own, 0));
    EXPECT_FALSE(other.WaitForEvent(otherEvent, 0)) << "an event that was refused was signalled";
}

// A 32-bit process passes its event handle as four bytes. Eight bytes from such a process are
// refused even when the value fits.
TEST_F(AsioTest, ThirtyTwoBitCallerHandsFourByteHandles) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess wow(true);
    HANDLE asio = OpenAsio(wow);
    HANDLE event = wow.CreateEvent();
    // Guards the cast to uint32_t below, which would cut off a larger handle value.
    ASSERT_LE(Value(event), 0xFFFFFFFFull);
    EXPECT_EQ(Call(wow, asio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle64(Value(event))).status,
              STATUS_INVALID_PARAMETER)
        << "eight bytes from a 32-bit process";
    EXPECT_EQ(Call(wow, asio, IOCTL_ASIO_SET_EVENT_HANDLE, Ulongs({uint32_t(Value(event))})).status,
              STATUS_SUCCESS);
    // The event firing on a sample-type change shows that the four-byte value was taken as the
    // client's event.
    ASSERT_EQ(Call(wow, asio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({18})).status, STATUS_SUCCESS);
    EXPECT_TRUE(wow.WaitForEvent(event, 0));
    // The rate is unchanged at its 48000 default.
    EXPECT_EQ(CallUlong(wow, asio, IOCTL_ASIO_GET_SAMPLE_RATE), 48000u);
}

// A handle value belongs to the process that opened it, so another process can neither close it
// nor send requests through it.
TEST_F(AsioTest, AnotherProcessCannotCloseOrUseAClientsHandle) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess owner;
    host::UserProcess intruder;
    HANDLE asio = OpenAsio(owner);
    // Per the settings tests, the type is stored only when the client closes, which lets the
    // stored value show whether the client was ended.
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({27})).status, STATUS_SUCCESS);

    EXPECT_EQ(intruder.Close(asio), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Call(intruder, asio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({17})).status,
              STATUS_INVALID_HANDLE);
    // If the intruder's close had ended the owner's client, 27 would now be stored.
    EXPECT_EQ(StoredSetting("ASIOMLDataBitDepth"), std::nullopt)
        << "the intruder's close ended the owner's client";
    host::IoctlResult types = Call(owner, asio, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 64);
    ASSERT_EQ(types.status, STATUS_SUCCESS);
    // The owner's client is still open and keeps the type it chose.
    EXPECT_EQ(ToUlongs(types.output)[0], 27u);
}

// Leaving the scope ends the process, which must close its client, free the client record and its
// event, and store the chosen type just as an explicit close does.
TEST_F(AsioTest, ProcessExitEndsItsClientsAndFreesTheirEvents) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    // LeakReport later lists pool allocations made after this mark that are still held; an empty
    // string means none.
    uint64_t mark = host::Pool::Mark();
    {
        host::UserProcess process;
        HANDLE asio = OpenAsio(process);
        HANDLE event = process.CreateEvent();
        ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle64(Value(event))).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({24})).status,
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(host::Pool::LeakReport(mark), "") << "a client record outlived its process";
    // 24 reaching "Settings" shows the exit ran the same close path that stores the sample type.
    EXPECT_EQ(StoredSetting("ASIOMLDataBitDepth"), std::optional<uint32_t>(24));
}

// Opening fails cleanly when allocations tagged USB_DEVICE_TAG fail, and the failure leaves
// nothing that stops a later open.
TEST_F(AsioTest, OpenWithoutMemoryFails) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess process;
    host::Pool::FailTag(USB_DEVICE_TAG);
    host::OpenResult opened = process.Open(AsioLink());
    // Failures are cleared before the checks, so the retry below runs with memory available.
    host::Pool::ClearFailures();
    EXPECT_EQ(opened.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(opened.handle, nullptr);
    // The same process can open again once memory is available.
    EXPECT_NE(OpenAsio(process), nullptr);
}

} // namespace
} // namespace asio_test
