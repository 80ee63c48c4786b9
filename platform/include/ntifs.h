// The kernel API that file-system drivers see beyond ntddk.h, of which other drivers use
// a few routines: attaching a thread to another process's address space.
#pragma once
#include "ntddk.h"

// Attaches the calling thread to the process's address space, saving the thread's
// current attachment in ApcState. IRQL <= APC_LEVEL.
EXTERN_C VOID NTAPI KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState);
// Ends the attachment KeStackAttachProcess made with ApcState, the latest one first.
EXTERN_C VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState);
