/*
 * Simulates a multichannel UAC1 sound chip with an extra HID interface. MakeDescriptors writes the
 * audio topology in a fixed byte layout and checks each running offset, then appends the HID
 * interface after kLayoutLength. At run time, OnClassOrVendor handles a vendor identity read, HID
 * reports that write 16-bit chip registers and report the headset jack, and the record selector's
 * GET_CUR and SET_CUR; everything else goes to Uac1Device. The test accessors read and set the
 * same fields under the recursive m_lock.
 */
#include "Chip2914Device.h"

#include "Uac1Writers.h"
#include "usb/UsbDeviceIds.h"

#include <stdexcept>

namespace sim {
namespace {

using C = Chip2914Device;
using uac1::Alt;
using uac1::EmptyAlt;
using uac1::InputTerminal;
using uac1::StereoFeature;

// USB streaming terminal type, shared by the stream input terminal and the record output terminal.
constexpr uint16_t kUsbStreamingType = 0x0101;
constexpr uint8_t kIdentityRequest = 0x81;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kGetReport = 0x01;
// wValue for HID reports: the report type in the high byte (0x02 output, 0x01 input) and report ID
// 0 in the low byte.
constexpr uint16_t kOutputReport = 0x0200;
constexpr uint16_t kInputReport = 0x0100;
// First byte required in every register-write report.
constexpr uint8_t kReportId = 0x20;
// Bit set in the first byte of the input report while the headset is plugged.
constexpr uint8_t kJackBit = 0x10;

} // namespace

DescriptorSet Chip2914Device::MakeDescriptors() {
    return MakeDescriptors(USB_VID_MAKER, USB_PID_MAKER_2914_GENERIC);
}

// Written entry by entry in the layout's order; the offsets are checked as it goes.
DescriptorSet Chip2914Device::MakeDescriptors(uint16_t vendorId, uint16_t productId) {
    DescriptorSet set;
    set.device = uac1::ChipDeviceDescriptor(vendorId, productId);

    ByteWriter c;
    // Throws unless the writer has reached exactly the given offset, so a length change in any
    // entry breaks construction instead of silently shifting the layout.
    auto at = [&c](size_t offset) {
        if (c.Data().size() != offset) {
            throw std::logic_error("chip-2914 layout entry at the wrong offset");
        }
    };
    // Configuration: 4 interfaces, value 1, bus powered, 100 mA.
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(4).U8(1).U8(0).U8(0x80).U8(50);
    at(9);
    c.U8(9).U8(desc::kInterface).U8(C::kControlInterface).U8(0).U8(0);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(0).U8(0);
    at(18);
    c.U8(10).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0100).U16(0).U8(2);
    c.U8(C::kRenderInterface).U8(C::kCaptureInterface);
    at(28);
    // 8 channels with wChannelConfig 0x063F; the stream terminal feeds both the mixer and the
    // record chain.
    InputTerminal(c, C::kStreamTerminal, kUsbStreamingType, 8, 0x063F);
    at(40);
    InputTerminal(c, C::kMicTerminal, 0x0201, 2, 0x0003);
    at(52);
    StereoFeature(c, C::kMicRecUnit, C::kMicTerminal, 0x03);
    at(62);
    StereoFeature(c, C::kMicMonitorUnit, C::kMicTerminal, 0x03);
    at(72);
    // Mixer: 3 inputs, 8 channels, 12 input channels by 8 outputs: 12 control bytes.
    c.U8(25).U8(desc::kCsInterface).U8(desc::kAcMixerUnit).U8(C::kMixer).U8(3);
    c.U8(C::kStreamTerminal).U8(C::kMicMonitorUnit).U8(C::kLineMonitorUnit);
    c.U8(8).U16(0x063F).U8(0);
    for (int i = 0; i < 12; ++i) {
        c.U8(0);
    }
    // iMixer; together with the 12 zero control bytes, nothing on the mixer is programmable.
    c.U8(0);
    at(97);
    // Output unit: master mute, volume on channels 1 to 8.
    c.U8(16).U8(desc::kCsInterface).U8(desc::kAcFeatureUnit).U8(C::kOutputUnit).U8(C::kMixer);
    c.U8(1).U8(0x01);
    for (int i = 0; i < 8; ++i) {
        c.U8(0x02);
    }
    c.U8(0);
    at(113);
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(C::kOutputTerminal);
    c.U16(0x0301).U8(0).U8(C::kOutputUnit).U8(0);
    at(122);
    // Two stereo monitor inputs mixed to 2 channels: 4 by 2 bits fit the single zero control byte.
    c.U8(13).U8(desc::kCsInterface).U8(desc::kAcMixerUnit).U8(C::kStereoMix).U8(2);
    c.U8(C::kMicMonitorUnit).U8(C::kLineMonitorUnit).U8(2).U16(0x0003).U8(0).U8(0).U8(0);
    at(135);
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(C::kRecTerminal);
    c.U16(kUsbStreamingType).U8(0).U8(C::kRecSelector).U8(0);
    at(144);
    // The selector lists 4 sources, in the order mic, line, S/PDIF, stereo mix; 10 bytes in all.
    c.U8(10).U8(desc::kCsInterface).U8(desc::kAcSelectorUnit).U8(C::kRecSelector).U8(4);
    c.U8(C::kMicRecUnit).U8(C::kLineRecUnit).U8(C::kSpdifRecUnit).U8(C::kStereoMixRecUnit).U8(0);
    at(154);
    InputTerminal(c, C::kLineTerminal, 0x0603, 2, 0x0003);
    at(166);
    StereoFeature(c, C::kLineRecUnit, C::kLineTerminal, 0x03);
    at(176);
    StereoFeature(c, C::kLineMonitorUnit, C::kLineTerminal, 0x03);
    at(186);
    InputTerminal(c, C::kSpdifTerminal, 0x0605, 2, 0x0003);
    at(198);
    StereoFeature(c, C::kStereoMixRecUnit, C::kStereoMix, 0x03);
    at(208);
    // S/PDIF recording has mute only (0x01), while the other stereo units have mute and volume
    // (0x03).
    StereoFeature(c, C::kSpdifRecUnit, C::kSpdifTerminal, 0x01);
    at(218);
    // The audio-control class bytes run from offset 18 to 218: 200 is written into wTotalLength at
    // 23 and 24 (low byte 200, high byte 0).
    size_t classSpecific = 218 - 18;
    c.Data()[18 + 5] = static_cast<uint8_t>(classSpecific);
    c.Data()[18 + 6] = static_cast<uint8_t>(classSpecific >> 8);
    EmptyAlt(c, C::kRenderInterface);
    at(227);
    // Each two-rate alternate setting is 46 bytes (227 to 273); the 96 kHz one has a single rate
    // and is 3 bytes shorter (411 to 454).
    Alt(c, C::kRenderInterface, C::kRender8ChAlt, C::kStreamTerminal, 8, {44100, 48000},
        C::kRenderEndpoint, 0x09);
    at(273);
    Alt(c, C::kRenderInterface, C::kRender2ChAlt, C::kStreamTerminal, 2, {44100, 48000},
        C::kRenderEndpoint, 0x09);
    at(319);
    Alt(c, C::kRenderInterface, C::kRender4ChAlt, C::kStreamTerminal, 4, {32000, 48000},
        C::kRenderEndpoint, 0x09);
    at(365);
    Alt(c, C::kRenderInterface, C::kRender6ChAlt, C::kStreamTerminal, 6, {44100, 48000},
        C::kRenderEndpoint, 0x09);
    at(411);
    Alt(c, C::kRenderInterface, C::kRenderHighRateAlt, C::kStreamTerminal, 2, {96000},
        C::kRenderEndpoint, 0x09);
    at(454);
    EmptyAlt(c, C::kCaptureInterface);
    Alt(c, C::kCaptureInterface, 1, C::kRecTerminal, 2, {44100, 48000}, C::kCaptureEndpoint, 0x05);
    // The audio part must end at kLayoutLength; the HID interface is appended after it.
    at(C::kLayoutLength);
    // HID: interface, HID descriptor (one report descriptor of 32 bytes), interrupt IN.
    c.U8(9).U8(desc::kInterface).U8(C::kHidInterface).U8(0).U8(1).U8(3).U8(0).U8(0).U8(0);
    // HID 1.11 descriptor with country 0 and one class descriptor: a report descriptor (0x22) of
    // 32 bytes.
    c.U8(9).U8(0x21).U16(0x0111).U8(0).U8(1).U8(0x22).U16(32);
    // Interrupt endpoint with 8-byte packets and bInterval 10.
    c.U8(7).U8(desc::kEndpoint).U8(C::kHidEndpoint).U8(desc::kTransferInterrupt).U16(8).U8(10);
    Bytes config = c.Take();
    // The configuration's wTotalLength at bytes 2 and 3 is patched after the HID part is appended.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));

    set.strings[1] = u"Chip Maker";
    set.strings[2] = u"USB Sound Device";
    set.strings[C::kChipStringIndex] =
        std::u16string{0x000B, 0x0005, 0x0050, u'2', u'9', u'1', u'4'};
    return set;
}

Chip2914Device::Chip2914Device() : Chip2914Device(MakeDescriptors()) {}

Chip2914Device::Chip2914Device(uint16_t vendorId, uint16_t productId)
    : Chip2914Device(MakeDescriptors(vendorId, productId)) {}

// The output unit's volume spans the chip's steps: 0 to -38 dB in 1 dB.
Chip2914Device::Chip2914Device(DescriptorSet descriptors)
    : Uac1Device(std::move(descriptors), UsbSpeed::Full) {
    // -9728 is -38 * 256 and the resolution 256 is 1 dB, giving 39 steps on each of channels 1 to
    // 8.
    for (uint8_t channel = 1; channel <= 8; ++channel) {
        ControlValue& volume = Controls()[{kOutputUnit, uac1::kVolume, channel}];
        volume.size = 2;
        volume.minimum = -9728;
        volume.maximum = 0;
        volume.resolution = 256;
        volume.current = 0;
    }
}

void Chip2914Device::SetChipBytes(uint8_t byteA, uint8_t byteB) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_byteA = byteA;
    m_byteB = byteB;
}

std::vector<std::array<uint8_t, 4>> Chip2914Device::RegisterReports() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_reports;
}

void Chip2914Device::ClearRegisterReports() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_reports.clear();
}

std::optional<uint16_t> Chip2914Device::Register(uint8_t index) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // An index past the register table gives nullopt instead of reading out of range.
    return index < m_registers.size() ? m_registers[index] : std::nullopt;
}

void Chip2914Device::SetHeadsetPlugged(bool plugged) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_plugged = plugged;
}

int Chip2914Device::JackReportsRead() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_jackReads;
}

uint8_t Chip2914Device::SelectorValue() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_selector;
}

UsbReply Chip2914Device::OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out) {
    // The identity request accepts only an IN with bRequest 0x81 and wValue 0; wIndex 9 returns
    // m_byteA and 8 returns m_byteB. It never falls through to the base class.
    if (setup.Type() == host::UsbSetup::kTypeVendor &&
        setup.Recipient() == host::UsbSetup::kRecipientOther) {
        if (!setup.In() || setup.request != kIdentityRequest || setup.value != 0) {
            return UsbReply::Stall();
        }
        if (setup.index == 9) {
            return UsbReply::Ack({m_byteA});
        }
        return setup.index == 8 ? UsbReply::Ack({m_byteB}) : UsbReply::Stall();
    }
    if (setup.Type() == host::UsbSetup::kTypeClass &&
        setup.Recipient() == host::UsbSetup::kRecipientInterface) {
        // wIndex must equal the HID interface exactly, so entity byte 0.
        if (setup.index == kHidInterface) {
            return HidRequest(setup, out);
        }
        // Only the record selector on the control interface is handled here; other entities go to
        // Uac1Device.
        if (setup.index == (kRecSelector << 8 | kControlInterface)) {
            return SelectorRequest(setup, out);
        }
    }
    return Uac1Device::OnClassOrVendor(setup, out);
}

UsbReply Chip2914Device::HidRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    if (!setup.In() && setup.request == kSetReport && setup.value == kOutputReport) {
        // A write needs exactly 4 bytes: ID 0x20, value low, value high, register index. {0x20,
        // 0x34, 0x12, 5} stores 0x1234 in register 5; a rejected report changes neither the log
        // nor the registers.
        if (out.size() != 4 || out[0] != kReportId || out[3] >= m_registers.size()) {
            return UsbReply::Stall();
        }
        m_reports.push_back({out[0], out[1], out[2], out[3]});
        m_registers[out[3]] = static_cast<uint16_t>(out[1] | out[2] << 8);
        return UsbReply::Ack();
    }
    if (setup.In() && setup.request == kGetReport && setup.value == kInputReport) {
        // Counts every input-report read, even one with wLength 0.
        ++m_jackReads;
        Bytes report{static_cast<uint8_t>(m_plugged ? kJackBit : 0), 0, 0};
        // Cut to wLength: a request for 1 byte gets only the jack byte.
        report.resize(std::min<size_t>(report.size(), setup.length));
        return UsbReply::Ack(report);
    }
    return UsbReply::Stall();
}

// The chip's selector takes its source values 1 to 4 whatever the pin count.
UsbReply Chip2914Device::SelectorRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    // The selector's control must be addressed with wValue 0.
    if (setup.value != 0) {
        return UsbReply::Stall();
    }
    if (setup.In() && setup.request == uac1::kGetCur) {
        return UsbReply::Ack({m_selector});
    }
    // SET_CUR needs exactly one byte from 1 to 4; 0 or 5 stalls and leaves m_selector unchanged.
    if (!setup.In() && setup.request == uac1::kSetCur && out.size() == 1 && out[0] >= 1 &&
        out[0] <= 4) {
        m_selector = out[0];
        return UsbReply::Ack();
    }
    return UsbReply::Stall();
}

} // namespace sim
