// A device on the maker's chip-4871: a full-speed USB Audio Class 1.0 function
// whose chip string starts "OVK932", with the chip's model byte and its two effect units
// (room reverb 0x8B, headphone virtualiser 0x8C) as vendor controls of its feature unit.
// Host code.
//
// Topology (audio-control interface 0, status interrupt endpoint 0x83, 2-byte packets):
//   IT 1 USB streaming, 2 ch (0x0003) -> FU 2 (master mute, volume on channels 1 and 2,
//   the vendor controls 0x8B and 0x8C on the master through its GET_MEM block)
//   -> OT 3, a speaker (0x0301) or headphones (0x0302) by the form below.
// Streaming: interface 1 alt 0 empty, alt 1 16-bit stereo and alt 2 24-bit stereo at
// 44.1 and 48 kHz, adaptive isochronous OUT endpoint 0x01 with the sampling-frequency
// control. The device takes stereo: the driver reduces its 7.1 streams to the first two
// channels. Output types, by the form it is made in (Output):
//   Speaker              one: OT 3 a speaker with no output-type list (the maker's
//                        terminal requests stall), its one output type. The default.
//   Headphones           one: the same with OT 3 headphones, the output a headphone
//                        virtualiser is for.
//   SpeakerOrHeadphones  two: OT 3 a speaker that answers the maker's terminal requests
//                        (MakerTerminals, UAC1 form) with the list speakers (0x0301,
//                        selected at first) and headphones (0x0302), each with one stereo
//                        jack.
// Strings: 1 manufacturer, 2 product, 0x50 the chip string "OVK932B 1.00".
//
// The chip's requests (a request it does not know stalls):
//   chip model     IN vendor/device (0xC0) bRequest 0x8F, wValue 0, wIndex 0, 1 byte:
//                  6 unless SetChipModel says otherwise.
//   GET_MEM        class IN to FU 2, bRequest 0x85, wValue = offset: 16 bytes not
//                  interpreted, USHORT length at 16, bitmap width 2 at 18, then the master's
//                  bitmap (bits 10 and 11: 0x8B and 0x8C) and channels 1 and 2 (none).
//   effect enable  IN 0xC1 bRequest 0x81 (GET_CUR) / OUT 0x41 bRequest 0x01 (SET_CUR) to
//                  FU 2, wValue = selector (0x8B or 0x8C) << 8 | 0, 1 byte.
// Feature units, endpoints and streams otherwise answer as the UAC1 function does.
#pragma once
#include "MakerTerminals.h"
#include "Uac1Device.h"

namespace sim {

class Chip4871Device : public Uac1Device {
public:
    static constexpr uint8_t kControlInterface = 0;
    static constexpr uint8_t kRenderInterface = 1;
    static constexpr uint8_t kStreamTerminal = 1;
    static constexpr uint8_t kFeatureUnit = 2;
    static constexpr uint8_t kOutputTerminal = 3;
    static constexpr uint8_t kStatusEndpoint = 0x83;
    static constexpr uint8_t kRenderEndpoint = 0x01;
    static constexpr uint8_t kRender16BitAlt = 1;
    static constexpr uint8_t kRender24BitAlt = 2;
    static constexpr uint8_t kReverb = 0x8B;
    static constexpr uint8_t kVirtualiser = 0x8C;
    static constexpr uint8_t kChipStringIndex = 0x50;
    static constexpr uint8_t kModelRequest = 0x8F;
    static constexpr uint16_t kTypeSpeaker = 0x0301;
    static constexpr uint16_t kTypeHeadphones = 0x0302;

    // The output terminal's output types (the header says what each form offers).
    enum class Output { Speaker, Headphones, SpeakerOrHeadphones };

    // The device's descriptors with its vendor and product ID and OT 3 of that type.
    static DescriptorSet MakeDescriptors(uint16_t vendorId, uint16_t productId,
                                         uint16_t outputTerminalType = kTypeSpeaker);
    // The maker's chip-4871 product with no capability row of its own.
    static DescriptorSet MakeDescriptors();

    Chip4871Device();
    explicit Chip4871Device(Output output);
    // The device as another product of the family (an OEM's, say).
    Chip4871Device(uint16_t vendorId, uint16_t productId, Output output = Output::Speaker);

    // ---- the chip's state, for tests
    void SetChipModel(uint8_t model);
    // An effect's enable byte as the device holds it.
    uint8_t EffectEnable(uint8_t selector) const;
    // The output type the device has selected (its one type without a list).
    uint16_t CurrentOutputType() const;

protected:
    UsbReply OnVendorRequest(const UsbSetup& setup, std::span<const uint8_t> out) override;

private:
    uint8_t m_model = 6;
    Output m_output;
    MakerTerminals m_terminals;
};

} // namespace sim
