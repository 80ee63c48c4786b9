// Reading kinds and jack records from a terminal entity's IUacTerminal into temporary
// pool arrays: what terminal objects and the connector take from their entity.
#pragma once
#include "framework/IUacTerminal.h"

// Pool tag of the temporary arrays: "Term" in memory.
#define USB_TERMINAL_READ_TAG 'mreT'

// The entity's kinds: *Count of 1 to 5 in *Kinds, which the caller frees with
// FreeTerminalRead. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a failed count, a
// count outside 1..5 or no memory; GetKinds' failure. Nothing to free on failure.
NTSTATUS ReadTerminalKinds(IUacTerminal* Terminal, PULONG Count, PULONG* Kinds);

// The jacks of output type Index: *Count records in *Jacks (null for none), zeroed before
// the entity fills them. PASSIVE_LEVEL. STATUS_INSUFFICIENT_RESOURCES for a failed count,
// more than UAC_TERMINAL_MAX_JACKS jacks or no memory; GetJackDescriptions' failure.
// Nothing to free on failure.
NTSTATUS ReadTerminalJacks(IUacTerminal* Terminal, ULONG Index, PULONG Count, PJACK_RECORD* Jacks);

// Frees what the two readers returned; null is allowed. PASSIVE_LEVEL.
void FreeTerminalRead(PVOID Array);
