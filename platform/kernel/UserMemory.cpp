// What a user process holds beside its files: its handle table, its event objects and
// the views the kernel mapped into it through MDLs; and the MDL routines themselves
// (IoAllocateMdl, MmBuildMdlForNonPagedPool, MmMapLockedPagesSpecifyCache,
// MmUnmapLockedPages, IoFreeMdl). A user view gets an address of its own: address space
// reserved with no access (below 2 GB for a 32-bit process), so the kernel cannot use a
// user address as if it were its own, and a process reaches the pages behind it only
// through UserProcess's accessors, which translate within its own view table.
#include "IoManager.h"
#include "ProcessSpace.h"
#include "host/HostClock.h"
#include "host/HostVerifier.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace host::io {
namespace {

std::atomic<bool> g_viewsHigh{false};

struct View {
    uintptr_t address; // in the process
    size_t length;
    PMDL mdl;
    uintptr_t kernel; // the pages' system address
    void* reservation;
    size_t reservationLength;
    bool executable;
};

// Address space for a view of `length` bytes from page offset `offset`: no access, so
// a stray use faults. Null when none can be had.
void* ReserveView(size_t offset, size_t length, bool below4Gb) {
    size_t span = (offset + length + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (below4Gb ? MAP_32BIT : 0);
    // A hint far above 4 GB when a test asks for views where a 32-bit process cannot use
    // them.
    void* hint =
        !below4Gb && g_viewsHigh.load() ? reinterpret_cast<void*>(0x7E0000000000ull) : nullptr;
    void* base = mmap(hint, span, PROT_NONE, flags, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void ReleaseView(const View& view) {
    munmap(view.reservation, view.reservationLength);
}

struct ProcessSpace {
    std::unordered_set<HANDLE> handles;
    std::vector<View> views;
};

std::mutex g_spacesLock;
std::unordered_map<PEPROCESS, ProcessSpace> g_spaces;
std::atomic<unsigned> g_failUserMappings{0};
std::atomic<unsigned> g_mappingsBeforeFailures{0};

// An event object created for a user process: the KEVENT is what the kernel receives
// from ObReferenceObjectByHandle.
class UserEvent : public KernelObject {
public:
    UserEvent(bool manualReset, bool signalled) : KernelObject("Event") {
        KeInitializeEvent(&m_event, manualReset ? NotificationEvent : SynchronizationEvent,
                          signalled ? TRUE : FALSE);
        SetBody(&m_event);
    }
    DISPATCHER_HEADER* Dispatcher() override { return &m_event.Header; }
    PRKEVENT Event() { return &m_event; }

private:
    KEVENT m_event;
};

// The event behind one of the process's handles, referenced; null for anything else.
UserEvent* ReferenceEvent(PEPROCESS process, HANDLE handle) {
    if (!ProcessOwnsHandle(process, handle)) {
        return nullptr;
    }
    KernelObject* object = ReferenceHandle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    // Only UserEvent objects carry the event type's name.
    if (std::strcmp(object->TypeName(), "Event") != 0) {
        object->Dereference();
        return nullptr;
    }
    return static_cast<UserEvent*>(object);
}

// The process whose view starts at `address` for `mdl`, or null.
PEPROCESS OwnerOfView(uintptr_t address, PMDL mdl) {
    for (const auto& [process, space] : g_spaces) {
        for (const View& view : space.views) {
            if (view.address == address && view.mdl == mdl) {
                return process;
            }
        }
    }
    return nullptr;
}

// The system address behind [address, +length) of one of the process's views, or null.
void* Translate(const ProcessSpace& space, uintptr_t address, size_t length) {
    for (const View& view : space.views) {
        if (address >= view.address && length <= view.length &&
            address - view.address <= view.length - length) {
            return reinterpret_cast<void*>(view.kernel + (address - view.address));
        }
    }
    return nullptr;
}

} // namespace

void AddProcessHandle(PEPROCESS process, HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_spacesLock);
    g_spaces[process].handles.insert(handle);
}

void RemoveProcessHandle(PEPROCESS process, HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_spacesLock);
    auto it = g_spaces.find(process);
    if (it != g_spaces.end()) {
        it->second.handles.erase(handle);
    }
}

bool ProcessOwnsHandle(PEPROCESS process, HANDLE handle) {
    std::lock_guard<std::mutex> guard(g_spacesLock);
    auto it = g_spaces.find(process);
    return it != g_spaces.end() && it->second.handles.count(handle) != 0;
}

void ForgetProcess(PEPROCESS process) {
    std::vector<HANDLE> handles;
    size_t views = 0;
    {
        std::lock_guard<std::mutex> guard(g_spacesLock);
        auto it = g_spaces.find(process);
        if (it == g_spaces.end()) {
            return;
        }
        handles.assign(it->second.handles.begin(), it->second.handles.end());
        views = it->second.views.size();
        for (const View& view : it->second.views) {
            ReleaseView(view);
        }
        g_spaces.erase(it);
    }
    for (HANDLE handle : handles) {
        CloseHandle(handle);
    }
    if (views != 0) {
        Verifier::Failf(check::kUserMapping,
                        "process %p exited with %zu view(s) the kernel mapped into it", process->Id,
                        views);
    }
}

} // namespace host::io

// ---------------------------------------------------------------- UserProcess

namespace host {

void FailUserMappings(unsigned count, unsigned after) {
    io::g_mappingsBeforeFailures.store(count != 0 ? after : 0);
    io::g_failUserMappings.store(count);
}

void PlaceUserViewsHigh(bool high) {
    io::g_viewsHigh.store(high);
}

HANDLE UserProcess::CreateEvent(bool manualReset, bool signalled) {
    auto* event = new (std::nothrow) io::UserEvent(manualReset, signalled);
    if (event == nullptr) {
        return nullptr;
    }
    HANDLE handle = CreateHandle(event);
    event->Dereference(); // the handle holds the object now
    io::AddProcessHandle(m_process.get(), handle);
    return handle;
}

std::optional<bool> UserProcess::EventSignalled(HANDLE handle) const {
    io::UserEvent* event = io::ReferenceEvent(m_process.get(), handle);
    if (event == nullptr) {
        return std::nullopt;
    }
    bool signalled = KeReadStateEvent(event->Event()) != 0;
    event->Dereference();
    return signalled;
}

bool UserProcess::WaitForEvent(HANDLE handle, int64_t timeoutMs) {
    io::UserEvent* event = io::ReferenceEvent(m_process.get(), handle);
    if (event == nullptr) {
        return false;
    }
    LARGE_INTEGER timeout;
    timeout.QuadPart = -timeoutMs * 10000;
    NTSTATUS status = KeWaitForSingleObject(event->Event(), Executive, UserMode, FALSE, &timeout);
    event->Dereference();
    return status == STATUS_SUCCESS;
}

std::vector<UserProcess::MappedView> UserProcess::Views() const {
    std::lock_guard<std::mutex> guard(io::g_spacesLock);
    std::vector<MappedView> views;
    auto it = io::g_spaces.find(m_process.get());
    if (it != io::g_spaces.end()) {
        for (const io::View& view : it->second.views) {
            views.push_back({reinterpret_cast<void*>(view.address), view.length, view.executable});
        }
    }
    return views;
}

void* UserProcess::ViewData(const void* address, size_t length) const {
    std::lock_guard<std::mutex> guard(io::g_spacesLock);
    auto it = io::g_spaces.find(m_process.get());
    return it == io::g_spaces.end()
               ? nullptr
               : io::Translate(it->second, reinterpret_cast<uintptr_t>(address), length);
}

bool UserProcess::ReadMemory(const void* address, void* buffer, size_t length) const {
    void* data = ViewData(address, length);
    if (data == nullptr) {
        return false;
    }
    if (length != 0) {
        std::memcpy(buffer, data, length);
    }
    return true;
}

bool UserProcess::WriteMemory(void* address, const void* buffer, size_t length) {
    void* data = ViewData(address, length);
    if (data == nullptr) {
        return false;
    }
    if (length != 0) {
        std::memcpy(data, buffer, length);
    }
    return true;
}

} // namespace host

// ---------------------------------------------------------------- MDL routines

namespace {
const ULONG kMdlPoolTag = 'lldM'; // "Mdl" and a blank would collide with the IRP MDLs

size_t MdlPages(PVOID address, ULONG length) {
    return (BYTE_OFFSET(address) + size_t(length) + PAGE_SIZE - 1) / PAGE_SIZE;
}

// The system process stands behind every thread that acts for no user process.
bool IsSystemProcess(PEPROCESS process) {
    return process->Id == reinterpret_cast<HANDLE>(4);
}
} // namespace

// A fresh MDL for [VirtualAddress, +Length), not yet describing its pages; attached to
// Irp when one is given. Any IRQL up to DISPATCH_LEVEL. Null for a zero length or
// without pool.
EXTERN_C PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                  BOOLEAN ChargeQuota, PIRP Irp) {
    UNREFERENCED_PARAMETER(ChargeQuota);
    if (Length == 0) {
        return nullptr;
    }
    size_t bytes = sizeof(MDL) + MdlPages(VirtualAddress, Length) * sizeof(ULONG_PTR);
    if (bytes > 0x7FFF) { // MDL.Size is a CSHORT
        return nullptr;
    }
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kMdlPoolTag));
    if (mdl == nullptr) {
        return nullptr;
    }
    std::memset(mdl, 0, bytes);
    mdl->Size = CSHORT(bytes);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) {
                last = last->Next;
            }
            last->Next = mdl;
        }
    }
    return mdl;
}

// Frees an MDL; one still mapped into a process is a verifier failure.
EXTERN_C void NTAPI IoFreeMdl(PMDL Mdl) {
    if (Mdl == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(host::io::g_spacesLock);
        for (const auto& [process, space] : host::io::g_spaces) {
            for (const host::io::View& view : space.views) {
                if (view.mdl == Mdl) {
                    host::Verifier::Failf(host::check::kUserMapping,
                                          "IoFreeMdl(%p) while mapped into process %p", Mdl,
                                          process->Id);
                }
            }
        }
    }
    ExFreePoolWithTag(Mdl, kMdlPoolTag);
}

// Describes the MDL's buffer as resident non-paged memory mapped in system space.
EXTERN_C void NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    auto* start = static_cast<PUCHAR>(mdl->StartVa);
    auto* pages = reinterpret_cast<PULONG_PTR>(mdl + 1);
    size_t count = MdlPages(start + mdl->ByteOffset, mdl->ByteCount);
    for (size_t i = 0; i < count; ++i) {
        pages[i] = (ULONG_PTR(start) >> PAGE_SHIFT) + i;
    }
    mdl->MappedSystemVa = start + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Maps the MDL's pages: in system space for KernelMode, into the calling process's view
// table for UserMode. PASSIVE_LEVEL for a user mapping. Null when the mapping cannot
// be made (an injected failure, a requested address, a caller that is no user process).
EXTERN_C PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList,
                                                  KPROCESSOR_MODE AccessMode,
                                                  MEMORY_CACHING_TYPE CacheType,
                                                  PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                                  ULONG Priority) {
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(BugCheckOnFailure);
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED)) == 0) {
        host::Verifier::Failf(host::check::kUserMapping,
                              "MmMapLockedPagesSpecifyCache(%p) of pages never locked", mdl);
        return nullptr;
    }
    PVOID address = static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
    if (AccessMode == KernelMode) {
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        mdl->MappedSystemVa = address;
        return address;
    }
    if (KeGetCurrentIrql() > APC_LEVEL) {
        host::Verifier::Failf(host::check::kUserMapping, "user-mode mapping at IRQL %d",
                              KeGetCurrentIrql());
        return nullptr;
    }
    if (RequestedAddress != nullptr) {
        return nullptr;
    }
    unsigned before = host::io::g_mappingsBeforeFailures.load();
    while (before != 0 &&
           !host::io::g_mappingsBeforeFailures.compare_exchange_weak(before, before - 1)) {
    }
    unsigned failures = before != 0 ? 0 : host::io::g_failUserMappings.load();
    while (failures != 0 &&
           !host::io::g_failUserMappings.compare_exchange_weak(failures, failures - 1)) {
    }
    if (failures != 0) {
        return nullptr;
    }
    PEPROCESS process = host::io::CurrentProcess();
    if (IsSystemProcess(process)) {
        host::Verifier::Failf(host::check::kUserMapping,
                              "user-mode mapping of %p outside any user process", mdl);
        return nullptr;
    }
    bool below4Gb = process->Is32Bit && !host::io::g_viewsHigh.load();
    void* reservation = host::io::ReserveView(mdl->ByteOffset, mdl->ByteCount, below4Gb);
    if (reservation == nullptr) {
        return nullptr;
    }
    size_t span =
        (mdl->ByteOffset + size_t(mdl->ByteCount) + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1);
    auto user = reinterpret_cast<uintptr_t>(reservation) + mdl->ByteOffset;
    std::lock_guard<std::mutex> guard(host::io::g_spacesLock);
    host::io::g_spaces[process].views.push_back({user, mdl->ByteCount, mdl,
                                                 reinterpret_cast<uintptr_t>(address), reservation,
                                                 span, (Priority & MdlMappingNoExecute) == 0});
    mdl->Process = process;
    return reinterpret_cast<PVOID>(user);
}

// Removes a mapping: a user view only from the process that owns it (a verifier failure
// elsewhere, and the view stays), a system mapping at any time.
EXTERN_C void NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    auto address = reinterpret_cast<uintptr_t>(BaseAddress);
    std::lock_guard<std::mutex> guard(host::io::g_spacesLock);
    PEPROCESS owner = host::io::OwnerOfView(address, mdl);
    if (owner == nullptr) {
        return; // a system-space mapping: nothing to take down here
    }
    PEPROCESS current = host::io::CurrentProcess();
    if (owner != current) {
        host::Verifier::Failf(host::check::kUserMapping,
                              "MmUnmapLockedPages(%p) from process %p; it was mapped into %p",
                              BaseAddress, current->Id, owner->Id);
        return;
    }
    auto& views = host::io::g_spaces[owner].views;
    auto it = std::find_if(views.begin(), views.end(), [&](const host::io::View& view) {
        return view.address == address && view.mdl == mdl;
    });
    host::io::ReleaseView(*it);
    views.erase(it);
    if (std::none_of(views.begin(), views.end(),
                     [&](const host::io::View& view) { return view.mdl == mdl; })) {
        mdl->Process = nullptr;
    }
}
