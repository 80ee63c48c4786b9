/*
 * Writes UAC1 descriptors field by field in wire order, either into the caller's ByteWriter so
 * they can be chained into a configuration, or, for the device descriptor, into a fresh byte
 * vector.
 */
#include "Uac1Writers.h"

#include <algorithm>

namespace sim::uac1 {

Bytes ChipDeviceDescriptor(uint16_t vendorId, uint16_t productId) {
    ByteWriter d;
    // bcdUSB 1.10; class, subclass and protocol 0 leave the class to each interface; endpoint 0
    // takes 64-byte packets.
    d.U8(18).U8(desc::kDevice).U16(0x0110).U8(0).U8(0).U8(0).U8(64);
    d.U16(vendorId).U16(productId).U16(0x0100);
    // String 1 names the manufacturer and string 2 the product; there is no serial string, and
    // there is one configuration.
    d.U8(1).U8(2).U8(0).U8(1);
    return d.Take();
}

void InputTerminal(ByteWriter& c, uint8_t id, uint16_t type, uint8_t channels, uint16_t config) {
    c.U8(12).U8(desc::kCsInterface).U8(desc::kAcInputTerminal).U8(id).U16(type).U8(0);
    c.U8(channels).U16(config).U8(0).U8(0);
}

void StereoFeature(ByteWriter& c, uint8_t id, uint8_t source, uint8_t master, uint8_t left,
                   uint8_t right) {
    c.U8(10).U8(desc::kCsInterface).U8(desc::kAcFeatureUnit).U8(id).U8(source).U8(1);
    c.U8(master).U8(left).U8(right).U8(0);
}

void OutputTerminal(ByteWriter& c, uint8_t id, uint16_t type, uint8_t source) {
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(id).U16(type).U8(0);
    c.U8(source).U8(0);
}

void Alt(ByteWriter& w, uint8_t interfaceNumber, uint8_t alt, uint8_t link, uint8_t channels,
         std::initializer_list<uint32_t> rates, uint8_t endpoint, uint8_t attributes) {
    uint32_t highest = 0;
    for (uint32_t rate : rates) {
        highest = std::max(highest, rate);
    }
    // One more frame than the highest rate needs, so a packet can carry the extra frame: 48000 Hz
    // in stereo gives (48 + 1) * 2 * 2 = 196 bytes.
    uint32_t maxPacket = (highest / 1000 + 1) * channels * 2;
    w.U8(9).U8(desc::kInterface).U8(interfaceNumber).U8(alt).U8(1);
    w.U8(desc::kClassAudio).U8(desc::kSubclassAudioStreaming).U8(0).U8(0);
    w.U8(7).U8(desc::kCsInterface).U8(desc::kAsGeneral).U8(link).U8(1).U16(0x0001);
    // 8 fixed bytes plus 3 per rate, so two rates give 14 and the whole setting 9 + 7 + 14 + 9 + 7
    // = 46 bytes.
    w.U8(static_cast<uint8_t>(8 + 3 * rates.size())).U8(desc::kCsInterface);
    w.U8(desc::kAsFormatType)
        .U8(1)
        .U8(channels)
        .U8(2)
        .U8(16)
        .U8(static_cast<uint8_t>(rates.size()));
    for (uint32_t rate : rates) {
        w.U24(rate);
    }
    w.U8(9).U8(desc::kEndpoint).U8(endpoint).U8(attributes).U16(maxPacket).U8(1).U8(0).U8(0);
    // bmAttributes 0x01 announces the sampling-frequency control on the endpoint.
    w.U8(7).U8(desc::kCsEndpoint).U8(desc::kEpGeneral).U8(0x01).U8(0).U16(0);
}

void EmptyAlt(ByteWriter& w, uint8_t interfaceNumber) {
    w.U8(9).U8(desc::kInterface).U8(interfaceNumber).U8(0).U8(0);
    w.U8(desc::kClassAudio).U8(desc::kSubclassAudioStreaming).U8(0).U8(0);
}

} // namespace sim::uac1
