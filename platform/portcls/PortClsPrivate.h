// What the PortCls files share among themselves: the port base that every port
// class builds on, the adapter-device records, the filter objects behind open
// KS handles and the enabled-event records. Host-internal: neither the driver
// nor tests include it (tests use host/HostPortCls.h).
#pragma once
#include <portcls.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pcls {

// Pool tags of PortCls's own objects, so that a test sees which one leaked.
constexpr ULONG kPortTag = 'tPcP';     // ports
constexpr ULONG kFilterTag = 'lFcP';   // filter objects behind open handles
constexpr ULONG kEventTag = 'vEcP';    // enabled events
constexpr ULONG kResourceTag = 'sRcP'; // resource lists

// The private face every port answers, by which PortCls recognises its own ports
// behind the unknowns a driver hands it.
// {B96C6AF4-16D3-4F7A-8099-DBAD7BA543D2}
DEFINE_GUID(IID_IPortClsSubdevice, 0xB96C6AF4, 0x16D3, 0x4F7A, 0x80, 0x99, 0xDB, 0xAD, 0x7B, 0xA5,
            0x43, 0xD2);

enum class PortKind { Topology, WaveCyclic };

// Items of a table are ItemSize apart (a driver may extend them); 0 means the
// platform's own size.
template <class Item> const Item* ItemAt(const Item* items, ULONG itemSize, ULONG index) {
    ULONG stride = itemSize ? itemSize : ULONG(sizeof(Item));
    return reinterpret_cast<const Item*>(reinterpret_cast<const UCHAR*>(items) +
                                         SIZE_T(stride) * index);
}

inline const PCPIN_DESCRIPTOR* PinAt(const PCFILTER_DESCRIPTOR* descriptor, ULONG pin) {
    return ItemAt(descriptor->Pins, descriptor->PinSize, pin);
}

inline const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR* descriptor, ULONG node) {
    return ItemAt(descriptor->Nodes, descriptor->NodeSize, node);
}

class CPortBase;
class CFilter;

// One enabled KS event. PortCls hands it to event handlers as the PKSEVENT_ENTRY;
// IPortEvents::AddEventToEventList arms it on the port, and GenerateEventList
// signals the armed entries that match.
struct EventEntry {
    ULONG Magic;
    LIST_ENTRY PortLink;   // on the port's list while armed
    LIST_ENTRY FilterLink; // on the filter's list while enabled
    CPortBase* Port;       // borrowed: the filter that owns the entry holds the port
    const PCEVENT_ITEM* Item;
    GUID Set;
    ULONG Id;
    ULONG Flags;            // the KSEVENT_TYPE_* flags it was enabled with
    ULONG PinId;            // ULONG(-1) when not a pin event
    ULONG NodeId;           // ULONG(-1) when not a node event
    PKSEVENTDATA EventData; // the client's record: identifies the entry when disabling
    ULONG NotificationType;
    PRKEVENT Event;          // signalled when the event fires
    BOOLEAN EventReferenced; // Event came from a handle and holds an object reference
    BOOLEAN Armed;
    BOOLEAN Fired; // a one-shot entry that already fired
};
constexpr ULONG kEventEntryMagic = 0x45564350; // "PCVE"

inline EventEntry* FromKsEventEntry(PKSEVENT_ENTRY entry) {
    EventEntry* record = reinterpret_cast<EventEntry*>(entry);
    return record && record->Magic == kEventEntryMagic ? record : nullptr;
}
inline PKSEVENT_ENTRY ToKsEventEntry(EventEntry* entry) {
    return reinterpret_cast<PKSEVENT_ENTRY>(entry);
}

// A miniport and its filter description held for the length of one request:
// the reference keeps both alive even if the port lets its miniport go meanwhile.
class MiniportLease {
public:
    MiniportLease() = default;
    ~MiniportLease() { Reset(); }
    MiniportLease(const MiniportLease&) = delete;
    MiniportLease& operator=(const MiniportLease&) = delete;

    void Reset() {
        PMINIPORT miniport = m_miniport;
        PPOWERNOTIFY ownedPowerNotify = m_ownsPowerNotify ? m_powerNotify : nullptr;
        m_miniport = nullptr;
        m_descriptor = nullptr;
        m_powerNotify = nullptr;
        m_ownsPowerNotify = false;
        if (ownedPowerNotify) {
            ownedPowerNotify->Release();
        }
        if (miniport) {
            miniport->Release();
        }
    }
    // Takes a reference of its own on the miniport; powerNotify stays borrowed.
    void Set(PMINIPORT miniport, const PCFILTER_DESCRIPTOR* descriptor, PPOWERNOTIFY powerNotify) {
        Reset();
        miniport->AddRef();
        m_miniport = miniport;
        m_descriptor = descriptor;
        m_powerNotify = powerNotify;
    }
    // Takes over the caller's references on the miniport and on powerNotify.
    void Adopt(PMINIPORT miniport, const PCFILTER_DESCRIPTOR* descriptor,
               PPOWERNOTIFY powerNotify) {
        Reset();
        m_miniport = miniport;
        m_descriptor = descriptor;
        m_powerNotify = powerNotify;
        m_ownsPowerNotify = powerNotify != nullptr;
    }
    explicit operator bool() const { return m_miniport != nullptr; }
    PMINIPORT Miniport() const { return m_miniport; }
    const PCFILTER_DESCRIPTOR* Descriptor() const { return m_descriptor; }
    // Valid while the lease holds the miniport.
    PPOWERNOTIFY PowerNotify() const { return m_powerNotify; }

private:
    PMINIPORT m_miniport = nullptr;
    const PCFILTER_DESCRIPTOR* m_descriptor = nullptr;
    PPOWERNOTIFY m_powerNotify = nullptr;
    bool m_ownsPowerNotify = false;
};

// What every port shares: the miniport it drives and that miniport's filter
// description, the device it was initialised for, and its armed events. The
// IUnknown base is the private IID_IPortClsSubdevice face.
class CPortBase : public IUnknown {
public:
    virtual PortKind Kind() const = 0;

    // The outer unknown of the port, as drivers see it.
    virtual PUNKNOWN PortUnknown() = 0;

    PDEVICE_OBJECT DeviceObject() const { return m_deviceObject; }

    // True after a successful Init, until the port lets its miniport go.
    bool AcquireMiniport(MiniportLease* lease);

    // Releases the miniport (and with it the reference cycle between a port and
    // a miniport that keeps its port). Requests after this find no miniport.
    void ReleaseChildren();
    // The same, handing the references to the caller instead of releasing them:
    // safe under locks that a miniport's destructor would take.
    void DetachChildren(MiniportLease* lease);

    // Open pins of one pin factory of the port's filter (KSPROPERTY_PIN_CINSTANCES).
    virtual ULONG PinInstanceCount(ULONG pinId) {
        UNREFERENCED_PARAMETER(pinId);
        return 0;
    }

    // Arms, disarms and fires enabled events. Any IRQL up to DISPATCH_LEVEL.
    void ArmEvent(EventEntry* entry);
    void DisarmEvent(EventEntry* entry);
    void FireEvents(const GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId, BOOL nodeEvent,
                    ULONG nodeId);

    // Opens a pin of a filter of this port: the IRP_MJ_CREATE whose related file
    // object is the filter's. Ports without streaming pins refuse.
    virtual NTSTATUS CreatePin(CFilter* filter, PIRP irp) {
        UNREFERENCED_PARAMETER(filter);
        UNREFERENCED_PARAMETER(irp);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

protected:
    CPortBase();
    virtual ~CPortBase();

    // Everything Init does once the kind-specific miniport interface is known:
    // calls init (the miniport's own Init), then GetDescription; on success the
    // port keeps the miniport (taking over the caller's reference).
    template <class InitMiniport>
    NTSTATUS InitCommon(PDEVICE_OBJECT deviceObject, PMINIPORT miniport, InitMiniport init);

    NTSTATUS CompleteInit(PDEVICE_OBJECT deviceObject, PMINIPORT miniport);

private:
    std::mutex m_lock;
    PDEVICE_OBJECT m_deviceObject = nullptr;
    PMINIPORT m_miniport = nullptr; // referenced; the kind's own miniport interface
    const PCFILTER_DESCRIPTOR* m_descriptor = nullptr;
    PPOWERNOTIFY m_powerNotify = nullptr; // referenced when the miniport answers it
    bool m_initialized = false;
    KSPIN_LOCK m_eventLock;
    LIST_ENTRY m_events;
};

template <class InitMiniport>
NTSTATUS CPortBase::InitCommon(PDEVICE_OBJECT deviceObject, PMINIPORT miniport, InitMiniport init) {
    NTSTATUS status = init();
    if (!NT_SUCCESS(status)) {
        miniport->Release();
        return status;
    }
    return CompleteInit(deviceObject, miniport);
}

// The port behind an unknown a driver hands PortCls, with a reference for the
// caller; null when the unknown is not one of PortCls's ports.
CPortBase* PortFromUnknown(PUNKNOWN unknown);

// Creates a port of the kind named by the class id, with one reference.
NTSTATUS NewTopologyPort(PPORT* port);
NTSTATUS NewWaveCyclicPort(PPORT* port);

// The version every port's IPortClsVersion answers.
DWORD CurrentVersion();
void SetVersion(DWORD version);

// ---------------------------------------------------------------- adapter devices

struct SubdeviceRecord {
    std::u16string name;
    CPortBase* port = nullptr;         // referenced
    std::vector<UNICODE_STRING> links; // enabled device interfaces, freed on removal
};

struct ConnectionRecord {
    CPortBase* from = nullptr; // referenced, or null for an external end
    ULONG fromPin = 0;
    std::u16string fromString;
    CPortBase* to = nullptr; // referenced, or null for an external end
    ULONG toPin = 0;
    std::u16string toString;
};

// PortCls's record of one adapter device (the functional device object that
// PcAddAdapterDevice created).
struct AdapterDevice {
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PCPFNSTARTDEVICE startDevice = nullptr;
    ULONG maxObjects = 0;

    std::mutex lock; // guards everything below
    std::vector<SubdeviceRecord> subdevices;
    std::vector<ConnectionRecord> connections;
    std::vector<CPortBase*> ports;           // initialised for this device; not referenced
    PADAPTERPOWERMANAGEMENT power = nullptr; // referenced
    DEVICE_POWER_STATE devicePower = PowerDeviceD0;
    bool started = false;
    bool surpriseRemoved = false; // the hardware is gone: filters and pins serve nothing
    bool removed = false;
};

// Devices of PortCls, by functional device object.
std::shared_ptr<AdapterDevice> FindDevice(PDEVICE_OBJECT fdo);
void AddDevice(const std::shared_ptr<AdapterDevice>& device);
void ForgetDevice(PDEVICE_OBJECT fdo);
std::vector<std::shared_ptr<AdapterDevice>> AllDevices();

// Ports report their Init and their end so that removal can let every
// miniport of the device go.
void NotePortInitialized(PDEVICE_OBJECT fdo, CPortBase* port);
void NotePortGone(PDEVICE_OBJECT fdo, CPortBase* port);

// The subdevice registered under a name ("GlobalTopo"; matched ignoring case),
// with a reference for the caller, or null.
CPortBase* FindSubdevicePort(PDEVICE_OBJECT fdo, const std::u16string& name);

// The physical connection registered with one end at this port's pin: the
// other end's symbolic link (an external connection's string) and pin.
bool FindPhysicalConnection(CPortBase* port, ULONG pin, std::u16string* link, ULONG* otherPin);

// Lets go of everything PortCls still holds for the device: subdevices, physical
// connections, miniports, power management. PASSIVE_LEVEL.
void TearDownDevice(AdapterDevice& device);

// Tells the registered adapter power management and every miniport that
// answers IPowerNotify about a new device power state. PASSIVE_LEVEL.
void NotifyPowerChange(AdapterDevice& device, DEVICE_POWER_STATE state);

// ---------------------------------------------------------------- filters and pins

// What FsContext of a file object that PortCls opened points to: a filter, or
// (with the streaming side) a pin. Objects come from the pool with PortCls's tag.
class CIrpTarget {
public:
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* pointer);
    virtual ~CIrpTarget();

    // Serves IRP_MJ_DEVICE_CONTROL: sets Information and returns the status the
    // IRP completes with (STATUS_PENDING: the target completes it). PASSIVE_LEVEL.
    virtual NTSTATUS DeviceControl(PIRP irp) = 0;
    // Lets go of what the open handle held (IRP_MJ_CLOSE); the object is then deleted.
    virtual void Close() = 0;
    // The filter this target is, or null for a pin.
    virtual class CFilter* AsFilter() { return nullptr; }

    // The target behind a file object that PortCls opened, or null.
    static CIrpTarget* FromFileObject(PFILE_OBJECT fileObject);
    // Open targets of every device (for the host API).
    static size_t OpenCount();

protected:
    // Makes the object the file object's FsContext.
    void Attach(PFILE_OBJECT fileObject);

private:
    PFILE_OBJECT m_fileObject = nullptr;
};

// The object behind an open KS filter handle.
class CFilter : public CIrpTarget {
public:
    CFilter(CPortBase* port, PFILE_OBJECT fileObject); // takes over the port reference
    ~CFilter() override;

    CPortBase* Port() const { return m_port; }
    CFilter* AsFilter() override { return this; }

    NTSTATUS DeviceControl(PIRP irp) override;
    void Close() override;

    // Serves IOCTL_KS_PROPERTY. Information receives the bytes of the value
    // (the size needed on STATUS_BUFFER_OVERFLOW). PASSIVE_LEVEL.
    NTSTATUS Property(PIRP irp, const void* input, ULONG inputLength, void* value,
                      ULONG valueLength, ULONG_PTR* information);
    // Serve IOCTL_KS_ENABLE_EVENT and IOCTL_KS_DISABLE_EVENT. PASSIVE_LEVEL.
    NTSTATUS EnableEvent(PIRP irp, const void* input, ULONG inputLength, PKSEVENTDATA eventData,
                         ULONG eventDataLength);
    NTSTATUS DisableEvent(PIRP irp, PKSEVENTDATA eventData, ULONG eventDataLength);
    // Disables every event still enabled through this filter.
    void DisableAllEvents(PIRP irp);

private:
    void Disable(EventEntry* entry, PIRP irp);
    NTSTATUS PhysicalConnection(const KSP_PIN* request, void* value, ULONG valueLength,
                                ULONG_PTR* information);

    CPortBase* m_port; // referenced
    std::mutex m_eventsLock;
    LIST_ENTRY m_events; // EventEntry::FilterLink
};

// The standard KS property sets that PortCls answers itself from the filter
// description (KSPROPSETID_Pin, KSPROPSETID_Topology). *handled is false when the
// request is not one of them, and the automation tables get it instead.
NTSTATUS StandardProperty(CPortBase* port, const PCFILTER_DESCRIPTOR* descriptor,
                          const KSPROPERTY* property, ULONG inputLength, void* value,
                          ULONG valueLength, ULONG_PTR* information, bool* handled);

// A handler's status and the value length it reported.
struct ReplyRun {
    NTSTATUS status;
    ULONG reported;
};
// Calls a handler that writes its reply into `buffer` (`length` bytes), filled
// first, and raises a verifier report (check::kPropertyReply) when a successful
// reply reports more than the buffer or ends in bytes the handler did not write;
// such a handler may be called twice (see ReplyCheck.cpp). `what` names the
// request in the report. The first call's status, length and bytes.
ReplyRun CallCheckingReply(const std::function<std::string()>& what, UCHAR* buffer, ULONG length,
                           const std::function<ReplyRun(UCHAR* buffer)>& call);

// Failure injection shared with the host API.
enum class InjectedCall { InitializeAdapterDriver, RegisterSubdevice, NewPort };
bool TakeInjectedFailure(InjectedCall call, NTSTATUS* status);

// UTF-16 helpers for names (never through the C library's wide routines).
std::u16string ToU16(PCWSTR text);
std::u16string ToU16(PCUNICODE_STRING text);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
std::string ToUtf8(const std::u16string& text);

} // namespace pcls
