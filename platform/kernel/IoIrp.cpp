// IRPs: allocation, IoCallDriver, completion with completion routines, cancellation,
// the I/O manager's post-processing of the requests it builds, and power IRPs.
#include "IoManager.h"
#include "Scheduler.h"
#include "host/HostIo.h"
#include "host/HostPool.h"
#include "host/HostVerifier.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace host::io {
namespace {

// One pool tag each for IRPs with their headers, system buffers and MDLs built here.
const uint32_t kIrpTag = Pool::Tag("Irp ");
const uint32_t kBufferTag = Pool::Tag("IoBf");
const uint32_t kMdlTag = Pool::Tag("Mdl ");
// Fills the unwritten tail of system buffers.
constexpr unsigned char kPoison = 0xCC;

// What the I/O manager keeps in front of each IRP it allocates.
struct IrpHeader {
    // Threaded IRPs are freed in FinishRequest. Any other kind is left to its owner, with
    // reachedTop set when completion gets through.
    IrpKind kind;
    // Atomic because CheckDispatchResult may read it while another thread completes the IRP.
    std::atomic<bool> reachedTop{false};
    // These three fields are recorded by SetBufferedOutput and used by FinishRequest to copy
    // output back and to report an oversized Information.
    bool bufferedOutput = false;
    ULONG outputLength = 0;
    ULONG ioControlCode = 0;
    // An MDL the I/O manager built for the request. It is freed by FinishRequest, or by FreeIrp if
    // the IRP is freed first.
    PMDL ownMdl = nullptr;
    PEPROCESS requestor = nullptr;
};
// The header takes a fixed 64-byte slot so that the IRP always sits at the same offset after it.
// The static_assert catches a header that grows past the slot.
constexpr size_t kHeaderBytes = 64;
static_assert(sizeof(IrpHeader) <= kHeaderBytes, "IRP header fits its slot");

struct IrpTable {
    // Taken by every request on every thread: hidden from ThreadSanitizer in real time as
    // the dispatcher lock is, lest it order the driver's threads.
    host::sched::RealTimeHiddenMutex lock;
    // Lets HeaderOf reject pointers this code didn't allocate, or has freed, before stepping back
    // to a header.
    std::unordered_set<PIRP> live;
};

IrpTable& Irps() {
    static IrpTable* table = new IrpTable;
    return *table;
}

// Only the membership check is made under the lock. The header returned is not protected by it.
IrpHeader* HeaderOf(PIRP irp) {
    {
        std::lock_guard<host::sched::RealTimeHiddenMutex> guard(Irps().lock);
        if (!Irps().live.count(irp)) {
            return nullptr;
        }
    }
    return reinterpret_cast<IrpHeader*>(reinterpret_cast<PUCHAR>(irp) - kHeaderBytes);
}

// Starts one past the last location. Example: stackSize 2 sets CurrentLocation 3 with the pointer
// just past the array, and the first IoCallDriver moves to location 2, array element [1].
void InitializeIrp(PIRP irp, CCHAR stackSize) {
    std::memset(irp, 0, IoSizeOfIrp(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = IoSizeOfIrp(stackSize);
    irp->StackCount = stackSize;
    irp->CurrentLocation = CHAR(stackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
}

// A system buffer for buffered I/O: `length` bytes, `input` copied to its start and
// the rest poisoned so that a driver reading what nobody wrote shows up.
PVOID AllocateSystemBuffer(const void* input, ULONG inputLength, ULONG length) {
    auto* buffer = static_cast<PUCHAR>(Pool::AllocateInternal(length, kBufferTag));
    if (!buffer) {
        return nullptr;
    }
    std::memset(buffer, kPoison, length);
    if (input && inputLength) {
        std::memcpy(buffer, input, inputLength);
    }
    return buffer;
}

// Reports the IRQL but lets the caller go on.
void CheckIrql(const char* routine, KIRQL highest) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > highest) {
        Verifier::Failf(check::kIrp, "%s at IRQL %d", routine, irql);
    }
}

// The I/O manager's last step for the requests it built: copy buffered output back,
// release what it attached, report the status and signal the waiter.
void FinishRequest(PIRP irp, IrpHeader* header) {
    // Output is copied back only for input operations with an output length, and only when the
    // status isn't an error, so warnings still copy.
    if (irp->Flags & IRP_BUFFERED_IO) {
        if ((irp->Flags & IRP_INPUT_OPERATION) && header->bufferedOutput &&
            header->outputLength != 0 && !NT_ERROR(irp->IoStatus.Status)) {
            ULONG_PTR copy = irp->IoStatus.Information;
            // An oversized Information is reported and then capped. For example, 100 against a
            // 64-byte buffer copies 64.
            if (copy > header->outputLength) {
                Verifier::Failf(check::kIoInformation,
                                "I/O control 0x%08x completed with Information %zu for a "
                                "%u-byte output buffer",
                                header->ioControlCode, size_t(copy), header->outputLength);
                copy = header->outputLength;
            }
            if (copy && irp->UserBuffer && irp->AssociatedIrp.SystemBuffer) {
                std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, copy);
            }
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
            Pool::FreeInternal(irp->AssociatedIrp.SystemBuffer);
        }
        // Clearing the field and the flags keeps a later FreeIrp from releasing the buffer again.
        irp->AssociatedIrp.SystemBuffer = nullptr;
        irp->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER);
    }
    if (header->ownMdl) {
        // MdlAddress is cleared only while it still points at this request's own MDL.
        if (irp->MdlAddress == header->ownMdl) {
            irp->MdlAddress = nullptr;
        }
        FreeMdl(header->ownMdl);
        header->ownMdl = nullptr;
    }
    if (irp->UserIosb) {
        *irp->UserIosb = irp->IoStatus;
    }
    // Read before FreeIrp, since a Threaded IRP's memory is gone after it.
    PKEVENT event = irp->UserEvent;
    if (header->kind == IrpKind::Threaded) {
        FreeIrp(irp);
    } else {
        header->reachedTop.store(true);
    }
    // The event is signalled last, so a waiter woken by it finds the copy, the cleanup and the
    // status block all done.
    if (event) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

const char* MajorName(UCHAR major) {
    static const char* const kNames[] = {"IRP_MJ_CREATE",
                                         "IRP_MJ_CREATE_NAMED_PIPE",
                                         "IRP_MJ_CLOSE",
                                         "IRP_MJ_READ",
                                         "IRP_MJ_WRITE",
                                         "IRP_MJ_QUERY_INFORMATION",
                                         "IRP_MJ_SET_INFORMATION",
                                         "IRP_MJ_QUERY_EA",
                                         "IRP_MJ_SET_EA",
                                         "IRP_MJ_FLUSH_BUFFERS",
                                         "IRP_MJ_QUERY_VOLUME_INFORMATION",
                                         "IRP_MJ_SET_VOLUME_INFORMATION",
                                         "IRP_MJ_DIRECTORY_CONTROL",
                                         "IRP_MJ_FILE_SYSTEM_CONTROL",
                                         "IRP_MJ_DEVICE_CONTROL",
                                         "IRP_MJ_INTERNAL_DEVICE_CONTROL",
                                         "IRP_MJ_SHUTDOWN",
                                         "IRP_MJ_LOCK_CONTROL",
                                         "IRP_MJ_CLEANUP",
                                         "IRP_MJ_CREATE_MAILSLOT",
                                         "IRP_MJ_QUERY_SECURITY",
                                         "IRP_MJ_SET_SECURITY",
                                         "IRP_MJ_POWER",
                                         "IRP_MJ_SYSTEM_CONTROL",
                                         "IRP_MJ_DEVICE_CHANGE",
                                         "IRP_MJ_QUERY_QUOTA",
                                         "IRP_MJ_SET_QUOTA",
                                         "IRP_MJ_PNP"};
    // The name table is indexed by the IRP_MJ code. A code beyond the last one gets "IRP_MJ_?".
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? kNames[major] : "IRP_MJ_?";
}

// The single cancel spin lock shared by every IRP.
KSPIN_LOCK g_cancelLock = 0;

} // namespace

// The header, the IRP and its stack locations come from one pool block. The header is constructed
// in place at the front, and the IRP is registered as live before it is handed out.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind) {
    if (stackSize < 1) {
        Verifier::Failf(check::kIrp, "IRP allocated with %d stack locations", stackSize);
        return nullptr;
    }
    void* memory = Pool::AllocateInternal(kHeaderBytes + IoSizeOfIrp(stackSize), kIrpTag);
    if (!memory) {
        return nullptr;
    }
    auto* header = new (memory) IrpHeader;
    header->kind = kind;
    auto* irp = reinterpret_cast<PIRP>(static_cast<PUCHAR>(memory) + kHeaderBytes);
    InitializeIrp(irp, stackSize);
    std::lock_guard<host::sched::RealTimeHiddenMutex> guard(Irps().lock);
    Irps().live.insert(irp);
    return irp;
}

// An IRP that isn't live is ignored without a report. It is removed from the live set before the
// memory goes, so HeaderOf stops matching the address.
void FreeIrp(PIRP irp) {
    IrpHeader* header = HeaderOf(irp);
    if (!header) {
        return;
    }
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        Pool::FreeInternal(irp->AssociatedIrp.SystemBuffer);
    }
    if (header->ownMdl) {
        FreeMdl(header->ownMdl);
    }
    {
        std::lock_guard<host::sched::RealTimeHiddenMutex> guard(Irps().lock);
        Irps().live.erase(irp);
    }
    // The header is destroyed and then the whole block is freed through its start, which is where
    // the header lives.
    header->~IrpHeader();
    Pool::FreeInternal(header);
}

void SetBufferedOutput(PIRP irp, ULONG outputLength, ULONG ioControlCode) {
    if (IrpHeader* header = HeaderOf(irp)) {
        header->bufferedOutput = true;
        header->outputLength = outputLength;
        header->ioControlCode = ioControlCode;
    }
}

void SetOwnMdl(PIRP irp, PMDL mdl) {
    if (IrpHeader* header = HeaderOf(irp)) {
        header->ownMdl = mdl;
    }
}

void SetRequestor(PIRP irp, PEPROCESS process) {
    if (IrpHeader* header = HeaderOf(irp)) {
        header->requestor = process;
    }
}

PEPROCESS Requestor(PIRP irp) {
    IrpHeader* header = HeaderOf(irp);
    return header ? header->requestor : nullptr;
}

// True once completion has gone past the top location of a non-Threaded IRP.
bool ReachedTop(PIRP irp) {
    IrpHeader* header = HeaderOf(irp);
    return header && header->reachedTop.load();
}

// A non-pending return means the IRP must already be completed, with the same status it returns.
// Example: returning STATUS_SUCCESS after completing with STATUS_CANCELLED is reported.
void CheckDispatchResult(PIRP irp, NTSTATUS returned) {
    if (returned == STATUS_PENDING) {
        return;
    }
    if (!ReachedTop(irp)) {
        Verifier::Failf(check::kIrp,
                        "dispatch routine returned 0x%08x without completing the IRP (a request "
                        "left pending must be marked and answered with STATUS_PENDING)",
                        unsigned(returned));
    } else if (returned != irp->IoStatus.Status) {
        Verifier::Failf(check::kIrp,
                        "dispatch routine returned 0x%08x but completed the IRP with 0x%08x",
                        unsigned(returned), unsigned(irp->IoStatus.Status));
    }
}

// PendingReturned is the top location's SL_PENDING_RETURNED as IofCompleteRequest copied it. It is
// checked only after the wait, since completion may come later than the return.
void CheckPendingAnswer(PIRP irp, NTSTATUS returned) {
    if (returned == STATUS_PENDING && !irp->PendingReturned) {
        Verifier::Fail(check::kIrp,
                       "dispatch routine returned STATUS_PENDING without IoMarkIrpPending");
    } else if (returned != STATUS_PENDING && irp->PendingReturned) {
        Verifier::Failf(check::kIrp, "IRP marked pending but the dispatch routine returned 0x%08x",
                        unsigned(returned));
    }
}

// The event and the status block live in this frame. Whoever completes the IRP fills the block and
// signals the event in FinishRequest, and the pointers are cleared before this frame goes away.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    NTSTATUS returned = IoCallDriver(device, irp);
    CheckDispatchResult(irp, returned);
    // Always through the event: the completer signals it last, so once the wait is
    // over nothing touches the event or the IRP any more.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    CheckPendingAnswer(irp, returned);
    irp->UserEvent = nullptr;
    irp->UserIosb = nullptr;
    return iosb.Status;
}

PMDL BuildMdl(PVOID address, ULONG length) {
    // Counts the pages the range touches. Example with 4 KB pages: address 0x1FF0 and length 0x20
    // give start 0x1000, end 0x3000, 2 pages and ByteOffset 0xFF0.
    ULONG_PTR start = ULONG_PTR(address) & ~ULONG_PTR(PAGE_SIZE - 1);
    ULONG_PTR end = ALIGN_UP_BY(ULONG_PTR(address) + length, PAGE_SIZE);
    size_t pages = (end - start) / PAGE_SIZE;
    size_t bytes = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    auto* mdl = static_cast<PMDL>(Pool::AllocateInternal(bytes, kMdlTag));
    if (!mdl) {
        return nullptr;
    }
    mdl->Size = CSHORT(bytes);
    mdl->MdlFlags = MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
    mdl->StartVa = PAGE_ALIGN(address);
    mdl->ByteOffset = BYTE_OFFSET(address);
    mdl->ByteCount = length;
    // The buffer's own address serves as the system address. The page array after the header is
    // sized but not filled in here.
    mdl->MappedSystemVa = address;
    return mdl;
}

void FreeMdl(PMDL mdl) {
    Pool::FreeInternal(mdl);
}

} // namespace host::io

using host::io::IrpKind;

// ChargeQuota is ignored. These IRPs belong to the caller, who frees them with IoFreeIrp.
EXTERN_C PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    host::io::CheckIrql("IoAllocateIrp", DISPATCH_LEVEL);
    return host::io::AllocateIrp(StackSize, IrpKind::Driver);
}

// Frees an IRP from IoAllocateIrp. <= DISPATCH_LEVEL. IRPs the I/O manager built
// for others are not the caller's to free: the verifier reports those.
EXTERN_C void NTAPI IoFreeIrp(PIRP Irp) {
    using namespace host::io;
    CheckIrql("IoFreeIrp", DISPATCH_LEVEL);
    IrpHeader* header = HeaderOf(Irp);
    if (!header) {
        host::Verifier::Failf(host::check::kIrp, "IoFreeIrp(%p): not a live IRP",
                              static_cast<void*>(Irp));
        return;
    }
    // Threaded IRPs are freed by FinishRequest, so freeing one here is refused.
    if (header->kind != IrpKind::Driver) {
        host::Verifier::Failf(host::check::kIrp,
                              "IoFreeIrp(%p) of an IRP the I/O manager built and frees itself",
                              static_cast<void*>(Irp));
        return;
    }
    // A set cancel routine is reported, but the IRP is freed anyway.
    if (Irp->CancelRoutine) {
        host::Verifier::Failf(host::check::kIrp, "IoFreeIrp(%p) with a cancel routine set",
                              static_cast<void*>(Irp));
    }
    FreeIrp(Irp);
}

// Makes an IRP from IoAllocateIrp ready to be sent again. <= DISPATCH_LEVEL.
EXTERN_C void NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    using namespace host::io;
    IrpHeader* header = HeaderOf(Irp);
    if (!header) {
        host::Verifier::Failf(host::check::kIrp, "IoReuseIrp(%p): not a live IRP",
                              static_cast<void*>(Irp));
        return;
    }
    if (Irp->CancelRoutine) {
        host::Verifier::Failf(host::check::kIrp, "IoReuseIrp(%p) with a cancel routine set",
                              static_cast<void*>(Irp));
    }
    // AllocationFlags survives the reset. Everything else in the IRP and its stack locations is
    // zeroed.
    UCHAR allocationFlags = Irp->AllocationFlags;
    InitializeIrp(Irp, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    // Resetting reachedTop lets CheckDispatchResult judge the new round on its own.
    header->reachedTop.store(false);
}

// Builds a device-control request for the top of DeviceObject's stack, buffered as
// its transfer method says; the I/O manager frees it on completion after filling
// *IoStatusBlock and signalling Event. PASSIVE_LEVEL. Null when memory runs out.
EXTERN_C PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                  PVOID InputBuffer, ULONG InputBufferLength,
                                                  PVOID OutputBuffer, ULONG OutputBufferLength,
                                                  BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                  PIO_STATUS_BLOCK IoStatusBlock) {
    PAGED_CODE();
    using namespace host::io;
    // Threaded, so FinishRequest frees the IRP once it completes.
    PIRP irp = AllocateIrp(DeviceObject->StackSize, IrpKind::Threaded);
    if (!irp) {
        return nullptr;
    }
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // The next location is the one IofCallDriver will step into.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
        // One buffer serves both directions, sized to the larger length. For example, input 8 and
        // output 32 give 32 bytes. IRP_INPUT_OPERATION is set only when there is output to copy
        // back.
        if (InputBufferLength || OutputBufferLength) {
            ULONG length = std::max(InputBufferLength, OutputBufferLength);
            irp->AssociatedIrp.SystemBuffer =
                AllocateSystemBuffer(InputBuffer, InputBufferLength, length);
            if (!irp->AssociatedIrp.SystemBuffer) {
                FreeIrp(irp);
                return nullptr;
            }
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                         (OutputBufferLength ? IRP_INPUT_OPERATION : 0);
        }
        irp->UserBuffer = OutputBuffer;
        SetBufferedOutput(irp, OutputBufferLength, IoControlCode);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Input is buffered without copy-back, since IRP_INPUT_OPERATION isn't set. Output is
        // described by an MDL that the request owns and FinishRequest frees.
        if (InputBufferLength && InputBuffer) {
            irp->AssociatedIrp.SystemBuffer =
                AllocateSystemBuffer(InputBuffer, InputBufferLength, InputBufferLength);
            if (!irp->AssociatedIrp.SystemBuffer) {
                FreeIrp(irp);
                return nullptr;
            }
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBufferLength && OutputBuffer) {
            irp->MdlAddress = BuildMdl(OutputBuffer, OutputBufferLength);
            if (!irp->MdlAddress) {
                FreeIrp(irp);
                return nullptr;
            }
            SetOwnMdl(irp, irp->MdlAddress);
        }
        break;
    default:
        // For other methods, both raw pointers pass straight through to the driver.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}

namespace host::io {
namespace {
// The driver whose dispatch routine the thread is running, set through DriverScope.
thread_local PDRIVER_OBJECT t_driver = nullptr;
} // namespace

PDRIVER_OBJECT CurrentDriver() {
    return t_driver;
}

// Saves the previous value, so nested IoCallDriver calls restore the outer driver on the way back.
DriverScope::DriverScope(PDRIVER_OBJECT driver) : m_previous(t_driver) {
    t_driver = driver;
}

DriverScope::~DriverScope() {
    t_driver = m_previous;
}
} // namespace host::io

// Hands the IRP to the driver of DeviceObject in the next stack location.
// <= DISPATCH_LEVEL. Returns what the dispatch routine returns.
EXTERN_C NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    using namespace host::io;
    // Sampled before the dispatch, so a routine that returns at a different IRQL can be reported.
    KIRQL irql = KeGetCurrentIrql();
    CheckIrql("IoCallDriver", DISPATCH_LEVEL);
    if (!Irp || Irp->Type != IO_TYPE_IRP || !DeviceObject) {
        host::Verifier::Failf(host::check::kIrp, "IoCallDriver(%p, %p) with no IRP or device",
                              static_cast<void*>(DeviceObject), static_cast<void*>(Irp));
        return STATUS_INVALID_PARAMETER;
    }
    // CurrentLocation 1 means the last location is already in use.
    if (Irp->CurrentLocation <= 1) {
        host::Verifier::Failf(host::check::kIrp,
                              "IoCallDriver(%p): the IRP has no stack location left for it",
                              static_cast<void*>(DeviceObject));
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    if (!driver || stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION ||
        !driver->MajorFunction[stack->MajorFunction]) {
        host::Verifier::Failf(host::check::kIrp,
                              "IoCallDriver(%p): no dispatch routine for major function 0x%02x",
                              static_cast<void*>(DeviceObject), stack->MajorFunction);
        // The step down is undone, leaving the IRP as the caller had it.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    UCHAR major = stack->MajorFunction;
    NTSTATUS status;
    {
        DriverScope scope(driver);
        status = driver->MajorFunction[major](DeviceObject, Irp);
    }
    if (KeGetCurrentIrql() != irql) {
        host::Verifier::Failf(host::check::kIrqlChange,
                              "%s dispatch routine of device %p returned at IRQL %d, called at %d",
                              MajorName(major), static_cast<void*>(DeviceObject),
                              KeGetCurrentIrql(), irql);
    }
    return status;
}

// Completes the IRP: runs the completion routines from the current location up, at
// the caller's IRQL, stopping at one that answers STATUS_MORE_PROCESSING_REQUIRED;
// then finishes requests the I/O manager built. <= DISPATCH_LEVEL.
EXTERN_C void FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    using namespace host::io;
    CheckIrql("IoCompleteRequest", DISPATCH_LEVEL);
    IrpHeader* header = HeaderOf(Irp);
    if (!header) {
        host::Verifier::Failf(host::check::kIrp, "IoCompleteRequest(%p): not a live IRP",
                              static_cast<void*>(Irp));
        return;
    }
    // A full completion walk leaves CurrentLocation at StackCount + 2. Example: with 2 locations
    // it ends at 4, which is greater than 3.
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
        host::Verifier::Failf(host::check::kIrp, "IRP %p completed twice", static_cast<void*>(Irp));
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        host::Verifier::Failf(host::check::kIrp, "IRP %p completed with STATUS_PENDING",
                              static_cast<void*>(Irp));
        return;
    }
    // Read as IoCancelIrp writes it: a cancel racing the completion may exchange the
    // (already cleared) routine from another thread.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
        host::Verifier::Failf(host::check::kIrp,
                              "IRP %p completed with its cancel routine still set",
                              static_cast<void*>(Irp));
    }
    // The walk continues while CurrentLocation is at most top, one past the last real location.
    const CHAR top = CHAR(Irp->StackCount + 1);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // CurrentLocation is moved ahead of stack, so inside a completion routine the current location
    // is the location of the driver that set it.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= top;
         stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        // PendingReturned takes each location's flag before that location's routine runs.
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        UCHAR control = stack->Control;
        bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                      (host::io::IrpCancelled(Irp) && (control & SL_INVOKE_ON_CANCEL));
        // What the lower driver was asked is gone by the time its caller hears back.
        stack->MinorFunction = 0;
        stack->Flags = 0;
        stack->Control = 0;
        stack->Parameters.Others = {};
        stack->FileObject = nullptr;
        if (invoke && stack->CompletionRoutine) {
            // The routine gets the device of the location above it, which is the one whose driver
            // set it. At the top there is no such location, so it gets null.
            PDEVICE_OBJECT device = Irp->CurrentLocation == top
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            KIRQL irql = KeGetCurrentIrql();
            NTSTATUS answer = stack->CompletionRoutine(device, Irp, stack->Context);
            if (KeGetCurrentIrql() != irql) {
                host::Verifier::Failf(host::check::kIrqlChange,
                                      "completion routine returned at IRQL %d, called at %d",
                                      KeGetCurrentIrql(), irql);
            }
            // The walk stops, and the IRP stays mid-stack with the routine's owner.
            if (answer == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    // A Driver IRP that reaches the end is reported and left untouched.
    if (header->kind == IrpKind::Driver) {
        host::Verifier::Failf(host::check::kIrp,
                              "IRP %p from IoAllocateIrp completed back to the I/O manager: its "
                              "completion routine must return STATUS_MORE_PROCESSING_REQUIRED "
                              "and free it",
                              static_cast<void*>(Irp));
        return;
    }
    FinishRequest(Irp, header);
}

// Marks the IRP cancelled and calls its cancel routine, if any, with the cancel spin
// lock held (the routine releases it). <= DISPATCH_LEVEL. TRUE when a routine ran.
EXTERN_C BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    host::io::CheckIrql("IoCancelIrp", DISPATCH_LEVEL);
    KIRQL irql;
    // Taken before Cancel is set, and still held when the routine is called.
    IoAcquireCancelSpinLock(&irql);
    // Read without the cancel lock by whoever holds the IRP (see IrpCancelled).
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    // The exchange means only one caller, a cancel here or whoever clears the routine, gets the
    // routine.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    // With no routine, Cancel stays set and the lock is released. The driver holding the IRP can
    // see the flag later.
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount) {
        host::Verifier::Failf(host::check::kIrp,
                              "IRP %p has a cancel routine but no driver holds it",
                              static_cast<void*>(Irp));
    }
    // The cancel routine passes this IRQL to IoReleaseCancelSpinLock.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

EXTERN_C void NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&host::io::g_cancelLock, Irql);
}

EXTERN_C void NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&host::io::g_cancelLock, Irql);
}

// DeviceObject is ignored, and the answer is always success.
EXTERN_C NTSTATUS NTAPI IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                 PIO_COMPLETION_ROUTINE CompletionRoutine,
                                                 PVOID Context, BOOLEAN InvokeOnSuccess,
                                                 BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    UNREFERENCED_PARAMETER(DeviceObject);
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError,
                           InvokeOnCancel);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- power

EXTERN_C NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // Sent like any other IRP. Power IRPs get no serialization here.
    return IofCallDriver(DeviceObject, Irp);
}

// Does nothing.
EXTERN_C void NTAPI PoStartNextPowerIrp(PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
}

// Records the power state a device reports; returns the previous one. Any IRQL.
EXTERN_C POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                           POWER_STATE State) {
    // The answer is D0 for a system power type or an unknown device. Otherwise it is the value
    // atomically exchanged for the new state.
    POWER_STATE previous{};
    previous.DeviceState = PowerDeviceD0;
    _DEVOBJ_EXTENSION* record = host::io::RecordOf(DeviceObject);
    if (Type == DevicePowerState && record) {
        previous.DeviceState =
            DEVICE_POWER_STATE(record->ReportedPowerState.exchange(State.DeviceState));
    }
    return previous;
}

namespace {

// The context carried from PoRequestPowerIrp to PowerRequestComplete. It owns the reference to the
// target.
struct PowerRequest {
    PDEVICE_OBJECT target;
    UCHAR minor;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

// The callback gets the device passed to PoRequestPowerIrp, not the top of the stack. The
// request's reference, the request and the IRP are released after it.
// STATUS_MORE_PROCESSING_REQUIRED stops IofCompleteRequest before it reaches its report on Driver
// IRPs.
NTSTATUS NTAPI PowerRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* request = static_cast<PowerRequest*>(Context);
    if (request->completion) {
        request->completion(request->target, request->minor, request->state, request->context,
                            &Irp->IoStatus);
    }
    ObDereferenceObject(request->target);
    host::Pool::FreeInternal(request);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

// Sends a power IRP to the top of DeviceObject's stack (DeviceObject is the PDO) and
// calls CompletionFunction when it completes. <= DISPATCH_LEVEL. A stack whose top
// is DO_POWER_PAGABLE gets it at PASSIVE_LEVEL: called at DISPATCH_LEVEL (from a
// completion routine, say), the IRP goes out from a worker thread, as the power
// manager's own thread would send it. STATUS_PENDING on success;
// STATUS_INSUFFICIENT_RESOURCES or STATUS_INVALID_PARAMETER_2 otherwise.
EXTERN_C NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                          POWER_STATE PowerState,
                                          PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                          PIRP* Irp) {
    if (Irp) {
        *Irp = nullptr;
    }
    // Only these three minor functions are sent.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // The top device's reference is held until the IRP has been sent.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One location more than the stack needs: the power manager's own, above the top.
    PIRP irp = host::io::AllocateIrp(CCHAR(top->StackSize + 1), IrpKind::Driver);
    auto* request = static_cast<PowerRequest*>(
        host::Pool::AllocateInternal(sizeof(PowerRequest), host::Pool::Tag("PoRq")));
    if (!irp || !request) {
        if (irp) {
            host::io::FreeIrp(irp);
        }
        if (request) {
            host::Pool::FreeInternal(request);
        }
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference is dropped in PowerRequestComplete.
    ObReferenceObject(DeviceObject);
    *request = PowerRequest{DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    // Moving into the extra location makes it the current one, so the real request goes in the
    // location below it, which IofCallDriver will step into.
    IoSetNextIrpStackLocation(irp);
    // Preset so that a driver which only passes the IRP down leaves STATUS_NOT_SUPPORTED if nobody
    // answers.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = MinorFunction;
    // Wait-wake takes the system state. Set and query requests are sent as device power requests
    // only.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
    }
    IoSetCompletionRoutine(irp, PowerRequestComplete, request, TRUE, TRUE, TRUE);
    if (Irp) {
        *Irp = irp;
    }
    // For a pageable stack called at DISPATCH_LEVEL or above, the IRP and the top device's
    // reference are handed to a worker.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && (top->Flags & DO_POWER_PAGABLE)) {
        host::sched::QueueWork([top, irp] {
            PoCallDriver(top, irp);
            ObDereferenceObject(top);
        });
        // The answer is STATUS_PENDING whichever path sends the IRP.
        return STATUS_PENDING;
    }
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    return STATUS_PENDING;
}
