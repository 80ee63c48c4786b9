// The replayed device with the branded headset's identity.
#include "BrandedReplay.h"

#include "sim/BrandedHeadset.h"
#include "usb/UsbDeviceIds.h"

#include <map>

namespace headset_sim {

namespace {

using sim::BrandedHeadset;
using sim::ByteWriter;
using sim::UsbReply;

// Vendor requests are routed by recipient: those to "other" go to the chip registers, those to an
// interface go to the terminal answers, and any other recipient stalls.
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientOther = 3;
constexpr uint16_t kTypeUsbStreaming = 0x0101;

class BrandedReplay : public sim::Uac1Device {
public:
    // Each replay holds its own register map, starting from the headset's initial values, and
    // hands it to every chip register request.
    explicit BrandedReplay(sim::DescriptorSet set, sim::UsbSpeed speed)
        : Uac1Device(std::move(set), speed), m_registers(BrandedHeadset::InitialRegisters()) {}

protected:
    // Register requests are taken before the interface check because they are not addressed to the
    // control interface.
    UsbReply OnVendorRequest(const sim::UsbSetup& setup, std::span<const uint8_t> out) override {
        if (setup.Recipient() == kRecipientOther) {
            return BrandedHeadset::ChipRegisterRequest(m_registers, setup, out);
        }
        // The low byte of index must name the control interface; the high byte then names the
        // entity.
        if (setup.Recipient() != kRecipientInterface ||
            (setup.index & 0xFF) != ControlInterface()) {
            return UsbReply::Stall();
        }
        std::span<const uint8_t> entity = EntityDescriptor(static_cast<uint8_t>(setup.index >> 8));
        // Only input and output terminal descriptors of at least 6 bytes are answered, since the
        // terminal type is read from bytes 4 and 5.
        if (entity.size() < 6 || (entity[2] != sim::desc::kAcInputTerminal &&
                                  entity[2] != sim::desc::kAcOutputTerminal)) {
            return UsbReply::Stall();
        }
        uint16_t type = sim::ReadU16(&entity[4]);
        // USB streaming terminals stall, so only terminals with a jack type of their own get the
        // vendor answers.
        if (type == kTypeUsbStreaming) {
            return UsbReply::Stall();
        }
        return TerminalRequest(setup, out, entity[2] == sim::desc::kAcOutputTerminal, type);
    }

private:
    // One jack, front 3.5 mm, always plugged in; stereo on outputs, mono on inputs.
    static UsbReply TerminalRequest(const sim::UsbSetup& setup, std::span<const uint8_t> out,
                                    bool output, uint16_t type) {
        // The channel mask is 0x3 (two channels) on outputs and 0x1 (one channel) on inputs, and
        // both jack replies carry it.
        uint32_t channels = output ? 0x3 : 0x1;
        if (setup.In() && setup.request == BrandedHeadset::kVendorGet &&
            setup.value == BrandedHeadset::kJackListValue) {
            ByteWriter w;
            // The jack list has one entry with the channel mask; of its fixed bytes, only the one
            // shifted left by 4 differs between outputs and inputs.
            w.U8(1).U32(channels).U8(0).U8(output ? 1 << 4 : 9 << 4).U8(1).U8(2);
            return UsbReply::Ack(w.Take());
        }
        if (setup.In() && setup.request == BrandedHeadset::kVendorGet &&
            setup.value == BrandedHeadset::kJackStateValue) {
            ByteWriter w;
            w.U8(1).U32(channels).U8(0);
            return UsbReply::Ack(w.Take());
        }
        // From here on, only the output type value on an output terminal is answered, so inputs
        // stall.
        if (!output || setup.value != BrandedHeadset::kOutputTypeValue) {
            return UsbReply::Stall();
        }
        if (setup.In() && setup.request == BrandedHeadset::kVendorList) {
            ByteWriter w;
            // The list reply has a count of 1, then the terminal's own type, then a zero 32-bit
            // field.
            w.U16(1).U16(type).U32(0);
            return UsbReply::Ack(w.Take());
        }
        if (setup.In() && setup.request == BrandedHeadset::kVendorGet) {
            ByteWriter w;
            w.U16(type);
            return UsbReply::Ack(w.Take());
        }
        // A write is acked only when it names the terminal's own type; any other type, or fewer
        // than 2 bytes, stalls.
        if (!setup.In() && setup.request == BrandedHeadset::kVendorGet && out.size() >= 2 &&
            sim::ReadU16(out.data()) == type) {
            return UsbReply::Ack();
        }
        return UsbReply::Stall();
    }

    std::map<uint16_t, uint8_t> m_registers;
};

} // namespace

std::shared_ptr<sim::Uac1Device> MakeBrandedReplay(sim::DescriptorSet set, sim::UsbSpeed speed) {
    // Bytes 8 to 11 of the device descriptor hold idVendor and idProduct, low byte first; a
    // descriptor shorter than 12 bytes keeps its own IDs.
    if (set.device.size() >= 12) {
        set.device[8] = static_cast<uint8_t>(USB_VID_BRANDED);
        set.device[9] = static_cast<uint8_t>(USB_VID_BRANDED >> 8);
        set.device[10] = static_cast<uint8_t>(USB_PID_BRANDED_HEADSET);
        set.device[11] = static_cast<uint8_t>(USB_PID_BRANDED_HEADSET >> 8);
    }
    // The chip string as the headset carries it, at both indices the driver reads.
    sim::DescriptorSet headset = BrandedHeadset::MakeDescriptors();
    // These indices take the headset's strings, replacing whatever the dump had there.
    for (uint8_t index : {BrandedHeadset::kChipStringIndex, BrandedHeadset::kChipStringIndexAlt}) {
        set.strings[index] = headset.strings[index];
    }
    return std::make_shared<BrandedReplay>(std::move(set), speed);
}

} // namespace headset_sim
