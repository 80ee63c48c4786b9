/*
 * Builds the chip-4871's one-feature-unit UAC1 render function and answers its vendor requests.
 * MakeDescriptors writes the device descriptor and the configuration byte by byte, then patches
 * both length fields from what was written. The constructor passes that set to Uac1Device and
 * narrows the volume ranges. Only the SpeakerOrHeadphones form fills m_terminals, so only that
 * form answers terminal requests, and CurrentOutputType reads the same state.
 */
#include "Chip4871Device.h"

#include "usb/UsbDeviceIds.h"

namespace sim {
namespace chip4871 {
constexpr uint16_t kTypeUsbStreaming = 0x0101;
constexpr int32_t kVolumeStep = 256; // 1 dB on the wire
} // namespace chip4871

DescriptorSet Chip4871Device::MakeDescriptors() {
    return MakeDescriptors(USB_VID_MAKER, USB_PID_MAKER_4871_GENERIC);
}

// Built field by field; wTotalLength and the audio-control header's total are filled in
// from what was written.
DescriptorSet Chip4871Device::MakeDescriptors(uint16_t vendorId, uint16_t productId,
                                              uint16_t outputTerminalType) {
    DescriptorSet set;
    ByteWriter d;
    // USB 1.10 with class codes left to the interfaces, a 64-byte control endpoint, release 1.00,
    // strings 1 and 2, no serial string and one configuration.
    d.U8(18).U8(desc::kDevice).U16(0x0110).U8(0).U8(0).U8(0).U8(64);
    d.U16(vendorId).U16(productId).U16(0x0100);
    d.U8(1).U8(2).U8(0).U8(1);
    set.device = d.Take();

    ByteWriter c;
    // Configuration: 2 interfaces, value 1, bus powered, 100 mA.
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(2).U8(1).U8(0).U8(0x80).U8(50);
    c.U8(9).U8(desc::kInterface).U8(kControlInterface).U8(0).U8(1);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(0).U8(0);
    // Kept so the header's wTotalLength at bytes 5 and 6 can be patched once OT 3 is written.
    size_t header = c.Data().size();
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0100).U16(0).U8(1);
    c.U8(kRenderInterface);
    //   input terminal: id, wTerminalType, assoc, channels, wChannelConfig, names, iTerminal
    c.U8(12).U8(desc::kCsInterface).U8(desc::kAcInputTerminal).U8(kStreamTerminal);
    c.U16(chip4871::kTypeUsbStreaming).U8(0).U8(2).U16(0x0003).U8(0).U8(0);
    //   feature unit: master mute, volume on channels 1 and 2
    c.U8(10).U8(desc::kCsInterface).U8(desc::kAcFeatureUnit).U8(kFeatureUnit);
    // Source IT 1 and one control byte each: master 0x01, channels 1 and 2 0x02. bLength 10 is 6
    // fixed bytes, these three and iFeature.
    c.U8(kStreamTerminal).U8(1).U8(0x01).U8(0x02).U8(0x02).U8(0);
    //   output terminal, fed by the feature unit
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(kOutputTerminal);
    c.U16(outputTerminalType).U8(0).U8(kFeatureUnit).U8(0);
    // From the header through OT 3 this is 9 + 12 + 10 + 9 = 40, written as 0x28 0x00. The
    // endpoint written next is not counted.
    size_t classSpecific = c.Data().size() - header;
    c.Data()[header + 5] = static_cast<uint8_t>(classSpecific);
    c.Data()[header + 6] = static_cast<uint8_t>(classSpecific >> 8);
    //   status interrupt endpoint: IN, interrupt, 2-byte packets, every 8 ms
    c.U8(9).U8(desc::kEndpoint).U8(kStatusEndpoint).U8(desc::kTransferInterrupt);
    c.U16(2).U8(8).U8(0).U8(0);
    WriteUac1EmptyAlt(c, kRenderInterface);
    // 0x09 marks the endpoint isochronous and adaptive.
    WriteUac1StreamingAlt(c, kRenderInterface, kRender16BitAlt, kStreamTerminal, 2, 2, 16,
                          kRenderEndpoint, 0x09);
    WriteUac1StreamingAlt(c, kRenderInterface, kRender24BitAlt, kStreamTerminal, 2, 3, 24,
                          kRenderEndpoint, 0x09);
    Bytes config = c.Take();
    // Set last because wTotalLength covers every byte of the configuration, alts included.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));

    set.strings[1] = u"Chip Maker";
    set.strings[2] = u"USB Sound Device";
    set.strings[kChipStringIndex] = u"OVK932B 1.00";
    return set;
}

Chip4871Device::Chip4871Device() : Chip4871Device(Output::Speaker) {}

Chip4871Device::Chip4871Device(Output output)
    : Chip4871Device(USB_VID_MAKER, USB_PID_MAKER_4871_GENERIC, output) {}

Chip4871Device::Chip4871Device(uint16_t vendorId, uint16_t productId, Output output)
    : Uac1Device(MakeDescriptors(vendorId, productId,
                                 output == Output::Headphones ? kTypeHeadphones : kTypeSpeaker),
                 UsbSpeed::Full),
      m_output(output) {
    auto& controls = Controls();
    // Both channels run from -60 * 256 = -15360 (-60 dB) up to 0, starting at 0 dB.
    for (uint8_t channel : {1, 2}) {
        ControlValue& volume = controls[{kFeatureUnit, uac1::kVolume, channel}];
        volume.minimum = -60 * chip4871::kVolumeStep;
        volume.maximum = 0;
        volume.resolution = chip4871::kVolumeStep;
        volume.current = 0;
    }
    AddVendorSwitches(kFeatureUnit, "OVK932B", {kReverb, kVirtualiser});

    // The other forms leave m_terminals empty, so OT 3's terminal requests stall and
    // CurrentOutputType falls back on m_output.
    if (output == Output::SpeakerOrHeadphones) {
        MakerJack stereo{0x00000003, 1, true, 1, 2, 0}; // 3.5 mm, front
        m_terminals.Add(kOutputTerminal, true,
                        {{kTypeSpeaker, {stereo}}, {kTypeHeadphones, {stereo}}});
    }
}

void Chip4871Device::SetChipModel(uint8_t model) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_model = model;
}

uint8_t Chip4871Device::EffectEnable(uint8_t selector) const {
    // Reads the master channel of FU 2. A selector with no control reads 0, and only the low byte
    // of the current value is returned.
    auto value = GetControl(kFeatureUnit, selector, 0);
    return value ? static_cast<uint8_t>(value->current) : 0;
}

uint16_t Chip4871Device::CurrentOutputType() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_terminals.Has(kOutputTerminal)) {
        return m_terminals.CurrentOutputType(kOutputTerminal);
    }
    return m_output == Output::Headphones ? kTypeHeadphones : kTypeSpeaker;
}

UsbReply Chip4871Device::OnVendorRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    // For device requests, only the IN model read with wValue 0 and wIndex 0 is answered, with one
    // byte. Every other device request stalls, OUT included.
    if (setup.Recipient() == host::UsbSetup::kRecipientDevice) {
        if (setup.In() && setup.request == kModelRequest && setup.value == 0 && setup.index == 0) {
            return UsbReply::Ack({m_model});
        }
        return UsbReply::Stall();
    }
    if (setup.Recipient() == host::UsbSetup::kRecipientInterface &&
        setup.index == (kFeatureUnit << 8 | kControlInterface)) {
        return VendorSwitchRequest(setup, out, kFeatureUnit);
    }
    if (setup.Recipient() == host::UsbSetup::kRecipientInterface &&
        (setup.index & 0xFF) == kControlInterface && m_terminals.Has(setup.index >> 8)) {
        std::optional<Bytes> reply = m_terminals.Uac1Reply(setup.index >> 8, setup, out);
        return reply ? UsbReply::Ack(std::move(*reply)) : UsbReply::Stall();
    }
    return UsbReply::Stall();
}

} // namespace sim
