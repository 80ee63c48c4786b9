// The descriptors a simulated device sends: its device descriptor, its configurations
// (the bytes as the device sends them, so hostile sets are possible), its strings; and
// the small tools that build and walk descriptor bytes. Host code.
#pragma once
#include "usb/host/UsbDeviceModel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

using UsbSpeed = host::UsbSpeed;

// Standard descriptor types and the audio class codes the devices use.
namespace desc {
constexpr uint8_t kDevice = 1;
constexpr uint8_t kConfiguration = 2;
constexpr uint8_t kString = 3;
constexpr uint8_t kInterface = 4;
constexpr uint8_t kEndpoint = 5;
constexpr uint8_t kDeviceQualifier = 6;
constexpr uint8_t kInterfaceAssociation = 11;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

constexpr uint8_t kClassAudio = 1;
constexpr uint8_t kSubclassAudioControl = 1;
constexpr uint8_t kSubclassAudioStreaming = 2;

// Audio-control descriptor subtypes (UAC1).
constexpr uint8_t kAcHeader = 1;
constexpr uint8_t kAcInputTerminal = 2;
constexpr uint8_t kAcOutputTerminal = 3;
constexpr uint8_t kAcMixerUnit = 4;
constexpr uint8_t kAcSelectorUnit = 5;
constexpr uint8_t kAcFeatureUnit = 6;
constexpr uint8_t kAcProcessingUnit = 7;
constexpr uint8_t kAcExtensionUnit = 8;
// Audio-streaming descriptor subtypes.
constexpr uint8_t kAsGeneral = 1;
constexpr uint8_t kAsFormatType = 2;
constexpr uint8_t kEpGeneral = 1;

constexpr uint8_t kEndpointIn = 0x80;
constexpr uint8_t kTransferTypeMask = 0x03;
constexpr uint8_t kTransferIsochronous = 1;
constexpr uint8_t kTransferBulk = 2;
constexpr uint8_t kTransferInterrupt = 3;
} // namespace desc

struct DescriptorSet {
    Bytes device;                              // as sent; empty when the source had none
    std::vector<Bytes> configurations;         // each the whole configuration, as sent
    std::map<uint8_t, std::u16string> strings; // by index, answered for every language
    std::vector<uint16_t> languages{0x0409};   // string descriptor 0
    // Raw string descriptors that replace the built ones (a hostile or odd reply).
    std::map<uint8_t, Bytes> rawStrings;

    // The device descriptor field at `offset` (little-endian), or 0 outside the bytes.
    uint16_t DeviceField16(size_t offset) const;
    uint16_t VendorId() const { return DeviceField16(8); }
    uint16_t ProductId() const { return DeviceField16(10); }

    // String descriptor `index` as the device sends it (0: the language list), or
    // nothing for an index it does not have.
    std::optional<Bytes> StringDescriptor(uint8_t index) const;

    // High speed when the endpoints say so (isochronous intervals above 1, packets
    // above 1023 bytes or with extra transactions); full speed otherwise.
    UsbSpeed GuessSpeed() const;
    // The first endpoint that only high speed allows (see GuessSpeed), with why.
    std::optional<std::string> HighSpeedEndpoint() const;
};

// What a dump says of the device's speed besides its descriptors.
struct SpeedHints {
    std::optional<UsbSpeed> printed; // the speed lsusb printed
    std::string printedLine;         // "Negotiated speed: High Speed (480Mbps)"
    bool qualifier = false;          // a Device Qualifier: the device runs at high speed too
};

// The speed to run a dumped device at, and what it was taken from in words.
struct SpeedChoice {
    UsbSpeed speed = UsbSpeed::Full;
    std::string reason;
};

// The dump's own statement first; then what the descriptors rule out or need (a USB 1.x
// device, an endpoint only high speed allows, an endpoint 0 high speed does not allow);
// then the qualifier. A device's endpoint descriptors need not show its speed (bInterval
// 1 and small packets are valid at both), so without any of these it is full speed.
SpeedChoice ChooseSpeed(const DescriptorSet& set, const SpeedHints& hints);

// Little-endian writer for building descriptors and replies.
class ByteWriter {
public:
    ByteWriter& U8(uint32_t v);
    ByteWriter& U16(uint32_t v);
    ByteWriter& U24(uint32_t v);
    ByteWriter& U32(uint32_t v);
    ByteWriter& Append(const Bytes& b);
    Bytes& Data() { return m_bytes; }
    Bytes Take() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
};

uint16_t ReadU16(const uint8_t* p);
uint32_t ReadU24(const uint8_t* p);
uint32_t ReadU32(const uint8_t* p);

// A string descriptor for `text` (bLength capped at 255, as the field allows).
Bytes MakeStringDescriptor(const std::u16string& text);
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// One descriptor inside a configuration: where it starts and its bytes (bounded).
struct DescriptorRef {
    size_t offset;
    const uint8_t* data;
    uint8_t length; // bLength, at least 2 and within the configuration
    uint8_t type;
    uint8_t Subtype() const { return length > 2 ? data[2] : 0; }
};

// Walks the descriptors of `bytes` in order. Stops (returning false) at a descriptor
// whose bLength is below 2 or runs past the end; `visit` returning false stops early
// (returning true). Never reads outside `bytes`.
bool WalkDescriptors(const Bytes& bytes, const std::function<bool(const DescriptorRef&)>& visit);

// What the device model needs to know of a configuration: its interfaces with their
// alternate settings and endpoints, read with the bounded walker.
struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    uint8_t TransferType() const { return attributes & desc::kTransferTypeMask; }
    bool IsIn() const { return (address & desc::kEndpointIn) != 0; }
};

struct AltSettingInfo {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::vector<EndpointInfo> endpoints;
    std::vector<DescriptorRef> classSpecific; // CS_INTERFACE descriptors after it
};

struct ConfigurationInfo {
    uint8_t configurationValue = 0;
    uint16_t totalLength = 0;
    std::vector<AltSettingInfo> altSettings; // in descriptor order
    bool wellFormed = false;                 // the walk reached the end without a bad bLength

    const AltSettingInfo* Find(uint8_t interfaceNumber, uint8_t alternateSetting) const;
    std::vector<uint8_t> InterfaceNumbers() const;
};

// Reads a configuration's layout; `bytes` must outlive the result (refs point into it).
ConfigurationInfo ParseConfiguration(const Bytes& bytes);

} // namespace sim
