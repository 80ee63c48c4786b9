// Building kernel-streaming requests and reading their answers.
#include "ks/host/KsRequest.h"

#include "ks/host/KsNames.h"

#include <ksmedia.h>

namespace host {

namespace {

// KS lays out consecutive variable-length items on 8-byte boundaries.
size_t AlignQuad(size_t size) {
    // Rounds up to a multiple of 8, e.g. 13 becomes 16 and 16 stays 16.
    return (size + 7) & ~size_t(7);
}

// KSP_PIN, KSP_NODE, KSE_PIN and KSE_NODE share one shape: the identifier, the
// pin or node id, and a reserved ULONG.
struct AddressedIdentifier {
    KSIDENTIFIER Identifier;
    ULONG Id;
    ULONG Reserved;
};
static_assert(sizeof(AddressedIdentifier) == sizeof(KSP_NODE) &&
                  sizeof(AddressedIdentifier) == sizeof(KSP_PIN) &&
                  sizeof(AddressedIdentifier) == sizeof(KSE_NODE) &&
                  sizeof(AddressedIdentifier) == sizeof(KSE_PIN),
              "addressed KS requests share one layout");

// The instance bytes are appended after the header, and Reserved stays zero.
std::vector<uint8_t> BuildRequest(const GUID& set, ULONG id, ULONG flags, ULONG topologyFlag,
                                  KsTarget target, std::span<const uint8_t> instance) {
    AddressedIdentifier request{};
    request.Identifier.Set = set;
    request.Identifier.Id = id;
    request.Identifier.Flags = flags;
    size_t headerSize = sizeof(KSIDENTIFIER);
    // Filter targets send only the KSIDENTIFIER. Pin and node targets send the longer addressed
    // form carrying the id, and node targets also set the topology flag.
    if (target.kind != KsTarget::Kind::Filter) {
        request.Id = target.id;
        headerSize = sizeof(AddressedIdentifier);
        if (target.kind == KsTarget::Kind::Node) {
            request.Identifier.Flags |= topologyFlag;
        }
    }
    std::vector<uint8_t> bytes(headerSize + instance.size());
    std::memcpy(bytes.data(), &request, headerSize);
    if (!instance.empty()) {
        std::memcpy(bytes.data() + headerSize, instance.data(), instance.size());
    }
    return bytes;
}

} // namespace

std::string ToString(const KsTarget& target) {
    switch (target.kind) {
    case KsTarget::Kind::Filter:
        return "filter";
    case KsTarget::Kind::Pin:
        return "pin " + std::to_string(target.id);
    case KsTarget::Kind::Node:
        return "node " + std::to_string(target.id);
    }
    // Reached only for a kind value outside the enumeration.
    return "?";
}

// Properties and events share one builder; they differ only in the flag that marks node requests,
// and events carry no instance data.
std::vector<uint8_t> BuildPropertyRequest(const GUID& set, ULONG id, ULONG flags, KsTarget target,
                                          std::span<const uint8_t> instance) {
    return BuildRequest(set, id, flags, KSPROPERTY_TYPE_TOPOLOGY, target, instance);
}

std::vector<uint8_t> BuildEventRequest(const GUID& set, ULONG id, ULONG flags, KsTarget target) {
    return BuildRequest(set, id, flags, KSEVENT_TYPE_TOPOLOGY, target, {});
}

// Gives the range as KSDATARANGE_AUDIO only when both the stored bytes and the declared FormatSize
// cover that structure and the major format is audio. The pointer aims into bytes and lasts only
// as long as they do.
const KSDATARANGE_AUDIO* KsDataRange::Audio() const {
    if (bytes.size() < sizeof(KSDATARANGE_AUDIO) ||
        Header().FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        !IsEqualGUID(Header().MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return nullptr;
    }
    return reinterpret_cast<const KSDATARANGE_AUDIO*>(bytes.data());
}

// Walks a KSMULTIPLE_ITEM list; any malformed item empties the result and reports
// STATUS_INVALID_BUFFER_SIZE, while a count of zero gives an empty success.
KsResult<std::vector<KsDataRange>> ParseDataRanges(std::span<const uint8_t> bytes) {
    KsResult<std::vector<KsDataRange>> result;
    result.status = STATUS_INVALID_BUFFER_SIZE;
    KSMULTIPLE_ITEM header;
    if (!ReadValue(bytes, &header) || header.Size < sizeof(header) || header.Size > bytes.size()) {
        return result;
    }
    // Only the Size bytes the header declares are read, even when the buffer is longer.
    std::span<const uint8_t> items = bytes.subspan(0, header.Size);
    size_t offset = sizeof(header);
    for (ULONG i = 0; i < header.Count; ++i) {
        KSDATARANGE range;
        // Aligning can move offset past the end, so offset is checked before the subspan; the
        // later subtraction cannot wrap once offset is within the list.
        if (offset > items.size() || !ReadValue(items.subspan(offset), &range) ||
            range.FormatSize < sizeof(KSDATARANGE) || range.FormatSize > items.size() - offset) {
            result.value.clear();
            return result;
        }
        KsDataRange parsed;
        parsed.bytes.assign(items.begin() + offset, items.begin() + offset + range.FormatSize);
        // Each range is bounded by its own FormatSize, and the next item starts at the following
        // 8-byte boundary.
        offset = AlignQuad(offset + range.FormatSize);
        // A range flagged with KSDATARANGE_ATTRIBUTES is followed by its own attribute list, which
        // is bounded and aligned the same way.
        if (range.Flags & KSDATARANGE_ATTRIBUTES) {
            KSMULTIPLE_ITEM attributes;
            if (offset > items.size() || !ReadValue(items.subspan(offset), &attributes) ||
                attributes.Size < sizeof(attributes) || attributes.Size > items.size() - offset) {
                result.value.clear();
                return result;
            }
            parsed.attributes.assign(items.begin() + offset,
                                     items.begin() + offset + attributes.Size);
            offset = AlignQuad(offset + attributes.Size);
        }
        result.value.push_back(std::move(parsed));
    }
    result.status = STATUS_SUCCESS;
    return result;
}

// Audio ranges print as "<subtype> 2 ch, 16 bit, 8000-48000 Hz", with equal bounds shown once;
// other ranges print their three short GUID names joined by slashes.
std::string Describe(const KsDataRange& range) {
    const KSDATARANGE& header = range.Header();
    if (const KSDATARANGE_AUDIO* audio = range.Audio()) {
        auto span = [](ULONG low, ULONG high) {
            return low == high ? std::to_string(low)
                               : std::to_string(low) + "-" + std::to_string(high);
        };
        return KsShortGuidName(header.SubFormat, "KSDATAFORMAT_SUBTYPE_") + " " +
               std::to_string(audio->MaximumChannels) + " ch, " +
               span(audio->MinimumBitsPerSample, audio->MaximumBitsPerSample) + " bit, " +
               span(audio->MinimumSampleFrequency, audio->MaximumSampleFrequency) + " Hz";
    }
    return KsShortGuidName(header.MajorFormat, "KSDATAFORMAT_TYPE_") + "/" +
           KsShortGuidName(header.SubFormat, "KSDATAFORMAT_SUBTYPE_") + "/" +
           KsShortGuidName(header.Specifier, "KSDATAFORMAT_SPECIFIER_");
}

} // namespace host
