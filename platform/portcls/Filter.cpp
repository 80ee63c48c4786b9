// The filter objects behind open KS filter handles: property requests routed
// to PortCls's own answers or to the miniport's automation tables (filter, pin
// and node), and KS events enabled and disabled through the event items.
#include "PortClsPrivate.h"
#include "WaveCyclicPrivate.h"

#include "ks/host/KsNames.h"

#include <set>
#include <string>

namespace pcls {
namespace {

// Registry of every live CIrpTarget. FromFileObject trusts a file object's FsContext only if it
// names a member of this set. The lock guards both the set and the FsContext writes made in Attach
// and the destructor.
struct TargetTable {
    std::mutex lock;
    std::set<CIrpTarget*> targets;
};

// The table is allocated once and never deleted, so it outlives static destruction; a target
// destroyed late can still lock it and unregister.
TargetTable& Targets() {
    static TargetTable* table = new TargetTable;
    return *table;
}

// Walks the items by the table's PropertyItemSize stride and returns the first whose set GUID and
// id both match. Items with a null Set are skipped, and a null table or null Properties array
// gives nullptr.
const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* table, const GUID& set,
                                        ULONG id) {
    if (!table || !table->Properties) {
        return nullptr;
    }
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = ItemAt(table->Properties, table->PropertyItemSize, i);
        if (item->Set && IsEqualGUID(*item->Set, set) && item->Id == id) {
            return item;
        }
    }
    return nullptr;
}

// Same walk, but any item of the set counts. Set-support queries use it because they ask about the
// set, not a particular id.
bool TableHasPropertySet(const PCAUTOMATION_TABLE* table, const GUID& set) {
    if (!table || !table->Properties) {
        return false;
    }
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM* item = ItemAt(table->Properties, table->PropertyItemSize, i);
        if (item->Set && IsEqualGUID(*item->Set, set)) {
            return true;
        }
    }
    return false;
}

// Event counterpart of FindPropertyItem, stepping by EventItemSize. A null table or null Events
// array gives nullptr.
const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (!table || !table->Events) {
        return nullptr;
    }
    for (ULONG i = 0; i < table->EventCount; ++i) {
        const PCEVENT_ITEM* item = ItemAt(table->Events, table->EventItemSize, i);
        if (item->Set && IsEqualGUID(*item->Set, set) && item->Id == id) {
            return item;
        }
    }
    return nullptr;
}

// Where a request lands: the automation table, and the node or pin it names.
struct Route {
    const PCAUTOMATION_TABLE* table = nullptr;
    // ULONG(-1) means the request names no node, and that is what the handler receives as Node for
    // filter and pin requests.
    ULONG node = ULONG(-1);
    ULONG pin = ULONG(-1);
    // Bytes of the captured request that come before the instance data: a KSPROPERTY by default, a
    // KSP_NODE for topology requests.
    ULONG headerSize = sizeof(KSPROPERTY);
};

// The answer KS gives to basic support of an item that does not serve it
// itself: its access flags, and a description of no particular type.
NTSTATUS DefaultBasicSupport(const PCPROPERTY_ITEM* item, void* value, ULONG valueLength,
                             ULONG_PTR* information) {
    // Only the item's GET and SET bits are reported, together with the BASICSUPPORT bit itself.
    ULONG access = KSPROPERTY_TYPE_BASICSUPPORT |
                   (item->Flags & (PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET));
    // The answer depends on the buffer. A full description goes out when it fits, else just the
    // ULONG of access flags. A zero-length buffer is a size query, answered with
    // STATUS_BUFFER_OVERFLOW and the description's size. Lengths from 1 to 3 bytes are too small.
    if (valueLength >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description = {};
        description.AccessFlags = access;
        description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        // VT_ILLEGAL with an empty members list means the description names no value type.
        description.PropTypeSet.Id = VT_ILLEGAL;
        description.MembersListCount = 0;
        memcpy(value, &description, sizeof(description));
        *information = sizeof(description);
        return STATUS_SUCCESS;
    }
    if (valueLength >= sizeof(ULONG)) {
        memcpy(value, &access, sizeof(access));
        *information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (valueLength == 0) {
        *information = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_BUFFER_TOO_SMALL;
}

// Only a reference taken from a handle (EventReferenced) is dropped. A KEVENT pointer handed in
// directly was never referenced. Magic is cleared before the free, so a stale pointer to the entry
// no longer carries kEventEntryMagic.
void FreeEntry(EventEntry* entry) {
    if (entry->EventReferenced && entry->Event) {
        ObDereferenceObject(entry->Event);
    }
    entry->Magic = 0;
    ExFreePoolWithTag(entry, kEventTag);
}

} // namespace

// ---------------------------------------------------------------- CIrpTarget

void* CIrpTarget::operator new(size_t size) noexcept {
    // The zeroed nonpaged allocation means members a constructor does not set start as zero or
    // null. On failure this noexcept operator yields nullptr, so new-expressions of CIrpTarget
    // types give null rather than throwing.
    return ExAllocatePoolZero(NonPagedPoolNx, size, kFilterTag);
}

// Accepts null, as standard operator delete does.
void CIrpTarget::operator delete(void* pointer) {
    if (pointer) {
        ExFreePoolWithTag(pointer, kFilterTag);
    }
}

// Unregisters under the table lock first, so a concurrent FromFileObject can no longer return this
// object. FsContext is cleared only while it still points here.
CIrpTarget::~CIrpTarget() {
    std::lock_guard<std::mutex> guard(Targets().lock);
    Targets().targets.erase(this);
    if (m_fileObject && m_fileObject->FsContext == this) {
        m_fileObject->FsContext = NULL;
    }
}

// Links the file object and the target both ways, then registers the target. Holding the lock
// makes the FsContext write and the insertion appear together to lookups.
void CIrpTarget::Attach(PFILE_OBJECT fileObject) {
    std::lock_guard<std::mutex> guard(Targets().lock);
    m_fileObject = fileObject;
    fileObject->FsContext = this;
    Targets().targets.insert(this);
}

// A file object whose target was destroyed, or whose FsContext points at something never
// registered, yields nullptr. The pointer is compared, never dereferenced, before the membership
// test.
CIrpTarget* CIrpTarget::FromFileObject(PFILE_OBJECT fileObject) {
    if (!fileObject || !fileObject->FsContext) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(Targets().lock);
    auto* target = static_cast<CIrpTarget*>(fileObject->FsContext);
    return Targets().targets.count(target) ? target : nullptr;
}

// Count of registered targets, which the host reports as OpenObjectCount.
size_t CIrpTarget::OpenCount() {
    std::lock_guard<std::mutex> guard(Targets().lock);
    return Targets().targets.size();
}

// ---------------------------------------------------------------- CFilter

CFilter::CFilter(CPortBase* port, PFILE_OBJECT fileObject) : m_port(port) {
    // The event list is initialized before Attach makes the filter findable through its file
    // object.
    InitializeListHead(&m_events);
    Attach(fileObject);
}

CFilter::~CFilter() {
    m_port->Release();
}

void CFilter::Close() {
    // Disables every enabled event. Handlers get a null IRP because no request is in flight.
    DisableAllEvents(nullptr);
}

// Input arrives as Type3InputBuffer and output as the IRP's UserBuffer. Only the property path
// sets IoStatus.Information. KS methods are not served and get STATUS_NOT_FOUND.
NTSTATUS CFilter::DeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_KS_PROPERTY: {
        // Starts at zero so failure paths report no bytes.
        ULONG_PTR information = 0;
        NTSTATUS status =
            Property(irp, input, inputLength, irp->UserBuffer, outputLength, &information);
        irp->IoStatus.Information = information;
        return status;
    }
    case IOCTL_KS_ENABLE_EVENT:
        return EnableEvent(irp, input, inputLength, static_cast<PKSEVENTDATA>(irp->UserBuffer),
                           outputLength);
    case IOCTL_KS_DISABLE_EVENT:
        return DisableEvent(irp, static_cast<PKSEVENTDATA>(input), inputLength);
    case IOCTL_KS_METHOD:
        return STATUS_NOT_FOUND;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Routes one property request. The request is captured first, so the handler
// sees a stable copy, and the value goes through a buffer of exactly the
// caller's size. PASSIVE_LEVEL. STATUS_NOT_FOUND for a property no table
// serves, STATUS_INVALID_DEVICE_REQUEST for a verb its item does not allow.
NTSTATUS CFilter::Property(PIRP irp, const void* input, ULONG inputLength, void* value,
                           ULONG valueLength, ULONG_PTR* information) {
    PAGED_CODE();
    *information = 0;
    // The input must hold at least a KSPROPERTY before any field is read.
    if (!input || inputLength < sizeof(KSPROPERTY)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // A null value is allowed only with zero length, which is a size query.
    if (valueLength && !value) {
        return STATUS_INVALID_PARAMETER;
    }
    // All later field reads use this copy, so they see the same bytes every time.
    std::vector<UCHAR> request(static_cast<const UCHAR*>(input),
                               static_cast<const UCHAR*>(input) + inputLength);
    const auto* property = reinterpret_cast<const KSPROPERTY*>(request.data());
    // TOPOLOGY is a modifier bit, and the verb is what is left. Only the four single verbs pass; a
    // mix such as GET|SET is refused.
    ULONG verb = property->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET &&
        verb != KSPROPERTY_TYPE_BASICSUPPORT && verb != KSPROPERTY_TYPE_SETSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    // The lease supplies the miniport and descriptor for the rest of the call. When the port
    // cannot lend one, the request fails with STATUS_DEVICE_REMOVED.
    MiniportLease lease;
    if (!m_port->AcquireMiniport(&lease)) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCFILTER_DESCRIPTOR* descriptor = lease.Descriptor();

    Route route;
    const PCPROPERTY_ITEM* item = nullptr;
    // Topology requests go only to the named node's table. The request must be a full KSP_NODE and
    // the node must be in range.
    if (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (inputLength < sizeof(KSP_NODE)) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        route.node = reinterpret_cast<const KSP_NODE*>(request.data())->NodeId;
        if (route.node >= descriptor->NodeCount || !descriptor->Nodes) {
            return STATUS_NOT_FOUND;
        }
        route.table = NodeAt(descriptor, route.node)->AutomationTable;
        route.headerSize = sizeof(KSP_NODE);
        // For a node, set support asks only whether that node's table has any item of the set.
        if (verb == KSPROPERTY_TYPE_SETSUPPORT) {
            return TableHasPropertySet(route.table, property->Set) ? STATUS_SUCCESS
                                                                   : STATUS_NOT_FOUND;
        }
        item = FindPropertyItem(route.table, property->Set, property->Id);
    } else {
        // PortCls answers physical connections itself from the registered connections, and the
        // miniport is never called. Only GET is allowed, and the pin must be in range.
        if (IsEqualGUID(property->Set, KSPROPSETID_Pin) &&
            property->Id == KSPROPERTY_PIN_PHYSICALCONNECTION) {
            if (verb != KSPROPERTY_TYPE_GET) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            if (inputLength < sizeof(KSP_PIN)) {
                return STATUS_INVALID_BUFFER_SIZE;
            }
            const auto* pinRequest = reinterpret_cast<const KSP_PIN*>(request.data());
            if (pinRequest->PinId >= descriptor->PinCount) {
                return STATUS_INVALID_PARAMETER;
            }
            return PhysicalConnection(pinRequest, value, valueLength, information);
        }
        // Data intersection is intercepted only on WaveCyclic ports. On other ports it falls
        // through to the standard and table paths below.
        if (IsEqualGUID(property->Set, KSPROPSETID_Pin) &&
            property->Id == KSPROPERTY_PIN_DATAINTERSECTION &&
            m_port->Kind() == PortKind::WaveCyclic) {
            if (verb != KSPROPERTY_TYPE_GET) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            if (inputLength < sizeof(KSP_PIN)) {
                return STATUS_INVALID_BUFFER_SIZE;
            }
            return WaveCyclicDataIntersection(m_port, lease.Miniport(), descriptor,
                                              reinterpret_cast<const KSP_PIN*>(request.data()),
                                              inputLength, value, valueLength, information);
        }
        // StandardProperty gets the first chance at filter-level requests. Once it sets handled,
        // its status is final.
        bool handled = false;
        NTSTATUS status = StandardProperty(m_port, descriptor, property, inputLength, value,
                                           valueLength, information, &handled);
        if (handled) {
            return status;
        }
        // The filter table is searched first. The pin's table is tried only when the filter table
        // has no item and the request is large enough to be a KSP_PIN. setFound gathers both
        // tables: a set held only by pin 1's table passes set support for a KSP_PIN naming pin 1,
        // but not for a bare KSPROPERTY.
        route.table = descriptor->AutomationTable;
        item = FindPropertyItem(route.table, property->Set, property->Id);
        bool setFound = TableHasPropertySet(route.table, property->Set);
        if (!item && inputLength >= sizeof(KSP_PIN)) {
            ULONG pin = reinterpret_cast<const KSP_PIN*>(request.data())->PinId;
            if (pin < descriptor->PinCount && descriptor->Pins) {
                const PCAUTOMATION_TABLE* pinTable = PinAt(descriptor, pin)->AutomationTable;
                item = FindPropertyItem(pinTable, property->Set, property->Id);
                setFound = setFound || TableHasPropertySet(pinTable, property->Set);
            }
        }
        if (verb == KSPROPERTY_TYPE_SETSUPPORT) {
            return setFound ? STATUS_SUCCESS : STATUS_NOT_FOUND;
        }
    }
    // An item with no handler counts as absent.
    if (!item || !item->Handler) {
        return STATUS_NOT_FOUND;
    }
    // Any verb left here other than GET or SET is basic support, because both branches return on
    // SETSUPPORT.
    ULONG itemFlag = verb == KSPROPERTY_TYPE_GET   ? PCPROPERTY_ITEM_FLAG_GET
                     : verb == KSPROPERTY_TYPE_SET ? PCPROPERTY_ITEM_FLAG_SET
                                                   : PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
    if (!(item->Flags & itemFlag)) {
        // Basic support that the item does not serve gets DefaultBasicSupport's answer. It is
        // built in a scratch buffer, and only its *information bytes are copied to the caller on
        // success.
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            std::vector<UCHAR> answer(valueLength);
            NTSTATUS status = DefaultBasicSupport(item, answer.data(), valueLength, information);
            if (NT_SUCCESS(status)) {
                memcpy(value, answer.data(), *information);
            }
            return status;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    // A SET's handler reads the caller's value; a GET's or basic support's writes
    // into a buffer that holds nothing of the caller's, and what it reports is
    // checked against what it wrote.
    std::vector<UCHAR> buffer(valueLength);
    // Instance is whatever follows headerSize in the fresh copy. For example, a topology request
    // of sizeof(KSP_NODE) + 8 bytes gives InstanceSize 8. Instance and Value are NULL when their
    // sizes are zero. The ValueSize left by the handler is its reported size.
    auto callHandler = [&](UCHAR* valueBuffer) {
        // The handler may rewrite the request it is given: each call gets it as sent.
        std::vector<UCHAR> copy(request);
        UCHAR* instance = copy.data() + route.headerSize;
        PCPROPERTY_REQUEST pcRequest = {};
        pcRequest.MajorTarget = lease.Miniport();
        pcRequest.MinorTarget = NULL;
        pcRequest.Node = route.node;
        pcRequest.PropertyItem = item;
        pcRequest.Verb = verb;
        pcRequest.InstanceSize = inputLength - route.headerSize;
        pcRequest.Instance = pcRequest.InstanceSize ? instance : NULL;
        pcRequest.ValueSize = valueLength;
        pcRequest.Value = valueLength ? valueBuffer : NULL;
        pcRequest.Irp = irp;
        NTSTATUS handled = item->Handler(&pcRequest);
        return ReplyRun{handled, pcRequest.ValueSize};
    };
    ReplyRun run{};
    // A SET handler reads a copy of the caller's value, and a size query has no value to check, so
    // both call the handler directly. GET and basic support go through CallCheckingReply, along
    // with a text naming the request.
    if (verb == KSPROPERTY_TYPE_SET || valueLength == 0) {
        if (valueLength) {
            memcpy(buffer.data(), value, valueLength);
        }
        run = callHandler(buffer.data());
    } else {
        auto what = [&] {
            // For example, "GET of <set name> id 5 on node 2". The node part appears only for
            // topology requests.
            std::string text = verb == KSPROPERTY_TYPE_GET ? "GET of " : "basic support of ";
            text += host::KsGuidName(property->Set) + " id " + std::to_string(property->Id);
            if (route.node != ULONG(-1)) {
                text += " on node " + std::to_string(route.node);
            }
            return text;
        };
        run = CallCheckingReply(what, buffer.data(), valueLength, callHandler);
    }
    NTSTATUS status = run.status;
    if (status == STATUS_PENDING) {
        // PortCls completes pended property requests itself; no handler of this
        // host may pend, so the request is refused rather than left hanging.
        return STATUS_NOT_SUPPORTED;
    }
    // For GET and basic support, min(reported, valueLength) bytes are copied back. Information is
    // the reported size, capped at valueLength when a buffer was given. So a handler reporting 16
    // into an 8-byte buffer with STATUS_BUFFER_OVERFLOW yields 8 bytes and Information 8, while a
    // zero-length query yields Information 16. Other failures leave Information at 0.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        ULONG reported = run.reported;
        ULONG written = reported < valueLength ? reported : valueLength;
        if (verb != KSPROPERTY_TYPE_SET && written) {
            memcpy(value, buffer.data(), written);
        }
        *information = valueLength && reported > valueLength ? valueLength : reported;
    }
    return status;
}

// KSPROPERTY_PIN_PHYSICALCONNECTION: the registered connection that ends at
// this pin, described from the other end (its filter's symbolic link and pin).
NTSTATUS CFilter::PhysicalConnection(const KSP_PIN* request, void* value, ULONG valueLength,
                                     ULONG_PTR* information) {
    std::u16string link;
    ULONG otherPin = 0;
    // FindPhysicalConnection supplies the other end's symbolic link and pin. With no registered
    // connection at this pin, the answer is STATUS_NOT_FOUND.
    if (!FindPhysicalConnection(m_port, request->PinId, &link, &otherPin)) {
        return STATUS_NOT_FOUND;
    }
    // The header up to SymbolicLinkName, plus the link and its terminator. A 10-character link
    // adds 22 bytes.
    ULONG size = ULONG(FIELD_OFFSET(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) +
                       (link.size() + 1) * sizeof(WCHAR));
    // A zero-length buffer is a size query and gets the full size with STATUS_BUFFER_OVERFLOW. Any
    // shorter non-zero buffer gets nothing.
    if (valueLength == 0) {
        *information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (valueLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::vector<UCHAR> answer(size);
    auto* connection = reinterpret_cast<KSPIN_PHYSICALCONNECTION*>(answer.data());
    connection->Size = size;
    connection->Pin = otherPin;
    memcpy(connection->SymbolicLinkName, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
    memcpy(value, answer.data(), size);
    *information = size;
    return STATUS_SUCCESS;
}

// Enables one KS event: finds its item (filter, pin or node table), checks the
// flags, records an entry and lets the item's handler add it to the port's list.
// PASSIVE_LEVEL. Notification by event object (KSEVENTF_EVENT_OBJECT, a KEVENT
// pointer, which our user mode can hand over since it shares the address space)
// or by event handle (KSEVENTF_EVENT_HANDLE); others: STATUS_NOT_SUPPORTED.
NTSTATUS CFilter::EnableEvent(PIRP irp, const void* input, ULONG inputLength,
                              PKSEVENTDATA eventData, ULONG eventDataLength) {
    PAGED_CODE();
    // The input must hold at least a KSEVENT; the request is then captured, as in Property.
    if (!input || inputLength < sizeof(KSEVENT)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::vector<UCHAR> request(static_cast<const UCHAR*>(input),
                               static_cast<const UCHAR*>(input) + inputLength);
    const auto* event = reinterpret_cast<const KSEVENT*>(request.data());
    ULONG verb = event->Flags & ~KSEVENT_TYPE_TOPOLOGY;
    MiniportLease lease;
    if (!m_port->AcquireMiniport(&lease)) {
        return STATUS_DEVICE_REMOVED;
    }
    const PCFILTER_DESCRIPTOR* descriptor = lease.Descriptor();
    const PCEVENT_ITEM* item = nullptr;
    ULONG node = ULONG(-1);
    ULONG pin = ULONG(-1);
    // Topology events look only in the node's table; the request must be a full KSE_NODE with the
    // node in range.
    if (event->Flags & KSEVENT_TYPE_TOPOLOGY) {
        if (inputLength < sizeof(KSE_NODE)) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        node = reinterpret_cast<const KSE_NODE*>(request.data())->NodeId;
        if (node >= descriptor->NodeCount || !descriptor->Nodes) {
            return STATUS_NOT_FOUND;
        }
        item = FindEventItem(NodeAt(descriptor, node)->AutomationTable, event->Set, event->Id);
    } else {
        // The filter table comes first, then the pin's table if the request is a KSE_PIN. The pin
        // id is kept only when the pin's table supplied the item, so filter-level entries keep
        // PinId ULONG(-1).
        item = FindEventItem(descriptor->AutomationTable, event->Set, event->Id);
        if (!item && inputLength >= sizeof(KSE_PIN)) {
            ULONG pinId = reinterpret_cast<const KSE_PIN*>(request.data())->PinId;
            if (pinId < descriptor->PinCount && descriptor->Pins) {
                item =
                    FindEventItem(PinAt(descriptor, pinId)->AutomationTable, event->Set, event->Id);
                pin = item ? pinId : pin;
            }
        }
    }
    if (!item || !item->Handler) {
        return STATUS_NOT_FOUND;
    }

    // Filled before the verb checks, so the basic-support path can call the handler with it.
    PCEVENT_REQUEST pcRequest = {};
    pcRequest.MajorTarget = lease.Miniport();
    pcRequest.MinorTarget = NULL;
    pcRequest.Node = node;
    pcRequest.EventItem = item;
    pcRequest.Irp = irp;
    // Set support succeeds as soon as a matching item with a handler exists, without calling the
    // handler.
    if (verb == KSEVENT_TYPE_SETSUPPORT) {
        return STATUS_SUCCESS;
    }
    if (verb == KSEVENT_TYPE_BASICSUPPORT) {
        // Basic support the item does not claim still succeeds, but the handler is not asked.
        if (!(item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT)) {
            return STATUS_SUCCESS;
        }
        pcRequest.Verb = PCEVENT_VERB_SUPPORT;
        return item->Handler(&pcRequest);
    }
    // Only enable and one-shot go on, and the item must carry the flag for that verb.
    if (verb != KSEVENT_TYPE_ENABLE && verb != KSEVENT_TYPE_ONESHOT) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG needed =
        verb == KSEVENT_TYPE_ONESHOT ? PCEVENT_ITEM_FLAG_ONESHOT : PCEVENT_ITEM_FLAG_ENABLE;
    if (!(item->Flags & needed)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The caller's KSEVENTDATA address is stored in the entry, and DisableEvent later finds the
    // entry by that address.
    if (!eventData || eventDataLength < sizeof(KSEVENTDATA)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }

    // Zeroed, so Event and EventReferenced stay null and false on paths that fail before setting
    // them; FreeEntry relies on that.
    auto* entry =
        static_cast<EventEntry*>(ExAllocatePoolZero(NonPagedPoolNx, sizeof(EventEntry), kEventTag));
    if (!entry) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    entry->Magic = kEventEntryMagic;
    entry->Port = m_port;
    entry->Item = item;
    entry->Set = event->Set;
    entry->Id = event->Id;
    // Flags records the enabling verb, enable or one-shot.
    entry->Flags = verb;
    entry->PinId = pin;
    entry->NodeId = node;
    entry->EventData = eventData;
    entry->NotificationType = eventData->NotificationType;
    NTSTATUS status = STATUS_SUCCESS;
    switch (eventData->NotificationType) {
    case KSEVENTF_EVENT_OBJECT:
        entry->Event = static_cast<PRKEVENT>(eventData->EventObject.Event);
        status = entry->Event ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        break;
    case KSEVENTF_EVENT_HANDLE: {
        PVOID object = nullptr;
        // Opens the handle with a user-mode access check for SYNCHRONIZE on an event object. The
        // reference taken belongs to the entry until FreeEntry drops it.
        status = ObReferenceObjectByHandle(eventData->EventHandle.Event, SYNCHRONIZE,
                                           *ExEventObjectType, UserMode, &object, NULL);
        if (NT_SUCCESS(status)) {
            entry->Event = static_cast<PRKEVENT>(object);
            entry->EventReferenced = TRUE;
        }
        break;
    }
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
    if (NT_SUCCESS(status)) {
        pcRequest.EventEntry = ToKsEventEntry(entry);
        pcRequest.Verb = PCEVENT_VERB_ADD;
        status = item->Handler(&pcRequest);
        // A pended add cannot be finished by this path, so it is turned into a failure and the
        // entry is torn down.
        if (status == STATUS_PENDING) {
            status = STATUS_NOT_SUPPORTED;
        }
    }
    // DisarmEvent runs on every failure, including failures before the handler ran, and then the
    // entry is freed.
    if (!NT_SUCCESS(status)) {
        m_port->DisarmEvent(entry);
        FreeEntry(entry);
        return status;
    }
    // An entry joins the filter's list only after the handler accepted it, so the disable paths
    // see only fully enabled entries.
    std::lock_guard<std::mutex> guard(m_eventsLock);
    InsertTailList(&m_events, &entry->FilterLink);
    return STATUS_SUCCESS;
}

// Disarms the entry so it can no longer fire, tells the item's handler, and
// frees it. PASSIVE_LEVEL.
void CFilter::Disable(EventEntry* entry, PIRP irp) {
    // Without a miniport lease, the handler's remove call is skipped but the entry is still freed.
    m_port->DisarmEvent(entry);
    MiniportLease lease;
    if (m_port->AcquireMiniport(&lease)) {
        PCEVENT_REQUEST pcRequest = {};
        pcRequest.MajorTarget = lease.Miniport();
        pcRequest.Node = entry->NodeId;
        pcRequest.EventItem = entry->Item;
        pcRequest.EventEntry = ToKsEventEntry(entry);
        pcRequest.Verb = PCEVENT_VERB_REMOVE;
        pcRequest.Irp = irp;
        entry->Item->Handler(&pcRequest);
    }
    FreeEntry(entry);
}

// Disables the event the client enabled with this KSEVENTDATA, or every event of
// the handle when no record is given. PASSIVE_LEVEL. STATUS_UNSUCCESSFUL when
// no event was enabled with that record.
NTSTATUS CFilter::DisableEvent(PIRP irp, PKSEVENTDATA eventData, ULONG eventDataLength) {
    PAGED_CODE();
    // A null record with zero length disables every event of the handle.
    if (!eventData && eventDataLength == 0) {
        DisableAllEvents(irp);
        return STATUS_SUCCESS;
    }
    // Otherwise a full KSEVENTDATA must be given.
    if (!eventData || eventDataLength < sizeof(KSEVENTDATA)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    EventEntry* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_eventsLock);
        // Matches by the record's address, not its contents. The entry is unlinked under the lock
        // but disabled after the lock is released, so the handler runs without m_eventsLock held.
        for (PLIST_ENTRY link = m_events.Flink; link != &m_events; link = link->Flink) {
            EventEntry* entry = CONTAINING_RECORD(link, EventEntry, FilterLink);
            if (entry->EventData == eventData) {
                RemoveEntryList(link);
                found = entry;
                break;
            }
        }
    }
    if (!found) {
        return STATUS_UNSUCCESSFUL;
    }
    Disable(found, irp);
    return STATUS_SUCCESS;
}

void CFilter::DisableAllEvents(PIRP irp) {
    // Takes one entry at a time under the lock and disables it unlocked. The loop ends only when
    // the list is found empty, so entries added meanwhile are disabled too.
    for (;;) {
        EventEntry* entry;
        {
            std::lock_guard<std::mutex> guard(m_eventsLock);
            if (IsListEmpty(&m_events)) {
                return;
            }
            entry = CONTAINING_RECORD(RemoveHeadList(&m_events), EventEntry, FilterLink);
        }
        Disable(entry, irp);
    }
}

} // namespace pcls
