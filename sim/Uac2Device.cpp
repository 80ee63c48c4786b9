/*
 * Extends the UAC1 device to a USB Audio Class 2.0 function. ReadFunction walks the UAC2
 * audio-control interface of the first configuration and collects its entities, the status and
 * bulk endpoints, feature-unit controls read from two-bit bitmaps, clock sources, and terminals
 * that have a readable connector control. OnClassOrVendor uses the entity id in wIndex to pass
 * class requests to the terminal, feature, selector or clock handlers, and treats requests to
 * other interfaces as the valid-alternate-settings query. Streams take their rate from the clock
 * named by the linked terminal, and the feedback endpoint reports that rate skewed by a drifting
 * ppm offset. The public setters take m_lock, queue status messages and flush them after the lock
 * is released.
 */
#include "Uac2Device.h"

#include "usb/UsbDeviceIds.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

constexpr uint16_t kStreamingType = 0x0101;
constexpr uint16_t kMicrophoneType = 0x0201;
constexpr uint16_t kLineType = 0x0603;

// Vendor block: 16 bytes, the total length at 16, four-byte bitmaps from 18.
constexpr size_t kVendorBitmaps = 18;

// Wire units of 1/256 dB, truncated toward zero: -20 dB gives -5120 and 0.5 dB gives 128.
constexpr int32_t Uac2Db(double db) {
    return static_cast<int32_t>(db * 256);
}

// The state a control starts with, by selector (wire units).
std::optional<ControlValue> Uac2DefaultControl(uint8_t selector) {
    // Starts at current 0, resolution 1 and size 1; each case below changes only what differs from
    // that.
    ControlValue v;
    switch (selector) {
    case uac1::kMute:
    case uac1::kAgc:
    case uac1::kBassBoost:
    case uac1::kLoudness:
    case uac2::kVendorSwitch:
        v.size = 1;
        v.curOnly = true;
        v.maximum = 1;
        return v;
    case uac1::kVolume:
    case uac2::kSoftVolume: // -60 dB to 0 dB in 1 dB steps
        v.size = 2;
        v.minimum = Uac2Db(-60);
        v.maximum = 0;
        v.resolution = Uac2Db(1);
        // The software volume starts at 0 dB, so that what is played arrives as it was.
        v.current = selector == uac2::kSoftVolume ? 0 : Uac2Db(-20);
        return v;
    case uac2::kInputGainPad: // -20 dB to +20 dB
        v.size = 2;
        v.minimum = Uac2Db(-20);
        v.maximum = Uac2Db(20);
        v.resolution = Uac2Db(1);
        return v;
    case uac1::kBass:
    case uac1::kMid:
    case uac1::kTreble: // -12 dB to +12 dB in 1 dB steps
        v.size = 1;
        // Quarter-dB units: ±48 is ±12 dB, and a resolution of 4 is 1 dB.
        v.minimum = -48;
        v.maximum = 48;
        v.resolution = 4;
        return v;
    // Selectors without a default get no control entry, so every request that names them stalls in
    // FeatureRequest.
    default:
        return std::nullopt; // not modelled: requests stall
    }
}

// Turns each rate into a subrange with minimum equal to maximum and resolution 0. ClockRequest
// accepts such a subrange only for that exact rate.
std::vector<Uac2Device::Subrange> DiscreteRates(std::initializer_list<uint32_t> rates) {
    std::vector<Uac2Device::Subrange> subranges;
    for (uint32_t rate : rates) {
        subranges.push_back({rate, rate, 0});
    }
    return subranges;
}

} // namespace

// The base is constructed first, and this class's walk then adds UAC2 entities, controls and
// clocks to the state the base holds.
Uac2Device::Uac2Device(DescriptorSet descriptors, UsbSpeed speed)
    : Uac1Device(std::move(descriptors), speed) {
    ReadFunction();
}

// Learns the function from the first configuration, bounded by the walker: a hostile
// set gives fewer entities, never a bad read.
void Uac2Device::ReadFunction() {
    // With no configuration nothing is learned, and the control interface and status endpoint keep
    // the values the base set.
    if (Descriptors().configurations.empty()) {
        return;
    }
    const Bytes& config = Descriptors().configurations[0];
    bool inControl = false;
    // The first matching interface number is kept; an audio-control interface with another number
    // is not taken.
    uint8_t controlInterface = 0xFF;
    uint8_t statusEndpoint = 0;
    WalkDescriptors(config, [&](const DescriptorRef& d) {
        const uint8_t* p = d.data;
        if (d.type == desc::kInterface) {
            inControl = false;
            // Needs audio class, control subclass and the UAC2 protocol. Only alternate setting 0
            // enables entity collection, so descriptors under any other setting are skipped.
            if (d.length >= 9 && p[5] == desc::kClassAudio && p[6] == desc::kSubclassAudioControl &&
                p[7] == uac2::kProtocol && (controlInterface == 0xFF || controlInterface == p[2])) {
                controlInterface = p[2];
                inControl = p[3] == 0;
            }
            return true;
        }
        if (!inControl) {
            return true;
        }
        // Among IN endpoints of the control interface, the first interrupt endpoint becomes the
        // status endpoint and the first bulk endpoint the bulk endpoint; later ones are ignored.
        if (d.type == desc::kEndpoint && d.length >= 7 && (p[2] & desc::kEndpointIn) != 0) {
            uint8_t type = p[3] & desc::kTransferTypeMask;
            if (type == desc::kTransferInterrupt && statusEndpoint == 0) {
                statusEndpoint = p[2];
            } else if (type == desc::kTransferBulk && m_bulkEndpoint == 0) {
                m_bulkEndpoint = p[2];
            }
            return true;
        }
        if (d.type != desc::kCsInterface || d.length < 4) {
            return true;
        }
        // The entity id is byte 3 of each class-specific descriptor that reaches this point.
        Entity entity{p[3], d.Subtype()};
        switch (entity.subtype) {
        case desc::kAcInputTerminal:
        case desc::kAcOutputTerminal: {
            bool output = entity.subtype == desc::kAcOutputTerminal;
            // bmControls sits at offset 9 in an output terminal and at 14 in an input terminal,
            // matching the layouts WriteUac2Terminal writes. A descriptor too short to hold it
            // registers no entity.
            size_t controlsAt = output ? 9 : 14;
            if (d.length < controlsAt + 2) {
                return true;
            }
            uint16_t type = ReadU16(p + 4);
            // The maker's jack and output-type requests need a readable connector control.
            if ((ReadU16(p + controlsAt) & 0x0004) != 0 && type != kStreamingType) {
                m_terminals.Add(entity.id, output, {{type, {Jack{0x3, 1, true, 1, 1, 0}}}});
            }
            break;
        }
        case desc::kAcMixerUnit:
        case desc::kAcSelectorUnit:
            // Selector units start with input 1 selected.
            entity.inputPins = d.length >= 5 ? p[4] : 0;
            if (entity.subtype == desc::kAcSelectorUnit) {
                Selections()[entity.id] = 1;
            }
            break;
        case desc::kAcFeatureUnit:
            AddFeatureControls(p, d.length);
            break;
        case uac2::kAcClockSource:
            // Every clock source starts with the discrete rates 44.1, 48 and 96 kHz.
            m_clocks[entity.id].subranges = DiscreteRates({44100, 48000, 96000});
            break;
        default:
            break;
        }
        // Every class-specific descriptor that got past the checks above is recorded, with its
        // bytes, under byte 3 as its id.
        AddEntity(entity, p, d.length);
        return true;
    });
    // Applied only after the walk, so the first matching interface and endpoints are the ones
    // kept.
    SetControlInterface(controlInterface);
    SetStatusEndpoint(statusEndpoint);
}

// bLength = 6 + 4 (N + 1): one four-byte bitmap per channel, master first, two bits per
// control (readable, writable).
void Uac2Device::AddFeatureControls(const uint8_t* unit, uint8_t length) {
    // Fewer than 10 bytes cannot hold even the master's bitmap.
    if (length < 10) {
        return;
    }
    // Stereo example: bLength 18 gives (18 - 6) / 4 = 3 bitmaps, for the master and channels 1 and
    // 2.
    size_t channels = (length - 6u) / 4; // master included
    for (size_t ch = 0; ch < channels; ++ch) {
        // Bitmaps start at offset 5, four bytes per channel.
        uint32_t bitmap = ReadU32(unit + 5 + 4 * ch);
        for (uint8_t selector = 1; selector <= 16; ++selector) {
            // Pair for selector s at bits 2(s-1). 0xC gives volume as 3 (read and write); the
            // microphone's 0x7 gives mute as 3 and volume as 1 (read-only).
            uint32_t bits = (bitmap >> (2 * (selector - 1))) & 3;
            if (bits == 0) {
                continue;
            }
            // The readable and writable bits override the default, and the control is keyed by
            // unit, selector and channel.
            if (auto v = Uac2DefaultControl(selector)) {
                v->readable = (bits & 1) != 0;
                v->writable = (bits & 2) != 0;
                Controls()[{unit[3], selector, static_cast<uint8_t>(ch)}] = *v;
            }
        }
    }
}

// ---------------------------------------------------------------- requests

UsbReply Uac2Device::OnClassOrVendor(const UsbSetup& setup, std::span<const uint8_t> out) {
    // A class request to any other interface is answered as the valid-alternate-settings query on
    // that streaming interface.
    if (setup.Type() == host::UsbSetup::kTypeClass &&
        setup.Recipient() == host::UsbSetup::kRecipientInterface &&
        (setup.index & 0xFF) != ControlInterface()) {
        return ValidAltSettings(setup, static_cast<uint8_t>(setup.index));
    }
    // Vendor requests and requests to other recipients stall here.
    if (setup.Type() != host::UsbSetup::kTypeClass ||
        setup.Recipient() != host::UsbSetup::kRecipientInterface ||
        (setup.index & 0xFF) != ControlInterface()) {
        return UsbReply::Stall();
    }
    // The entity id is the high byte of wIndex.
    uint8_t id = static_cast<uint8_t>(setup.index >> 8);
    const Entity* entity = FindEntity(id);
    if (entity == nullptr) {
        return UsbReply::Stall();
    }
    // A terminal with jack state is handled before any subtype check.
    if (m_terminals.Has(id)) {
        return TerminalRequest(setup, out, id);
    }
    switch (entity->subtype) {
    case desc::kAcFeatureUnit:
        return FeatureRequest(setup, out, id);
    case desc::kAcSelectorUnit:
        return SelectorRequest(setup, out, *entity);
    case uac2::kAcClockSource:
        // operator[] creates a clock entry for an id it has not seen; clock sources found by the
        // walk already have theirs.
        return ClockRequest(setup, out, m_clocks[id]);
    default:
        return UsbReply::Stall();
    }
}

UsbReply Uac2Device::FeatureRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                    uint8_t unit) {
    // wValue is the offset, and the reply runs from it to the block's end: offset 16 into a
    // 30-byte block returns 14 bytes. An offset at or past the end stalls.
    if (setup.request == uac2::kMem && setup.In()) {
        const Bytes* memory = UnitMemory(unit);
        if (memory == nullptr || setup.value >= memory->size()) {
            return UsbReply::Stall();
        }
        return UsbReply::Ack(Bytes(memory->begin() + setup.value, memory->end()));
    }
    uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
    uint8_t channel = static_cast<uint8_t>(setup.value);
    auto it = Controls().find({unit, selector, channel});
    if (it == Controls().end()) {
        return UsbReply::Stall();
    }
    ControlValue& c = it->second;
    // One subrange: wNumSubRanges, then minimum, maximum and resolution at the control's size. A
    // two-byte volume gives 2 + 6 = 8 bytes. Switches stall.
    if (setup.request == uac2::kRange && setup.In()) {
        if (c.curOnly) {
            return UsbReply::Stall();
        }
        ByteWriter w;
        w.U16(1);
        for (int32_t field : {c.minimum, c.maximum, c.resolution}) {
            w.Append(Encode(field, c.size));
        }
        return UsbReply::Ack(w.Take());
    }
    // Only CUR and RANGE are modelled, so any other request on a control stalls.
    if (setup.request != uac2::kCur) {
        return UsbReply::Stall();
    }
    if (setup.In()) {
        return c.readable ? UsbReply::Ack(Encode(c.current, c.size)) : UsbReply::Stall();
    }
    if (!c.writable || out.size() < c.size) {
        return UsbReply::Stall();
    }
    // A switch stores its first byte unchecked, so values other than 0 and 1 are kept as sent.
    if (c.curOnly) {
        c.current = out[0];
        return UsbReply::Ack();
    }
    int32_t v = DecodeSigned(out, c.size);
    if (c.size == 2 && uint16_t(v) == uac1::kVolumeSilence) {
        c.current = v; // negative infinity is kept as sent
    } else {
        // Clamped but not snapped to the resolution: -80 dB (-20480) becomes -60 dB (-15360).
        c.current = std::clamp(v, c.minimum, c.maximum);
    }
    return UsbReply::Ack();
}

UsbReply Uac2Device::ClockRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                  Clock& clock) {
    // Validity is read-only: a single CUR byte, 1 or 0.
    if (setup.value == uac2::kClockValid << 8 && setup.request == uac2::kCur && setup.In()) {
        return UsbReply::Ack({uint8_t(clock.valid ? 1 : 0)});
    }
    if (setup.value != uac2::kSamplingFrequency << 8) {
        return UsbReply::Stall();
    }
    if (setup.request == uac2::kRange && setup.In()) {
        ByteWriter w;
        // Two-byte count, then 12 bytes per subrange: three discrete rates give 2 + 36 = 38 bytes.
        w.U16(static_cast<uint32_t>(clock.subranges.size()));
        for (const Subrange& s : clock.subranges) {
            w.U32(s.minimum).U32(s.maximum).U32(s.resolution);
        }
        return UsbReply::Ack(w.Take());
    }
    if (setup.request != uac2::kCur) {
        return UsbReply::Stall();
    }
    if (setup.In()) {
        // The current rate goes out as four little-endian bytes.
        return UsbReply::Ack(Encode(int32_t(clock.rate), 4));
    }
    if (out.size() < 4) {
        return UsbReply::Stall();
    }
    uint32_t rate = ReadU32(out.data());
    // The first subrange that holds the rate wins. With {8000, 96000, 100}, 44100 passes ((44100 -
    // 8000) % 100 == 0); with the discrete defaults, 88200 stalls.
    for (const Subrange& s : clock.subranges) {
        bool inside =
            rate >= s.minimum && rate <= s.maximum &&
            (s.resolution == 0 ? rate == s.minimum : (rate - s.minimum) % s.resolution == 0);
        if (inside) {
            clock.rate = rate;
            return UsbReply::Ack();
        }
    }
    return UsbReply::Stall();
}

UsbReply Uac2Device::SelectorRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                     const Entity& entity) {
    // Only CUR of the selector control (wValue 0x0100) is answered; RANGE stalls here.
    if (setup.value != 0x0100 || setup.request != uac2::kCur) {
        return UsbReply::Stall();
    }
    uint8_t& selection = Selections()[entity.id];
    if (setup.In()) {
        return UsbReply::Ack({selection});
    }
    // The input must lie in 1 through bNrInPins; empty data or 0 stalls.
    if (out.empty() || out[0] < 1 || out[0] > entity.inputPins) {
        return UsbReply::Stall();
    }
    selection = out[0];
    return UsbReply::Ack();
}

UsbReply Uac2Device::TerminalRequest(const UsbSetup& setup, std::span<const uint8_t> out,
                                     uint8_t terminal) {
    using Op = MakerTerminals::Operation;
    // A request that matches none of the four patterns leaves the operation empty and stalls, as
    // does any operation the terminal has no reply for.
    std::optional<Op> operation;
    if (setup.request == uac2::kCur && setup.In() && setup.value == uac2::kJackListValue) {
        operation = Op::JackList;
    } else if (setup.request == uac2::kCur && setup.In() && setup.value == uac2::kJackStateValue) {
        operation = Op::JackState;
    } else if (setup.value == uac2::kOutputTypeValue && setup.request == uac2::kRange &&
               setup.In()) {
        operation = Op::OutputTypes;
    } else if (setup.value == uac2::kOutputTypeValue && setup.request == uac2::kCur) {
        operation = setup.In() ? Op::CurrentType : Op::SelectType;
    }
    std::optional<Bytes> reply =
        operation ? m_terminals.Reply(terminal, *operation, out) : std::nullopt;
    return reply ? UsbReply::Ack(std::move(*reply)) : UsbReply::Stall();
}

// ---------------------------------------------------------------- streaming

uint32_t Uac2Device::StreamRate(const StreamAltSetting& stream) const {
    // bCSourceID is byte 7 of an input terminal and byte 8 of an output terminal. An unknown
    // terminal or clock falls back to the lowest clock id, and with no clocks the rate is 0.
    std::span<const uint8_t> terminal = EntityDescriptor(stream.terminalLink);
    std::optional<uint8_t> clock;
    if (terminal.size() >= 9 && terminal[2] == desc::kAcInputTerminal) {
        clock = terminal[7];
    } else if (terminal.size() >= 9 && terminal[2] == desc::kAcOutputTerminal) {
        clock = terminal[8];
    }
    auto it = clock ? m_clocks.find(*clock) : m_clocks.end();
    if (it == m_clocks.end()) {
        it = m_clocks.begin();
    }
    return it == m_clocks.end() ? 0 : it->second.rate;
}

// One byte of bitmap: alternate setting 0 always; a setting of the vendor-defined format
// (bmFormats without PCM) only below kVendorFormatMaxRate.
UsbReply Uac2Device::ValidAltSettings(const UsbSetup& setup, uint8_t interfaceNumber) {
    // wValue 0x0200 selects the query. The reply is a count of 1 followed by one bitmap byte, so
    // settings 8 and above cannot be listed.
    if (setup.request != uac2::kCur || !setup.In() || setup.value != 0x0200) {
        return UsbReply::Stall();
    }
    uint8_t bitmap = 0x01;
    bool known = false;
    for (const StreamAltSetting& s : StreamAltSettings()) {
        if (s.interfaceNumber != interfaceNumber || !s.uac2) {
            continue;
        }
        known = true;
        bool vendor = (s.formats & 1) == 0;
        // bmFormats without the PCM bit marks the vendor format, which is offered only while the
        // stream's clock is below kVendorFormatMaxRate.
        if (s.alternateSetting < 8 && (!vendor || StreamRate(s) < kVendorFormatMaxRate)) {
            bitmap |= uint8_t(1u << s.alternateSetting);
        }
    }
    return known ? UsbReply::Ack({1, bitmap}) : UsbReply::Stall();
}

// The drift is linear from the anchor frame. With 10 ppm and 2 ppm/s, 500 frames later gives 10 +
// 2 * 500 / 1000 = 11 ppm. Before the anchor, the fixed offset alone applies.
double Uac2Device::PpmLocked(uint64_t frame) const {
    if (!m_driftFrom || frame < *m_driftFrom) {
        return m_clockPpm;
    }
    return m_clockPpm + m_driftPpmPerSecond * double(frame - *m_driftFrom) / 1000.0;
}

UsbHandshake Uac2Device::OnIsoOut(uint8_t endpointAddress, UsbFrameTime when,
                                  std::span<const uint8_t> bytes) {
    const StreamAltSetting* s = ActiveStream(endpointAddress);
    if (s != nullptr && s->uac2) {
        // The drift is anchored at the first isochronous packet after construction or after
        // SetDeviceClock.
        if (!m_driftFrom) {
            m_driftFrom = when.frame;
        }
        Endpoint& e = EndpointState(endpointAddress);
        e.rate = StreamRate(*s);
        // With feedback the host follows the device's clock within what feedback allows.
        e.sink.SetRateTolerance(s->feedback.address != 0 ? 1000 : 0);
    }
    return Uac1Device::OnIsoOut(endpointAddress, when, bytes);
}

UsbHandshake Uac2Device::OnIsoIn(uint8_t endpointAddress, UsbFrameTime when, size_t maxLength,
                                 Bytes& data) {
    if (!m_driftFrom) {
        m_driftFrom = when.frame;
    }
    // A packet for a feedback endpoint is answered here, and only while the device is configured
    // and the owning setting is selected.
    for (const StreamAltSetting& s : StreamAltSettings()) {
        if (!s.uac2 || s.feedback.address != endpointAddress || Configuration() == 0 ||
            CurrentAlternateSetting(s.interfaceNumber) != s.alternateSetting) {
            continue;
        }
        // The device's rate per packet slot of the feedback endpoint's speed: 10.14 per
        // frame at full speed, 16.16 per microframe at high speed.
        bool high = Speed() == UsbSpeed::High;
        double rate = StreamRate(s) * (1.0 + PpmLocked(when.frame) / 1e6);
        // At 48000 Hz: full speed gives 48000 * 16384 / 1000 = 786432 (48.0 in 10.14), high speed
        // 48000 * 65536 / 8000 = 393216 (6.0 in 16.16). Adding +100 ppm at full speed gives
        // 786510, truncated.
        uint32_t value =
            high ? uint32_t(rate * 65536.0 / 8000.0) : uint32_t(rate * 16384.0 / 1000.0);
        const uint8_t bytes[] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                 uint8_t(value >> 24)};
        size_t length = high ? 4 : 3;
        // Counting from the packet seen when ShortenFeedbackPackets was called, every period-th
        // packet is cut to the set length, starting with the first: with period 3 that is packets
        // 0, 3, 6 and so on. A period of 0 turns this off.
        if (m_shortFeedbackPeriod != 0 &&
            (m_feedbackPackets - m_shortFeedbackFrom) % m_shortFeedbackPeriod == 0) {
            length = std::min(length, m_shortFeedbackLength);
        }
        // The reply is also cut to what the host asked for.
        data.assign(bytes, bytes + std::min(length, maxLength));
        ++m_feedbackPackets;
        return UsbHandshake::Ack;
    }
    const StreamAltSetting* s = ActiveStream(endpointAddress);
    if (s != nullptr && s->uac2) {
        Endpoint& e = EndpointState(endpointAddress);
        e.rate = StreamRate(*s);
        // A data IN endpoint's source follows the same drifting clock, rounded to whole ppm.
        e.source.SetClockSkewPpm(int32_t(std::lround(PpmLocked(when.frame))));
    }
    return Uac1Device::OnIsoIn(endpointAddress, when, maxLength, data);
}

void Uac2Device::SetDeviceClock(double ppm, double driftPpmPerSecond) {
    std::lock_guard g(m_lock);
    m_clockPpm = ppm;
    m_driftPpmPerSecond = driftPpmPerSecond;
    // Clearing the anchor restarts the drift at the next isochronous packet.
    m_driftFrom.reset();
}

double Uac2Device::DeviceClockPpm(uint64_t frame) const {
    std::lock_guard g(m_lock);
    return PpmLocked(frame);
}

uint64_t Uac2Device::FeedbackPackets() const {
    std::lock_guard g(m_lock);
    return m_feedbackPackets;
}

// Starts from the terminal linked to the UAC2 setting that carries the endpoint, then follows
// feature units by bSourceID, each unit feeding the next. The render path of the test device gives
// one unit with its channel 1 and 2 levels.
std::vector<std::vector<int32_t>> Uac2Device::SoftVolumeLevels(uint8_t endpointAddress) const {
    std::lock_guard g(m_lock);
    uint8_t from = 0;
    for (const StreamAltSetting& s : StreamAltSettings()) {
        if (s.uac2 && s.endpoint.address == endpointAddress) {
            from = s.terminalLink;
            break;
        }
    }
    std::vector<std::vector<int32_t>> units;
    // Bounded by the entity ids, should the descriptors loop.
    for (int hop = 0; from != 0 && hop < 256; ++hop) {
        uint8_t next = 0;
        for (int id = 1; id < 256 && next == 0; ++id) {
            std::span<const uint8_t> unit = EntityDescriptor(uint8_t(id));
            // Byte 4 of a feature unit is bSourceID. The scan takes the lowest id fed by the
            // current entity.
            if (unit.size() > 4 && unit[2] == desc::kAcFeatureUnit && unit[4] == from) {
                next = uint8_t(id);
            }
        }
        std::vector<int32_t> levels;
        for (int channel = 1; next != 0 && channel < 256; ++channel) {
            if (auto v = GetControl(next, uac2::kSoftVolume, uint8_t(channel))) {
                levels.push_back(v->current);
            }
        }
        // The master's level counts only when no channel has the control.
        if (auto master = GetControl(next, uac2::kSoftVolume, 0); levels.empty() && master) {
            levels.push_back(master->current);
        }
        // A unit without the software volume adds nothing, but the walk continues through it.
        if (!levels.empty()) {
            units.push_back(std::move(levels));
        }
        // The walk stops when no feature unit takes from as its source, leaving next at 0.
        from = next;
    }
    return units;
}

// The count restarts from the current packet, so the next feedback packet is the first one
// shortened.
void Uac2Device::ShortenFeedbackPackets(size_t length, uint64_t period) {
    std::lock_guard g(m_lock);
    m_shortFeedbackLength = length;
    m_shortFeedbackPeriod = period;
    m_shortFeedbackFrom = m_feedbackPackets;
}

// ---------------------------------------------------------------- test-facing

// The maker's vendor controls the block's bitmaps announce become controls of the unit.
void Uac2Device::SetUnitMemory(uint8_t unit, Bytes memory) {
    {
        std::lock_guard g(m_lock);
        // Bitmaps start at byte 18, four bytes per channel with the master first, capped at 256
        // channels. A block shorter than 22 bytes adds no controls.
        for (size_t at = kVendorBitmaps, ch = 0; at + 4 <= memory.size() && ch < 256;
             at += 4, ++ch) {
            uint32_t bitmap = ReadU32(memory.data() + at);
            for (uint8_t selector : {uac2::kSoftVolume, uac2::kVendorSwitch}) {
                // The pair sits at 2((s & 0x7F) - 1), so 0xC sets the pair of the selector whose
                // low seven bits are 2, and 0xC0000000 the one whose low bits are 16.
                uint32_t bits = (bitmap >> (2 * ((selector & 0x7F) - 1))) & 3;
                if (bits != 0) {
                    // Both selectors have defaults, so the dereference has a value. An existing
                    // control on that key is reset to the default.
                    ControlValue v = *Uac2DefaultControl(selector);
                    v.readable = (bits & 1) != 0;
                    v.writable = (bits & 2) != 0;
                    Controls()[{unit, selector, static_cast<uint8_t>(ch)}] = v;
                }
            }
        }
    }
    // The block is stored by the base after this lock is released.
    Uac1Device::SetUnitMemory(unit, std::move(memory));
}

uint32_t Uac2Device::SampleRate(uint8_t clock) const {
    std::lock_guard g(m_lock);
    auto it = m_clocks.find(clock);
    return it == m_clocks.end() ? 0 : it->second.rate;
}

// Creates an entry for a clock id the descriptors did not name.
void Uac2Device::SetClockSubranges(uint8_t clock, std::vector<Subrange> subranges) {
    std::lock_guard g(m_lock);
    m_clocks[clock].subranges = std::move(subranges);
}

void Uac2Device::SetClockValid(uint8_t clock, bool valid) {
    std::lock_guard g(m_lock);
    m_clocks[clock].valid = valid;
}

void Uac2Device::SetOutputTypes(uint8_t terminal, std::vector<OutputType> types) {
    std::lock_guard g(m_lock);
    m_terminals.SetOutputTypes(terminal, std::move(types));
}

uint16_t Uac2Device::CurrentOutputType(uint8_t terminal) const {
    std::lock_guard g(m_lock);
    return m_terminals.CurrentOutputType(terminal);
}

// The status message is queued under the lock and flushed only after the lock is released, so a
// rejected type sends nothing.
bool Uac2Device::ChangeOutputTypeOnDevice(uint8_t terminal, uint16_t terminalType) {
    {
        std::lock_guard g(m_lock);
        if (!m_terminals.SelectOutputType(terminal, terminalType)) {
            return false;
        }
        SendChangeLocked(terminal, uac2::kOutputType, 0);
    }
    FlushNotifications();
    return true;
}

// A presence change is announced as the connector control on the master channel.
bool Uac2Device::ChangePresence(uint8_t terminal, uint32_t channels, bool in) {
    {
        std::lock_guard g(m_lock);
        if (!m_terminals.ChangePresence(terminal, channels, in)) {
            return false;
        }
        SendChangeLocked(terminal, uac2::kConnector, 0);
    }
    FlushNotifications();
    return true;
}

bool Uac2Device::PlugJack(uint8_t terminal, uint32_t channels) {
    return ChangePresence(terminal, channels, true);
}

bool Uac2Device::UnplugJack(uint8_t terminal, uint32_t channels) {
    return ChangePresence(terminal, channels, false);
}

uint32_t Uac2Device::JackStateMask(uint8_t terminal) const {
    std::lock_guard g(m_lock);
    return m_terminals.JackStateMask(terminal);
}

// UAC2 interrupt data: bInfo 0, bAttribute 1 (CUR), wValue = selector << 8 | channel, wIndex =
// entity << 8 | interface. Nothing is queued without a status endpoint.
void Uac2Device::SendChangeLocked(uint8_t entity, uint8_t selector, uint8_t channel) {
    if (StatusEndpoint() != 0) {
        QueueInterruptDataLocked(StatusEndpoint(),
                                 {0, 1, channel, selector, ControlInterface(), entity});
    }
}

// The caller chooses bInfo and bAttribute; the rest follows the layout of SendChangeLocked.
void Uac2Device::SendInterrupt(uint8_t entity, uint8_t selector, uint8_t channel, uint8_t info,
                               uint8_t attribute) {
    SendRawInterrupt({info, attribute, channel, selector, ControlInterface(), entity});
}

// Sent as given, with no length check. Without a status endpoint the message is dropped, but
// notifications are still flushed.
void Uac2Device::SendRawInterrupt(Bytes message) {
    {
        std::lock_guard g(m_lock);
        if (StatusEndpoint() != 0) {
            QueueInterruptDataLocked(StatusEndpoint(), std::move(message));
        }
    }
    FlushNotifications();
}

// Bulk data goes through the same queue on the bulk endpoint, and is dropped when there is none.
void Uac2Device::QueueBulkData(Bytes data) {
    {
        std::lock_guard g(m_lock);
        if (m_bulkEndpoint != 0) {
            QueueInterruptDataLocked(m_bulkEndpoint, std::move(data));
        }
    }
    FlushNotifications();
}

// ---------------------------------------------------------------- the test device

namespace {

// Output terminals are 12 bytes and input terminals 17; both name kClock as their clock source.
void WriteUac2Terminal(ByteWriter& c, bool output, uint8_t id, uint16_t type, uint8_t link,
                       uint8_t channels, uint32_t config, uint16_t controls) {
    if (output) {
        //   bLength type subtype id wTerminalType bAssocTerminal bSourceID bCSourceID
        //   bmControls iTerminal
        c.U8(12).U8(desc::kCsInterface).U8(desc::kAcOutputTerminal).U8(id).U16(type).U8(0);
        c.U8(link).U8(Uac2Device::kClock).U16(controls).U8(0);
        return;
    }
    //   bLength type subtype id wTerminalType bAssocTerminal bCSourceID bNrChannels
    //   bmChannelConfig iChannelNames bmControls iTerminal
    c.U8(17).U8(desc::kCsInterface).U8(desc::kAcInputTerminal).U8(id).U16(type).U8(0);
    c.U8(Uac2Device::kClock).U8(channels).U32(config).U8(0).U16(controls).U8(0);
}

// bLength 6 + 4n, where controls holds one bitmap per channel with the master first.
void WriteUac2FeatureUnit(ByteWriter& c, uint8_t id, uint8_t source,
                          std::initializer_list<uint32_t> controls) {
    c.U8(static_cast<uint32_t>(6 + 4 * controls.size())).U8(desc::kCsInterface);
    c.U8(desc::kAcFeatureUnit).U8(id).U8(source);
    for (uint32_t bitmap : controls) {
        c.U32(bitmap);
    }
    c.U8(0);
}

// One streaming alternate setting: AS_GENERAL, FORMAT_TYPE I, the data endpoint sized
// for the highest rate a feedback may ask (96 kHz + 1 kHz, two frames more per packet)
// and, with a feedback endpoint, that endpoint; the options' intervals at high speed.
void WriteUac2AltSetting(ByteWriter& c, uint8_t interfaceNumber, uint8_t alt, uint8_t link,
                         uint32_t formats, uint8_t subslot, uint8_t bits, uint8_t endpoint,
                         uint8_t attributes, uint8_t feedback, UsbSpeed speed,
                         const Uac2Device::Options& options) {
    bool high = speed == UsbSpeed::High;
    uint8_t dataInterval = high ? options.dataInterval : 1;
    // High speed: bInterval 1 gives 8000 packets a second and 4 gives 1000. Full speed always uses
    // 1000.
    uint32_t packetsPerSecond = high ? 8000u >> (dataInterval - 1) : 1000u;
    c.U8(9).U8(desc::kInterface).U8(interfaceNumber).U8(alt).U8(feedback != 0 ? 2 : 1);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioStreaming).U8(uac2::kProtocol).U8(0);
    //   AS_GENERAL: link, bmControls, format type I, bmFormats, channels, config
    c.U8(16).U8(desc::kCsInterface).U8(desc::kAsGeneral).U8(link).U8(0).U8(1).U32(formats);
    c.U8(2).U32(0x3).U8(0);
    //   FORMAT_TYPE I: subslot, bits
    c.U8(6).U8(desc::kCsInterface).U8(desc::kAsFormatType).U8(1).U8(subslot).U8(bits);
    // Full speed, 16-bit: ceil(97000 / 1000) = 97, plus 2 frames, times 2 channels times 2 bytes =
    // 396 bytes. High speed at bInterval 1: (13 + 2) * 4 = 60 bytes.
    uint32_t packet = ((97000 + packetsPerSecond - 1) / packetsPerSecond + 2) * 2 * subslot;
    c.U8(7).U8(desc::kEndpoint).U8(endpoint).U8(attributes).U16(packet).U8(dataInterval);
    //   CS endpoint: no pitch control, no lock delay
    c.U8(8).U8(desc::kCsEndpoint).U8(desc::kEpGeneral).U8(0).U8(0).U8(0).U16(0);
    if (feedback != 0) {
        //   feedback: isochronous, no synchronisation, feedback usage
        c.U8(7).U8(desc::kEndpoint).U8(feedback).U8(0x11).U16(high ? 4 : 3);
        c.U8(high ? options.feedbackInterval : 1);
    }
}

void WriteUac2Streaming(ByteWriter& c, uint8_t interfaceNumber, uint8_t link, uint8_t endpoint,
                        uint8_t attributes, uint8_t feedback, UsbSpeed speed,
                        const Uac2Device::Options& options) {
    // Alternate setting 0 without endpoints, 1 with 16-bit and 2 with 24-bit stereo.
    c.U8(9).U8(desc::kInterface).U8(interfaceNumber).U8(0).U8(0);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioStreaming).U8(uac2::kProtocol).U8(0);
    WriteUac2AltSetting(c, interfaceNumber, 1, link, 1, 2, 16, endpoint, attributes, feedback,
                        speed, options);
    WriteUac2AltSetting(c, interfaceNumber, 2, link, 1, 3, 24, endpoint, attributes, feedback,
                        speed, options);
    // bmFormats without the PCM bit makes setting 3 the vendor format that ValidAltSettings limits
    // by rate.
    if (options.vendorFormat) {
        WriteUac2AltSetting(c, interfaceNumber, 3, link, 0x80000000u, 4, 32, endpoint, attributes,
                            feedback, speed, options);
    }
}

} // namespace

DescriptorSet Uac2Device::MakeDescriptors(UsbSpeed speed, const Options& options) {
    bool bulkEndpoint = options.bulkEndpoint;
    bool high = speed == UsbSpeed::High;
    DescriptorSet set;
    ByteWriter d;
    // Miscellaneous class with interface association descriptors.
    d.U8(18).U8(desc::kDevice).U16(0x0200).U8(0xEF).U8(0x02).U8(0x01).U8(64);
    d.U16(USB_VID_MAKER).U16(kProductId).U16(0x0100);
    d.U8(1).U8(2).U8(0).U8(1);
    set.device = d.Take();

    ByteWriter c;
    // wTotalLength is written as 0 here and patched once the configuration is complete. There are
    // three interfaces, bus-powered, with bMaxPower 50 (100 mA).
    c.U8(9).U8(desc::kConfiguration).U16(0).U8(3).U8(1).U8(0).U8(0x80).U8(50);
    // The association groups three interfaces starting at the control interface.
    c.U8(8).U8(desc::kInterfaceAssociation).U8(kControlInterface).U8(3);
    c.U8(desc::kClassAudio).U8(0).U8(uac2::kProtocol).U8(0);
    c.U8(9).U8(desc::kInterface).U8(kControlInterface).U8(0).U8(bulkEndpoint ? 2 : 1);
    c.U8(desc::kClassAudio).U8(desc::kSubclassAudioControl).U8(uac2::kProtocol).U8(0);
    // The header's offset is kept so its wTotalLength, at offsets 6 and 7, can be filled in once
    // every entity is written.
    size_t header = c.Data().size();
    //   HEADER: bcdADC 2.00, category I/O box, wTotalLength, bmControls
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcHeader).U16(0x0200).U8(0x08).U16(0).U8(0);
    //   clock source: internal programmable, frequency read/write, validity read
    c.U8(8).U8(desc::kCsInterface).U8(uac2::kAcClockSource).U8(kClock).U8(0x03).U8(0x07);
    c.U8(0).U8(0);
    // Render: stream -> unit (mute; volume on 1 and 2; 0x82 in its block) -> speaker.
    WriteUac2Terminal(c, false, kStreamInput, kStreamingType, 0, 2, 0x3, 0);
    // Master 0x3 gives mute read/write; channels 1 and 2 get 0xC, volume read/write.
    WriteUac2FeatureUnit(c, kRenderUnit, kStreamInput, {0x3, 0xC, 0xC});
    // Connector control 0x0004 makes ReadFunction treat the speaker as a jack terminal; the line
    // terminal has 0 and is not one.
    WriteUac2Terminal(c, true, kSpeaker, kTypeSpeaker, kRenderUnit, 0, 0, 0x0004);
    // Capture: microphone -> unit (mute, read-only volume) -> selector input 1; line ->
    // unit (mute, volume on 1 and 2; 0x90 in its block) -> mixer -> extension ->
    // selector input 2; selector -> stream.
    WriteUac2Terminal(c, false, kMicrophone, kMicrophoneType, 0, 1, 0x4, 0x0004);
    WriteUac2FeatureUnit(c, kMicUnit, kMicrophone, {0x3 | 0x4});
    WriteUac2Terminal(c, false, kLineInput, kLineType, 0, 2, 0x3, 0);
    WriteUac2FeatureUnit(c, kLineUnit, kLineInput, {0x3, 0xC, 0xC});
    //   mixer: one pin, 2 channels, one byte of mixer controls, bmControls, iMixer
    c.U8(15).U8(desc::kCsInterface).U8(desc::kAcMixerUnit).U8(kLineMixer).U8(1).U8(kLineUnit);
    c.U8(2).U32(0x3).U8(0).U8(0x0F).U8(0).U8(0);
    //   extension: wExtensionCode, one pin, 2 channels, bmControls, iExtension
    c.U8(16).U8(desc::kCsInterface).U8(uac2::kAcExtensionUnit).U8(kLineExtension).U16(0x1234);
    c.U8(1).U8(kLineMixer).U8(2).U32(0x3).U8(0).U8(0).U8(0);
    //   selector: two pins, bmControls (selector control read/write), iSelector
    c.U8(9).U8(desc::kCsInterface).U8(desc::kAcSelectorUnit).U8(kInputSelector).U8(2);
    c.U8(kMicUnit).U8(kLineExtension).U8(0x03).U8(0);
    WriteUac2Terminal(c, true, kStreamOutput, kStreamingType, kInputSelector, 0, 0, 0);
    // The length counts from the header to the end of the last entity, endpoints excluded.
    size_t classSpecific = c.Data().size() - header;
    c.Data()[header + 6] = static_cast<uint8_t>(classSpecific);
    c.Data()[header + 7] = static_cast<uint8_t>(classSpecific >> 8);
    //   interrupt IN, 6-byte messages, every millisecond (high speed: 2^(4-1) microframes)
    c.U8(7).U8(desc::kEndpoint).U8(kStatusEndpoint).U8(desc::kTransferInterrupt).U16(6);
    // Interrupt bInterval: 1 frame at full speed, 2^(4 - 1) = 8 microframes at high speed.
    c.U8(high ? 4 : 1);
    if (bulkEndpoint) {
        c.U8(7).U8(desc::kEndpoint).U8(kBulkEndpoint).U8(desc::kTransferBulk);
        c.U16(high ? 512 : 64).U8(0);
    }
    // Adaptive render (0x09) has no feedback endpoint; asynchronous render (0x05) gets one.
    // Capture is always asynchronous with no feedback.
    if (options.adaptiveRender) {
        WriteUac2Streaming(c, kRenderInterface, kStreamInput, kRenderEndpoint, 0x09, 0, speed,
                           options);
    } else {
        WriteUac2Streaming(c, kRenderInterface, kStreamInput, kRenderEndpoint, 0x05,
                           kFeedbackEndpoint, speed, options);
    }
    WriteUac2Streaming(c, kCaptureInterface, kStreamOutput, kCaptureEndpoint, 0x05, 0, speed,
                       options);
    Bytes config = c.Take();
    // Patches wTotalLength at bytes 2 and 3.
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
    set.configurations.push_back(std::move(config));
    set.strings[1] = u"Maker";
    set.strings[2] = u"USB Audio 2.0 Device";
    return set;
}

std::shared_ptr<Uac2Device> Uac2Device::Simulated(UsbSpeed speed, const Options& options) {
    // The descriptors are read in the constructor, and the test state is added after that, through
    // the public setters.
    auto device = std::make_shared<Uac2Device>(MakeDescriptors(speed, options), speed);
    device->AddSimulatedState();
    return device;
}

void Uac2Device::AddSimulatedState() {
    Jack green{0x3, 4, 1, 1, 0}; // stereo, 3.5 mm, rear
    Jack black{0x3, 1, 1, 2, 0}; // stereo, 3.5 mm, front
    Jack pink{0x4, 9, 1, 2, 0};  // the microphone
    SetOutputTypes(
        kSpeaker,
        {{kTypeSpeaker, {green}}, {kTypeHeadphones, {black}}, {kTypeHeadset, {black, pink}}});
    SetOutputTypes(kMicrophone, {{kMicrophoneType, {pink}}});
    // The render unit's block: the software volume on channels 1 and 2.
    ByteWriter render;
    // 16 zero name bytes, length 30, a master bitmap of 0, then 0xC for channels 1 and 2.
    // SetUnitMemory turns these into software-volume controls.
    render.Append(Bytes(16, 0)).U16(30).U32(0).U32(0xC).U32(0xC);
    SetUnitMemory(kRenderUnit, render.Take());
    // The line unit's block: the vendor switch on the master.
    ByteWriter line;
    // Length 22 holds one bitmap, the master's, with the pair at bits 30 and 31.
    line.Append(Bytes(16, 0)).U16(22).U32(0xC0000000u);
    SetUnitMemory(kLineUnit, line.Take());
    // Microphone volume: -12 dB to +30 dB in 0.5 dB steps, that is -3072, 7680 and 128 in wire
    // units.
    SetRange(kMicUnit, uac1::kVolume, 0, Uac2Db(-12), Uac2Db(30), Uac2Db(0.5));
}

} // namespace sim
