// PsSetCreateProcessNotifyRoutineEx and the notifications UserProcess sends through it.
// A routine is called with no host lock held; removing it waits until no call of it
// runs, as the platform's rundown protection does, so a driver may unload right after.
#include "ProcessNotify.h"

#include "IoManager.h"
#include "Rundown.h"
#include "host/HostVerifier.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace host::io {
namespace {

// The platform keeps at most this many extended routines.
constexpr size_t kMaxRoutines = 64;

// Checked only when adding a routine; removal still works while it is set, so a driver can always
// take its routine back out.
std::atomic<bool> g_refuseRegistrations{false};

// One registered routine, held through shared_ptr so that a caller's snapshot keeps it alive after
// a removal erases it from the list.
struct Registration {
    PCREATE_PROCESS_NOTIFY_ROUTINE_EX Routine;
    PDRIVER_OBJECT Driver; // the driver running when it was registered, or null
    // Counts the calls in progress; Enter, Leave and Remove are each made with Lock held, so a new
    // call and a removal never interleave.
    Rundown Calls;
};

// Allocated once and never destroyed, so the lock stays usable even while static objects are being
// torn down.
std::mutex& Lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// The order of this list is the order in which routines are called; it is read and changed only
// with Lock held.
std::vector<std::shared_ptr<Registration>>& Routines() {
    static auto* routines = new std::vector<std::shared_ptr<Registration>>;
    return *routines;
}

// Calls each routine registered now, marking it busy so that a removal waits for it.
void CallRoutines(PEPROCESS process, PPS_CREATE_NOTIFY_INFO info) {
    // Above PASSIVE_LEVEL no routine is called at all.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Failf(check::kProcessNotify, "process notification at IRQL %d",
                        KeGetCurrentIrql());
        return;
    }
    // The list is copied under the lock and the routines are called outside it, so none runs with
    // the host lock held; a routine removed after the copy is still called once from this
    // snapshot.
    std::vector<std::shared_ptr<Registration>> snapshot;
    {
        std::lock_guard<std::mutex> guard(Lock());
        for (const auto& registration : Routines()) {
            // This is entered under the same lock a removal takes, so a removal either finds this
            // call counted and waits for it, or has already erased the entry before the snapshot.
            registration->Calls.Enter();
            snapshot.push_back(registration);
        }
    }
    for (const auto& registration : snapshot) {
        // process->Id is passed as the ProcessId argument.
        registration->Routine(process, process->Id, info);
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            Verifier::Failf(check::kProcessNotify, "process notify routine %p returned at IRQL %d",
                            reinterpret_cast<void*>(registration->Routine), KeGetCurrentIrql());
        }
        // Leave needs the lock because Remove reads the same count with it held.
        std::lock_guard<std::mutex> guard(Lock());
        registration->Calls.Leave();
    }
}

} // namespace

void NotifyProcessCreated(PEPROCESS process) {
    // Zeroed first, so fields not set here, such as CreatingThreadId.UniqueThread, read as zero.
    PS_CREATE_NOTIFY_INFO info{};
    info.Size = sizeof(info);
    // This runs in the creating thread's context, so the current process is reported as both the
    // parent and the creator.
    info.ParentProcessId = PsGetCurrentProcessId();
    info.CreatingThreadId.UniqueProcess = PsGetCurrentProcessId();
    info.CreationStatus = STATUS_SUCCESS;
    CallRoutines(process, &info);
}

void NotifyProcessExit(PEPROCESS process) {
    ProcessScope scope(process);
    // A null info tells the routines that the process is exiting rather than being created.
    CallRoutines(process, nullptr);
}

// Routines are matched by the Driver recorded when they were registered.
void CheckNoRoutinesLeft(PDRIVER_OBJECT driver) {
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> left;
    {
        std::lock_guard<std::mutex> guard(Lock());
        auto& routines = Routines();
        for (const auto& registration : routines) {
            if (registration->Driver == driver) {
                left.push_back(registration->Routine);
            }
        }
    }
    // Removal happens after the lock is released because PsSetCreateProcessNotifyRoutineEx takes
    // the same non-recursive mutex; it also waits for any call of the routine still running.
    for (PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine : left) {
        Verifier::Failf(check::kProcessNotify,
                        "driver %p went with process notify routine %p registered",
                        static_cast<void*>(driver), reinterpret_cast<void*>(routine));
        PsSetCreateProcessNotifyRoutineEx(routine, TRUE);
    }
}

} // namespace host::io

void host::RefuseProcessNotifyRegistrations(bool refuse) {
    host::io::g_refuseRegistrations = refuse;
}

using host::io::Registration;

EXTERN_C NTSTATUS NTAPI
PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        host::Verifier::Failf(host::check::kProcessNotify,
                              "PsSetCreateProcessNotifyRoutineEx at IRQL %d", KeGetCurrentIrql());
        return STATUS_INVALID_PARAMETER;
    }
    if (NotifyRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Registration> removed;
    {
        std::lock_guard<std::mutex> guard(host::io::Lock());
        auto& routines = host::io::Routines();
        // Routines are identified by address alone, so the same function cannot be registered
        // twice.
        auto it = std::find_if(routines.begin(), routines.end(), [NotifyRoutine](const auto& r) {
            return r->Routine == NotifyRoutine;
        });
        if (!Remove) {
            if (host::io::g_refuseRegistrations) {
                return STATUS_ACCESS_DENIED;
            }
            // Example: with 64 routines registered, a 65th add fails with
            // STATUS_INVALID_PARAMETER, as does adding one already present.
            if (it != routines.end() || routines.size() >= host::io::kMaxRoutines) {
                return STATUS_INVALID_PARAMETER;
            }
            auto registration = std::make_shared<Registration>();
            registration->Routine = NotifyRoutine;
            // Recorded so that CheckNoRoutinesLeft can find the routines a departing driver left
            // behind.
            registration->Driver = host::io::CurrentDriver();
            routines.push_back(std::move(registration));
            return STATUS_SUCCESS;
        }
        if (it == routines.end()) {
            return STATUS_PROCEDURE_NOT_FOUND;
        }
        // Erased before removal is marked, so no later CallRoutines snapshot can include it.
        removed = *it;
        routines.erase(it);
        // A false result means no call was running and nothing is waited for. Otherwise the wait
        // happens after the guard is released, because a running call must take the lock to Leave.
        if (!removed->Calls.Remove()) {
            return STATUS_SUCCESS;
        }
    }
    // A call still runs on another thread: the routine's code must stay until it returns.
    removed->Calls.Wait();
    return STATUS_SUCCESS;
}
