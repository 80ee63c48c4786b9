// Events, mutexes, semaphores, waits on several objects and waitable timers.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A negative QuadPart makes the timeout relative, in the clock's units that Milliseconds converts
// into.
LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER due;
    due.QuadPart = -host::Milliseconds(ms);
    return due;
}

NTSTATUS WaitMs(PVOID object, int64_t ms) {
    LARGE_INTEGER timeout = RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

// The clock is virtual here: time moves only through AdvanceMs or waits, so a 1000 ms timeout
// passes only when the test advances past it.
TEST(Events, SynchronizationEventReleasesOneWaiterAndResets) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    // Each thread adds 1 only if its wait ended with the signal rather than with the timeout.
    host::HostThread first([&] { woken += WaitMs(&event, 1000) == STATUS_SUCCESS; });
    host::HostThread second([&] { woken += WaitMs(&event, 1000) == STATUS_SUCCESS; });
    host::Clock::AdvanceMs(10);
    // KeSetEvent answers the previous state: 0, because the event was not signalled.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    host::Clock::AdvanceMs(10);
    EXPECT_EQ(woken.load(), 1);
    // After releasing one waiter, the synchronization event is unsignalled again, so the second
    // thread keeps waiting.
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the waiter consumed the signal";
    // 2000 ms passes the remaining waiter's 1000 ms timeout, so both Joins return.
    host::Clock::AdvanceMs(2000);
    first.Join();
    second.Join();
    EXPECT_EQ(woken.load(), 1) << "the other waiter timed out";
}

TEST(Events, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    host::HostThread first([&] { woken += WaitMs(&event, 1000) == STATUS_SUCCESS; });
    host::HostThread second([&] { woken += WaitMs(&event, 1000) == STATUS_SUCCESS; });
    host::Clock::AdvanceMs(10);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    first.Join();
    second.Join();
    EXPECT_EQ(woken.load(), 2);
    // The event is still signalled after releasing both waiters, so setting it again answers 1.
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1) << "previous state was signalled";
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Waits, WaitAnyAnswersTheIndexOfTheSignalledObject) {
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    // WaitAny answers STATUS_WAIT_0 plus the index of the signalled object: only events[2] is set,
    // so the result is STATUS_WAIT_0 + 2. With a null timeout it would wait without limit, but one
    // object is already signalled.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_WAIT_0 + 2);
}

TEST(Waits, WaitAllNeedsEveryObjectAndTimesOutOtherwise) {
    KEVENT a, b;
    // a starts signalled and b does not, so the first WaitAll lacks b.
    KeInitializeEvent(&a, SynchronizationEvent, TRUE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    PVOID objects[] = {&a, &b};
    LARGE_INTEGER timeout = RelativeMs(50);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout,
                                       nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1) << "a failed WaitAll consumes nothing";
    KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout,
                                       nullptr),
              STATUS_SUCCESS);
    // On success the synchronization event resets, while the notification event b stays set.
    EXPECT_EQ(KeReadStateEvent(&a), 0) << "WaitAll consumed the synchronization event";
}

TEST(Mutexes, OwnerMayAcquireRecursivelyAndOthersWaitForTheLastRelease) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The thread that owns the mutex acquires it again at once instead of blocking on itself.
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The state starts at 1 when free and drops by one per acquisition: 1, then 0, then -1.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    std::atomic<int64_t> acquiredAt{-1};
    host::HostThread other([&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        // Records the clock time at which the other thread finally gets the mutex.
        acquiredAt = host::Clock::Now();
        KeReleaseMutex(&mutex, FALSE);
    });
    host::Clock::AdvanceMs(10);
    KeReleaseMutex(&mutex, FALSE);
    host::Clock::AdvanceMs(10);
    // The first release only brings the state back to 0; the owner still holds the mutex.
    EXPECT_EQ(acquiredAt.load(), -1) << "one release of two leaves the mutex held";
    int64_t releasedAt = host::Clock::Now();
    KeReleaseMutex(&mutex, FALSE);
    other.Join();
    // Nothing advances the clock between the last release and the handover, so the other thread
    // gets the mutex at the same clock time.
    EXPECT_EQ(acquiredAt.load(), releasedAt);
    // After the other thread's own release, the mutex is free again with state 1.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Mutexes, PollingAHeldMutexTimesOutAtOnce) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    // STATUS_PENDING is no answer a finished wait gives, so it also tells whether the wait ran at
    // all.
    NTSTATUS seen = STATUS_PENDING;
    int64_t start = host::Clock::Now();
    host::HostThread other([&] {
        LARGE_INTEGER poll;
        // A zero timeout is a poll: it answers at once instead of waiting.
        poll.QuadPart = 0;
        seen = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
    });
    other.Join();
    EXPECT_EQ(seen, STATUS_TIMEOUT);
    // The poll took no clock time at all.
    EXPECT_EQ(host::Clock::Now(), start);
    KeReleaseMutex(&mutex, FALSE);
}

TEST(Semaphores, CountLimitsTheWaitersThatPass) {
    KSEMAPHORE semaphore;
    // The count starts at 2 with a limit of 5.
    KeInitializeSemaphore(&semaphore, 2, 5);
    EXPECT_EQ(WaitMs(&semaphore, 10), STATUS_SUCCESS);
    EXPECT_EQ(WaitMs(&semaphore, 10), STATUS_SUCCESS);
    // Two waits took the count to 0, so the third times out after its 10 ms.
    EXPECT_EQ(WaitMs(&semaphore, 10), STATUS_TIMEOUT);
    // KeReleaseSemaphore answers the previous count, 0; adding 3 gives 3, within the limit of 5.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
}

TEST(Timers, WaitOnATimerEndsAtItsDueTime) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    int64_t start = host::Clock::Now();
    KeSetTimer(&timer, RelativeMs(70), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The wait ends exactly at the due time, because the virtual clock jumps straight to it.
    EXPECT_EQ(host::Clock::Now() - start, host::Milliseconds(70));
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "a synchronization timer resets when a wait takes it";
    // KeSetTimer answers FALSE when the timer was not already queued; the wait took the expired
    // timer, so it was not.
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(10), nullptr) == FALSE);
    EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(10), nullptr))
        << "re-setting a set timer answers TRUE";
    // Cancels the timer set just above, so it does not stay queued after the KTIMER on the stack
    // is gone.
    KeCancelTimer(&timer);
}

TEST(Dpcs, ADpcQueuesOnceUntilItRunsAndCanBeRemoved) {
    struct Counter {
        KDPC dpc;
        int runs = 0;
        PVOID argument = nullptr;
        static void NTAPI Run(PKDPC, PVOID context, PVOID argument1, PVOID) {
            auto* counter = static_cast<Counter*>(context);
            ++counter->runs;
            // Keeps argument1, which shows which insertion's arguments the run saw.
            counter->argument = argument1;
        }
    } counter;
    KeInitializeDpc(&counter.dpc, Counter::Run, &counter);
    int marker = 0;
    // Queued at DISPATCH_LEVEL, a DPC waits until this thread drops below it.
    KIRQL old;
    // At DISPATCH_LEVEL, DPCs this thread queues are held and cannot run yet.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&counter.dpc, nullptr, nullptr));
    // The second insertion fails while the first is queued, and its &marker argument is not used.
    EXPECT_FALSE(KeInsertQueueDpc(&counter.dpc, &marker, nullptr)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&counter.dpc));
    // A DPC that is not queued cannot be removed, so the second removal answers FALSE.
    EXPECT_FALSE(KeRemoveQueueDpc(&counter.dpc));
    // Queued again, this time with &marker, which the run is expected to receive.
    EXPECT_TRUE(KeInsertQueueDpc(&counter.dpc, &marker, nullptr));
    EXPECT_EQ(counter.runs, 0);
    KeLowerIrql(old);
    KeFlushQueuedDpcs();
    // Three successful insertions, one of them removed, still give a single run.
    EXPECT_EQ(counter.runs, 1);
    EXPECT_EQ(counter.argument, &marker);
}

// A DPC queued by a thread at DISPATCH_LEVEL waits for that thread to drop below it, as
// on its own processor, but it is queued for every other thread all the same: another
// thread may remove it, and a flush from another thread waits until it has run.
TEST(Dpcs, ADpcAnotherThreadHoldsAtDispatchLevelIsQueuedForEveryThread) {
    struct Counter {
        KDPC dpc;
        int runs = 0;
        static void NTAPI Run(PKDPC, PVOID context, PVOID, PVOID) {
            ++static_cast<Counter*>(context)->runs;
        }
    } removed, flushed;
    KeInitializeDpc(&removed.dpc, Counter::Run, &removed);
    KeInitializeDpc(&flushed.dpc, Counter::Run, &flushed);
    std::atomic<int> step{0};
    std::thread holder([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_TRUE(KeInsertQueueDpc(&removed.dpc, nullptr, nullptr));
        EXPECT_TRUE(KeInsertQueueDpc(&flushed.dpc, nullptr, nullptr));
        // step 1 means both DPCs are queued while holder stays at DISPATCH_LEVEL; step 2 means the
        // main thread has removed one and is about to flush.
        step.store(1);
        while (step.load() != 2) {
            std::this_thread::yield();
        }
        // Gives the flush time to begin; it must wait however long this takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Lowering the IRQL here is what lets the held DPC run, and so lets the main thread's
        // flush return.
        KeLowerIrql(old);
    });
    while (step.load() != 1) {
        std::this_thread::yield();
    }
    // The main thread removes a DPC that the other thread queued and still holds.
    EXPECT_TRUE(KeRemoveQueueDpc(&removed.dpc)) << "a DPC another thread holds is not queued";
    step.store(2);
    // This flush must block until holder lowers its IRQL and the flushed DPC has run.
    KeFlushQueuedDpcs();
    EXPECT_EQ(flushed.runs, 1) << "the flush ended before a held DPC ran";
    holder.join();
    // A second flush after the join checks that the removed DPC never ran later.
    KeFlushQueuedDpcs();
    EXPECT_EQ(removed.runs, 0) << "a removed DPC ran";
    EXPECT_EQ(flushed.runs, 1);
}

TEST(RealTime, TimersFollowTheWallClock) {
    // In real mode Now follows the wall clock, so the wait takes at least 20 ms but not an exact
    // amount.
    host::Clock::SetMode(host::ClockMode::Real);
    KTIMER timer;
    KeInitializeTimer(&timer);
    int64_t start = host::Clock::Now();
    KeSetTimer(&timer, RelativeMs(20), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_GE(host::Clock::Now() - start, host::Milliseconds(20));
    // Back to the virtual clock for the other tests; EXPECT failures do not return early, so this
    // line is always reached.
    host::Clock::SetMode(host::ClockMode::Virtual);
}

} // namespace
