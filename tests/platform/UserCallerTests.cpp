// User-mode callers: opening interfaces and devices, device-control requests built
// per transfer method, pending and cancelled requests, cleanup and close.
#include "IoTestDriver.h"
#include "WideText.h"

#include "kernel/host/HostIo.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using iotest::TestDriver;

// Interface class under which SetUp registers the PDO's device interface.
const GUID kPrivate = {
    0x12345678, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};

// Builds a device-control code for an unknown device type that needs no particular access. Only
// the function number and the transfer method vary between tests, and the method decides how
// buffers reach the driver.
constexpr ULONG Code(ULONG function, ULONG method) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_ANY_ACCESS);
}

// Completes the IRP and returns the same status, so a handler that returns this result keeps its
// return value equal to the completion status.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Each test gets a freshly loaded driver, a started USB node and an enabled interface link that
// points at the node's PDO.
class UserCallerTest : public testing::Test {
protected:
    void SetUp() override {
        TestDriver::Reset();
        ASSERT_EQ(pnp.LoadDriver(TestDriver::DriverEntry, "IoTest", &driver), STATUS_SUCCESS);
        node = pnp.Plug(iotest::UsbNode(), driver);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
        ASSERT_EQ(IoRegisterDeviceInterface(node->Pdo(), &kPrivate, nullptr, &link),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        // Without this reset, the requests from the PnP start would sit at the front of Requests()
        // and break the index checks.
        TestDriver::Reset(); // tests see only their own requests
    }

    // The link buffer was allocated by IoRegisterDeviceInterface and is freed here.
    void TearDown() override { RtlFreeUnicodeString(&link); }

    std::string Link() const { return widetext::Utf8(link); }

    HANDLE OpenPrivate(host::UserProcess& process) {
        // The part of the path after the link becomes the file name the driver sees in its create
        // request.
        host::OpenResult opened = process.Open(Link() + "\\OVASIOPrivateInterface");
        EXPECT_EQ(opened.status, STATUS_SUCCESS);
        return opened.handle;
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    UNICODE_STRING link{};
};

TEST_F(UserCallerTest, OpenSendsCreateWithThePathAfterTheLinkAndCloseSendsCleanupThenClose) {
    struct Case {
        std::string path;
        const char* fileName;
    } cases[] = {
        {Link() + "\\OVASIOPrivateInterface", "\\OVASIOPrivateInterface"},
        {Link(), ""},
        {"\\\\?\\" + Link().substr(4) + "\\Wave", "\\Wave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TestDriver::Reset();
        host::UserProcess process;
        host::OpenResult opened = process.Open(c.path);
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        ASSERT_NE(opened.handle, nullptr);
        PFILE_OBJECT file = process.FileObject(opened.handle);
        ASSERT_NE(file, nullptr);
        // The file object records the PDO that the link names, while IoGetRelatedDeviceObject
        // returns the top of the device stack, where requests are actually sent.
        EXPECT_EQ(file->DeviceObject, node->Pdo()) << "the link names the PDO";
        EXPECT_EQ(IoGetRelatedDeviceObject(file), node->Top());
        EXPECT_EQ(process.Close(opened.handle), STATUS_SUCCESS);

        std::vector<iotest::Seen> seen = TestDriver::Requests();
        // Opening and closing must produce exactly create, cleanup and close, in that order, and
        // nothing else.
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].major, IRP_MJ_CREATE);
        EXPECT_EQ(seen[0].fileName, c.fileName);
        EXPECT_EQ(seen[0].irql, PASSIVE_LEVEL);
        EXPECT_EQ(seen[0].requestorMode, UserMode);
        EXPECT_EQ(seen[1].major, IRP_MJ_CLEANUP);
        EXPECT_EQ(seen[2].major, IRP_MJ_CLOSE);
    }
}

TEST_F(UserCallerTest, UnknownOrDisabledNamesAreNotFound) {
    host::UserProcess process;
    EXPECT_EQ(process
                  .Open("\\??\\USB#VID_0000&PID_0000#0001#{00000000-0000-0000-0000-"
                        "000000000000}")
                  .status,
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Once the interface is disabled, its link no longer resolves.
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(process.Open(Link()).status, STATUS_OBJECT_NAME_NOT_FOUND);
    // Neither failed open reaches the driver.
    EXPECT_TRUE(TestDriver::Requests().empty());
}

TEST_F(UserCallerTest, FailedCreateGivesNoHandleAndSendsNoClose) {
    // When the driver fails create, the process must hold no handle and the driver must receive no
    // cleanup or close.
    TestDriver::Behave().createStatus = STATUS_ACCESS_DENIED;
    host::UserProcess process;
    host::OpenResult opened = process.Open(Link());
    EXPECT_EQ(opened.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(opened.handle, nullptr);
    EXPECT_EQ(process.OpenHandles(), 0u);
    EXPECT_EQ(TestDriver::Codes(), (std::vector<unsigned>{IRP_MJ_CREATE}));
}

TEST_F(UserCallerTest, CloseWaitsForTheLastReferenceToTheFile) {
    host::UserProcess process;
    HANDLE handle = OpenPrivate(process);
    PFILE_OBJECT file = process.FileObject(handle);
    // This extra reference outlives the handle. Closing the handle sends cleanup at once, but
    // close waits until the last reference is dropped.
    ObReferenceObject(file);
    process.Close(handle);
    EXPECT_EQ(TestDriver::Codes(), (std::vector<unsigned>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    ObDereferenceObject(file);
    EXPECT_EQ(TestDriver::Codes(),
              (std::vector<unsigned>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(UserCallerTest, OpeningRelativeToAHandleNamesTheParentAndCarriesCreateParameters) {
    host::UserProcess process;
    HANDLE filter = OpenPrivate(process);
    std::vector<uint8_t> parameters = {0x10, 0x20, 0x30, 0x40};
    // The name \{pin} is six WCHARs (12 bytes), and the four parameter bytes follow it in the same
    // FileName buffer, so Length is 16.
    host::OpenResult pin = process.OpenRelative(filter, u"\\{pin}", parameters);
    ASSERT_EQ(pin.status, STATUS_SUCCESS);
    PFILE_OBJECT file = process.FileObject(pin.handle);
    EXPECT_EQ(file->RelatedFileObject, process.FileObject(filter));
    ASSERT_EQ(file->FileName.Length, 6 * sizeof(WCHAR) + parameters.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<PUCHAR>(file->FileName.Buffer) + 6 * sizeof(WCHAR),
                          parameters.data(), parameters.size()),
              0);
    EXPECT_TRUE(TestDriver::Requests().back().hasRelatedFile);
    EXPECT_EQ(process.OpenHandles(), 2u);
}

// Destroying the process closes both handles it opened, so the driver sees two close requests.
TEST_F(UserCallerTest, ProcessExitClosesItsHandles) {
    {
        host::UserProcess process;
        OpenPrivate(process);
        OpenPrivate(process);
    }
    std::vector<unsigned> codes = TestDriver::Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), unsigned(IRP_MJ_CLOSE)), 2);
}

// METHOD_BUFFERED as the I/O manager builds it for user mode.
TEST_F(UserCallerTest, BufferedRequestsCopyInputInPoisonTheRestAndCopyBackInformationBytes) {
    // expectedOutput is how many bytes come back to the caller, and reported says whether the
    // verifier flags Information. The copy-back is Information bytes on success or warning,
    // clamped to the output length. For example, output 8 with Information 12 returns 8 bytes and
    // one report. An error status copies nothing even when Information is 8, and a size query with
    // no output buffer returns no bytes but keeps Information 20.
    struct Case {
        const char* what;
        ULONG outputLength;
        NTSTATUS status;
        ULONG_PTR information;
        size_t expectedOutput;
        bool reported;
    } cases[] = {
        {"short answer", 16, STATUS_SUCCESS, 8, 8, false},
        {"size query with no output buffer", 0, STATUS_BUFFER_OVERFLOW, 20, 0, false},
        {"warning copies back", 16, STATUS_BUFFER_OVERFLOW, 16, 16, false},
        {"error copies nothing", 16, STATUS_INVALID_PARAMETER, 8, 0, false},
        {"Information past the buffer", 8, STATUS_SUCCESS, 12, 8, true},
    };
    std::vector<uint8_t> seenBuffer;
    ULONG_PTR answerInformation = 0;
    NTSTATUS answerStatus = STATUS_SUCCESS;
    TestDriver::Behave().deviceControl = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        // Records the whole system buffer, sized to the larger of the input and output lengths,
        // before overwriting the output part with 0xA0, 0xA1 and so on.
        seenBuffer.assign(buffer, buffer + std::max(in, out));
        for (ULONG i = 0; i < out; ++i) {
            buffer[i] = UCHAR(0xA0 + i);
        }
        return Complete(irp, answerStatus, answerInformation);
    };
    host::UserProcess process;
    HANDLE handle = OpenPrivate(process);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answerStatus = c.status;
        answerInformation = c.information;
        host::VerifierCapture capture;
        host::IoctlResult result = process.DeviceIoControl(handle, Code(0x900, METHOD_BUFFERED),
                                                           {1, 2, 3, 4}, c.outputLength);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);
        ASSERT_EQ(result.output.size(), c.expectedOutput);
        for (size_t i = 0; i < result.output.size(); ++i) {
            // Each returned byte must match the handler's pattern, which proves the bytes come
            // from the start of the system buffer.
            EXPECT_EQ(result.output[i], 0xA0 + i) << "byte " << i;
        }
        // The driver must see the four input bytes followed by 0xCC fill up to the larger length.
        // Output 16 gives 4 input bytes and 12 bytes of 0xCC; output 0 gives only the 4 input
        // bytes.
        std::vector<uint8_t> expectedSeen(std::max<size_t>(4, c.outputLength), 0xCC);
        std::copy_n(std::vector<uint8_t>{1, 2, 3, 4}.begin(), 4, expectedSeen.begin());
        EXPECT_EQ(seenBuffer, expectedSeen) << "input first, poison after it";
        EXPECT_EQ(capture.Count(host::check::kIoInformation), c.reported ? 1u : 0u)
            << capture.Describe();
    }
}

TEST_F(UserCallerTest, NeitherMethodPassesTheCallersPointers) {
    uint8_t input[4] = {9, 8, 7, 6};
    uint8_t output[4] = {};
    const void* seenInput = nullptr;
    void* seenOutput = nullptr;
    TestDriver::Behave().deviceControl = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // With METHOD_NEITHER both pointers are the caller's own arrays, unbuffered, so the write
        // through UserBuffer lands directly in output.
        seenInput = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        seenOutput = irp->UserBuffer;
        static_cast<PUCHAR>(irp->UserBuffer)[0] = 0x55;
        return Complete(irp, STATUS_SUCCESS, 1);
    };
    host::UserProcess process;
    HANDLE handle = OpenPrivate(process);
    host::IoctlResult result = process.DeviceIoControl(handle, Code(0x901, METHOD_NEITHER), input,
                                                       sizeof(input), output, sizeof(output));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(seenInput, input);
    EXPECT_EQ(seenOutput, output);
    EXPECT_EQ(output[0], 0x55);
}

TEST_F(UserCallerTest, DirectMethodDescribesTheOutputBufferWithAnMdl) {
    uint8_t output[64] = {};
    TestDriver::Behave().deviceControl = [&](PDEVICE_OBJECT, PIRP irp) {
        PMDL mdl = irp->MdlAddress;
        // The handler rejects the request unless an MDL describes exactly the 64-byte output
        // array. It then fills the array through the system mapping, and the test checks its first
        // and last bytes.
        if (!mdl || MmGetMdlByteCount(mdl) != sizeof(output)) {
            return Complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        auto* mapped = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        std::memset(mapped, 0x77, MmGetMdlByteCount(mdl));
        return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(mdl));
    };
    host::UserProcess process;
    HANDLE handle = OpenPrivate(process);
    host::IoctlResult result = process.DeviceIoControl(handle, Code(0x902, METHOD_OUT_DIRECT),
                                                       nullptr, 0, output, sizeof(output));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(output[0], 0x77);
    EXPECT_EQ(output[63], 0x77);
}

// A request the driver keeps, with a cancel routine, until the test answers it.
struct Held {
    // Written by the dispatch handler and read by the completer thread.
    PIRP irp = nullptr;
};

// Called with the cancel spin lock held, so it releases the lock at the IRQL saved in the IRP
// before completing the request as cancelled.
void NTAPI CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

TEST_F(UserCallerTest, PendingRequestIsWaitedForAndCanBeCancelled) {
    Held held;
    TestDriver::Behave().deviceControl = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        held.irp = irp;
        IoSetCancelRoutine(irp, CancelHeld);
        return STATUS_PENDING;
    };
    host::UserProcess process;
    HANDLE handle = OpenPrivate(process);

    auto pending = process.DeviceIoControlAsync(handle, Code(0x903, METHOD_BUFFERED), {}, 4);
    ASSERT_NE(pending, nullptr);
    EXPECT_FALSE(pending->Done());
    host::HostThread completer([&] {
        PIRP irp = held.irp;
        // IoSetCancelRoutine returns the routine it replaced. A non-null result means cancellation
        // has not claimed the IRP, so only then may the completer finish it.
        if (IoSetCancelRoutine(irp, nullptr)) {
            *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = 0xfeedf00d;
            Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
        }
    });
    host::IoctlResult result = pending->Wait();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.output.size(), sizeof(ULONG));
    ULONG value;
    std::memcpy(&value, result.output.data(), sizeof(value));
    EXPECT_EQ(value, 0xfeedf00du);
    // Joining after Wait returns keeps held and the lambda's captures alive while the completer
    // runs.
    completer.Join();

    auto cancelled = process.DeviceIoControlAsync(handle, Code(0x903, METHOD_BUFFERED), {}, 4);
    // The test never completes this second request itself. Cancel invokes CancelHeld, which
    // completes it at once, so it is already done before Wait.
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_TRUE(cancelled->Done());
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
}

TEST_F(UserCallerTest, ThirtyTwoBitProcessIsToldApart) {
    std::vector<BOOLEAN> answers;
    TestDriver::Behave().deviceControl = [&](PDEVICE_OBJECT, PIRP irp) {
        answers.push_back(IoIs32bitProcess(irp));
        // Inside dispatch, a null IRP means the current thread's process, so each process yields
        // two equal answers: TRUE, TRUE for the 32-bit process and then FALSE, FALSE.
        answers.push_back(IoIs32bitProcess(nullptr));
        return Complete(irp, STATUS_SUCCESS, 0);
    };
    for (bool is32Bit : {true, false}) {
        host::UserProcess process(is32Bit);
        HANDLE handle = OpenPrivate(process);
        process.DeviceIoControl(handle, Code(0x904, METHOD_BUFFERED), {}, 0);
    }
    EXPECT_EQ(answers, (std::vector<BOOLEAN>{TRUE, TRUE, FALSE, FALSE}));
    EXPECT_FALSE(IoIs32bitProcess(nullptr)) << "the test thread is the system process";
}

// Each handler breaks exactly one IRP rule, and the verifier must report exactly one kIrp
// violation for it.
TEST_F(UserCallerTest, DispatchRoutinesThatBreakTheIrpRulesAreReported) {
    struct Case {
        const char* what;
        std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> handler;
    } cases[] = {
        {"pending without IoMarkIrpPending",
         [](PDEVICE_OBJECT, PIRP irp) {
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             // The request was already completed synchronously, yet the handler claims
             // STATUS_PENDING without having marked the IRP pending.
             return STATUS_PENDING;
         }},
        {"returning another status than the completion's",
         [](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_UNSUCCESSFUL, 0);
             // The value returned differs from the status the IRP was completed with.
             return STATUS_SUCCESS;
         }},
        {"completing twice",
         [](PDEVICE_OBJECT, PIRP irp) {
             Complete(irp, STATUS_SUCCESS, 0);
             // The second completion targets an IRP that has already been completed.
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             return STATUS_SUCCESS;
         }},
        {"marking pending but answering at once",
         [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             // The IRP is marked pending, but the handler returns the completion status instead of
             // STATUS_PENDING.
             return Complete(irp, STATUS_SUCCESS, 0);
         }},
    };
    host::UserProcess process;
    HANDLE handle = OpenPrivate(process);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDriver::Behave().deviceControl = c.handler;
        // The capture is created inside the loop, so each case's count starts at zero.
        host::VerifierCapture capture;
        process.DeviceIoControl(handle, Code(0x905, METHOD_BUFFERED), {}, 0);
        EXPECT_EQ(capture.Count(host::check::kIrp), 1u) << capture.Describe();
    }
}

} // namespace
