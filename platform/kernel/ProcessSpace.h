// What each user process owns beside its file handles: the handles of its table and
// the views the kernel mapped into it. Host-internal: the object manager and the
// memory manager's MDL routines consult it, UserProcess fills and empties it.
#pragma once
#include <wdm.h>

namespace host::io {

// Enters a handle into the process's table, or takes it out.
void AddProcessHandle(PEPROCESS process, HANDLE handle);
void RemoveProcessHandle(PEPROCESS process, HANDLE handle);
// True when the handle is in the process's table.
bool ProcessOwnsHandle(PEPROCESS process, HANDLE handle);
// Forgets an exiting process; a view still mapped into it is a verifier failure, as
// the platform stops a process that exits with kernel-mapped pages.
void ForgetProcess(PEPROCESS process);

} // namespace host::io
