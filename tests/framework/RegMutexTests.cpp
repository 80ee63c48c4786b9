// CRegMutex: ownership across threads, recursion by the holder, the layout of its
// operation table and which operations are pageable.
#include "framework/RegMutex.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Holds a mutex on a host thread from Hold() until Release(), with a KEVENT handshake
// each way so the test knows when the other thread owns it.
class OtherThreadHolder {
public:
    // Both events are notification events, so once set they stay signaled and a waiter that
    // arrives late still passes.
    explicit OtherThreadHolder(CRegMutex& mutex) : m_mutex(mutex) {
        KeInitializeEvent(&m_held, NotificationEvent, FALSE);
        KeInitializeEvent(&m_release, NotificationEvent, FALSE);
    }
    // Calling Release from the destructor joins the thread even when an ASSERT ends the test
    // early; otherwise the thread would keep the mutex and wait on m_release forever.
    ~OtherThreadHolder() { Release(); }

    void Hold() {
        // The thread records Lock's result, signals m_held, holds the mutex until m_release is
        // set, and then unlocks on its own thread, the one that owns the mutex.
        m_thread = std::make_unique<host::HostThread>([this] {
            m_lockResult = m_mutex.Lock();
            KeSetEvent(&m_held, 0, FALSE);
            KeWaitForSingleObject(&m_release, Executive, KernelMode, FALSE, nullptr);
            m_mutex.Unlock();
        });
        // Waiting on m_held means that when Hold returns, the other thread owns the mutex and
        // m_lockResult is already written.
        KeWaitForSingleObject(&m_held, Executive, KernelMode, FALSE, nullptr);
    }

    void Release() {
        // The null check makes a second Release do nothing, for example the destructor's call
        // after an explicit Release.
        if (m_thread) {
            KeSetEvent(&m_release, 0, FALSE);
            m_thread->Join();
            m_thread.reset();
        }
    }

    BOOLEAN LockResult() const { return m_lockResult; }

private:
    CRegMutex& m_mutex;
    KEVENT m_held;
    KEVENT m_release;
    BOOLEAN m_lockResult = FALSE;
    std::unique_ptr<host::HostThread> m_thread;
};

// Whether another thread could take the mutex at this moment.
bool FreeForOtherThreads(CRegMutex& mutex) {
    BOOLEAN taken = FALSE;
    // The probe runs on its own thread because the mutex lets its holder lock again, so a TryLock
    // from the calling thread would succeed while it holds the mutex and prove nothing.
    host::HostThread probe([&] {
        taken = mutex.TryLock();
        if (taken) {
            // The probe releases whatever it took, so the check leaves the mutex as it found it.
            mutex.TryUnlock();
        }
    });
    probe.Join();
    return taken != FALSE;
}

TEST(RegMutex, LockAndUnlockAnswerTrueAndReleaseTheMutex) {
    CRegMutex mutex;
    EXPECT_TRUE(FreeForOtherThreads(mutex));
    EXPECT_TRUE(mutex.Lock());
    EXPECT_FALSE(FreeForOtherThreads(mutex)) << "Lock did not take the mutex";
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(FreeForOtherThreads(mutex)) << "Unlock did not release the mutex";
}

TEST(RegMutex, TryLockOnAMutexHeldByAnotherThreadAnswersFalseAtOnce) {
    CRegMutex mutex;
    OtherThreadHolder holder(mutex);
    holder.Hold();
    ASSERT_TRUE(holder.LockResult());

    const int64_t before = host::Clock::Now();
    EXPECT_FALSE(mutex.TryLock());
    // Equal clock readings show that TryLock answered without waiting for the holder.
    EXPECT_EQ(host::Clock::Now(), before) << "TryLock waited instead of answering at once";

    holder.Release();
    EXPECT_TRUE(mutex.TryLock()) << "TryLock failed on a free mutex";
    EXPECT_TRUE(mutex.TryUnlock());
    EXPECT_TRUE(FreeForOtherThreads(mutex));
}

TEST(RegMutex, LockWaitsUntilTheOtherHolderReleases) {
    CRegMutex mutex;
    KEVENT held;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    host::HostThread holder([&] {
        mutex.Lock();
        KeSetEvent(&held, 0, FALSE);
        LARGE_INTEGER delay;
        // A negative interval is relative, so the holder keeps the mutex for at least 10 ms after
        // signaling held.
        delay.QuadPart = -host::Milliseconds(10);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        mutex.Unlock();
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);

    const int64_t before = host::Clock::Now();
    EXPECT_TRUE(mutex.Lock());
    // Lock can only return once the holder unlocks, so at least 10 ms must pass between the two
    // readings.
    EXPECT_GE(host::Clock::Now() - before, host::Milliseconds(10))
        << "Lock returned before the holder released the mutex";
    EXPECT_TRUE(mutex.Unlock());
    holder.Join();
}

TEST(RegMutex, TheHolderMayLockAgainAndMustUnlockAsOften) {
    CRegMutex mutex;
    ASSERT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.Lock()) << "a recursive Lock by the holder must not block";
    EXPECT_TRUE(mutex.TryLock()) << "a TryLock by the holder must succeed";

    // After Lock, Lock and TryLock, the holder has taken the mutex three times; TryUnlock and one
    // Unlock bring that down to one, so the mutex stays held until the last Unlock.
    EXPECT_TRUE(mutex.TryUnlock());
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_FALSE(FreeForOtherThreads(mutex)) << "released before the last Unlock";
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(FreeForOtherThreads(mutex));
}

// Owners call through the table by slot; the order is Lock, reserved, Unlock, reserved,
// TryLock, TryUnlock.
TEST(RegMutex, OperationTableHasTheSixSlotsInOrder) {
    using Slot = BOOLEAN (*)(CRegMutex*);
    CRegMutex mutex;
    // Reads the object's first pointer-sized word as the table's address; each slot is called with
    // the mutex as its only argument.
    Slot* table = *reinterpret_cast<Slot**>(&mutex);

    // The reserved slots are tried first, while the mutex is free, so FreeForOtherThreads can show
    // that they did not take it.
    EXPECT_FALSE(table[1](&mutex)) << "slot 2 is reserved and answers FALSE";
    EXPECT_FALSE(table[3](&mutex)) << "slot 4 is reserved and answers FALSE";
    EXPECT_TRUE(FreeForOtherThreads(mutex)) << "a reserved slot touched the mutex";

    // The remaining slots run in order, and each check depends on the state the previous slot
    // left: slot 1 takes, slot 3 releases, slot 5 takes and slot 6 releases.
    EXPECT_TRUE(table[0](&mutex));
    EXPECT_FALSE(FreeForOtherThreads(mutex)) << "slot 1 is not Lock";
    EXPECT_TRUE(table[2](&mutex));
    EXPECT_TRUE(FreeForOtherThreads(mutex)) << "slot 3 is not Unlock";
    EXPECT_TRUE(table[4](&mutex));
    EXPECT_FALSE(FreeForOtherThreads(mutex)) << "slot 5 is not TryLock";
    EXPECT_TRUE(table[5](&mutex));
    EXPECT_TRUE(FreeForOtherThreads(mutex)) << "slot 6 is not TryUnlock";
}

TEST(RegMutex, LockAndUnlockArePageableAndTheTryOperationsAreNot) {
    CRegMutex mutex;
    host::VerifierCapture capture;
    KIRQL oldIrql;
    // At DISPATCH_LEVEL a pageable operation raises a paged-code report, while the try operations
    // must raise none.
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    mutex.TryLock();
    mutex.TryUnlock();
    EXPECT_EQ(capture.Count(host::check::kPagedCode), 0u) << capture.Describe();
    mutex.Lock();
    mutex.Unlock();
    KeLowerIrql(oldIrql);
    // Two reports in total are expected across the Lock and Unlock calls.
    EXPECT_EQ(capture.Count(host::check::kPagedCode), 2u) << capture.Describe();
}

} // namespace
