// Probe-only devices for the generic HAL factory: one audio-control interface of a chosen
// protocol (its header and nothing more) and the maker's chip strings 0x50 and 0x32 as a
// test sets them: absent, a text, or raw descriptor bytes. They answer the standard
// requests only (UsbSimDevice): enough for the factory to choose a HAL family, not for a
// HAL to start. Host code.
#pragma once
#include "UsbSimDevice.h"

#include <memory>
#include <optional>

namespace sim {

// One chip-string index: absent when neither is set (the request stalls).
struct ProbeString {
    std::optional<std::u16string> text; // sent as a well-formed string descriptor
    std::optional<Bytes> raw;           // sent exactly as given (wins over text)

    static ProbeString Absent() { return {}; }
    static ProbeString Text(std::u16string t) { return {std::move(t), std::nullopt}; }
    static ProbeString Raw(Bytes b) { return {std::nullopt, std::move(b)}; }
};

struct HalProbe {
    uint8_t protocol = 0;  // bInterfaceProtocol of the audio-control interface
    ProbeString chip;      // string descriptor 0x50
    ProbeString chipAlt;   // string descriptor 0x32
    uint16_t vendorId = 0; // 0: the maker's vendor ID
    uint16_t productId = 0x7001;

    static constexpr uint8_t kChipStringIndex = 0x50;
    static constexpr uint8_t kChipStringIndexAlt = 0x32;
    static constexpr uint8_t kControlInterface = 0;
    // Strings 1 and 2.
    static constexpr char16_t kManufacturer[] = u"Probe Maker";
    static constexpr char16_t kProduct[] = u"Probe Device";
};

// The chip strings of the maker's families as their chips carry them: the chip-2914
// string starts with three code units that are no text.
namespace chip_string {
inline const std::u16string k2914 = std::u16string(u"\u000B\u0005\u0050") + u"2914 1.00";
inline const std::u16string k8137 = u"8137 1.00";
inline const std::u16string k2926 = u"2926 1.00";
inline const std::u16string k4871 = u"OVK932B 1.00";
inline const std::u16string kUac1 = u"OVK930B 1.03"; // the headset's chip: plain UAC1
} // namespace chip_string

// The probe's descriptors: a USB 2.0 device with one configuration holding the
// audio-control interface, and strings 1, 2 and the chip strings.
DescriptorSet MakeHalProbeDescriptors(const HalProbe& probe);

std::shared_ptr<UsbSimDevice> MakeHalProbeDevice(const HalProbe& probe,
                                                 UsbSpeed speed = UsbSpeed::Full);

} // namespace sim
