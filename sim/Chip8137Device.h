// Devices on the maker's chip-8137 and chip-2926, near twins: full-speed USB Audio Class
// 1.0 functions whose feature units sit at the ids the chips' HALs know, told apart by
// their chip strings ("8137 ..." and "2926 ..." in string 0x50) and their level ranges.
// Host code.
//
// Topology (audio-control interface 0, status interrupt endpoint 0x83):
//   render   IT 1 USB streaming (2 ch) -> MU 5 (IT 1, FU 10, FU 11; 2 ch)
//            -> FU 9 (master mute, volume on channels 1 and 2) -> OT 6 speaker (0x0301)
//   monitor  IT 2 microphone (0x0201) -> FU 10 (master mute and volume) -> MU 5
//            IT 3 line (0x0603) -> FU 11 (master mute and volume) -> MU 5
//   record   IT 2 -> FU 13 (master mute, volume on channels 1 and 2), IT 3 -> FU 12
//            (master mute and volume) -> SU 4 (FU 13, FU 12) -> FU 14 (master mute)
//            -> OT 7 USB streaming
// Streaming: interface 1 (render, isochronous OUT 0x01, adaptive) and interface 2
// (capture, isochronous IN 0x82, asynchronous), each alt 1: 16-bit stereo at 44.1 and
// 48 kHz. The volumes' ranges and values are the chip's own words (not 1/256 dB): see the
// constructor. Everything answers as the UAC1 function does (Uac1Device); status
// messages are 2 bytes.
#pragma once
#include "Uac1Device.h"

#include <initializer_list>

namespace sim {

class Chip8137Device : public Uac1Device {
public:
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kStreamTerminal = 1;
    static constexpr uint8_t kMicTerminal = 2;
    static constexpr uint8_t kLineTerminal = 3;
    static constexpr uint8_t kRecSelector = 4;
    static constexpr uint8_t kMixer = 5;
    static constexpr uint8_t kOutputTerminal = 6;
    static constexpr uint8_t kRecTerminal = 7;
    static constexpr uint8_t kOutputUnit = 9;
    static constexpr uint8_t kMicMonitorUnit = 10;
    static constexpr uint8_t kLineMonitorUnit = 11;
    static constexpr uint8_t kLineRecUnit = 12;
    static constexpr uint8_t kMicRecUnit = 13;
    static constexpr uint8_t kRecMuteUnit = 14;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static constexpr uint8_t kStatusEndpoint = 0x83;
    static constexpr uint8_t kStreamAlt = 1;
    static constexpr uint8_t kChipStringIndex = 0x50;

    enum class Chip { k8137, k2926 };

    // The chip's descriptors with the device's vendor and product ID; the master
    // channels of the units in `toneUnits` also carry bass, mid and treble.
    static DescriptorSet MakeDescriptors(Chip chip, uint16_t vendorId, uint16_t productId,
                                         std::initializer_list<uint8_t> toneUnits = {});

    // The maker's chip-8137 product, or the device with those IDs.
    Chip8137Device();
    Chip8137Device(uint16_t vendorId, uint16_t productId);
    // The maker's chip-8137 product with bass, mid and treble on the master channels of
    // `toneUnits` (one byte each in 1/4 dB, as UAC1 has them).
    explicit Chip8137Device(std::initializer_list<uint8_t> toneUnits);

protected:
    Chip8137Device(Chip chip, uint16_t vendorId, uint16_t productId,
                   std::initializer_list<uint8_t> toneUnits = {});
};

class Chip2926Device : public Chip8137Device {
public:
    // The maker's chip-2926 product, or the device with those IDs.
    Chip2926Device();
    Chip2926Device(uint16_t vendorId, uint16_t productId);
};

} // namespace sim
