// The scheduler behind every blocking primitive, the clock, timers and DPCs.
// Host-internal. Virtual time moves only while every host-managed thread is
// blocked: then the clock jumps to the earliest pending event and fires it.
#pragma once
#include <wdm.h>

#include "ObjectManager.h"
#include "Sanitizers.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace host::sched {

struct ThreadRec;

constexpr int64_t kNever = INT64_MAX;

// A host lock that ThreadSanitizer is not told about in real time: the dispatcher lock,
// and the IRP table's. One lock taken by every wait, signal, DPC and timer (or by every
// request) would order all of the driver's threads against each other, as no kernel
// does, and hide their races. What a dispatcher object does convey, its signaller's
// work before its waiter's, is told object by object instead (ReleaseTo, AcquireFrom),
// and so is each driver object that a hidden hold reads or writes (NoteObjectAccess).
// Virtual time keeps these locks visible: its threads take turns anyway. The host's
// pure bookkeeping, which orders nothing the driver relies on in either mode, is hidden
// always instead (BookkeepingMutex).
class RealTimeHiddenMutex {
public:
    void lock();
    void unlock();

private:
    std::mutex m_mutex;
    bool m_hidden = false; // this hold is hidden; written and read only while held
    // Where the holds of one mode hand over to the first holds of the other. The objects
    // a call touches inside a hidden hold it reports outside it (NoteObjectAccess); a
    // visible hold touches them plainly, so once the clock changes mode the holds of
    // the new mode must come after everything done around the holds of the old one.
    char m_hiddenHolds = 0;  // released after each hidden hold, taken by visible ones
    char m_visibleHolds = 0; // released by each visible hold, taken before hidden ones
};

// The dispatcher lock guards every dispatcher object's state, the timer and DPC
// queues and the thread records. Never held while driver code runs.
RealTimeHiddenMutex& DispatcherLock();

// For ThreadSanitizer: what the calling thread did so far happens before what a thread
// does after it calls AcquireFrom with the same object. No lock may be held. Nothing
// without the sanitizer.
void ReleaseTo(const void* object);
void AcquireFrom(const void* object);

// For ThreadSanitizer, in real time: a call about to read or write a driver's dispatcher
// object, timer or DPC inside the dispatcher lock, where the sanitizer records nothing,
// tells of it here first, as a relaxed atomic read of the object's first word (its type
// and signal state). Two such calls never race, as the lock keeps them apart; a plain
// write of the driver's (initialising the object again, freeing the block that holds it)
// races with them as with any access. Called outside every lock, before the call's
// ReleaseTo, so that what a waiter does after the wait comes after it. Nothing without
// the sanitizer, nor in virtual time, where the lock is not hidden.
void NoteObjectAccess(const void* object);

// Interrupt time, 100 ns units.
int64_t Now();
// What the system-time epoch adds to interrupt time (FILETIME units).
int64_t SystemTimeBias();

// The calling thread's record; a thread seen for the first time is registered as running.
ThreadRec* Current();
PKTHREAD CurrentThread();

// Blocks until the objects satisfy the wait (WaitAny: returns STATUS_WAIT_0 + index) or the
// time-out passes (STATUS_TIMEOUT). timeout: null waits forever, negative is relative, positive
// an absolute system time, zero polls.
NTSTATUS Wait(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
              const LARGE_INTEGER* timeout, const char* what);

// Waits as Wait does, without a time-out, running `tick` once `period` has passed since
// the wait began or the last tick ended, until the objects satisfy the wait (its status)
// or a tick returns false (STATUS_TIMEOUT). In virtual time a due tick runs on a thread
// waiting in Clock::Advance at PASSIVE_LEVEL when there is one, else on this thread;
// either way this thread's wait ends only between ticks. For a client that wakes once a
// period (the KS pump): its work needs no hand-over to its thread and back.
NTSTATUS WaitTicking(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type, int64_t period,
                     const std::function<bool()>& tick, const char* what);

// With the dispatcher lock held: an object became signalled; satisfies the waiters it can.
void SignalledLocked();

// Timers, with the dispatcher lock held.
BOOLEAN SetTimerLocked(PKTIMER timer, LONGLONG dueTime, LONG periodMs, PKDPC dpc);
BOOLEAN CancelTimerLocked(PKTIMER timer);

// DPCs.
BOOLEAN QueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2);
BOOLEAN RemoveQueuedDpc(PKDPC dpc);
// A DPC queued by a thread at DISPATCH_LEVEL or above waits, as on its own processor,
// until that thread drops below DISPATCH_LEVEL; KeLowerIrql calls this then.
void ReleaseHeldDpcs();
void FlushDpcs();

// Work items run on host worker threads at PASSIVE_LEVEL. What the queuer did before
// comes before the item, for ThreadSanitizer too; nothing orders two items.
void QueueWork(std::function<void()> work);

// A description of a set timer, queued DPC or waited-on object inside [begin, end), or null.
// Timers and DPCs found there are cancelled so that freed memory is never touched again.
const char* ActiveObjectIn(const void* begin, const void* end);

// Starts a host-managed thread running body. system: counts as a live system thread.
// Returns the thread object with one reference for the caller, or null.
PKTHREAD StartThread(std::function<void()> body, bool system, const char* name,
                     bool reportsStall = false);
// Ends the calling host-managed thread's bookkeeping (the thread object becomes signalled).
void ExitCurrentThread();

size_t LiveSystemThreads();

} // namespace host::sched

// The thread object of a host-managed thread: waitable, signalled when the thread ends.
struct _KTHREAD : host::KernelObject {
    _KTHREAD() : host::KernelObject("Thread") {}
    DISPATCHER_HEADER* Dispatcher() override { return &Header; }

    DISPATCHER_HEADER Header{};
    host::sched::ThreadRec* Rec = nullptr;
    KPRIORITY Priority = 8;
};
