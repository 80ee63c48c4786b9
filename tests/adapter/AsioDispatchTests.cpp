// Create, close and device control on the ASIO private interface: what reaches the
// adapter's IAsioPrivate, what comes back, and every request the dispatcher refuses.
#include "AdapterFixture.h"

#include "asio/host/AsioClient.h"
#include "kernel/host/HostDebugLog.h"

#include <sys/mman.h>

#include <cstring>

namespace adapter_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kStale = 0xCC; // what the I/O manager leaves in an unwritten system buffer

using host::Ulongs;

// The path of the device's ASIO interface with another file name after it.
std::u16string AsioPath(const host::DeviceInterface& asio, const std::u16string& fileName) {
    // Keeps the symbolic link up to its last backslash, which drops the interface's own file name,
    // so the given name (which starts with a backslash) takes its place. If there is no backslash,
    // rfind gives npos and the whole link is kept. Each byte is widened to one char16_t, which is
    // correct for ASCII paths only.
    std::string link = asio.symbolicLink.substr(0, asio.symbolicLink.rfind('\\'));
    return std::u16string(link.begin(), link.end()) + fileName;
}

// Each row sends one IOCTL on the open handle and checks four things: the status, the reported
// information, the returned bytes, and the single call the recorder saw for it.
TEST_F(AsioTest, EachCodeReachesItsOperationWithItsArgumentsAndReportsItsInformation) {
    StartAndOpen();
    // Every recorded call must carry this file object, so the dispatcher passes the caller's own
    // file object through to each operation.
    PFILE_OBJECT file = process->FileObject(handle);
    struct Case {
        ULONG code;
        Bytes input;
        ULONG output;
        const char* operation;
        ULONG value;  // the value the operation was given
        ULONG length; // the length the operation was given
        ULONG_PTR information;
        Bytes returned;
    };
    // For GetDriverName, information 17 is the 16 characters of the recorder's name plus its
    // terminating zero. The output length reaches the operation only where the row expects it (64,
    // 16, 40). Rows with a fixed-size output, such as QueryInUse, GetLatencies and GetBufferSize,
    // expect a recorded length of 0. Set and query rows pass one ULONG of input, and the recorder
    // records that ULONG as value.
    const Case cases[] = {
        {IOCTL_ASIO_GET_DRIVER_NAME,
         {},
         64,
         "GetDriverName",
         0,
         64,
         17,
         Bytes{'T', 'e', 's', 't', ' ', 'A', 'S', 'I', 'O', ' ', 'D', 'e', 'v', 'i', 'c', 'e', 0}},
        {IOCTL_ASIO_GET_CHANNEL_COUNTS,
         {},
         16,
         "GetChannelCounts",
         0,
         16,
         16,
         Ulongs({2, 4, 2, 0})},
        {IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 16, "GetSampleTypes", 0, 16, 16, Ulongs({16, 2, 16, 17})},
        {IOCTL_ASIO_GET_BUFFER_SIZES,
         {},
         40,
         "GetBufferSizes",
         0,
         40,
         40,
         Ulongs({4, 8, 4, 6, 8, 10, 20, 30, 40, 50})},
        {IOCTL_ASIO_QUERY_IN_USE, {}, 4, "QueryInUse", 0, 0, 4, Ulongs({1})},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({27}), 0, "SetSampleType", 27, 0, 0, {}},
        {IOCTL_ASIO_SET_LATENCY, Ulongs({4}), 0, "SetLatency", 4, 0, 0, {}},
        {IOCTL_ASIO_GET_LATENCIES, {}, 8, "GetLatencies", 0, 0, 8, Ulongs({960, 1920})},
        {IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4, "GetSampleRate", 0, 0, 4, Ulongs({48000})},
        {IOCTL_ASIO_CAN_SAMPLE_RATE, Ulongs({96000}), 0, "CanSampleRate", 96000, 0, 0, {}},
        {IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({44100}), 0, "SetSampleRate", 44100, 0, 0, {}},
        {IOCTL_ASIO_GET_BUFFER_SIZE,
         {},
         16,
         "GetBufferSize",
         0,
         0,
         16,
         Ulongs({192, 2400, 960, 1})},
        {IOCTL_ASIO_DISPOSE_BUFFERS, {}, 0, "DisposeBuffers", 0, 0, 0, {}},
        {IOCTL_ASIO_STOP, {}, 0, "Stop", 0, 0, 0, {}},
        {IOCTL_ASIO_RELEASE_EVENT_HANDLE, {}, 0, "ReleaseEventHandle", 0, 0, 0, {}},
        {IOCTL_ASIO_CAN_DO_IO_FORMAT, Ulongs({1}), 0, "CanDoIoFormat", 1, 0, 0, {}},
        {IOCTL_ASIO_SET_IO_FORMAT, Ulongs({0}), 0, "SetIoFormat", 0, 0, 0, {}},
        {IOCTL_ASIO_GET_IO_FORMAT, {}, 4, "GetIoFormat", 0, 0, 4, Ulongs({1})},
    };
    // Each case is traced by its operation name, so a failure names the row it came from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        // The call count before the request proves that the request produced exactly one call and
        // not zero or two.
        size_t before = bench.asio.calls.size();
        host::IoctlResult result = Ioctl(c.code, c.input, c.output);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, c.information);
        EXPECT_EQ(result.output, c.returned);
        // This is an ASSERT so that back() is never read when no call was added for this request.
        ASSERT_EQ(bench.asio.calls.size(), before + 1) << "one operation per request";
        const AsioCall& call = bench.asio.calls.back();
        EXPECT_EQ(call.operation, c.operation);
        EXPECT_EQ(call.fileObject, file);
        EXPECT_EQ(call.value, c.value);
        EXPECT_EQ(call.length, c.length);
    }
}

// One 52-byte record serves as both the input and the output of GetChannelInfo. CreateBuffers then
// takes a request of three ULONGs.
TEST_F(AsioTest, ChannelInfoAndCreateBuffersTakeTheirInputFromTheSameRecord) {
    StartAndOpen();
    // The first ULONG of the record is the channel selector. With the little-endian layout,
    // setting byte 0 to 1 makes it 1, and that value reaches the operation.
    Bytes record(52, 0);
    record[0] = 1; // channel 1 of the outputs
    host::IoctlResult info = Ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, record, 52);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.information, 52u);
    EXPECT_EQ(bench.asio.Last("GetChannelInfo")->value, 1u);
    // The recorder wrote a zero-terminated name at byte offset 20 of the returned record. It is
    // read from there as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.output.data()) + 20),
              "HeadSetOut00_01 ch");

    // The first of the three request ULONGs, 256, reaches the operation as value. The 16 output
    // bytes hold the recorder's bufferCount of 2 addresses at 8 bytes each.
    host::IoctlResult buffers = Ioctl(IOCTL_ASIO_CREATE_BUFFERS, Ulongs({256, 0, 0}), 16);
    ASSERT_EQ(buffers.status, STATUS_SUCCESS);
    const AsioCall* call = bench.asio.Last("CreateBuffers");
    EXPECT_EQ(call->value, 256u) << "the request reached the operation";
    EXPECT_EQ(call->length, 16u);
    // For a native caller, the operation writes straight into the request's own buffer, so the
    // recorder sees no separate output.
    EXPECT_FALSE(call->separateOutput) << "a native caller's addresses go straight back";
    EXPECT_EQ(buffers.information, 16u);
    // The addresses are copied out with memcpy so the byte vector is read without relying on its
    // alignment.
    ULONG64 addresses[2];
    memcpy(addresses, buffers.output.data(), sizeof(addresses));
    EXPECT_EQ(addresses[0], AsioRecorder::kAddressBase);
    EXPECT_EQ(addresses[1], AsioRecorder::kAddressBase + 1);
}

TEST_F(AsioTest, HandlesAreEightBytesFromANativeCaller) {
    StartAndOpen();
    const ULONG64 event = 0x0000123487654321ull;
    // SetEventHandle and Start both take a handle argument, so both go through the same length
    // rule.
    for (ULONG code : {ULONG(IOCTL_ASIO_SET_EVENT_HANDLE), ULONG(IOCTL_ASIO_START)}) {
        host::IoctlResult result = Ioctl(code,
                                         Bytes(reinterpret_cast<const uint8_t*>(&event),
                                               reinterpret_cast<const uint8_t*>(&event) + 8),
                                         0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        // The recorded handle is the full 64-bit value, so its upper half, 0x00001234, reached the
        // operation intact.
        EXPECT_EQ(bench.asio.calls.back().handle, event);
    }
    // Each code reached its own operation exactly once, so neither code was routed to the other's
    // operation.
    EXPECT_EQ(bench.asio.Count("SetEventHandle"), 1u);
    EXPECT_EQ(bench.asio.Count("Start"), 1u);
}

TEST_F(AsioTest, RequestsThatMissTheirOperationsLengthsFailWithoutReachingIt) {
    StartAndOpen();
    struct Case {
        const char* name;
        ULONG code;
        Bytes input;
        ULONG output;
        NTSTATUS status;
    };
    // Length rules as the table expects them. Too few input or output bytes give BUFFER_TOO_SMALL.
    // A handle that is neither 4 nor 8 bytes, a missing or short CreateBuffers request, or any
    // input to Stop or ReleaseEventHandle gives INVALID_PARAMETER. Codes the dispatcher does not
    // know give NOT_SUPPORTED. A 4-byte handle is too small only for a native caller; Asio32Test
    // accepts it.
    const Case cases[] = {
        {"a sample type of 2 bytes",
         IOCTL_ASIO_SET_SAMPLE_TYPE,
         {1, 2},
         0,
         STATUS_BUFFER_TOO_SMALL},
        {"no latency index", IOCTL_ASIO_SET_LATENCY, {}, 0, STATUS_BUFFER_TOO_SMALL},
        {"a rate of 3 bytes", IOCTL_ASIO_CAN_SAMPLE_RATE, {1, 2, 3}, 0, STATUS_BUFFER_TOO_SMALL},
        {"no rate", IOCTL_ASIO_SET_SAMPLE_RATE, {}, 4, STATUS_BUFFER_TOO_SMALL},
        {"no I/O format", IOCTL_ASIO_CAN_DO_IO_FORMAT, {}, 0, STATUS_BUFFER_TOO_SMALL},
        {"no I/O format to set", IOCTL_ASIO_SET_IO_FORMAT, {9}, 0, STATUS_BUFFER_TOO_SMALL},
        {"a 4-byte handle from a native caller",
         IOCTL_ASIO_SET_EVENT_HANDLE,
         {1, 2, 3, 4},
         0,
         STATUS_BUFFER_TOO_SMALL},
        {"a 12-byte handle", IOCTL_ASIO_START, Bytes(12, 1), 0, STATUS_INVALID_PARAMETER},
        {"latencies into 4 bytes", IOCTL_ASIO_GET_LATENCIES, {}, 4, STATUS_BUFFER_TOO_SMALL},
        {"channel info from 4 input bytes", IOCTL_ASIO_GET_CHANNEL_INFO, Bytes(4, 0), 52,
         STATUS_BUFFER_TOO_SMALL},
        {"a rate into 2 bytes", IOCTL_ASIO_GET_SAMPLE_RATE, {}, 2, STATUS_BUFFER_TOO_SMALL},
        {"buffer sizes into 15 bytes", IOCTL_ASIO_GET_BUFFER_SIZE, {}, 15, STATUS_BUFFER_TOO_SMALL},
        {"an I/O format into nothing", IOCTL_ASIO_GET_IO_FORMAT, {}, 0, STATUS_BUFFER_TOO_SMALL},
        {"in use into 3 bytes", IOCTL_ASIO_QUERY_IN_USE, {}, 3, STATUS_BUFFER_TOO_SMALL},
        {"buffers without a request", IOCTL_ASIO_CREATE_BUFFERS, {}, 16, STATUS_INVALID_PARAMETER},
        {"buffers with fewer entries than counted", IOCTL_ASIO_CREATE_BUFFERS, Ulongs({0, 1, 256}),
         16, STATUS_INVALID_PARAMETER},
        {"a stop with input", IOCTL_ASIO_STOP, {0, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER},
        {"a release with input", IOCTL_ASIO_RELEASE_EVENT_HANDLE, {1}, 0, STATUS_INVALID_PARAMETER},
        {"an unknown code", 0x001D6FFC, {}, 16, STATUS_NOT_SUPPORTED},
        {"the unused function 0x812", 0x001DA048, {}, 0, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = bench.asio.calls.size();
        host::IoctlResult result = Ioctl(c.code, c.input, c.output);
        EXPECT_EQ(result.status, c.status);
        // Every refusal reports zero information, so no bytes are copied back to the caller.
        EXPECT_EQ(result.information, 0u);
        // The streamed message is shown only when the count changed, that is, when a refused
        // request still reached the recorder.
        EXPECT_EQ(bench.asio.calls.size(), before) << "the operation was called";
    }
}

TEST_F(AsioTest, AnEmptyOutputLearnsTheSizeItNeeds) {
    StartAndOpen();
    // An output length of 0 asks for the needed size. The dispatcher answers BUFFER_OVERFLOW with
    // information 4, one ULONG, and does not call the operation.
    host::IoctlResult inUse = Ioctl(IOCTL_ASIO_QUERY_IN_USE, {}, 0);
    EXPECT_EQ(inUse.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(inUse.information, 4u);
    EXPECT_EQ(bench.asio.Count("QueryInUse"), 0u) << "answered by the dispatcher";

    host::IoctlResult name = Ioctl(IOCTL_ASIO_GET_DRIVER_NAME, {}, 0);
    EXPECT_EQ(name.status, STATUS_BUFFER_OVERFLOW);
    // The needed size for the name is its length plus the terminator: 16 + 1 = 17 bytes.
    EXPECT_EQ(name.information, bench.asio.driverName.size() + 1);
    host::IoctlResult types = Ioctl(IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 0);
    EXPECT_EQ(types.status, STATUS_BUFFER_OVERFLOW);
    // Sample types need four ULONGs, which is 16 bytes.
    EXPECT_EQ(types.information, 16u);

    // A short buffer is refused; its size is not reported beyond the buffer.
    host::IoctlResult shortName = Ioctl(IOCTL_ASIO_GET_DRIVER_NAME, {}, 4);
    // Only an empty output learns the size. A nonzero output that is too short, such as 4 bytes
    // for a 17-byte name, is refused with no information.
    EXPECT_EQ(shortName.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortName.information, 0u);
}

TEST_F(AsioTest, OutputTheOperationDoesNotWriteComesBackZeroedNotStale) {
    StartAndOpen();
    // Latencies fill 8 of 16 bytes and report the 8 they wrote: only those come back.
    host::IoctlResult latencies = Ioctl(IOCTL_ASIO_GET_LATENCIES, {}, 16);
    ASSERT_EQ(latencies.status, STATUS_SUCCESS);
    EXPECT_EQ(latencies.information, 8u);
    // Little-endian, C0 03 is 0x03C0 = 960 and 80 07 is 0x0780 = 1920. These are the two latencies
    // from the first test, and the unwritten second half of the 16 bytes is not returned.
    EXPECT_EQ(latencies.output, (Bytes{0xC0, 0x03, 0, 0, 0x80, 0x07, 0, 0}));

    // The channel record keeps the caller's input; beyond it nothing stale remains.
    Bytes record(40, 0x11);
    // The input and output share one system buffer, so the 40 input bytes of 0x11 start the
    // 52-byte output.
    host::IoctlResult info = Ioctl(IOCTL_ASIO_GET_CHANNEL_INFO, record, 52);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_EQ(info.output.size(), 52u);
    // Only the leading 16 bytes are checked to still hold the input. The operation writes further
    // into the record, as the name at offset 20 showed.
    EXPECT_EQ(Bytes(info.output.begin(), info.output.begin() + 16), Bytes(16, 0x11));
    // Bytes 40 to 51 lie beyond the input. They must be zero, not the kStale fill the I/O manager
    // leaves in an unwritten buffer.
    EXPECT_EQ(Bytes(info.output.begin() + 40, info.output.end()), Bytes(12, 0));
    // GetBufferSize is given 32 bytes and reports the 16 it wrote. Every byte that comes back is
    // checked against kStale.
    host::IoctlResult sizes = Ioctl(IOCTL_ASIO_GET_BUFFER_SIZE, {}, 32);
    EXPECT_EQ(sizes.information, 16u);
    for (uint8_t byte : sizes.output) {
        EXPECT_NE(byte, kStale);
    }
}

TEST_F(AsioTest, AFailingOperationCompletesWithItsStatusAndNoInformation) {
    StartAndOpen();
    // Setting the recorder's status makes every operation answer STATUS_DEVICE_BUSY.
    bench.asio.status = STATUS_DEVICE_BUSY;
    host::IoctlResult result = Ioctl(IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4);
    EXPECT_EQ(result.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(result.information, 0u);
    // With information 0, no output bytes are copied back at all.
    EXPECT_TRUE(result.output.empty());
}

TEST_F(AsioTest, APendingStopIsLeftToTheAsioCodeToComplete) {
    StartAndOpen();
    // With pendStop set, the recorder keeps the Stop IRP in pendingStop instead of completing it.
    bench.asio.pendStop = true;
    std::unique_ptr<host::PendingIoctl> stop =
        process->DeviceIoControlAsync(handle, IOCTL_ASIO_STOP, {}, 0);
    ASSERT_NE(stop, nullptr);
    ASSERT_NE(bench.asio.pendingStop, nullptr);
    // The request stays incomplete for as long as the recorder holds its IRP.
    EXPECT_FALSE(stop->Done());
    PIRP irp = bench.asio.pendingStop;
    // The status is set before IoCompleteRequest because completion carries this status back to
    // the waiting caller.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Wait returns once the test's completion has reached the caller, with the status set above.
    host::IoctlResult result = stop->Wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
}

// Runs the same fixture, but every test here opens the interface from a 32-bit process.
class Asio32Test : public AsioTest {};

TEST_F(Asio32Test, AThirtyTwoBitCallersHandleIsFourBytesZeroExtended) {
    // Passing true opens the ASIO interface from a 32-bit user process.
    StartAndOpen(true);
    for (ULONG code : {ULONG(IOCTL_ASIO_SET_EVENT_HANDLE), ULONG(IOCTL_ASIO_START)}) {
        host::IoctlResult result = Ioctl(code, Ulongs({0x87654321}), 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        // 0x87654321 has its top bit set, so a sign-extending widening would give
        // 0xFFFFFFFF87654321. The expected value has a zero upper half.
        EXPECT_EQ(bench.asio.calls.back().handle, 0x0000000087654321ull) << "not zero-extended";
    }
    size_t before = bench.asio.calls.size();
    // From a 32-bit caller, an 8-byte handle is the wrong size (INVALID_PARAMETER) and a 2-byte
    // handle is too short (BUFFER_TOO_SMALL).
    EXPECT_EQ(Ioctl(IOCTL_ASIO_SET_EVENT_HANDLE, Bytes(8, 1), 0).status, STATUS_INVALID_PARAMETER)
        << "an 8-byte handle from a 32-bit caller";
    EXPECT_EQ(Ioctl(IOCTL_ASIO_START, Bytes(2, 1), 0).status, STATUS_BUFFER_TOO_SMALL);
    // Neither refused request reached the recorder.
    EXPECT_EQ(bench.asio.calls.size(), before);
}

TEST_F(Asio32Test, AThirtyTwoBitCallerGetsFourByteAddressesFromCreateBuffers) {
    StartAndOpen(true);
    // An output of 8 bytes is room for two 4-byte addresses, one for each of the recorder's two
    // buffers.
    host::IoctlResult result = Ioctl(IOCTL_ASIO_CREATE_BUFFERS, Ulongs({256, 0, 0}), 8);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const AsioCall* call = bench.asio.Last("CreateBuffers");
    ASSERT_NE(call, nullptr);
    // The operation wrote into a separate buffer of twice the caller's length, 2 × 8 = 16, which
    // has room for two 8-byte addresses.
    EXPECT_TRUE(call->separateOutput) << "the operation wrote into the caller's buffer";
    EXPECT_EQ(call->length, 16u) << "room for two 8-byte addresses";
    EXPECT_EQ(call->value, 256u);
    EXPECT_EQ(result.information, 8u);
    // Each address is narrowed to its low 32 bits, so the caller gets 0x12340000 and 0x12340001.
    EXPECT_EQ(result.output,
              Ulongs({ULONG(AsioRecorder::kAddressBase), ULONG(AsioRecorder::kAddressBase + 1)}));
    // No allocation tagged "adap" is still live, so the separate buffer was freed when the request
    // ended.
    EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag("adap")), 0u) << "the shim's buffer kept";

    // Room for one address only: the operation refuses, nothing comes back.
    host::IoctlResult small = Ioctl(IOCTL_ASIO_CREATE_BUFFERS, Ulongs({256, 0, 0}), 4);
    // Four bytes double to an 8-byte buffer, which holds one 8-byte address against the recorder's
    // two.
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.information, 0u);

    // FailTag makes every "adap" allocation fail, so the separate buffer cannot be made. Failures
    // are cleared right after the call so that later allocations in the test succeed.
    host::Pool::FailTag(host::Pool::Tag("adap"));
    host::IoctlResult starved = Ioctl(IOCTL_ASIO_CREATE_BUFFERS, Ulongs({256, 0, 0}), 8);
    host::Pool::ClearFailures();
    EXPECT_EQ(starved.status, STATUS_INSUFFICIENT_RESOURCES);
}

// Address space of the given length that is never touched unless written: a caller's
// buffer of a size the dispatcher must refuse, without the memory behind it.
class ReservedUserBuffer {
public:
    // MAP_NORESERVE reserves no swap, and pages are only backed once touched, so a 2 GB range
    // costs little until written. On failure, m_address holds MAP_FAILED.
    explicit ReservedUserBuffer(size_t length) : m_length(length) {
        m_address = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    // Only a mapping that succeeded is unmapped.
    ~ReservedUserBuffer() {
        if (m_address != MAP_FAILED) {
            munmap(m_address, m_length);
        }
    }
    // Copying is deleted so that exactly one object owns the mapping and munmap runs once.
    ReservedUserBuffer(const ReservedUserBuffer&) = delete;
    ReservedUserBuffer& operator=(const ReservedUserBuffer&) = delete;
    // MAP_FAILED becomes nullptr so a test can check the mapping with ASSERT_NE.
    void* Data() const { return m_address != MAP_FAILED ? m_address : nullptr; }

private:
    // The length is kept because munmap needs it.
    size_t m_length;
    void* m_address;
};

TEST_F(Asio32Test, CreateBuffersRefusesAnOutputWhoseWideAddressesWouldOverflowTheShim) {
#if defined(__SANITIZE_THREAD__)
    // The I/O manager's system buffer of 2 GB, filled twice and zeroed once by the
    // dispatcher, takes ThreadSanitizer's shadow past 10 GB; the default and asan builds
    // check this.
    GTEST_SKIP() << "a 2 GB system buffer is too much for the ThreadSanitizer build";
#endif
    StartAndOpen(true);
    // From user mode, since only the I/O manager's requests carry their process; its
    // system buffer is as long as the output. Twice this length does not fit a ULONG:
    // doubled, it would wrap to a 2-byte shim.
    constexpr ULONG kOutputLength = 0x80000001;
    // The reserved range backs the caller's full 0x80000001-byte output, so the I/O manager can
    // accept the request without 2 GB being committed in advance.
    ReservedUserBuffer output(kOutputLength);
    ASSERT_NE(output.Data(), nullptr);
    const Bytes request = Ulongs({256, 0, 0});
    const uint32_t shimTag = host::Pool::Tag("adap");
    // TotalCount counts every allocation ever made with the tag. An unchanged total shows that no
    // shim was allocated at all, not merely that one was freed.
    const uint64_t shimsBefore = host::Pool::TotalCount(shimTag);
    // The caller's own output pointer is passed, so the huge length is backed by the reserved
    // range.
    host::IoctlResult result =
        process->DeviceIoControl(handle, IOCTL_ASIO_CREATE_BUFFERS, request.data(),
                                 ULONG(request.size()), output.Data(), kOutputLength);
    // The request is refused before the operation is called, and nothing comes back.
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(bench.asio.Count("CreateBuffers"), 0u) << "the operation got a wrapped length";
    EXPECT_EQ(host::Pool::TotalCount(shimTag), shimsBefore) << "a shim buffer was allocated";
    EXPECT_EQ(host::Pool::LiveCount(shimTag), 0u) << "the shim's buffer kept";
}

TEST_F(AsioTest, CreateAndCloseReachOpenAndCloseWithTheFileObject) {
    StartAndOpen();
    PFILE_OBJECT file = process->FileObject(handle);
    // StartAndOpen's create has already reached Open with the same file object that the handle
    // refers to.
    ASSERT_NE(bench.asio.Last("Open"), nullptr);
    EXPECT_EQ(bench.asio.Last("Open")->fileObject, file);
    EXPECT_EQ(process->Close(handle), STATUS_SUCCESS);
    // The handle is cleared once it is closed, so the fixture no longer holds it.
    handle = nullptr;
    ASSERT_NE(bench.asio.Last("Close"), nullptr);
    EXPECT_EQ(bench.asio.Last("Close")->fileObject, file);
}

TEST_F(AsioTest, EveryOtherRequestOnTheAsioFileIsRefusedByTheDriverItself) {
    StartAndOpen();
    // PortCls would take the file for one of its own; the driver answers these itself.
    struct Case {
        const char* name;
        UCHAR major;
        ULONG length;
    };
    const Case cases[] = {
        {"read", IRP_MJ_READ, 64},
        {"write", IRP_MJ_WRITE, 64},
        {"query information", IRP_MJ_QUERY_INFORMATION, 24},
        {"set information", IRP_MJ_SET_INFORMATION, 8},
        {"flush", IRP_MJ_FLUSH_BUFFERS, 0},
        {"lock", IRP_MJ_LOCK_CONTROL, 0},
        {"query security", IRP_MJ_QUERY_SECURITY, 64},
        {"set security", IRP_MJ_SET_SECURITY, 64},
        {"internal device control", IRP_MJ_INTERNAL_DEVICE_CONTROL, 0},
        {"file system control", IRP_MJ_FILE_SYSTEM_CONTROL, 0},
        {"query volume information", IRP_MJ_QUERY_VOLUME_INFORMATION, 16},
    };
    const size_t before = bench.asio.calls.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each of these major functions is answered with STATUS_INVALID_DEVICE_REQUEST for the
        // ASIO file.
        EXPECT_EQ(process->SendFileRequest(handle, c.major, c.length),
                  STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_EQ(bench.asio.calls.size(), before) << "a request reached the ASIO interface";
    // The same handle still serves a device control after the refusals.
    host::IoctlResult rate = Ioctl(IOCTL_ASIO_GET_SAMPLE_RATE, {}, 4);
    EXPECT_EQ(rate.status, STATUS_SUCCESS) << "the client did not survive";
}

TEST_F(AsioTest, TheFileNameIsComparedWithoutRegardToCase) {
    StartAndOpen();
    std::optional<host::DeviceInterface> asio = Interface(GUID_DEVINTERFACE_ASIO_PRIVATE);
    host::OpenRequest request;
    // The interface's file name is given here in mixed case.
    request.path = AsioPath(*asio, u"\\ovasioPRIVATEinterface");
    host::OpenResult opened = process->Open(request);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    // The count of 2 is the fixture's own open plus this one.
    EXPECT_EQ(bench.asio.Count("Open"), 2u);
    process->Close(opened.handle);
    // Only this handle was closed; the fixture's handle is still open.
    EXPECT_EQ(bench.asio.Count("Close"), 1u);
}

TEST_F(AsioTest, OtherFileNamesGoToPortCls) {
    StartAndOpen();
    std::optional<host::DeviceInterface> asio = Interface(GUID_DEVINTERFACE_ASIO_PRIVATE);
    host::OpenRequest request;
    // A trailing X makes the name differ and not merely its case, so the create goes to PortCls.
    request.path = AsioPath(*asio, u"\\OVASIOPrivateInterfaceX");
    host::OpenResult opened = process->Open(request);
    EXPECT_FALSE(NT_SUCCESS(opened.status)) << "PortCls has no such filter";
    EXPECT_EQ(bench.asio.Count("Open"), 1u) << "only the fixture's own open";
}

TEST_F(AsioTest, AFailingOpenOrCloseCompletesUnsuccessful) {
    StartAndOpen();
    std::optional<host::DeviceInterface> asio = Interface(GUID_DEVINTERFACE_ASIO_PRIVATE);
    // The recorder's failure makes Open fail. The create then completes with STATUS_UNSUCCESSFUL,
    // not with the recorder's STATUS_DEVICE_BUSY.
    bench.asio.status = STATUS_DEVICE_BUSY;
    host::OpenResult opened = process->Open(asio->symbolicLink);
    EXPECT_EQ(opened.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(opened.handle, nullptr);
}

TEST_F(AsioTest, RequestsWithoutAFileObjectGoToPortClsNotTheAsioInterface) {
    StartAndOpen();
    // The request is sent to the top of the device stack, as the I/O manager would send it.
    PDEVICE_OBJECT fdo = node->Top();
    // What PortCls answers a request that names none of its filters; the ASIO interface
    // would have opened, cleaned up, closed or told its rate.
    struct Case {
        const char* name;
        UCHAR major;
        NTSTATUS portClsStatus;
    };
    const Case cases[] = {
        {"create", IRP_MJ_CREATE, STATUS_INVALID_PARAMETER},
        {"sample rate", IRP_MJ_DEVICE_CONTROL, STATUS_INVALID_DEVICE_REQUEST},
        {"cleanup", IRP_MJ_CLEANUP, STATUS_SUCCESS},
        {"close", IRP_MJ_CLOSE, STATUS_SUCCESS},
    };
    const size_t before = bench.asio.calls.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This IRP is built by hand and never names a file object in its stack location.
        PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        // The status is preset to a value PortCls does not answer, so the later check shows the
        // status the driver actually wrote.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = c.major;
        ULONG rate = 0;
        if (c.major == IRP_MJ_DEVICE_CONTROL) {
            // The rate is the system buffer, so a GetSampleRate answer from the ASIO path would
            // show as a nonzero rate.
            irp->AssociatedIrp.SystemBuffer = &rate;
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_ASIO_GET_SAMPLE_RATE;
            next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(rate);
        }
        // Returning MORE_PROCESSING_REQUIRED stops completion, so the test still owns the IRP to
        // read and free it. The routine runs on success, error and cancel.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
            nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(fdo, irp), c.portClsStatus);
        EXPECT_EQ(irp->IoStatus.Status, c.portClsStatus);
        EXPECT_EQ(rate, 0u) << "a rate was written";
        IoFreeIrp(irp);
    }
    EXPECT_EQ(bench.asio.calls.size(), before) << "a request without a file object reached ASIO";
}

// The device's physical device object name, through which user mode reaches the stack
// before any interface is enabled.
std::u16string PhysicalName(PDEVICE_OBJECT pdo) {
    // 128 zeroed WCHARs, passed as 256 bytes, leave the name terminated whenever the property is
    // shorter than the buffer.
    WCHAR name[128] = {};
    ULONG length = 0;
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof(name), name,
                                  &length),
              STATUS_SUCCESS);
    return U16(name);
}

TEST_F(AdapterTest, ADeviceWithoutAnAdapterAnswersAsioRequestsAsFailedQueries) {
    // One ASIO-capable render engine. The device is loaded and plugged but never started, so no
    // adapter exists.
    bench.engines = {Render(TERMINAL_KIND_HEADSET, true)};
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    host::UserProcess process;
    host::OpenRequest request;
    // No interface is enabled yet, so the path goes through the physical device object's name.
    request.path = PhysicalName(node->Pdo()) + u"\\OVASIOPrivateInterface";
    host::OpenResult opened = process.Open(request);
    EXPECT_EQ(opened.status, STATUS_UNSUCCESSFUL) << "a create before any start";

    // No create succeeds without an adapter, so close and device control come from a
    // kernel caller that names the interface in its file object.
    FILE_OBJECT file = {};
    // A file object on the stack with only its file name set is enough to name the ASIO interface.
    RtlInitUnicodeString(&file.FileName, L"\\OVASIOPrivateInterface");
    PDEVICE_OBJECT top = node->Top();

    PIRP close = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(close, nullptr);
    IoGetNextIrpStackLocation(close)->MajorFunction = IRP_MJ_CLOSE;
    // The close names the interface through this file object, so it takes the ASIO path.
    IoGetNextIrpStackLocation(close)->FileObject = &file;
    IoSetCompletionRoutine(
        close,
        [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
        nullptr, TRUE, TRUE, TRUE);
    // With no adapter, the close completes with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(IoCallDriver(top, close), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(close->IoStatus.Status, STATUS_UNSUCCESSFUL);
    IoFreeIrp(close);

    // The value 48000 is both the input and the output buffer, so any rate written by the ASIO
    // path would overwrite it.
    ULONG value = 48000;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status = {};
    PIRP control =
        IoBuildDeviceIoControlRequest(IOCTL_ASIO_GET_SAMPLE_RATE, top, &value, sizeof(value),
                                      &value, sizeof(value), FALSE, &event, &status);
    ASSERT_NE(control, nullptr);
    // The built request carries no file object, so one is attached to route it to the ASIO path.
    IoGetNextIrpStackLocation(control)->FileObject = &file;
    EXPECT_EQ(IoCallDriver(top, control), STATUS_INVALID_PARAMETER);
    // The status block receives the request's own status, and no information is reported.
    EXPECT_EQ(status.Status, STATUS_INVALID_PARAMETER) << "the request's status is the answer";
    EXPECT_EQ(status.Information, 0u);

    // No wait for the device was made, and nothing reached the recorder on this unstarted device.
    EXPECT_EQ(bench.waits, 0);
    EXPECT_EQ(bench.asio.calls.size(), 0u);
}

} // namespace
} // namespace adapter_test
