// The I/O side of the host as tests, the bench and the tool drive it: the PnP
// manager (drivers, device nodes, PnP and power requests), the device interface
// table and user-mode callers that open devices and send them requests. Host-only.
#pragma once
#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

// ---------------------------------------------------------------- bus side of a PDO

// What the bus driver that owns a physical device object does with the requests
// that reach the bottom of the stack. The PnP manager's PDO answers PnP and power
// requests as a plain bus driver would and asks this object first; every other
// request is handed to Dispatch. Methods run at the caller's IRQL.
class BusDevice {
public:
    virtual ~BusDevice() = default;

    // Requests other than PnP and power (internal device control, create...). Must
    // complete or pend the IRP and return what a dispatch routine returns. The
    // default completes it with STATUS_INVALID_DEVICE_REQUEST.
    virtual NTSTATUS Dispatch(PDEVICE_OBJECT pdo, PIRP irp);

    // The status a PnP request completes with. `proposed` is the plain bus driver's
    // answer: success for start, stop, remove and their queries and cancels, and for
    // IRP_MN_QUERY_CAPABILITIES (already filled in from the node) and
    // IRP_MN_QUERY_ID / IRP_MN_QUERY_DEVICE_TEXT / TargetDeviceRelation (Information
    // already set); the IRP's own status otherwise. Do not complete the IRP here.
    virtual NTSTATUS Pnp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed);

    // The same for power requests: set and query power succeed, others keep the status.
    virtual NTSTATUS Power(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed);
};

// ---------------------------------------------------------------- PnP manager

struct DeviceNodeConfig {
    // Device instance path, "USB\VID_1234&PID_5678\0001". Empty: "ROOT\HOSTDEVICE\<n>".
    std::string instanceId;
    std::vector<std::string> hardwareIds; // the closest match first
    std::vector<std::string> compatibleIds;
    std::string description = "Host test device";
    std::string friendlyName; // empty: no friendly name
    std::string manufacturer;
    std::string locationInformation;
    // The driver software key. Empty: the media class key's first instance that no
    // other live node or TestDeviceObject uses.
    std::string driverKeyPath;
    ULONG address = 0; // DevicePropertyAddress, capabilities' Address
    ULONG uiNumber = 0xFFFFFFFF;
    bool removable = true;
    bool surpriseRemovalOK = false;
    std::shared_ptr<BusDevice> bus; // null: a bus that answers nothing but PnP and power
};

enum class PnpState {
    Created,         // PDO exists, no function driver yet
    Added,           // AddDevice succeeded
    Started,         // IRP_MN_START_DEVICE succeeded
    Stopped,         // IRP_MN_STOP_DEVICE sent
    SurpriseRemoved, // IRP_MN_SURPRISE_REMOVAL sent (an unplug's removal waits for the
                     // stack's open files to close)
    Removed,         // IRP_MN_REMOVE_DEVICE sent and the PDO deleted
};

class PnpManager;
namespace io {
void NoteFileClosed(PDEVICE_OBJECT counted);
// Whether IoCancelIrp has marked the IRP. Whoever holds the IRP reads the flag without
// the cancel lock, while another thread may be cancelling it at that moment.
inline bool IrpCancelled(PIRP irp) {
    return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != FALSE;
}
} // namespace io

// One device node: a PDO from the host bus and the stack drivers build on it.
class DeviceNode {
public:
    PDEVICE_OBJECT Pdo() const { return m_pdo; } // null once removed
    // The top of the stack (borrowed), or null once removed.
    PDEVICE_OBJECT Top() const;
    const DeviceNodeConfig& Config() const { return m_config; }
    const std::string& InstanceId() const { return m_config.instanceId; }
    const std::string& DriverKeyPath() const { return m_config.driverKeyPath; }
    // "\Registry\Machine\System\CurrentControlSet\Enum\<instance>" and its "Device Parameters".
    std::string DeviceKeyPath() const;
    std::string DeviceParametersPath() const;
    PnpState State() const { return m_state; }
    // An unplugged device whose IRP_MN_REMOVE_DEVICE waits for open files to close.
    bool RemovalPending() const;

private:
    friend class PnpManager;
    friend void io::NoteFileClosed(PDEVICE_OBJECT counted);
    PnpManager* m_pendingRemoval = nullptr; // the manager that owes the removal
    std::function<void()> m_afterRemoval;   // what waits for the removal
    bool m_removed = false;                 // under the removal lock, unlike m_state
    DeviceNodeConfig m_config;
    PDEVICE_OBJECT m_pdo = nullptr;
    PnpState m_state = PnpState::Created;
    int m_mediaInstance = -1;
};

// Loads drivers, creates device nodes and sends them the PnP and power requests the
// platform's PnP manager sends: each to the top of the stack, its status set to
// STATUS_NOT_SUPPORTED first, from the calling thread at PASSIVE_LEVEL, waited for
// when pending. Every request routine returns the request's final status. The
// destructor removes the nodes still present and unloads the drivers still loaded.
class PnpManager {
public:
    PnpManager();
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Creates the driver object and calls DriverEntry with the service key
    // "\Registry\Machine\System\CurrentControlSet\Services\<name>". On failure the
    // driver object is deleted and *driver is null.
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, const std::string& name,
                        PDRIVER_OBJECT* driver = nullptr);
    // Calls DriverUnload and deletes the driver object. A driver that leaves device
    // objects behind fails the test.
    void UnloadDriver(PDRIVER_OBJECT driver);

    // Creates the PDO and the node's registry keys (Enum key with "Device
    // Parameters", driver key). Null, with a verifier report, for a duplicate instance.
    DeviceNode* CreateNode(DeviceNodeConfig config);
    // Calls the driver's AddDevice for the node's PDO.
    NTSTATUS AddDevice(DeviceNode* node, PDRIVER_OBJECT driver);
    // CreateNode + AddDevice; null when either fails (the node is then removed).
    DeviceNode* Plug(DeviceNodeConfig config, PDRIVER_OBJECT driver, NTSTATUS* status = nullptr);

    // IRP_MN_START_DEVICE with empty resource lists. When it fails the platform sends
    // IRP_MN_REMOVE_DEVICE, and so does this (the node is then removed).
    NTSTATUS Start(DeviceNode* node);
    // IRP_MN_QUERY_REMOVE_DEVICE; a refusal is followed by IRP_MN_CANCEL_REMOVE_DEVICE.
    NTSTATUS QueryRemove(DeviceNode* node);
    NTSTATUS CancelRemove(DeviceNode* node);
    NTSTATUS QueryStop(DeviceNode* node);
    NTSTATUS Stop(DeviceNode* node);
    // IRP_MN_SURPRISE_REMOVAL: the device is gone; Remove follows when the test says.
    NTSTATUS SurpriseRemove(DeviceNode* node);
    // IRP_MN_REMOVE_DEVICE, then deletes the PDO. The function driver must have
    // detached and deleted its devices by then (a verifier report otherwise).
    NTSTATUS Remove(DeviceNode* node);
    // The device was unplugged: SurpriseRemove, then Remove once no file is open on its
    // stack. With files open, as the platform does, the device objects stay, requests on
    // those files still reach the function driver, and the removal follows the close of
    // the last one (from the closing thread); RemovalPending() says so meanwhile. The
    // surprise removal's status.
    NTSTATUS Unplug(DeviceNode* node);
    // Keeps `then` to run right after the node's removal (on the thread that removes
    // it: after an Unplug with files open, the one that closes the last) and answers
    // true; false, keeping nothing, when the node is removed already. While an unplugged
    // node's removal waits for its files, the platform does not enumerate the same
    // instance again: a bus whose device comes back waits for the old node so.
    bool WhenRemoved(DeviceNode* node, std::function<void()> then);
    // Any PnP minor function, with nothing in Parameters but what `prepare` sets.
    NTSTATUS SendPnp(DeviceNode* node, UCHAR minor,
                     void (*prepare)(PIO_STACK_LOCATION, void*) = nullptr, void* context = nullptr,
                     ULONG_PTR* information = nullptr);
    // IRP_MN_QUERY_CAPABILITIES with a capabilities block set up as the platform does.
    NTSTATUS QueryCapabilities(DeviceNode* node, DEVICE_CAPABILITIES* capabilities);

    // IRP_MJ_POWER / IRP_MN_SET_POWER for a device or a system power state.
    NTSTATUS SetDevicePower(DeviceNode* node, DEVICE_POWER_STATE state);
    NTSTATUS SetSystemPower(DeviceNode* node, SYSTEM_POWER_STATE state,
                            POWER_ACTION action = PowerActionSleep);
    NTSTATUS QueryDevicePower(DeviceNode* node, DEVICE_POWER_STATE state);

    std::vector<DeviceNode*> Nodes() const;

private:
    struct Driver;
    NTSTATUS SendPnpIrp(DeviceNode* node, UCHAR minor, void (*prepare)(PIO_STACK_LOCATION, void*),
                        void* context, ULONG_PTR* information);
    NTSTATUS SendPower(DeviceNode* node, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                       POWER_ACTION action);
    void DeletePdo(DeviceNode* node);

    std::vector<std::unique_ptr<DeviceNode>> m_nodes;
    std::vector<PDRIVER_OBJECT> m_drivers;
};

// The device power state a device last reported through PoSetPowerState
// (PowerDeviceD0 for a device that never did).
DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT device);

// ---------------------------------------------------------------- device registry keys

// One IoOpenDeviceRegistryKey call on a PDO of the PnP manager, as the caller made it.
struct DeviceKeyOpen {
    std::string instanceId;
    ULONG keyType;      // PLUGPLAY_REGKEY_*
    ACCESS_MASK access; // the desired access asked for, whatever the open answered
};

// The latest IoOpenDeviceRegistryKey calls (at most 64), oldest first, and forgetting them.
std::vector<DeviceKeyOpen> DeviceKeyOpens();
void ClearDeviceKeyOpens();

// ---------------------------------------------------------------- device interfaces

struct DeviceInterface {
    GUID classGuid;
    std::string referenceString; // UTF-8, empty for none
    std::string symbolicLink;    // UTF-8, "\??\USB#VID_1234&PID_5678#0001#{guid}\ref"
    bool enabled;
    PDEVICE_OBJECT pdo;
};

// Registered interfaces of live PDOs, in registration order.
std::vector<DeviceInterface> DeviceInterfaces();
std::vector<DeviceInterface> DeviceInterfaces(const GUID& classGuid);
std::optional<DeviceInterface> FindDeviceInterface(const std::string& symbolicLink);

// ---------------------------------------------------------------- user-mode callers

struct OpenResult {
    NTSTATUS status;
    HANDLE handle; // null on failure
};

struct IoctlResult {
    NTSTATUS status;
    ULONG_PTR information;
    // The first min(information, output length) bytes of the output buffer after the
    // request; empty for an error status or when the caller passed its own buffer.
    std::vector<uint8_t> output;
};

struct OpenRequest {
    // A symbolic link ("\??\..." or "\\?\...") or device name ("\Device\...") with the
    // file name after it; with `related`, only the file name ("\{guid}" for a pin).
    std::u16string path;
    HANDLE related = nullptr;       // becomes FILE_OBJECT.RelatedFileObject
    std::vector<uint8_t> nameExtra; // bytes appended to FileName (create parameters)
    ACCESS_MASK desiredAccess = GENERIC_READ | GENERIC_WRITE;
};

// Whether PsSetCreateProcessNotifyRoutineEx refuses new registrations, as the platform
// does for a driver image not linked with its integrity-check flag: STATUS_ACCESS_DENIED
// and nothing registered. Removals work as ever. Off until a test turns it on; a test
// that turns it on turns it off again.
void RefuseProcessNotifyRegistrations(bool refuse);

class UserProcess;

// A device I/O control request in flight. Owns its buffers and IRP until it is
// destroyed; destroying it before completion cancels the IRP and waits.
class PendingIoctl {
public:
    ~PendingIoctl();
    PendingIoctl(const PendingIoctl&) = delete;
    PendingIoctl& operator=(const PendingIoctl&) = delete;

    bool Done() const;
    // Blocks (a kernel wait: virtual time moves) until the request completes.
    IoctlResult Wait();
    // IoCancelIrp on the request; TRUE when a cancel routine was called.
    bool Cancel();

    struct State;

private:
    friend class UserProcess;
    explicit PendingIoctl(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// A process that opens devices and sends them requests the way the platform's I/O
// manager builds them for user mode (RequestorMode UserMode, requests dispatched in
// the calling thread at PASSIVE_LEVEL). Our user mode shares the address space, so
// METHOD_NEITHER pointers are plain pointers. Direct-I/O output buffers are
// described by an MDL mapped to system space. Handles still open when the process
// goes are closed as the platform closes them at process exit.
class UserProcess {
public:
    explicit UserProcess(bool is32Bit = false);
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    bool Is32Bit() const { return m_is32Bit; }
    PEPROCESS Process() const { return m_process.get(); }

    // Creates a FILE_OBJECT and sends IRP_MJ_CREATE to the top of the device's stack.
    // STATUS_OBJECT_NAME_NOT_FOUND for an unknown or disabled link or device name.
    OpenResult Open(const OpenRequest& request);
    OpenResult Open(const std::string& pathUtf8);
    // Opens a file name relative to an open handle (a pin on a filter).
    OpenResult OpenRelative(HANDLE related, const std::u16string& fileName,
                            const std::vector<uint8_t>& nameExtra = {});

    // Sends IRP_MJ_DEVICE_CONTROL and waits for it. METHOD_BUFFERED: a system buffer
    // of max(in, out) bytes, the input copied in and the rest 0xCC; Information bytes
    // copied back only when the output length is not 0 and the status is not an error;
    // Information larger than a non-zero output length fails the test.
    IoctlResult DeviceIoControl(HANDLE handle, ULONG code, const std::vector<uint8_t>& input,
                                ULONG outputLength);
    // The same on caller-owned buffers: output is written in place (result.output empty).
    IoctlResult DeviceIoControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength,
                                void* output, ULONG outputLength);
    // Sends the request and returns at once (overlapped I/O).
    std::unique_ptr<PendingIoctl> DeviceIoControlAsync(HANDLE handle, ULONG code,
                                                       const std::vector<uint8_t>& input,
                                                       ULONG outputLength);
    std::unique_ptr<PendingIoctl> DeviceIoControlAsync(HANDLE handle, ULONG code, const void* input,
                                                       ULONG inputLength, void* output,
                                                       ULONG outputLength);

    // Sends a request of another major function on an open handle and waits for it, as
    // ReadFile, WriteFile, FlushFileBuffers and the file information and security calls
    // send them (from user mode), or as a kernel component that holds the file object
    // sends IRP_MJ_INTERNAL_DEVICE_CONTROL (from kernel mode). `length` bytes of system
    // buffer (0xCC) go with it, their size in the first parameter (Read.Length and its
    // like). The request's status, or STATUS_INVALID_HANDLE.
    NTSTATUS SendFileRequest(HANDLE handle, UCHAR majorFunction, ULONG length = 0);

    // Closes the handle: IRP_MJ_CLEANUP when it was the file's last handle, then
    // IRP_MJ_CLOSE once nothing references the file object. Returns the cleanup's
    // status, or STATUS_INVALID_HANDLE. An event handle of this process is closed too
    // (success); the event lives on while the kernel holds a reference.
    NTSTATUS Close(HANDLE handle);

    // A new event object with a handle in this process's table, as CreateEvent makes.
    // Null when memory runs out.
    HANDLE CreateEvent(bool manualReset = false, bool signalled = false);
    // The event's state; nullopt for a handle that is no event of this process.
    std::optional<bool> EventSignalled(HANDLE event) const;
    // Waits up to timeoutMs of clock time (virtual time moves) for the event; a
    // synchronization event is reset by the wait it ends. False on time-out and for a
    // handle that is no event of this process.
    bool WaitForEvent(HANDLE event, int64_t timeoutMs);

    // What the kernel mapped into this process (MmMapLockedPagesSpecifyCache, UserMode).
    // A view's address is the process's own, never the pages' system address; a 32-bit
    // process's views lie below 4 GB.
    struct MappedView {
        void* address;
        size_t length;
        bool executable = false; // mapped without MdlMappingNoExecute
    };
    std::vector<MappedView> Views() const;
    // The pages behind [address, +length) of one of this process's views, for the
    // process's own direct use (a streaming client); null outside its views.
    void* ViewData(const void* address, size_t length) const;
    // Copies out of or into this process's memory, which it can reach only through its
    // own views: false, nothing copied, when the range is not inside one of them.
    bool ReadMemory(const void* address, void* buffer, size_t length) const;
    bool WriteMemory(void* address, const void* buffer, size_t length);

    // A second handle to what one of this process's handles opens, in target's table (this
    // process's own too), as DuplicateHandle and handle inheritance give one: a file is
    // cleaned up when its last handle closes, in whichever process that is. Null for a
    // handle that is not this process's.
    HANDLE DuplicateHandle(HANDLE handle, UserProcess& target) const;
    // The references the kernel holds on this process (ObReferenceObject on its PEPROCESS).
    LONG_PTR KernelReferences() const;

    // The file object behind an open handle (borrowed), or null.
    PFILE_OBJECT FileObject(HANDLE handle) const;
    size_t OpenHandles() const;

private:
    std::unique_ptr<PendingIoctl> Send(HANDLE handle, ULONG code, const void* input,
                                       ULONG inputLength, void* output, ULONG outputLength,
                                       bool ownBuffers);

    bool m_is32Bit;
    std::shared_ptr<_EPROCESS> m_process;
    // A process's threads (a streaming client's pump beside the test) share its handles.
    mutable std::mutex m_handlesLock;
    std::vector<std::pair<HANDLE, PFILE_OBJECT>> m_handles;
};

// The next `count` user-mode mappings (MmMapLockedPagesSpecifyCache with UserMode)
// after the next `after` ones fail and answer null, as a mapping the platform cannot
// make does; 0 clears it.
void FailUserMappings(unsigned count, unsigned after = 0);
// While set, user-mode mappings into 32-bit processes are placed above 4 GB, as a
// platform that ignores the process's address limit would place them; for tests of a
// driver's check. Off by default.
void PlaceUserViewsHigh(bool high);

// ---------------------------------------------------------------- platform version

// The version RtlIsNtDdiVersionAvailable answers for (NTDDI_*). Default NTDDI_WIN10.
void SetNtDdiVersion(ULONG version);
ULONG NtDdiVersion();

} // namespace host
