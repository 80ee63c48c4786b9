// The ports: CLSID_PortTopology and CLSID_PortWaveCyclic. Each drives one
// miniport, keeps its filter description, answers IPortEvents, IPortClsVersion,
// IUnregisterSubdevice and IUnregisterPhysicalConnection, and lets its miniport
// go when the subdevice is unregistered or the device removed.
#include "PortClsPrivate.h"
#include "WaveCyclicPrivate.h"

#include <atomic>

namespace pcls {

// ---------------------------------------------------------------- CPortBase

CPortBase::CPortBase() {
    // Events are armed and fired at up to DISPATCH_LEVEL, where a std::mutex cannot be taken, so
    // the event list gets its own spin lock, set up before any IPortEvents call can reach it.
    KeInitializeSpinLock(&m_eventLock);
    InitializeListHead(&m_events);
}

CPortBase::~CPortBase() {
    // The miniport goes first. Only CompleteInit sets m_deviceObject, so only a port that finished
    // Init tells its device it is gone, which drops it from the device's unreferenced port list.
    ReleaseChildren();
    if (m_deviceObject) {
        NotePortGone(m_deviceObject, this);
    }
}

// Copies the three pointers under m_lock into the lease, which AddRefs the miniport and borrows
// powerNotify. Before Init, or after ReleaseChildren, the lease is cleared and the caller gets
// false.
bool CPortBase::AcquireMiniport(MiniportLease* lease) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_miniport) {
        lease->Reset();
        return false;
    }
    lease->Set(m_miniport, m_descriptor, m_powerNotify);
    return true;
}

// Hands the port's own references to the lease through Adopt rather than releasing them, so no
// Release runs under m_lock. The fields are cleared even when there was no miniport. m_initialized
// is left as it was.
void CPortBase::DetachChildren(MiniportLease* lease) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_miniport) {
        lease->Adopt(m_miniport, m_descriptor, m_powerNotify);
    }
    m_miniport = nullptr;
    m_powerNotify = nullptr;
    m_descriptor = nullptr;
}

// Drops the miniport and its IPowerNotify outside the lock, since the miniport's
// destructor may release this port. PASSIVE_LEVEL.
void CPortBase::ReleaseChildren() {
    // The lease's destructor runs at the end of this scope, after DetachChildren has dropped
    // m_lock, and releases powerNotify and then the miniport there.
    MiniportLease detached;
    DetachChildren(&detached);
}

// Takes the description of an initialised miniport and keeps both. PASSIVE_LEVEL.
// On failure the miniport reference is dropped and the port stays uninitialised.
NTSTATUS CPortBase::CompleteInit(PDEVICE_OBJECT deviceObject, PMINIPORT miniport) {
    // The miniport's Init has already succeeded by now. GetDescription is asked next, and a
    // success that leaves the descriptor null still counts as a failure.
    PPCFILTER_DESCRIPTOR descriptor = nullptr;
    NTSTATUS status = miniport->GetDescription(&descriptor);
    if (NT_SUCCESS(status) && !descriptor) {
        status = STATUS_INVALID_DEVICE_STATE;
    }
    if (!NT_SUCCESS(status)) {
        // This is the reference the kind's Init got from QueryInterface; the port keeps nothing,
        // so a later Init can try again.
        miniport->Release();
        return status;
    }
    // IPowerNotify is optional: a miniport that does not answer leaves the pointer null. The
    // QueryInterface reference becomes m_powerNotify's and is released later through
    // DetachChildren's lease.
    PPOWERNOTIFY powerNotify = nullptr;
    if (!NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, (PVOID*)&powerNotify))) {
        powerNotify = nullptr;
    }
    {
        // All five fields are published under one lock, so AcquireMiniport sees either the whole
        // set or none of it.
        std::lock_guard<std::mutex> guard(m_lock);
        m_deviceObject = deviceObject;
        m_miniport = miniport;
        m_descriptor = descriptor;
        m_powerNotify = powerNotify;
        m_initialized = true;
    }
    // This is called after m_lock is dropped, and records the port on its device so that removal
    // can let its miniport go.
    NotePortInitialized(deviceObject, this);
    return STATUS_SUCCESS;
}

void CPortBase::ArmEvent(EventEntry* entry) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_eventLock, &oldIrql);
    // The Armed flag makes a repeated arm a no-op, so an entry is linked onto the list at most
    // once.
    if (!entry->Armed) {
        InsertTailList(&m_events, &entry->PortLink);
        entry->Armed = TRUE;
    }
    KeReleaseSpinLock(&m_eventLock, oldIrql);
}

void CPortBase::DisarmEvent(EventEntry* entry) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_eventLock, &oldIrql);
    // Only an armed entry is unlinked, so disarming twice, or disarming one never armed, leaves
    // the list intact.
    if (entry->Armed) {
        RemoveEntryList(&entry->PortLink);
        entry->Armed = FALSE;
    }
    KeReleaseSpinLock(&m_eventLock, oldIrql);
}

// Signals every armed entry of the set and id whose pin and node match where the
// caller asks for them to. A one-shot entry fires once. Up to DISPATCH_LEVEL.
void CPortBase::FireEvents(const GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId,
                           BOOL nodeEvent, ULONG nodeId) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_eventLock, &oldIrql);
    for (PLIST_ENTRY link = m_events.Flink; link != &m_events; link = link->Flink) {
        EventEntry* entry = CONTAINING_RECORD(link, EventEntry, PortLink);
        // A null set matches every set, but the id must always match.
        if ((set && !IsEqualGUID(*set, entry->Set)) || entry->Id != eventId) {
            continue;
        }
        // Pin and node ids are compared only when the caller asks. For example, with PinEvent TRUE
        // and PinId 2, an entry with PinId 1 is skipped, and so is one enabled without a pin
        // (ULONG(-1)).
        if ((pinEvent && entry->PinId != pinId) || (nodeEvent && entry->NodeId != nodeId)) {
            continue;
        }
        // Only one-shot entries ever get Fired set, so this skips only one-shot entries that
        // already fired; they stay armed on the list.
        if (entry->Fired) {
            continue;
        }
        if (entry->Flags & KSEVENT_TYPE_ONESHOT) {
            entry->Fired = TRUE;
        }
        // An entry without a kernel event is not signalled here; a one-shot one is still marked
        // fired.
        if (entry->Event) {
            KeSetEvent(entry->Event, IO_NO_INCREMENT, FALSE);
        }
    }
    KeReleaseSpinLock(&m_eventLock, oldIrql);
}

// ---------------------------------------------------------------- the COM faces

namespace {

// All ports share this one value, read when GetVersion is called, so a SetVersion also changes
// what existing ports report. Being atomic, it needs no lock.
std::atomic<DWORD> g_version{kVersionWinServer2003_UAAQFE};

// The faces every port shares. TPort is the kind's own port interface, KindIid
// its interface id.
template <class TPort, const GUID& KindIid>
class CPort : public TPort,
              public IPortEvents,
              public IPortClsVersion,
              public IUnregisterSubdevice,
              public IUnregisterPhysicalConnection,
              public CPortBase,
              public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CPort() : CUnknown(nullptr) {}

    // The allocation is noexcept, so a pool failure makes `new` yield null without running the
    // constructor, which NewPort checks. Non-paged memory is used because the spin lock and event
    // links are touched at DISPATCH_LEVEL.
    static void* operator new(size_t size) noexcept {
        return ExAllocatePoolZero(NonPagedPoolNx, size, kPortTag);
    }
    static void operator delete(void* pointer) { ExFreePoolWithTag(pointer, kPortTag); }

    // This is the unknown drivers hold, not the private CPortBase face.
    PUNKNOWN PortUnknown() override { return GetOuterUnknown(); }

    // IPort
    STDMETHODIMP_(NTSTATUS)
    GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                      PVOID PropertyBuffer, PULONG ResultLength) override {
        PAGED_CODE();
        // The device object exists only after a successful Init, so an earlier call fails here
        // instead of passing a null device on.
        if (!DeviceObject()) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        return PcGetDeviceProperty(DeviceObject(), DeviceProperty, BufferLength, PropertyBuffer,
                                   ResultLength);
    }
    STDMETHODIMP_(NTSTATUS)
    NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                   ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                   ULONG CreateOptions, PULONG Disposition) override {
        PAGED_CODE();
        // Forwards the port's device object, which may still be null before Init, and passes no
        // subdevice argument.
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess,
                                DeviceObject(), NULL, ObjectAttributes, CreateOptions, Disposition);
    }

    // IPortEvents
    STDMETHODIMP_(void) AddEventToEventList(PKSEVENT_ENTRY EventEntry) override {
        // FromKsEventEntry checks the magic value, so an entry PortCls did not create is ignored
        // without error.
        if (pcls::EventEntry* entry = FromKsEventEntry(EventEntry)) {
            ArmEvent(entry);
        }
    }
    STDMETHODIMP_(void)
    GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                      ULONG NodeId) override {
        // A null Set reaches FireEvents unchanged and matches entries of any set.
        FireEvents(Set, EventId, PinEvent, PinId, NodeEvent, NodeId);
    }

    // IPortClsVersion
    STDMETHODIMP_(DWORD) GetVersion() override { return CurrentVersion(); }

    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS)
    UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

    // IUnregisterPhysicalConnection
    STDMETHODIMP_(NTSTATUS)
    UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                 PUNKNOWN ToUnknown, ULONG ToPin) override;
    STDMETHODIMP_(NTSTATUS)
    UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                           ULONG FromPin, PUNICODE_STRING ToString,
                                           ULONG ToPin) override;
    STDMETHODIMP_(NTSTATUS)
    UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                             PUNICODE_STRING FromString, ULONG FromPin,
                                             PUNKNOWN ToUnknown, ULONG ToPin) override;
};

template <class TPort, const GUID& KindIid>
STDMETHODIMP_(NTSTATUS)
CPort<TPort, KindIid>::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    // An unknown iid also gets STATUS_INVALID_PARAMETER, with *object nulled.
    if (!object) {
        return STATUS_INVALID_PARAMETER;
    }
    // IUnknown, IPort and the kind's own iid all yield the TPort face. IID_IPortClsSubdevice
    // yields the CPortBase face, which is how PortFromUnknown recognises PortCls's own ports.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) ||
        IsEqualGUID(iid, KindIid)) {
        *object = PVOID(static_cast<TPort*>(this));
    } else if (IsEqualGUID(iid, IID_IPortEvents)) {
        *object = PVOID(static_cast<IPortEvents*>(this));
    } else if (IsEqualGUID(iid, IID_IPortClsVersion)) {
        *object = PVOID(static_cast<IPortClsVersion*>(this));
    } else if (IsEqualGUID(iid, IID_IUnregisterSubdevice)) {
        *object = PVOID(static_cast<IUnregisterSubdevice*>(this));
    } else if (IsEqualGUID(iid, IID_IUnregisterPhysicalConnection)) {
        *object = PVOID(static_cast<IUnregisterPhysicalConnection*>(this));
    } else if (IsEqualGUID(iid, IID_IPortClsSubdevice)) {
        *object = PVOID(static_cast<CPortBase*>(this));
    } else {
        *object = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    // Each successful answer carries one reference for the caller, taken through the face just
    // chosen.
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Declared here so the unregister methods of the CPort template can call it.
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                              PCUNICODE_STRING fromString, PUNKNOWN toUnknown, ULONG toPin,
                              PCUNICODE_STRING toString);

class CPortTopology : public CPort<IPortTopology, IID_IPortTopology> {
public:
    // Lets shared code tell the port kinds apart through CPortBase.
    PortKind Kind() const override { return PortKind::Topology; }

    // Queries the miniport for IMiniportTopology, runs its Init with this port and
    // keeps its description. PASSIVE_LEVEL. The miniport's status on failure.
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
         PRESOURCELIST ResourceList) override {
        PAGED_CODE();
        UNREFERENCED_PARAMETER(Irp);
        if (!DeviceObject || !UnknownMiniport) {
            return STATUS_INVALID_PARAMETER;
        }
        MiniportLease existing;
        // A second Init while a miniport is held fails, and the lease's extra reference drops on
        // return. After ReleaseChildren this check passes, so Init can run again.
        if (AcquireMiniport(&existing)) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        PMINIPORTTOPOLOGY miniport = nullptr;
        // The reference from this QueryInterface is handed on: InitCommon releases it on failure,
        // and CompleteInit keeps it on success.
        NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportTopology, (PVOID*)&miniport);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The lambda captures by reference but runs inside InitCommon, before the locals go away.
        // It hands the miniport this port, so the miniport's Init runs before GetDescription.
        return InitCommon(DeviceObject, miniport,
                          [&] { return miniport->Init(UnknownAdapter, ResourceList, this); });
    }
};

class CPortWaveCyclic : public CPort<IPortWaveCyclic, IID_IPortWaveCyclic> {
public:
    PortKind Kind() const override { return PortKind::WaveCyclic; }

    // As the topology port's Init, with IMiniportWaveCyclic.
    STDMETHODIMP_(NTSTATUS)
    Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
         PRESOURCELIST ResourceList) override {
        PAGED_CODE();
        UNREFERENCED_PARAMETER(Irp);
        if (!DeviceObject || !UnknownMiniport) {
            return STATUS_INVALID_PARAMETER;
        }
        MiniportLease existing;
        // Same guard against a second Init as the topology port.
        if (AcquireMiniport(&existing)) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        PMINIPORTWAVECYCLIC miniport = nullptr;
        NTSTATUS status =
            UnknownMiniport->QueryInterface(IID_IMiniportWaveCyclic, (PVOID*)&miniport);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Same order as the topology port: the miniport's Init, then GetDescription in
        // CompleteInit.
        return InitCommon(DeviceObject, miniport,
                          [&] { return miniport->Init(UnknownAdapter, ResourceList, this); });
    }

    // Has the stream's group serviced from its DPC: the pins it serves learn that
    // the position moved, never inside this call, which a stream makes holding its
    // spin lock. Up to DISPATCH_LEVEL.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        // A null group is ignored.
        if (ServiceGroup) {
            KIRQL oldIrql;
            // RequestService always runs at DISPATCH_LEVEL, whatever the caller's IRQL, and
            // KeLowerIrql then restores the caller's own level.
            KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
            ServiceGroup->RequestService();
            KeLowerIrql(oldIrql);
        }
    }

    // Streaming pins of the wave filter.
    NTSTATUS CreatePin(CFilter* filter, PIRP irp) override {
        // Only this kind overrides CreatePin; the topology port keeps CPortBase's refusal.
        return CreateWaveCyclicPin(this, filter, irp);
    }
    // The topology port answers 0 for every pin through CPortBase's default.
    ULONG PinInstanceCount(ULONG pinId) override { return WaveCyclicPinCount(this, pinId); }

    // Slave DMA channels program a system DMA controller, which the host has none of.
    STDMETHODIMP_(NTSTATUS)
    NewSlaveDmaChannel(PDMACHANNELSLAVE* DmaChannel, PUNKNOWN OuterUnknown,
                       PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                       BOOLEAN DemandMode, POOL_TYPE PoolType) override {
        UNREFERENCED_PARAMETER(OuterUnknown);
        UNREFERENCED_PARAMETER(ResourceList);
        UNREFERENCED_PARAMETER(DmaIndex);
        UNREFERENCED_PARAMETER(MaximumLength);
        UNREFERENCED_PARAMETER(DemandMode);
        UNREFERENCED_PARAMETER(PoolType);
        // When a pointer is given it is nulled, so the caller never keeps a stale channel
        // alongside STATUS_NOT_SUPPORTED.
        if (DmaChannel) {
            *DmaChannel = NULL;
        }
        return STATUS_NOT_SUPPORTED;
    }
    // A software channel: a cyclic buffer of up to MaximumLength bytes in the pool
    // (see DmaChannel.cpp). PASSIVE_LEVEL.
    STDMETHODIMP_(NTSTATUS)
    NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown, PRESOURCELIST ResourceList,
                        ULONG MaximumLength, BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                        DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed, POOL_TYPE PoolType) override {
        UNREFERENCED_PARAMETER(ResourceList);
        UNREFERENCED_PARAMETER(Dma32BitAddresses);
        UNREFERENCED_PARAMETER(Dma64BitAddresses);
        UNREFERENCED_PARAMETER(DmaWidth);
        UNREFERENCED_PARAMETER(DmaSpeed);
        // Only the outer unknown, length and pool type reach the software channel. Addressing,
        // width, speed and resources do not affect it.
        return NewSoftwareDmaChannel(DmaChannel, OuterUnknown, MaximumLength, PoolType);
    }
};

// Forgets the subdevice registered for this port (or for Unknown, which must be
// a port of the same device): its interfaces are disabled, its miniport let go
// and PortCls's reference dropped. PASSIVE_LEVEL. STATUS_NOT_FOUND when the
// port is not registered on the device.
template <class TPort, const GUID& KindIid>
STDMETHODIMP_(NTSTATUS)
CPort<TPort, KindIid>::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) {
    PAGED_CODE();
    // The device is looked up by the DeviceObject argument, not by the port's own device.
    std::shared_ptr<AdapterDevice> device = FindDevice(DeviceObject);
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    CPortBase* target = Unknown ? PortFromUnknown(Unknown) : nullptr;
    if (!target) {
        return STATUS_INVALID_PARAMETER;
    }
    SubdeviceRecord record;
    bool found = false;
    {
        // The record is moved out and erased under the device lock, so two racing calls remove it
        // only once. Everything that may run driver code waits until the lock is dropped.
        std::lock_guard<std::mutex> guard(device->lock);
        for (auto it = device->subdevices.begin(); it != device->subdevices.end(); ++it) {
            if (it->port == target) {
                record = std::move(*it);
                device->subdevices.erase(it);
                found = true;
                break;
            }
        }
    }
    // The record's own reference still keeps the port alive past this Release.
    target->Release();
    if (!found) {
        return STATUS_NOT_FOUND;
    }
    // Each link is disabled before its buffer is freed; the record's vector then holds only freed
    // strings.
    for (UNICODE_STRING& link : record.links) {
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    // Breaking the port–miniport cycle first matters because the Release below may drop the last
    // reference to the port.
    record.port->ReleaseChildren();
    record.port->Release();
    return STATUS_SUCCESS;
}

template <class TPort, const GUID& KindIid>
STDMETHODIMP_(NTSTATUS)
CPort<TPort, KindIid>::UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject,
                                                    PUNKNOWN FromUnknown, ULONG FromPin,
                                                    PUNKNOWN ToUnknown, ULONG ToPin) {
    PAGED_CODE();
    return UnregisterConnection(DeviceObject, FromUnknown, FromPin, nullptr, ToUnknown, ToPin,
                                nullptr);
}

template <class TPort, const GUID& KindIid>
STDMETHODIMP_(NTSTATUS)
CPort<TPort, KindIid>::UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                              PUNKNOWN FromUnknown, ULONG FromPin,
                                                              PUNICODE_STRING ToString,
                                                              ULONG ToPin) {
    PAGED_CODE();
    return UnregisterConnection(DeviceObject, FromUnknown, FromPin, nullptr, nullptr, ToPin,
                                ToString);
}

template <class TPort, const GUID& KindIid>
STDMETHODIMP_(NTSTATUS)
CPort<TPort, KindIid>::UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                                PUNICODE_STRING FromString,
                                                                ULONG FromPin, PUNKNOWN ToUnknown,
                                                                ULONG ToPin) {
    PAGED_CODE();
    return UnregisterConnection(DeviceObject, nullptr, FromPin, FromString, ToUnknown, ToPin,
                                nullptr);
}

// Removes one recorded physical connection, matched by its ends and pins.
// PASSIVE_LEVEL. STATUS_INVALID_PARAMETER for an unknown device or an end that
// is not a port; STATUS_NOT_FOUND when no such connection is recorded.
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                              PCUNICODE_STRING fromString, PUNKNOWN toUnknown, ULONG toPin,
                              PCUNICODE_STRING toString) {
    std::shared_ptr<AdapterDevice> device = FindDevice(deviceObject);
    if (!device) {
        return STATUS_INVALID_PARAMETER;
    }
    // Each reference from PortFromUnknown is dropped at the end on every path, including the
    // invalid-parameter one.
    CPortBase* from = fromUnknown ? PortFromUnknown(fromUnknown) : nullptr;
    CPortBase* to = toUnknown ? PortFromUnknown(toUnknown) : nullptr;
    // An absent name becomes an empty string, so a port end matches a recorded connection whose
    // string for that end is empty.
    std::u16string fromName = fromString ? ToU16(fromString) : std::u16string();
    std::u16string toName = toString ? ToU16(toString) : std::u16string();
    NTSTATUS status = STATUS_NOT_FOUND;
    ConnectionRecord record;
    // Each end must be a port or a name; an unknown that is not a PortCls port makes the call
    // invalid.
    if ((fromUnknown && !from) || (toUnknown && !to) || (!fromUnknown && !fromString) ||
        (!toUnknown && !toString)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        std::lock_guard<std::mutex> guard(device->lock);
        for (auto it = device->connections.begin(); it != device->connections.end(); ++it) {
            // All six fields must match, and names compare ignoring case. For example, a
            // to-external call with port A, pin 1 and "X" to pin 0 matches only {A, 1, "", null,
            // 0, "X"}. The first match is taken.
            if (it->from == from && it->fromPin == fromPin && it->to == to && it->toPin == toPin &&
                EqualNoCase(it->fromString, fromName) && EqualNoCase(it->toString, toName)) {
                record = std::move(*it);
                device->connections.erase(it);
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    if (from) {
        from->Release();
    }
    if (to) {
        to->Release();
    }
    // The record's ends are null when nothing matched (it stays default-constructed) or when an
    // end is external. Otherwise they are the references the record held.
    if (record.from) {
        record.from->Release();
    }
    if (record.to) {
        record.to->Release();
    }
    return status;
}

template <class TPort> NTSTATUS NewPort(PPORT* port) {
    // With the noexcept operator new, a pool failure shows up here as null.
    TPort* object = new TPort();
    if (!object) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The object has no outer unknown, so its count is raised directly. This is the single
    // reference handed to the caller through the TPort base.
    object->NonDelegatingAddRef();
    *port = object;
    return STATUS_SUCCESS;
}

} // namespace

DWORD CurrentVersion() {
    // Read when each GetVersion is called, so ports created earlier follow later SetVersion calls.
    return g_version.load();
}

void SetVersion(DWORD version) {
    g_version.store(version);
}

NTSTATUS NewTopologyPort(PPORT* port) {
    return NewPort<CPortTopology>(port);
}

NTSTATUS NewWaveCyclicPort(PPORT* port) {
    return NewPort<CPortWaveCyclic>(port);
}

CPortBase* PortFromUnknown(PUNKNOWN unknown) {
    CPortBase* port = nullptr;
    // A null unknown, or one not answering the private face, yields null. Otherwise the
    // QueryInterface reference belongs to the caller, who must Release it.
    if (!unknown || !NT_SUCCESS(unknown->QueryInterface(IID_IPortClsSubdevice, (PVOID*)&port))) {
        return nullptr;
    }
    return port;
}

} // namespace pcls

// Creates a port of the class named: CLSID_PortTopology or CLSID_PortWaveCyclic,
// with one reference. PASSIVE_LEVEL. Any other class: STATUS_NOT_SUPPORTED, as
// the platform answers for a port class it does not have; *OutPort is then null.
EXTERN_C NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    PAGED_CODE();
    // A null OutPort is rejected before anything is written.
    if (!OutPort) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutPort = NULL;
    NTSTATUS status;
    // *OutPort is already null here, and the injected failure is checked before the class id, so
    // it applies whatever class is asked for.
    if (pcls::TakeInjectedFailure(pcls::InjectedCall::NewPort, &status)) {
        return status;
    }
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        return pcls::NewTopologyPort(OutPort);
    }
    if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        return pcls::NewWaveCyclicPort(OutPort);
    }
    // *OutPort is left null here, as it was set above.
    return STATUS_NOT_SUPPORTED;
}

// The host has none of PortCls's built-in miniports (FM synthesis, UART).
EXTERN_C NTSTATUS NTAPI PcNewMiniport(PMINIPORT* OutMiniPort, REFCLSID ClassId) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ClassId);
    // Every valid call ends with *OutMiniPort null and STATUS_NOT_SUPPORTED, whatever ClassId is.
    if (!OutMiniPort) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutMiniPort = NULL;
    return STATUS_NOT_SUPPORTED;
}
