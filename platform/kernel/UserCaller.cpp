// User-mode callers: processes, file objects and the create, device-control,
// cleanup and close requests the I/O manager builds for them.
#include "IoManager.h"
#include "ProcessNotify.h"
#include "ProcessSpace.h"

#include <ntifs.h>
#include "RegistryStore.h"
#include "Scheduler.h"
#include "host/HostPool.h"
#include "host/HostVerifier.h"

#include <algorithm>
#include <cstring>

namespace host::io {
namespace {

const uint32_t kFileTag = Pool::Tag("File");
// Buffers are filled with this byte before drivers see them, so bytes a driver reads without first
// writing show a fixed pattern.
constexpr unsigned char kPoison = 0xCC;

// This is the process the calling thread acts for. Null means the system process, as
// CurrentProcess resolves it.
thread_local PEPROCESS t_process = nullptr;
// The attachments the calling thread made (KeStackAttachProcess), latest last.
thread_local std::vector<PRKAPC_STATE> t_attachments;
// Process ids start at 0x1000 and step by 4. fetch_add returns the previous value, so the first
// process gets 0x1000 and the next 0x1004.
std::atomic<uintptr_t> g_nextProcessId{0x1000};

// A process as the object manager knows it: the kernel references its _EPROCESS.
class ProcessObject : public KernelObject {
public:
    // The body is the embedded _EPROCESS. That is the pointer LookupObject is handed for processes
    // elsewhere in this file, for example in KernelReferences and KeStackAttachProcess.
    ProcessObject(HANDLE id, bool is32Bit) : KernelObject("Process"), m_process{id, is32Bit} {
        SetBody(&m_process);
    }
    PEPROCESS Process() { return &m_process; }

private:
    _EPROCESS m_process;
};

// Never destroyed: threads acting for no user process may run until the host exits.
PEPROCESS SystemProcess() {
    // The static local is built once, on first use, and C++ makes that initialization thread-safe.
    // MakePermanent keeps the object from ever being destroyed.
    static ProcessObject* system = [] {
        auto* object = new ProcessObject(reinterpret_cast<HANDLE>(4), false);
        object->MakePermanent();
        return object;
    }();
    return system->Process();
}

// Sends IRP_MJ_CLOSE for an opened file and frees it with the references it held;
// the stack it was counted on learns that it closed. PASSIVE_LEVEL.
void CloseFile(PFILE_OBJECT file, PDEVICE_OBJECT counted) {
    // Only a file whose create succeeded has a counted device, so only such a file gets
    // IRP_MJ_CLOSE. A file whose create failed is freed without one.
    if (counted) {
        // The close goes to the top of the attached stack like every other request here. The
        // reference taken on that top device is dropped right after the close completes.
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
        PIRP irp = AllocateIrp(top->StackSize, IrpKind::Host);
        // If no IRP can be allocated, the close request is skipped. The top reference and the
        // stack's open count are still released, so teardown finishes.
        if (irp) {
            irp->RequestorMode = KernelMode;
            irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
            irp->Tail.Overlay.OriginalFileObject = file;
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = IRP_MJ_CLOSE;
            stack->FileObject = file;
            CallAndWait(top, irp);
            FreeIrp(irp);
        }
        ObDereferenceObject(top);
        NoteFileClosed(counted);
    }
    // The fields are read before the file object is freed. The device reference the file carried
    // and the related file's reference from NewFileObject are dropped last.
    PDEVICE_OBJECT device = file->DeviceObject;
    PFILE_OBJECT related = file->RelatedFileObject;
    Pool::FreeInternal(file->FileName.Buffer);
    Pool::FreeInternal(file);
    ObDereferenceObject(device);
    if (related) {
        ObDereferenceObject(related);
    }
}

// What stands behind a FILE_OBJECT: its references, and its handles for cleanup.
class FileRecord : public KernelObject {
public:
    explicit FileRecord(PFILE_OBJECT file) : KernelObject("File"), m_file(file) { SetBody(file); }
    PFILE_OBJECT File() const { return m_file; }
    // The create succeeded; `counted` is the referenced device from NoteFileOpened.
    void MarkOpened(PDEVICE_OBJECT counted) { m_counted = counted; }
    // This counts the handles open on this file across all processes. Close sends IRP_MJ_CLEANUP
    // when it drops to zero, and DuplicateHandle raises it.
    std::atomic<int> handles{0};

protected:
    // The platform closes a file whose last reference goes at DISPATCH_LEVEL from a
    // worker thread.
    void OnLastReference() override {
        PFILE_OBJECT file = m_file;
        PDEVICE_OBJECT counted = m_counted;
        // At PASSIVE_LEVEL the close runs inline. Otherwise it is queued to a worker, because
        // CloseFile sends an IRP and waits. The lambda captures the two pointers rather than this.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
            CloseFile(file, counted);
        } else {
            sched::QueueWork([file, counted] { CloseFile(file, counted); });
        }
    }

private:
    PFILE_OBJECT m_file;
    PDEVICE_OBJECT m_counted = nullptr; // set once opened
};

FileRecord* RecordOfFile(PFILE_OBJECT file) {
    // LookupObject maps a body pointer back to its kernel object. The cast holds for file objects
    // created by Open, whose body is the FILE_OBJECT.
    return static_cast<FileRecord*>(LookupObject(file));
}

void CheckPassive(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Failf(check::kHostMisuse, "UserProcess::%s at IRQL %d", what, KeGetCurrentIrql());
    }
}

// A new file object for `device` (referenced by the caller for it) named `name`.
PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, PFILE_OBJECT related, const std::u16string& name,
                           const std::vector<uint8_t>& extra, ACCESS_MASK access) {
    // The name bytes are the UTF-16 name followed by the raw extra bytes. The limit keeps
    // MaximumLength, which adds a WCHAR, inside a USHORT. A 10-character name with 3 extra bytes
    // gives Length 23 and MaximumLength 25.
    size_t nameBytes = name.size() * sizeof(WCHAR) + extra.size();
    if (nameBytes > MAXUSHORT - sizeof(WCHAR)) {
        return nullptr;
    }
    auto* file = static_cast<PFILE_OBJECT>(Pool::AllocateInternal(sizeof(FILE_OBJECT), kFileTag));
    // The buffer has one WCHAR of capacity beyond the name bytes, matching MaximumLength. Both
    // allocations are freed if either one fails.
    auto* buffer = static_cast<PUCHAR>(Pool::AllocateInternal(nameBytes + sizeof(WCHAR), kFileTag));
    if (!file || !buffer) {
        if (file) {
            Pool::FreeInternal(file);
        }
        if (buffer) {
            Pool::FreeInternal(buffer);
        }
        return nullptr;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    if (!extra.empty()) {
        std::memcpy(buffer + name.size() * sizeof(WCHAR), extra.data(), extra.size());
    }
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->RelatedFileObject = related;
    file->FileName.Buffer = reinterpret_cast<PWCH>(buffer);
    file->FileName.Length = USHORT(nameBytes);
    file->FileName.MaximumLength = USHORT(nameBytes + sizeof(WCHAR));
    // GENERIC_ALL grants both read and write access. Either the generic right or the matching data
    // right sets each flag.
    file->ReadAccess = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) ? TRUE : FALSE;
    file->WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) ? TRUE : FALSE;
    file->SharedRead = TRUE;
    file->SharedWrite = TRUE;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    InitializeListHead(&file->IrpList);
    // The related file gains a reference here, which CloseFile drops when this file is freed.
    if (related) {
        ObReferenceObject(related);
    }
    return file;
}

// A Host IRP for a request on an open file, from `process`, to the top of its stack.
PIRP NewFileIrp(PDEVICE_OBJECT top, PFILE_OBJECT file, PEPROCESS process, UCHAR major,
                KPROCESSOR_MODE mode) {
    // The IRP is sized by the top device's StackSize so every driver in the stack has a location.
    // The next location is the one the top driver receives.
    PIRP irp = AllocateIrp(top->StackSize, IrpKind::Host);
    if (!irp) {
        return nullptr;
    }
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // Tying the IRP to the process lets IoIs32bitProcess find the requestor through Requestor.
    SetRequestor(irp, process);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    return irp;
}

} // namespace

PEPROCESS CurrentProcess() {
    // A thread with no scope and no attachment acts for the system process.
    return t_process ? t_process : SystemProcess();
}

std::shared_ptr<_EPROCESS> NewProcess(bool is32Bit) {
    // The shared_ptr deleter drops the object's reference instead of deleting. The _EPROCESS lives
    // inside the ProcessObject, so any reference the kernel still holds keeps it valid.
    auto* object =
        new ProcessObject(reinterpret_cast<HANDLE>(g_nextProcessId.fetch_add(4)), is32Bit);
    return std::shared_ptr<_EPROCESS>(object->Process(),
                                      [object](_EPROCESS*) { object->Dereference(); });
}

LONG_PTR KernelReferences(PEPROCESS process) {
    KernelObject* object = LookupObject(process);
    // One reference, the creator's, is subtracted so that only references taken by kernel code are
    // counted. An unknown process counts 0.
    return object ? object->References() - 1 : 0;
}

// Scopes nest. Each saves the previous process and restores it on destruction, so inner scopes
// unwind in order.
ProcessScope::ProcessScope(PEPROCESS process) : m_previous(t_process) {
    t_process = process;
}

ProcessScope::~ProcessScope() {
    t_process = m_previous;
}

} // namespace host::io

// ---------------------------------------------------------------- pending requests

namespace host {

struct PendingIoctl::State {
    PIRP irp = nullptr;
    PDEVICE_OBJECT top = nullptr;
    PFILE_OBJECT file = nullptr;
    std::shared_ptr<_EPROCESS> process;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS returned = STATUS_PENDING;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output; // the output buffer when the request owns it
    bool ownsOutput = false;
    ULONG outputLength = 0;
    bool finished = false;
    IoctlResult result{};
};

PendingIoctl::PendingIoctl(std::unique_ptr<State> state) : m_state(std::move(state)) {}

PendingIoctl::~PendingIoctl() {
    // A request destroyed while still pending is cancelled if its IRP has not reached the top. It
    // is then waited for, so the event, status block and buffers it owns outlive the IRP.
    if (!m_state->finished) {
        if (!Done()) {
            Cancel();
        }
        Wait();
    }
}

bool PendingIoctl::Done() const {
    // ReachedTop tells whether completion has come back up the stack. Wait still waits on the
    // event before reading results.
    return m_state->finished || io::ReachedTop(m_state->irp);
}

// Waits for completion, then releases the IRP and the references it held.
IoctlResult PendingIoctl::Wait() {
    State& s = *m_state;
    if (s.finished) {
        return s.result;
    }
    // The completer signals the event last; reaching the top alone is not enough.
    KeWaitForSingleObject(&s.event, Executive, KernelMode, FALSE, nullptr);
    // The dispatch return recorded by Send is checked only now, after the event, once the final
    // status is known.
    io::CheckPendingAnswer(s.irp, s.returned);
    s.result.status = s.iosb.Status;
    s.result.information = s.iosb.Information;
    // Only request-owned output is copied back, and only for non-error statuses, so warnings such
    // as STATUS_BUFFER_OVERFLOW still copy. The copy is capped at the buffer: Information 100 with
    // outputLength 64 keeps 64 bytes.
    if (s.ownsOutput && !NT_ERROR(s.iosb.Status)) {
        size_t kept = std::min<size_t>(s.iosb.Information, s.outputLength);
        s.result.output.assign(s.output.begin(), s.output.begin() + kept);
    }
    // The IRP is freed before the file and top references go. finished then makes later Wait calls
    // return the cached result.
    io::FreeIrp(s.irp);
    s.irp = nullptr;
    ObDereferenceObject(s.file);
    ObDereferenceObject(s.top);
    s.finished = true;
    return s.result;
}

bool PendingIoctl::Cancel() {
    if (m_state->finished) {
        return false;
    }
    // The result says whether IoCancelIrp found a cancel routine to call. The caller must still
    // Wait for completion.
    return IoCancelIrp(m_state->irp) != FALSE;
}

// ---------------------------------------------------------------- processes

UserProcess::UserProcess(bool is32Bit) : m_is32Bit(is32Bit), m_process(io::NewProcess(is32Bit)) {
    // Drivers see the process created before this process can open anything.
    io::NotifyProcessCreated(m_process.get());
}

UserProcess::~UserProcess() {
    // The platform tells the drivers while the process's handles and views still exist.
    io::NotifyProcessExit(m_process.get());
    // Handles are taken one at a time under the lock and closed outside it, because Close takes
    // the same lock and sends IRPs. They close in reverse order of opening.
    for (;;) {
        HANDLE handle;
        {
            std::lock_guard<std::mutex> guard(m_handlesLock);
            if (m_handles.empty()) {
                break;
            }
            handle = m_handles.back().first;
        }
        Close(handle);
    }
    // Its other handles close with it; a view the kernel left mapped fails the test.
    io::ForgetProcess(m_process.get());
}

OpenResult UserProcess::Open(const std::string& pathUtf8) {
    OpenRequest request;
    // The path is converted to UTF-16 before name resolution.
    request.path = registry::FromUtf8(pathUtf8);
    return Open(request);
}

OpenResult UserProcess::OpenRelative(HANDLE related, const std::u16string& fileName,
                                     const std::vector<uint8_t>& nameExtra) {
    OpenRequest request;
    request.path = fileName;
    request.related = related;
    request.nameExtra = nameExtra;
    return Open(request);
}

// Resolves the name, creates the file object and sends IRP_MJ_CREATE from this
// process at PASSIVE_LEVEL. A failed create frees the file object without a close.
OpenResult UserProcess::Open(const OpenRequest& request) {
    // The check comes first, then the scope, so the create's dispatch sees this process as
    // current.
    io::CheckPassive("Open");
    io::ProcessScope scope(m_process.get());
    PDEVICE_OBJECT device = nullptr;
    PFILE_OBJECT related = nullptr;
    std::u16string fileName;
    // A relative open reuses the related file's device, with its own reference, and passes the
    // name as given. Otherwise ResolveName supplies a device and fills fileName.
    if (request.related) {
        related = FileObject(request.related);
        if (!related) {
            return {STATUS_INVALID_HANDLE, nullptr};
        }
        device = related->DeviceObject;
        ObReferenceObject(device);
        fileName = request.path;
    } else {
        device = io::ResolveName(request.path, &fileName);
        if (!device) {
            return {STATUS_OBJECT_NAME_NOT_FOUND, nullptr};
        }
    }
    PFILE_OBJECT file =
        io::NewFileObject(device, related, fileName, request.nameExtra, request.desiredAccess);
    if (!file) {
        // The file object could not be built, so the device reference taken above is dropped here.
        // On the later paths the file object carries it.
        ObDereferenceObject(device);
        return {STATUS_INSUFFICIENT_RESOURCES, nullptr};
    }
    // The record owns the file object from here. Its last reference runs CloseFile, which frees
    // the file and drops the device and related references.
    auto* record = new io::FileRecord(file);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = io::NewFileIrp(top, file, m_process.get(), IRP_MJ_CREATE, UserMode);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp) {
        irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
        // The security context lives on this stack. That works only because CallAndWait waits for
        // the create to complete.
        IO_SECURITY_CONTEXT security{nullptr, nullptr, request.desiredAccess, 0};
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->Parameters.Create.SecurityContext = &security;
        // Create options carry the disposition in the top 8 bits and the create flags in the low
        // 24 bits.
        stack->Parameters.Create.Options = (FILE_OPEN << 24) | FILE_NON_DIRECTORY_FILE;
        stack->Parameters.Create.ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
        status = io::CallAndWait(top, irp);
        io::FreeIrp(irp);
    }
    ObDereferenceObject(top);
    // On failure the record's only reference is dropped. Since MarkOpened was never called,
    // CloseFile frees the file without sending IRP_MJ_CLOSE.
    if (!NT_SUCCESS(status)) {
        record->Dereference();
        return {status, nullptr};
    }
    // Marking the record opened before any handle exists ensures its later close sends
    // IRP_MJ_CLOSE and tells the stack that the file closed.
    record->MarkOpened(io::NoteFileOpened(device));
    file->Flags |= FO_FILE_OPEN | FO_HANDLE_CREATED;
    // The handle is created before the creation reference is dropped, so the record lives as long
    // as the handle.
    HANDLE handle = CreateHandle(record);
    record->handles++;
    record->Dereference();
    // The handle is recorded in the process's kernel-side handle table and in m_handles, which
    // maps it to its file object.
    io::AddProcessHandle(m_process.get(), handle);
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        m_handles.emplace_back(handle, file);
    }
    return {status, handle};
}

// Builds the device-control IRP as the I/O manager does for user mode and sends it;
// null when the handle is unknown or memory runs out.
std::unique_ptr<PendingIoctl> UserProcess::Send(HANDLE handle, ULONG code, const void* input,
                                                ULONG inputLength, void* output, ULONG outputLength,
                                                bool ownBuffers) {
    io::CheckPassive("DeviceIoControl");
    io::ProcessScope scope(m_process.get());
    PFILE_OBJECT file = FileObject(handle);
    if (!file) {
        return nullptr;
    }
    // The state is heap-allocated and later moved into PendingIoctl, so the event and status block
    // addresses given to the IRP stay fixed.
    auto state = std::make_unique<PendingIoctl::State>();
    state->process = m_process;
    state->outputLength = outputLength;
    // With ownBuffers the request copies the input and allocates a zero-filled output, so the
    // caller's memory need not outlive the call. Empty vectors become null pointers.
    if (ownBuffers) {
        const auto* bytes = static_cast<const uint8_t*>(input);
        state->input.assign(bytes, bytes + inputLength);
        state->output.assign(outputLength, 0);
        state->ownsOutput = true;
        input = state->input.empty() ? nullptr : state->input.data();
        output = state->output.empty() ? nullptr : state->output.data();
    }
    state->top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = io::NewFileIrp(state->top, file, m_process.get(), IRP_MJ_DEVICE_CONTROL, UserMode);
    if (!irp) {
        ObDereferenceObject(state->top);
        return nullptr;
    }
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    bool built = true;
    // Buffer handling follows the transfer method encoded in the control code, as the I/O manager
    // does for user mode.
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED:
        // METHOD_BUFFERED uses one system buffer sized to the larger of input and output, poisoned
        // first. With input 8 and output 32, the buffer has 32 bytes, of which the first 8 hold
        // the input and the rest the poison byte.
        if (inputLength || outputLength) {
            ULONG length = std::max(inputLength, outputLength);
            auto* buffer = static_cast<PUCHAR>(Pool::AllocateInternal(length, Pool::Tag("IoBf")));
            built = buffer != nullptr;
            if (buffer) {
                std::memset(buffer, io::kPoison, length);
                if (input && inputLength) {
                    std::memcpy(buffer, input, inputLength);
                }
                irp->AssociatedIrp.SystemBuffer = buffer;
                // IRP_INPUT_OPERATION is set only when there is output to return to UserBuffer.
                // IRP_DEALLOCATE_BUFFER hands the system buffer to IRP teardown.
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER |
                             (outputLength ? IRP_INPUT_OPERATION : 0);
            }
        }
        irp->UserBuffer = output;
        io::SetBufferedOutput(irp, outputLength, code);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Direct methods buffer only the input. The output is described by an MDL over the
        // caller's memory, so the driver's writes land there directly.
        if (input && inputLength) {
            auto* buffer =
                static_cast<PUCHAR>(Pool::AllocateInternal(inputLength, Pool::Tag("IoBf")));
            built = buffer != nullptr;
            if (buffer) {
                std::memcpy(buffer, input, inputLength);
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
        }
        if (built && output && outputLength) {
            irp->MdlAddress = io::BuildMdl(output, outputLength);
            built = irp->MdlAddress != nullptr;
            io::SetOwnMdl(irp, irp->MdlAddress);
        }
        break;
    // The remaining method passes the raw pointers through: Type3InputBuffer carries the input and
    // UserBuffer the output.
    default:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        irp->UserBuffer = output;
        break;
    }
    // On any allocation failure the partly built IRP is freed and the top reference dropped.
    // Nothing has been sent yet.
    if (!built) {
        io::FreeIrp(irp);
        ObDereferenceObject(state->top);
        return nullptr;
    }
    // Each request holds the file open until it completes, as the platform's do.
    ObReferenceObject(file);
    state->file = file;
    state->irp = irp;
    KeInitializeEvent(&state->event, NotificationEvent, FALSE);
    // The completer signals this event and fills this status block, which Wait reads.
    irp->UserEvent = &state->event;
    irp->UserIosb = &state->iosb;
    // The dispatch return is kept for Wait to check against the completion. STATUS_PENDING here
    // means the request is still in flight when Send returns.
    state->returned = IoCallDriver(state->top, irp);
    io::CheckDispatchResult(irp, state->returned);
    return std::unique_ptr<PendingIoctl>(new PendingIoctl(std::move(state)));
}

IoctlResult UserProcess::DeviceIoControl(HANDLE handle, ULONG code,
                                         const std::vector<uint8_t>& input, ULONG outputLength) {
    auto pending = DeviceIoControlAsync(handle, code, input, outputLength);
    // Send returns null for an unknown handle or a failed allocation. Both are reported as
    // STATUS_INVALID_HANDLE with no output.
    return pending ? pending->Wait() : IoctlResult{STATUS_INVALID_HANDLE, 0, {}};
}

IoctlResult UserProcess::DeviceIoControl(HANDLE handle, ULONG code, const void* input,
                                         ULONG inputLength, void* output, ULONG outputLength) {
    auto pending = DeviceIoControlAsync(handle, code, input, inputLength, output, outputLength);
    return pending ? pending->Wait() : IoctlResult{STATUS_INVALID_HANDLE, 0, {}};
}

std::unique_ptr<PendingIoctl> UserProcess::DeviceIoControlAsync(HANDLE handle, ULONG code,
                                                                const std::vector<uint8_t>& input,
                                                                ULONG outputLength) {
    // This overload always owns its buffers, so the output arrives in the result. The pointer
    // overload writes straight into the caller's memory, which must stay valid until Wait.
    return Send(handle, code, input.data(), ULONG(input.size()), nullptr, outputLength, true);
}

std::unique_ptr<PendingIoctl> UserProcess::DeviceIoControlAsync(HANDLE handle, ULONG code,
                                                                const void* input,
                                                                ULONG inputLength, void* output,
                                                                ULONG outputLength) {
    return Send(handle, code, input, inputLength, output, outputLength, false);
}

// Builds the request on the file as the I/O manager does, with a buffered system buffer,
// and waits for it. PASSIVE_LEVEL.
NTSTATUS UserProcess::SendFileRequest(HANDLE handle, UCHAR majorFunction, ULONG length) {
    io::CheckPassive("SendFileRequest");
    io::ProcessScope scope(m_process.get());
    PFILE_OBJECT file = FileObject(handle);
    if (!file) {
        return STATUS_INVALID_HANDLE;
    }
    // Internal device control comes from kernel mode, so only it gets KernelMode as requestor
    // mode.
    KPROCESSOR_MODE mode = majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL ? KernelMode : UserMode;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = io::NewFileIrp(top, file, m_process.get(), majorFunction, mode);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // A zero length sends the IRP with no system buffer. A failed buffer allocation frees the IRP
    // and returns STATUS_INSUFFICIENT_RESOURCES.
    if (irp && length != 0) {
        auto* buffer = static_cast<PUCHAR>(Pool::AllocateInternal(length, Pool::Tag("IoBf")));
        if (buffer) {
            std::memset(buffer, io::kPoison, length);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->UserBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        } else {
            io::FreeIrp(irp);
            irp = nullptr;
        }
    }
    if (irp) {
        // Parameters.Read.Length shares its union slot with the other major functions' length
        // field, so one store serves reads and writes.
        IoGetNextIrpStackLocation(irp)->Parameters.Read.Length = length;
        // The request holds the file open until it completes, as the platform's do.
        ObReferenceObject(file);
        // This call is waited for, so the file reference taken for the request is dropped as soon
        // as it returns.
        status = io::CallAndWait(top, irp);
        io::FreeIrp(irp);
        ObDereferenceObject(file);
    }
    ObDereferenceObject(top);
    return status;
}

// Drops the handle: IRP_MJ_CLEANUP when it was the file's last, IRP_MJ_CLOSE when
// no reference remains. PASSIVE_LEVEL.
NTSTATUS UserProcess::Close(HANDLE handle) {
    io::CheckPassive("Close");
    io::ProcessScope scope(m_process.get());
    PFILE_OBJECT file;
    {
        std::lock_guard<std::mutex> guard(m_handlesLock);
        // The entry is removed under the lock before any IRP is sent, so a second Close of the
        // same handle finds nothing.
        auto it = std::find_if(m_handles.begin(), m_handles.end(),
                               [handle](const auto& entry) { return entry.first == handle; });
        if (it == m_handles.end()) {
            file = nullptr;
        } else {
            file = it->second;
            m_handles.erase(it);
        }
    }
    if (file == nullptr) {
        // Not a file: another handle of this process's table (an event), or none.
        if (!io::ProcessOwnsHandle(m_process.get(), handle)) {
            return STATUS_INVALID_HANDLE;
        }
        io::RemoveProcessHandle(m_process.get(), handle);
        return CloseHandle(handle);
    }
    io::RemoveProcessHandle(m_process.get(), handle);
    io::FileRecord* record = io::RecordOfFile(file);
    NTSTATUS status = STATUS_SUCCESS;
    // Only the file's last handle across all processes triggers IRP_MJ_CLEANUP. After
    // DuplicateHandle the count is 2, so the first Close sends nothing and the second sends
    // cleanup.
    if (record && --record->handles == 0) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
        PIRP irp = io::NewFileIrp(top, file, m_process.get(), IRP_MJ_CLEANUP, KernelMode);
        if (irp) {
            status = io::CallAndWait(top, irp);
            io::FreeIrp(irp);
        }
        ObDereferenceObject(top);
        file->Flags |= FO_CLEANUP_COMPLETE;
    }
    // Closing the handle drops its reference on the record. IRP_MJ_CLOSE follows only when the
    // last reference goes, which is later if a request still holds the file.
    CloseHandle(handle);
    return status;
}

// A file handle gets a second handle on its file record in the target's table; any other
// handle of this process's table a second handle on its object. PASSIVE_LEVEL.
HANDLE UserProcess::DuplicateHandle(HANDLE handle, UserProcess& target) const {
    io::CheckPassive("DuplicateHandle");
    PFILE_OBJECT file = FileObject(handle);
    // A file handle duplicates its record, so both handles count toward the same cleanup.
    KernelObject* object = file ? io::RecordOfFile(file) : nullptr;
    if (object == nullptr) {
        if (!io::ProcessOwnsHandle(m_process.get(), handle)) {
            return nullptr;
        }
        // ReferenceHandle returns the object with a reference taken, just as the file path takes
        // one explicitly. Both paths are balanced by the Dereference below.
        object = ReferenceHandle(handle);
        if (object == nullptr) {
            return nullptr;
        }
    } else {
        object->Reference();
        static_cast<io::FileRecord*>(object)->handles++;
    }
    HANDLE duplicate = CreateHandle(object);
    object->Dereference(); // the new handle holds the object now
    io::AddProcessHandle(target.m_process.get(), duplicate);
    // Only file handles enter the target's m_handles. Other handles live only in its kernel-side
    // table, which Close reaches through ProcessOwnsHandle.
    if (file != nullptr) {
        std::lock_guard<std::mutex> guard(target.m_handlesLock);
        target.m_handles.emplace_back(duplicate, file);
    }
    return duplicate;
}

LONG_PTR UserProcess::KernelReferences() const {
    return io::KernelReferences(m_process.get());
}

PFILE_OBJECT UserProcess::FileObject(HANDLE handle) const {
    // The lookup is a linear scan under the lock and returns null for a handle that is not an open
    // file.
    std::lock_guard<std::mutex> guard(m_handlesLock);
    for (const auto& [open, file] : m_handles) {
        if (open == handle) {
            return file;
        }
    }
    return nullptr;
}

size_t UserProcess::OpenHandles() const {
    std::lock_guard<std::mutex> guard(m_handlesLock);
    return m_handles.size();
}

} // namespace host

// ---------------------------------------------------------------- processes

EXTERN_C PEPROCESS NTAPI IoGetCurrentProcess(void) {
    return host::io::CurrentProcess();
}

EXTERN_C PEPROCESS NTAPI PsGetCurrentProcess(void) {
    return host::io::CurrentProcess();
}

EXTERN_C HANDLE NTAPI PsGetCurrentProcessId(void) {
    return host::io::CurrentProcess()->Id;
}

EXTERN_C HANDLE NTAPI PsGetProcessId(PEPROCESS Process) {
    return Process->Id;
}

// Makes the calling thread act for PROCESS until the matching KeUnstackDetachProcess;
// the thread's current process goes into ApcState. IRQL <= APC_LEVEL.
EXTERN_C VOID NTAPI KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        host::Verifier::Failf(host::check::kProcessAttach, "KeStackAttachProcess at IRQL %d",
                              KeGetCurrentIrql());
    }
    // LookupObject must know the process, so only process objects registered with the object
    // manager can be attached. A bad argument returns without changing the thread's process.
    if (PROCESS == nullptr || ApcState == nullptr || host::LookupObject(PROCESS) == nullptr) {
        host::Verifier::Failf(host::check::kProcessAttach, "KeStackAttachProcess(%p, %p)",
                              static_cast<void*>(PROCESS), static_cast<void*>(ApcState));
        return;
    }
    // ApcState saves the raw t_process, which may be null for a thread acting for the system
    // process. Detaching restores exactly that value.
    RtlZeroMemory(ApcState, sizeof(*ApcState));
    ApcState->Process = host::io::t_process;
    host::io::t_attachments.push_back(ApcState);
    host::io::t_process = PROCESS;
}

// Ends the thread's latest attachment, which must be ApcState's. IRQL <= APC_LEVEL.
EXTERN_C VOID NTAPI KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    auto& attachments = host::io::t_attachments;
    // A detach must match the latest attach. With A then B attached, detaching A first is reported
    // and nothing changes.
    if (attachments.empty() || attachments.back() != ApcState) {
        host::Verifier::Failf(host::check::kProcessAttach,
                              "KeUnstackDetachProcess(%p) out of order (%zu attachments)",
                              static_cast<void*>(ApcState), attachments.size());
        return;
    }
    attachments.pop_back();
    host::io::t_process = ApcState->Process;
}

// TRUE when the request (or, for a null IRP, the current thread) comes from a
// 32-bit process. Any IRQL.
EXTERN_C BOOLEAN NTAPI IoIs32bitProcess(PIRP Irp) {
    PEPROCESS process = Irp ? host::io::Requestor(Irp) : host::io::CurrentProcess();
    // A null process reads as not 32-bit.
    return process && process->Is32Bit ? TRUE : FALSE;
}
