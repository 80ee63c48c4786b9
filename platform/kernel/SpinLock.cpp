// Spin locks: real locks between host threads, with the IRQL rules checked.
#include "LockOrder.h"
#include "Scheduler.h"
#include "host/HostVerifier.h"

#include <sched.h>

#include <cstdlib>

namespace {

// The lock word holds the owning host thread's pointer, and zero means free. Spin stores this
// value, Unspin compares against it, and the recursion check looks for it.
ULONG_PTR Owner() {
    return reinterpret_cast<ULONG_PTR>(host::sched::CurrentThread());
}

void Spin(PKSPIN_LOCK lock) {
    ULONG_PTR self = Owner();
    // A thread that already holds the lock would spin on itself forever. So a lock word equal to
    // the caller's own owner value is reported as recursion before any waiting starts.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
        host::Verifier::Failf(host::check::kSpinLockRecursion, "spin lock %p",
                              static_cast<void*>(lock));
        // The platform deadlocks here; stopping is the only honest answer.
        std::abort();
    }
    // Each attempt swaps the word from zero to the owner value. Acquire ordering on success makes
    // the previous holder's writes visible. A failed attempt leaves the word unchanged and loops.
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            host::lockorder::Acquired(lock, "spin lock");
            return;
        }
        // Attempts 0 through 64 spin hot. From the 66th failure on, each failed attempt yields the
        // host CPU, so a holder scheduled on the same core can run and release.
        if (spins > 64) {
            sched_yield();
        }
    }
}

// The lock is released only by swapping the caller's own owner value back to zero. On failure,
// expected holds the actual lock word, which the report prints; that is zero when nobody held it.
void Unspin(PKSPIN_LOCK lock, const char* routine) {
    host::lockorder::Released(lock);
    ULONG_PTR self = Owner();
    ULONG_PTR expected = self;
    if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED)) {
        host::Verifier::Failf(host::check::kSpinLockNotHeld, "%s on spin lock %p held by %p",
                              routine, static_cast<void*>(lock), reinterpret_cast<void*>(expected));
    }
}

// With atMost the current IRQL may be at or below required; otherwise it must equal it. For
// example, KeAcquireSpinLockRaiseToDpc at PASSIVE_LEVEL passes, while KeAcquireSpinLockAtDpcLevel
// at PASSIVE_LEVEL is reported.
void RequireIrql(KIRQL required, bool atMost, const char* routine, PKSPIN_LOCK lock) {
    KIRQL irql = KeGetCurrentIrql();
    if (atMost ? irql > required : irql != required) {
        host::Verifier::Failf(host::check::kSpinLockIrql, "%s on spin lock %p at IRQL %d", routine,
                              static_cast<void*>(lock), irql);
    }
}

} // namespace

EXTERN_C void NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

EXTERN_C KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    RequireIrql(DISPATCH_LEVEL, true, "KeAcquireSpinLock", SpinLock);
    // IRQL is raised before spinning so the lock is never held below DISPATCH_LEVEL. The previous
    // level is returned for the caller to hand back to KeReleaseSpinLock.
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    Spin(SpinLock);
    return old;
}

EXTERN_C void NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    RequireIrql(DISPATCH_LEVEL, false, "KeReleaseSpinLock", SpinLock);
    // The lock is released before the IRQL is lowered, so no code runs below DISPATCH_LEVEL while
    // it is held.
    Unspin(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

EXTERN_C void NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireIrql(DISPATCH_LEVEL, false, "KeAcquireSpinLockAtDpcLevel", SpinLock);
    Spin(SpinLock);
}

EXTERN_C void NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireIrql(DISPATCH_LEVEL, false, "KeReleaseSpinLockFromDpcLevel", SpinLock);
    Unspin(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

EXTERN_C BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    RequireIrql(DISPATCH_LEVEL, false, "KeTryToAcquireSpinLockAtDpcLevel", SpinLock);
    ULONG_PTR expected = 0;
    // This is a single attempt with no spinning and no recursion check. A lock the caller itself
    // already holds just returns FALSE.
    if (!__atomic_compare_exchange_n(SpinLock, &expected, Owner(), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return FALSE;
    }
    host::lockorder::Held(SpinLock);
    return TRUE;
}

EXTERN_C void NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock,
                                                   PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireIrql(DISPATCH_LEVEL, true, "KeAcquireInStackQueuedSpinLock", SpinLock);
    // The handle records the lock and old IRQL so the release needs only the handle. The lock
    // itself is still the plain owner word that Spin uses.
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = KfRaiseIrql(DISPATCH_LEVEL);
    Spin(SpinLock);
}

EXTERN_C void NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireIrql(DISPATCH_LEVEL, false, "KeReleaseInStackQueuedSpinLock",
                LockHandle->LockQueue.Lock);
    Unspin(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock");
    KeLowerIrql(LockHandle->OldIrql);
}

EXTERN_C void NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                             PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireIrql(DISPATCH_LEVEL, false, "KeAcquireInStackQueuedSpinLockAtDpcLevel", SpinLock);
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    // At DPC level there is no IRQL to restore. OldIrql just records DISPATCH_LEVEL, and the
    // FromDpcLevel release never reads it.
    LockHandle->OldIrql = DISPATCH_LEVEL;
    Spin(SpinLock);
}

EXTERN_C void NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    RequireIrql(DISPATCH_LEVEL, false, "KeReleaseInStackQueuedSpinLockFromDpcLevel",
                LockHandle->LockQueue.Lock);
    Unspin(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}
