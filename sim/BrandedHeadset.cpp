/*
 * Builds and runs a simulated UAC1 headset: a builder writes its descriptors in one of two entity
 * orders, and the constructors seed volume ranges, vendor switches, chip registers and jacks on
 * top of Uac1Device. Vendor requests go to the chip register window for the "other" recipient, to
 * m_terminals for the two terminals, and to the vendor switches for FU 2; anything else stalls.
 * Test-facing setters take m_lock, queue a status interrupt while holding it, then call
 * FlushNotifications after releasing it. SaveState and RestoreState copy the function state,
 * registers and terminals as one snapshot.
 */
#include "BrandedHeadset.h"

#include "usb/UsbDeviceIds.h"

#include <algorithm>
#include <set>

namespace sim {
namespace {

// The only bRequest the chip register window accepts; any other value stalls.
constexpr uint8_t kChipRegisterRequest = 0x00;

constexpr uint16_t kTypeUsbStreaming = 0x0101;

// The wire value of a volume in dB.
constexpr int32_t Db(double db) {
    // Scales to UAC1's 1/256 dB units, truncating toward zero: Db(-10) is -2560, Db(0.5) is 128,
    // Db(-45) is -11520.
    return static_cast<int32_t>(db * 256);
}

// The headset's descriptors, built field by field; wTotalLength and the audio-control
// header's total are filled in from what was written. The sidetone variant lists the
// microphone's entities first, then the sidetone unit and the mixer, then the render
// path, the order in which many real headsets list them.
DescriptorSet BuildDescriptors(bool sidetone) {
    using B = BrandedHeadset;
    DescriptorSet set;
    ByteWriter d;
    // bcdUSB 0x0110, class, subclass and protocol 0 so each interface declares its own, and
    // 64-byte packets on endpoint 0.
    d.U8(18).U8(desc::kDevice).U16(0x0110).U8(0).U8(0).U8(0).U8(64);
    d.U16(USB_VID_BRANDED).U16(USB_PID_BRANDED_HEADSET).U16(0x0100);
    d.U8(1).U8(2).U8(0).U8(1); // iManufacturer, iProduct, iSerialNumber, bNumConfigurations
    set.device = d.Take();

    ByteWriter c;
    // Configuration: 3 interfaces, value 1, bus powered with remote wakeup, 100 mA.
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(3).U8(1).U8(0).U8(0xA0).U8(50);
    // Audio control, with the status interrupt endpoint.
    c.U8(9).U8(desc::kInterface).U8(B::kControlInterface).U8(0).U8(1);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(0).U8(0);
    // Remembers where the audio-control header starts so its wTotalLength can be patched once
    // every unit has been written.
    size_t header = c.Data().size();
    // wTotalLength starts as 0 and is patched below; bInCollection 2 is followed by the two
    // streaming interfaces.
    c.U8(10).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0100).U16(0).U8(2);
    c.U8(B::kRenderInterface).U8(B::kCaptureInterface);
    // Both lambdas append to the same writer by reference, so the branch below only chooses the
    // order; render also reads sidetone to choose its feature unit's source.
    auto render = [&c, sidetone] {
        //   input terminal: id, wTerminalType, assoc, channels, wChannelConfig,
        //   iChannelNames, iTerminal
        c.U8(12).U8(desc::kCsInterface).U8(desc::kAcInputTerminal).U8(B::kRenderInputTerminal);
        c.U16(kTypeUsbStreaming).U8(0).U8(2).U16(0x0003).U8(0).U8(0);
        //   feature unit: id, source, bControlSize, master mute, volume on channels 1 and 2
        c.U8(10).U8(desc::kCsInterface).U8(desc::kAcFeatureUnit).U8(B::kRenderFeatureUnit);
        // In the sidetone variant the feature unit is fed by mixer 7; otherwise it is fed directly
        // by IT 1.
        c.U8(sidetone ? B::kSidetoneMixerUnit : B::kRenderInputTerminal).U8(1);
        // bControlSize 1, then 0x01 (mute) on the master and 0x02 (volume) on channels 1 and 2.
        c.U8(0x01).U8(0x02).U8(0x02).U8(0);
        //   output terminal: id, wTerminalType, assoc, source, iTerminal
        c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal);
        // The associated terminal pairs OT 3 with IT 4, both of headset type.
        c.U8(B::kHeadsetOutputTerminal).U16(B::kTypeHeadset).U8(B::kHeadsetInputTerminal);
        c.U8(B::kRenderFeatureUnit).U8(0);
    };
    auto capture = [&c] {
        c.U8(12).U8(desc::kCsInterface).U8(desc::kAcInputTerminal).U8(B::kHeadsetInputTerminal);
        // One channel with wChannelConfig 0: mono, with no spatial position.
        c.U16(B::kTypeHeadset).U8(B::kHeadsetOutputTerminal).U8(1).U16(0x0000).U8(0).U8(0);
        //   feature unit: master mute, volume and AGC; nothing on channel 1
        c.U8(9).U8(desc::kCsInterface).U8(desc::kAcFeatureUnit).U8(B::kCaptureFeatureUnit);
        // 0x43 is mute 0x01 + volume 0x02 + AGC 0x40 on the master; channel 1 gets 0x00.
        c.U8(B::kHeadsetInputTerminal).U8(1).U8(0x43).U8(0x00).U8(0);
        c.U8(9).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal);
        c.U8(B::kCaptureOutputTerminal).U16(kTypeUsbStreaming).U8(0);
        c.U8(B::kCaptureFeatureUnit).U8(0);
    };
    if (!sidetone) {
        render();
        capture();
    } else {
        capture();
        //   feature unit: the microphone's level in the ears, master mute and volume
        c.U8(9).U8(desc::kCsInterface).U8(desc::kAcFeatureUnit).U8(B::kSidetoneFeatureUnit);
        // Fed by the microphone terminal, with 0x03 (mute and volume) on the master only.
        c.U8(B::kHeadsetInputTerminal).U8(1).U8(0x03).U8(0x00).U8(0);
        //   mixer unit: id, 2 input pins (the stream, the sidetone), 2 channels (L, R),
        //   iChannelNames, bmControls (3 input by 2 output channels: one byte, none
        //   programmable), iMixer
        c.U8(13).U8(desc::kCsInterface).U8(desc::kAcMixerUnit).U8(B::kSidetoneMixerUnit);
        // Pins in this order: the render stream IT 1, then the sidetone FU 8.
        c.U8(2).U8(B::kRenderInputTerminal).U8(B::kSidetoneFeatureUnit);
        c.U8(2).U16(0x0003).U8(0).U8(0x00).U8(0);
        render();
    }
    // The count runs from the header's first byte: 10 + 31 (render) + 30 (capture) = 71 without
    // sidetone; the sidetone FU (9) and mixer (13) bring it to 93.
    size_t classSpecific = c.Data().size() - header;
    // wTotalLength sits at header offsets 5 and 6, little-endian.
    c.Data()[header + 5] = static_cast<uint8_t>(classSpecific);
    c.Data()[header + 6] = static_cast<uint8_t>(classSpecific >> 8);
    //   status interrupt endpoint: IN, interrupt, 2-byte packets, every 8 ms
    c.U8(9).U8(desc::kEndpoint).U8(B::kStatusEndpoint).U8(desc::kTransferInterrupt);
    // wMaxPacketSize 2, bInterval 8, then bRefresh and bSynchAddress 0, the 9-byte audio endpoint
    // form.
    c.U16(2).U8(8).U8(0).U8(0);
    // Render: adaptive isochronous OUT, 16 and 24 bits.
    WriteUac1EmptyAlt(c, B::kRenderInterface);
    // 0x09 is isochronous (0x01) plus adaptive sync (0x08); 2 channels of 2-byte subframes
    // carrying 16 bits.
    WriteUac1StreamingAlt(c, B::kRenderInterface, B::kRender16BitAlt, B::kRenderInputTerminal, 2, 2,
                          16, B::kRenderEndpoint, 0x09);
    WriteUac1StreamingAlt(c, B::kRenderInterface, B::kRender24BitAlt, B::kRenderInputTerminal, 2, 3,
                          24, B::kRenderEndpoint, 0x09);
    // Capture: asynchronous isochronous IN, 16-bit mono.
    WriteUac1EmptyAlt(c, B::kCaptureInterface);
    // 0x05 is isochronous (0x01) plus asynchronous sync (0x04); a single channel.
    WriteUac1StreamingAlt(c, B::kCaptureInterface, B::kCaptureAlt, B::kCaptureOutputTerminal, 1, 2,
                          16, B::kCaptureEndpoint, 0x05);
    Bytes config = c.Take();
    // The configuration's wTotalLength at bytes 2 and 3 is patched only once every interface has
    // been appended.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));

    // Indices 1 and 2 match iManufacturer and iProduct in the device descriptor; no descriptor
    // names the chip-string indices.
    set.strings[1] = u"TAVORIN";
    set.strings[2] = u"TAVORIN GAMING HEADSET";
    set.strings[B::kChipStringIndex] = u"OVK930B 1.03";
    set.strings[B::kChipStringIndexAlt] = u"OVK930B";
    return set;
}

} // namespace

DescriptorSet BrandedHeadset::MakeDescriptors() {
    return BuildDescriptors(false);
}

DescriptorSet BrandedHeadset::MakeSidetoneDescriptors() {
    return BuildDescriptors(true);
}

// Delegates down to the last constructor with the plain descriptors at full speed.
BrandedHeadset::BrandedHeadset() : BrandedHeadset(MakeDescriptors()) {}

BrandedHeadset::BrandedHeadset(DescriptorSet descriptors)
    : BrandedHeadset(std::move(descriptors), UsbSpeed::Full) {}

BrandedHeadset::BrandedHeadset(DescriptorSet descriptors, UsbSpeed speed)
    : Uac1Device(std::move(descriptors), speed) {
    // Controls are keyed by (unit, selector, channel); operator[] creates each entry before its
    // range is filled in.
    auto& controls = Controls();
    for (uint8_t channel : {1, 2}) {
        ControlValue& volume = controls[{kRenderFeatureUnit, uac1::kVolume, channel}];
        volume.minimum = Db(-45);
        volume.maximum = Db(0);
        volume.resolution = Db(0.5);
        volume.current = Db(-10);
    }
    // Channel 0 is the master, where the capture feature unit declares volume (0x43); range -3072
    // to 7680 in 128 steps.
    ControlValue& micVolume = controls[{kCaptureFeatureUnit, uac1::kVolume, 0}];
    micVolume.minimum = Db(-12);
    micVolume.maximum = Db(30);
    micVolume.resolution = Db(0.5);
    micVolume.current = Db(0);
    AddVendorSwitches(kRenderFeatureUnit, "OVK930B", {kVendorControlA, kVendorControlB});

    // Taken from InitialRegisters so devices using ChipRegisterRequest start from the same values.
    m_registers = InitialRegisters();

    Jack black{0x00000003, 1, true, 1, 2, 0}; // stereo, 3.5 mm, front
    Jack green{0x00000003, 4, true, 1, 2, 0};
    Jack pink{0x00000004, 9, true, 1, 2, 0}; // the microphone
    // The output terminal gets two output types, each with its own jack; the input terminal gets
    // one type with the microphone jack.
    m_terminals.Add(kHeadsetOutputTerminal, true,
                    {{kTypeHeadset, {black}}, {kTypeHeadphones, {green}}});
    m_terminals.Add(kHeadsetInputTerminal, false, {{kTypeHeadset, {pink}}});
}

// ---------------------------------------------------------------- vendor requests

std::map<uint16_t, uint8_t> BrandedHeadset::InitialRegisters() {
    return {{kRegisterA, 0x0E}, {kRegisterB, 0x00}};
}

// Runs on the bus's request path; a stall is the failure.
UsbReply BrandedHeadset::ChipRegisterRequest(std::map<uint16_t, uint8_t>& registers,
                                             const UsbSetup& setup, std::span<const uint8_t> out) {
    // Requires bRequest 0 and wIndex 0; wValue selects the register.
    if (setup.request != kChipRegisterRequest || setup.index != 0) {
        return UsbReply::Stall();
    }
    auto it = registers.find(setup.value);
    if (setup.In()) {
        // A read of a register that is not in the map stalls; otherwise it answers one byte.
        return it == registers.end() ? UsbReply::Stall() : UsbReply::Ack({it->second});
    }
    if (out.empty()) {
        return UsbReply::Stall();
    }
    // Only the first byte is stored; operator[] adds a register not yet in the map, so later reads
    // of it succeed.
    registers[setup.value] = out[0];
    return UsbReply::Ack();
}

UsbReply BrandedHeadset::OnVendorRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    // The "other" recipient skips the interface check; ChipRegisterRequest checks wIndex itself.
    if (setup.Recipient() == host::UsbSetup::kRecipientOther) {
        return ChipRegisterRequest(m_registers, setup, out);
    }
    // wIndex carries the interface in its low byte and the entity in its high byte: 0x0200
    // addresses FU 2 on interface 0.
    if (setup.Recipient() != host::UsbSetup::kRecipientInterface ||
        (setup.index & 0xFF) != kControlInterface) {
        return UsbReply::Stall();
    }
    uint8_t entity = static_cast<uint8_t>(setup.index >> 8);
    if (m_terminals.Has(entity)) {
        // Jack list and state for both terminals, output types for the output terminal.
        std::optional<Bytes> reply = m_terminals.Uac1Reply(entity, setup, out);
        // A nullopt from m_terminals, meaning a request it does not know, becomes a stall.
        return reply ? UsbReply::Ack(std::move(*reply)) : UsbReply::Stall();
    }
    if (entity == kRenderFeatureUnit) {
        return VendorSwitchRequest(setup, out, kRenderFeatureUnit);
    }
    return UsbReply::Stall();
}

// ---------------------------------------------------------------- test-facing

std::vector<uint8_t> BrandedHeadset::State::Entities() const {
    // The std::set sorts and drops duplicates: controls on 2 and 5 plus terminals 3 and 4 give {2,
    // 3, 4, 5}.
    std::set<uint8_t> entities;
    for (const auto& entry : function.controls) {
        entities.insert(std::get<0>(entry.first));
    }
    for (const auto& entry : function.selections) {
        entities.insert(entry.first);
    }
    for (const auto& entry : function.memory) {
        entities.insert(entry.first);
    }
    for (uint8_t terminal : terminals.Ids()) {
        entities.insert(terminal);
    }
    return {entities.begin(), entities.end()};
}

BrandedHeadset::State BrandedHeadset::SaveState() const {
    std::lock_guard g(m_lock);
    // Copies all three parts under one lock, so they belong to the same moment.
    return {SaveFunctionState(), m_registers, m_terminals};
}

std::vector<uint8_t> BrandedHeadset::RestoreState(const State& state) {
    std::lock_guard g(m_lock);
    // Must run before m_terminals is overwritten, because Differing compares the current terminals
    // with the saved ones; register changes add no entity.
    std::vector<uint8_t> changed = RestoreFunctionState(state.function);
    for (uint8_t terminal : m_terminals.Differing(state.terminals)) {
        changed.push_back(terminal);
    }
    m_registers = state.registers;
    m_terminals = state.terminals;
    // Merges the two sources into ascending order without repeats: [5, 2, 3, 2] becomes [2, 3, 5].
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

std::optional<uint8_t> BrandedHeadset::Register(uint16_t reg) const {
    std::lock_guard g(m_lock);
    // Uses find rather than operator[] so that reading an unknown register does not create it.
    auto it = m_registers.find(reg);
    if (it == m_registers.end()) {
        return std::nullopt;
    }
    return it->second;
}

void BrandedHeadset::SetRegister(uint16_t reg, uint8_t value) {
    std::lock_guard g(m_lock);
    // Creates the register if it is absent and sends no status interrupt.
    m_registers[reg] = value;
}

void BrandedHeadset::SetOutputTypes(uint8_t terminal, std::vector<OutputType> types) {
    std::lock_guard g(m_lock);
    m_terminals.SetOutputTypes(terminal, std::move(types));
}

uint16_t BrandedHeadset::CurrentOutputType(uint8_t terminal) const {
    std::lock_guard g(m_lock);
    return m_terminals.CurrentOutputType(terminal);
}

bool BrandedHeadset::ChangeOutputTypeOnDevice(uint8_t terminal, uint16_t terminalType) {
    {
        std::lock_guard g(m_lock);
        // False when the terminal or type is not known; nothing is queued and nothing is flushed.
        if (!m_terminals.SelectOutputType(terminal, terminalType)) {
            return false;
        }
        // Queued while the lock is held; the inner scope releases the lock before
        // FlushNotifications delivers it.
        SendStatusInterruptLocked(terminal);
    }
    FlushNotifications();
    return true;
}

bool BrandedHeadset::SetJackPlugged(uint8_t terminal, bool plugged) {
    {
        std::lock_guard g(m_lock);
        // Same pattern: a failed change queues nothing and returns before any flush.
        if (!m_terminals.SetPlugged(terminal, plugged)) {
            return false;
        }
        SendStatusInterruptLocked(terminal);
    }
    FlushNotifications();
    return true;
}

bool BrandedHeadset::JackPlugged(uint8_t terminal) const {
    std::lock_guard g(m_lock);
    return m_terminals.Plugged(terminal);
}

// ---------------------------------------------------------------- jack presence

bool BrandedHeadset::ChangePresence(uint8_t terminal, uint32_t channels, bool in) {
    {
        std::lock_guard g(m_lock);
        // Sets or clears the given channel bits of the selected type's presence mask; false leaves
        // the state unchanged and sends no interrupt.
        if (!m_terminals.ChangePresence(terminal, channels, in)) {
            return false;
        }
        SendStatusInterruptLocked(terminal);
    }
    FlushNotifications();
    return true;
}

bool BrandedHeadset::PlugJack(uint8_t terminal, uint32_t channels) {
    // PlugJack and UnplugJack differ only in the direction passed here.
    return ChangePresence(terminal, channels, true);
}

bool BrandedHeadset::UnplugJack(uint8_t terminal, uint32_t channels) {
    return ChangePresence(terminal, channels, false);
}

uint32_t BrandedHeadset::JackStateMask(uint8_t terminal) const {
    std::lock_guard g(m_lock);
    // Reflects both the presence mask and the whole-terminal plug state set by SetJackPlugged.
    return m_terminals.JackStateMask(terminal);
}

} // namespace sim
