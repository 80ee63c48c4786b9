// The branded headset: a full-speed USB Audio Class 1.0 device on the maker's OVK930B
// chip, with the vendor and product IDs of the driver's device-ID table. Host code.
//
// Topology (audio-control interface 0, status interrupt endpoint 0x83, 2-byte packets):
//   render   IT 1 USB streaming, 2 ch -> FU 2 (master mute, volume on channels 1 and 2,
//            vendor controls 0x8B and 0x8C on the master through its GET_MEM block)
//            -> OT 3 headset (0x0402)
//   capture  IT 4 headset (0x0402), mono -> FU 5 (mute, volume, AGC on the master)
//            -> OT 6 USB streaming
// Streaming: interface 1 (render) alt 0 empty, alt 1 16-bit stereo 44.1/48 kHz, alt 2
// 24-bit stereo 44.1/48 kHz, on adaptive isochronous OUT endpoint 0x01; interface 2
// (capture) alt 0 empty, alt 1 16-bit mono 44.1/48 kHz on asynchronous isochronous IN
// endpoint 0x82. Both endpoints have the sampling-frequency control.
// The sidetone variant (MakeSidetoneDescriptors) mixes the microphone back into the
// ears, as many headsets do: IT 1 and FU 8 (the sidetone: mute and volume on the master,
// fed by IT 4) -> MU 7 (2 ch, nothing programmable) -> FU 2 -> OT 3; the rest as above.
// Strings: 1 manufacturer, 2 product, 0x50 and 0x32 the chip string "OVK930B...".
//
// The maker's protocol, as this device answers it (vendor requests; wIndex = entity << 8
// | audio-control interface unless said otherwise; a request the device does not know
// stalls):
//   chip register  IN  vendor/other (bmRequestType 0xC3), bRequest 0x00, wValue = the
//                  register (0x1A mode register A, 0x20 register B), wIndex 0, 1 byte.
//                  OUT (0x43) with 1 byte writes it. Register A 0x0E and register B 0x00
//                  by default: the mode the driver accepts, ASIO-capable.
//   GET_MEM        class IN to FU 2 (0xA1), bRequest 0x85, wValue = offset: the unit's
//                  vendor control block: 16 bytes not interpreted, USHORT total length
//                  at 16, bitmap width 2 at 18, then one 2-byte bitmap per channel,
//                  master first; the master has bits 10 (0x8B) and 11 (0x8C). FU 5 has
//                  no block (GET_MEM stalls).
//   vendor control IN 0xC1 bRequest 0x81 (GET_CUR) / OUT 0x41 bRequest 0x01 (SET_CUR),
//                  wValue = selector (0x8B or 0x8C) << 8 | channel 0, 1 byte enable.
//   jack list      IN 0xC1 bRequest 0x81 wValue 0x02FF to OT 3 or IT 4: byte 0 the jack
//                  count J, then J entries of 8 bytes: channel mapping (ULONG), 0, low
//                  nibble 0 (presence detected) / non-zero (no detection) with the
//                  colour index in the high nibble, connection type, geometric location
//                  (low nibble) and general location (high nibble). Cut to wLength.
//   jack state     IN 0xC1 bRequest 0x81 wValue 0x0200, 6 bytes: byte 0 the jack count,
//                  bytes 1-4 the mask of connected channel-mapping bits, byte 5 0.
//   output types   IN 0xC1 bRequest 0x86 wValue 0x0800 to OT 3: USHORT count C, then C
//                  entries of 6 bytes (USHORT terminal type, 4 bytes 0). Cut to wLength,
//                  so wLength 2 reads the count alone.
//   current type   IN 0xC1 bRequest 0x81 wValue 0x0800 to OT 3: USHORT terminal type.
//   select type    OUT 0x41 bRequest 0x81 wValue 0x0800 to OT 3, USHORT terminal type;
//                  a type not in the list stalls. The jack list and state follow the
//                  selected type.
// Presence: each output type keeps a presence mask of the channel bits whose plugs are
// in (all of them to begin with); the jack state reports the selected type's jacks'
// channel bits that are in its mask, or nothing while the terminal is unplugged as a
// whole (SetJackPlugged). PlugJack and UnplugJack set and clear bits of the selected
// type's mask, each with a status interrupt naming the terminal.
// Status interrupts (2 bytes, 0x80 and the entity id): a jack plugged or unplugged
// names its terminal, an output type changed on the device names OT 3, a control
// changed on the device names its unit.
#pragma once
#include "MakerTerminals.h"
#include "Uac1Device.h"

namespace sim {

class BrandedHeadset : public Uac1Device {
public:
    // Interfaces, entities and endpoints of the device.
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kCaptureInterface = 2;
    static constexpr uint8_t kRenderInputTerminal = 1;
    static constexpr uint8_t kRenderFeatureUnit = 2;
    static constexpr uint8_t kHeadsetOutputTerminal = 3;
    static constexpr uint8_t kHeadsetInputTerminal = 4;
    static constexpr uint8_t kCaptureFeatureUnit = 5;
    static constexpr uint8_t kCaptureOutputTerminal = 6;
    static constexpr uint8_t kSidetoneMixerUnit = 7;   // the sidetone variant's
    static constexpr uint8_t kSidetoneFeatureUnit = 8; // the sidetone variant's
    static constexpr uint8_t kStatusEndpoint = 0x83;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kCaptureEndpoint = 0x82;
    static constexpr uint8_t kRender16BitAlt = 1;
    static constexpr uint8_t kRender24BitAlt = 2;
    static constexpr uint8_t kCaptureAlt = 1;
    static constexpr uint8_t kChipStringIndex = 0x50;
    static constexpr uint8_t kChipStringIndexAlt = 0x32;
    static constexpr uint8_t kVendorControlA = 0x8B;
    static constexpr uint8_t kVendorControlB = 0x8C;
    static constexpr uint16_t kRegisterA = 0x1A;
    static constexpr uint16_t kRegisterB = 0x20;

    // The maker's vendor requests (bRequest, wValue).
    static constexpr uint8_t kVendorGet = MakerTerminals::kUac1Get;
    static constexpr uint8_t kVendorSet = 0x01;
    static constexpr uint8_t kVendorList = MakerTerminals::kUac1List;
    static constexpr uint16_t kJackListValue = MakerTerminals::kJackListValue;
    static constexpr uint16_t kJackStateValue = MakerTerminals::kJackStateValue;
    static constexpr uint16_t kOutputTypeValue = MakerTerminals::kOutputTypeValue;

    // USB terminal types of the output types.
    static constexpr uint16_t kTypeHeadset = 0x0402;
    static constexpr uint16_t kTypeHeadphones = 0x0302;

    using Jack = MakerJack;
    using OutputType = MakerOutputType;

    BrandedHeadset();
    // The headset's behaviour on other descriptors (another ID, endpoint or protocol).
    explicit BrandedHeadset(DescriptorSet descriptors);
    // The same at another bus speed (a high-speed variant with its own endpoint timing).
    BrandedHeadset(DescriptorSet descriptors, UsbSpeed speed);

    // The descriptors as the headset sends them (tests may alter a copy).
    static DescriptorSet MakeDescriptors();
    // The same headset with a sidetone mixer in front of its output's feature unit.
    static DescriptorSet MakeSidetoneDescriptors();

    // The chip's register window, for this headset and for devices that take on its
    // identity: the registers as the chip starts, and a vendor request to the "other"
    // recipient, which reads or writes one byte of `registers`. It stalls another
    // request, a non-zero index, a read of an unknown register and an empty write.
    static std::map<uint16_t, uint8_t> InitialRegisters();
    static UsbReply ChipRegisterRequest(std::map<uint16_t, uint8_t>& registers,
                                        const UsbSetup& setup, std::span<const uint8_t> out);

    // ---- the maker's state, for tests
    std::optional<uint8_t> Register(uint16_t reg) const;
    void SetRegister(uint16_t reg, uint8_t value);
    // The terminal's output types (the headset output terminal has two: headset and
    // headphones; the input terminal one). Setting a list with one type makes a device
    // without output-type selection.
    void SetOutputTypes(uint8_t terminal, std::vector<OutputType> types);
    uint16_t CurrentOutputType(uint8_t terminal) const;
    // The device switches its output type itself, with a status interrupt.
    bool ChangeOutputTypeOnDevice(uint8_t terminal, uint16_t terminalType);
    // A plug goes in or comes out of the terminal's jack, with a status interrupt.
    bool SetJackPlugged(uint8_t terminal, bool plugged);
    bool JackPlugged(uint8_t terminal) const;
    // Plugs go in or come out of the selected type's jacks that carry any of the channel
    // bits, with a status interrupt. False for a terminal the device lacks.
    bool PlugJack(uint8_t terminal, uint32_t channels);
    bool UnplugJack(uint8_t terminal, uint32_t channels);
    // The mask the jack state request reports now.
    uint32_t JackStateMask(uint8_t terminal) const;

    // ---- the whole settable state, for benches that put the headset back as it was
    // between runs: the audio function's (controls, selections, unit memory) and the
    // maker's (chip registers, each terminal's output types, selected type and plug).
    struct State;
    State SaveState() const;
    // Puts a saved state back, with no status interrupt. The units and terminals whose
    // state differed, each once, in ascending order.
    std::vector<uint8_t> RestoreState(const State& state);

protected:
    UsbReply OnVendorRequest(const UsbSetup& setup, std::span<const uint8_t> out) override;

public:
    struct State {
        FunctionState function;
        std::map<uint16_t, uint8_t> registers;
        MakerTerminals terminals;

        // The units and terminals it holds state of, each once, in ascending order.
        std::vector<uint8_t> Entities() const;
    };

private:
    bool ChangePresence(uint8_t terminal, uint32_t channels, bool in);

    std::map<uint16_t, uint8_t> m_registers;
    MakerTerminals m_terminals;
};

} // namespace sim
