// System threads, thread objects and host threads for tests.
#include "Scheduler.h"
#include "host/HostThread.h"
#include "host/HostVerifier.h"

#include <pthread.h>

#include <atomic>

namespace {
// Creations that fail on purpose (FailNextSystemThreads).
std::atomic<unsigned> g_failSystemThreads{0};

// This consumes one pending injected failure per call. compare_exchange_weak reloads pending when
// it loses a race, so concurrent callers each take a distinct unit and none takes one once the
// count is zero. A count of 2 fails the next two creations, and the third goes ahead.
bool TakeInjectedThreadFailure() {
    unsigned pending = g_failSystemThreads.load();
    while (pending != 0) {
        if (g_failSystemThreads.compare_exchange_weak(pending, pending - 1)) {
            return true;
        }
    }
    return false;
}
} // namespace

EXTERN_C NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes,
                                             HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                             PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    PAGED_CODE();
    // Argument checks come before the injected failure, so a pending failure is spent only on a
    // call that would otherwise have tried to start a thread.
    if (!ThreadHandle || !StartRoutine) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TakeInjectedThreadFailure()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The start routine and its context are captured by value, so the host thread runs
    // StartRoutine(StartContext) independently of this frame.
    PKTHREAD thread = host::sched::StartThread(
        [StartRoutine, StartContext] { StartRoutine(StartContext); }, true, "system");
    if (!thread) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = host::CreateHandle(thread);
    if (ClientId) {
        // UniqueProcess 4 is the same id the system process object is created with. UniqueThread
        // is the thread object pointer, which is also what PsGetCurrentThreadId returns.
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        ClientId->UniqueThread = thread;
    }
    // The reference StartThread returned is dropped once the handle and ClientId are filled in.
    // From here the caller reaches the thread only through its handle.
    thread->Dereference();
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    UNREFERENCED_PARAMETER(ExitStatus);
    host::sched::ExitCurrentThread();
    // The scheduler is told of the exit first. pthread_exit then ends the host thread, so this
    // routine never returns to the driver.
    pthread_exit(nullptr);
}

EXTERN_C PKTHREAD NTAPI KeGetCurrentThread(void) {
    return host::sched::CurrentThread();
}

EXTERN_C PETHREAD NTAPI PsGetCurrentThread(void) {
    return reinterpret_cast<PETHREAD>(host::sched::CurrentThread());
}

EXTERN_C HANDLE NTAPI PsGetCurrentThreadId(void) {
    return host::sched::CurrentThread();
}

EXTERN_C KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    // Only the stored field changes and the previous value is returned. No range check is made on
    // Priority.
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

EXTERN_C KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread) {
    return Thread->Priority;
}

namespace host {

void FailNextSystemThreads(unsigned count) {
    // This sets the count rather than adding to it, so a later call replaces any failures still
    // pending.
    g_failSystemThreads.store(count);
}

struct HostThread::State {
    PKTHREAD thread = nullptr;
};

HostThread::HostThread(std::function<void()> body) : m_state(std::make_shared<State>()) {
    // A thread that fails to start is reported through the verifier. thread then stays null, so
    // Join and the destructor do nothing.
    m_state->thread = sched::StartThread(std::move(body), true, "host", true);
    if (!m_state->thread) {
        Verifier::Fail(check::kHostMisuse, "could not start a host thread");
    }
}

HostThread::~HostThread() {
    Join();
}

// Join can be called repeatedly. The first call waits for the thread object to signal and drops
// its reference; clearing the pointer makes later calls and the destructor return at once.
void HostThread::Join() {
    if (!m_state->thread) {
        return;
    }
    KeWaitForSingleObject(m_state->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_state->thread);
    m_state->thread = nullptr;
}

} // namespace host
