// Process-creation and process-exit notifications (PsSetCreateProcessNotifyRoutineEx):
// what UserProcess and the PnP manager tell the registered routines and the verifier.
// Host-internal.
#pragma once
#include <ntddk.h>

namespace host::io {

// Calls every registered routine for a new process, in the creating thread's context.
// PASSIVE_LEVEL.
void NotifyProcessCreated(PEPROCESS process);
// Calls every registered routine for an exiting process, in that process's context,
// before its handles close and its views go. PASSIVE_LEVEL.
void NotifyProcessExit(PEPROCESS process);

// A driver that goes (unloaded, or its DriverEntry failed) with a routine still
// registered would be called in freed code: a verifier failure, and the routine is
// taken out. PASSIVE_LEVEL.
void CheckNoRoutinesLeft(PDRIVER_OBJECT driver);

} // namespace host::io
