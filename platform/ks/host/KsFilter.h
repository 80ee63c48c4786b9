// An open kernel-streaming filter as an audio stack sees it: properties on the
// filter, its pins and its nodes; pin and topology descriptions; the common audio
// controls; events. Every request is an IOCTL_KS_* device-control request through
// the device's IRP path. Host-only.
#pragma once
#include "ks/host/KsRequest.h"

#include <ksmedia.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

class KsEvent;

// KSPROPERTY_PIN_PHYSICALCONNECTION: the pin of another filter this pin is wired to.
struct KsPhysicalConnection {
    ULONG pin = 0;
    std::string symbolicLink;
    std::string filterName; // the other filter's reference string, when the link is registered
};

// What KSPROPSETID_Pin says about one pin factory. Category, name, physical
// connection and instance counts are absent when the filter does not answer them.
struct KsPinInfo {
    ULONG id = 0;
    KSPIN_DATAFLOW dataFlow = KSPIN_DATAFLOW_IN;
    KSPIN_COMMUNICATION communication = KSPIN_COMMUNICATION_NONE;
    std::optional<GUID> category;
    std::optional<std::string> name;
    std::vector<KsDataRange> dataRanges;
    std::vector<KSIDENTIFIER> interfaces;
    std::vector<KSIDENTIFIER> mediums;
    std::optional<KSPIN_CINSTANCES> instances;
    std::optional<KsPhysicalConnection> physicalConnection;
};

// What KSPROPSETID_Topology says: node types, connections, and the node names
// the filter answers (absent where it does not).
struct KsTopology {
    std::vector<GUID> categories;
    std::vector<GUID> nodes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    std::vector<std::optional<std::string>> nodeNames;
};

// A filter's pins and topology, read in one go.
struct KsFilterDescription {
    std::string name;
    std::vector<KsPinInfo> pins;
    KsTopology topology;
};

// A basic-support answer for a LONG property (volume, tone levels): the access
// flags and one stepped range per channel, or one for every channel when the
// filter marks them uniform.
struct KsLongRanges {
    ULONG accessFlags = 0;
    ULONG membersFlags = 0; // KSPROPERTY_MEMBER_RANGES / STEPPEDRANGES / VALUES
    ULONG flags = 0;        // KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_*
    std::vector<KSPROPERTY_STEPPING_LONG> ranges;
};

class KsFilter {
public:
    // name: what the filter is known by (its reference string), for messages.
    KsFilter(std::shared_ptr<KsTransport> transport, std::string name);
    ~KsFilter();
    KsFilter(const KsFilter&) = delete;
    KsFilter& operator=(const KsFilter&) = delete;

    const std::string& Name() const { return m_name; }
    KsTransport& Transport() { return *m_transport; }

    // ------------------------------------------------------------ raw properties
    // One IOCTL_KS_PROPERTY request exactly as given: flags (KSPROPERTY_TYPE_GET,
    // SET, BASICSUPPORT...), the target's request block with instance data, and
    // value as the output buffer. The reply holds the bytes the driver reported.
    KsReply Property(ULONG flags, const GUID& set, ULONG id, KsTarget target,
                     std::span<const uint8_t> instance, std::span<uint8_t> value);

    // Gets a property of any size: asks the driver for the size first
    // (STATUS_BUFFER_OVERFLOW / STATUS_BUFFER_TOO_SMALL with the size needed),
    // then reads it.
    KsReply Get(const GUID& set, ULONG id, KsTarget target = KsTarget::Filter(),
                std::span<const uint8_t> instance = {});
    // Gets a property into a buffer of exactly size bytes.
    KsReply Get(const GUID& set, ULONG id, KsTarget target, std::span<const uint8_t> instance,
                ULONG size);
    KsReply Set(const GUID& set, ULONG id, KsTarget target, std::span<const uint8_t> value,
                std::span<const uint8_t> instance = {});
    // The full KSPROPERTY_DESCRIPTION (with its members lists) or, from a driver
    // that answers only the access flags, those four bytes.
    KsReply BasicSupport(const GUID& set, ULONG id, KsTarget target = KsTarget::Filter(),
                         std::span<const uint8_t> instance = {});

    template <class T>
    KsResult<T> GetValue(const GUID& set, ULONG id, KsTarget target = KsTarget::Filter(),
                         std::span<const uint8_t> instance = {}) {
        KsReply reply = Get(set, id, target, instance, sizeof(T));
        KsResult<T> result{reply.status, T{}};
        if (result.ok() && !ReadValue(std::span<const uint8_t>(reply.bytes), &result.value)) {
            result.status = STATUS_INVALID_BUFFER_SIZE;
        }
        return result;
    }

    template <class T>
    NTSTATUS SetValue(const GUID& set, ULONG id, KsTarget target, const T& value,
                      std::span<const uint8_t> instance = {}) {
        return Set(set, id, target, BytesOf(value), instance).status;
    }

    // A KSMULTIPLE_ITEM list of fixed-size records.
    template <class T>
    KsResult<std::vector<T>> GetList(const GUID& set, ULONG id,
                                     KsTarget target = KsTarget::Filter(),
                                     std::span<const uint8_t> instance = {}) {
        KsReply reply = GetMultipleItem(set, id, target, instance);
        if (!reply.ok()) {
            return {reply.status, {}};
        }
        return ParseMultipleItem<T>(reply.bytes);
    }

    // A basic-support answer read as LONG ranges.
    KsResult<KsLongRanges> LongRanges(const GUID& set, ULONG id, KsTarget target,
                                      std::span<const uint8_t> instance = {});

    // ------------------------------------------------------------ pins
    KsResult<ULONG> PinCount();
    KsResult<KSPIN_DATAFLOW> PinDataFlow(ULONG pin);
    KsResult<KSPIN_COMMUNICATION> PinCommunication(ULONG pin);
    KsResult<GUID> PinCategory(ULONG pin);
    KsResult<std::string> PinName(ULONG pin);
    KsResult<std::vector<KsDataRange>> PinDataRanges(ULONG pin);
    KsResult<std::vector<KSIDENTIFIER>> PinInterfaces(ULONG pin);
    KsResult<std::vector<KSIDENTIFIER>> PinMediums(ULONG pin);
    KsResult<KSPIN_CINSTANCES> PinInstances(ULONG pin);
    KsResult<KsPhysicalConnection> PinPhysicalConnection(ULONG pin);
    // Everything above for one pin; fails when dataflow, communication or the
    // data ranges cannot be read.
    KsResult<KsPinInfo> Pin(ULONG pin);

    // ------------------------------------------------------------ topology
    KsResult<std::vector<GUID>> TopologyCategories();
    KsResult<std::vector<GUID>> Nodes();
    KsResult<std::vector<KSTOPOLOGY_CONNECTION>> Connections();
    KsResult<std::string> NodeName(ULONG node);
    // Categories, nodes and connections must answer; node names may be absent.
    KsResult<KsTopology> Topology();

    // All pins and the topology.
    KsResult<KsFilterDescription> Describe();

    // ------------------------------------------------------------ audio controls
    // Volume in 1/65536 dB and mute of one channel of a node (KSPROPSETID_Audio
    // with KSNODEPROPERTY_AUDIO_CHANNEL).
    KsResult<LONG> Volume(ULONG node, LONG channel);
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG level);
    KsResult<KsLongRanges> VolumeRanges(ULONG node);
    KsResult<bool> Mute(ULONG node, LONG channel);
    NTSTATUS SetMute(ULONG node, LONG channel, bool mute);
    // KSPROPERTY_AUDIO_CHANNEL_CONFIG of a node: the speaker mask.
    KsResult<LONG> ChannelConfig(ULONG node);
    NTSTATUS SetChannelConfig(ULONG node, LONG speakerMask);
    // KSPROPSETID_Jack of a bridge pin.
    KsResult<std::vector<KSJACK_DESCRIPTION>> JackDescriptions(ULONG pin);
    KsResult<std::vector<KSJACK_DESCRIPTION2>> JackDescriptions2(ULONG pin);

    // ------------------------------------------------------------ events
    // Enables an event (KSEVENT, KSE_PIN, or KSE_NODE with KSEVENT_TYPE_TOPOLOGY)
    // that signals a kernel event object (KSEVENTF_EVENT_OBJECT). The returned
    // event disables itself when destroyed.
    KsResult<std::unique_ptr<KsEvent>> EnableEvent(const GUID& set, ULONG id,
                                                   KsTarget target = KsTarget::Filter(),
                                                   ULONG flags = KSEVENT_TYPE_ENABLE);

private:
    KsIoStatus SendProperty(std::vector<uint8_t>& request, void* value, ULONG valueSize);
    KsReply GetMultipleItem(const GUID& set, ULONG id, KsTarget target,
                            std::span<const uint8_t> instance);
    KsResult<std::string> GetString(const GUID& set, ULONG id, KsTarget target);

    std::shared_ptr<KsTransport> m_transport;
    std::string m_name;
};

// "none", "sink", "source", "both" or "bridge"; nullptr for a value the platform does
// not name, so that each caller prints an unknown one its own way.
const char* KsCommunicationName(KSPIN_COMMUNICATION communication);

// A readable dump: the filter, its pins (direction, communication, category,
// name, ranges, physical connection), its nodes (type and name) and connections.
std::string Dump(const KsFilterDescription& filter);

} // namespace host
