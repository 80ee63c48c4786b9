/*
 * Simulates a USB Audio Class 1 function on top of UsbSimDevice. The constructor learns the
 * function from the first configuration: audio-control entities with their feature-unit controls
 * and selector positions, the interrupt status endpoint, and the streaming alternate settings.
 * Class requests reach feature units, selector units and the sampling-frequency control of
 * streaming endpoints. Isochronous traffic goes to a per-endpoint sink or source only while its
 * alternate setting is selected. Test-facing methods take m_lock; those that notify the host queue
 * a status interrupt under the lock and flush it after releasing the lock.
 */
#include "Uac1Device.h"

#include <algorithm>
#include <set>

namespace sim {
namespace {

// The state a control starts with, by selector (wire units).
std::optional<ControlValue> DefaultControl(uint8_t selector) {
    // Volume is in 1/256 dB units, so -60 * 256 is -60 dB. Bass, mid and treble are in 1/4 dB
    // units, so -48 is -12 dB.
    ControlValue v;
    switch (selector) {
    case uac1::kMute:
    case uac1::kAgc:
    case uac1::kBassBoost:
    case uac1::kLoudness:
        v.size = 1;
        v.curOnly = true;
        v.maximum = 1;
        return v;
    case uac1::kVolume: // -60 dB to 0 dB in 1 dB steps
        v.size = 2;
        v.minimum = -60 * 256;
        v.maximum = 0;
        v.resolution = 256;
        return v;
    case uac1::kBass:
    case uac1::kMid:
    case uac1::kTreble: // -12 dB to +12 dB in 1 dB steps
        v.size = 1;
        v.minimum = -48;
        v.maximum = 48;
        v.resolution = 4;
        return v;
    case uac1::kDelay:
        v.size = 2;
        v.maximum = 0x7FFF;
        return v;
    default:
        return std::nullopt; // graphic equaliser: not modelled
    }
}

bool DirectionMatches(const UsbSetup& setup) {
    // The request code's top bit must match the data direction: a GET (0x8x) must be IN and a SET
    // must be OUT; anything else stalls.
    return setup.In() == ((setup.request & 0x80) != 0);
}

} // namespace

// Little-endian, lowest size bytes of the two's-complement value. For example, -15360 with size 2
// gives 0x00 0xC4.
Bytes Encode(int32_t value, uint8_t size) {
    Bytes b;
    for (uint8_t i = 0; i < size; ++i) {
        b.push_back(static_cast<uint8_t>(uint32_t(value) >> (8 * i)));
    }
    return b;
}

// Sign-extends from size bytes, and missing input bytes count as 0. For example, 0x00 0xC4 with
// size 2 shifts by 16 and gives -15360. Size 0 gives a shift of 32 and returns 0 without shifting
// by 32.
int32_t DecodeSigned(std::span<const uint8_t> bytes, uint8_t size) {
    uint32_t raw = 0;
    for (uint8_t i = 0; i < size && i < 4 && i < bytes.size(); ++i) {
        raw |= uint32_t(bytes[i]) << (8 * i);
    }
    uint32_t shift = 32 - 8u * std::min<uint8_t>(size, 4);
    return shift == 32 ? 0 : int32_t(raw << shift) >> shift;
}

Uac1Device::Uac1Device(DescriptorSet descriptors, UsbSpeed speed)
    : UsbSimDevice(std::move(descriptors), speed) {
    ReadFunction();
}

// Learns the function from the first configuration: the audio-control interface with
// its entities and status endpoint, and the streaming alternate settings. Bounded by
// the walker, so a hostile set gives fewer entities, never a bad read.
void Uac1Device::ReadFunction() {
    // A device without configurations keeps no entities, controls or streams.
    if (Descriptors().configurations.empty()) {
        return;
    }
    const Bytes& config = Descriptors().configurations[0];
    bool inControl = false;
    WalkDescriptors(config, [&](const DescriptorRef& d) {
        const uint8_t* p = d.data;
        if (d.type == desc::kInterface) {
            inControl = false;
            // A UAC2 interface (protocol 0x20) lays its entities out otherwise.
            if (d.length >= 9 && p[5] == desc::kClassAudio && p[6] == desc::kSubclassAudioControl &&
                p[7] == 0 && (m_controlInterface == 0xFF || m_controlInterface == p[2])) {
                m_controlInterface = p[2];
                inControl = p[3] == 0;
            }
            return true;
        }
        if (!inControl) {
            return true;
        }
        // The first interrupt IN endpoint of the control interface carries status interrupts.
        if (d.type == desc::kEndpoint && d.length >= 7 && (p[2] & desc::kEndpointIn) &&
            (p[3] & desc::kTransferTypeMask) == desc::kTransferInterrupt && m_statusEndpoint == 0) {
            m_statusEndpoint = p[2];
            return true;
        }
        if (d.type != desc::kCsInterface || d.length < 4) {
            return true;
        }
        uint8_t subtype = d.Subtype();
        // Only subtypes from input terminal to extension unit are entities; header and other
        // subtypes are skipped.
        if (subtype < desc::kAcInputTerminal || subtype > desc::kAcExtensionUnit) {
            return true;
        }
        Entity entity{p[3], subtype};
        // bNrInPins sets the highest selectable input, and the selector starts on input 1.
        if (subtype == desc::kAcSelectorUnit && d.length >= 5) {
            entity.inputPins = p[4];
            m_selections[p[3]] = 1;
        }
        // A bControlSize of 0 is skipped, which also avoids dividing by it.
        if (subtype == desc::kAcFeatureUnit && d.length >= 7 && p[5] != 0) {
            uint8_t controlSize = p[5];
            // Besides the control bitmaps, the descriptor holds 6 header bytes and iFeature, hence
            // 7. For example, length 13 with bControlSize 2 gives 3 bitmaps: master, channel 1 and
            // channel 2.
            size_t channels = (d.length - 7u) / controlSize; // master included
            for (size_t ch = 0; ch < channels && ch < 256; ++ch) {
                uint32_t bitmap = 0;
                // Bitmaps are little-endian and limited to 32 bits; bit selector-1 enables that
                // selector on that channel.
                for (uint8_t b = 0; b < controlSize && b < 4; ++b) {
                    bitmap |= uint32_t(p[6 + ch * controlSize + b]) << (8 * b);
                }
                for (uint8_t selector = uac1::kMute; selector <= uac1::kLoudness; ++selector) {
                    if (bitmap & (1u << (selector - 1))) {
                        // Selectors without a default, such as the graphic equaliser, get no
                        // control, so requests to them stall.
                        if (auto v = DefaultControl(selector)) {
                            m_controls[{p[3], selector, static_cast<uint8_t>(ch)}] = *v;
                        }
                    }
                }
            }
        }
        AddEntity(entity, p, d.length);
        return true;
    });
    m_streams = ParseStreamAltSettings(config);
    // Each data endpoint starts at its first alternate setting's default rate; later settings that
    // share the endpoint find a rate already set and leave it.
    for (const StreamAltSetting& s : m_streams) {
        Endpoint& e = m_endpoints[s.endpoint.address];
        if (e.rate == 0) {
            e.rate = s.format.DefaultRate();
        }
    }
}

void Uac1Device::AddEntity(const Entity& entity, const uint8_t* descriptor, uint8_t length) {
    // A repeated ID replaces the stored bytes, while FindEntity still returns the first entity
    // with that ID.
    m_entityDescriptors[entity.id] = Bytes(descriptor, descriptor + length);
    m_entities.push_back(entity);
}

const Bytes* Uac1Device::UnitMemory(uint8_t unit) const {
    auto it = m_memory.find(unit);
    return it == m_memory.end() ? nullptr : &it->second;
}

const Uac1Device::Entity* Uac1Device::FindEntity(uint8_t id) const {
    for (const Entity& e : m_entities) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

std::span<const uint8_t> Uac1Device::EntityDescriptor(uint8_t entity) const {
    auto it = m_entityDescriptors.find(entity);
    return it == m_entityDescriptors.end() ? std::span<const uint8_t>() : it->second;
}

Uac1Device::Endpoint& Uac1Device::EndpointState(uint8_t endpointAddress) {
    return m_endpoints[endpointAddress];
}

// The setting must be the selected alternate of its interface on a configured device, so traffic
// and rate lookups ignore idle settings.
const StreamAltSetting* Uac1Device::ActiveStream(uint8_t endpointAddress) const {
    for (const StreamAltSetting& s : m_streams) {
        if (s.endpoint.address == endpointAddress &&
            CurrentAlternateSetting(s.interfaceNumber) == s.alternateSetting &&
            Configuration() != 0) {
            return &s;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- requests

UsbReply Uac1Device::OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out) {
    // Vendor requests go to OnVendorRequest whatever their recipient.
    if (setup.Type() == host::UsbSetup::kTypeVendor) {
        return OnVendorRequest(setup, out);
    }
    if (setup.Type() != host::UsbSetup::kTypeClass) {
        return UsbReply::Stall();
    }
    // Class requests to an interface other than the control interface, such as a streaming
    // interface, fall through to a stall.
    if (setup.Recipient() == host::UsbSetup::kRecipientInterface &&
        (setup.index & 0xFF) == m_controlInterface) {
        return EntityRequest(setup, out);
    }
    if (setup.Recipient() == host::UsbSetup::kRecipientEndpoint) {
        return EndpointRequest(setup, out);
    }
    return UsbReply::Stall();
}

void WriteUac1StreamingAlt(ByteWriter& w, uint8_t interfaceNumber, uint8_t alt, uint8_t link,
                           uint8_t channels, uint8_t subframe, uint8_t bits, uint8_t endpoint,
                           uint8_t attributes) {
    const uint32_t rates[] = {44100, 48000};
    // For example, 2 channels of 2 bytes give 49 * 4 = 196 bytes per packet, room for 49 frames.
    uint32_t maxPacket = (48 + 1) * channels * subframe; // one frame over 48 kHz's 48
    w.U8(9).U8(desc::kInterface).U8(interfaceNumber).U8(alt).U8(1);
    w.U8(desc::kClassAudio).U8(desc::kSubclassAudioStreaming).U8(0).U8(0);
    //   bLength  type               subtype            terminal delay  wFormatTag PCM
    w.U8(7).U8(desc::kCsInterface).U8(desc::kAsGeneral).U8(link).U8(1).U16(0x0001);
    //   FORMAT_TYPE I with two discrete rates
    w.U8(8 + 3 * 2).U8(desc::kCsInterface).U8(desc::kAsFormatType).U8(1);
    // The bSamFreqType of 2 must match the two rates written after it and the 8 + 3 * 2 length.
    w.U8(channels).U8(subframe).U8(bits).U8(2).U24(rates[0]).U24(rates[1]);
    //   audio endpoint: address, attributes, wMaxPacketSize, bInterval, bRefresh, bSynchAddress
    w.U8(9).U8(desc::kEndpoint).U8(endpoint).U8(attributes).U16(maxPacket).U8(1).U8(0).U8(0);
    //   class-specific endpoint: sampling-frequency control, no lock delay
    w.U8(7).U8(desc::kCsEndpoint).U8(desc::kEpGeneral).U8(0x01).U8(0).U16(0);
}

void WriteUac1EmptyAlt(ByteWriter& w, uint8_t interfaceNumber) {
    // Alternate setting 0 with no endpoints; ParseStreamAltSettings finds no format or endpoint in
    // it and keeps nothing for it.
    w.U8(9).U8(desc::kInterface).U8(interfaceNumber).U8(0).U8(0);
    w.U8(desc::kClassAudio).U8(desc::kSubclassAudioStreaming).U8(0).U8(0);
}

UsbReply Uac1Device::OnVendorRequest(const UsbSetup&, std::span<const uint8_t>) {
    return UsbReply::Stall();
}

UsbReply Uac1Device::VendorSwitchRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                         uint8_t unit) {
    // The selector sits in the high byte of wValue and needs its top bit set; the channel is the
    // low byte.
    uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
    uint8_t channel = static_cast<uint8_t>(setup.value);
    if ((selector & 0x80) == 0) {
        return UsbReply::Stall();
    }
    auto it = m_controls.find({unit, selector, channel});
    if (it == m_controls.end()) {
        return UsbReply::Stall();
    }
    if (setup.In() && setup.request == uac1::kGetCur) {
        // The value travels as one byte, the low byte of current.
        return UsbReply::Ack({static_cast<uint8_t>(it->second.current)});
    }
    if (!setup.In() && setup.request == uac1::kSetCur && !out.empty()) {
        it->second.current = out[0];
        return UsbReply::Ack();
    }
    return UsbReply::Stall();
}

UsbReply Uac1Device::EntityRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    // The entity ID is the high byte of wIndex.
    const Entity* entity = FindEntity(static_cast<uint8_t>(setup.index >> 8));
    if (entity == nullptr || !DirectionMatches(setup)) {
        return UsbReply::Stall();
    }
    switch (entity->subtype) {
    case desc::kAcFeatureUnit:
        return FeatureUnitRequest(setup, out, entity->id);
    case desc::kAcSelectorUnit:
        return SelectorRequest(setup, out, *entity);
    default:
        return UsbReply::Stall();
    }
}

// A feature unit's class request: GET_MEM on a unit with a memory block, else the value
// or range of one control on one channel. Absent controls, wrong sizes and requests a
// switch does not have stall.
UsbReply Uac1Device::FeatureUnitRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                        uint8_t unit) {
    // wValue is the offset into the memory block and wLength caps the count. For example, a
    // 25-byte block read at offset 16 with wLength 20 returns bytes 16 to 24; an offset of 25 or
    // more stalls.
    if (setup.request == uac1::kGetMem) {
        auto it = m_memory.find(unit);
        if (it == m_memory.end() || setup.value >= it->second.size()) {
            return UsbReply::Stall();
        }
        const Bytes& memory = it->second;
        size_t end = std::min<size_t>(memory.size(), size_t(setup.value) + setup.length);
        return UsbReply::Ack(Bytes(memory.begin() + setup.value, memory.begin() + end));
    }
    uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
    uint8_t channel = static_cast<uint8_t>(setup.value);
    auto it = m_controls.find({unit, selector, channel});
    if (it == m_controls.end()) {
        return UsbReply::Stall();
    }
    ControlValue& c = it->second;
    switch (setup.request) {
    case uac1::kGetCur:
        return UsbReply::Ack(Encode(c.current, c.size));
    case uac1::kGetMin:
    case uac1::kGetMax:
    case uac1::kGetRes:
        // On/off controls answer only GET_CUR and SET_CUR.
        if (c.curOnly) {
            return UsbReply::Stall();
        }
        return UsbReply::Ack(Encode(setup.request == uac1::kGetMin   ? c.minimum
                                    : setup.request == uac1::kGetMax ? c.maximum
                                                                     : c.resolution,
                                    c.size));
    case uac1::kSetCur: {
        // The host must send at least the control's size in bytes.
        if (out.size() < c.size) {
            return UsbReply::Stall();
        }
        if (c.curOnly) {
            // An on/off control stores the first byte as sent, without clamping.
            c.current = out[0];
            return UsbReply::Ack();
        }
        int32_t v = DecodeSigned(out, c.size);
        if (selector == uac1::kVolume && uint16_t(v) == uac1::kVolumeSilence) {
            c.current = v; // negative infinity is kept as sent
        } else {
            // For example, a volume of 0x0100 (+1 dB) decodes to 256 and is clamped to 0.
            c.current = std::clamp(v, c.minimum, c.maximum);
        }
        return UsbReply::Ack();
    }
    default:
        return UsbReply::Stall();
    }
}

UsbReply Uac1Device::SelectorRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                     const Entity& entity) {
    // The selector unit has one control, so wValue must be 0.
    if (setup.value != 0) {
        return UsbReply::Stall();
    }
    // operator[] creates an entry of 0 for a selector unit that has none yet.
    uint8_t& selection = m_selections[entity.id];
    switch (setup.request) {
    case uac1::kGetCur:
        return UsbReply::Ack({selection});
    case uac1::kGetMin:
    case uac1::kGetRes:
        return UsbReply::Ack({1});
    case uac1::kGetMax:
        return UsbReply::Ack({entity.inputPins});
    case uac1::kSetCur:
        // For example, with 3 input pins only 1 to 3 are accepted; 0 or 4 stalls.
        if (out.empty() || out[0] < 1 || out[0] > entity.inputPins) {
            return UsbReply::Stall();
        }
        selection = out[0];
        return UsbReply::Ack();
    default:
        return UsbReply::Stall();
    }
}

// The sampling frequency of an isochronous endpoint, checked against the formats of the
// alternate setting that carries it (the selected one, else the first).
UsbReply Uac1Device::EndpointRequest(const UsbSetup& setup, std::span<const uint8_t> out) {
    uint8_t address = static_cast<uint8_t>(setup.index);
    // Only the sampling-frequency control with a one-byte endpoint address in wIndex is answered.
    if (setup.value != (uac1::kSamplingFrequencyControl << 8) || setup.index > 0xFF ||
        !DirectionMatches(setup)) {
        return UsbReply::Stall();
    }
    // The endpoint's format: the selected alternate setting's, else its first one's.
    const StreamAltSetting* stream = ActiveStream(address);
    // Without a selected setting, the first setting that carries the endpoint supplies the format.
    for (const StreamAltSetting& s : m_streams) {
        if (stream == nullptr && s.endpoint.address == address) {
            stream = &s;
        }
    }
    if (stream == nullptr || !stream->samplingFrequencyControl) {
        return UsbReply::Stall();
    }
    Endpoint& e = EndpointState(address);
    const StreamFormat& f = stream->format;
    switch (setup.request) {
    case uac1::kGetCur:
        // Rates travel as 3-byte little-endian values.
        return UsbReply::Ack(Encode(int32_t(e.rate), 3));
    case uac1::kGetMin:
        return UsbReply::Ack(
            Encode(int32_t(f.rates.empty() ? f.lowerRate
                                           : *std::min_element(f.rates.begin(), f.rates.end())),
                   3));
    case uac1::kGetMax:
        return UsbReply::Ack(
            Encode(int32_t(f.rates.empty() ? f.upperRate
                                           : *std::max_element(f.rates.begin(), f.rates.end())),
                   3));
    case uac1::kSetCur: {
        if (out.size() < 3) {
            return UsbReply::Stall();
        }
        uint32_t rate = ReadU24(out.data());
        // For a setting written by WriteUac1StreamingAlt, only 44100 and 48000 pass.
        if (!f.Supports(rate)) {
            return UsbReply::Stall();
        }
        e.rate = rate;
        // A new rate restarts both sink and source so that no state from the old rate carries
        // over.
        e.sink.Restart();
        e.source.Restart();
        return UsbReply::Ack();
    }
    default:
        return UsbReply::Stall();
    }
}

// ---------------------------------------------------------------- streaming

UsbHandshake Uac1Device::OnIsoOut(uint8_t endpointAddress, UsbFrameTime when,
                                  std::span<const uint8_t> bytes) {
    const StreamAltSetting* s = ActiveStream(endpointAddress);
    // Packets to an idle endpoint or an IN endpoint are still acknowledged but dropped.
    if (s == nullptr || s->endpoint.IsIn()) {
        return UsbHandshake::Ack;
    }
    Endpoint& e = EndpointState(endpointAddress);
    // The low 11 bits of wMaxPacketSize are the packet size; the bits above them count extra
    // high-speed transactions and are dropped.
    e.sink.Receive(s->alternateSetting, s->format, e.rate, PacketsPerSecond(s->endpoint, Speed()),
                   SlotsPerPacket(s->endpoint), s->endpoint.maxPacketSize & 0x7FF,
                   PacketSlot(when, Speed()), bytes);
    return UsbHandshake::Ack;
}

UsbHandshake Uac1Device::OnIsoIn(uint8_t endpointAddress, UsbFrameTime, size_t maxLength,
                                 Bytes& data) {
    const StreamAltSetting* s = ActiveStream(endpointAddress);
    if (s == nullptr || !s->endpoint.IsIn()) {
        return UsbHandshake::Ack;
    }
    Endpoint& e = EndpointState(endpointAddress);
    // The packet is the smaller of what the host accepts and the endpoint's packet size.
    size_t limit = std::min<size_t>(maxLength, s->endpoint.maxPacketSize & 0x7FF);
    e.source.Produce(s->format, e.rate, PacketsPerSecond(s->endpoint, Speed()), limit, data);
    return UsbHandshake::Ack;
}

// A failed packet of a stream's source: made as OnIsoIn makes it (through a derived
// class's OnIsoIn too, which may set the source's rate and clock), and lost, so that the
// signal goes on past its frames. A feedback packet carries no samples.
void Uac1Device::OnIsoInLost(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength) {
    const StreamAltSetting* s = ActiveStream(endpointAddress);
    if (s == nullptr || !s->endpoint.IsIn()) {
        return;
    }
    // LoseNext comes before OnIsoIn so that the packet produced next is the one marked lost;
    // m_lostPacket only receives its bytes.
    EndpointState(endpointAddress).source.LoseNext();
    OnIsoIn(endpointAddress, when, maxLength, m_lostPacket);
}

void Uac1Device::OnInterfaceChanged(uint8_t interfaceNumber, uint8_t alternateSetting) {
    // Each endpoint of the interface restarts on any alternate-setting change. Only the newly
    // selected setting resets the rate, and only when the rate is unsupported: for example, 96000
    // under a 44100/48000 setting becomes 44100.
    for (const StreamAltSetting& s : m_streams) {
        if (s.interfaceNumber != interfaceNumber) {
            continue;
        }
        Endpoint& e = EndpointState(s.endpoint.address);
        e.sink.Restart();
        e.source.Restart();
        if (s.alternateSetting == alternateSetting && !s.format.Supports(e.rate)) {
            e.rate = s.format.DefaultRate();
        }
    }
}

// ---------------------------------------------------------------- test-facing

std::optional<ControlValue> Uac1Device::GetControl(uint8_t unit, uint8_t selector,
                                                   uint8_t channel) const {
    std::lock_guard g(m_lock);
    auto it = m_controls.find({unit, selector, channel});
    if (it == m_controls.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Uac1Device::SetControl(uint8_t unit, uint8_t selector, uint8_t channel, int32_t value) {
    std::lock_guard g(m_lock);
    auto it = m_controls.find({unit, selector, channel});
    if (it == m_controls.end()) {
        return false;
    }
    // The value is stored as given, without clamping and without notifying the host.
    it->second.current = value;
    return true;
}

bool Uac1Device::SetRange(uint8_t unit, uint8_t selector, uint8_t channel, int32_t minimum,
                          int32_t maximum, int32_t resolution) {
    std::lock_guard g(m_lock);
    auto it = m_controls.find({unit, selector, channel});
    if (it == m_controls.end()) {
        return false;
    }
    it->second.minimum = minimum;
    it->second.maximum = maximum;
    it->second.resolution = resolution;
    // The current value is pulled into the new range; minimum must not exceed maximum, as
    // std::clamp requires.
    it->second.current = std::clamp(it->second.current, minimum, maximum);
    return true;
}

bool Uac1Device::ChangeControlOnDevice(uint8_t unit, uint8_t selector, uint8_t channel,
                                       int32_t value) {
    {
        std::lock_guard g(m_lock);
        auto it = m_controls.find({unit, selector, channel});
        if (it == m_controls.end()) {
            return false;
        }
        it->second.current = value;
        // The interrupt is queued under the lock, and FlushNotifications runs after the lock is
        // released.
        SendChangeLocked(unit, selector, channel);
    }
    FlushNotifications();
    return true;
}

std::optional<uint8_t> Uac1Device::Selection(uint8_t selectorUnit) const {
    std::lock_guard g(m_lock);
    auto it = m_selections.find(selectorUnit);
    if (it == m_selections.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool Uac1Device::ChangeSelectionOnDevice(uint8_t selectorUnit, uint8_t input) {
    {
        std::lock_guard g(m_lock);
        const Entity* e = FindEntity(selectorUnit);
        if (e == nullptr || e->subtype != desc::kAcSelectorUnit || input < 1 ||
            input > e->inputPins) {
            return false;
        }
        // Only a selector unit and an input from 1 to its pin count are accepted, as the host's
        // SET_CUR requires.
        m_selections[selectorUnit] = input;
        SendChangeLocked(selectorUnit, 1, 0);
    }
    FlushNotifications();
    return true;
}

void Uac1Device::SetUnitMemory(uint8_t unit, Bytes memory) {
    std::lock_guard g(m_lock);
    m_memory[unit] = std::move(memory);
}

void Uac1Device::AddVendorSwitches(uint8_t unit, std::string_view name,
                                   std::initializer_list<uint8_t> selectors) {
    constexpr size_t kNameBytes = 16;
    constexpr uint8_t kBitmapWidth = 2;
    constexpr size_t kBitmaps = 3; // master, channel 1, channel 2
    std::lock_guard g(m_lock);
    uint16_t masterBitmap = 0;
    for (uint8_t selector : selectors) {
        ControlValue enable;
        enable.size = 1;
        enable.curOnly = true;
        enable.maximum = 1;
        m_controls[{unit, selector, 0}] = enable;
        // Each switch is a one-byte on/off control on channel 0, and its bit in the master bitmap
        // is its selector without the top bit, minus 1: 0x81 sets bit 0 and 0x83 sets bit 2.
        masterBitmap |= static_cast<uint16_t>(1u << ((selector & 0x7F) - 1));
    }
    // The name is cut or zero-padded to 16 bytes.
    Bytes padded(kNameBytes, 0);
    std::copy_n(name.begin(), std::min(name.size(), kNameBytes), padded.begin());
    ByteWriter block;
    block.Append(padded);
    // The block holds the name, a 2-byte total of 16 + 3 + 3 * 2 = 25, the bitmap width, then the
    // master bitmap and two empty channel bitmaps.
    block.U16(static_cast<uint16_t>(kNameBytes + 3 + kBitmaps * kBitmapWidth)).U8(kBitmapWidth);
    block.U16(masterBitmap).U16(0).U16(0);
    SetUnitMemory(unit, block.Take());
}

void Uac1Device::SendStatusInterrupt(uint8_t entity) {
    {
        std::lock_guard g(m_lock);
        SendStatusInterruptLocked(entity);
    }
    FlushNotifications();
}

void Uac1Device::SendChangeLocked(uint8_t entity, uint8_t, uint8_t) {
    // Selector and channel are not used here; the change is reported for the whole entity.
    SendStatusInterruptLocked(entity);
}

Uac1Device::FunctionState Uac1Device::SaveFunctionState() const {
    std::lock_guard g(m_lock);
    return {m_controls, m_selections, m_memory};
}

std::vector<uint8_t> Uac1Device::RestoreFunctionState(const FunctionState& state) {
    std::lock_guard g(m_lock);
    // A set keeps each unit once, and the result comes out in ascending order.
    std::set<uint8_t> changed;
    // Each map's keys are compared both ways: an entry either side lacks is a change.
    auto compare = [&](const auto& now, const auto& saved, auto unitOf) {
        for (const auto& [key, value] : now) {
            auto it = saved.find(key);
            if (it == saved.end() || !(it->second == value)) {
                changed.insert(unitOf(key));
            }
        }
        for (const auto& entry : saved) {
            if (now.find(entry.first) == now.end()) {
                changed.insert(unitOf(entry.first));
            }
        }
    };
    compare(m_controls, state.controls, [](const ControlKey& key) { return std::get<0>(key); });
    compare(m_selections, state.selections, [](uint8_t unit) { return unit; });
    compare(m_memory, state.memory, [](uint8_t unit) { return unit; });
    // All three maps are replaced after the comparison; nothing is sent to the host, so the caller
    // gets the changed units to report.
    m_controls = state.controls;
    m_selections = state.selections;
    m_memory = state.memory;
    return {changed.begin(), changed.end()};
}

void Uac1Device::SendStatusInterruptLocked(uint8_t entity) {
    // With no status endpoint, nothing is queued. Otherwise the two bytes are a status byte with
    // its top bit set, then the entity ID.
    if (m_statusEndpoint != 0) {
        QueueInterruptDataLocked(m_statusEndpoint, {0x80, entity});
    }
}

uint32_t Uac1Device::SamplingFrequency(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    auto it = m_endpoints.find(endpointAddress);
    // An endpoint never touched reads as rate 0.
    return it == m_endpoints.end() ? 0 : it->second.rate;
}

IsoSink Uac1Device::Sink(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    auto it = m_endpoints.find(endpointAddress);
    // A copy of the sink is returned, so the caller sees the captured data as it stood at the
    // call.
    return it == m_endpoints.end() ? IsoSink{} : it->second.sink;
}

IsoSource Uac1Device::Source(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    auto it = m_endpoints.find(endpointAddress);
    return it == m_endpoints.end() ? IsoSource{} : it->second.source;
}

void Uac1Device::PlaySine(uint8_t endpointAddress, double frequencyHz, double levelDbfs) {
    std::lock_guard g(m_lock);
    // EndpointState creates the endpoint's entry if needed, so a source can be set up before its
    // stream is selected.
    EndpointState(endpointAddress).source.PlaySine(frequencyHz, levelDbfs);
}

void Uac1Device::PlayWav(uint8_t endpointAddress, WavFile wav, bool loop) {
    std::lock_guard g(m_lock);
    EndpointState(endpointAddress).source.PlayWav(std::move(wav), loop);
}

void Uac1Device::SetClockSkewPpm(uint8_t endpointAddress, int32_t ppm) {
    std::lock_guard g(m_lock);
    EndpointState(endpointAddress).source.SetClockSkewPpm(ppm);
}

void Uac1Device::TapSink(uint8_t endpointAddress, StreamTap tap) {
    std::lock_guard g(m_lock);
    EndpointState(endpointAddress).sink.SetTap(std::move(tap));
}

void Uac1Device::TapSource(uint8_t endpointAddress,
                           std::function<void(std::span<const uint8_t>)> tap) {
    std::lock_guard g(m_lock);
    EndpointState(endpointAddress).source.SetTap(std::move(tap));
}

void Uac1Device::KeepSourceHistory(uint8_t endpointAddress, bool keep) {
    std::lock_guard g(m_lock);
    EndpointState(endpointAddress).source.KeepHistory(keep);
}

void Uac1Device::ClearStreams() {
    std::lock_guard g(m_lock);
    // Captured sink data and source history are dropped; rates and playback settings stay.
    for (auto& [address, e] : m_endpoints) {
        e.sink.Clear();
        e.source.ClearHistory();
    }
}

} // namespace sim
