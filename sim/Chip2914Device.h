// A device on the maker's chip-2914: a full-speed USB Audio Class 1.0 function in the
// chip's fixed configuration layout (the HAL rewrites it by offset), plus the chip's
// identity bytes and its HID interface. Host code.
//
// Topology (audio-control interface 0, no status endpoint), at the layout's offsets:
//   render   IT 1 USB streaming, 8 ch (0x063F) -> MU 10 (IT 1, FU 9, FU 11; 8 ch)
//            -> FU 13 (master mute, volume on channels 1-8) -> OT 3 speaker (0x0301)
//   monitor  IT 4 microphone -> FU 9 (mute, volume on the master) -> MU 10 and MU 12
//            IT 5 line (0x0603) -> FU 11 (mute, volume) -> MU 10 and MU 12
//   record   FU 8 (IT 4), FU 15 (IT 5), FU 16 (mute; IT 14 S/PDIF in, 0x0605) and FU 2
//            (the stereo mix MU 12) -> SU 6 (sources 8, 15, 16, 2) -> OT 7 USB streaming
// Streaming: interface 1 (render, isochronous OUT 0x01, adaptive) alt 0 empty, alt 1
// 8 ch, alt 2 2 ch, alt 4 6 ch (16-bit at 44.1 and 48 kHz), alt 3 4 ch (at 32 and
// 48 kHz), alt 5 2 ch at 96 kHz; interface 2 (capture, isochronous IN 0x82) alt 1 16-bit
// stereo 44.1/48 kHz. Interface 3: HID, interrupt IN 0x83. Strings: 1 manufacturer, 2 product, 0x50
// the chip signature (UTF-16 units 0x000B, 0x0005, 0x0050, ...).
//
// The chip's requests (a request it does not know stalls):
//   identity      IN vendor/other (0xC3) bRequest 0x81, wValue 0, wIndex 9 (byte A) or 8
//                 (byte B), 1 byte. A chip of the family answers A 0x9F and B 0x03
//                 (SetChipBytes changes them).
//   register      OUT class/interface (0x21) bRequest 0x09 SET_REPORT, wValue 0x0200,
//                 wIndex 3, 4 bytes {0x20, value low, value high, register 0..5}: logged.
//   jack report   IN class/interface (0xA1) bRequest 0x01 GET_REPORT, wValue 0x0100,
//                 wIndex 3, 3 bytes; bit 4 of byte 0 is set while the headset is in.
//   selector 6    GET_CUR/SET_CUR of the chip's source value (1 to 4), not the pin.
// Feature units, endpoints and streams answer as the UAC1 function does (Uac1Device).
#pragma once
#include "Uac1Device.h"

#include <array>

namespace sim {

class Chip2914Device : public Uac1Device {
public:
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kHidInterface = 3;
    static constexpr uint8_t kStreamTerminal = 1;
    static constexpr uint8_t kStereoMixRecUnit = 2;
    static constexpr uint8_t kOutputTerminal = 3;
    static constexpr uint8_t kMicTerminal = 4;
    static constexpr uint8_t kLineTerminal = 5;
    static constexpr uint8_t kRecSelector = 6;
    static constexpr uint8_t kRecTerminal = 7;
    static constexpr uint8_t kMicRecUnit = 8;
    static constexpr uint8_t kMicMonitorUnit = 9;
    static constexpr uint8_t kMixer = 10;
    static constexpr uint8_t kLineMonitorUnit = 11;
    static constexpr uint8_t kStereoMix = 12;
    static constexpr uint8_t kOutputUnit = 13;
    static constexpr uint8_t kSpdifTerminal = 14;
    static constexpr uint8_t kLineRecUnit = 15;
    static constexpr uint8_t kSpdifRecUnit = 16;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static constexpr uint8_t kHidEndpoint = 0x83;
    static constexpr uint8_t kRender8ChAlt = 1;
    static constexpr uint8_t kRender2ChAlt = 2;
    static constexpr uint8_t kRender4ChAlt = 3;
    static constexpr uint8_t kRender6ChAlt = 4;
    static constexpr uint8_t kRenderHighRateAlt = 5;
    static constexpr uint8_t kChipStringIndex = 0x50;
    // Bytes of the chip's layout, before the HID interface.
    static constexpr size_t kLayoutLength = 509;

    // The chip's descriptors with the device's vendor and product ID.
    static DescriptorSet MakeDescriptors(uint16_t vendorId, uint16_t productId);
    // A chip of the maker's with no quirk row of its own.
    static DescriptorSet MakeDescriptors();

    Chip2914Device();
    explicit Chip2914Device(DescriptorSet descriptors);
    // The device as another product of the family: its IDs (a quirk row's, say).
    Chip2914Device(uint16_t vendorId, uint16_t productId);

    // ---- the chip's state, for tests
    void SetChipBytes(uint8_t byteA, uint8_t byteB);
    // Every register report the host sent, in order: {0x20, low, high, register}.
    std::vector<std::array<uint8_t, 4>> RegisterReports() const;
    void ClearRegisterReports();
    // The last value written to a register (nothing when never written).
    std::optional<uint16_t> Register(uint8_t index) const;
    // The headset's plug: bit 4 of the jack report.
    void SetHeadsetPlugged(bool plugged);
    int JackReportsRead() const;
    // The recording selector's chip value (1 to 4).
    uint8_t SelectorValue() const;

protected:
    UsbReply OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out) override;

private:
    UsbReply HidRequest(const UsbSetup& setup, std::span<const uint8_t> out);
    UsbReply SelectorRequest(const UsbSetup& setup, std::span<const uint8_t> out);

    uint8_t m_byteA = 0x9F;
    uint8_t m_byteB = 0x03;
    std::vector<std::array<uint8_t, 4>> m_reports;
    std::array<std::optional<uint16_t>, 6> m_registers;
    bool m_plugged = true;
    int m_jackReads = 0;
    uint8_t m_selector = 1;
};

} // namespace sim
