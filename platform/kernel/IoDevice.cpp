// Device and driver objects, device stacks, device names and symbolic links.
#include "IoManager.h"
#include "RegistryStore.h"
#include "host/HostPool.h"
#include "host/HostVerifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace host::io {
namespace {

// Pool tags for the host's device and driver objects; the driver tag is used only for tracked
// drivers, and the device tag for every block IoCreateDevice allocates.
const uint32_t kDeviceTag = Pool::Tag("Devi");
const uint32_t kDriverTag = Pool::Tag("Driv");

// The namespace that IoCreateDevice, IoDeleteDevice, ResolveName and the symbolic-link routines
// share. Every access shown here holds DeviceLock.
struct Names {
    // Folded name -> device, for device names; folded link -> target path.
    std::map<std::u16string, PDEVICE_OBJECT> devices;
    // Keys are folded canonical link names. Targets are stored as given and canonicalized again
    // each time ResolveName follows them.
    std::map<std::u16string, std::u16string> links;
    unsigned nextAutoName = 1;
};

// Allocated once and never deleted, so the table stays valid for code that runs during static
// destruction.
Names& NameTable() {
    static Names* names = new Names;
    return *names;
}

} // namespace

// "\\?\", "\\.\", "\DosDevices\" and "\GLOBAL??\" all name the "\??\" directory.
std::u16string CanonicalName(std::u16string_view path) {
    static const std::u16string_view kAliases[] = {u"\\\\?\\", u"\\\\.\\", u"\\DosDevices\\",
                                                   u"\\GLOBAL??\\"};
    std::u16string folded = registry::Fold(path);
    for (std::u16string_view alias : kAliases) {
        std::u16string foldedAlias = registry::Fold(alias);
        if (folded.compare(0, foldedAlias.size(), foldedAlias) == 0) {
            return u"\\??\\" + std::u16string(path.substr(alias.size()));
        }
    }
    // A path with none of the aliases comes back unchanged, and it is not folded.
    return std::u16string(path);
}

// Matches whole path components only. "\Device\Foo" is a prefix of itself and of
// "\Device\Foo\bar", but not of "\Device\FooBar". The comparison is case-sensitive, so callers
// fold both sides first.
bool IsPathPrefix(std::u16string_view path, std::u16string_view prefix) {
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           (path.size() == prefix.size() || path[prefix.size()] == u'\\');
}

namespace {

// The driver object and what the host keeps for it.
struct DriverRecord : KernelObject {
    // Registering the driver object as the body lets LookupObject(driver) find this record, which
    // DeleteDriverObject relies on.
    explicit DriverRecord(PDRIVER_OBJECT driver) : KernelObject("Driver"), Driver(driver) {
        SetBody(driver);
    }
    // The name buffers and the extension are reached through Driver, so they are released before
    // Driver itself.
    ~DriverRecord() override {
        Pool::FreeInternal(Driver->DriverExtension->ServiceKeyName.Buffer);
        Pool::FreeInternal(Driver->DriverExtension);
        Pool::FreeInternal(Driver->DriverName.Buffer);
        Pool::FreeInternal(Driver);
    }
    PDRIVER_OBJECT Driver;
};

// Placed in every MajorFunction slot of drivers made here. It completes the IRP at once with
// Information 0 and returns the same status it stored, which keeps CheckDispatchResult satisfied.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

// One process-wide mutex guards the name table, the stack links in both directions, each driver's
// device list and the deletion listeners. It is never destroyed.
std::mutex& DeviceLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// RecordOf takes no lock itself. It returns null for null, for addresses the object table doesn't
// know, and for objects of another type.
_DEVOBJ_EXTENSION* RecordOf(PDEVICE_OBJECT device) {
    // Found by address alone: the pointer may be stale, or a test's bare device.
    KernelObject* object = device ? LookupObject(device) : nullptr;
    // "Device" is the type name _DEVOBJ_EXTENSION's constructor passes, so a driver record found
    // at the same address is not taken for a device.
    return object && std::strcmp(object->TypeName(), "Device") == 0
               ? static_cast<_DEVOBJ_EXTENSION*>(object)
               : nullptr;
}

// One step down the stack: the device this one was attached onto. Returns null for a bottom device
// or an unknown one.
PDEVICE_OBJECT LowerDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(DeviceLock());
    _DEVOBJ_EXTENSION* record = RecordOf(device);
    return record ? record->AttachedTo : nullptr;
}

// Walks AttachedTo down until a device has no record or nothing below it. A bottom device comes
// back as itself. Example: for a filter on an FDO on a PDO P, this returns P.
PDEVICE_OBJECT BottomDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> guard(DeviceLock());
    while (_DEVOBJ_EXTENSION* record = RecordOf(device)) {
        if (!record->AttachedTo) {
            break;
        }
        device = record->AttachedTo;
    }
    return device;
}

// The DeviceNode is kept on the bottom device's record, so any device in a stack maps to the same
// node.
host::DeviceNode* NodeOf(PDEVICE_OBJECT device) {
    _DEVOBJ_EXTENSION* record = RecordOf(BottomDevice(device));
    return record ? record->Node : nullptr;
}

PDEVICE_OBJECT ResolveName(std::u16string_view path, std::u16string* remainder) {
    std::u16string current = CanonicalName(path);
    // Links may lead to links; a loop ends the search.
    for (int depth = 0; depth < 8; ++depth) {
        // The lock is taken afresh each round and released before ResolveInterfaceLink, so this
        // path never holds DeviceLock and the interface table lock together.
        std::unique_lock<std::mutex> guard(DeviceLock());
        std::u16string folded = registry::Fold(current);
        bool followed = false;
        // links is an ordered map, so when several links match, the first in key order is
        // followed, not the longest.
        for (const auto& [link, target] : NameTable().links) {
            if (IsPathPrefix(folded, link)) {
                current = CanonicalName(target + current.substr(link.size()));
                followed = true;
                break;
            }
        }
        if (followed) {
            continue;
        }
        // The longest name wins. For "\Device\A\B\c", a device named "\Device\A\B" is chosen over
        // "\Device\A".
        const std::pair<const std::u16string, PDEVICE_OBJECT>* best = nullptr;
        for (const auto& entry : NameTable().devices) {
            if (IsPathPrefix(folded, entry.first) &&
                (!best || entry.first.size() > best->first.size())) {
                best = &entry;
            }
        }
        if (best) {
            *remainder = current.substr(best->first.size());
            // The reference is taken while DeviceLock is still held, so IoDeleteDevice cannot
            // remove the name and drop its own reference in between.
            ObReferenceObject(best->second);
            return best->second;
        }
        guard.unlock();
        return ResolveInterfaceLink(current, remainder);
    }
    return nullptr;
}

// A tracked driver's blocks come from the pool under the driver tag. An untracked driver's blocks
// come from calloc, and its record is marked permanent. The object gets DriverName
// "\Driver\<name>" and ServiceKeyName "<name>". If any of the four allocations fails, the ones
// that succeeded are released and null is returned.
PDRIVER_OBJECT CreateDriverObject(const std::string& name, bool tracked) {
    auto allocate = [tracked](size_t bytes) {
        return tracked ? Pool::AllocateInternal(bytes, kDriverTag) : std::calloc(1, bytes);
    };
    std::u16string serviceName = registry::FromUtf8(name);
    std::u16string fullName = u"\\Driver\\" + serviceName;
    auto* driver = static_cast<PDRIVER_OBJECT>(allocate(sizeof(DRIVER_OBJECT)));
    auto* extension = static_cast<PDRIVER_EXTENSION>(allocate(sizeof(DRIVER_EXTENSION)));
    auto* nameBuffer = static_cast<PWCH>(allocate((fullName.size() + 1) * sizeof(WCHAR)));
    auto* serviceBuffer = static_cast<PWCH>(allocate((serviceName.size() + 1) * sizeof(WCHAR)));
    if (!driver || !extension || !nameBuffer || !serviceBuffer) {
        // Each block that did get allocated is released with the deallocator matching how it was
        // obtained.
        for (void* block : {static_cast<void*>(driver), static_cast<void*>(extension),
                            static_cast<void*>(nameBuffer), static_cast<void*>(serviceBuffer)}) {
            if (block) {
                tracked ? Pool::FreeInternal(block) : std::free(block);
            }
        }
        return nullptr;
    }
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    std::copy(fullName.begin(), fullName.end(), reinterpret_cast<char16_t*>(nameBuffer));
    driver->DriverName.Buffer = nameBuffer;
    // Lengths are in bytes, without the terminator. For "HostBus", "\Driver\HostBus" has 15
    // characters, so Length is 30 and MaximumLength is 32.
    driver->DriverName.Length = USHORT(fullName.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = USHORT(driver->DriverName.Length + sizeof(WCHAR));
    std::copy(serviceName.begin(), serviceName.end(), reinterpret_cast<char16_t*>(serviceBuffer));
    extension->ServiceKeyName.Buffer = serviceBuffer;
    extension->ServiceKeyName.Length = USHORT(serviceName.size() * sizeof(WCHAR));
    extension->ServiceKeyName.MaximumLength =
        USHORT(extension->ServiceKeyName.Length + sizeof(WCHAR));
    // Every major function starts out rejecting requests. The driver replaces the slots it serves.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = InvalidDeviceRequest;
    }
    // The record isn't stored anywhere here. It is found again by LookupObject(driver), and its
    // destructor releases the driver's blocks.
    auto* record = new DriverRecord(driver);
    if (!tracked) {
        record->MakePermanent();
    }
    return driver;
}

// Counts are forgotten first. A driver with no record is only forgotten; otherwise the record's
// reference is dropped.
void DeleteDriverObject(PDRIVER_OBJECT driver) {
    ForgetDriverCounts(driver);
    if (KernelObject* record = LookupObject(driver)) {
        record->Dereference();
    }
}

// The function-local static is built on the first call only. That initialization is thread-safe
// under C++11.
PDRIVER_OBJECT HostBusDriver() {
    // Lives as long as the process, outside the pool tracker.
    static PDRIVER_OBJECT driver = CreateDriverObject("HostBus", false);
    return driver;
}

} // namespace host::io

// Registering the device object as the body lets RecordOf(device) find this record.
_DEVOBJ_EXTENSION::_DEVOBJ_EXTENSION(PDEVICE_OBJECT device)
    : KernelObject("Device"), Device(device) {
    SetBody(device);
}

// The device object and its extension share one block (see IoCreateDevice), so a single free
// releases both.
_DEVOBJ_EXTENSION::~_DEVOBJ_EXTENSION() {
    host::Pool::FreeInternal(Device);
}

// Creates a device object with a zeroed extension and links it to its driver.
// PASSIVE_LEVEL. STATUS_OBJECT_NAME_COLLISION for a name in use,
// STATUS_INSUFFICIENT_RESOURCES when memory runs out; *DeviceObject is null then.
EXTERN_C NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                       PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                       ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                       PDEVICE_OBJECT* DeviceObject) {
    PAGED_CODE();
    // This is checked before *DeviceObject is cleared. Every later failure leaves *DeviceObject
    // null.
    if (!DeviceObject) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceObject = nullptr;
    if (!DriverObject) {
        return STATUS_INVALID_PARAMETER;
    }
    using namespace host::io;
    std::lock_guard<std::mutex> guard(DeviceLock());
    std::u16string name;
    if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        char text[32];
        std::snprintf(text, sizeof(text), "\\Device\\%08x", NameTable().nextAutoName++);
        name = host::registry::FromUtf8(text);
    } else if (DeviceName) {
        name = TextOf(DeviceName);
        // A given name must be absolute. With no name and no autogeneration flag, the device is
        // unnamed and stays out of the table.
        if (name.empty() || name.front() != u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    std::u16string folded = host::registry::Fold(name);
    // The check uses the folded name, so "\Device\Foo" and "\device\FOO" collide.
    if (!name.empty() && NameTable().devices.count(folded)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // The extension is rounded up to 16 bytes for the allocation, so 20 becomes 32. Size still
    // records the unrounded 20.
    size_t extensionBytes = ALIGN_UP_BY(DeviceExtensionSize, 16);
    void* memory = host::Pool::AllocateInternal(sizeof(DEVICE_OBJECT) + extensionBytes, kDeviceTag);
    if (!memory) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(memory);
    device->Type = IO_TYPE_DEVICE;
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // A zero-sized extension leaves DeviceExtension null rather than pointing past the object.
    device->DeviceExtension =
        DeviceExtensionSize ? static_cast<PUCHAR>(memory) + sizeof(DEVICE_OBJECT) : nullptr;
    device->DeviceType = DeviceType;
    // FILE_AUTOGENERATED_DEVICE_NAME is only a request to this routine, so it is not kept in
    // Characteristics.
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    // A device with nothing under it needs one stack location. IoAttachDeviceToDeviceStack raises
    // this when it attaches the device onto a stack.
    device->StackSize = 1;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    // A synchronization event that starts out signalled.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    auto* record = new _DEVOBJ_EXTENSION(device);
    record->Name = name;
    device->DeviceObjectExtension = record;
    if (!name.empty()) {
        NameTable().devices[folded] = device;
    }
    // Devices are pushed at the head, so a driver's DeviceObject list runs from newest to oldest.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Removes a device from its driver and its name from the namespace; the memory goes
// when the last reference does. PASSIVE_LEVEL. The device must be detached first.
namespace host::io {

// Guarded by DeviceLock and never destroyed. Listeners can only be added, never removed.
static std::vector<void (*)(PDEVICE_OBJECT)>& DeletionListenerList() {
    static auto* listeners = new std::vector<void (*)(PDEVICE_OBJECT)>;
    return *listeners;
}

// The copy is taken under the lock, so IoDeleteDevice can call listeners without holding it. A
// listener that registers another listener therefore doesn't block on the non-recursive mutex.
static std::vector<void (*)(PDEVICE_OBJECT)> DeletionListeners() {
    std::lock_guard<std::mutex> guard(DeviceLock());
    return DeletionListenerList();
}

// Registering the same function twice keeps a single entry.
void AddDeviceDeletionListener(void (*listener)(PDEVICE_OBJECT device)) {
    std::lock_guard<std::mutex> guard(DeviceLock());
    auto& list = DeletionListenerList();
    if (std::find(list.begin(), list.end(), listener) == list.end()) {
        list.push_back(listener);
    }
}

} // namespace host::io

EXTERN_C void NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    PAGED_CODE();
    using namespace host::io;
    // The record is looked up before the lock is taken. An unknown device is reported and left
    // alone.
    _DEVOBJ_EXTENSION* record = RecordOf(DeviceObject);
    if (!record) {
        host::Verifier::Failf(host::check::kDevice,
                              "IoDeleteDevice(%p): not a device the I/O manager created",
                              static_cast<void*>(DeviceObject));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(DeviceLock());
        // Deleted stays set while other holders still keep references, so a second call is caught
        // here.
        if (record->Deleted) {
            host::Verifier::Failf(host::check::kDevice, "device %p deleted twice",
                                  static_cast<void*>(DeviceObject));
            return;
        }
        // These stack checks only report. Deletion goes ahead even when the device is still
        // linked.
        if (record->AttachedTo) {
            host::Verifier::Failf(host::check::kDevice,
                                  "device %p deleted while still attached to device %p "
                                  "(IoDetachDevice first)",
                                  static_cast<void*>(DeviceObject),
                                  static_cast<void*>(record->AttachedTo));
        }
        if (DeviceObject->AttachedDevice) {
            host::Verifier::Failf(
                host::check::kDevice, "device %p deleted while device %p is attached above it",
                static_cast<void*>(DeviceObject), static_cast<void*>(DeviceObject->AttachedDevice));
        }
        record->Deleted = true;
        // Dropping the name means ResolveName no longer finds the device, and IoCreateDevice may
        // reuse the name.
        if (!record->Name.empty()) {
            NameTable().devices.erase(host::registry::Fold(record->Name));
        }
        PDRIVER_OBJECT driver = DeviceObject->DriverObject;
        // Walking pointers to the links unlinks the device from the driver's singly linked list,
        // whether it is at the head or further in.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link; link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        DeviceObject->NextDevice = nullptr;
    }
    // Listeners run outside the lock. The device memory is still valid then, because the creation
    // reference is dropped only afterwards.
    for (auto listener : DeletionListeners()) {
        listener(DeviceObject);
    }
    // The memory goes when the last reference does, such as one ResolveName handed out.
    record->Dereference();
}

// Attaches SourceDevice to the top of TargetDevice's stack. PASSIVE_LEVEL. Returns
// the device it now sits on, or null when that stack's top is being deleted.
EXTERN_C PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                          PDEVICE_OBJECT TargetDevice) {
    PAGED_CODE();
    using namespace host::io;
    // The source must be a device created here. The target may be any device.
    _DEVOBJ_EXTENSION* source = RecordOf(SourceDevice);
    if (!source || !TargetDevice) {
        host::Verifier::Fail(host::check::kDevice,
                             "IoAttachDeviceToDeviceStack with a device the I/O manager did "
                             "not create");
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(DeviceLock());
    if (source->AttachedTo) {
        host::Verifier::Failf(host::check::kDevice, "device %p attached twice",
                              static_cast<void*>(SourceDevice));
        return nullptr;
    }
    PDEVICE_OBJECT top = TargetDevice;
    // Walks to the top, so attaching onto the PDO of a filtered stack lands on the topmost filter.
    while (top->AttachedDevice) {
        top = top->AttachedDevice;
    }
    _DEVOBJ_EXTENSION* topRecord = RecordOf(top);
    // A top device marked deleted refuses the attachment. A top with no record is accepted.
    if (topRecord && topRecord->Deleted) {
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    // Each device needs one more location than the device under it. For example, PDO 1, FDO 2,
    // filter 3, so an IRP sized for the top has a location for every device.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    SourceDevice->SectorSize = top->SectorSize;
    // The link is kept both ways: upward through AttachedDevice and downward through the source's
    // record.
    source->AttachedTo = top;
    return top;
}

// Detaches whatever device sits directly on TargetDevice. PASSIVE_LEVEL.
EXTERN_C void NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PAGED_CODE();
    using namespace host::io;
    std::lock_guard<std::mutex> guard(DeviceLock());
    // Only the device directly above is detached. StackSize is left as it was.
    PDEVICE_OBJECT upper = TargetDevice ? TargetDevice->AttachedDevice : nullptr;
    if (!upper) {
        host::Verifier::Failf(host::check::kDevice, "IoDetachDevice(%p): nothing is attached to it",
                              static_cast<void*>(TargetDevice));
        return;
    }
    // An upper device with no record only has its upward link cleared.
    if (_DEVOBJ_EXTENSION* record = RecordOf(upper)) {
        record->AttachedTo = nullptr;
    }
    TargetDevice->AttachedDevice = nullptr;
}

// Walks to the top of the stack without taking a reference. IoGetAttachedDeviceReference below is
// the referenced variant.
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> guard(host::io::DeviceLock());
    while (DeviceObject->AttachedDevice) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

// The top of the device's stack with a reference the caller drops. <= DISPATCH_LEVEL.
EXTERN_C PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    // Same walk, but the reference is taken while DeviceLock is still held.
    std::lock_guard<std::mutex> guard(host::io::DeviceLock());
    while (DeviceObject->AttachedDevice) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    ObReferenceObject(DeviceObject);
    return DeviceObject;
}

// The top of the stack of the file object's device.
EXTERN_C PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

// Makes SymbolicLinkName resolve to DeviceName. PASSIVE_LEVEL.
// STATUS_OBJECT_NAME_COLLISION when the link exists.
EXTERN_C NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                             PUNICODE_STRING DeviceName) {
    PAGED_CODE();
    using namespace host::io;
    // Stored folded and canonical. The target is kept as given and isn't checked to exist until
    // ResolveName follows it.
    std::u16string link = host::registry::Fold(CanonicalName(TextOf(SymbolicLinkName)));
    std::u16string target = TextOf(DeviceName);
    if (link.empty() || target.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::lock_guard<std::mutex> guard(DeviceLock());
    // emplace leaves an existing link untouched and reports the clash.
    if (!NameTable().links.emplace(link, target).second) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    return STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    PAGED_CODE();
    using namespace host::io;
    std::lock_guard<std::mutex> guard(DeviceLock());
    return NameTable().links.erase(host::registry::Fold(CanonicalName(TextOf(SymbolicLinkName))))
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
}
