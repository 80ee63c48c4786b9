// The generic HAL factory's probe devices.
#include "HalProbeDevice.h"

#include "usb/UsbDeviceIds.h"

namespace sim {

namespace {

// Raw bytes win over text; with neither set, nothing is stored at `index`.
void PlaceString(DescriptorSet& set, uint8_t index, const ProbeString& string) {
    if (string.raw.has_value()) {
        set.rawStrings[index] = *string.raw;
    } else if (string.text.has_value()) {
        set.strings[index] = *string.text;
    }
}

} // namespace

DescriptorSet MakeHalProbeDescriptors(const HalProbe& probe) {
    DescriptorSet set;
    ByteWriter d;
    // Device descriptor: 18 bytes, bcdUSB 2.00, class, subclass and protocol 0 (the interface
    // carries the class), and a 64-byte control endpoint.
    d.U8(18).U8(desc::kDevice).U16(0x0200).U8(0).U8(0).U8(0).U8(64);
    // A vendor ID of 0 falls back to the maker's ID; bcdDevice is 1.00.
    d.U16(probe.vendorId != 0 ? probe.vendorId : USB_VID_MAKER).U16(probe.productId).U16(0x0100);
    d.U8(1).U8(2).U8(0).U8(1); // iManufacturer, iProduct, iSerialNumber, bNumConfigurations
    set.device = d.Take();

    ByteWriter c;
    // Configuration: 1 interface, value 1, bus powered, 100 mA.
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(1).U8(1).U8(0).U8(0x80).U8(50);
    c.U8(9).U8(desc::kInterface).U8(HalProbe::kControlInterface).U8(0).U8(0);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(probe.protocol).U8(0);
    // Only protocol 0x20 gets the UAC2 header; any other value gets the UAC1 one.
    if (probe.protocol == 0x20) {
        // UAC2 header: bcdADC 2.00, bCategory, wTotalLength, bmControls.
        c.U8(9).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0200).U8(0x08).U16(9).U8(0);
    } else {
        // UAC1 header without streaming interfaces: bcdADC, wTotalLength, bInCollection.
        c.U8(8).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0100).U16(8).U8(0);
    }
    Bytes config = c.Take();
    // wTotalLength is patched in once the whole configuration is written, low byte then high byte:
    // 9+9+9 = 27 bytes for UAC2, 9+9+8 = 26 for UAC1.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));

    set.strings[1] = HalProbe::kManufacturer;
    set.strings[2] = HalProbe::kProduct;
    PlaceString(set, HalProbe::kChipStringIndex, probe.chip);
    PlaceString(set, HalProbe::kChipStringIndexAlt, probe.chipAlt);
    return set;
}

std::shared_ptr<UsbSimDevice> MakeHalProbeDevice(const HalProbe& probe, UsbSpeed speed) {
    return std::make_shared<UsbSimDevice>(MakeHalProbeDescriptors(probe), speed);
}

} // namespace sim
