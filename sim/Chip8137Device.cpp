/*
 * Builds one configuration shared by two chips, whose descriptors differ by chip only in the chip
 * string, and seeds each chip's volume words. MakeDescriptors writes the audio-control block with
 * the uac1 writers and adds bass, mid and treble to the master bitmap of any unit listed in
 * toneUnits. It then patches the header's total and wTotalLength from what was written. The
 * constructor hands the set to Uac1Device, then overwrites the existing volume controls from the
 * chip's table. Chip2926Device only selects the other chip.
 */
#include "Chip8137Device.h"

#include "Uac1Writers.h"
#include "HalProbeDevice.h"
#include "usb/UsbDeviceIds.h"

namespace sim {
namespace {

using Twin = Chip8137Device;
using uac1::Alt;
using uac1::EmptyAlt;
using uac1::InputTerminal;
using uac1::OutputTerminal;
using uac1::StereoFeature;

constexpr uint16_t kStreamingTerminalType = 0x0101;
// UAC1 bmaControls bits: bit 0 is mute and bit 1 is volume.
constexpr uint8_t kMuteVolume = 0x03;

// The volume words one chip takes on a unit: range and value at start.
struct VolumeRange {
    uint8_t unit;
    int32_t minimum, maximum, resolution, current;
};

// clang-format off
// chip-8137: unit 9 steps of -256 from 0 (a table maps them), units 10 to 14 steps of 256
// in the high byte (1.5 dB each, 0 dB at -1024 for units 13 and 14).
const VolumeRange k8137Ranges[] = {
    //  unit                   minimum  maximum  resolution  current
    {   Twin::kOutputUnit,        -9472,   0,       256,        0     },
    {   Twin::kMicMonitorUnit,    -8192,   2048,    256,        -1024 },
    {   Twin::kLineMonitorUnit,   -8192,   2048,    256,        -1024 },
    {   Twin::kLineRecUnit,       -8192,   2048,    256,        -1024 },
    {   Twin::kMicRecUnit,        -7168,   2816,    256,        -1024 },
};
// chip-2926: unit 9 in 192 per decibel from -16, unit 10 in 1/256 dB from 0, unit 13 in
// 384 per 1.5 dB with 0 dB at 3456; units 11 and 12 are plain UAC1 units.
const VolumeRange k2926Ranges[] = {
    //  unit                   minimum  maximum  resolution  current
    {   Twin::kOutputUnit,        -7120,   -16,     192,        -16  },
    {   Twin::kMicMonitorUnit,    0,       5760,    384,        0    },
    {   Twin::kMicRecUnit,        0,       5760,    384,        3456 },
};
// clang-format on

} // namespace

DescriptorSet Chip8137Device::MakeDescriptors(Chip chip, uint16_t vendorId, uint16_t productId,
                                              std::initializer_list<uint8_t> toneUnits) {
    // A unit's master bitmap, with bass, mid and treble when the unit is to have them.
    auto master = [&](uint8_t unit, uint8_t bits) {
        // A feature-unit selector s is bit s - 1 of a bmaControls bitmap (mute, selector 1, is bit
        // 0), so this sets the three tone bits.
        constexpr uint8_t kTone =
            1u << (uac1::kBass - 1) | 1u << (uac1::kMid - 1) | 1u << (uac1::kTreble - 1);
        // A unit not in toneUnits keeps its bits, and listing a unit twice changes nothing.
        for (uint8_t tone : toneUnits) {
            if (tone == unit) {
                return static_cast<uint8_t>(bits | kTone);
            }
        }
        return bits;
    };
    DescriptorSet set;
    set.device = uac1::ChipDeviceDescriptor(vendorId, productId);

    ByteWriter c;
    // Configuration: 3 interfaces, value 1, bus powered, 100 mA.
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(3).U8(1).U8(0).U8(0x80).U8(50);
    c.U8(9).U8(desc::kInterface).U8(Twin::kControlInterface).U8(0).U8(1);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(0).U8(0);
    // Offset of the header, whose wTotalLength at bytes 5 and 6 is patched after OT 7.
    size_t header = c.Data().size();
    // bLength 10 is 8 bytes plus one per streaming interface. The total starts at 0.
    c.U8(10).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0100).U16(0).U8(2);
    c.U8(Twin::kRenderInterface).U8(Twin::kCaptureInterface);
    InputTerminal(c, Twin::kStreamTerminal, kStreamingTerminalType, 2, 0x0003);
    // Microphone and line inputs, both stereo with left and right front channels (0x0003).
    InputTerminal(c, Twin::kMicTerminal, 0x0201, 2, 0x0003);
    InputTerminal(c, Twin::kLineTerminal, 0x0603, 2, 0x0003);
    // The monitor units give bitmaps for the master only. FU 9 and FU 13 also pass 0x02, volume,
    // for channels 1 and 2.
    StereoFeature(c, Twin::kMicMonitorUnit, Twin::kMicTerminal,
                  master(Twin::kMicMonitorUnit, kMuteVolume));
    StereoFeature(c, Twin::kLineMonitorUnit, Twin::kLineTerminal,
                  master(Twin::kLineMonitorUnit, kMuteVolume));
    // Mixer: 3 inputs of 2 channels each onto 2 channels, none programmable (12 bits).
    c.U8(15).U8(desc::kCsInterface).U8(desc::kAcMixerUnit).U8(Twin::kMixer).U8(3);
    // bLength 15 is 5 fixed bytes and 3 source ids, then 4 bytes of channel count, wChannelConfig
    // and iChannelNames. After those come a 2-byte bmControls (3 x 2 inputs onto 2 outputs, 12
    // bits) and iMixer.
    c.U8(Twin::kStreamTerminal).U8(Twin::kMicMonitorUnit).U8(Twin::kLineMonitorUnit);
    c.U8(2).U16(0x0003).U8(0).U8(0).U8(0).U8(0);
    StereoFeature(c, Twin::kOutputUnit, Twin::kMixer, master(Twin::kOutputUnit, uac1::kMute), 0x02,
                  0x02);
    OutputTerminal(c, Twin::kOutputTerminal, 0x0301, Twin::kOutputUnit);
    StereoFeature(c, Twin::kMicRecUnit, Twin::kMicTerminal, master(Twin::kMicRecUnit, uac1::kMute),
                  0x02, 0x02);
    StereoFeature(c, Twin::kLineRecUnit, Twin::kLineTerminal,
                  master(Twin::kLineRecUnit, kMuteVolume));
    // bLength 8 is 5 fixed bytes, the 2 sources FU 13 and FU 12, and iSelector.
    c.U8(8).U8(desc::kCsInterface).U8(desc::kAcSelectorUnit).U8(Twin::kRecSelector).U8(2);
    c.U8(Twin::kMicRecUnit).U8(Twin::kLineRecUnit).U8(0);
    StereoFeature(c, Twin::kRecMuteUnit, Twin::kRecSelector,
                  master(Twin::kRecMuteUnit, uac1::kMute));
    OutputTerminal(c, Twin::kRecTerminal, kStreamingTerminalType, Twin::kRecMuteUnit);
    // Covers the header through OT 7 and none of the status endpoint written next.
    size_t classSpecific = c.Data().size() - header;
    c.Data()[header + 5] = static_cast<uint8_t>(classSpecific);
    c.Data()[header + 6] = static_cast<uint8_t>(classSpecific >> 8);
    //   status interrupt endpoint: IN, interrupt, 2-byte packets, every 8 ms
    c.U8(9).U8(desc::kEndpoint).U8(Twin::kStatusEndpoint).U8(desc::kTransferInterrupt);
    c.U16(2).U8(8).U8(0).U8(0);
    EmptyAlt(c, Twin::kRenderInterface);
    // Render uses 0x09, isochronous and adaptive. Capture below uses 0x05, isochronous and
    // asynchronous.
    Alt(c, Twin::kRenderInterface, Twin::kStreamAlt, Twin::kStreamTerminal, 2, {44100, 48000},
        Twin::kRenderEndpoint, 0x09);
    EmptyAlt(c, Twin::kCaptureInterface);
    Alt(c, Twin::kCaptureInterface, Twin::kStreamAlt, Twin::kRecTerminal, 2, {44100, 48000},
        Twin::kCaptureEndpoint, 0x05);
    Bytes config = c.Take();
    // wTotalLength, set once every alt has been appended.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));

    set.strings[1] = u"Chip Maker";
    set.strings[2] = u"USB Audio Device";
    set.strings[Twin::kChipStringIndex] =
        chip == Chip::k8137 ? chip_string::k8137 : chip_string::k2926;
    return set;
}

Chip8137Device::Chip8137Device() : Chip8137Device(USB_VID_MAKER, USB_PID_MAKER_8137_GENERIC) {}

Chip8137Device::Chip8137Device(uint16_t vendorId, uint16_t productId)
    : Chip8137Device(Chip::k8137, vendorId, productId) {}

Chip8137Device::Chip8137Device(std::initializer_list<uint8_t> toneUnits)
    : Chip8137Device(Chip::k8137, USB_VID_MAKER, USB_PID_MAKER_8137_GENERIC, toneUnits) {}

Chip8137Device::Chip8137Device(Chip chip, uint16_t vendorId, uint16_t productId,
                               std::initializer_list<uint8_t> toneUnits)
    : Uac1Device(MakeDescriptors(chip, vendorId, productId, toneUnits), UsbSpeed::Full) {
    // The chip-8137 table is used unless the chip is chip-2926. Both tables have the same layout,
    // so one loop serves both.
    std::span<const VolumeRange> ranges(k8137Ranges);
    if (chip == Chip::k2926) {
        ranges = k2926Ranges;
    }
    for (const VolumeRange& range : ranges) {
        // Channels 0 to 2 are the master and channels 1 and 2. find, unlike insert, changes only
        // controls that already exist, so FU 10 gets its master and FU 9 its two channels. Units
        // absent from a table keep Uac1Device's values. For example, chip-2926's FU 13 channels
        // get 0 to 5760 in steps of 384, starting at 3456, nine steps up.
        for (uint8_t channel = 0; channel <= 2; ++channel) {
            auto it = Controls().find({range.unit, uac1::kVolume, channel});
            if (it != Controls().end()) {
                it->second.minimum = range.minimum;
                it->second.maximum = range.maximum;
                it->second.resolution = range.resolution;
                it->second.current = range.current;
            }
        }
    }
}

Chip2926Device::Chip2926Device() : Chip2926Device(USB_VID_MAKER, USB_PID_MAKER_2926_GENERIC) {}

// Adds no state: it is the same device built with Chip::k2926, so only its chip string and level
// table differ.
Chip2926Device::Chip2926Device(uint16_t vendorId, uint16_t productId)
    : Chip8137Device(Chip::k2926, vendorId, productId) {}

} // namespace sim
