// Request names for the traffic log.
#include "UsbRequestNames.h"

#include "sim/BrandedHeadset.h"

#include <cstdio>

namespace headset_sim {

namespace {

using host::UsbSetup;
using sim::BrandedHeadset;

// Formats one value with a printf-style format into a 32-byte buffer; snprintf cuts anything
// longer than 31 characters. Every hex fallback name ("control 0x%02x", "type 0x%04x") comes
// through here.
std::string Hex(const char* format, unsigned value) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// A name from a table indexed by code; nothing for a code past it or without one.
template <size_t N> const char* Lookup(const char* const (&names)[N], unsigned code) {
    // N is deduced from the array, so a table can grow without a size change here. A null entry
    // inside the table also yields nullptr, and callers treat that the same as a code past the
    // end.
    return code < N ? names[code] : nullptr;
}

// UAC1 class requests by bRequest without its direction bit (0x81 GET_CUR is 0x01).
const char* const kUac1Requests[] = {nullptr, "CUR", "MIN", "MAX", "RES", "MEM"};
// UAC2 requests by bRequest.
const char* const kUac2Requests[] = {nullptr, "CUR", "RANGE", "MEM"};

// Audio-control descriptor subtypes: UAC1, and where UAC2 differs.
const char* const kUac1Entities[] = {nullptr,           nullptr,           "input terminal",
                                     "output terminal", "mixer unit",      "selector unit",
                                     "feature unit",    "processing unit", "extension unit"};
// From subtype 7 on, the UAC2 codes differ from the UAC1 ones, so the same byte names different
// kinds. For example, subtype 8 reads "extension unit" through kUac1Entities but "processing unit"
// through this table.
const char* const kUac2Entities[] = {
    nullptr,         nullptr,          "input terminal",   "output terminal",      "mixer unit",
    "selector unit", "feature unit",   "effect unit",      "processing unit",      "extension unit",
    "clock source",  "clock selector", "clock multiplier", "sample-rate converter"};

// These subtype codes index the entity tables above, for example kUac1Entities[6] is "feature
// unit". ControlName and ClassRequest branch on them.
constexpr uint8_t kInputTerminal = 2;
constexpr uint8_t kOutputTerminal = 3;
constexpr uint8_t kMixerUnit = 4;
constexpr uint8_t kSelectorUnit = 5;
constexpr uint8_t kFeatureUnit = 6;
constexpr uint8_t kUac2ClockSource = 0x0A;
constexpr uint8_t kUac2ClockSelector = 0x0B;

// Feature unit control selectors (UAC1; UAC2 adds from 0x0B).
const char* const kFeatureControls[] = {nullptr,
                                        "MUTE",
                                        "VOLUME",
                                        "BASS",
                                        "MID",
                                        "TREBLE",
                                        "GRAPHIC_EQUALIZER",
                                        "AUTOMATIC_GAIN",
                                        "DELAY",
                                        "BASS_BOOST",
                                        "LOUDNESS",
                                        "INPUT_GAIN",
                                        "INPUT_GAIN_PAD",
                                        "PHASE_INVERTER",
                                        "UNDERFLOW",
                                        "OVERFLOW",
                                        "LATENCY"};
// Indexed by the control selector from wValue's high byte. The input terminal has CLUSTER at 4,
// which the output terminal lacks, so the later selectors sit one place apart in the two tables.
const char* const kUac2InputTerminalControls[] = {nullptr,    "COPY_PROTECT", "CONNECTOR",
                                                  "OVERLOAD", "CLUSTER",      "UNDERFLOW",
                                                  "OVERFLOW", "LATENCY"};
const char* const kUac2OutputTerminalControls[] = {
    nullptr, "COPY_PROTECT", "CONNECTOR", "OVERLOAD", "UNDERFLOW", "OVERFLOW", "LATENCY"};
const char* const kUac2ClockSourceControls[] = {nullptr, "SAM_FREQ", "CLOCK_VALID"};
// Endpoint selector 1 differs by version: SAMPLING_FREQ for UAC1, PITCH for UAC2.
const char* const kUac1EndpointControls[] = {nullptr, "SAMPLING_FREQ", "PITCH"};
const char* const kUac2EndpointControls[] = {nullptr, "PITCH", "DATA_OVERRUN", "DATA_UNDERRUN"};

// Standard requests and descriptor types.
const char* const kStandardRequests[] = {"GET_STATUS",        "CLEAR_FEATURE",  nullptr,
                                         "SET_FEATURE",       nullptr,          "SET_ADDRESS",
                                         "GET_DESCRIPTOR",    "SET_DESCRIPTOR", "GET_CONFIGURATION",
                                         "SET_CONFIGURATION", "GET_INTERFACE",  "SET_INTERFACE"};
// Indexed by the descriptor type in GET_DESCRIPTOR's wValue high byte; types 8 and up fall past
// the end and are printed in hex.
const char* const kDescriptorTypes[] = {
    nullptr,     "DEVICE",   "CONFIGURATION",    "STRING",
    "INTERFACE", "ENDPOINT", "DEVICE_QUALIFIER", "OTHER_SPEED_CONFIGURATION"};

// USB terminal types a user knows by name.
struct TerminalTypeName {
    uint16_t type;
    const char* name;
};
// EntityName searches this list linearly; a terminal type that is not listed is shown as "type
// 0xNNNN".
const TerminalTypeName kTerminalTypes[] = {
    {0x0101, "USB streaming"}, {0x0201, "microphone"}, {0x0301, "speaker"},
    {0x0302, "headphones"},    {0x0402, "headset"},    {0x0403, "speakerphone"},
    {0x0603, "line"},          {0x0605, "S/PDIF"},
};

} // namespace

// Only the first configuration is read. Entities are gathered from the class-specific descriptors
// of every audio-control alt setting, and the last such alt setting decides m_uac2.
UsbRequestNames::UsbRequestNames(const sim::DescriptorSet& descriptors, bool makersProtocol)
    : m_makersProtocol(makersProtocol) {
    // With no configuration, m_entities stays empty and m_uac2 false, so requests are named by the
    // UAC1 tables and entities as "entity N".
    if (descriptors.configurations.empty()) {
        return;
    }
    sim::ConfigurationInfo configuration = sim::ParseConfiguration(descriptors.configurations[0]);
    for (const sim::AltSettingInfo& alt : configuration.altSettings) {
        if (alt.interfaceClass != sim::desc::kClassAudio ||
            alt.interfaceSubClass != sim::desc::kSubclassAudioControl) {
            continue;
        }
        // Protocol 0x20 marks UAC2; any other value, 0 included, is treated as UAC1.
        m_uac2 = alt.interfaceProtocol == 0x20;
        for (const sim::DescriptorRef& d : alt.classSpecific) {
            // bLength, bDescriptorType, bDescriptorSubtype, the entity id; a terminal's
            // type follows. The walker bounds `length` within the configuration.
            if (d.length < 4 || d.Subtype() < kInputTerminal) {
                // Shorter descriptors have no entity id byte, and subtypes 0 and 1 have null
                // entries in both entity tables.
                continue;
            }
            Entity entity;
            entity.subtype = d.Subtype();
            if ((entity.subtype == kInputTerminal || entity.subtype == kOutputTerminal) &&
                d.length >= 6) {
                // wTerminalType is little-endian at offsets 4 and 5: bytes 0x02 0x04 give 0x0402,
                // which is shown as "headset".
                entity.terminalType = uint16_t(d.data[4] | (d.data[5] << 8));
            }
            // emplace keeps the first descriptor for an id; a later one with the same id is
            // ignored.
            m_entities.emplace(d.data[3], entity);
        }
    }
}

std::string UsbRequestNames::EntityName(uint8_t id) const {
    auto it = m_entities.find(id);
    // An unknown id, or a subtype past the table or with a null entry, leaves kind null, and the
    // name becomes "entity N".
    const char* kind = it == m_entities.end()
                           ? nullptr
                           : (m_uac2 ? Lookup(kUac2Entities, it->second.subtype)
                                     : Lookup(kUac1Entities, it->second.subtype));
    std::string name = std::string(kind != nullptr ? kind : "entity") + " " + std::to_string(id);
    if (it != m_entities.end() && it->second.terminalType != 0) {
        std::string type = Hex("type 0x%04x", it->second.terminalType);
        for (const TerminalTypeName& entry : kTerminalTypes) {
            // The loop does not stop at a match. The listed types are distinct, so at most one
            // entry replaces the hex text.
            type = entry.type == it->second.terminalType ? entry.name : type;
        }
        name += " (" + type + ")";
    }
    return name;
}

// The branch order matters. A feature unit is named through its table for both versions, and UAC2
// terminals and clock sources use their own tables. An id that is not in m_entities gets subtype 0
// and matches no branch.
std::string UsbRequestNames::ControlName(uint8_t id, uint8_t selector) const {
    auto it = m_entities.find(id);
    uint8_t subtype = it != m_entities.end() ? it->second.subtype : 0;
    const char* name = nullptr;
    if (subtype == kFeatureUnit) {
        name = Lookup(kFeatureControls, selector);
    } else if (m_uac2 && subtype == kInputTerminal) {
        name = Lookup(kUac2InputTerminalControls, selector);
    } else if (m_uac2 && subtype == kOutputTerminal) {
        name = Lookup(kUac2OutputTerminalControls, selector);
    } else if (m_uac2 && subtype == kUac2ClockSource) {
        name = Lookup(kUac2ClockSourceControls, selector);
    } else if ((subtype == kInputTerminal || subtype == kOutputTerminal) && selector == 1) {
        name = "COPY_PROTECT";
    } else if (subtype == kSelectorUnit || (m_uac2 && subtype == kUac2ClockSelector)) {
        // UAC1 selector units take selector 0, UAC2 ones selector 1.
        name = selector <= 1 ? "SELECTOR" : nullptr;
    }
    // For example, selector 0x20 on a feature unit is past kFeatureControls and becomes "control
    // 0x20".
    return name != nullptr ? name : Hex("control 0x%02x", selector);
}

std::string UsbRequestNames::EndpointControlName(uint8_t selector) const {
    const char* name =
        m_uac2 ? Lookup(kUac2EndpointControls, selector) : Lookup(kUac1EndpointControls, selector);
    return name != nullptr ? name : Hex("control 0x%02x", selector);
}

// "GET_CUR feature unit 2 VOLUME channel 1", "SET_CUR endpoint 0x01 SAMPLING_FREQ",
// "GET_MEM feature unit 2 offset 0x0010"; empty for a request it does not know.
std::string UsbRequestNames::ClassRequest(const UsbSetup& setup) const {
    // For UAC1 the direction bit is masked off: 0x81 and 0x01 both give "CUR", and 0x04 gives
    // "RES". For UAC2 the code is used as is (1 CUR, 2 RANGE, 3 MEM), and the direction comes only
    // from bmRequestType.
    const char* request =
        m_uac2 ? Lookup(kUac2Requests, setup.request) : Lookup(kUac1Requests, setup.request & 0x7F);
    // UAC1 codes carry the direction in their top bit: it must agree with the transfer's.
    if (request == nullptr || (!m_uac2 && ((setup.request & 0x80) != 0) != setup.In())) {
        // For example, a UAC1 0x81 sent OUT gets no name, so Name returns the logged text alone.
        return "";
    }
    std::string name = std::string(setup.In() ? "GET_" : "SET_") + request + " ";
    // wValue carries the control selector in its high byte and the channel number in its low byte.
    uint8_t selector = uint8_t(setup.value >> 8);
    uint8_t channel = uint8_t(setup.value & 0xFF);
    if (setup.Recipient() == UsbSetup::kRecipientEndpoint) {
        // The endpoint address is in wIndex's low byte.
        return name + Hex("endpoint 0x%02x ", setup.index & 0xFF) + EndpointControlName(selector);
    }
    if (setup.Recipient() != UsbSetup::kRecipientInterface) {
        return "";
    }
    // wIndex carries the entity id in its high byte and the interface number in its low byte; an
    // id of 0 addresses the interface itself.
    uint8_t id = uint8_t(setup.index >> 8);
    if (id == 0) {
        return name + "interface " + std::to_string(setup.index & 0xFF) +
               Hex(" control 0x%02x", selector);
    }
    name += EntityName(id);
    // For MEM, wValue is a memory offset rather than a selector and channel, so it is printed
    // whole.
    if (std::string(request) == "MEM") {
        return name + Hex(" offset 0x%04x", setup.value);
    }
    auto it = m_entities.find(id);
    // A UAC1 mixer unit uses wValue's two bytes as input and output channel numbers instead of a
    // selector and channel, so no control name is looked up.
    if (!m_uac2 && it != m_entities.end() && it->second.subtype == kMixerUnit) {
        return name + " input channel " + std::to_string(selector) + " output channel " +
               std::to_string(channel);
    }
    name += " " + ControlName(id, selector);
    if (it != m_entities.end() && it->second.subtype == kFeatureUnit) {
        // Channel 0 is shown as the master channel.
        name += channel == 0 ? " master" : " channel " + std::to_string(channel);
    }
    return name;
}

// The branded headset maker's requests (see sim/BrandedHeadset.h); empty for others.
std::string UsbRequestNames::VendorRequest(const UsbSetup& setup) const {
    // The constructor's makersProtocol flag gates every vendor name; without it, vendor requests
    // come back as logged.
    if (!m_makersProtocol) {
        return "";
    }
    // A register access goes to recipient "other" with request 0 and index 0, and carries the
    // register number in wValue.
    if (setup.Recipient() == UsbSetup::kRecipientOther && setup.request == 0 && setup.index == 0) {
        return (setup.In() ? "READ_REGISTER" : "WRITE_REGISTER") + Hex(" 0x%02x", setup.value);
    }
    if (setup.Recipient() != UsbSetup::kRecipientInterface) {
        return "";
    }
    // The id comes from wIndex's high byte even when it is unknown, which then shows as "entity
    // N".
    std::string entity = " " + EntityName(uint8_t(setup.index >> 8));
    uint8_t selector = uint8_t(setup.value >> 8);
    if (setup.request == BrandedHeadset::kVendorList && setup.In() &&
        setup.value == BrandedHeadset::kOutputTypeValue) {
        return "GET_OUTPUT_TYPES" + entity;
    }
    // The jack queries are named only for IN transfers, while the output-type value is named in
    // both directions. Any other value falls through to the vendor-control check below.
    if (setup.request == BrandedHeadset::kVendorGet) {
        if (setup.value == BrandedHeadset::kJackListValue && setup.In()) {
            return "GET_JACK_LIST" + entity;
        }
        if (setup.value == BrandedHeadset::kJackStateValue && setup.In()) {
            return "GET_JACK_STATE" + entity;
        }
        if (setup.value == BrandedHeadset::kOutputTypeValue) {
            return (setup.In() ? "GET_OUTPUT_TYPE" : "SELECT_OUTPUT_TYPE") + entity;
        }
    }
    // A vendor control needs selector A or B together with a matching direction: kVendorGet for
    // IN, kVendorSet for OUT.
    if ((selector == BrandedHeadset::kVendorControlA ||
         selector == BrandedHeadset::kVendorControlB) &&
        ((setup.In() && setup.request == BrandedHeadset::kVendorGet) ||
         (!setup.In() && setup.request == BrandedHeadset::kVendorSet))) {
        return (setup.In() ? "GET_VENDOR_CONTROL" : "SET_VENDOR_CONTROL") +
               Hex(" 0x%02x", selector) + entity;
    }
    return "";
}

std::string UsbRequestNames::Name(const host::UsbTrafficEntry& entry) const {
    // A traffic entry with no setup packet keeps its logged text unchanged.
    if (!entry.setup.has_value()) {
        return entry.request;
    }
    const UsbSetup& setup = *entry.setup;
    std::string name;
    if (setup.Type() == UsbSetup::kTypeClass) {
        name = ClassRequest(setup);
    } else if (setup.Type() == UsbSetup::kTypeVendor) {
        name = VendorRequest(setup);
    } else if (setup.Type() == UsbSetup::kTypeStandard) {
        const char* request = Lookup(kStandardRequests, setup.request);
        name = request != nullptr ? request : "";
        // Request 6 is GET_DESCRIPTOR, whose wValue holds the type and the index: value 0x0302
        // becomes "GET_DESCRIPTOR STRING index 0x02".
        if (setup.request == 6 && !name.empty()) {
            const char* type = Lookup(kDescriptorTypes, setup.value >> 8);
            name += std::string(" ") +
                    (type != nullptr ? type : Hex("type 0x%02x", setup.value >> 8)) +
                    Hex(" index 0x%02x", setup.value & 0xFF);
        }
    }
    // A named request puts the name first and the logged text after it in parentheses; an unnamed
    // one returns the logged text alone.
    return name.empty() ? entry.request : name + " (" + entry.request + ")";
}

} // namespace headset_sim
