// The PCM format of one audio-streaming alternate setting, as its UAC1 FORMAT_TYPE I
// descriptor gives it, and the packet timing of its isochronous endpoint. Host code.
#pragma once
#include "DescriptorSet.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct StreamFormat {
    uint8_t channels = 0;
    uint8_t subframeSize = 0; // bytes per sample
    uint8_t bitResolution = 0;
    std::vector<uint32_t> rates; // discrete rates; empty for a continuous range
    uint32_t lowerRate = 0;      // continuous range (both 0 for discrete rates)
    uint32_t upperRate = 0;

    uint32_t BlockAlign() const { return uint32_t(channels) * subframeSize; }
    bool Supports(uint32_t rate) const;
    uint32_t DefaultRate() const { return rates.empty() ? lowerRate : rates.front(); }
};

// One streaming alternate setting with a data endpoint.
struct StreamAltSetting {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;
    uint8_t terminalLink = 0;
    uint16_t formatTag = 0;
    StreamFormat format;
    EndpointInfo endpoint;
    bool samplingFrequencyControl = false; // the class-specific endpoint's bmAttributes bit 0
    // A USB Audio Class 2.0 setting: channels from AS_GENERAL, the rate from the clock
    // (the format takes any), bmFormats, and an explicit feedback endpoint (address 0
    // without one).
    bool uac2 = false;
    uint32_t formats = 0;
    EndpointInfo feedback;
};

// The streaming alternate settings of a configuration that carry a FORMAT_TYPE I and an
// isochronous endpoint (UAC1 and UAC2 layouts, by the interface's protocol). Bounded: malformed
// descriptors are skipped, never read past.
std::vector<StreamAltSetting> ParseStreamAltSettings(const Bytes& configuration);

// Packets per second of an isochronous endpoint, which sends every 2^(bInterval-1)
// frames at full speed and microframes at high speed.
uint32_t PacketsPerSecond(const EndpointInfo& endpoint, UsbSpeed speed);
// The packet slot of a bus time: frames at full speed, microframes at high speed.
uint64_t PacketSlot(host::UsbFrameTime when, UsbSpeed speed);
// The slots between two packets of the endpoint (at either speed).
uint32_t SlotsPerPacket(const EndpointInfo& endpoint);

} // namespace sim
