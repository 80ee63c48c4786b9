// Events, mutexes, semaphores, waits, timers and DPCs on top of the scheduler.
#include "Interleave.h"
#include "IoManager.h"
#include "LockOrder.h"
#include "Scheduler.h"
#include "host/HostClock.h"
#include "host/HostVerifier.h"

#include <map>
#include <mutex>

namespace {

// Objects the host tracks supply their own dispatcher header, or null if they cannot be waited on.
// Any other pointer is taken as a caller-owned object whose header sits at its start.
DISPATCHER_HEADER* HeaderOf(PVOID object) {
    if (host::KernelObject* kernelObject = host::LookupObject(object)) {
        DISPATCHER_HEADER* header = kernelObject->Dispatcher();
        if (!header) {
            host::Verifier::Failf(host::check::kBadObject,
                                  "wait on a %s object, which is not waitable",
                                  kernelObject->TypeName());
        }
        return header;
    }
    return static_cast<DISPATCHER_HEADER*>(object);
}

// Size counts LONGs, so a 24-byte object gets Size 6.
void InitHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state, size_t size) {
    header->Type = type;
    header->Signalling = 0;
    header->Size = static_cast<UCHAR>(size / sizeof(LONG));
    header->Inserted = FALSE;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

// A wait that took a mutex for the first time (not recursively) makes it held for the
// lock-order check; a poll is a try and records no order.
void NoteMutexAcquired(DISPATCHER_HEADER* header, const LARGE_INTEGER* timeout) {
    // A first acquisition leaves SignalState at 0, while recursive ones take it below 0. So a
    // recursive acquire, or a mutex owned by another thread, records nothing.
    if (header->Type != MutantObject || header->SignalState != 0 ||
        reinterpret_cast<KMUTEX*>(header)->OwnerThread != host::sched::CurrentThread()) {
        return;
    }
    if (timeout && timeout->QuadPart == 0) {
        host::lockorder::Held(header, true);
    } else {
        host::lockorder::Acquired(header, "mutex", true);
    }
}

} // namespace

// ---------------------------------------------------------------- events

EXTERN_C void NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // Any nonzero State starts the event signalled as 1.
    InitHeader(&Event->Header,
               Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               State ? 1 : 0, sizeof(KEVENT));
}

EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    // Above DISPATCH_LEVEL the call is reported but still carried out.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        host::Verifier::Failf(host::check::kIrqlChange, "KeSetEvent at IRQL %d",
                              KeGetCurrentIrql());
    }
    host::sched::NoteObjectAccess(Event);
    host::sched::ReleaseTo(&Event->Header);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    LONG previous = Event->Header.SignalState;
    // Setting an already signalled event leaves it at 1 and returns 1.
    Event->Header.SignalState = 1;
    host::sched::SignalledLocked();
    return previous;
}

EXTERN_C LONG NTAPI KeResetEvent(PRKEVENT Event) {
    host::sched::NoteObjectAccess(Event);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    LONG previous = Event->Header.SignalState;
    // Resetting never wakes anyone, so no SignalledLocked call is needed here.
    Event->Header.SignalState = 0;
    return previous;
}

EXTERN_C void NTAPI KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

EXTERN_C LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    host::sched::NoteObjectAccess(Event);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------- mutexes

// The level orders mutexes as the checked kernel did: a thread that holds a mutex of a
// higher level must not wait for one of a lower level (the lock-order check reports it).
EXTERN_C void NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    host::lockorder::SetLevel(Mutex, Level);
    // SignalState 1 means free, 0 means held once and -1 means held twice. OwnerThread is kept
    // until the count returns to 1.
    InitHeader(&Mutex->Header, MutantObject, 1, sizeof(KMUTEX));
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->MutantFlags = 0;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

namespace {

LONG ReleaseOwnedMutex(PRKMUTEX Mutex) {
    PKTHREAD self = host::sched::CurrentThread();
    host::sched::NoteObjectAccess(Mutex);
    host::sched::ReleaseTo(&Mutex->Header);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    LONG previous = Mutex->Header.SignalState;
    // Covers both a thread that does not own the mutex and a mutex that is not held, where
    // previous is 1. The state is left unchanged.
    if (Mutex->OwnerThread != self || previous > 0) {
        host::Verifier::Failf(host::check::kMutexOwner, "mutex %p released by thread %p, owner %p",
                              static_cast<void*>(Mutex), static_cast<void*>(self),
                              static_cast<void*>(Mutex->OwnerThread));
        return previous;
    }
    // A mutex held twice (-1) goes to 0 on the first release and stays owned without signalling.
    // The second release brings it to 1, clears the owner, ends the lock-order hold and wakes
    // waiters.
    if (++Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        host::lockorder::Released(Mutex);
        host::sched::SignalledLocked();
    }
    return previous;
}

} // namespace

EXTERN_C LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Wait);
    LONG previous = ReleaseOwnedMutex(Mutex);
    // Runs after ReleaseOwnedMutex has returned, so the dispatcher lock is no longer held.
    host::interleave::AfterMutexRelease();
    return previous;
}

EXTERN_C LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex) {
    host::sched::NoteObjectAccess(Mutex);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------- semaphores

EXTERN_C void NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    InitHeader(&Semaphore->Header, SemaphoreObject, Count, sizeof(KSEMAPHORE));
    Semaphore->Limit = Limit;
}

EXTERN_C LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                       BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    host::sched::NoteObjectAccess(Semaphore);
    host::sched::ReleaseTo(&Semaphore->Header);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    LONG previous = Semaphore->Header.SignalState;
    // The comparison is written as Limit - Adjustment so that previous + Adjustment cannot
    // overflow. With Limit 4 and count 3, an Adjustment of 2 gives 3 > 2, which is reported, and
    // the count stays 3.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        host::Verifier::Failf(host::check::kHostMisuse,
                              "semaphore %p released by %d past its limit %d",
                              static_cast<void*>(Semaphore), Adjustment, Semaphore->Limit);
        return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
    host::sched::SignalledLocked();
    return previous;
}

EXTERN_C LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    host::sched::NoteObjectAccess(Semaphore);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    return Semaphore->Header.SignalState;
}

// ---------------------------------------------------------------- waits

EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                              PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    DISPATCHER_HEADER* header = HeaderOf(Object);
    // A null header here comes from a tracked object that cannot be waited on, which HeaderOf has
    // already reported.
    if (!header) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = host::sched::Wait(1, &header, WaitAny, Timeout, "KeWaitForSingleObject");
    if (status == STATUS_SUCCESS) {
        // Only success (index 0) counts as taking the object. A timeout or failure notes nothing.
        NoteMutexAcquired(header, Timeout);
    }
    return status;
}

EXTERN_C NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                 KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                 PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    // WaitBlockArray is only checked for presence. Beyond THREAD_WAIT_OBJECTS a caller array is
    // required, but the wait itself never uses it.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS ||
        (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        host::Verifier::Failf(host::check::kHostMisuse,
                              "KeWaitForMultipleObjects with %u objects and wait blocks %p", Count,
                              static_cast<void*>(WaitBlockArray));
        return STATUS_INVALID_PARAMETER;
    }
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i) {
        headers[i] = HeaderOf(Object[i]);
        if (!headers[i]) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Any WaitType other than WaitAll is treated as WaitAny.
    NTSTATUS status = host::sched::Wait(Count, headers, WaitType == WaitAll ? WaitAll : WaitAny,
                                        Timeout, "KeWaitForMultipleObjects");
    // NoteMutexAcquired skips non-mutexes itself, so every object can be passed to it.
    if (WaitType == WaitAll && status == STATUS_SUCCESS) {
        for (ULONG i = 0; i < Count; ++i) {
            NoteMutexAcquired(headers[i], Timeout);
        }
    } else if (WaitType != WaitAll && status >= STATUS_WAIT_0 &&
               status < STATUS_WAIT_0 + static_cast<NTSTATUS>(Count)) {
        // A WaitAny result is STATUS_WAIT_0 plus the index of the object that satisfied the wait.
        // STATUS_WAIT_0 + 2 notes headers[2].
        NoteMutexAcquired(headers[status - STATUS_WAIT_0], Timeout);
    }
    return status;
}

EXTERN_C NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                               PLARGE_INTEGER Interval) {
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    // With no objects only the interval is waited out, and the wait's status is not passed on.
    host::sched::Wait(0, nullptr, WaitAny, Interval, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- timers

EXTERN_C void NTAPI KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

EXTERN_C void NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // A timer always starts non-signalled, whatever its type.
    InitHeader(&Timer->Header,
               Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0,
               sizeof(KTIMER));
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

EXTERN_C BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

EXTERN_C BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    if (Period < 0) {
        host::Verifier::Failf(host::check::kHostMisuse, "KeSetTimerEx with period %d", Period);
        // A negative period is reported and then treated as 0, which makes a one-shot timer.
        Period = 0;
    }
    host::sched::Current();
    host::sched::NoteObjectAccess(Timer);
    host::sched::ReleaseTo(&Timer->Header);
    // The DPC gets the same access and release notes, since the timer will queue it when it
    // expires.
    if (Dpc != nullptr) {
        host::sched::NoteObjectAccess(Dpc);
        host::sched::ReleaseTo(Dpc);
    }
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    return host::sched::SetTimerLocked(Timer, DueTime.QuadPart, Period, Dpc);
}

EXTERN_C BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
    host::sched::NoteObjectAccess(Timer);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    return host::sched::CancelTimerLocked(Timer);
}

EXTERN_C BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
    host::sched::NoteObjectAccess(Timer);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(host::sched::DispatcherLock());
    // Any nonzero state is returned as TRUE.
    return Timer->Header.SignalState ? TRUE : FALSE;
}

// ---------------------------------------------------------------- DPCs

EXTERN_C void NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                    PVOID DeferredContext) {
    // Clears every other field of the DPC, so it starts with nothing queued.
    memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = 19; // DpcObject
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

EXTERN_C void NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                            PVOID DeferredContext) {
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
    // Set after the full initialisation, which would otherwise overwrite it with the ordinary DPC
    // type.
    Dpc->Type = 24; // ThreadedDpcObject
}

EXTERN_C BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    return host::sched::QueueDpc(Dpc, SystemArgument1, SystemArgument2);
}

EXTERN_C BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
    return host::sched::RemoveQueuedDpc(Dpc);
}

EXTERN_C void NTAPI KeFlushQueuedDpcs(void) {
    // Above PASSIVE_LEVEL the call is reported, and the flush still runs.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host::Verifier::Failf(host::check::kWaitAtDispatch, "KeFlushQueuedDpcs at IRQL %d",
                              KeGetCurrentIrql());
    }
    host::sched::FlushDpcs();
}

EXTERN_C void NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

// ---------------------------------------------------------------- time

namespace {
constexpr ULONG kTimeIncrement = 156250; // 15.625 ms, the default clock tick
// Outstanding ExSetTimerResolution requests across all drivers. It is reset to 0 if releases
// outnumber requests.
LONG g_resolutionRequests = 0;
} // namespace

EXTERN_C LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) {
        PerformanceFrequency->QuadPart = host::Clock::kPerformanceFrequency;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = host::sched::Now();
    return counter;
}

EXTERN_C ULONGLONG NTAPI KeQueryInterruptTime(void) {
    return static_cast<ULONGLONG>(host::sched::Now());
}

EXTERN_C void NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // System time is the interrupt time shifted by the scheduler's bias.
    CurrentTime->QuadPart = host::sched::Now() + host::sched::SystemTimeBias();
}

EXTERN_C void NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // Ticks are whole kTimeIncrement steps of Now(). A reading of 1,000,000 gives 6 ticks.
    TickCount->QuadPart = host::sched::Now() / kTimeIncrement;
}

EXTERN_C ULONG NTAPI KeQueryTimeIncrement(void) {
    return kTimeIncrement;
}

namespace {
// Outstanding requests per calling driver (null: code outside any driver's
// dispatch routine or work item, such as a test calling the driver directly).
std::mutex g_resolutionByDriverLock;
std::map<PDRIVER_OBJECT, int> g_resolutionByDriver;
} // namespace

// Counts the request globally and against the calling driver. A release beyond
// the requests is a verifier report. Any IRQL up to DISPATCH_LEVEL.
EXTERN_C ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    UNREFERENCED_PARAMETER(DesiredTime);
    {
        std::lock_guard<std::mutex> guard(g_resolutionByDriverLock);
        PDRIVER_OBJECT driver = host::io::CurrentDriver();
        // operator[] creates a missing entry at 0. An unmatched release leaves the driver at -1,
        // and the entry stays until a later request brings it back to 0.
        int& mine = g_resolutionByDriver[driver];
        mine += SetResolution ? 1 : -1;
        if (mine == 0) {
            g_resolutionByDriver.erase(driver);
        }
    }
    // The global count is kept apart from the per-driver map. Only the global count is clamped at
    // 0.
    LONG requests = SetResolution ? InterlockedIncrement(&g_resolutionRequests)
                                  : InterlockedDecrement(&g_resolutionRequests);
    if (requests < 0) {
        host::Verifier::Fail(host::check::kHostMisuse,
                             "ExSetTimerResolution released more often than requested");
        InterlockedExchange(&g_resolutionRequests, 0);
        requests = 0;
    }
    // Returns 10000 while any request is outstanding, otherwise the default kTimeIncrement. A
    // final release that reaches 0 therefore returns 156250.
    return requests > 0 ? 10000 : kTimeIncrement;
}

namespace host {
int Clock::TimerResolutionRequests() {
    return ReadAcquire(&g_resolutionRequests);
}

// A driver with no entry, or whose requests and releases balance, reads 0.
int Clock::TimerResolutionRequests(const _DRIVER_OBJECT* driver) {
    std::lock_guard<std::mutex> guard(g_resolutionByDriverLock);
    auto it = g_resolutionByDriver.find(const_cast<PDRIVER_OBJECT>(driver));
    return it == g_resolutionByDriver.end() ? 0 : it->second;
}

namespace io {
// Drops only the driver's entry. g_resolutionRequests keeps counting that driver's requests.
void ForgetDriverCounts(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> guard(g_resolutionByDriverLock);
    g_resolutionByDriver.erase(driver);
}
} // namespace io
} // namespace host
