// PortCls's adapter-device records and the registration services built on
// them: subdevices and their device interfaces, physical connections, adapter
// power management, device properties; and the tear-down at removal.
#include "PortClsPrivate.h"
#include "WaveCyclicPrivate.h"

#include <map>

namespace pcls {
namespace {

// Maps each adapter's device object to its shared record. The mutex guards only the map, and each
// record has its own lock. FindDevice, AddDevice, ForgetDevice and AllDevices take this lock only
// for the lookup or edit itself.
struct DeviceTable {
    std::mutex lock;
    std::map<PDEVICE_OBJECT, std::shared_ptr<AdapterDevice>> devices;
};

DeviceTable& Table() {
    // The table is allocated once and never deleted, so lookups made while static objects are
    // being destroyed still find a live table and mutex.
    static DeviceTable* table = new DeviceTable;
    return *table;
}

// The miniport references a port gives up at tear-down, released once no lock
// is held (a miniport's destructor may release ports and re-enter PortCls).
struct DetachedMiniport {
    MiniportLease lease;
};

} // namespace

// Returns a copy of the shared pointer, so the caller keeps the record alive after the table lock
// is released. A null result means the object was never added or has already been forgotten.
std::shared_ptr<AdapterDevice> FindDevice(PDEVICE_OBJECT fdo) {
    std::lock_guard<std::mutex> guard(Table().lock);
    auto it = Table().devices.find(fdo);
    return it == Table().devices.end() ? nullptr : it->second;
}

void AddDevice(const std::shared_ptr<AdapterDevice>& device) {
    std::lock_guard<std::mutex> guard(Table().lock);
    // A second add for the same device object replaces the earlier record, and the table's
    // reference to the old one is dropped.
    Table().devices[device->fdo] = device;
}

void ForgetDevice(PDEVICE_OBJECT fdo) {
    // This local takes the table's reference, so if it is the last one the record is destroyed
    // when the function returns, after the table lock is released rather than while it is held.
    std::shared_ptr<AdapterDevice> device;
    {
        std::lock_guard<std::mutex> guard(Table().lock);
        auto it = Table().devices.find(fdo);
        if (it == Table().devices.end()) {
            return;
        }
        device = std::move(it->second);
        Table().devices.erase(it);
    }
}

// Returns a snapshot of the records. Devices added or forgotten afterwards do not change the
// returned vector, and each element keeps its record alive.
std::vector<std::shared_ptr<AdapterDevice>> AllDevices() {
    std::lock_guard<std::mutex> guard(Table().lock);
    std::vector<std::shared_ptr<AdapterDevice>> devices;
    for (auto& entry : Table().devices) {
        devices.push_back(entry.second);
    }
    return devices;
}

// Nothing is recorded for an unknown device object. Duplicates are not checked, so a port noted
// twice appears twice.
void NotePortInitialized(PDEVICE_OBJECT fdo, CPortBase* port) {
    if (std::shared_ptr<AdapterDevice> device = FindDevice(fdo)) {
        std::lock_guard<std::mutex> guard(device->lock);
        device->ports.push_back(port);
    }
}

void NotePortGone(PDEVICE_OBJECT fdo, CPortBase* port) {
    if (std::shared_ptr<AdapterDevice> device = FindDevice(fdo)) {
        std::lock_guard<std::mutex> guard(device->lock);
        // Only the first matching entry is erased. If a port was noted twice, one copy stays in
        // the list.
        for (auto it = device->ports.begin(); it != device->ports.end(); ++it) {
            if (*it == port) {
                device->ports.erase(it);
                break;
            }
        }
    }
}

// Names are matched without regard to case, and the first matching subdevice wins. The returned
// port carries an added reference that the caller must release.
CPortBase* FindSubdevicePort(PDEVICE_OBJECT fdo, const std::u16string& name) {
    std::shared_ptr<AdapterDevice> device = FindDevice(fdo);
    if (!device) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    for (SubdeviceRecord& record : device->subdevices) {
        if (EqualNoCase(record.name, name)) {
            record.port->AddRef();
            return record.port;
        }
    }
    return nullptr;
}

// Looks for a connection with the given port and pin at either end and reports the other end. An
// external end gives its stored string. A port end gives the first device interface link
// registered for that port as a subdevice. For example, a connection from (A,0) to external "X"
// pin 2, asked about A pin 0, yields "X" and 2.
bool FindPhysicalConnection(CPortBase* port, ULONG pin, std::u16string* link, ULONG* otherPin) {
    std::shared_ptr<AdapterDevice> device = FindDevice(port->DeviceObject());
    if (!device) {
        return false;
    }
    std::lock_guard<std::mutex> guard(device->lock);
    for (const ConnectionRecord& connection : device->connections) {
        const CPortBase* other;
        const std::u16string* otherString;
        ULONG otherEndPin;
        if (connection.from == port && connection.fromPin == pin) {
            other = connection.to;
            otherString = &connection.toString;
            otherEndPin = connection.toPin;
        } else if (connection.to == port && connection.toPin == pin) {
            other = connection.from;
            otherString = &connection.fromString;
            otherEndPin = connection.fromPin;
        } else {
            continue;
        }
        // A null port means this end was registered by string, so the stored string is the answer.
        if (!other) {
            *link = *otherString;
            *otherPin = otherEndPin;
            return true;
        }
        // If the other port is not a registered subdevice, or has no links, this connection yields
        // nothing and the scan moves on to later connections.
        for (const SubdeviceRecord& record : device->subdevices) {
            if (record.port == other && !record.links.empty()) {
                *link = ToU16(&record.links.front());
                *otherPin = otherEndPin;
                return true;
            }
        }
    }
    return false;
}

// Takes everything out of the record under its lock, then lets it go: device
// interfaces off, miniports released (breaking the port-miniport cycles), port
// and connection references dropped, power management released. PASSIVE_LEVEL.
void TearDownDevice(AdapterDevice& device) {
    // Open streams stop and let go of their miniports before the miniports go.
    StopWaveCyclicPinsOfDevice(device.fdo);
    // The taken-over state lives in these locals, so everything after the locked block works
    // without the device lock.
    std::vector<SubdeviceRecord> subdevices;
    std::vector<ConnectionRecord> connections;
    std::vector<std::unique_ptr<DetachedMiniport>> miniports;
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> guard(device.lock);
        subdevices = std::move(device.subdevices);
        connections = std::move(device.connections);
        // A moved-from vector is left valid but unspecified, so it is cleared to leave the record
        // with no entries.
        device.subdevices.clear();
        device.connections.clear();
        power = device.power;
        device.power = nullptr;
        // Ports still in the list are alive: a port's destructor removes it under
        // this lock first. Detaching only moves references, so it cannot re-enter.
        for (CPortBase* port : device.ports) {
            // Each port in the list gives up its miniport references into a lease of its own. The
            // leases are released only at the later clear call, once no lock is held.
            auto detached = std::make_unique<DetachedMiniport>();
            port->DetachChildren(&detached->lease);
            miniports.push_back(std::move(detached));
        }
        device.ports.clear();
        // The record is marked removed while still locked, so any code that checks this flag under
        // the same lock sees the removal.
        device.removed = true;
    }
    // Each interface is turned off before its link string is freed, because turning it off needs
    // the string.
    for (SubdeviceRecord& record : subdevices) {
        for (UNICODE_STRING& link : record.links) {
            IoSetDeviceInterfaceState(&link, FALSE);
            RtlFreeUnicodeString(&link);
        }
        // Subdevice ports are detached as well, which also covers a port that never appeared in
        // the device's port list.
        auto detached = std::make_unique<DetachedMiniport>();
        record.port->DetachChildren(&detached->lease);
        miniports.push_back(std::move(detached));
    }
    for (ConnectionRecord& connection : connections) {
        if (connection.from) {
            connection.from->Release();
        }
        if (connection.to) {
            connection.to->Release();
        }
    }
    // Dropping the leases here releases the miniports, after the interfaces are off and the
    // connection references are gone, but before the subdevice ports lose their last record
    // reference.
    miniports.clear();
    for (SubdeviceRecord& record : subdevices) {
        record.port->Release();
    }
    if (power) {
        power->Release();
    }
}

// Powering up, the adapter hears first and the miniports after; powering down,
// the other way round, so that miniports stop before the hardware goes.
void NotifyPowerChange(AdapterDevice& device, DEVICE_POWER_STATE state) {
    // Only ports whose miniport is obtained and answers PowerNotify get a lease. Other miniports
    // are not told of the change.
    std::vector<std::unique_ptr<MiniportLease>> leases;
    PADAPTERPOWERMANAGEMENT power;
    DEVICE_POWER_STATE previous;
    {
        std::lock_guard<std::mutex> guard(device.lock);
        for (CPortBase* port : device.ports) {
            auto lease = std::make_unique<MiniportLease>();
            if (port->AcquireMiniport(lease.get()) && lease->PowerNotify()) {
                leases.push_back(std::move(lease));
            }
        }
        power = device.power;
        if (power) {
            // The added reference keeps the adapter's interface alive through the calls below,
            // even if an unregister runs once the lock is released.
            power->AddRef();
        }
        previous = device.devicePower;
        // The new state is stored before any callback runs, so a PcRequestNewPowerState for this
        // state made during the notifications returns at once.
        device.devicePower = state;
    }
    POWER_STATE newState;
    newState.DeviceState = state;
    // Lower DEVICE_POWER_STATE values are higher power, with D0 below D3. For example, going from
    // D3 to D0 counts as powering up. A request for the current state counts as not powering up,
    // so the adapter hears it after the miniports.
    bool poweringUp = state < previous;
    if (power && poweringUp) {
        power->PowerChangeState(newState);
    }
    for (auto& lease : leases) {
        lease->PowerNotify()->PowerChangeNotify(newState);
    }
    if (power && !poweringUp) {
        power->PowerChangeState(newState);
    }
    // The miniport leases are released before the adapter's interface loses its added reference.
    leases.clear();
    if (power) {
        power->Release();
    }
}

} // namespace pcls

using namespace pcls;

// Records a port as a subdevice of the adapter under Name and turns on a device
// interface for each category of its filter, with Name as reference string.
// PASSIVE_LEVEL. STATUS_OBJECT_NAME_COLLISION for a name in use,
// STATUS_INSUFFICIENT_RESOURCES beyond the device's subdevice limit; on failure
// nothing stays registered.
EXTERN_C NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name,
                                            PUNKNOWN Unknown) {
    PAGED_CODE();
    std::shared_ptr<AdapterDevice> device = FindDevice(DeviceObject);
    // A name must be non-null and non-empty.
    if (!device || !Name || !Name[0] || !Unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    if (TakeInjectedFailure(InjectedCall::RegisterSubdevice, &status)) {
        return status;
    }
    // The reference obtained here belongs to the record on success, and is released on every
    // failure path after this point.
    CPortBase* port = PortFromUnknown(Unknown);
    if (!port) {
        return STATUS_INVALID_PARAMETER;
    }
    MiniportLease lease;
    // The lease keeps the miniport alive while its filter descriptor is read below. Registration
    // is refused if the port has no miniport.
    if (!port->AcquireMiniport(&lease)) {
        port->Release();
        return STATUS_INVALID_DEVICE_STATE;
    }
    SubdeviceRecord record;
    record.name = ToU16(Name);
    record.port = port;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        status = STATUS_SUCCESS;
        // Every existing record is checked. A name clash gives STATUS_OBJECT_NAME_COLLISION, and a
        // port already registered under another name gives STATUS_INVALID_PARAMETER. Later entries
        // may overwrite an earlier status.
        for (const SubdeviceRecord& existing : device->subdevices) {
            if (EqualNoCase(existing.name, record.name)) {
                status = STATUS_OBJECT_NAME_COLLISION;
            } else if (existing.port == port) {
                status = STATUS_INVALID_PARAMETER;
            }
        }
        // The limit counts records present when the lock was held. For example, with maxObjects 2
        // and two subdevices recorded, a third registration fails.
        if (NT_SUCCESS(status) && device->subdevices.size() >= device->maxObjects) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const PCFILTER_DESCRIPTOR* descriptor = lease.Descriptor();
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, Name);
    // Registration stops at the first failing category. The links made so far are turned off and
    // freed in the unwinding below.
    for (ULONG i = 0; NT_SUCCESS(status) && i < descriptor->CategoryCount; ++i) {
        UNICODE_STRING link = {0, 0, NULL};
        status =
            IoRegisterDeviceInterface(device->pdo, &descriptor->Categories[i], &reference, &link);
        if (NT_SUCCESS(status)) {
            record.links.push_back(link);
            // The interface is enabled through the copy stored in the vector, which is the same
            // string that is later turned off and freed.
            status = IoSetDeviceInterfaceState(&record.links.back(), TRUE);
        }
    }
    // The lock was released while interfaces were registered, so another caller may have recorded
    // the same name meanwhile. The name is checked again before the record is added.
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(device->lock);
        for (const SubdeviceRecord& existing : device->subdevices) {
            if (EqualNoCase(existing.name, record.name)) {
                status = STATUS_OBJECT_NAME_COLLISION;
            }
        }
        if (NT_SUCCESS(status)) {
            device->subdevices.push_back(std::move(record));
            return STATUS_SUCCESS;
        }
    }
    // Failure unwinding: interfaces are turned off and their strings freed, then the port
    // reference is released.
    for (UNICODE_STRING& link : record.links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    port->Release();
    return status;
}

namespace {

// Records one physical connection; ends given as ports hold a reference.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for an unknown device or an end that
// is not a port.
NTSTATUS RegisterConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                            PCUNICODE_STRING fromString, PUNKNOWN toUnknown, ULONG toPin,
                            PCUNICODE_STRING toString) {
    std::shared_ptr<AdapterDevice> device = FindDevice(deviceObject);
    // Each end must be given either as a port or as a string.
    if (!device || (!fromUnknown && !fromString) || (!toUnknown && !toString)) {
        return STATUS_INVALID_PARAMETER;
    }
    ConnectionRecord record;
    // Each port end holds a reference obtained here. The reference is released at tear-down, or at
    // once below if the other end is rejected.
    record.from = fromUnknown ? PortFromUnknown(fromUnknown) : nullptr;
    record.to = toUnknown ? PortFromUnknown(toUnknown) : nullptr;
    record.fromPin = fromPin;
    record.toPin = toPin;
    if (fromString) {
        record.fromString = ToU16(fromString);
    }
    if (toString) {
        record.toString = ToU16(toString);
    }
    // A non-null unknown that yields no port rejects the whole connection. Any reference already
    // taken for the other end is released first.
    if ((fromUnknown && !record.from) || (toUnknown && !record.to)) {
        if (record.from) {
            record.from->Release();
        }
        if (record.to) {
            record.to->Release();
        }
        return STATUS_INVALID_PARAMETER;
    }
    // Connections are not checked for duplicates. The same pair registered twice is stored twice,
    // and lookups return the first match.
    std::lock_guard<std::mutex> guard(device->lock);
    device->connections.push_back(std::move(record));
    return STATUS_SUCCESS;
}

} // namespace

// Both ends must be ports. The connection is stored with no strings.
EXTERN_C NTSTATUS NTAPI PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject,
                                                     PUNKNOWN FromUnknown, ULONG FromPin,
                                                     PUNKNOWN ToUnknown, ULONG ToPin) {
    PAGED_CODE();
    if (!FromUnknown || !ToUnknown) {
        return STATUS_INVALID_PARAMETER;
    }
    return RegisterConnection(DeviceObject, FromUnknown, FromPin, nullptr, ToUnknown, ToPin,
                              nullptr);
}

// The target end is given by string and pin. Lookups from the port side report that string.
EXTERN_C NTSTATUS NTAPI PcRegisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                               PUNKNOWN FromUnknown, ULONG FromPin,
                                                               PUNICODE_STRING ToString,
                                                               ULONG ToPin) {
    PAGED_CODE();
    if (!FromUnknown || !ToString) {
        return STATUS_INVALID_PARAMETER;
    }
    return RegisterConnection(DeviceObject, FromUnknown, FromPin, nullptr, nullptr, ToPin,
                              ToString);
}

// The source end is given by string, and the target must be a port.
EXTERN_C NTSTATUS NTAPI PcRegisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                                 PUNICODE_STRING FromString,
                                                                 ULONG FromPin, PUNKNOWN ToUnknown,
                                                                 ULONG ToPin) {
    PAGED_CODE();
    if (!FromString || !ToUnknown) {
        return STATUS_INVALID_PARAMETER;
    }
    return RegisterConnection(DeviceObject, nullptr, FromPin, FromString, ToUnknown, ToPin,
                              nullptr);
}

// Keeps the adapter's IAdapterPowerManagement for the device's power requests,
// replacing one registered before. PASSIVE_LEVEL. The query's status when
// Unknown does not answer the interface.
EXTERN_C NTSTATUS NTAPI PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    PAGED_CODE();
    // The device object is passed as the untyped context.
    std::shared_ptr<AdapterDevice> device = FindDevice(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (!device || !Unknown) {
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT power = nullptr;
    // The interface reference returned here is the one the record keeps.
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, (PVOID*)&power);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // After the swap the local holds the interface registered before, if any, and it is
        // released outside the lock.
        std::swap(power, device->power);
    }
    if (power) {
        power->Release();
    }
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    std::shared_ptr<AdapterDevice> device = FindDevice(DeviceObject);
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // The interface is taken out under the lock and released after it. Unregistering when none
        // is registered succeeds.
        power = device->power;
        device->power = nullptr;
    }
    if (power) {
        power->Release();
    }
    return STATUS_SUCCESS;
}

// Asks the power manager for a device power IRP to the adapter's stack; the
// state the device is already in needs none. PASSIVE_LEVEL.
EXTERN_C NTSTATUS NTAPI PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject,
                                               DEVICE_POWER_STATE RequestedNewState) {
    PAGED_CODE();
    std::shared_ptr<AdapterDevice> device = FindDevice(DeviceObject);
    // Only states strictly between PowerDeviceUnspecified and PowerDeviceMaximum are accepted.
    if (!device || RequestedNewState <= PowerDeviceUnspecified ||
        RequestedNewState >= PowerDeviceMaximum) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(device->lock);
        // The check uses the state last recorded by NotifyPowerChange.
        if (device->devicePower == RequestedNewState) {
            return STATUS_SUCCESS;
        }
    }
    POWER_STATE state;
    state.DeviceState = RequestedNewState;
    // No completion routine is given, so the caller learns nothing of the IRP's outcome.
    NTSTATUS status = PoRequestPowerIrp(device->pdo, IRP_MN_SET_POWER, state, NULL, NULL, NULL);
    // A pending request counts as success for the caller.
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

// IoGetDeviceProperty on the adapter's physical device. PASSIVE_LEVEL.
EXTERN_C NTSTATUS NTAPI PcGetDeviceProperty(PVOID DeviceObject,
                                            DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                            ULONG BufferLength, PVOID PropertyBuffer,
                                            PULONG ResultLength) {
    PAGED_CODE();
    // A device object that PortCls has not recorded is rejected before the system is asked.
    std::shared_ptr<AdapterDevice> device = FindDevice(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    return IoGetDeviceProperty(device->pdo, DeviceProperty, BufferLength, PropertyBuffer,
                               ResultLength);
}

// The time since Since (a value it returned before, or 0) in 100 ns units.
EXTERN_C ULONGLONG NTAPI PcGetTimeInterval(ULONGLONG Since) {
    // Unsigned subtraction. With Since 0 the result is the interrupt time itself. A Since later
    // than now wraps to a large value.
    return KeQueryInterruptTime() - Since;
}

// Content protection has nothing to forward to on the host: every device
// object accepts the content.
EXTERN_C NTSTATUS NTAPI PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved,
                                                       PCDRMFORWARD DrmForward) {
    // All three arguments are ignored, and the call always succeeds.
    UNREFERENCED_PARAMETER(ContentId);
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(DrmForward);
    return STATUS_SUCCESS;
}
