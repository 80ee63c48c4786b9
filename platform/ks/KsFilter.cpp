// An open kernel-streaming filter: properties, pins, topology, audio controls, events.
#include "ks/host/KsFilter.h"

#include "ks/host/KsEvent.h"
#include "ks/host/KsNames.h"

#include "kernel/host/HostIo.h"

namespace host {

namespace {

// No answer the client reads is larger; a driver that claims more is wrong.
constexpr ULONG kMaxReplySize = 1u << 20;

// Probe sizes for a driver that says "too small" without saying how large.
constexpr ULONG kProbeSizes[] = {4096, 65536};

// Drivers report "too small" with either status, so both count as a request for a larger buffer.
bool AsksForMore(const KsIoStatus& io) {
    return io.status == STATUS_BUFFER_OVERFLOW || io.status == STATUS_BUFFER_TOO_SMALL;
}

// KSNODEPROPERTY_AUDIO_CHANNEL's instance part: the channel and a reserved ULONG.
std::vector<uint8_t> ChannelInstance(LONG channel) {
    // Two 32-bit fields, channel then reserved zero; BytesOf turns them into the raw instance
    // bytes that follow the KSPROPERTY.
    struct {
        LONG Channel;
        ULONG Reserved;
    } instance{channel, 0};
    return BytesOf(instance);
}

} // namespace

KsFilter::KsFilter(std::shared_ptr<KsTransport> transport, std::string name)
    : m_transport(std::move(transport)), m_name(std::move(name)) {}

KsFilter::~KsFilter() = default;

// The request goes in as the input buffer and the value buffer as the output, the layout
// IOCTL_KS_PROPERTY uses.
KsIoStatus KsFilter::SendProperty(std::vector<uint8_t>& request, void* value, ULONG valueSize) {
    return m_transport->DeviceIoControl(IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
                                        value, valueSize);
}

// The reply keeps the first `information` bytes of the value buffer, capped at its size. For
// example, an 8-byte buffer with information 4 keeps 4 bytes, and with information 16 keeps all 8.
// Bytes are copied whatever the status.
KsReply KsFilter::Property(ULONG flags, const GUID& set, ULONG id, KsTarget target,
                           std::span<const uint8_t> instance, std::span<uint8_t> value) {
    std::vector<uint8_t> request = BuildPropertyRequest(set, id, flags, target, instance);
    KsIoStatus io =
        SendProperty(request, value.empty() ? nullptr : value.data(), ULONG(value.size()));
    KsReply reply;
    reply.status = io.status;
    // A driver may report more than the buffer held, as it does with an overflow, so the count is
    // clamped.
    size_t returned = std::min<size_t>(io.information, value.size());
    reply.bytes.assign(value.begin(), value.begin() + returned);
    return reply;
}

KsReply KsFilter::Get(const GUID& set, ULONG id, KsTarget target, std::span<const uint8_t> instance,
                      ULONG size) {
    // A fixed-size get, with the buffer zero-filled before the driver writes into it.
    std::vector<uint8_t> value(size);
    return Property(KSPROPERTY_TYPE_GET, set, id, target, instance, value);
}

// Probes with no buffer first. If the driver names a size, one get at that size follows. If it
// does not ask for more, its status comes back with no bytes, so a property that succeeds on an
// empty buffer yields nothing. If it asks for more without a size, the probe sizes are tried.
KsReply KsFilter::Get(const GUID& set, ULONG id, KsTarget target,
                      std::span<const uint8_t> instance) {
    std::vector<uint8_t> request =
        BuildPropertyRequest(set, id, KSPROPERTY_TYPE_GET, target, instance);
    KsIoStatus probe = SendProperty(request, nullptr, 0);
    // For example, a probe answered with STATUS_BUFFER_OVERFLOW and information 24 is followed by
    // one 24-byte get.
    if (AsksForMore(probe) && probe.information > 0) {
        // A claimed size over 1 MiB is refused without a second call.
        if (probe.information > kMaxReplySize) {
            return {STATUS_INVALID_BUFFER_SIZE, {}};
        }
        return Get(set, id, target, instance, probe.information);
    }
    if (!AsksForMore(probe)) {
        return {probe.status, {}};
    }
    KsReply reply{probe.status, {}};
    // Tries 4096 and then 65536 bytes, stopping at the first answer that is not "too small". If
    // both are too small, the 65536-byte reply is returned.
    for (ULONG size : kProbeSizes) {
        reply = Get(set, id, target, instance, size);
        if (reply.status != STATUS_BUFFER_TOO_SMALL && reply.status != STATUS_BUFFER_OVERFLOW) {
            break;
        }
    }
    return reply;
}

KsReply KsFilter::Set(const GUID& set, ULONG id, KsTarget target, std::span<const uint8_t> value,
                      std::span<const uint8_t> instance) {
    // A set carries its value in the output buffer, as KS defines it.
    std::vector<uint8_t> buffer(value.begin(), value.end());
    KsReply reply = Property(KSPROPERTY_TYPE_SET, set, id, target, instance, buffer);
    return reply;
}

// Asks first for the bare description. When its DescriptionSize says more follows, such as member
// lists, it asks again with a buffer of that size. For example, DescriptionSize 48 leads to a
// second call with 48 bytes.
KsReply KsFilter::BasicSupport(const GUID& set, ULONG id, KsTarget target,
                               std::span<const uint8_t> instance) {
    std::vector<uint8_t> value(sizeof(KSPROPERTY_DESCRIPTION));
    KsReply reply = Property(KSPROPERTY_TYPE_BASICSUPPORT, set, id, target, instance, value);
    KSPROPERTY_DESCRIPTION description;
    // The first reply is returned unchanged when it failed, is too short to read, or carries
    // nothing past the header.
    if (!reply.ok() || !ReadValue(std::span<const uint8_t>(reply.bytes), &description) ||
        description.DescriptionSize <= sizeof(KSPROPERTY_DESCRIPTION)) {
        return reply;
    }
    // Above 1 MiB the larger answer is not fetched.
    if (description.DescriptionSize > kMaxReplySize) {
        return {STATUS_INVALID_BUFFER_SIZE, {}};
    }
    value.assign(description.DescriptionSize, 0);
    return Property(KSPROPERTY_TYPE_BASICSUPPORT, set, id, target, instance, value);
}

// Reads the BASICSUPPORT layout: the description, then the first members header, then MembersCount
// stepping ranges. Only the first members list is read.
KsResult<KsLongRanges> KsFilter::LongRanges(const GUID& set, ULONG id, KsTarget target,
                                            std::span<const uint8_t> instance) {
    KsReply reply = BasicSupport(set, id, target, instance);
    KsResult<KsLongRanges> result{reply.status, {}};
    if (!result.ok()) {
        return result;
    }
    std::span<const uint8_t> bytes(reply.bytes);
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER members;
    // ReadValue succeeding for both headers means the subtraction cannot wrap. Each member must be
    // exactly one stepping range, and the rest of the reply must hold MembersCount of them; three
    // members need three whole ranges after the headers.
    if (!ReadValue(bytes, &description) ||
        !ReadValue(bytes.subspan(sizeof(description)), &members) ||
        description.MembersListCount < 1 ||
        members.MembersSize != sizeof(KSPROPERTY_STEPPING_LONG) ||
        (bytes.size() - sizeof(description) - sizeof(members)) / sizeof(KSPROPERTY_STEPPING_LONG) <
            members.MembersCount) {
        result.status = STATUS_INVALID_BUFFER_SIZE;
        return result;
    }
    result.value.accessFlags = description.AccessFlags;
    result.value.membersFlags = members.MembersFlags;
    result.value.flags = members.Flags;
    result.value.ranges.resize(members.MembersCount);
    // The ranges are copied in one block straight after the two headers, their size already
    // checked above.
    std::memcpy(result.value.ranges.data(), bytes.data() + sizeof(description) + sizeof(members),
                members.MembersCount * sizeof(KSPROPERTY_STEPPING_LONG));
    return result;
}

// The size-discovering Get runs first. When the reply holds only a KSMULTIPLE_ITEM header whose
// Size exceeds what came back, the property is fetched again at that Size, which must stay at most
// 1 MiB.
KsReply KsFilter::GetMultipleItem(const GUID& set, ULONG id, KsTarget target,
                                  std::span<const uint8_t> instance) {
    KsReply reply = Get(set, id, target, instance);
    KSMULTIPLE_ITEM header;
    // A driver that answered a short buffer with the header alone says the size there.
    if (reply.ok() && ReadValue(std::span<const uint8_t>(reply.bytes), &header) &&
        header.Size > reply.bytes.size() && header.Size <= kMaxReplySize) {
        reply = Get(set, id, target, instance, header.Size);
    }
    return reply;
}

// The whole reply is handed to Utf16ToUtf8; on failure the string stays empty and the status is
// returned.
KsResult<std::string> KsFilter::GetString(const GUID& set, ULONG id, KsTarget target) {
    KsReply reply = Get(set, id, target);
    KsResult<std::string> result{reply.status, {}};
    if (result.ok()) {
        result.value = Utf16ToUtf8(reply.bytes.data(), reply.bytes.size());
    }
    return result;
}

// ---------------------------------------------------------------- pins

KsResult<ULONG> KsFilter::PinCount() {
    // A filter-level count; Describe queries pins 0 through count-1.
    return GetValue<ULONG>(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES);
}

KsResult<KSPIN_DATAFLOW> KsFilter::PinDataFlow(ULONG pin) {
    // Targeted at the pin, like every pin query below.
    return GetValue<KSPIN_DATAFLOW>(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KsTarget::Pin(pin));
}

KsResult<KSPIN_COMMUNICATION> KsFilter::PinCommunication(ULONG pin) {
    return GetValue<KSPIN_COMMUNICATION>(KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION,
                                         KsTarget::Pin(pin));
}

KsResult<GUID> KsFilter::PinCategory(ULONG pin) {
    return GetValue<GUID>(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, KsTarget::Pin(pin));
}

KsResult<std::string> KsFilter::PinName(ULONG pin) {
    return GetString(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KsTarget::Pin(pin));
}

// The ranges come as a multiple-item reply that ParseDataRanges splits. A failed get returns its
// status with no ranges.
KsResult<std::vector<KsDataRange>> KsFilter::PinDataRanges(ULONG pin) {
    KsReply reply =
        GetMultipleItem(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KsTarget::Pin(pin), {});
    if (!reply.ok()) {
        return {reply.status, {}};
    }
    return ParseDataRanges(reply.bytes);
}

KsResult<std::vector<KSIDENTIFIER>> KsFilter::PinInterfaces(ULONG pin) {
    return GetList<KSIDENTIFIER>(KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, KsTarget::Pin(pin));
}

KsResult<std::vector<KSIDENTIFIER>> KsFilter::PinMediums(ULONG pin) {
    return GetList<KSIDENTIFIER>(KSPROPSETID_Pin, KSPROPERTY_PIN_MEDIUMS, KsTarget::Pin(pin));
}

KsResult<KSPIN_CINSTANCES> KsFilter::PinInstances(ULONG pin) {
    return GetValue<KSPIN_CINSTANCES>(KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES,
                                      KsTarget::Pin(pin));
}

// The reply is the fixed fields up to SymbolicLinkName, followed by the UTF-16 link name, which
// runs to header.Size as far as the reply reaches.
KsResult<KsPhysicalConnection> KsFilter::PinPhysicalConnection(ULONG pin) {
    KsReply reply = Get(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, KsTarget::Pin(pin));
    KsResult<KsPhysicalConnection> result{reply.status, {}};
    if (!result.ok()) {
        return result;
    }
    constexpr size_t kHeader = offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName);
    KSPIN_PHYSICALCONNECTION header;
    // Too short for the fixed fields, so the reply cannot be read.
    if (reply.bytes.size() < kHeader) {
        result.status = STATUS_INVALID_BUFFER_SIZE;
        return result;
    }
    std::memcpy(&header, reply.bytes.data(), kHeader);
    // For example, Size 40 with only 32 bytes returned reads the name from the 32 bytes held. A
    // Size below the header is refused.
    size_t end = std::min<size_t>(header.Size, reply.bytes.size());
    if (end < kHeader) {
        result.status = STATUS_INVALID_BUFFER_SIZE;
        return result;
    }
    result.value.pin = header.Pin;
    result.value.symbolicLink = Utf16ToUtf8(reply.bytes.data() + kHeader, end - kHeader);
    // filterName is filled only when the link matches a known device interface; Dump prints it in
    // place of the link.
    if (auto other = FindDeviceInterface(result.value.symbolicLink)) {
        result.value.filterName = other->referenceString;
    }
    return result;
}

// Data flow, communication and data ranges are required; all three are queried, then the first
// failure in that order is returned. Every later query is optional, and its failure only leaves
// that field empty.
KsResult<KsPinInfo> KsFilter::Pin(ULONG pin) {
    KsResult<KsPinInfo> result{STATUS_SUCCESS, {}};
    KsPinInfo& info = result.value;
    info.id = pin;
    auto dataFlow = PinDataFlow(pin);
    auto communication = PinCommunication(pin);
    auto ranges = PinDataRanges(pin);
    for (NTSTATUS status : {dataFlow.status, communication.status, ranges.status}) {
        if (!NT_SUCCESS(status)) {
            result.status = status;
            return result;
        }
    }
    info.dataFlow = dataFlow.value;
    info.communication = communication.value;
    info.dataRanges = std::move(ranges.value);
    if (auto category = PinCategory(pin); category.ok()) {
        info.category = category.value;
    }
    if (auto name = PinName(pin); name.ok()) {
        info.name = name.value;
    }
    if (auto interfaces = PinInterfaces(pin); interfaces.ok()) {
        info.interfaces = std::move(interfaces.value);
    }
    if (auto mediums = PinMediums(pin); mediums.ok()) {
        info.mediums = std::move(mediums.value);
    }
    if (auto instances = PinInstances(pin); instances.ok()) {
        info.instances = instances.value;
    }
    if (auto physical = PinPhysicalConnection(pin); physical.ok()) {
        info.physicalConnection = std::move(physical.value);
    }
    return result;
}

// ---------------------------------------------------------------- topology

KsResult<std::vector<GUID>> KsFilter::TopologyCategories() {
    // All three topology lists are read as GetList lists.
    return GetList<GUID>(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES);
}

KsResult<std::vector<GUID>> KsFilter::Nodes() {
    return GetList<GUID>(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES);
}

KsResult<std::vector<KSTOPOLOGY_CONNECTION>> KsFilter::Connections() {
    return GetList<KSTOPOLOGY_CONNECTION>(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS);
}

KsResult<std::string> KsFilter::NodeName(ULONG node) {
    // KSPROPERTY_TOPOLOGY_NAME is a filter property that takes a KSP_NODE; it is
    // not routed to the node, so it carries no KSPROPERTY_TYPE_TOPOLOGY flag.
    struct {
        // Node id, then a reserved zero, as the part of the KSP_NODE after its KSPROPERTY.
        ULONG NodeId;
        ULONG Reserved;
    } instance{node, 0};
    KsReply reply =
        Get(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NAME, KsTarget::Filter(), BytesOf(instance));
    KsResult<std::string> result{reply.status, {}};
    if (result.ok()) {
        result.value = Utf16ToUtf8(reply.bytes.data(), reply.bytes.size());
    }
    return result;
}

// Categories, nodes and connections are required, with the first failure returned. Node names are
// optional: nodeNames gets one entry for each node, nullopt where the name query failed.
KsResult<KsTopology> KsFilter::Topology() {
    KsResult<KsTopology> result{STATUS_SUCCESS, {}};
    auto categories = TopologyCategories();
    auto nodes = Nodes();
    auto connections = Connections();
    for (NTSTATUS status : {categories.status, nodes.status, connections.status}) {
        if (!NT_SUCCESS(status)) {
            result.status = status;
            return result;
        }
    }
    result.value.categories = std::move(categories.value);
    result.value.nodes = std::move(nodes.value);
    result.value.connections = std::move(connections.value);
    for (ULONG node = 0; node < result.value.nodes.size(); ++node) {
        auto name = NodeName(node);
        result.value.nodeNames.push_back(name.ok() ? std::optional(name.value) : std::nullopt);
    }
    return result;
}

// Stops at the first pin that fails, returning that status with the pins gathered so far.
// Otherwise the topology's status becomes the result's, and on its failure the topology is left
// empty. DumpAll treats either case as a failure.
KsResult<KsFilterDescription> KsFilter::Describe() {
    KsResult<KsFilterDescription> result{STATUS_SUCCESS, {}};
    result.value.name = m_name;
    auto count = PinCount();
    if (!count.ok()) {
        result.status = count.status;
        return result;
    }
    for (ULONG pin = 0; pin < count.value; ++pin) {
        auto info = Pin(pin);
        if (!info.ok()) {
            result.status = info.status;
            return result;
        }
        result.value.pins.push_back(std::move(info.value));
    }
    auto topology = Topology();
    result.status = topology.status;
    result.value.topology = std::move(topology.value);
    return result;
}

// ---------------------------------------------------------------- audio controls

KsResult<LONG> KsFilter::Volume(ULONG node, LONG channel) {
    // The volume is addressed to the node, with the channel in the instance part.
    return GetValue<LONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KsTarget::Node(node),
                          ChannelInstance(channel));
}

NTSTATUS KsFilter::SetVolume(ULONG node, LONG channel, LONG level) {
    return SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KsTarget::Node(node), level,
                    ChannelInstance(channel));
}

KsResult<KsLongRanges> KsFilter::VolumeRanges(ULONG node) {
    // Only channel 0's ranges are asked for.
    return LongRanges(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KsTarget::Node(node),
                      ChannelInstance(0));
}

KsResult<bool> KsFilter::Mute(ULONG node, LONG channel) {
    auto mute = GetValue<BOOL>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KsTarget::Node(node),
                               ChannelInstance(channel));
    // Any nonzero BOOL from the driver reads as muted.
    return {mute.status, mute.value != FALSE};
}

NTSTATUS KsFilter::SetMute(ULONG node, LONG channel, bool mute) {
    return SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KsTarget::Node(node),
                    BOOL(mute ? TRUE : FALSE), ChannelInstance(channel));
}

KsResult<LONG> KsFilter::ChannelConfig(ULONG node) {
    auto config = GetValue<KSAUDIO_CHANNEL_CONFIG>(
        KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KsTarget::Node(node));
    // Only the speaker mask of the reply is returned.
    return {config.status, config.value.ActiveSpeakerPositions};
}

NTSTATUS KsFilter::SetChannelConfig(ULONG node, LONG speakerMask) {
    // The set sends a KSAUDIO_CHANNEL_CONFIG holding just the mask.
    KSAUDIO_CHANNEL_CONFIG config{speakerMask};
    return SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, KsTarget::Node(node),
                    config);
}

KsResult<std::vector<KSJACK_DESCRIPTION>> KsFilter::JackDescriptions(ULONG pin) {
    // The jack descriptions of one pin, read as a list.
    return GetList<KSJACK_DESCRIPTION>(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
                                       KsTarget::Pin(pin));
}

KsResult<std::vector<KSJACK_DESCRIPTION2>> KsFilter::JackDescriptions2(ULONG pin) {
    return GetList<KSJACK_DESCRIPTION2>(KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2,
                                        KsTarget::Pin(pin));
}

// ---------------------------------------------------------------- events

KsResult<std::unique_ptr<KsEvent>> KsFilter::EnableEvent(const GUID& set, ULONG id, KsTarget target,
                                                         ULONG flags) {
    // The event gets the filter's transport, so the handle stays open as long as the event lives,
    // even after the filter is destroyed.
    return KsEvent::Enable(m_transport, BuildEventRequest(set, id, flags, target));
}

} // namespace host
