// The kernel API for drivers that are not bound to the WDM subset.
#pragma once
#include "wdm.h"

// ---------------------------------------------------------------- process notifications
// What a process-creation notification says of the new process; null at exit.
typedef struct _PS_CREATE_NOTIFY_INFO {
    SIZE_T Size;
    union {
        ULONG Flags;
        struct {
            ULONG FileOpenNameAvailable : 1;
            ULONG IsSubsystemProcess : 1;
            ULONG Reserved : 30;
        };
    };
    HANDLE ParentProcessId;
    CLIENT_ID CreatingThreadId;
    struct _FILE_OBJECT* FileObject;
    PCUNICODE_STRING ImageFileName;
    PCUNICODE_STRING CommandLine;
    NTSTATUS CreationStatus;
} PS_CREATE_NOTIFY_INFO, *PPS_CREATE_NOTIFY_INFO;
static_assert(FIELD_OFFSET(PS_CREATE_NOTIFY_INFO, ParentProcessId) == 16,
              "PS_CREATE_NOTIFY_INFO layout");
static_assert(FIELD_OFFSET(PS_CREATE_NOTIFY_INFO, FileObject) == 40,
              "PS_CREATE_NOTIFY_INFO layout");
static_assert(FIELD_OFFSET(PS_CREATE_NOTIFY_INFO, CreationStatus) == 64,
              "PS_CREATE_NOTIFY_INFO layout");
static_assert(sizeof(PS_CREATE_NOTIFY_INFO) == 72, "PS_CREATE_NOTIFY_INFO layout");

// Called at PASSIVE_LEVEL when a process is created (CreateInfo describes it, in the
// creating thread's context) and when it exits (CreateInfo null, in the exiting
// process's context, before its handles and address space go).
typedef VOID NTAPI CREATE_PROCESS_NOTIFY_ROUTINE_EX(PEPROCESS Process, HANDLE ProcessId,
                                                    PPS_CREATE_NOTIFY_INFO CreateInfo);
typedef CREATE_PROCESS_NOTIFY_ROUTINE_EX* PCREATE_PROCESS_NOTIFY_ROUTINE_EX;
// Adds the routine, or removes it (Remove TRUE; returns once no call of it runs).
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for a routine already registered or when the
// table is full; STATUS_PROCEDURE_NOT_FOUND when removing one that is not.
EXTERN_C NTSTATUS NTAPI
PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove);
