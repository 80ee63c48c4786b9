// The I/O manager's host-internal records: what stands behind a DEVICE_OBJECT,
// DRIVER_OBJECT, FILE_OBJECT and IRP, shared by IoDevice, IoIrp, IoInterface,
// IoProperty, Pnp and UserCaller. Neither driver code nor tests include it.
#pragma once
#include <wdm.h>

#include "ObjectManager.h"
#include "host/HostIo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace host {
class DeviceNode;
}

// What the host keeps for each device object it creates. The DEVICE_OBJECT (with
// its extension) is one tracked allocation, freed when the last reference goes.
struct _DEVOBJ_EXTENSION : host::KernelObject {
    explicit _DEVOBJ_EXTENSION(PDEVICE_OBJECT device);
    ~_DEVOBJ_EXTENSION() override;

    PDEVICE_OBJECT Device;
    PDEVICE_OBJECT AttachedTo = nullptr; // the device this one sits on (device lock)
    std::u16string Name;                 // "\Device\..." or empty
    bool Deleted = false;                // IoDeleteDevice was called (device lock)
    host::DeviceNode* Node = nullptr;    // set for PDOs the PnP manager created
    int OpenFiles = 0;                   // files opened on this stack and not yet closed
                                         // (counted on its bottom device; removal lock)
    std::atomic<int> ReportedPowerState{PowerDeviceD0};
};

// The process a request comes from: user processes and the system process.
struct _EPROCESS {
    HANDLE Id;
    bool Is32Bit;
};

namespace host::io {

// The text of a counted string; empty for none.
inline std::u16string TextOf(PCUNICODE_STRING string) {
    if (!string || !string->Buffer) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(string->Buffer),
                          string->Length / sizeof(WCHAR));
}

// Guards device stacks (AttachedDevice, AttachedTo), device names and symbolic links.
std::mutex& DeviceLock();

// The host record of a device object, or null for one the I/O manager did not create.
_DEVOBJ_EXTENSION* RecordOf(PDEVICE_OBJECT device);
// The device below `device` in its stack, or null.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device);
// The bottom of the stack `device` belongs to (the PDO for a PnP stack).
PDEVICE_OBJECT BottomDevice(PDEVICE_OBJECT device);
// The node a device's stack is built on, or null.
host::DeviceNode* NodeOf(PDEVICE_OBJECT device);

// An object name with the "\??\" directory spelled that way ("\\?\", "\\.\",
// "\DosDevices\" and "\GLOBAL??\" name it too); case kept.
std::u16string CanonicalName(std::u16string_view path);
// True when `prefix` names `path` or a directory above it (both compared as given).
bool IsPathPrefix(std::u16string_view path, std::u16string_view prefix);
// Opens (creating it and the keys above it when missing) a registry key by absolute path.
NTSTATUS OpenKeyCreating(const std::u16string& path, ACCESS_MASK access, PHANDLE key);

// Resolves an object name: a device name, a symbolic link created with
// IoCreateSymbolicLink or an enabled device interface's link. Returns the named
// device with a reference the caller drops, and the rest of the path after the
// name; null when nothing matches.
PDEVICE_OBJECT ResolveName(std::u16string_view path, std::u16string* remainder);
// The device behind an enabled interface link prefix of `path`; see ResolveName.
PDEVICE_OBJECT ResolveInterfaceLink(std::u16string_view path, std::u16string* remainder);
// Forgets the interfaces of a PDO that is being deleted.
void DropInterfaces(PDEVICE_OBJECT pdo);

// Open files per device stack, as the PnP manager needs them: after a surprise removal
// it withholds IRP_MN_REMOVE_DEVICE until the last file of the stack is closed.
// NoteFileOpened counts a file whose create succeeded on the bottom of `device`'s stack
// and returns that device, referenced; NoteFileClosed takes it back once the file's
// IRP_MJ_CLOSE is done, and sends the withheld removal when it was the last. PASSIVE_LEVEL.
PDEVICE_OBJECT NoteFileOpened(PDEVICE_OBJECT device);
void NoteFileClosed(PDEVICE_OBJECT counted);

// A driver object named "\Driver\<name>" whose dispatch routines all fail with
// STATUS_INVALID_DEVICE_REQUEST; tracked by the pool tracker when `tracked`.
PDRIVER_OBJECT CreateDriverObject(const std::string& name, bool tracked);
// Drops the creation reference; the memory goes with the last reference.
void DeleteDriverObject(PDRIVER_OBJECT driver);
// The driver object of the PnP manager's bus (never deleted, not tracked).
PDRIVER_OBJECT HostBusDriver();

// The driver whose DriverEntry, dispatch routine or work item runs on the calling thread (null
// for none): whom a kernel call is counted against (ExSetTimerResolution).
PDRIVER_OBJECT CurrentDriver();
// Forgets what was counted against a driver object that is being deleted.
void ForgetDriverCounts(PDRIVER_OBJECT driver);
// Makes the calling thread run for `driver` while alive.
class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT m_previous;
};

// A new user process's object: its _EPROCESS is the body the kernel may reference
// (ObReferenceObject) beyond the process's exit. The pointers share one reference; the
// object goes with the last reference.
std::shared_ptr<_EPROCESS> NewProcess(bool is32Bit);
// The references on a process's object beside those its shared pointers hold together.
LONG_PTR KernelReferences(PEPROCESS process);

// The process on whose behalf the calling thread runs (the system process by default),
// or the one it is attached to (KeStackAttachProcess).
PEPROCESS CurrentProcess();
// Makes the calling thread act for `process` while alive.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    PEPROCESS m_previous;
};

// ---------------------------------------------------------------- IRPs

enum class IrpKind : uint8_t {
    Driver,   // IoAllocateIrp: its owner frees it
    Threaded, // IoBuildDeviceIoControlRequest: the I/O manager frees it on completion
    Host,     // the host's own callers: they wait for completion, then free it
};

// An IRP with its stack locations, zeroed and initialised as IoInitializeIrp does.
// Null when the memory cannot be had.
PIRP AllocateIrp(CCHAR stackSize, IrpKind kind);
// Frees an IRP with whatever buffers the I/O manager attached to it.
void FreeIrp(PIRP irp);

// Completion bookkeeping of Threaded and Host IRPs.
void SetBufferedOutput(PIRP irp, ULONG outputLength, ULONG ioControlCode);
void SetOwnMdl(PIRP irp, PMDL mdl);
void SetRequestor(PIRP irp, PEPROCESS process);
PEPROCESS Requestor(PIRP irp);
// TRUE once the IRP's completion has reached the I/O manager.
bool ReachedTop(PIRP irp);

// Calls the driver for a Host IRP from the calling thread and waits for it when
// pending; checks that the dispatch routine's answer agrees with the completion.
// Returns IoStatus.Status. The IRP's UserEvent and UserIosb must be set.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp);
// The checks of CallAndWait for a request the caller waits for later: the status the
// dispatch routine returned, and whether the IRP had completed by then.
void CheckDispatchResult(PIRP irp, NTSTATUS returned);
// Checks, once a Host IRP completed, that a pending answer came with IoMarkIrpPending.
void CheckPendingAnswer(PIRP irp, NTSTATUS returned);

// An MDL describing [address, address + length) mapped to system space.
PMDL BuildMdl(PVOID address, ULONG length);
void FreeMdl(PMDL mdl);

// Host components that keep records keyed by a device object (PortCls) forget them
// here, so a later device at the same address starts clean. Called after
// IoDeleteDevice marked the device deleted, with no I/O manager lock held.
void AddDeviceDeletionListener(void (*listener)(PDEVICE_OBJECT device));

} // namespace host::io

namespace host::devicekeys {
// The media class instances ("0000", "0001", ...) in use by TestDeviceObject or nodes.
int ReserveMediaInstance();
void ReleaseMediaInstance(int instance);
// Gives a device (a PDO) its driver software key, answered by host::DriverKeyPath.
void Register(PDEVICE_OBJECT device, const std::string& driverKeyPath);
void Forget(PDEVICE_OBJECT device);
} // namespace host::devicekeys
