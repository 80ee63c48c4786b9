// The kernel API that the driver compiles against (x64 layouts).
#pragma once

#include "ntdef.h"

// ---------------------------------------------------------------- IRQL
#define PASSIVE_LEVEL 0
// Levels compare as numbers; at DISPATCH_LEVEL (2) and above a thread may not wait on dispatcher
// objects or touch pageable memory. LOW_LEVEL is the same value as PASSIVE_LEVEL.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define HIGH_LEVEL 15

EXTERN_C KIRQL NTAPI KeGetCurrentIrql(void);
EXTERN_C KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
EXTERN_C void NTAPI KeLowerIrql(KIRQL NewIrql);
EXTERN_C KIRQL NTAPI KeRaiseIrqlToDpcLevel(void);
// Stores the level in force before the raise through OldIrql for the later KeLowerIrql: raising
// from PASSIVE_LEVEL to DISPATCH_LEVEL leaves 0 in *OldIrql, and KeLowerIrql(0) returns there.
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// Reports pageable code running above APC_LEVEL.
EXTERN_C void NTAPI HostCheckPagedCode(const char* Function, const char* File, int Line);
// A call evaluated at run time at each use, passing the enclosing function, file and line, so a
// pageable routine reached above APC_LEVEL is reported.
#define PAGED_CODE() HostCheckPagedCode(__func__, __FILE__, __LINE__)
#define PAGED_CODE_LOCKED() ((void)0)
// NT_ASSERT, ASSERT and PAGED_CODE_LOCKED expand to nothing, so their expressions are never
// evaluated; an expression with a needed side effect belongs in NT_VERIFY, which evaluates it and
// discards the result.
#define NT_ASSERT(e) ((void)0)
#define ASSERT(e) ((void)0)
#define NT_VERIFY(e) ((void)(e))
// These section markers expand to nothing, so no code is placed in an init or pageable section.
#define ALLOC_PRAGMA_SECTION(x)
#define INIT_CODE_SEG
#define PAGE_CODE_SEG
#define LOCKED_CODE_SEG

typedef CHAR CCHAR;

// ---------------------------------------------------------------- processor features
// ExIsProcessorFeaturePresent's feature numbers.
#define PF_XMMI_INSTRUCTIONS_AVAILABLE 6
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10
#define PF_AVX_INSTRUCTIONS_AVAILABLE 39
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40

// Reports only what the processor has; whether the AVX state may be used is the separate answer of
// RtlGetEnabledExtendedFeatures.
EXTERN_C BOOLEAN NTAPI ExIsProcessorFeaturePresent(ULONG ProcessorFeature);

// Extended processor state: x87 and SSE are saved for every thread by the system;
// a driver that uses a wider unit (AVX) saves it around its use, at IRQL <=
// DISPATCH_LEVEL, restoring in the reverse order at the same IRQL.
#define XSTATE_LEGACY_FLOATING_POINT 0
#define XSTATE_LEGACY_SSE 1
#define XSTATE_AVX 2
// Each mask is 1 shifted by the feature index: XSTATE_MASK_LEGACY is 1 | 2 = 3 and XSTATE_MASK_AVX
// is 4, the mask to save around AVX use.
#define XSTATE_MASK_LEGACY_FLOATING_POINT (1ULL << XSTATE_LEGACY_FLOATING_POINT)
#define XSTATE_MASK_LEGACY_SSE (1ULL << XSTATE_LEGACY_SSE)
#define XSTATE_MASK_LEGACY (XSTATE_MASK_LEGACY_FLOATING_POINT | XSTATE_MASK_LEGACY_SSE)
#define XSTATE_MASK_AVX (1ULL << XSTATE_AVX)

// Opaque to the driver: the caller provides the storage and hands the same record to
// the restore.
typedef struct _XSTATE_SAVE {
    struct _XSTATE_SAVE* Prev;
    PVOID Thread;
    UCHAR Level;
    ULONG64 Mask;
} XSTATE_SAVE, *PXSTATE_SAVE;

// The features of FeatureMask that the system has enabled for use.
EXTERN_C ULONG64 NTAPI RtlGetEnabledExtendedFeatures(ULONG64 FeatureMask);
// Mask names the state to save, for example XSTATE_MASK_AVX once
// RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) came back nonzero; the status tells whether
// XStateSave now holds a save for KeRestoreExtendedProcessorState.
EXTERN_C NTSTATUS NTAPI KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave);
EXTERN_C void NTAPI KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave);

// ---------------------------------------------------------------- debug output
#define DPFLTR_ERROR_LEVEL 0
// Severity numbers passed as DbgPrintEx's Level, 0 being the most severe.
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVAUDIO_ID 96
// Component numbers passed as DbgPrintEx's ComponentId.
#define DPFLTR_IHVDRIVER_ID 77
// No printf format checking: the platform's conversions (%ws, %wZ, %I64d, %ld of a
// 32-bit LONG) are not the C library's.
EXTERN_C ULONG DbgPrint(PCSTR Format, ...);
EXTERN_C ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
EXTERN_C void NTAPI DbgBreakPoint(void);
#if DBG
// The macro has one parameter holding the whole argument list, so callers write double
// parentheses: KdPrintEx((DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "x=%d\n", x)).
#define KdPrint(_x_) DbgPrint _x_
#define KdPrintEx(_x_) DbgPrintEx _x_
#else
// Without DBG the whole call and its arguments vanish, so arguments must not carry side effects
// the code relies on.
#define KdPrint(_x_)
#define KdPrintEx(_x_)
#endif

// ---------------------------------------------------------------- pool
typedef enum _POOL_TYPE {
    // Several names share a value: NonPagedPool, NonPagedPoolExecute and NonPagedPoolBase are all
    // 0, so a switch cannot list them as separate cases. NonPagedPoolNx is NonPagedPool plus
    // POOL_NX_ALLOCATION (512), and NonPagedPoolNxCacheAligned is 512 + NonPagedPoolCacheAligned
    // (4) = 516.
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolBase = 0,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
    NonPagedPoolSessionNx = 544,
} POOL_TYPE;

// Pool-type flag: the allocation is no-execute (lookaside lists take it in their flags).
#define POOL_NX_ALLOCATION 512

// Bits ORed together for ExAllocatePool2, for example POOL_FLAG_NON_PAGED |
// POOL_FLAG_UNINITIALIZED = 0x40 | 0x02 = 0x42; the pool is named by NON_PAGED, NON_PAGED_EXECUTE
// or PAGED.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// Returns null when the allocation fails, so each result is checked; ExAllocatePoolZero hands back
// zeroed memory, ExAllocatePoolWithTag does not, and ExAllocatePool2 zeroes unless
// POOL_FLAG_UNINITIALIZED is given.
EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C PVOID NTAPI ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
EXTERN_C PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// A block from any of the allocators above goes back through ExFreePool, or through
// ExFreePoolWithTag with the tag it was allocated with.
EXTERN_C void NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
EXTERN_C void NTAPI ExFreePool(PVOID P);

// ---------------------------------------------------------------- memory routines
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// RtlMoveMemory allows overlapping buffers and RtlCopyMemory does not; RtlFillMemory takes Length
// before Fill, the reverse of memset's order, which the macro swaps back.
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// Nonzero when the bytes are equal, the opposite sense of memcmp, whose zero means equal.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns how many leading bytes match rather than a yes or no: for "abcd" and "abXd" with Length
// 4 it returns 2.
EXTERN_C SIZE_T NTAPI RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// ---------------------------------------------------------------- interlocked
FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    // Returns the value after the add: a count of 4 becomes 5 and 5 comes back.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the value after the subtract, so the caller that brings a count to 0 sees 0, the usual
// test for the last release.
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the value held before the store.
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the add, where InterlockedAdd returns the value after: with 10 in
// Addend and Value 3, InterlockedExchangeAdd returns 10, InterlockedAdd returns 13, and both leave
// 13.
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange,
                                            LONG Comparand) {
    // The builtin overwrites Comparand with the current value only on failure, so returning
    // Comparand gives the prior value either way: with 5 stored, Comparand 5 and Exchange 9, 9 is
    // stored and 5 returned; with 7 stored nothing changes and 7 comes back. Success is a return
    // equal to Comparand.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Or, And and Xor return the value before the operation, so the caller can tell whether a bit was
// already set: InterlockedOr on 6 with 4 returns 6 and leaves 6.
FORCEINLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
// 64-bit forms with the same return rules as their 32-bit counterparts.
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange,
                                                LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// Swaps a pointer and returns the old one; IoSetCancelRoutine is built on it.
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                    PVOID Comparand) {
    // Same rule as InterlockedCompareExchange: the return is the pointer that was there before the
    // call.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comparand;
}
// An atomic load with no ordering, for values where a slightly old reading does no harm.
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
// Pairs with WriteRelease: writes made before a WriteRelease are visible to a thread whose
// ReadAcquire sees the released value.
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE void WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE void WriteNoFence(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
// Boolean forms of the same acquire and release pairing, for flags that publish data written
// before them.
FORCEINLINE BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE void WriteBooleanRelease(BOOLEAN volatile* Destination, BOOLEAN Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
// A full sequentially consistent fence; MemoryBarrier is another name for it.
FORCEINLINE void KeMemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier() KeMemoryBarrier()
// The x86 pause instruction, for spin-wait loops.
#define YieldProcessor() __builtin_ia32_pause()

// ---------------------------------------------------------------- doubly linked lists
FORCEINLINE void InitializeListHead(PLIST_ENTRY ListHead) {
    // An empty list is a head whose Flink and Blink both point at itself; every list routine here
    // expects the head to have been set up this way first.
    ListHead->Flink = ListHead->Blink = ListHead;
}
FORCEINLINE BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) {
    return (BOOLEAN)(ListHead->Flink == ListHead);
}
// Unlinks Entry and leaves Entry's own links untouched; returns TRUE when both neighbours are the
// same node, which happens only when the ring held just the head and Entry, so TRUE means the list
// is now empty.
FORCEINLINE BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}
// Takes ListHead->Flink without checking; on an empty list that is the head itself, so callers
// test IsListEmpty first.
FORCEINLINE PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    RemoveEntryList(Entry);
    return Entry;
}
// Same as RemoveHeadList from the other end, with the same empty-list rule.
FORCEINLINE PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    RemoveEntryList(Entry);
    return Entry;
}
// Links Entry just before the head, at the tail; with RemoveHeadList this gives first-in first-out
// order. Entry's old links are overwritten without unlinking, so it must not be in another list.
FORCEINLINE void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Links Entry right after the head; with RemoveHeadList this gives last-in first-out order.
FORCEINLINE void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ---------------------------------------------------------------- dispatcher objects
typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// SignalState says whether waits pass and WaitListHead holds the waiters; the 24 bytes are four
// UCHARs and a LONG (8) plus a 16-byte LIST_ENTRY.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Inserted;
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// A NotificationEvent stays signaled and releases every waiter until reset; a SynchronizationEvent
// releases one waiter and returns to not-signaled.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
} KWAIT_REASON;

// MaximumMode (2) counts the modes and sizes KAPC_STATE's ApcListHead array.
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

// The 24-byte header plus the 4-byte Limit, padded to 32 by the header's 8-byte alignment.
typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _EPROCESS *PEPROCESS, *PKPROCESS, *PRKPROCESS;

// The state a thread's attachment to another process's address space saves
// (KeStackAttachProcess); the caller provides it and hands it back to detach.
typedef struct _KAPC_STATE {
    // One list head per mode, two in all; with Process and three bytes the structure reaches 43
    // bytes and pads to 0x30.
    LIST_ENTRY ApcListHead[MaximumMode];
    PKPROCESS Process;
    UCHAR InProgressFlags;
    BOOLEAN KernelApcPending;
    BOOLEAN UserApcPendingAll;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
static_assert(sizeof(KAPC_STATE) == 0x30, "KAPC_STATE layout");

// KMUTEX is the same object as KMUTANT; 24 + 16 + 8 + 3 = 51 bytes, padded to 56.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    struct _KTHREAD* OwnerThread;
    UCHAR MutantFlags;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

struct _KDPC;
// DeferredContext is the value given to KeInitializeDpc, and SystemArgument1 and 2 are the values
// given to the KeInsertQueueDpc that queued the call.
typedef void NTAPI KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext,
                                     PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

// Four bytes of small fields padded to 8, an 8-byte list link, an 8-byte affinity and five
// pointers make 64 bytes.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    SINGLE_LIST_ENTRY DpcListEntry;
    KAFFINITY ProcessorHistory;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

// Header 24, DueTime 8, list entry 16, Dpc 8, Processor and Period 4 each: 64 bytes.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    ULONG Processor;
    ULONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

// A pointer-sized word; KeInitializeSpinLock runs on it before the first acquire.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// The per-acquire record of a queued spin lock: the same handle goes to the matching release,
// which restores OldIrql from it; 16 + 1 bytes pad to 24.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

static_assert(sizeof(DISPATCHER_HEADER) == 24, "DISPATCHER_HEADER layout");
static_assert(sizeof(KEVENT) == 24, "KEVENT layout");
static_assert(sizeof(KSEMAPHORE) == 32, "KSEMAPHORE layout");
static_assert(sizeof(KMUTEX) == 56, "KMUTEX layout");
static_assert(sizeof(KDPC) == 64, "KDPC layout");
static_assert(sizeof(KTIMER) == 64, "KTIMER layout");
static_assert(sizeof(KLOCK_QUEUE_HANDLE) == 24, "KLOCK_QUEUE_HANDLE layout");

// Events, mutexes and semaphores.
EXTERN_C void NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the event's previous state; Increment is the priority boost for released waiters, such
// as IO_NO_INCREMENT or EVENT_INCREMENT.
EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
// KeResetEvent returns the previous state, KeClearEvent returns nothing.
EXTERN_C LONG NTAPI KeResetEvent(PRKEVENT Event);
EXTERN_C void NTAPI KeClearEvent(PRKEVENT Event);
EXTERN_C LONG NTAPI KeReadStateEvent(PRKEVENT Event);
EXTERN_C void NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
EXTERN_C LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
EXTERN_C LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);
// Count is how many waits pass before one blocks and Limit caps it; KeReleaseSemaphore raises the
// count by Adjustment, so a count of 2 with Limit 5 cannot take an Adjustment of 4.
EXTERN_C void NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
EXTERN_C LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment,
                                       LONG Adjustment, BOOLEAN Wait);
EXTERN_C LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Waits.
#define MAXIMUM_WAIT_OBJECTS 64
// KeWaitForMultipleObjects uses the thread's own blocks for up to THREAD_WAIT_OBJECTS (3) objects;
// beyond that WaitBlockArray holds one KWAIT_BLOCK per object, for example 5 × 48 = 240 bytes, and
// Count stays within MAXIMUM_WAIT_OBJECTS.
#define THREAD_WAIT_OBJECTS 3
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    UCHAR WaitType;
    volatile UCHAR BlockState;
    USHORT WaitKey;
    LONG SpareLong;
    PVOID Thread;
    PVOID Object;
    PVOID SparePtr;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;
// A 16-byte list entry, 8 bytes of small fields (1 + 1 + 2 + 4) and three pointers make 48.
static_assert(sizeof(KWAIT_BLOCK) == 48, "KWAIT_BLOCK layout");

// A null Timeout waits without limit; a negative one is relative and a positive one absolute, in
// 100-nanosecond units, so -10,000,000 waits at most one second and 0 tests the state without
// waiting, returning STATUS_TIMEOUT when not signaled.
EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                              PLARGE_INTEGER Timeout);
EXTERN_C NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                 KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout,
                                                 PKWAIT_BLOCK WaitBlockArray);
// The same routine: a mutex is waited on like any dispatcher object.
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval follows the sign and unit rules of a wait Timeout: -10,000 sleeps about one
// millisecond.
EXTERN_C NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                               PLARGE_INTEGER Interval);

// Spin locks.
EXTERN_C void NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and stores the previous level through OldIrql; that value is what
// KeReleaseSpinLock takes back as NewIrql.
EXTERN_C KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
EXTERN_C void NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// These forms leave IRQL alone, so the caller is already at DISPATCH_LEVEL, as in a DPC routine.
EXTERN_C void NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
EXTERN_C void NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// TRUE when the lock was free and is now held; FALSE at once otherwise, without spinning.
EXTERN_C BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
// The queued form grants the lock in request order; LockHandle stays alive and unmoved until the
// release, which is why it lives on the acquirer's stack.
EXTERN_C void NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock,
                                                   PKLOCK_QUEUE_HANDLE LockHandle);
EXTERN_C void NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
EXTERN_C void NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                             PKLOCK_QUEUE_HANDLE LockHandle);
EXTERN_C void NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// Time.
EXTERN_C LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Time since boot in 100-nanosecond units, so 10,000,000 is one second.
EXTERN_C ULONGLONG NTAPI KeQueryInterruptTime(void);
EXTERN_C void NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Counts clock ticks; multiplying by KeQueryTimeIncrement (100-nanosecond units per tick) converts
// them: 100 ticks × 100,000 = 10,000,000, one second.
EXTERN_C void NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
EXTERN_C ULONG NTAPI KeQueryTimeIncrement(void);
// DesiredTime is in 100-nanosecond units; a call with SetResolution TRUE is later matched by one
// with FALSE, and the return is the resolution actually in force.
EXTERN_C ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// Timers and DPCs.
typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;
EXTERN_C void NTAPI KeInitializeTimer(PKTIMER Timer);
EXTERN_C void NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime follows the wait sign rule: negative relative, positive absolute, in 100-nanosecond
// units. TRUE means the timer was already queued and has been set anew.
EXTERN_C BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// Period is in milliseconds: 0 fires once, 10 fires again every 10 ms until KeCancelTimer.
EXTERN_C BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was still queued; a DPC the timer already queued can still run, which
// KeFlushQueuedDpcs waits out.
EXTERN_C BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
EXTERN_C BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);
EXTERN_C void NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                    PVOID DeferredContext);
EXTERN_C void NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                            PVOID DeferredContext);
// FALSE when the DPC is already queued; the routine then runs once, with the arguments of the
// earlier insert.
EXTERN_C BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when it took a queued DPC off its queue; one that has already started keeps running.
EXTERN_C BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
EXTERN_C void NTAPI KeFlushQueuedDpcs(void);
EXTERN_C void NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);

// ---------------------------------------------------------------- threads
typedef void NTAPI KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

// Priorities run from 0 to HIGH_PRIORITY (31), with MAXIMUM_PRIORITY (32) one past the top;
// LOW_REALTIME_PRIORITY (16) begins the real-time range.
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// EVENT_ALL_ACCESS is STANDARD_RIGHTS_ALL (0x001F0000) plus EVENT_QUERY_STATE (1) and
// EVENT_MODIFY_STATE (2), that is 0x001F0003; SYNCHRONIZE (0x00100000) lies inside the standard
// part.
#define THREAD_ALL_ACCESS 0x001FFFFF
#define SYNCHRONIZE 0x00100000L
#define EVENT_QUERY_STATE 0x0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x001F0003
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;
// Passed dereferenced as ObReferenceObjectByHandle's ObjectType, for example *PsThreadType, so a
// handle to an object of another type is refused.
EXTERN_C POBJECT_TYPE* PsThreadType;
EXTERN_C POBJECT_TYPE* ExEventObjectType;
EXTERN_C POBJECT_TYPE* IoFileObjectType;

// On success ThreadHandle holds a handle to the new thread; to wait for it to end, a driver takes
// an object pointer through ObReferenceObjectByHandle with *PsThreadType and closes the handle
// with ZwClose.
EXTERN_C NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                             POBJECT_ATTRIBUTES ObjectAttributes,
                                             HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                             PKSTART_ROUTINE StartRoutine, PVOID StartContext);
EXTERN_C DECLSPEC_NORETURN NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
EXTERN_C PKTHREAD NTAPI KeGetCurrentThread(void);
EXTERN_C PETHREAD NTAPI PsGetCurrentThread(void);
EXTERN_C HANDLE NTAPI PsGetCurrentThreadId(void);
EXTERN_C KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
EXTERN_C KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);

// ---------------------------------------------------------------- object manager
EXTERN_C NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                  POBJECT_TYPE ObjectType,
                                                  KPROCESSOR_MODE AccessMode, PVOID* Object,
                                                  POBJECT_HANDLE_INFORMATION HandleInformation);
// Each ObReferenceObject, and each successful ObReferenceObjectByHandle, is balanced by one
// ObDereferenceObject.
EXTERN_C LONG_PTR NTAPI ObfReferenceObject(PVOID Object);
EXTERN_C LONG_PTR NTAPI ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
EXTERN_C void NTAPI ObMakeTemporaryObject(PVOID Object);
EXTERN_C NTSTATUS NTAPI ZwClose(HANDLE Handle);

// ---------------------------------------------------------------- executive callbacks
typedef struct _CALLBACK_OBJECT* PCALLBACK_OBJECT;
// Argument1 and Argument2 are the values handed to ExNotifyCallback; CallbackContext is the one
// given to ExRegisterCallback.
typedef void NTAPI CALLBACK_FUNCTION(PVOID CallbackContext, PVOID Argument1, PVOID Argument2);
typedef CALLBACK_FUNCTION* PCALLBACK_FUNCTION;
// Create FALSE only opens an existing callback object; TRUE also creates it when it does not
// exist.
EXTERN_C NTSTATUS NTAPI ExCreateCallback(PCALLBACK_OBJECT* CallbackObject,
                                         POBJECT_ATTRIBUTES ObjectAttributes, BOOLEAN Create,
                                         BOOLEAN AllowMultipleCallbacks);
// Returns the registration to hand to ExUnregisterCallback, or null when registering failed.
EXTERN_C PVOID NTAPI ExRegisterCallback(PCALLBACK_OBJECT CallbackObject,
                                        PCALLBACK_FUNCTION CallbackFunction,
                                        PVOID CallbackContext);
EXTERN_C void NTAPI ExUnregisterCallback(PVOID CallbackRegistration);
EXTERN_C void NTAPI ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2);

// ---------------------------------------------------------------- lookaside and singly linked lists
typedef PVOID NTAPI ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The allocation and release routines a lookaside list calls for its entries when its cache cannot
// serve a request.
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef void NTAPI FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

// Aligned to 16 because the whole header is replaced in one 128-bit compare-exchange. The first
// half holds Depth (16 bits) and Sequence (48), the second Reserved (4) and NextEntry (60);
// entries are 16-byte aligned, so their four low address bits are zero and the rest fits the
// 60-bit field.
typedef union DECLSPEC_ALIGN(16) _SLIST_HEADER {
    struct {
        ULONGLONG Alignment;
        ULONGLONG Region;
    };
    struct {
        ULONGLONG Depth : 16;
        ULONGLONG Sequence : 48;
        ULONGLONG Reserved : 4;
        ULONGLONG NextEntry : 60;
    } HeaderX64;
} SLIST_HEADER, *PSLIST_HEADER;
// Embedded in the caller's records, so each record that holds one inherits the 16-byte alignment.
typedef struct DECLSPEC_ALIGN(16) _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;
static_assert(sizeof(SLIST_HEADER) == 16, "SLIST_HEADER layout");

EXTERN_C void NTAPI InitializeSListHead(PSLIST_HEADER SListHead);
#define ExInitializeSListHead InitializeSListHead
EXTERN_C PSLIST_ENTRY NTAPI InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
EXTERN_C PSLIST_ENTRY NTAPI InterlockedPopEntrySList(PSLIST_HEADER ListHead);
EXTERN_C PSLIST_ENTRY NTAPI InterlockedFlushSList(PSLIST_HEADER ListHead);
// Depth is a 16-bit field, so the count tops out at 65,535.
EXTERN_C USHORT NTAPI ExQueryDepthSList(PSLIST_HEADER SListHead);
// These macros drop the Lock argument without evaluating it; the list routines need no lock.
#define ExInterlockedPushEntrySList(Head, Entry, Lock) InterlockedPushEntrySList(Head, Entry)
#define ExInterlockedPopEntrySList(Head, Lock) InterlockedPopEntrySList(Head)
#define ExInterlockedFlushSList(Head) InterlockedFlushSList(Head)

// 96 bytes: the 16-byte list header, 4 of depths and 16 of counters, then Type, Tag and Size to
// 48, two routine pointers to 64, ListEntry to 80 and four more ULONGs to 96.
typedef struct DECLSPEC_ALIGN(16) _GENERAL_LOOKASIDE {
    SLIST_HEADER ListHead;
    USHORT Depth;
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    LIST_ENTRY ListEntry;
    ULONG LastTotalAllocates;
    ULONG LastAllocateMisses;
    ULONG Future[2];
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

// The 64-byte alignment pads the 96-byte body to 128.
typedef struct DECLSPEC_ALIGN(64) _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;
typedef struct DECLSPEC_ALIGN(64) _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;
static_assert(sizeof(GENERAL_LOOKASIDE) == 96, "GENERAL_LOOKASIDE layout");
static_assert(sizeof(NPAGED_LOOKASIDE_LIST) == 128, "NPAGED_LOOKASIDE_LIST layout");

// Every entry is Size bytes from pool with Tag, and Flags may carry POOL_NX_ALLOCATION; entries
// handed out go back through ExFreeToNPagedLookasideList before ExDeleteNPagedLookasideList.
EXTERN_C void NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                                    PALLOCATE_FUNCTION Allocate,
                                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size,
                                                    ULONG Tag, USHORT Depth);
EXTERN_C void NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// Returns null when neither the cache nor the pool can supply an entry.
EXTERN_C PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
EXTERN_C void NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
EXTERN_C void NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
                                                   PALLOCATE_FUNCTION Allocate,
                                                   PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size,
                                                   ULONG Tag, USHORT Depth);
EXTERN_C void NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
EXTERN_C PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
EXTERN_C void NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---------------------------------------------------------------- Rtl strings
EXTERN_C void NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Length counts bytes in a USHORT, so a long enough source cannot be described; the Ex form
// reports that as an error status, where RtlInitUnicodeString returns nothing.
EXTERN_C NTSTATUS NTAPI RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString,
                                               PCWSTR SourceString);
EXTERN_C void NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
EXTERN_C void NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString);
// Copies at most DestinationString->MaximumLength bytes.
EXTERN_C void NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString,
                                         PCUNICODE_STRING SourceString);
// Both fail and leave Destination unchanged when the result would exceed its MaximumLength.
EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
EXTERN_C NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);
EXTERN_C LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
EXTERN_C BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
EXTERN_C BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1,
                                              PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
EXTERN_C WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
EXTERN_C WCHAR NTAPI RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
// With AllocateDestinationString TRUE the routine allocates the buffer, and the caller frees it
// with RtlFreeUnicodeString, or RtlFreeAnsiString for an ANSI result.
EXTERN_C NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString,
                                               PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString);
EXTERN_C NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString,
                                                     PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
                                                     PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
EXTERN_C void NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
EXTERN_C void NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);
// Base 0 means 10; with Base 16, 255 becomes "FF". String must already carry a buffer.
EXTERN_C NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Base 0 honours a leading 0x, 0o or 0b prefix and otherwise reads decimal.
EXTERN_C NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base,
                                                  PULONG Value);
EXTERN_C NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value);
// Allocates GuidString's buffer, which is freed with RtlFreeUnicodeString.
EXTERN_C NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
EXTERN_C NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// ---------------------------------------------------------------- registry
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// REG_DWORD and REG_DWORD_LITTLE_ENDIAN share 4, so a switch names only one of them.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x00000000L
// A volatile key lasts only until the system restarts.
#define REG_OPTION_VOLATILE 0x00000001L
// Written through ZwCreateKey's Disposition to tell a new key from an existing one.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
// KEY_READ is 0x20000 plus KEY_NOTIFY, KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE (0x10 + 0x8 +
// 0x1 = 0x19); KEY_WRITE is 0x20000 plus KEY_SET_VALUE and KEY_CREATE_SUB_KEY (2 + 4 = 6).
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

// Picks which structure ZwQueryValueKey and ZwEnumerateValueKey fill.
typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation,
    KeyValueFullInformation,
    KeyValuePartialInformation,
    KeyValueFullInformationAlign64,
    KeyValuePartialInformationAlign64,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    // NameLength counts bytes, and Name has no terminating null.
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // DataOffset counts from the start of this structure, so the data lies at (PUCHAR)info +
    // DataOffset; Name, NameLength bytes with no null, starts at offset 20.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // Data starts at 12, so a value of N bytes needs a buffer of 12 + N: a REG_DWORD needs 16,
    // exactly sizeof, and a 40-byte value needs 52.
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

static_assert(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16, "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12,
              "KEY_VALUE_PARTIAL_INFORMATION layout");
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20, "KEY_VALUE_FULL_INFORMATION layout");

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation,
    KeyNodeInformation,
    KeyFullInformation,
    KeyNameInformation,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    // NameLength counts bytes, and Name is not null-terminated.
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

// Disposition, when non-null, receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
EXTERN_C NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                    PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition);
EXTERN_C NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes);
EXTERN_C NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
// Length is the buffer's size in bytes; with too small a buffer the call fails and ResultLength
// gives the size needed, so a caller can query once to size the buffer and again to read.
EXTERN_C NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                      ULONG TitleIndex, ULONG Type, PVOID Data, ULONG DataSize);
EXTERN_C NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Index counts from 0, and enumeration ends when the call returns STATUS_NO_MORE_ENTRIES.
EXTERN_C NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                       KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength);
EXTERN_C NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                   PVOID KeyInformation, ULONG Length, PULONG ResultLength);

// ---------------------------------------------------------------- devices and work items
#define IO_NO_INCREMENT 0
// Priority boosts handed to IoCompleteRequest or to the KeSet and KeRelease calls for the threads
// they wake.
#define IO_SOUND_INCREMENT 8
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1
#define MUTANT_INCREMENT 1

#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_KS 0x0000002f
// The device type that CTL_CODE places from bit 16 upward; the USB internal requests use it
// through FILE_DEVICE_USB.
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a

#define DO_BUFFERED_IO 0x00000004
#define DO_DIRECT_IO 0x00000010
// Set on a new device object and cleared by the driver once its AddDevice has finished setting the
// object up; until then opens are refused.
#define DO_DEVICE_INITIALIZING 0x00000080
// Asks for power IRPs at PASSIVE_LEVEL.
#define DO_POWER_PAGABLE 0x00002000

typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _IRP* PIRP;
typedef struct _DEVOBJ_EXTENSION* PDEVOBJ_EXTENSION;

// A device object. The host keeps its own record of each device behind
// DeviceObjectExtension; the remaining fields are those drivers read.
typedef struct DECLSPEC_ALIGN(16) _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // The block of DeviceExtensionSize bytes IoCreateDevice reserved for the driver; it sits at
    // 0x40 after 8 bytes of Type, Size and ReferenceCount, five pointers to 48, Flags and
    // Characteristics to 56 and Vpb to 64.
    PVOID DeviceExtension;
    ULONG DeviceType;
    // IRPs sent to this device need at least this many stack locations, one for each driver from
    // this one down.
    CCHAR StackSize;
    UCHAR QueueSpace[72];
    ULONG AlignmentRequirement;
    UCHAR DeviceQueue[40];
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;
// The fields end at 0x148, and the 16-byte alignment rounds the size up to 0x150.
static_assert(sizeof(DEVICE_OBJECT) == 0x150, "DEVICE_OBJECT layout");
static_assert(FIELD_OFFSET(DEVICE_OBJECT, DeviceExtension) == 0x40, "DEVICE_OBJECT layout");

typedef struct _IO_WORKITEM* PIO_WORKITEM;
// Runs in a system worker thread at PASSIVE_LEVEL, given the device object the item was allocated
// for.
typedef void NTAPI IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    NormalWorkQueue,
} WORK_QUEUE_TYPE;
// The item holds its device object, which keeps the driver loaded while the item is queued;
// IoFreeWorkItem releases it.
EXTERN_C PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
EXTERN_C void NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                    WORK_QUEUE_TYPE QueueType, PVOID Context);
EXTERN_C void NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

// ---------------------------------------------------------------- I/O manager
#define IO_TYPE_DEVICE 3
// Values of the Type field that opens a device object, driver object, file object and IRP.
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE   5
#define IO_TYPE_IRP    6

typedef SHORT CSHORT;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;
typedef WCHAR* PZZWSTR;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// With 4 KB pages, BYTE_OFFSET(0x12345) is 0x345 and PAGE_ALIGN(0x12345) is 0x12000.
#define PAGE_SIZE       0x1000
#define PAGE_SHIFT      12L
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va)  ((PVOID)((ULONG_PTR)(Va) & ~(PAGE_SIZE - 1)))

// Fields the platform aligns to a pointer inside packed parameter blocks.
#define POINTER_ALIGNMENT DECLSPEC_ALIGN(8)

// Device characteristics and flags beyond those declared above.
#define FILE_REMOVABLE_MEDIA           0x00000001
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN        0x00000100
#define DO_VERIFY_VOLUME               0x00000002
#define DO_EXCLUSIVE                   0x00000008
#define DO_BUS_ENUMERATED_DEVICE       0x00001000
#define DO_POWER_INRUSH                0x00004000

// I/O control codes.
#define CTL_CODE(DeviceType, Function, Method, Access)                                             \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
// Decoding 0x220003, the USB submit request: device type 0x22, method 3 (METHOD_NEITHER) and
// function (0x220003 & 0x3FFC) >> 2 = 0; CTL_CODE builds the value from these parts plus Access at
// bit 14.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode)       (((DWORD)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode)            ((DWORD)(ctrlCode & 3))
#define IoGetFunctionCodeFromCtlCode(ControlCode) (((ULONG)(ControlCode & 0x00003FFC)) >> 2)
// METHOD_BUFFERED copies through Irp->AssociatedIrp.SystemBuffer, the direct methods describe the
// output buffer with an MDL, and METHOD_NEITHER hands over the caller's raw pointers in
// Type3InputBuffer and UserBuffer.
#define METHOD_BUFFERED                           0
#define METHOD_IN_DIRECT                          1
#define METHOD_OUT_DIRECT                         2
#define METHOD_NEITHER                            3
#define METHOD_DIRECT_TO_HARDWARE                 METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE               METHOD_OUT_DIRECT
#define FILE_ANY_ACCESS                           0
#define FILE_SPECIAL_ACCESS                       (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS                          (0x0001)
#define FILE_WRITE_ACCESS                         (0x0002)

// Major function codes.
#define IRP_MJ_CREATE                   0x00
#define IRP_MJ_CREATE_NAMED_PIPE        0x01
#define IRP_MJ_CLOSE                    0x02
#define IRP_MJ_READ                     0x03
#define IRP_MJ_WRITE                    0x04
#define IRP_MJ_QUERY_INFORMATION        0x05
#define IRP_MJ_SET_INFORMATION          0x06
#define IRP_MJ_QUERY_EA                 0x07
#define IRP_MJ_SET_EA                   0x08
#define IRP_MJ_FLUSH_BUFFERS            0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION   0x0b
#define IRP_MJ_DIRECTORY_CONTROL        0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL      0x0d
#define IRP_MJ_DEVICE_CONTROL           0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL  0x0f
#define IRP_MJ_SHUTDOWN                 0x10
#define IRP_MJ_LOCK_CONTROL             0x11
#define IRP_MJ_CLEANUP                  0x12
#define IRP_MJ_CREATE_MAILSLOT          0x13
#define IRP_MJ_QUERY_SECURITY           0x14
#define IRP_MJ_SET_SECURITY             0x15
#define IRP_MJ_POWER                    0x16
#define IRP_MJ_SYSTEM_CONTROL           0x17
#define IRP_MJ_DEVICE_CHANGE            0x18
#define IRP_MJ_QUERY_QUOTA              0x19
#define IRP_MJ_SET_QUOTA                0x1a
#define IRP_MJ_PNP                      0x1b
#define IRP_MJ_PNP_POWER                IRP_MJ_PNP
// The last code is 0x1b, so DRIVER_OBJECT's MajorFunction has 0x1c = 28 slots.
#define IRP_MJ_MAXIMUM_FUNCTION         0x1b
// Shares the internal device-control code, so a driver receives both as one request.
#define IRP_MJ_SCSI                     IRP_MJ_INTERNAL_DEVICE_CONTROL

// PnP minor function codes.
#define IRP_MN_START_DEVICE                 0x00
// Delivered with IRP_MJ_PNP in the stack location's MinorFunction.
#define IRP_MN_QUERY_REMOVE_DEVICE          0x01
#define IRP_MN_REMOVE_DEVICE                0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE         0x03
#define IRP_MN_STOP_DEVICE                  0x04
#define IRP_MN_QUERY_STOP_DEVICE            0x05
#define IRP_MN_CANCEL_STOP_DEVICE           0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS       0x07
#define IRP_MN_QUERY_INTERFACE              0x08
#define IRP_MN_QUERY_CAPABILITIES           0x09
#define IRP_MN_QUERY_RESOURCES              0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS  0x0B
#define IRP_MN_QUERY_DEVICE_TEXT            0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG                  0x0F
#define IRP_MN_WRITE_CONFIG                 0x10
#define IRP_MN_EJECT                        0x11
#define IRP_MN_SET_LOCK                     0x12
#define IRP_MN_QUERY_ID                     0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE       0x14
#define IRP_MN_QUERY_BUS_INFORMATION        0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION    0x16
#define IRP_MN_SURPRISE_REMOVAL             0x17
#define IRP_MN_DEVICE_ENUMERATED            0x19

// Power minor function codes.
#define IRP_MN_WAIT_WAKE      0x00
#define IRP_MN_POWER_SEQUENCE 0x01
// Delivered with IRP_MJ_POWER; Parameters.Power gives the state type and the state.
#define IRP_MN_SET_POWER      0x02
#define IRP_MN_QUERY_POWER    0x03

// WMI minor function codes.
#define IRP_MN_QUERY_ALL_DATA         0x00
// Delivered with IRP_MJ_SYSTEM_CONTROL; Parameters.WMI carries the provider, path and buffer.
#define IRP_MN_QUERY_SINGLE_INSTANCE  0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM     0x03
#define IRP_MN_ENABLE_EVENTS          0x04
#define IRP_MN_DISABLE_EVENTS         0x05
#define IRP_MN_ENABLE_COLLECTION      0x06
#define IRP_MN_DISABLE_COLLECTION     0x07
#define IRP_MN_REGINFO                0x08
#define IRP_MN_EXECUTE_METHOD         0x09
#define IRP_MN_REGINFO_EX             0x0b

// IRP flags.
#define IRP_NOCACHE               0x00000001
// Values repeat: IRP_PAGING_IO and IRP_MOUNT_COMPLETION are both 2, and IRP_INPUT_OPERATION and
// IRP_SYNCHRONOUS_PAGING_IO both 0x40, so a set bit alone does not say which is meant.
#define IRP_PAGING_IO             0x00000002
#define IRP_MOUNT_COMPLETION      0x00000002
#define IRP_SYNCHRONOUS_API       0x00000004
#define IRP_ASSOCIATED_IRP        0x00000008
#define IRP_BUFFERED_IO           0x00000010
#define IRP_DEALLOCATE_BUFFER     0x00000020
#define IRP_INPUT_OPERATION       0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION      0x00000080
#define IRP_READ_OPERATION        0x00000100
#define IRP_WRITE_OPERATION       0x00000200
#define IRP_CLOSE_OPERATION       0x00000400
#define IRP_DEFER_IO_COMPLETION   0x00000800
#define IRP_OB_QUERY_NAME         0x00001000
#define IRP_HOLD_DEVICE_QUEUE     0x00002000

// Stack location Control bits.
#define SL_PENDING_RETURNED  0x01
// IoMarkIrpPending sets SL_PENDING_RETURNED, and IoSetCompletionRoutine sets the SL_INVOKE bits
// that choose the outcomes on which the completion routine runs.
#define SL_ERROR_RETURNED    0x02
#define SL_INVOKE_ON_CANCEL  0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR   0x80

// Stack location Flags bits.
#define SL_FORCE_ACCESS_CHECK    0x01
#define SL_OPEN_PAGING_FILE      0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_STOP_ON_SYMLINK       0x08
#define SL_CASE_SENSITIVE        0x80

// File object flags.
#define FO_FILE_OPEN                 0x00000001
#define FO_SYNCHRONOUS_IO            0x00000002
#define FO_ALERTABLE_IO              0x00000004
#define FO_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FO_HANDLE_CREATED            0x00040000
#define FO_CLEANUP_COMPLETE          0x00004000

// File access rights and create dispositions.
#define FILE_READ_DATA               0x0001
#define FILE_WRITE_DATA              0x0002
#define FILE_SHARE_READ              0x00000001
#define FILE_SHARE_WRITE             0x00000002
#define FILE_SHARE_DELETE            0x00000004
#define FILE_SUPERSEDE               0x00000000
#define FILE_OPEN                    0x00000001
#define FILE_CREATE                  0x00000002
#define FILE_OPEN_IF                 0x00000003
#define FILE_OVERWRITE               0x00000004
#define FILE_OVERWRITE_IF            0x00000005
#define FILE_NON_DIRECTORY_FILE      0x00000040
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020

typedef struct _IO_STATUS_BLOCK {
    union {
        // Status and Pointer share storage; Information usually holds the number of bytes
        // transferred. Eight plus eight bytes make 16.
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16, "IO_STATUS_BLOCK layout");

typedef void NTAPI IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Memory descriptor lists. Every MDL the host builds today describes memory mapped
// into system space (our user mode shares the address space); mapping other MDLs
// comes with the memory manager's MDL routines.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    // ByteCount is the buffer's length and ByteOffset its offset within the first page;
    // MmGetMdlVirtualAddress adds it back to the page-aligned StartVa: 0x12000 + 0x345 = 0x12345.
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;
// Next (8), two CSHORTs and 4 bytes of padding, three pointers (24) and two ULONGs (8) make 48.
static_assert(sizeof(MDL) == 0x30, "MDL layout");

#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_PAGES_LOCKED            0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE    0x0008
#define MDL_PARTIAL                 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ            0x0040
#define MDL_WRITE_OPERATION         0x0080
#define MDL_LOCKED_PAGE_TABLES      0x0100
// These aliases share bits: MDL_PARENT_MAPPED_SYSTEM_VA is MDL_LOCKED_PAGE_TABLES, and
// MDL_ALLOCATED_MUST_SUCCEED is MDL_PAGE_CONTENTS_INVARIANT.
#define MDL_PARENT_MAPPED_SYSTEM_VA MDL_LOCKED_PAGE_TABLES
#define MDL_FREE_EXTRA_PTES         0x0200
#define MDL_DESCRIBES_AWE           0x0400
#define MDL_IO_SPACE                0x0800
#define MDL_NETWORK_HEADER          0x1000
#define MDL_MAPPING_CAN_FAIL        0x2000
#define MDL_PAGE_CONTENTS_INVARIANT 0x4000
#define MDL_ALLOCATED_MUST_SUCCEED  MDL_PAGE_CONTENTS_INVARIANT
#define MDL_INTERNAL                0x8000

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;
// ORed into the Priority argument of the mapping routines to limit the mapping's access.
#define MdlMappingNoWrite   0x80000000
#define MdlMappingNoExecute 0x40000000

#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl)      ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl)     ((Mdl)->ByteOffset)
// Returns MappedSystemVa when either the mapped-to-system or the nonpaged-source flag is set, and
// null otherwise; Priority has no effect here, and callers test the result for null.
FORCEINLINE PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    UNREFERENCED_PARAMETER(Priority);
    return (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
               ? Mdl->MappedSystemVa
               : NULL;
}

typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6,
    MmNotMapped = -1
} MEMORY_CACHING_TYPE;

// MDL routines: an MDL for a non-paged buffer, its user-mode mapping into the calling
// process and back. A user-mode mapping must be removed in the process that made it.
EXTERN_C PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                  BOOLEAN ChargeQuota, PIRP Irp);
EXTERN_C void NTAPI IoFreeMdl(PMDL Mdl);
// Fills in an MDL from IoAllocateMdl for a non-paged buffer; this comes before
// MmMapLockedPagesSpecifyCache maps it.
EXTERN_C void NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Returns the mapped address or null; with UserMode the address lies in the calling process.
EXTERN_C PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                                  KPROCESSOR_MODE AccessMode,
                                                  MEMORY_CACHING_TYPE CacheType,
                                                  PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                                  ULONG Priority);
// Takes the address the mapping returned and the same MDL, so it runs before IoFreeMdl.
EXTERN_C void NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// Power states.
typedef enum _SYSTEM_POWER_STATE {
    // POWER_SYSTEM_MAXIMUM repeats PowerSystemMaximum (7) as a macro so it can size
    // DEVICE_CAPABILITIES.DeviceState, indexed by these values.
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;
#define POWER_SYSTEM_MAXIMUM 7

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // Each value is one more than its D number: D0 is 1 and D3 is 4, with 0 meaning unspecified.
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

// Which member holds depends on the POWER_STATE_TYPE that comes with it.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE {
    SystemPowerState = 0,
    DevicePowerState
} POWER_STATE_TYPE,
    *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION,
    *PPOWER_ACTION;

typedef struct _SYSTEM_POWER_STATE_CONTEXT {
    union {
        struct {
            // With low bits first, Reserved1 fills bits 0–7, TargetSystemState 8–11,
            // EffectiveSystemState 12–15 and CurrentSystemState 16–19: ContextAsUlong 0x00010400
            // has target 4 (PowerSystemSleeping3) and current 1 (PowerSystemWorking). The fields
            // add up to 32 bits.
            ULONG Reserved1 : 8;
            ULONG TargetSystemState : 4;
            ULONG EffectiveSystemState : 4;
            ULONG CurrentSystemState : 4;
            ULONG IgnoreHibernationPath : 1;
            ULONG PseudoTransition : 1;
            ULONG KernelSoftReboot : 1;
            ULONG DirectedDripsTransition : 1;
            ULONG Reserved2 : 8;
        };
        ULONG ContextAsUlong;
    };
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

typedef struct _DEVICE_CAPABILITIES {
    // The sender fills Size and Version before the query; 23 flag bits and 9 reserved make one
    // ULONG, and the structure totals 8 + 8 + 28 + 8 + 12 = 64 bytes.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // One device state per system state, indexed by SYSTEM_POWER_STATE.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES layout");

// Hardware resources. An adapter on a bus that assigns none gets an empty list.
typedef enum _INTERFACE_TYPE {
    // Values follow declaration order from 0 at Internal, so PCIBus is 5.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    ACPIBus,
    MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

typedef int CM_RESOURCE_TYPE;
#define CmResourceTypeNull           0
#define CmResourceTypePort           1
#define CmResourceTypeInterrupt      2
#define CmResourceTypeMemory         3
#define CmResourceTypeDma            4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber      6

#pragma pack(push, 4)
// pack(4) keeps the union at offset 4 despite its 8-byte PHYSICAL_ADDRESS members; the largest
// member, Interrupt, is 2 + 2 + 4 + 8 = 16 bytes, giving 4 + 16 = 0x14, where natural alignment
// would start the union at 8 and give 24.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 0x14,
              "CM_PARTIAL_RESOURCE_DESCRIPTOR layout");

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Declared with one descriptor, but Count of them follow in memory, so a loop runs i from 0 to
    // Count - 1 over PartialDescriptors[i].
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

// Its size depends on its partial list's Count, so CM_RESOURCE_LIST entries after the first are
// reached by plain indexing only when each earlier list holds exactly one descriptor.
typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
// Count (4), InterfaceType and BusNumber (8), Version, Revision and Count (8) and one 20-byte
// descriptor make 40.
static_assert(sizeof(CM_RESOURCE_LIST) == 0x28, "CM_RESOURCE_LIST layout");

// PnP queries.
typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

struct _DEVICE_OBJECT;
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    // Count objects follow the header, so the size is 8 + 8 × Count: 32 bytes for three objects.
    struct _DEVICE_OBJECT* Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE,
    *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE {
    DeviceTextDescription = 0,
    DeviceTextLocationInformation = 1
} DEVICE_TEXT_TYPE,
    *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay,
    DeviceUsageTypeGuestAssigned
} DEVICE_USAGE_NOTIFICATION_TYPE;

typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
// Bits ORed into the answer to IRP_MN_QUERY_PNP_DEVICE_STATE.
#define PNP_DEVICE_DISABLED                      0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI            0x00000002
#define PNP_DEVICE_FAILED                        0x00000004
#define PNP_DEVICE_REMOVED                       0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE               0x00000020

// The head every interface that IRP_MN_QUERY_INTERFACE returns starts with.
typedef void NTAPI INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef void NTAPI INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;
// Size counts the whole interface structure that begins with this head, and Context is the
// argument for InterfaceReference and InterfaceDereference; 2 + 2 bytes, 4 of padding and three
// pointers make 32.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
static_assert(sizeof(INTERFACE) == 32, "INTERFACE layout");

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0x0,
    DevicePropertyHardwareID = 0x1,
    DevicePropertyCompatibleIDs = 0x2,
    DevicePropertyBootConfiguration = 0x3,
    DevicePropertyBootConfigurationTranslated = 0x4,
    DevicePropertyClassName = 0x5,
    DevicePropertyClassGuid = 0x6,
    DevicePropertyDriverKeyName = 0x7,
    DevicePropertyManufacturer = 0x8,
    DevicePropertyFriendlyName = 0x9,
    DevicePropertyLocationInformation = 0xa,
    DevicePropertyPhysicalDeviceObjectName = 0xb,
    DevicePropertyBusTypeGuid = 0xc,
    DevicePropertyLegacyBusType = 0xd,
    DevicePropertyBusNumber = 0xe,
    DevicePropertyEnumeratorName = 0xf,
    DevicePropertyAddress = 0x10,
    DevicePropertyUINumber = 0x11,
    DevicePropertyInstallState = 0x12,
    DevicePropertyRemovalPolicy = 0x13,
    DevicePropertyResourceRequirements = 0x14,
    DevicePropertyAllocatedResources = 0x15,
    DevicePropertyContainerID = 0x16
} DEVICE_REGISTRY_PROPERTY;

typedef enum _DEVICE_INSTALL_STATE {
    InstallStateInstalled = 0,
    InstallStateNeedsReinstall,
    InstallStateFailedInstall,
    InstallStateFinishInstall
} DEVICE_INSTALL_STATE,
    *PDEVICE_INSTALL_STATE;

typedef enum _DEVICE_REMOVAL_POLICY {
    RemovalPolicyExpectNoRemoval = 1,
    RemovalPolicyExpectOrderlyRemoval = 2,
    RemovalPolicyExpectSurpriseRemoval = 3
} DEVICE_REMOVAL_POLICY,
    *PDEVICE_REMOVAL_POLICY;

// DevInstKeyType values for IoOpenDeviceRegistryKey.
#define PLUGPLAY_REGKEY_DEVICE            1
#define PLUGPLAY_REGKEY_DRIVER            2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// For IoGetDeviceInterfaces: list interfaces that are not enabled as well.
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

// The asynchronous procedure call object, present in the IRP's tail.
typedef struct _KAPC {
    UCHAR Type;
    UCHAR AllFlags;
    UCHAR Size;
    UCHAR SpareByte1;
    ULONG SpareLong0;
    struct _KTHREAD* Thread;
    LIST_ENTRY ApcListEntry;
    PVOID Reserved[3];
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CCHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
} KAPC, *PKAPC, *PRKAPC;
// Small fields fill 16 bytes, the list entry reaches 32, six pointers (three reserved, the context
// and two arguments) reach 80, and three bytes pad from 83 to 88 (0x58).
static_assert(sizeof(KAPC) == 0x58, "KAPC layout");

// 16 + 4 + 1 bytes, padded to 24.
typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;

struct _FILE_OBJECT;
struct _IO_STACK_LOCATION;
typedef struct _FILE_OBJECT* PFILE_OBJECT;
typedef struct _IO_STACK_LOCATION* PIO_STACK_LOCATION;

// Runs with the cancel spin lock held, and releases it with
// IoReleaseCancelSpinLock(Irp->CancelIrql) before completing the IRP.
typedef void NTAPI DRIVER_CANCEL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_RAISED;
typedef DRIVER_DISPATCH DRIVER_DISPATCH_PAGED;
// Returning STATUS_CONTINUE_COMPLETION (the same value as STATUS_SUCCESS) lets completion carry on
// upward; STATUS_MORE_PROCESSING_REQUIRED stops it and leaves the IRP with this driver.
typedef NTSTATUS NTAPI IO_COMPLETION_ROUTINE(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                             PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
#define STATUS_CONTINUE_COMPLETION STATUS_SUCCESS
typedef void NTAPI DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef void NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject,
                                         struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                         PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

// The I/O request packet (x64: 0xD0 bytes), followed in memory by its stack locations.
typedef struct DECLSPEC_ALIGN(16) _IRP {
    // The stack locations follow the 0xD0-byte body: IoSizeOfIrp(2) is 0xD0 + 2 × 0x48 = 0x160
    // bytes.
    CSHORT Type;
    USHORT Size;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        volatile LONG IrpCount;
        // The kernel copy that METHOD_BUFFERED requests use for both input and output.
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // TRUE when a lower driver returned STATUS_PENDING; a completion routine that lets completion
    // continue then calls IoMarkIrpPending.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down as the IRP goes down: IoSetNextIrpStackLocation decrements it and
    // IoSkipCurrentIrpStackLocation increments it.
    CHAR CurrentLocation;
    // Set once the IRP is cancelled; CancelIrql is the level a cancel routine hands back to
    // IoReleaseCancelSpinLock.
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            union {
                PIO_APC_ROUTINE UserApcRoutine;
                PVOID IssuingProcess;
            };
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Swapped atomically by IoSetCancelRoutine, since the cancel path reads it concurrently.
    volatile PDRIVER_CANCEL CancelRoutine;
    // The caller's raw output pointer for METHOD_NEITHER requests.
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    // Scratch space for the driver that currently owns the IRP; it overlays
                    // DeviceQueueEntry, so the two are not used together.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                LIST_ENTRY ListEntry;
                union {
                    // Read by IoGetCurrentIrpStackLocation; shares storage with PacketType.
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            struct _FILE_OBJECT* OriginalFileObject;
            PVOID IrpExtension;
        } Overlay;
        // Apc and CompletionKey share storage with Overlay.
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
} IRP, *PIRP;
static_assert(sizeof(IRP) == 0xD0, "IRP layout");
static_assert(FIELD_OFFSET(IRP, AssociatedIrp) == 0x18, "IRP layout");
static_assert(FIELD_OFFSET(IRP, IoStatus) == 0x30, "IRP layout");
static_assert(FIELD_OFFSET(IRP, RequestorMode) == 0x40, "IRP layout");
static_assert(FIELD_OFFSET(IRP, CancelRoutine) == 0x68, "IRP layout");
static_assert(FIELD_OFFSET(IRP, UserBuffer) == 0x70, "IRP layout");
static_assert(FIELD_OFFSET(IRP, Tail.Overlay.DriverContext) == 0x78, "IRP layout");
static_assert(FIELD_OFFSET(IRP, Tail.Overlay.ListEntry) == 0xA8, "IRP layout");
static_assert(FIELD_OFFSET(IRP, Tail.Overlay.CurrentStackLocation) == 0xB8, "IRP layout");
static_assert(FIELD_OFFSET(IRP, Tail.Overlay.OriginalFileObject) == 0xC0, "IRP layout");

typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// One driver's view of an IRP (x64: 0x48 bytes).
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    // Holds the SL_ control bits; IoCopyCurrentIrpStackLocationToNext clears it in the copy.
    UCHAR Control;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            // POINTER_ALIGNMENT moves FileAttributes to 0x18 after Options at 0x10, and EaLength
            // to 0x20, as the assertions below check.
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            // Each ULONG marked POINTER_ALIGNMENT starts on an 8-byte boundary: OutputBufferLength
            // at 0x08, InputBufferLength 0x10, IoControlCode 0x18, Type3InputBuffer 0x20.
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            // The caller's raw input pointer for METHOD_NEITHER requests; the USB idle
            // notification passes its USB_IDLE_CALLBACK_INFO here.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            // The requester sets InterfaceType, Size and Version and provides the buffer at
            // Interface, which the provider fills.
            CONST GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PVOID PowerSequence;
        } PowerSequence;
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            // Holds DeviceState or SystemState according to Type.
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            // Raw and translated forms of the same resources, in the same order.
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            // Others lies over the other parameter blocks: Argument1 shares offset 0x08 with
            // OutputBufferLength, and Argument4 shares 0x20 with Type3InputBuffer.
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    struct _DEVICE_OBJECT* DeviceObject;
    struct _FILE_OBJECT* FileObject;
    // Filled in the next driver's location by IoSetCompletionRoutine; the routine runs as the IRP
    // completes back through that location.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION;
static_assert(sizeof(IO_STACK_LOCATION) == 0x48, "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Create.FileAttributes) == 0x18,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Create.EaLength) == 0x20,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x10,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x20,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Power.Type) == 0x10,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Power.State) == 0x18,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 0x20,
              "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, DeviceObject) == 0x28, "IO_STACK_LOCATION layout");
static_assert(FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine) == 0x38,
              "IO_STACK_LOCATION layout");

typedef struct _SECTION_OBJECT_POINTERS* PSECTION_OBJECT_POINTERS;
typedef struct _IO_COMPLETION_CONTEXT* PIO_COMPLETION_CONTEXT;

// An open instance of a device (x64: 0xD8 bytes).
typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    PVOID Vpb;
    // Per-open storage for the driver that owns the device.
    PVOID FsContext;
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    volatile ULONG Waiters;
    volatile ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    volatile PIO_COMPLETION_CONTEXT CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    volatile PVOID FileObjectExtension;
} FILE_OBJECT;
static_assert(sizeof(FILE_OBJECT) == 0xD8, "FILE_OBJECT layout");
static_assert(FIELD_OFFSET(FILE_OBJECT, FsContext) == 0x18, "FILE_OBJECT layout");
static_assert(FIELD_OFFSET(FILE_OBJECT, FsContext2) == 0x20, "FILE_OBJECT layout");
static_assert(FIELD_OFFSET(FILE_OBJECT, RelatedFileObject) == 0x40, "FILE_OBJECT layout");
static_assert(FIELD_OFFSET(FILE_OBJECT, Flags) == 0x50, "FILE_OBJECT layout");
static_assert(FIELD_OFFSET(FILE_OBJECT, FileName) == 0x58, "FILE_OBJECT layout");

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    // Set in DriverEntry; called with each physical device object the driver is to serve.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

typedef struct _FAST_IO_DISPATCH* PFAST_IO_DISPATCH;

// A loaded driver (x64: 0x150 bytes).
typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed by IRP_MJ_ code; 28 slots from 0x70 end at 0x70 + 28 × 8 = 0x150, the structure's
    // size.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT;
static_assert(sizeof(DRIVER_OBJECT) == 0x150, "DRIVER_OBJECT layout");
static_assert(FIELD_OFFSET(DRIVER_OBJECT, DriverExtension) == 0x30, "DRIVER_OBJECT layout");
static_assert(FIELD_OFFSET(DRIVER_OBJECT, DriverUnload) == 0x68, "DRIVER_OBJECT layout");
static_assert(FIELD_OFFSET(DRIVER_OBJECT, MajorFunction) == 0x70, "DRIVER_OBJECT layout");

// Devices and stacks.
EXTERN_C NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                       ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                       PDEVICE_OBJECT* DeviceObject);
// Comes after IoDetachDevice from the device below.
EXTERN_C void NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches to the top of TargetDevice's stack and returns the device it landed on, which may be
// another device than TargetDevice; IRPs go on to the returned device, and null means the attach
// failed.
EXTERN_C PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                          PDEVICE_OBJECT TargetDevice);
EXTERN_C void NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// Takes a reference on the returned device, which the caller later drops with ObDereferenceObject.
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
EXTERN_C PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);
EXTERN_C NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                             PUNICODE_STRING DeviceName);
EXTERN_C NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// IRPs.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))
// StackSize usually comes from the target's StackSize; the allocator frees the IRP with IoFreeIrp,
// typically from a completion routine that returns STATUS_MORE_PROCESSING_REQUIRED.
EXTERN_C PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
EXTERN_C void NTAPI IoFreeIrp(PIRP Irp);
// Readies an IRP from IoAllocateIrp for another request, with Iostatus as its initial status.
EXTERN_C void NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// With InternalDeviceIoControl TRUE the IRP carries IRP_MJ_INTERNAL_DEVICE_CONTROL, the path of
// the USB internal requests; when IoCallDriver returns STATUS_PENDING the caller waits on Event,
// and IoStatusBlock holds the result.
EXTERN_C PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                  PVOID InputBuffer, ULONG InputBufferLength,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength,
                                                  BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                  PIO_STATUS_BLOCK IoStatusBlock);
// Moves the IRP to the next stack location and calls that device's dispatch routine for the major
// function.
EXTERN_C NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// PriorityBoost is one of the _INCREMENT values, for example IO_NO_INCREMENT.
EXTERN_C void FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver(a, b)      IofCallDriver(a, b)
#define IoCompleteRequest(a, b) IofCompleteRequest(a, b)
// Sets Cancel and calls the cancel routine if one is set; TRUE means it called one.
EXTERN_C BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
EXTERN_C void NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
EXTERN_C void NTAPI IoReleaseCancelSpinLock(KIRQL Irql);
// Unlike IoSetCompletionRoutine it returns a status, and keeps DeviceObject referenced until the
// routine has run.
EXTERN_C NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                 PIO_COMPLETION_ROUTINE CompletionRoutine,
                                                 PVOID Context, BOOLEAN InvokeOnSuccess,
                                                 BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel);
// TRUE when the IRP (or, for NULL, the current thread) comes from a 32-bit process.
EXTERN_C BOOLEAN NTAPI IoIs32bitProcess(PIRP Irp);

// Reads the pointer that IofCallDriver moves; it points at this driver's own location.
FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
// Lower drivers' locations sit at lower addresses: with two locations, the top driver's current is
// [1] and its next is [0].
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// With the decrement in IoCallDriver the lower driver receives this driver's own location; after a
// skip, IoGetNextIrpStackLocation returns that location, so a completion routine set then would
// overwrite the one the driver above placed there.
FORCEINLINE void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
FORCEINLINE void IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
// Copies everything before CompletionRoutine (0x38 bytes) and clears Control, so the lower driver
// sees the same request without this driver's pending or invoke bits; IoSetCompletionRoutine comes
// after the copy, or its SL_INVOKE bits would be wiped.
FORCEINLINE void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION nextIrpSp = IoGetNextIrpStackLocation(Irp);
    RtlCopyMemory(nextIrpSp, irpSp, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    nextIrpSp->Control = 0;
}
// Control is rebuilt from zero: all three TRUE gives 0x40 | 0x80 | 0x20 = 0xE0, and all FALSE
// gives 0, so the routine is stored but not called.
FORCEINLINE void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                        PVOID Context, BOOLEAN InvokeOnSuccess,
                                        BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION irpSp = IoGetNextIrpStackLocation(Irp);
    irpSp->CompletionRoutine = CompletionRoutine;
    irpSp->Context = Context;
    irpSp->Control = 0;
    if (InvokeOnSuccess) {
        irpSp->Control = SL_INVOKE_ON_SUCCESS;
    }
    if (InvokeOnError) {
        irpSp->Control |= SL_INVOKE_ON_ERROR;
    }
    if (InvokeOnCancel) {
        irpSp->Control |= SL_INVOKE_ON_CANCEL;
    }
}
// Marks this driver's own location; it comes before the dispatch routine returns STATUS_PENDING.
FORCEINLINE void IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}
// Returns the previous routine atomically: clearing with NULL and getting NULL back means the
// cancel path has already taken the routine and owns the IRP.
FORCEINLINE PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine,
                                                      (PVOID)CancelRoutine);
}

// Device interfaces, properties and registry keys.
EXTERN_C NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                  CONST GUID* InterfaceClassGuid,
                                                  PUNICODE_STRING ReferenceString,
                                                  PUNICODE_STRING SymbolicLinkName);
// Enable TRUE makes the interface named by the link available, FALSE withdraws it.
EXTERN_C NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// SymbolicLinkList receives null-terminated names ended by an empty one, which the caller frees
// with ExFreePool.
EXTERN_C NTSTATUS NTAPI IoGetDeviceInterfaces(CONST GUID* InterfaceClassGuid,
                                              PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                                              PZZWSTR* SymbolicLinkList);
EXTERN_C NTSTATUS NTAPI IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName,
                                                         ACCESS_MASK DesiredAccess,
                                                         PHANDLE DeviceInterfaceKey);
// When BufferLength is too small the call fails and ResultLength gives the size needed.
EXTERN_C NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                            DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                            ULONG BufferLength, PVOID PropertyBuffer,
                                            PULONG ResultLength);
// DevInstKeyType takes a PLUGPLAY_REGKEY_ value; the handle is closed with ZwClose.
EXTERN_C NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey);

// Processes.
EXTERN_C PEPROCESS NTAPI IoGetCurrentProcess(void);
EXTERN_C PEPROCESS NTAPI PsGetCurrentProcess(void);
EXTERN_C HANDLE NTAPI PsGetCurrentProcessId(void);
EXTERN_C HANDLE NTAPI PsGetProcessId(PEPROCESS Process);

// Power.
typedef void NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState, PVOID Context,
                                          PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;
// Passes a power IRP down, in place of IoCallDriver.
EXTERN_C NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Lets the next power IRP reach this driver.
EXTERN_C void NTAPI PoStartNextPowerIrp(PIRP Irp);
// Records the device's new state and returns the previous one.
EXTERN_C POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                           POWER_STATE State);
// Asks for a power IRP with MinorFunction for the device; CompletionFunction runs with Context
// once that IRP completes.
EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                          PIRP* Irp);

// Operating system versions.
#define NTDDI_VISTA        0x06000000
// Values increase down the list, so later constants compare greater; NTDDI_WINTHRESHOLD and
// NTDDI_WIN10 are the same value.
#define NTDDI_WIN7         0x06010000
#define NTDDI_WIN8         0x06020000
#define NTDDI_WINBLUE      0x06030000
#define NTDDI_WINTHRESHOLD 0x0A000000
#define NTDDI_WIN10        0x0A000000
#define NTDDI_WIN10_TH2    0x0A000001
#define NTDDI_WIN10_RS1    0x0A000002
#define NTDDI_WIN10_RS2    0x0A000003
#define NTDDI_WIN10_RS3    0x0A000004
#define NTDDI_WIN10_RS4    0x0A000005
#define NTDDI_WIN10_RS5    0x0A000006
#define NTDDI_WIN10_19H1   0x0A000007
#define NTDDI_WIN10_VB     0x0A000008
#define NTDDI_WIN10_MN     0x0A000009
#define NTDDI_WIN10_FE     0x0A00000A
#define NTDDI_WIN10_CO     0x0A00000B
#define NTDDI_WIN10_NI     0x0A00000C
// TRUE when the running system is at least the given NTDDI value.
EXTERN_C BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);

// Files: ZwCreateFile, ZwReadFile and their types.
#include "wdmfile.h"
