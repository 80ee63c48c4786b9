// The PnP manager: loading drivers, device nodes on the host bus, the bus driver's
// answers at the PDO, and the PnP and power requests sent down each stack.
#include "IoManager.h"
#include "ProcessNotify.h"
#include "RegistryStore.h"
#include "host/HostDevice.h"
#include "host/HostPool.h"
#include "host/HostRegistry.h"
#include "host/HostVerifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

// Tags the buffer holding the registry path given to DriverEntry, which is allocated through the
// pool's internal path.
const uint32_t kServiceKeyTag = Pool::Tag("Drvr");
// Tags the pool buffers that PDO answers return through an IRP's Information field.
constexpr ULONG kPnpTag = 'rPnP';
constexpr const char* kEnumKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr const char* kServicesKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr const char* kMediaClassGuid = "{4d36e96c-e325-11ce-bfc1-08002be10318}";

std::u16string Utf16(const std::string& text) {
    return registry::FromUtf8(text);
}

// Guards the open-file counts of device stacks and the removals waiting for them.
std::mutex& RemovalLock() {
    // A function-local static, so the lock is built the first time any node or file needs it.
    static std::mutex lock;
    return lock;
}

// A terminated copy of `text` (a multi-string when it holds inner terminators) in
// paged pool, which the IRP's sender frees with ExFreePool.
PWCH PoolString(const std::u16string& text) {
    // One extra WCHAR holds the terminator: "AB" takes 6 bytes. For a multi-string the inner
    // terminators are copied with the text, so the added one ends the list.
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kPnpTag));
    if (buffer) {
        std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
        // Returns null when the allocation fails; callers turn that into
        // STATUS_INSUFFICIENT_RESOURCES.
        buffer[text.size()] = UNICODE_NULL;
    }
    return buffer;
}

// Each entry is followed by its own terminator, but there is no final list terminator: {"A","B"}
// gives A,0,B,0. PoolString or SetMultiString adds the last one.
std::u16string MultiString(const std::vector<std::string>& strings) {
    std::u16string text;
    for (const std::string& entry : strings) {
        text += Utf16(entry);
        text += u'\0';
    }
    return text;
}

void CreateKey(const std::string& path) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    std::lock_guard<std::mutex> guard(registry::Lock());
    registry::CreatePath(registry::Root(), Utf16(path), now.QuadPart);
}

void SetMultiString(const std::string& key, const char* name,
                    const std::vector<std::string>& strings) {
    // An empty list writes no value at all, rather than an empty multi-string.
    if (strings.empty()) {
        return;
    }
    // Appends the list terminator: {"A"} becomes A,0,0, which is 6 bytes of REG_MULTI_SZ data.
    std::u16string text = MultiString(strings) + u'\0';
    std::vector<uint8_t> data(text.size() * sizeof(char16_t));
    std::memcpy(data.data(), text.data(), data.size());
    Registry::SetValue(key, name, REG_MULTI_SZ, data);
}

// The plain bus driver's answer to an IRP_MN_QUERY_ID: Information points to a
// pool string, or the IRP keeps its status when the node has no such ID.
NTSTATUS AnswerQueryId(const DeviceNodeConfig& config, PIRP irp, BUS_QUERY_ID_TYPE type,
                       NTSTATUS status) {
    std::u16string text;
    const std::string& instance = config.instanceId;
    // Splits at the last backslash, so "USB\VID_1\5&2" gives the device ID "USB\VID_1" and the
    // instance ID "5&2". With no backslash, both IDs are the whole string.
    size_t split = instance.rfind('\\');
    switch (type) {
    case BusQueryDeviceID:
        text = Utf16(instance.substr(0, split));
        break;
    case BusQueryInstanceID:
        text = Utf16(split == std::string::npos ? instance : instance.substr(split + 1));
        break;
    case BusQueryHardwareIDs:
        text = MultiString(config.hardwareIds);
        break;
    case BusQueryCompatibleIDs:
        text = MultiString(config.compatibleIds);
        break;
    default:
        return status;
    }
    // An empty ID or list leaves the IRP's status as it came, so a node without compatible IDs
    // passes on whatever the IRP already held.
    if (text.empty()) {
        return status;
    }
    PWCH buffer = PoolString(text);
    if (!buffer) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
    return STATUS_SUCCESS;
}

void FillCapabilities(const DeviceNodeConfig& config, PDEVICE_CAPABILITIES caps) {
    // D1 and D2 are unsupported. The working state maps to D0, and every state from Sleeping1 up
    // to the last system state maps to D3.
    caps->DeviceD1 = 0;
    caps->DeviceD2 = 0;
    caps->Removable = config.removable ? 1 : 0;
    caps->SurpriseRemovalOK = config.surpriseRemovalOK ? 1 : 0;
    caps->UniqueID = 0;
    caps->Address = config.address;
    caps->UINumber = config.uiNumber;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state < POWER_SYSTEM_MAXIMUM; ++state) {
        caps->DeviceState[state] = PowerDeviceD3;
    }
    // Neither the system nor the device reports any wake ability.
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
}

// What the host bus driver answers to a PnP request at the PDO.
NTSTATUS PdoPnp(PDEVICE_OBJECT pdo, PIRP irp, const DeviceNodeConfig* config) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Starts from the incoming status, so a minor code not handled below, or a query left
    // unanswered, passes it on unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // Start, stop and removal requests need no work from the bus and always succeed at the
        // PDO.
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        // The structure is filled only when the caller declares version 1 or later and a large
        // enough size; otherwise the status stays as it came.
        if (config && caps && caps->Version >= 1 && caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
            FillCapabilities(*config, caps);
            status = STATUS_SUCCESS;
        }
        break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPnpTag));
            if (!relations) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = pdo;
            // The relation list carries its own reference on the PDO, which the receiver of the
            // list drops.
            ObReferenceObject(pdo);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_ID:
        if (config) {
            status = AnswerQueryId(*config, irp, stack->Parameters.QueryId.IdType, status);
        }
        break;
    case IRP_MN_QUERY_DEVICE_TEXT: {
        std::string text;
        if (config) {
            // Any text type other than the description gets the location information.
            text = stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription
                       ? config->description
                       : config->locationInformation;
        }
        if (!text.empty()) {
            PWCH buffer = PoolString(Utf16(text));
            if (!buffer) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
            status = STATUS_SUCCESS;
        }
        break;
    }
    default:
        break;
    }
    return status;
}

NTSTATUS PdoPower(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            // A device power change is recorded on the PDO; system power requests are only
            // acknowledged.
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        }
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_POWER:
        return STATUS_SUCCESS;
    default:
        // Other power minor codes keep their incoming status.
        return irp->IoStatus.Status;
    }
}

// Every request that reaches a PDO of the host bus. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS NTAPI PdoDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    _DEVOBJ_EXTENSION* record = io::RecordOf(DeviceObject);
    DeviceNode* node = record ? record->Node : nullptr;
    // The shared_ptr copy keeps the bus device alive for as long as this request is being handled.
    std::shared_ptr<BusDevice> bus = node ? node->Config().bus : nullptr;
    const DeviceNodeConfig* config = node ? &node->Config() : nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        // The host's answer is computed first and then handed to the bus device, which may replace
        // it.
        status = PdoPnp(DeviceObject, Irp, config);
        if (bus) {
            status = bus->Pnp(DeviceObject, Irp, status);
        }
        break;
    case IRP_MJ_POWER:
        status = PdoPower(DeviceObject, Irp);
        if (bus) {
            status = bus->Power(DeviceObject, Irp, status);
        }
        // Each power IRP gets PoStartNextPowerIrp before it is completed.
        PoStartNextPowerIrp(Irp);
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        // WMI requests are completed with the status they arrived with.
        status = Irp->IoStatus.Status;
        break;
    default:
        if (bus) {
            // For other major codes the bus device completes the IRP itself, so this path returns
            // without reaching the completion below.
            return bus->Dispatch(DeviceObject, Irp);
        }
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // Every path that reaches this point completes the IRP here, and only here.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

PDRIVER_OBJECT BusDriver() {
    // Runs once, pointing every major function of the host bus driver at PdoDispatch, so each
    // request to a host PDO goes through the switch above.
    static PDRIVER_OBJECT driver = [] {
        PDRIVER_OBJECT bus = io::HostBusDriver();
        for (PDRIVER_DISPATCH& dispatch : bus->MajorFunction) {
            dispatch = PdoDispatch;
        }
        return bus;
    }();
    return driver;
}

// Numbers the generated ROOT\HOSTDEVICE instance IDs. It only grows, so a removed node's number is
// not used again.
unsigned g_nextRootInstance = 0;

struct StartResources {
    CM_RESOURCE_LIST raw;
    CM_RESOURCE_LIST translated;
};

// Both lists point into the caller's StartResources, which must outlive the IRP; Start keeps it on
// its own stack until SendPnpIrp returns.
void PrepareStart(PIO_STACK_LOCATION stack, void* context) {
    auto* resources = static_cast<StartResources*>(context);
    stack->Parameters.StartDevice.AllocatedResources = &resources->raw;
    stack->Parameters.StartDevice.AllocatedResourcesTranslated = &resources->translated;
}

void PrepareCapabilities(PIO_STACK_LOCATION stack, void* context) {
    stack->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(context);
}

// A call at a raised IRQL is reported, but the caller still goes on.
void CheckPassive(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Failf(check::kHostMisuse, "PnpManager::%s at IRQL %d", what, KeGetCurrentIrql());
    }
}

} // namespace

// ---------------------------------------------------------------- bus side of a PDO

NTSTATUS BusDevice::Dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    UNREFERENCED_PARAMETER(pdo);
    // The default bus device fails and completes every request other than PnP and power.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS BusDevice::Pnp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed) {
    UNREFERENCED_PARAMETER(pdo);
    UNREFERENCED_PARAMETER(irp);
    // By default the host's proposed answer stands.
    return proposed;
}

NTSTATUS BusDevice::Power(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed) {
    UNREFERENCED_PARAMETER(pdo);
    UNREFERENCED_PARAMETER(irp);
    return proposed;
}

// ---------------------------------------------------------------- device nodes

PDEVICE_OBJECT DeviceNode::Top() const {
    // Null once the PDO has been deleted.
    return m_pdo ? IoGetAttachedDevice(m_pdo) : nullptr;
}

std::string DeviceNode::DeviceKeyPath() const {
    // For example, an instance ID of ROOT\HOSTDEVICE\0000 gives
    // ...\CurrentControlSet\Enum\ROOT\HOSTDEVICE\0000.
    return kEnumKey + m_config.instanceId;
}

std::string DeviceNode::DeviceParametersPath() const {
    return DeviceKeyPath() + "\\Device Parameters";
}

DEVICE_POWER_STATE ReportedDevicePowerState(PDEVICE_OBJECT device) {
    _DEVOBJ_EXTENSION* record = io::RecordOf(device);
    // A device without a record reports D0.
    return record ? DEVICE_POWER_STATE(record->ReportedPowerState.load()) : PowerDeviceD0;
}

// ---------------------------------------------------------------- PnP manager

PnpManager::PnpManager() = default;

PnpManager::~PnpManager() {
    // Nodes that still hold a PDO are removed first, so function drivers detach their devices
    // before those drivers are unloaded below.
    for (auto& node : m_nodes) {
        if (node->m_pdo) {
            Remove(node.get());
        }
    }
    // Iterates over a copy, because UnloadDriver erases entries from m_drivers.
    for (PDRIVER_OBJECT driver : std::vector<PDRIVER_OBJECT>(m_drivers)) {
        UnloadDriver(driver);
    }
}

// Creates the driver object and runs DriverEntry at PASSIVE_LEVEL. The registry path
// handed to it is freed when it returns, as the platform frees it.
NTSTATUS PnpManager::LoadDriver(PDRIVER_INITIALIZE entry, const std::string& name,
                                PDRIVER_OBJECT* driverOut) {
    CheckPassive("LoadDriver");
    if (driverOut) {
        *driverOut = nullptr;
    }
    PDRIVER_OBJECT driver = io::CreateDriverObject(name, true);
    if (!driver) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    driver->DriverInit = entry;
    std::string servicePath = kServicesKey + name;
    CreateKey(servicePath);
    std::u16string path = Utf16(servicePath);
    auto* buffer = static_cast<PWCH>(
        Pool::AllocateInternal((path.size() + 1) * sizeof(WCHAR), kServiceKeyTag));
    std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
    UNICODE_STRING registryPath;
    registryPath.Buffer = buffer;
    registryPath.Length = USHORT(path.size() * sizeof(WCHAR));
    registryPath.MaximumLength = USHORT(registryPath.Length + sizeof(WCHAR));
    NTSTATUS status;
    {
        io::DriverScope scope(driver);
        status = entry(driver, &registryPath);
    }
    // The path buffer is freed as soon as DriverEntry returns, so a driver that keeps the path
    // must copy it.
    Pool::FreeInternal(buffer);
    if (!NT_SUCCESS(status)) {
        // After a failure, leftover routines and devices are reported and the driver object is
        // deleted; it is never added to m_drivers.
        io::CheckNoRoutinesLeft(driver);
        if (driver->DeviceObject) {
            Verifier::Failf(check::kDevice, "DriverEntry of %s failed (0x%08x) leaving devices",
                            name.c_str(), unsigned(status));
        }
        io::DeleteDriverObject(driver);
        return status;
    }
    // Devices created in DriverEntry are ready once it returns.
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
        // Walks the NextDevice chain and clears DO_DEVICE_INITIALIZING on each device.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    m_drivers.push_back(driver);
    if (driverOut) {
        *driverOut = driver;
    }
    return status;
}

void PnpManager::UnloadDriver(PDRIVER_OBJECT driver) {
    CheckPassive("UnloadDriver");
    auto it = std::find(m_drivers.begin(), m_drivers.end(), driver);
    // Only drivers loaded by this manager can be unloaded; any other is reported and left
    // untouched.
    if (it == m_drivers.end()) {
        Verifier::Failf(check::kHostMisuse, "UnloadDriver(%p): not loaded by this PnP manager",
                        static_cast<void*>(driver));
        return;
    }
    // The driver is erased before DriverUnload runs, so an unload of the same driver made from
    // inside it is reported instead of running twice.
    m_drivers.erase(it);
    if (driver->DriverUnload) {
        driver->DriverUnload(driver);
    }
    // Leftover routines and device objects are reported, and the driver object is deleted either
    // way.
    io::CheckNoRoutinesLeft(driver);
    if (driver->DeviceObject) {
        Verifier::Failf(
            check::kDevice, "%s unloaded with device objects left",
            registry::ToUtf8(
                std::u16string_view(reinterpret_cast<const char16_t*>(driver->DriverName.Buffer),
                                    driver->DriverName.Length / sizeof(WCHAR)))
                .c_str());
    }
    io::DeleteDriverObject(driver);
}

// Creates the PDO on the host bus and the registry keys the platform keeps for a
// device node. PASSIVE_LEVEL.
DeviceNode* PnpManager::CreateNode(DeviceNodeConfig config) {
    CheckPassive("CreateNode");
    if (config.instanceId.empty()) {
        char text[48];
        // Zero-padded to four digits: ROOT\HOSTDEVICE\0000, then 0001, and so on.
        std::snprintf(text, sizeof(text), "ROOT\\HOSTDEVICE\\%04u", g_nextRootInstance++);
        config.instanceId = text;
    }
    if (config.hardwareIds.empty()) {
        // The default hardware ID is the part before the last backslash: "ROOT\HOSTDEVICE\0003"
        // gives "ROOT\HOSTDEVICE".
        config.hardwareIds.push_back(config.instanceId.substr(0, config.instanceId.rfind('\\')));
    }
    for (const auto& other : m_nodes) {
        // Instance IDs are compared case-folded, and only against nodes that still have a PDO, so
        // a removed node's ID can be plugged again.
        if (other->m_pdo && registry::Fold(Utf16(other->m_config.instanceId)) ==
                                registry::Fold(Utf16(config.instanceId))) {
            Verifier::Failf(check::kHostMisuse, "a device node %s exists already",
                            config.instanceId.c_str());
            return nullptr;
        }
    }
    auto node = std::make_unique<DeviceNode>();
    if (config.driverKeyPath.empty()) {
        // Without a driver key path, a media class instance number is reserved and appended to
        // kMediaClassKey with four digits, as in "\0007". DeletePdo releases it again.
        node->m_mediaInstance = devicekeys::ReserveMediaInstance();
        char text[16];
        std::snprintf(text, sizeof(text), "\\%04d", node->m_mediaInstance);
        config.driverKeyPath = std::string(kMediaClassKey) + text;
    }
    node->m_config = std::move(config);
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(BusDriver(), 0, nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status)) {
        // If the PDO cannot be created, the reserved number is given back and the node is freed
        // along with its unique_ptr.
        if (node->m_mediaInstance >= 0) {
            devicekeys::ReleaseMediaInstance(node->m_mediaInstance);
        }
        return nullptr;
    }
    // The PDO is marked as bus-enumerated with pageable power handling, and it is ready at once.
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // Links the PDO's record to its node, which is how PdoDispatch and the property and key
    // lookups find the configuration.
    io::RecordOf(pdo)->Node = node.get();
    node->m_pdo = pdo;
    devicekeys::Register(pdo, node->m_config.driverKeyPath);

    const DeviceNodeConfig& c = node->m_config;
    std::string key = node->DeviceKeyPath();
    Registry::SetString(key, "DeviceDesc", c.description);
    SetMultiString(key, "HardwareID", c.hardwareIds);
    SetMultiString(key, "CompatibleIDs", c.compatibleIds);
    Registry::SetString(key, "Class", "MEDIA");
    Registry::SetString(key, "ClassGUID", kMediaClassGuid);
    // The Driver value is the last two parts of the driver key path: "...\Class\{guid}\0007" gives
    // "{guid}\0007".
    size_t classEnd = c.driverKeyPath.rfind('\\');
    size_t classStart =
        classEnd == std::string::npos ? classEnd : c.driverKeyPath.rfind('\\', classEnd - 1);
    Registry::SetString(key, "Driver",
                        classStart == std::string::npos ? c.driverKeyPath
                                                        : c.driverKeyPath.substr(classStart + 1));
    if (!c.manufacturer.empty()) {
        Registry::SetString(key, "Mfg", c.manufacturer);
    }
    if (!c.friendlyName.empty()) {
        Registry::SetString(key, "FriendlyName", c.friendlyName);
    }
    if (!c.locationInformation.empty()) {
        Registry::SetString(key, "LocationInformation", c.locationInformation);
    }
    // Both keys are created, even when empty, so they exist once the node is plugged.
    CreateKey(node->DeviceParametersPath());
    CreateKey(c.driverKeyPath);
    m_nodes.push_back(std::move(node));
    // The node stays owned by m_nodes for the manager's lifetime, even after removal, so the
    // pointer returned here remains usable.
    return m_nodes.back().get();
}

// Calls the driver's AddDevice for the node's PDO. PASSIVE_LEVEL. A driver that fails
// must leave nothing attached; one that succeeds must have finished initialising.
NTSTATUS PnpManager::AddDevice(DeviceNode* node, PDRIVER_OBJECT driver) {
    CheckPassive("AddDevice");
    if (!node || !node->m_pdo) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (!addDevice) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = addDevice(driver, node->m_pdo);
    // top is the highest device on the PDO after AddDevice. On success it must have cleared
    // DO_DEVICE_INITIALIZING; on failure it must be the PDO itself.
    PDEVICE_OBJECT top = IoGetAttachedDevice(node->m_pdo);
    if (NT_SUCCESS(status)) {
        if (top->Flags & DO_DEVICE_INITIALIZING) {
            Verifier::Failf(check::kPnp,
                            "device %p still has DO_DEVICE_INITIALIZING after AddDevice",
                            static_cast<void*>(top));
        }
        // Only a successful AddDevice moves the node to Added.
        node->m_state = PnpState::Added;
    } else if (top != node->m_pdo) {
        Verifier::Failf(check::kPnp, "AddDevice failed (0x%08x) but left device %p attached",
                        unsigned(status), static_cast<void*>(top));
    }
    return status;
}

DeviceNode* PnpManager::Plug(DeviceNodeConfig config, PDRIVER_OBJECT driver, NTSTATUS* status) {
    DeviceNode* node = CreateNode(std::move(config));
    // Any CreateNode failure, a duplicate instance ID included, is reported as
    // STATUS_INSUFFICIENT_RESOURCES.
    NTSTATUS result = node ? AddDevice(node, driver) : STATUS_INSUFFICIENT_RESOURCES;
    if (status) {
        *status = result;
    }
    if (node && !NT_SUCCESS(result)) {
        // After a failed AddDevice the PDO is deleted without any PnP request, and the node stays
        // in m_nodes with no PDO.
        DeletePdo(node);
        return nullptr;
    }
    return node;
}

// Sends one PnP request to the top of the node's stack and waits for it.
NTSTATUS PnpManager::SendPnpIrp(DeviceNode* node, UCHAR minor,
                                void (*prepare)(PIO_STACK_LOCATION, void*), void* context,
                                ULONG_PTR* information) {
    CheckPassive("SendPnp");
    if (information) {
        *information = 0;
    }
    if (!node || !node->m_pdo) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The referenced top of the stack is kept until the IRP has been freed.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->m_pdo);
    PIRP irp = io::AllocateIrp(top->StackSize, io::IrpKind::Host);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Starts at STATUS_NOT_SUPPORTED, so a stack that passes an unhandled request down untouched
    // returns that status; PdoPnp keeps it too.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    // Fills the next stack location, which the top device sees as its current one.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    if (prepare) {
        prepare(stack, context);
    }
    NTSTATUS status = io::CallAndWait(top, irp);
    // Information is read before FreeIrp; for ID and text queries it holds a pool buffer that the
    // caller must free.
    if (information) {
        *information = irp->IoStatus.Information;
    }
    io::FreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PnpManager::SendPower(DeviceNode* node, UCHAR minor, POWER_STATE_TYPE type,
                               POWER_STATE state, POWER_ACTION action) {
    CheckPassive("SendPower");
    if (!node || !node->m_pdo) {
        return STATUS_NO_SUCH_DEVICE;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->m_pdo);
    PIRP irp = io::AllocateIrp(top->StackSize, io::IrpKind::Host);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    stack->Parameters.Power.Type = type;
    stack->Parameters.Power.State = state;
    // The power action travels in the ShutdownType field.
    stack->Parameters.Power.ShutdownType = action;
    NTSTATUS status = io::CallAndWait(top, irp);
    io::FreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PnpManager::SendPnp(DeviceNode* node, UCHAR minor,
                             void (*prepare)(PIO_STACK_LOCATION, void*), void* context,
                             ULONG_PTR* information) {
    return SendPnpIrp(node, minor, prepare, context, information);
}

NTSTATUS PnpManager::Start(DeviceNode* node) {
    StartResources resources{};
    // The device is started with zeroed, empty raw and translated resource lists.
    NTSTATUS status = SendPnpIrp(node, IRP_MN_START_DEVICE, PrepareStart, &resources, nullptr);
    if (NT_SUCCESS(status)) {
        node->m_state = PnpState::Started;
    } else if (node && node->m_pdo) {
        // A failed start removes the node, so its PDO is gone when this returns.
        Remove(node);
    }
    return status;
}

NTSTATUS PnpManager::QueryRemove(DeviceNode* node) {
    NTSTATUS status = SendPnpIrp(node, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status) && node && node->m_pdo) {
        // A refused query is followed by its cancel, so drivers that already prepared can undo it;
        // the query's status is returned.
        SendPnpIrp(node, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr, nullptr);
    }
    return status;
}

NTSTATUS PnpManager::CancelRemove(DeviceNode* node) {
    return SendPnpIrp(node, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr, nullptr);
}

NTSTATUS PnpManager::QueryStop(DeviceNode* node) {
    NTSTATUS status = SendPnpIrp(node, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status) && node && node->m_pdo) {
        // A refused stop query is likewise followed by a cancel.
        SendPnpIrp(node, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr, nullptr);
    }
    return status;
}

NTSTATUS PnpManager::Stop(DeviceNode* node) {
    NTSTATUS status = SendPnpIrp(node, IRP_MN_STOP_DEVICE, nullptr, nullptr, nullptr);
    if (NT_SUCCESS(status)) {
        // The state changes only when the stop succeeded.
        node->m_state = PnpState::Stopped;
    }
    return status;
}

NTSTATUS PnpManager::SurpriseRemove(DeviceNode* node) {
    NTSTATUS status = SendPnpIrp(node, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr, nullptr);
    // A surprise removal cannot be refused: a failure is reported, and the node is marked
    // SurpriseRemoved anyway.
    if (node && node->m_pdo) {
        if (!NT_SUCCESS(status)) {
            Verifier::Failf(check::kPnp, "IRP_MN_SURPRISE_REMOVAL failed with 0x%08x",
                            unsigned(status));
        }
        node->m_state = PnpState::SurpriseRemoved;
    }
    return status;
}

NTSTATUS PnpManager::Remove(DeviceNode* node) {
    if (!node || !node->m_pdo) {
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        // A removal sent now is no longer owed to the last close.
        std::lock_guard<std::mutex> guard(RemovalLock());
        // Clearing the pending removal under the lock keeps NoteFileClosed from sending a second
        // removal.
        node->m_pendingRemoval = nullptr;
    }
    NTSTATUS status = SendPnpIrp(node, IRP_MN_REMOVE_DEVICE, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        Verifier::Failf(check::kPnp, "IRP_MN_REMOVE_DEVICE failed with 0x%08x", unsigned(status));
    }
    // The PDO is deleted even when the removal failed.
    DeletePdo(node);
    return status;
}

// The device is gone: surprise removal now, and the removal itself when no file is
// open on the stack any more, now or at the last close. PASSIVE_LEVEL.
NTSTATUS PnpManager::Unplug(DeviceNode* node) {
    NTSTATUS status = SurpriseRemove(node);
    if (!node || !node->m_pdo) {
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(RemovalLock());
        _DEVOBJ_EXTENSION* record = io::RecordOf(node->m_pdo);
        // NoteFileOpened counts open files on the PDO. While any remain, the manager is recorded,
        // and the last NoteFileClosed sends the removal.
        if (record && record->OpenFiles > 0) {
            node->m_pendingRemoval = this;
            return status;
        }
    }
    NTSTATUS removed = Remove(node);
    // A failed surprise removal takes precedence; otherwise the removal's own status is returned.
    return NT_SUCCESS(status) ? removed : status;
}

bool PnpManager::WhenRemoved(DeviceNode* node, std::function<void()> then) {
    std::lock_guard<std::mutex> guard(RemovalLock());
    // Returns false once the node is removed, since the callback could never run then. A later
    // call replaces an earlier callback.
    if (!node || node->m_removed) {
        return false;
    }
    node->m_afterRemoval = std::move(then);
    return true;
}

bool DeviceNode::RemovalPending() const {
    std::lock_guard<std::mutex> guard(RemovalLock());
    return m_pendingRemoval != nullptr;
}

namespace io {

PDEVICE_OBJECT NoteFileOpened(PDEVICE_OBJECT device) {
    // Counts on the bottom device, the PDO for a PnP stack, and takes a reference that
    // NoteFileClosed drops, so the device object outlives the file.
    PDEVICE_OBJECT bottom = BottomDevice(device);
    ObReferenceObject(bottom);
    std::lock_guard<std::mutex> guard(RemovalLock());
    if (_DEVOBJ_EXTENSION* record = RecordOf(bottom)) {
        ++record->OpenFiles;
    }
    return bottom;
}

void NoteFileClosed(PDEVICE_OBJECT counted) {
    DeviceNode* node = nullptr;
    PnpManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> guard(RemovalLock());
        _DEVOBJ_EXTENSION* record = RecordOf(counted);
        // Only the close that takes the count to zero on a node with a pending removal claims it.
        // The claim is cleared under the lock, so at most one removal is sent.
        if (record && --record->OpenFiles == 0 && record->Node && record->Node->m_pendingRemoval) {
            node = record->Node;
            manager = node->m_pendingRemoval;
            node->m_pendingRemoval = nullptr;
        }
    }
    if (manager) {
        // Remove runs outside RemovalLock, because it takes that lock itself.
        manager->Remove(node);
    }
    // The reference is dropped last, after any removal, so the device object stays valid while
    // Remove runs.
    ObDereferenceObject(counted);
}

} // namespace io

NTSTATUS PnpManager::QueryCapabilities(DeviceNode* node, DEVICE_CAPABILITIES* capabilities) {
    std::memset(capabilities, 0, sizeof(*capabilities));
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    // Address and UINumber start at 0xFFFFFFFF, so a stack that leaves them alone reports them as
    // unknown; the host PDO overwrites them from the config.
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    return SendPnpIrp(node, IRP_MN_QUERY_CAPABILITIES, PrepareCapabilities, capabilities, nullptr);
}

NTSTATUS PnpManager::SetDevicePower(DeviceNode* node, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return SendPower(node, IRP_MN_SET_POWER, DevicePowerState, power, PowerActionNone);
}

NTSTATUS PnpManager::SetSystemPower(DeviceNode* node, SYSTEM_POWER_STATE state,
                                    POWER_ACTION action) {
    POWER_STATE power;
    power.SystemState = state;
    // Returning to the working state always sends PowerActionNone, whatever action was given.
    return SendPower(node, IRP_MN_SET_POWER, SystemPowerState, power,
                     state == PowerSystemWorking ? PowerActionNone : action);
}

NTSTATUS PnpManager::QueryDevicePower(DeviceNode* node, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return SendPower(node, IRP_MN_QUERY_POWER, DevicePowerState, power, PowerActionNone);
}

std::vector<DeviceNode*> PnpManager::Nodes() const {
    std::vector<DeviceNode*> nodes;
    for (const auto& node : m_nodes) {
        nodes.push_back(node.get());
    }
    return nodes;
}

// Deletes the node's PDO as the bus driver does once the device is gone. The function
// driver's devices must be detached by now; one still attached is reported and cut loose.
void PnpManager::DeletePdo(DeviceNode* node) {
    PDEVICE_OBJECT pdo = node->m_pdo;
    if (!pdo) {
        return;
    }
    // A device still attached is reported and then detached, so the PDO can be deleted anyway.
    if (PDEVICE_OBJECT attached = pdo->AttachedDevice) {
        Verifier::Failf(check::kPnp,
                        "device %p is still attached to the PDO of %s after "
                        "IRP_MN_REMOVE_DEVICE (IoDetachDevice and IoDeleteDevice it)",
                        static_cast<void*>(attached), node->m_config.instanceId.c_str());
        IoDetachDevice(pdo);
    }
    io::DropInterfaces(pdo);
    devicekeys::Forget(pdo);
    // The record is unlinked from its node before deletion, so later lookups on this device object
    // find no node.
    io::RecordOf(pdo)->Node = nullptr;
    IoDeleteDevice(pdo);
    node->m_pdo = nullptr;
    node->m_state = PnpState::Removed;
    if (node->m_mediaInstance >= 0) {
        devicekeys::ReleaseMediaInstance(node->m_mediaInstance);
        node->m_mediaInstance = -1;
    }
    // The callback is taken under the lock and run outside it, once. m_removed is set in the same
    // step, so a WhenRemoved call after this point returns false.
    std::function<void()> then;
    {
        std::lock_guard<std::mutex> guard(RemovalLock());
        node->m_removed = true;
        then = std::move(node->m_afterRemoval);
        node->m_afterRemoval = nullptr;
    }
    if (then) {
        then();
    }
}

} // namespace host
