// Writers of the UAC1 descriptors the simulated chip devices share: terminals, feature
// units and streaming alternate settings of 16-bit PCM. Host code.
#pragma once
#include "DescriptorSet.h"

#include <initializer_list>

namespace sim::uac1 {

// A full-speed device descriptor of a chip device: USB 1.1, class in the interfaces,
// 64-byte control pipe, strings 1 (manufacturer) and 2 (product), one configuration.
Bytes ChipDeviceDescriptor(uint16_t vendorId, uint16_t productId);
// A 12-byte input terminal without an associated terminal or strings.
void InputTerminal(ByteWriter& c, uint8_t id, uint16_t type, uint8_t channels, uint16_t config);
// A 10-byte feature unit: one-byte controls on the master and two channels.
void StereoFeature(ByteWriter& c, uint8_t id, uint8_t source, uint8_t master, uint8_t left = 0,
                   uint8_t right = 0);
// A 9-byte output terminal without an associated terminal or a string.
void OutputTerminal(ByteWriter& c, uint8_t id, uint16_t type, uint8_t source);
// One alternate setting of 16-bit PCM with the given rates (46 bytes for two rates, 43
// for one) on an isochronous endpoint with the sampling-frequency control.
void Alt(ByteWriter& w, uint8_t interfaceNumber, uint8_t alt, uint8_t link, uint8_t channels,
         std::initializer_list<uint32_t> rates, uint8_t endpoint, uint8_t attributes);
// Alternate setting 0 of a streaming interface: no endpoint.
void EmptyAlt(ByteWriter& w, uint8_t interfaceNumber);

} // namespace sim::uac1
