// MDLs for non-paged buffers and their mappings: in system space, or into the user
// process that sent the request, reachable from that process alone and removable only
// in it.
#include "UserProcessFixture.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostVerifier.h"

#include <ntifs.h>

#include <cstring>

namespace {

using iotest::TestDriver;
using namespace userprocess_test;

// kMap and kUnmap are the two control codes Dispatch tells apart; any request whose code is not
// kUnmap is handled as a map request.
const ULONG kMap = Code(0x910);
const ULONG kUnmap = Code(0x911);
const ULONG kTestTag = 'tseT';
// Two pages, so a mapping spans more than one page and the read near its end in the tests lands on
// the second page.
const ULONG kBufferBytes = 2 * PAGE_SIZE;

// A two-page non-paged buffer described by an MDL; requests map it into the caller or
// take the caller's mapping down.
struct SharedBuffer {
    PUCHAR data = nullptr;
    PMDL mdl = nullptr;

    // Builds the MDL over the whole buffer and fills every byte with 0x5A, the value the tests
    // read back through user views to show a view reaches this memory.
    SharedBuffer() {
        data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kBufferBytes, kTestTag));
        mdl = IoAllocateMdl(data, kBufferBytes, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        std::memset(data, 0x5A, kBufferBytes);
    }
    // Frees the MDL before the pool it describes; a test that swaps mdl for a new one leaves this
    // destructor freeing the replacement instead.
    ~SharedBuffer() {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(data, kTestTag);
    }

    // Runs in the context of the process that sent the request, so a UserMode mapping lands in
    // that process and an unmap acts on that process's address space. The first pointer-sized slot
    // of the system buffer carries the address in for kUnmap and out for kMap.
    NTSTATUS Dispatch(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PVOID* slot = static_cast<PVOID*>(irp->AssociatedIrp.SystemBuffer);
        if (stack->Parameters.DeviceIoControl.IoControlCode == kUnmap) {
            MmUnmapLockedPages(*slot, mdl);
            return Complete(irp, STATUS_SUCCESS);
        }
        // The whole two-page MDL is mapped as a cached, no-execute user view; a null result, as
        // when a mapping failure is injected, is answered with STATUS_INSUFFICIENT_RESOURCES and
        // no output.
        PVOID address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                     HighPagePriority | MdlMappingNoExecute);
        if (address == nullptr) {
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        *slot = address;
        // Only the most recent view and its process are kept, for UnmapOnCleanup; a second map
        // request overwrites them.
        lastView = address;
        viewProcess = PsGetCurrentProcess();
        // An information length of exactly one pointer is what Map requires before it accepts the
        // reply.
        return Complete(irp, STATUS_SUCCESS, sizeof(address));
    }

    PVOID lastView = nullptr;
    PEPROCESS viewProcess = nullptr;
};

// A test sets this to point the cleanup handler at its fixture's buffer and leaves it null
// otherwise, so the handler unmaps nothing; g_cleanupProcess records where the last cleanup ran.
SharedBuffer* g_cleanupBuffer = nullptr;
PEPROCESS g_cleanupProcess = nullptr;

// Cleanup runs in the process that closed its last handle: it takes that process's view
// down there, as a driver that maps into user mode must.
NTSTATUS NTAPI UnmapOnCleanup(PDEVICE_OBJECT, PIRP irp) {
    g_cleanupProcess = PsGetCurrentProcess();
    SharedBuffer* buffer = g_cleanupBuffer;
    // The view is unmapped only when cleanup runs in the process that owns it, because an unmap
    // from any other process is reported; lastView is then cleared so the same view is not
    // unmapped twice.
    if (buffer != nullptr && buffer->viewProcess == g_cleanupProcess && buffer->lastView) {
        MmUnmapLockedPages(buffer->lastView, buffer->mdl);
        buffer->lastView = nullptr;
    }
    return Complete(irp, STATUS_SUCCESS);
}

class MdlTest : public UserProcessTest {
protected:
    void SetUp() override {
        UserProcessTest::SetUp();
        // Every device-control request reaching the test driver goes to this fixture's buffer,
        // which already exists when SetUp runs because it is a member.
        TestDriver::Behave().deviceControl = [this](PDEVICE_OBJECT, PIRP irp) {
            return buffer.Dispatch(irp);
        };
    }
    void TearDown() override {
        // Clears any mapping failure a test armed but did not use, before the base fixture tears
        // down, so it cannot fail a mapping in the next test.
        host::FailUserMappings(0);
        UserProcessTest::TearDown();
    }

    // Maps the buffer into `process`; null when the driver could not.
    void* Map(host::UserProcess& process, HANDLE file) {
        // No input is sent and one pointer of output is asked for.
        host::IoctlResult result = Send(process, file, kMap, 0, sizeof(void*));
        // A reply of any other length counts as a failed mapping, as does any status other than
        // success.
        if (result.status != STATUS_SUCCESS || result.output.size() != sizeof(void*)) {
            return nullptr;
        }
        void* address = nullptr;
        // The address is copied out of the raw output bytes rather than read through a cast.
        std::memcpy(&address, result.output.data(), sizeof(address));
        return address;
    }
    void Unmap(host::UserProcess& process, HANDLE file, void* address) {
        // The view's address travels as the request's input, which Dispatch reads back from the
        // system buffer.
        EXPECT_EQ(Send(process, file, kUnmap, reinterpret_cast<ULONG64>(address)).status,
                  STATUS_SUCCESS);
    }

    SharedBuffer buffer;
};

TEST_F(MdlTest, AllocatedMdlDescribesTheBufferAndItsPages) {
    // Starting 100 bytes into the first page, one page of length runs 100 bytes into the second
    // page, so the MDL needs two page entries.
    PUCHAR unaligned = buffer.data + 100;
    PMDL mdl = IoAllocateMdl(unaligned, PAGE_SIZE, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // StartVa is the page base and ByteOffset the 100-byte offset within it; their sum gives back
    // the unaligned address.
    EXPECT_EQ(mdl->StartVa, PAGE_ALIGN(unaligned));
    EXPECT_EQ(mdl->ByteOffset, BYTE_OFFSET(unaligned));
    EXPECT_EQ(mdl->ByteCount, ULONG(PAGE_SIZE));
    EXPECT_EQ(size_t(mdl->Size), sizeof(MDL) + 2 * sizeof(ULONG_PTR))
        << "a page from an unaligned start spans two pages";
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    // For an MDL over non-paged pool, a kernel mapping is the buffer's own address, offset
    // included, not a new view.
    EXPECT_EQ(
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
        unaligned);
    IoFreeMdl(mdl);

    // A zero-length MDL is refused with null.
    EXPECT_EQ(IoAllocateMdl(buffer.data, 0, FALSE, FALSE, nullptr), nullptr);
    // Failing every allocation under this tag makes IoAllocateMdl answer null; the failures are
    // cleared at once so the rest of the test and the fixture's teardown allocate and free
    // normally.
    host::Pool::FailTag('lldM');
    EXPECT_EQ(IoAllocateMdl(buffer.data, 16, FALSE, FALSE, nullptr), nullptr)
        << "an MDL comes from the pool and can fail";
    host::Pool::ClearFailures();
}

TEST_F(MdlTest, UserMappingIsReachableOnlyFromTheProcessThatAskedForIt) {
    host::UserProcess owner;
    host::UserProcess neighbour;
    HANDLE ownerFile = Open(owner);
    Open(neighbour);
    void* view = Map(owner, ownerFile);
    ASSERT_NE(view, nullptr);

    ASSERT_EQ(owner.Views().size(), 1u);
    EXPECT_EQ(owner.Views()[0].address, view);
    // The view is a new user address, but it keeps the buffer's offset within the page, so each
    // byte sits at the same in-page position.
    EXPECT_NE(view, static_cast<void*>(buffer.data)) << "the process got the kernel's address";
    EXPECT_EQ(BYTE_OFFSET(view), BYTE_OFFSET(buffer.data));
    EXPECT_EQ(owner.Views()[0].length, size_t(kBufferBytes));
    EXPECT_TRUE(neighbour.Views().empty());

    UCHAR read[4] = {};
    // Reads the last four bytes of the view, on its second page, which still hold the fill value.
    ASSERT_TRUE(owner.ReadMemory(static_cast<PUCHAR>(view) + kBufferBytes - 4, read, 4));
    EXPECT_EQ(read[3], 0x5A) << "the view shows the kernel's buffer";
    const UCHAR written[2] = {1, 2};
    // Writing 1 and 2 at the view's start lands in the kernel buffer's bytes 0 and 1.
    ASSERT_TRUE(owner.WriteMemory(view, written, 2));
    EXPECT_EQ(buffer.data[1], 2) << "what the process writes, the kernel sees";

    EXPECT_FALSE(neighbour.ReadMemory(view, read, 1)) << "another process read the view";
    EXPECT_FALSE(neighbour.WriteMemory(view, written, 1));
    // A two-byte read starting at the view's last byte runs one byte past its end and fails as a
    // whole.
    EXPECT_FALSE(owner.ReadMemory(static_cast<PUCHAR>(view) + kBufferBytes - 1, read, 2))
        << "a read past the end of the view";

    Unmap(owner, ownerFile, view);
    EXPECT_TRUE(owner.Views().empty());
    // After the unmap the same address no longer reads, even from the owner.
    EXPECT_FALSE(owner.ReadMemory(view, read, 1)) << "the view outlived its unmapping";
}

TEST_F(MdlTest, ThirtyTwoBitProcessGetsItsViewBelowFourGigabytes) {
    // Passing true makes a 32-bit process, whose pointers can only reach views below 4 GB.
    host::UserProcess wow(true);
    HANDLE file = Open(wow);
    void* view = Map(wow, file);
    ASSERT_NE(view, nullptr);
    EXPECT_LT(reinterpret_cast<uintptr_t>(view), uintptr_t(1) << 32);
    UCHAR read = 0;
    ASSERT_TRUE(wow.ReadMemory(static_cast<PUCHAR>(view) + 10, &read, 1));
    EXPECT_EQ(read, 0x5A);
    // ViewData gives the kernel memory behind the view, which is the buffer's own address.
    EXPECT_EQ(wow.ViewData(view, kBufferBytes), static_cast<void*>(buffer.data));
    Unmap(wow, file, view);
}

TEST_F(MdlTest, UnmappingOutsideTheOwningProcessIsReportedAndKeepsTheView) {
    host::UserProcess owner;
    host::UserProcess neighbour;
    HANDLE ownerFile = Open(owner);
    HANDLE neighbourFile = Open(neighbour);
    void* view = Map(owner, ownerFile);
    ASSERT_NE(view, nullptr);
    {
        host::VerifierCapture capture;
        // The unmap request runs in the neighbour, which does not hold the view: it is reported
        // once under kUserMapping and the owner's view stays mapped.
        Unmap(neighbour, neighbourFile, view);
        EXPECT_EQ(capture.Count(host::check::kUserMapping), 1u) << capture.Describe();
        IoFreeMdl(nullptr); // harmless
    }
    EXPECT_EQ(owner.Views().size(), 1u);
    // The owner then takes its view down itself so the test ends with nothing mapped.
    Unmap(owner, ownerFile, view);
}

TEST_F(MdlTest, ExitingOrFreeingTheMdlWithAViewMappedIsReported) {
    host::VerifierCapture capture;
    {
        host::UserProcess owner;
        ASSERT_NE(Map(owner, Open(owner)), nullptr);
        PMDL mdl = buffer.mdl;
        // A fresh MDL replaces the mapped one so the fixture's destructor frees an unmapped MDL
        // and not the one freed here.
        buffer.mdl = IoAllocateMdl(buffer.data, kBufferBytes, FALSE, FALSE, nullptr);
        // Freeing an MDL while a user view of it is still mapped is reported once.
        IoFreeMdl(mdl); // still mapped into owner
        EXPECT_EQ(capture.Count(host::check::kUserMapping), 1u) << capture.Describe();
    }
    // Leaving the block ends the owner process with its view still mapped, reported a second time;
    // the capture sits outside the block to see both.
    EXPECT_EQ(capture.Count(host::check::kUserMapping), 2u)
        << "the process exited with the view mapped: " << capture.Describe();
}

TEST_F(MdlTest, CleanupRunsInTheExitingProcessAndCanTakeItsViewDown) {
    // Points the cleanup handler at this fixture's buffer and installs it in place of the driver's
    // own handler, which is put back after the block.
    g_cleanupBuffer = &buffer;
    PDRIVER_DISPATCH previous = driver->MajorFunction[IRP_MJ_CLEANUP];
    driver->MajorFunction[IRP_MJ_CLEANUP] = UnmapOnCleanup;
    host::VerifierCapture capture;
    PEPROCESS exited = nullptr;
    {
        host::UserProcess owner;
        exited = owner.Process();
        // The owner's only handle closes as it leaves the block, so cleanup runs in the owner and
        // takes down the view Dispatch recorded there.
        ASSERT_NE(Map(owner, Open(owner)), nullptr);
    }
    // Restored before the checks, so the rest of the test runs with the driver's own handler and
    // the cleanup handler sees no buffer.
    driver->MajorFunction[IRP_MJ_CLEANUP] = previous;
    g_cleanupBuffer = nullptr;
    EXPECT_EQ(g_cleanupProcess, exited) << "cleanup did not run in the closing process";
    EXPECT_EQ(buffer.lastView, nullptr);
    // No report means the view was gone before the process exited.
    EXPECT_EQ(capture.Count(host::check::kUserMapping), 0u) << capture.Describe();
}

TEST_F(MdlTest, ADuplicatedHandleIsCleanedUpWhereItsLastHandleCloses) {
    PDRIVER_DISPATCH previous = driver->MajorFunction[IRP_MJ_CLEANUP];
    driver->MajorFunction[IRP_MJ_CLEANUP] = UnmapOnCleanup;
    // g_cleanupBuffer stays null here, so the handler only records which process ran cleanup and
    // unmaps nothing.
    g_cleanupProcess = nullptr;
    host::UserProcess owner;
    host::UserProcess heir;
    HANDLE file = Open(owner);
    HANDLE inherited = owner.DuplicateHandle(file, heir);
    ASSERT_NE(inherited, nullptr);
    EXPECT_EQ(heir.FileObject(inherited), owner.FileObject(file));
    // Duplicating through owner fails because inherited is a handle in heir, not in owner.
    EXPECT_EQ(owner.DuplicateHandle(inherited, heir), nullptr) << "not the owner's handle";
    // Closing the owner's handle leaves heir's handle open on the same file object, so no cleanup
    // may run yet.
    EXPECT_EQ(owner.Close(file), STATUS_SUCCESS);
    EXPECT_EQ(g_cleanupProcess, nullptr) << "cleaned up while a handle remained";
    // The map request goes through heir's handle, so the view is made in heir and recorded by
    // Dispatch as lastView.
    EXPECT_EQ(Send(heir, inherited, kMap, 0, sizeof(void*)).status, STATUS_SUCCESS)
        << "the heir's handle no longer reaches the file";
    EXPECT_EQ(heir.Close(inherited), STATUS_SUCCESS);
    EXPECT_EQ(g_cleanupProcess, heir.Process()) << "cleanup did not run where the last handle went";
    driver->MajorFunction[IRP_MJ_CLEANUP] = previous;
    // The heir's view was taken down by nobody: the test does it in the heir's context.
    KAPC_STATE state;
    // The view can only be removed in heir's context, so the test thread attaches to heir for the
    // unmap.
    KeStackAttachProcess(heir.Process(), &state);
    MmUnmapLockedPages(buffer.lastView, buffer.mdl);
    KeUnstackDetachProcess(&state);
    EXPECT_TRUE(heir.Views().empty());
}

TEST_F(MdlTest, AThreadAttachedToAReferencedProcessActsForItUntilItDetaches) {
    host::UserProcess owner;
    host::UserProcess other;
    void* view = Map(owner, Open(owner));
    ASSERT_NE(view, nullptr);
    PEPROCESS process = owner.Process();
    // The extra reference holds the process object across the attachments; dropping it at the end
    // brings the count back to zero.
    ObReferenceObject(process);
    EXPECT_EQ(owner.KernelReferences(), 1);
    PEPROCESS system = PsGetCurrentProcess();
    {
        host::VerifierCapture capture;
        KAPC_STATE outer;
        KAPC_STATE inner;
        // Attachments stack: each call saves the context it replaces in its own KAPC_STATE.
        KeStackAttachProcess(process, &outer);
        EXPECT_EQ(PsGetCurrentProcess(), process);
        KeStackAttachProcess(other.Process(), &inner);
        EXPECT_EQ(PsGetCurrentProcess(), other.Process());
        // Detaching the outer state while the inner attachment is still active is out of order and
        // reported once under kProcessAttach; the host then treats the inner detach as returning
        // to owner.
        KeUnstackDetachProcess(&outer);
        EXPECT_EQ(capture.Count(host::check::kProcessAttach), 1u)
            << "an attachment ended before the one made after it: " << capture.Describe();
        KeUnstackDetachProcess(&inner);
        EXPECT_EQ(PsGetCurrentProcess(), process);
        // This unmap runs in owner, the view's process, so no kUserMapping report follows.
        MmUnmapLockedPages(view, buffer.mdl);
        EXPECT_EQ(capture.Count(host::check::kUserMapping), 0u) << capture.Describe();
        // The final outer detach is in order, adds no report and returns the thread to the system
        // process.
        KeUnstackDetachProcess(&outer);
        EXPECT_EQ(capture.Count(host::check::kProcessAttach), 1u) << capture.Describe();
    }
    EXPECT_EQ(PsGetCurrentProcess(), system);
    EXPECT_TRUE(owner.Views().empty());
    ObDereferenceObject(process);
    EXPECT_EQ(owner.KernelReferences(), 0);
}

TEST_F(MdlTest, AReferenceKeepsAProcessObjectPastItsExit) {
    PEPROCESS process = nullptr;
    HANDLE id = nullptr;
    {
        host::UserProcess exiting;
        process = exiting.Process();
        id = PsGetProcessId(process);
        // The reference taken before the process leaves its block keeps the object, and so its id,
        // readable after exit until it is released.
        ObReferenceObject(process);
    }
    EXPECT_EQ(PsGetProcessId(process), id);
    ObDereferenceObject(process);
}

TEST_F(MdlTest, MappingThatCannotBeMadeAnswersNull) {
    host::UserProcess owner;
    HANDLE file = Open(owner);
    // Arms exactly one user mapping failure: the next map fails and leaves no view, and the one
    // after succeeds.
    host::FailUserMappings(1);
    EXPECT_EQ(Map(owner, file), nullptr);
    EXPECT_TRUE(owner.Views().empty());
    void* view = Map(owner, file);
    ASSERT_NE(view, nullptr) << "only the next mapping was to fail";
    Unmap(owner, file, view);

    host::VerifierCapture capture;
    // Called directly on the test thread, whose process has no user space, the user-mode mapping
    // answers null and is reported once.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(buffer.mdl, UserMode, MmCached, nullptr, FALSE,
                                           NormalPagePriority),
              nullptr)
        << "the test thread is the system process: there is no user space to map into";
    EXPECT_EQ(capture.Count(host::check::kUserMapping), 1u);
}

} // namespace
