// Each verifier check fires on the kernel rule it guards, and only then.
#include "kernel/LockOrder.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

void PageableRoutine() {
    PAGED_CODE();
}

struct AtIrql {
    explicit AtIrql(KIRQL irql) { KeRaiseIrql(irql, &old); }
    ~AtIrql() { KeLowerIrql(old); }
    KIRQL old;
};

struct CheckCase {
    const char* name;
    const char* check;
    std::function<void()> breakRule;
    std::function<void()> keepRule;
};

TEST(Verifier, EachCheckFiresOnItsRuleAndNotOnTheLegalForm) {
    static KEVENT signalled;
    KeInitializeEvent(&signalled, NotificationEvent, TRUE);
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);

    const CheckCase cases[] = {
        {"PAGED_CODE", host::check::kPagedCode,
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             PageableRoutine();
         },
         [] {
             AtIrql apc(APC_LEVEL);
             PageableRoutine();
         }},
        {"wait at DISPATCH_LEVEL", host::check::kWaitAtDispatch,
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             LARGE_INTEGER timeout;
             timeout.QuadPart = -10000;
             KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, &timeout);
         },
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             LARGE_INTEGER poll;
             poll.QuadPart = 0;
             KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, &poll);
         }},
        {"paged pool at DISPATCH_LEVEL", host::check::kPagedPoolAtDispatch,
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             ExFreePool(ExAllocatePoolWithTag(PagedPool, 8, 'tseT'));
         },
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'tseT'));
         }},
        {"spin lock released at the wrong IRQL", host::check::kSpinLockIrql,
         [] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeLowerIrql(PASSIVE_LEVEL);
             KeReleaseSpinLock(&lock, old);
         },
         [] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeReleaseSpinLock(&lock, old);
         }},
        {"spin lock taken at DPC level from PASSIVE_LEVEL", host::check::kSpinLockIrql,
         [] {
             KeAcquireSpinLockAtDpcLevel(&lock);
             AtIrql dispatch(DISPATCH_LEVEL);
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         [] {
             AtIrql dispatch(DISPATCH_LEVEL);
             KLOCK_QUEUE_HANDLE handle;
             KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
             KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
         }},
        {"mutex released by another thread", host::check::kMutexOwner,
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
             host::HostThread other([&] { KeReleaseMutex(&mutex, FALSE); });
             other.Join();
             KeReleaseMutex(&mutex, FALSE);
         },
         [] {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
             KeReleaseMutex(&mutex, FALSE);
         }},
    };
    for (const auto& c : cases) {
        {
            host::VerifierCapture capture;
            c.breakRule();
            EXPECT_EQ(capture.Count(c.check), 1u) << c.name << ": " << capture.Describe();
            EXPECT_EQ(capture.Failures().size(), 1u) << c.name << ": " << capture.Describe();
        }
        {
            host::VerifierCapture capture;
            c.keepRule();
            EXPECT_TRUE(capture.Failures().empty())
                << c.name << " legal form: " << capture.Describe();
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.name;
    }
}

TEST(Verifier, UncapturedFailuresAreHandedToTheTestMain) {
    host::Verifier::Fail(host::check::kHostMisuse, "deliberate");
    auto failures = host::Verifier::TakeFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].check, host::check::kHostMisuse);
    EXPECT_EQ(failures[0].message, "deliberate");
    EXPECT_TRUE(host::Verifier::TakeFailures().empty());
}

TEST(Verifier, IrqlIsPerThreadAndRaisingDownwardIsReported) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL seenByOther = HIGH_LEVEL;
    host::HostThread other([&] { seenByOther = KeGetCurrentIrql(); });
    {
        host::VerifierCapture capture;
        KIRQL ignored;
        KeRaiseIrql(APC_LEVEL, &ignored);
        EXPECT_EQ(capture.Count(host::check::kIrqlChange), 1u);
    }
    KeLowerIrql(old);
    other.Join();
    EXPECT_EQ(seenByOther, PASSIVE_LEVEL);
}

} // namespace

namespace {

void TakeInOrder(PKSPIN_LOCK first, PKSPIN_LOCK second) {
    KIRQL old;
    KeAcquireSpinLock(first, &old);
    KeAcquireSpinLockAtDpcLevel(second);
    KeReleaseSpinLockFromDpcLevel(second);
    KeReleaseSpinLock(first, old);
}

TEST(LockOrder, TakingTwoLocksInBothOrdersIsReportedOnce) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    host::VerifierCapture capture;
    TakeInOrder(&a, &b);
    TakeInOrder(&a, &b);
    EXPECT_TRUE(capture.Failures().empty()) << "one order, however often, is fine";
    TakeInOrder(&b, &a);
    EXPECT_EQ(capture.Count(host::check::kLockOrder), 1u) << capture.Describe();

    // A mutex held around a spin lock, then the spin lock around a poll of the mutex:
    // a poll cannot deadlock, so only real waits count.
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    TakeInOrder(&a, &b);
    KeReleaseMutex(&mutex, FALSE);
    KIRQL old;
    KeAcquireSpinLock(&a, &old);
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    KeReleaseMutex(&mutex, FALSE);
    KeReleaseSpinLock(&a, old);
    EXPECT_EQ(capture.Count(host::check::kLockOrder), 1u) << capture.Describe();
}

// A thread takes the same locks under each other over and over without asking the graph
// again; what it learned must go when the graph forgets, or the reverse taken afterwards
// by another thread would pass unseen.
TEST(LockOrder, APairTakenBeforeTheOrdersWereForgottenIsCheckedAgain) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    host::VerifierCapture capture;
    TakeInOrder(&a, &b);
    TakeInOrder(&a, &b);
    host::Verifier::ForgetLockOrders();
    host::HostThread other([&] { TakeInOrder(&b, &a); });
    other.Join();
    EXPECT_TRUE(capture.Failures().empty()) << capture.Describe();
    TakeInOrder(&a, &b);
    EXPECT_EQ(capture.Count(host::check::kLockOrder), 1u) << capture.Describe();
}

void WaitFor(KMUTEX* mutex) {
    EXPECT_EQ(KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

// Mutexes initialised with a level are in that order from the start: the first path that
// waits for one while holding one of a higher level is reported, before any path has taken
// them the other way. Level 0 stands in no order; a poll cannot deadlock.
TEST(LockOrder, AMutexWaitedForBelowTheLevelOfOneHeldIsReportedTheFirstTime) {
    KMUTEX low, high, unordered;
    KeInitializeMutex(&low, 2);
    KeInitializeMutex(&high, 6);
    KeInitializeMutex(&unordered, 0);
    host::VerifierCapture capture;

    WaitFor(&low);
    WaitFor(&high);
    WaitFor(&low); // a recursive acquisition is no new order
    KeReleaseMutex(&low, FALSE);
    KeReleaseMutex(&high, FALSE);
    KeReleaseMutex(&low, FALSE);
    WaitFor(&high);
    WaitFor(&unordered);
    KeReleaseMutex(&unordered, FALSE);
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&low, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    KeReleaseMutex(&low, FALSE);
    KeReleaseMutex(&high, FALSE);
    EXPECT_TRUE(capture.Failures().empty()) << capture.Describe();

    // Only the levels know this order: nothing learned remains.
    host::Verifier::ForgetLockOrders();
    WaitFor(&unordered);
    WaitFor(&high);
    WaitFor(&low);
    KeReleaseMutex(&low, FALSE);
    KeReleaseMutex(&high, FALSE);
    KeReleaseMutex(&unordered, FALSE);
    ASSERT_EQ(capture.Count(host::check::kLockOrder), 1u) << capture.Describe();
    EXPECT_NE(capture.Failures()[0].message.find("of level 2 taken while holding"),
              std::string::npos)
        << capture.Describe();
}

TEST(LockOrder, AMutexInitialisedAgainTakesItsNewLevel) {
    KMUTEX first, second;
    KeInitializeMutex(&first, 5);
    KeInitializeMutex(&second, 3);
    // The same memory as a mutex of no order.
    KeInitializeMutex(&first, 0);
    host::VerifierCapture capture;
    WaitFor(&first);
    WaitFor(&second);
    KeReleaseMutex(&second, FALSE);
    KeReleaseMutex(&first, FALSE);
    EXPECT_TRUE(capture.Failures().empty()) << capture.Describe();
}

// A thread that found a pair clean takes it again unchecked; a level given anew must end
// that, or the mutex, now below the one held, would pass for as long as the pair is known.
TEST(LockOrder, AMutexInitialisedAgainBelowAHeldLevelIsReportedThoughItsPairWasClean) {
    KMUTEX held, taken;
    KeInitializeMutex(&held, 5);
    KeInitializeMutex(&taken, 8);
    host::VerifierCapture capture;
    for (int round = 0; round < 2; ++round) {
        WaitFor(&held);
        WaitFor(&taken);
        KeReleaseMutex(&taken, FALSE);
        KeReleaseMutex(&held, FALSE);
    }
    EXPECT_TRUE(capture.Failures().empty()) << capture.Describe();
    KeInitializeMutex(&taken, 2);
    WaitFor(&held);
    WaitFor(&taken);
    KeReleaseMutex(&taken, FALSE);
    KeReleaseMutex(&held, FALSE);
    ASSERT_EQ(capture.Count(host::check::kLockOrder), 1u) << capture.Describe();
    EXPECT_NE(capture.Failures()[0].message.find("of level 2 taken while holding"),
              std::string::npos)
        << capture.Describe();
}

// A lock freed and its memory given to a new lock: neither the graph's orders of the old
// lock nor the pairs a thread found clean with it may stand for the new one. The pool
// need not give an address back soon, so the free is the pool's own call on the range.
TEST(LockOrder, ALockAtTheAddressOfAFreedOneIsCheckedAfresh) {
    KSPIN_LOCK outer, memory;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&memory);
    host::VerifierCapture capture;
    TakeInOrder(&outer, &memory);
    TakeInOrder(&outer, &memory);
    host::lockorder::ForgetRange(&memory, &memory + 1);
    KeInitializeSpinLock(&memory); // another lock now
    TakeInOrder(&memory, &outer);
    EXPECT_TRUE(capture.Failures().empty()) << "the freed lock's order went with it\n"
                                            << capture.Describe();
    TakeInOrder(&outer, &memory);
    EXPECT_EQ(capture.Count(host::check::kLockOrder), 1u)
        << "the new lock's own order, taken the other way\n"
        << capture.Describe();
}

TEST(LockOrder, FreedMemoryTakesItsLocksOrdersWithIt) {
    host::VerifierCapture capture;
    for (int round = 0; round < 2; ++round) {
        // The same pool addresses may come back with the locks swapped.
        auto* locks = static_cast<KSPIN_LOCK*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, 2 * sizeof(KSPIN_LOCK), 'kcoL'));
        ASSERT_NE(locks, nullptr);
        KeInitializeSpinLock(&locks[0]);
        KeInitializeSpinLock(&locks[1]);
        TakeInOrder(&locks[round], &locks[1 - round]);
        ExFreePool(locks);
    }
    EXPECT_TRUE(capture.Failures().empty()) << capture.Describe();
}

} // namespace
