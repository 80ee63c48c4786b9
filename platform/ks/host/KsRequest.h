// Kernel-streaming requests as a client builds them, the answers it gets, and
// the channel that carries them to an open filter or pin. Host-only.
#pragma once
#include <ksmedia.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace host {

// What a property, method or event is addressed to: the filter itself, one pin
// factory (KSP_PIN / KSE_PIN) or one topology node (KSP_NODE / KSE_NODE).
struct KsTarget {
    enum class Kind { Filter, Pin, Node };
    Kind kind = Kind::Filter;
    ULONG id = 0;

    static KsTarget Filter() { return {Kind::Filter, 0}; }
    static KsTarget Pin(ULONG pinId) { return {Kind::Pin, pinId}; }
    static KsTarget Node(ULONG nodeId) { return {Kind::Node, nodeId}; }
};

std::string ToString(const KsTarget& target); // "filter", "pin 2", "node 5"

// The completion of one request: its status and the bytes it returned.
struct KsReply {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> bytes;

    bool ok() const { return NT_SUCCESS(status); }
};

// A typed answer: the status, and the value when it succeeded.
template <class T> struct KsResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    T value{};

    bool ok() const { return NT_SUCCESS(status); }
};

// The I/O status of one device-control request.
struct KsIoStatus {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG information = 0;
};

// Carries device-control requests to one open kernel-streaming object. The
// buffers go to the driver as they are (METHOD_NEITHER): no copy, so the
// KSEVENTDATA of an enabled event keeps the address the driver recorded.
class KsTransport {
public:
    virtual ~KsTransport() = default;
    virtual KsIoStatus DeviceIoControl(ULONG ioControlCode, void* input, ULONG inputLength,
                                       void* output, ULONG outputLength) = 0;
};

// The request block of a property or method: KSPROPERTY, KSP_PIN or KSP_NODE
// (with KSPROPERTY_TYPE_TOPOLOGY) followed by the instance data.
std::vector<uint8_t> BuildPropertyRequest(const GUID& set, ULONG id, ULONG flags, KsTarget target,
                                          std::span<const uint8_t> instance = {});

// The request block of an event: KSEVENT, KSE_PIN or KSE_NODE (with
// KSEVENT_TYPE_TOPOLOGY).
std::vector<uint8_t> BuildEventRequest(const GUID& set, ULONG id, ULONG flags, KsTarget target);

// The bytes of a plain value, for instance data and property values.
template <class T> std::vector<uint8_t> BytesOf(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Reads a T at the start of bytes; false when there are too few.
template <class T> bool ReadValue(std::span<const uint8_t> bytes, T* value) {
    if (bytes.size() < sizeof(T)) {
        return false;
    }
    std::memcpy(value, bytes.data(), sizeof(T));
    return true;
}

// The items of a KSMULTIPLE_ITEM list of fixed-size records (GUIDs, connections,
// identifiers, jack descriptions). Fails on a header whose Size or Count does not
// fit the bytes returned or the record size.
template <class T> KsResult<std::vector<T>> ParseMultipleItem(std::span<const uint8_t> bytes) {
    KsResult<std::vector<T>> result;
    KSMULTIPLE_ITEM header;
    if (!ReadValue(bytes, &header) || header.Size < sizeof(header) || header.Size > bytes.size() ||
        (header.Size - sizeof(header)) / sizeof(T) < header.Count) {
        result.status = STATUS_INVALID_BUFFER_SIZE;
        return result;
    }
    result.value.resize(header.Count);
    if (header.Count) {
        std::memcpy(result.value.data(), bytes.data() + sizeof(header), header.Count * sizeof(T));
    }
    result.status = STATUS_SUCCESS;
    return result;
}

// One data range of a pin: the KSDATARANGE header and all its bytes (with the
// format-specific part, e.g. KSDATARANGE_AUDIO), plus its attribute list if any.
struct KsDataRange {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> attributes; // KSMULTIPLE_ITEM of KSATTRIBUTE, empty when none

    const KSDATARANGE& Header() const {
        return *reinterpret_cast<const KSDATARANGE*>(bytes.data());
    }
    // The audio part when the range is a KSDATARANGE_AUDIO (audio major format,
    // long enough); null otherwise.
    const KSDATARANGE_AUDIO* Audio() const;
};

// The ranges of a KSPROPERTY_PIN_DATARANGES (or CONSTRAINEDDATARANGES) answer:
// a KSMULTIPLE_ITEM of ranges, each FormatSize long and 8-byte aligned, each
// followed by its attributes when it says it has some.
KsResult<std::vector<KsDataRange>> ParseDataRanges(std::span<const uint8_t> bytes);

// A range as "PCM 1-2 ch, 16-24 bit, 44100-48000 Hz" (or its GUID names).
std::string Describe(const KsDataRange& range);

} // namespace host
