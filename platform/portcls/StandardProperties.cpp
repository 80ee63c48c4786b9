// The KS properties PortCls answers for every filter from the miniport's filter
// description: KSPROPSETID_Pin (pin factories, their data ranges, interfaces,
// mediums, categories and names) and KSPROPSETID_Topology (categories, nodes,
// connections, node names). Names come from the MediaCategories registry key.
#include "PortClsPrivate.h"

namespace pcls {
namespace {

// Key path prefix; ReadCategoryName appends the GUID string, so the trailing backslash is what
// makes that GUID the name of a subkey.
constexpr char16_t kMediaCategories[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";

// A fixed-size answer under KS's size rules: a zero-length buffer asks for the
// size (STATUS_BUFFER_OVERFLOW), a short one is STATUS_BUFFER_TOO_SMALL.
NTSTATUS Answer(const void* data, ULONG size, void* value, ULONG valueLength,
                ULONG_PTR* information) {
    // A zero-length buffer is a size query. For example, KSPIN_CINSTANCES is two ULONGs, so a
    // caller passing 0 gets information 8 and STATUS_BUFFER_OVERFLOW, then retries with 8 bytes.
    if (valueLength == 0) {
        *information = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    // Nothing is copied partially, and information is left untouched on this path.
    if (valueLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(value, data, size);
    *information = size;
    return STATUS_SUCCESS;
}

NTSTATUS AnswerUlong(ULONG data, void* value, ULONG valueLength, ULONG_PTR* information) {
    // The value is copied from the parameter's own address, which lives until Answer returns.
    return Answer(&data, sizeof(data), value, valueLength, information);
}

// A KSMULTIPLE_ITEM answer: a zero-length buffer asks for the size, a ULONG
// buffer receives the size alone, anything shorter than the whole list is
// STATUS_BUFFER_TOO_SMALL.
class MultipleItem {
public:
    // The header's Size is written only in Answer, after every Add. Count is fixed here and is not
    // checked against the number of Add calls.
    explicit MultipleItem(ULONG count) : m_bytes(sizeof(KSMULTIPLE_ITEM)) {
        KSMULTIPLE_ITEM header = {0, count};
        memcpy(m_bytes.data(), &header, sizeof(header));
    }
    // Each item is followed by zero padding up to the next multiple of alignment. For example, an
    // 8-byte header plus a 20-byte range at alignment 8 gives 28 bytes, which is padded to 32. An
    // alignment of 1 adds no padding.
    void Add(const void* data, ULONG size, ULONG alignment = 1) {
        const UCHAR* bytes = static_cast<const UCHAR*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
        while (m_bytes.size() % alignment) {
            m_bytes.push_back(0);
        }
    }
    NTSTATUS Answer(void* value, ULONG valueLength, ULONG_PTR* information) {
        // Size counts the header, every item and all padding. It is rewritten into the header on
        // each call, so Adds made before a call are reflected.
        ULONG size = ULONG(m_bytes.size());
        memcpy(m_bytes.data(), &size, sizeof(size));
        if (valueLength == 0) {
            *information = size;
            return STATUS_BUFFER_OVERFLOW;
        }
        // A buffer of exactly one ULONG receives only the total size, so a client can learn the
        // size without a zero-length probe.
        if (valueLength == sizeof(ULONG)) {
            memcpy(value, &size, sizeof(size));
            *information = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        // A buffer of some other length shorter than the whole list gets STATUS_BUFFER_TOO_SMALL
        // and information stays unset.
        if (valueLength < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(value, m_bytes.data(), size);
        *information = size;
        return STATUS_SUCCESS;
    }

private:
    std::vector<UCHAR> m_bytes;
};

// Basic support of a property PortCls answers itself: read-only, no type.
NTSTATUS ReadOnlyBasicSupport(void* value, ULONG valueLength, ULONG_PTR* information) {
    // The only access flags reported are GET and basic support, so clients see the property as
    // read-only.
    ULONG access = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    // With room for a full KSPROPERTY_DESCRIPTION, one is returned with no members list after it,
    // so DescriptionSize is just the struct and MembersListCount stays zero from
    // value-initialization.
    if (valueLength >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description = {};
        description.AccessFlags = access;
        description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.PropTypeSet.Id = VT_ILLEGAL;
        memcpy(value, &description, sizeof(description));
        *information = sizeof(description);
        return STATUS_SUCCESS;
    }
    // A smaller buffer falls back to the flags as one ULONG under Answer's rules: a length of 0
    // reports size 4, and a length of 1 to 3 is too small.
    return AnswerUlong(access, value, valueLength, information);
}

// The "Name" value of MediaCategories\{guid}, without its terminator.
// PASSIVE_LEVEL. STATUS_NOT_FOUND when the category has no name.
NTSTATUS ReadCategoryName(const GUID& guid, std::u16string* name) {
    UNICODE_STRING guidString = {0, 0, NULL};
    // RtlStringFromGUID allocates the braced string. It is freed once it has been copied into
    // path.
    NTSTATUS status = RtlStringFromGUID(guid, &guidString);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string path = kMediaCategories;
    path += ToU16(&guidString);
    RtlFreeUnicodeString(&guidString);

    UNICODE_STRING keyName;
    // Length is in bytes and does not include a terminator. path is a local, so the buffer
    // outlives the ZwOpenKey call.
    keyName.Length = USHORT(path.size() * sizeof(WCHAR));
    keyName.MaximumLength = keyName.Length;
    keyName.Buffer = reinterpret_cast<PWCH>(path.data());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               NULL, NULL);
    HANDLE key = NULL;
    status = ZwOpenKey(&key, KEY_READ, &attributes);
    // Every open failure becomes STATUS_NOT_FOUND, so callers cannot tell a missing key from any
    // other error.
    if (!NT_SUCCESS(status)) {
        return STATUS_NOT_FOUND;
    }
    std::u16string valueName = u"Name";
    UNICODE_STRING valueString;
    valueString.Length = USHORT(valueName.size() * sizeof(WCHAR));
    valueString.MaximumLength = valueString.Length;
    valueString.Buffer = reinterpret_cast<PWCH>(valueName.data());
    ULONG needed = 0;
    // The first query passes no buffer, only to learn the size. The buffer is sized from needed,
    // or to the bare struct when needed stays 0.
    status = ZwQueryValueKey(key, &valueString, KeyValuePartialInformation, NULL, 0, &needed);
    std::vector<UCHAR> buffer(needed ? needed : sizeof(KEY_VALUE_PARTIAL_INFORMATION));
    // The query is repeated only when the first said the buffer was short. Any other failure, such
    // as a missing value, goes straight to the status check below.
    if (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW) {
        status = ZwQueryValueKey(key, &valueString, KeyValuePartialInformation, buffer.data(),
                                 ULONG(buffer.size()), &needed);
    }
    // The key is closed before the status is tested, so both the success and failure paths release
    // it.
    ZwClose(key);
    if (!NT_SUCCESS(status)) {
        return STATUS_NOT_FOUND;
    }
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
    // Only string types are accepted; a Name of any other type counts as no name.
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) {
        return STATUS_NOT_FOUND;
    }
    // DataLength is in bytes and becomes a WCHAR count. Trailing NULs are then stripped; for
    // example, "Mic\0" stored in 8 bytes gives 4 chars, which becomes "Mic".
    name->assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / sizeof(WCHAR));
    while (!name->empty() && name->back() == u'\0') {
        name->pop_back();
    }
    return STATUS_SUCCESS;
}

NTSTATUS AnswerName(const GUID* guid, void* value, ULONG valueLength, ULONG_PTR* information) {
    std::u16string name;
    // A null GUID, meaning neither a name nor a fallback was given, is answered as
    // STATUS_NOT_FOUND.
    NTSTATUS status = guid ? ReadCategoryName(*guid, &name) : STATUS_NOT_FOUND;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The size includes the terminator that c_str supplies. For example, "Mic" gives (3+1)*2 = 8
    // bytes.
    return Answer(name.c_str(), ULONG((name.size() + 1) * sizeof(WCHAR)), value, valueLength,
                  information);
}

template <class Item> const Item* ItemAt(const Item* items, ULONG itemSize, ULONG index) {
    // The stride comes from the descriptor's size field, and 0 means sizeof(Item). For example,
    // PinSize 0x40 and index 2 give byte offset 0x80. The SIZE_T cast keeps the product from
    // wrapping in 32 bits.
    ULONG stride = itemSize ? itemSize : ULONG(sizeof(Item));
    return reinterpret_cast<const Item*>(reinterpret_cast<const UCHAR*>(items) +
                                         SIZE_T(stride) * index);
}

// The attribute list that follows a range flagged KSDATARANGE_ATTRIBUTES in a pin's
// range array, as the platform lays it out (KSATTRIBUTE_LIST).
struct RangeAttributeList {
    // The fields mirror KSATTRIBUTE_LIST so that an array entry can be reinterpreted as this
    // struct.
    ULONG Count;
    PKSATTRIBUTE* Attributes;
};

// A pin's ranges as KS answers them: each range, and after a range flagged
// KSDATARANGE_ATTRIBUTES its attribute list (the next entry of the array, which is
// not a range) as a KSMULTIPLE_ITEM of its attributes. Count says how many ranges.
NTSTATUS AnswerDataRanges(ULONG count, const PKSDATARANGE* ranges, void* value, ULONG valueLength,
                          ULONG_PTR* information) {
    // Attribute-list entries are skipped so that only ranges are counted. For example, count 3
    // with ranges[0] flagged, ranges[1] its list and ranges[2] plain gives rangeCount 2, the Count
    // of the outer KSMULTIPLE_ITEM.
    ULONG rangeCount = 0;
    for (ULONG i = 0; i < count; ++i, ++rangeCount) {
        if (ranges[i]->Flags & KSDATARANGE_ATTRIBUTES) {
            ++i;
        }
    }
    MultipleItem list(rangeCount);
    for (ULONG i = 0; i < count; ++i) {
        // Each range is copied by its own FormatSize and padded to 8 bytes.
        list.Add(ranges[i], ranges[i]->FormatSize, 8);
        if (!(ranges[i]->Flags & KSDATARANGE_ATTRIBUTES)) {
            continue;
        }
        const auto* attributes =
            i + 1 < count ? reinterpret_cast<const RangeAttributeList*>(ranges[++i]) : nullptr;
        std::vector<UCHAR> items(sizeof(KSMULTIPLE_ITEM));
        ULONG itemCount = attributes ? attributes->Count : 0;
        for (ULONG a = 0; a < itemCount; ++a) {
            const KSATTRIBUTE* attribute = attributes->Attributes[a];
            const auto* bytes = reinterpret_cast<const UCHAR*>(attribute);
            items.insert(items.end(), bytes, bytes + attribute->Size);
            // Each attribute is rounded up to 8 bytes, so 8+20 = 28 becomes 32.
            items.resize((items.size() + 7) & ~size_t(7), 0);
        }
        // The nested header's Size includes the header itself, matching the outer list's layout.
        KSMULTIPLE_ITEM header = {ULONG(items.size()), itemCount};
        memcpy(items.data(), &header, sizeof(header));
        list.Add(items.data(), ULONG(items.size()), 8);
    }
    return list.Answer(value, valueLength, information);
}

// Pins without interfaces or mediums of their own offer the standard ones.
NTSTATUS AnswerIdentifiers(ULONG count, const KSIDENTIFIER* identifiers, const GUID& defaultSet,
                           void* value, ULONG valueLength, ULONG_PTR* information) {
    // The default identifier belongs to the given set, with Id and Flags left zero by
    // value-initialization.
    if (count == 0 || !identifiers) {
        KSIDENTIFIER standard = {};
        standard.Set = defaultSet;
        MultipleItem list(1);
        list.Add(&standard, sizeof(standard));
        return list.Answer(value, valueLength, information);
    }
    MultipleItem list(count);
    for (ULONG i = 0; i < count; ++i) {
        list.Add(&identifiers[i], sizeof(KSIDENTIFIER));
    }
    return list.Answer(value, valueLength, information);
}

NTSTATUS PinProperty(CPortBase* port, const PCFILTER_DESCRIPTOR* descriptor,
                     const KSPROPERTY* property, ULONG inputLength, void* value, ULONG valueLength,
                     ULONG_PTR* information) {
    // The pin-factory count needs no pin id, so it is answered before the request is required to
    // be a KSP_PIN.
    if (property->Id == KSPROPERTY_PIN_CTYPES) {
        return AnswerUlong(descriptor->PinCount, value, valueLength, information);
    }
    // Every other pin property names a pin, so the input must hold a full KSP_PIN.
    if (inputLength < sizeof(KSP_PIN)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG pinId = reinterpret_cast<const KSP_PIN*>(property)->PinId;
    // Both an out-of-range pin id and a descriptor without a pin array are rejected before ItemAt
    // reads memory.
    if (pinId >= descriptor->PinCount || !descriptor->Pins) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR* pin = ItemAt(descriptor->Pins, descriptor->PinSize, pinId);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    switch (property->Id) {
    case KSPROPERTY_PIN_CINSTANCES: {
        // The possible count comes from the descriptor and the current count from the port's open
        // pins of this factory. The global variant below reuses the same current count.
        KSPIN_CINSTANCES instances = {pin->MaxFilterInstanceCount, port->PinInstanceCount(pinId)};
        return Answer(&instances, sizeof(instances), value, valueLength, information);
    }
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES instances = {pin->MaxGlobalInstanceCount, port->PinInstanceCount(pinId)};
        return Answer(&instances, sizeof(instances), value, valueLength, information);
    }
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return AnswerUlong(pin->MinFilterInstanceCount, value, valueLength, information);
    case KSPROPERTY_PIN_DATAFLOW:
        return AnswerUlong(ULONG(ks.DataFlow), value, valueLength, information);
    case KSPROPERTY_PIN_COMMUNICATION:
        return AnswerUlong(ULONG(ks.Communication), value, valueLength, information);
    case KSPROPERTY_PIN_DATARANGES:
        return AnswerDataRanges(ks.DataRangesCount, ks.DataRanges, value, valueLength, information);
    case KSPROPERTY_PIN_CONSTRAINEDDATARANGES:
        // A pin without constrained ranges answers with its ordinary data ranges.
        if (ks.ConstrainedDataRangesCount && ks.ConstrainedDataRanges) {
            return AnswerDataRanges(ks.ConstrainedDataRangesCount, ks.ConstrainedDataRanges, value,
                                    valueLength, information);
        }
        return AnswerDataRanges(ks.DataRangesCount, ks.DataRanges, value, valueLength, information);
    case KSPROPERTY_PIN_INTERFACES:
        return AnswerIdentifiers(ks.InterfacesCount, ks.Interfaces, KSINTERFACESETID_Standard,
                                 value, valueLength, information);
    case KSPROPERTY_PIN_MEDIUMS:
        return AnswerIdentifiers(ks.MediumsCount, ks.Mediums, KSMEDIUMSETID_Standard, value,
                                 valueLength, information);
    case KSPROPERTY_PIN_CATEGORY:
        if (!ks.Category) {
            return STATUS_NOT_FOUND;
        }
        return Answer(ks.Category, sizeof(GUID), value, valueLength, information);
    case KSPROPERTY_PIN_NAME:
        // Without its own name, a pin is named after its category. Both are looked up under
        // MediaCategories.
        return AnswerName(ks.Name ? ks.Name : ks.Category, value, valueLength, information);
    default:
        return STATUS_NOT_FOUND;
    }
}

NTSTATUS TopologyProperty(const PCFILTER_DESCRIPTOR* descriptor, const KSPROPERTY* property,
                          ULONG inputLength, void* value, ULONG valueLength,
                          ULONG_PTR* information) {
    // These topology properties describe the whole filter and need no node id, except NAME.
    switch (property->Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES: {
        MultipleItem list(descriptor->CategoryCount);
        for (ULONG i = 0; i < descriptor->CategoryCount; ++i) {
            list.Add(&descriptor->Categories[i], sizeof(GUID));
        }
        return list.Answer(value, valueLength, information);
    }
    case KSPROPERTY_TOPOLOGY_NODES: {
        MultipleItem list(descriptor->NodeCount);
        for (ULONG i = 0; i < descriptor->NodeCount; ++i) {
            const PCNODE_DESCRIPTOR* node = ItemAt(descriptor->Nodes, descriptor->NodeSize, i);
            // A node without a type still gets an entry, so an entry's position in the list stays
            // its node id.
            GUID type = node->Type ? *node->Type : GUID{};
            list.Add(&type, sizeof(GUID));
        }
        return list.Answer(value, valueLength, information);
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS: {
        MultipleItem list(descriptor->ConnectionCount);
        for (ULONG i = 0; i < descriptor->ConnectionCount; ++i) {
            // Connections are indexed as a plain array, unlike pins and nodes, which use the
            // descriptor's stride.
            const PCCONNECTION_DESCRIPTOR& connection = descriptor->Connections[i];
            KSTOPOLOGY_CONNECTION ks = {connection.FromNode, connection.FromNodePin,
                                        connection.ToNode, connection.ToNodePin};
            list.Add(&ks, sizeof(ks));
        }
        return list.Answer(value, valueLength, information);
    }
    case KSPROPERTY_TOPOLOGY_NAME: {
        // NAME needs a node id, so the input must hold a full KSP_NODE.
        if (inputLength < sizeof(KSP_NODE)) {
            return STATUS_INVALID_BUFFER_SIZE;
        }
        ULONG nodeId = reinterpret_cast<const KSP_NODE*>(property)->NodeId;
        if (nodeId >= descriptor->NodeCount) {
            return STATUS_INVALID_PARAMETER;
        }
        const PCNODE_DESCRIPTOR* node = ItemAt(descriptor->Nodes, descriptor->NodeSize, nodeId);
        // Without its own name, a node is named after its type GUID.
        return AnswerName(node->Name ? node->Name : node->Type, value, valueLength, information);
    }
    default:
        return STATUS_NOT_FOUND;
    }
}

bool IsPinPropertyOfPortCls(ULONG id) {
    // Any pin property id not listed here returns false, so StandardProperty leaves it unhandled.
    switch (id) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_CTYPES:
    case KSPROPERTY_PIN_DATAFLOW:
    case KSPROPERTY_PIN_DATARANGES:
    case KSPROPERTY_PIN_INTERFACES:
    case KSPROPERTY_PIN_MEDIUMS:
    case KSPROPERTY_PIN_COMMUNICATION:
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
    case KSPROPERTY_PIN_CATEGORY:
    case KSPROPERTY_PIN_NAME:
    case KSPROPERTY_PIN_CONSTRAINEDDATARANGES:
        return true;
    default:
        return false;
    }
}

} // namespace

// Answers KSPROPSETID_Pin and KSPROPSETID_Topology requests (GET and basic
// support; they are read-only). PASSIVE_LEVEL.
NTSTATUS StandardProperty(CPortBase* port, const PCFILTER_DESCRIPTOR* descriptor,
                          const KSPROPERTY* property, ULONG inputLength, void* value,
                          ULONG valueLength, ULONG_PTR* information, bool* handled) {
    // Each request belongs to at most one of these sets, which decides whether PinProperty or
    // TopologyProperty answers it.
    bool pinSet = IsEqualGUID(property->Set, KSPROPSETID_Pin);
    bool topologySet = IsEqualGUID(property->Set, KSPROPSETID_Topology);
    *handled = (pinSet && IsPinPropertyOfPortCls(property->Id)) ||
               (topologySet && property->Id <= KSPROPERTY_TOPOLOGY_NAME);
    // Topology ids up to KSPROPERTY_TOPOLOGY_NAME are handled. When a request is not handled, a
    // SETSUPPORT query on the pin set is still claimed with success, so any pin property id passes
    // that query.
    if (!*handled) {
        *handled = pinSet && (property->Flags & KSPROPERTY_TYPE_SETSUPPORT);
        return STATUS_SUCCESS;
    }
    // The topology flag is stripped so that a request addressed to a node still matches a verb
    // exactly; for example, GET|TOPOLOGY becomes GET.
    ULONG verb = property->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    // SETSUPPORT succeeds for every handled id without writing anything.
    if (verb == KSPROPERTY_TYPE_SETSUPPORT) {
        return STATUS_SUCCESS;
    }
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        return ReadOnlyBasicSupport(value, valueLength, information);
    }
    // Any other verb, including SET or a mix of flags, is rejected because these properties are
    // read-only.
    if (verb != KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A handled request belongs to exactly one of the two sets, so anything that is not the pin
    // set goes to the topology handler.
    if (pinSet) {
        return PinProperty(port, descriptor, property, inputLength, value, valueLength,
                           information);
    }
    return TopologyProperty(descriptor, property, inputLength, value, valueLength, information);
}

} // namespace pcls
