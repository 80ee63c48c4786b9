// System threads, work items, lookaside and interlocked singly linked lists.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <wdm.h>

#include <gtest/gtest.h>

namespace {

// Shared between a test and ThreadBody. The fields start at values the thread must overwrite
// (HIGH_LEVEL, -1), so a field left unchanged shows the thread never reached that step. go holds
// the thread until the test sets it.
struct ThreadContext {
    KEVENT go;
    KIRQL irql = HIGH_LEVEL;
    KPRIORITY oldPriority = -1;
    KPRIORITY priority = -1;
    int64_t endedAt = -1;
    bool terminateExplicitly = false;
};

// Records the IRQL and both priorities, blocks on go, then stamps the time it woke. With
// terminateExplicitly set it ends through PsTerminateSystemThread instead of returning, so the
// test covers both ways a thread can end.
void NTAPI ThreadBody(PVOID context) {
    auto* ctx = static_cast<ThreadContext*>(context);
    ctx->irql = KeGetCurrentIrql();
    // KeSetPriorityThread returns the priority the thread had before, which the test expects to be
    // 8.
    ctx->oldPriority = KeSetPriorityThread(KeGetCurrentThread(), 24);
    ctx->priority = KeQueryPriorityThread(KeGetCurrentThread());
    KeWaitForSingleObject(&ctx->go, Executive, KernelMode, FALSE, nullptr);
    ctx->endedAt = host::Clock::Now();
    if (ctx->terminateExplicitly) {
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
}

TEST(SystemThreads, RunAtPassiveLevelAndTheirObjectSignalsWhenTheyEnd) {
    // Whether the body returns or calls PsTerminateSystemThread, the thread object must signal and
    // the live count must drop back to zero.
    for (bool terminate : {false, true}) {
        ThreadContext ctx;
        ctx.terminateExplicitly = terminate;
        KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
        HANDLE handle = nullptr;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       ThreadBody, &ctx),
                  STATUS_SUCCESS);
        PVOID thread = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &thread, nullptr),
                  STATUS_SUCCESS);
        // Closing the handle at once is allowed because ObReferenceObjectByHandle took a reference
        // that keeps the thread object alive until ObDereferenceObject.
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        EXPECT_EQ(host::LiveSystemThreadCount(), 1u);

        LARGE_INTEGER timeout;
        // A negative value is a relative timeout, here 100 ms from now.
        timeout.QuadPart = -host::Milliseconds(100);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout),
                  STATUS_TIMEOUT)
            << "the thread still waits for its event";
        KeSetEvent(&ctx.go, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(thread);

        EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
        EXPECT_EQ(ctx.oldPriority, 8);
        EXPECT_EQ(ctx.priority, 24);
        // No clock time passes between setting go and the test seeing the thread end, so the
        // wake-up stamp equals the current time.
        EXPECT_EQ(ctx.endedAt, host::Clock::Now());
        EXPECT_EQ(host::LiveSystemThreadCount(), 0u) << (terminate ? "terminated" : "returned");
    }
}

TEST(SystemThreads, AHandleOfTheWrongTypeIsRefused) {
    ThreadContext ctx;
    // The event starts signalled, so ThreadBody passes its wait and ends without the test having
    // to set it.
    KeInitializeEvent(&ctx.go, NotificationEvent, TRUE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   ThreadBody, &ctx),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    // Asking for an event reference through a thread handle must fail and leave the output pointer
    // null.
    EXPECT_EQ(
        ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object, nullptr),
        STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    // The capture starts only after the valid calls, so the single bad-object report it counts can
    // only come from the second ZwClose.
    host::VerifierCapture capture;
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE) << "a closed handle stays closed";
    EXPECT_EQ(capture.Count(host::check::kBadObject), 1u);
}

TEST(WorkItems, RunOnAnotherThreadAtPassiveLevelWithTheirContext) {
    struct Work {
        KEVENT done;
        PDEVICE_OBJECT device = nullptr;
        KIRQL irql = HIGH_LEVEL;
        PKTHREAD thread = nullptr;
        static void NTAPI Run(PDEVICE_OBJECT device, PVOID context) {
            auto* work = static_cast<Work*>(context);
            work->device = device;
            work->irql = KeGetCurrentIrql();
            work->thread = KeGetCurrentThread();
            KeSetEvent(&work->done, IO_NO_INCREMENT, FALSE);
        }
    } work;
    KeInitializeEvent(&work.done, NotificationEvent, FALSE);
    DEVICE_OBJECT device{};
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    ASSERT_NE(item, nullptr);
    KIRQL old;
    // The item is queued at DISPATCH_LEVEL, yet its routine must still run at passive level on a
    // worker thread.
    KeRaiseIrql(DISPATCH_LEVEL, &old); // queued from a DPC, as drivers do
    IoQueueWorkItem(item, Work::Run, DelayedWorkQueue, &work);
    KeLowerIrql(old);
    KeWaitForSingleObject(&work.done, Executive, KernelMode, FALSE, nullptr);
    host::Clock::RunUntilQuiet();
    IoFreeWorkItem(item);
    EXPECT_EQ(work.device, &device);
    EXPECT_EQ(work.irql, PASSIVE_LEVEL);
    // The routine must not have run inline on the test's own thread.
    EXPECT_NE(work.thread, KeGetCurrentThread());
}

TEST(WorkItems, AForgottenWorkItemIsALeak) {
    DEVICE_OBJECT device{};
    // The report taken from this mark must name the work item's pool tag while the item is still
    // allocated.
    uint64_t mark = host::Pool::Mark();
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    EXPECT_NE(host::Pool::LeakReport(mark).find("tag 'IoWk'"), std::string::npos);
    IoFreeWorkItem(item);
}

// A lookaside allocate routine that counts its calls and forwards to the pool. It shows that a
// list given this routine allocates through it.
struct LookasideAllocator {
    static int allocations;
    static PVOID NTAPI Allocate(POOL_TYPE type, SIZE_T size, ULONG tag) {
        ++allocations;
        return ExAllocatePoolWithTag(type, size, tag);
    }
};
int LookasideAllocator::allocations = 0;

TEST(Lookaside, EntriesComeFromThePoolWithTheListTagOrTheCallersAllocator) {
    NPAGED_LOOKASIDE_LIST list;
    // Pool tags are multi-character literals whose bytes, stored little-endian, read 'Look', which
    // is the name Pool::Tag matches below.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, 'kooL', 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag("Look")), 2u);
    // Two 40-byte entries give 80 live bytes under the list's tag.
    EXPECT_EQ(host::Pool::LiveBytes(host::Pool::Tag("Look")), 80u);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);

    LookasideAllocator::allocations = 0;
    ExInitializeNPagedLookasideList(&list, LookasideAllocator::Allocate, nullptr, 0, 8, 'kooL', 0);
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    ExDeleteNPagedLookasideList(&list);
    // The single entry taken from the second list went through Allocate once. Freeing it and
    // deleting the list add no calls.
    EXPECT_EQ(LookasideAllocator::allocations, 1);
}

TEST(SList, PushAndPopAreLastInFirstOutWithDepth) {
    SLIST_HEADER head;
    InitializeSListHead(&head);
    SLIST_ENTRY entries[3];
    for (auto& entry : entries) {
        InterlockedPushEntrySList(&head, &entry);
    }
    EXPECT_EQ(ExQueryDepthSList(&head), 3);
    // The entries were pushed in order 0, 1, 2, so the pops return 2 and then 1. The flush returns
    // the remaining chain, headed by entries[0], and leaves the depth at zero.
    EXPECT_EQ(InterlockedPopEntrySList(&head), &entries[2]);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &entries[1]);
    EXPECT_EQ(InterlockedFlushSList(&head), &entries[0]);
    EXPECT_EQ(ExQueryDepthSList(&head), 0);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

} // namespace
