// Reading and printing the filters.
#include "Description.h"

#include "Audio.h"
#include "Json.h"
#include "Printable.h"

#include "framework/DeviceInterfaceClasses.h"
#include "framework/TerminalKind.h"
#include "miniports/PrivatePropertySets.h"
#include "usb/variants/chip4871/Unit4871Effect8B.h"
#include "usb/variants/chip4871/Unit4871Effect8C.h"
#include "ks/host/KsFilter.h"
#include "ks/host/KsNames.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace headset_sim {

namespace {

// The connector's values are the driver's terminal kinds.
struct OutputTypeEntry {
    // The terminal kind the driver reports for a connector output type; OutputTypeName compares it
    // for exact equality.
    ULONG kind;
    const char* name;
};
// OutputTypeName scans this table in order and returns the first matching name, so any kind listed
// twice would only ever print its first name.
const OutputTypeEntry kOutputTypes[] = {
    {TERMINAL_KIND_SPEAKERS, "speakers"},
    {TERMINAL_KIND_HEADPHONES, "headphones"},
    {TERMINAL_KIND_SPDIF, "spdif"},
    {TERMINAL_KIND_HDMI, "hdmi"},
    {TERMINAL_KIND_DISPLAYPORT, "displayport"},
    {TERMINAL_KIND_LINE, "line"},
    {TERMINAL_KIND_HANDSET, "handset"},
    {TERMINAL_KIND_HEADSET, "headset"},
    {TERMINAL_KIND_SPEAKERPHONE, "speakerphone"},
    {TERMINAL_KIND_FRONT_HEADPHONES, "front-headphones"},
};

// Formats `value` as uppercase hex with a "0x" prefix, zero-padded to at least `digits` digits;
// wider values are never cut. For example, Hex(0x0A01, 4) gives "0x0A01", and Hex(3, 1) gives
// "0x3".
std::string Hex(uint32_t value, int digits) {
    char text[16];
    // The buffer holds "0x", up to eight hex digits of a 32-bit value and the terminator, which is
    // enough for the widths this file asks for.
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// Uses the KS client's name for the communication type. When the client knows no name, the plain
// number is used, so an unexpected value still prints.
std::string CommunicationName(KSPIN_COMMUNICATION communication) {
    const char* name = host::KsCommunicationName(communication);
    return name ? name : std::to_string(int(communication));
}

// Flattens one data range into strings and numbers for the text and JSON outputs. The GUID names
// lose their KSDATAFORMAT_ prefixes.
FormatRange ReadRange(const host::KsDataRange& range) {
    FormatRange format;
    format.text = host::Describe(range);
    format.majorFormat = host::KsShortGuidName(range.Header().MajorFormat, "KSDATAFORMAT_TYPE_");
    format.subFormat = host::KsShortGuidName(range.Header().SubFormat, "KSDATAFORMAT_SUBTYPE_");
    format.specifier = host::KsShortGuidName(range.Header().Specifier, "KSDATAFORMAT_SPECIFIER_");
    // Only audio ranges carry channel, bit and rate bounds. For any other range those fields stay
    // 0, and the JSON output shows them as 0.
    if (const KSDATARANGE_AUDIO* audio = range.Audio()) {
        format.maxChannels = audio->MaximumChannels;
        format.minBits = audio->MinimumBitsPerSample;
        format.maxBits = audio->MaximumBitsPerSample;
        format.minRate = audio->MinimumSampleFrequency;
        format.maxRate = audio->MaximumSampleFrequency;
    }
    return format;
}

// Collects a pin's identity, data ranges, offered formats, physical connection and jacks. The name
// may still be empty here; DescribeFilters fills it in afterwards with PinName, which needs the
// category and direction set below.
PinInfo ReadPin(host::KsFilter& filter, const host::KsPinInfo& pin,
                std::span<const uint32_t> deviceRates) {
    PinInfo info;
    info.id = pin.id;
    info.name = pin.name.value_or("");
    // A pin without a category keeps an empty one. The text listing then prints "-", and PinName
    // falls back to "Pin".
    if (pin.category.has_value()) {
        // Pin categories are node types ("HEADSET") or, for the streaming and bridge pins
        // here, filter categories ("AUDIO").
        info.category = host::KsShortGuidName(*pin.category, "KSNODETYPE_");
        // A name that still starts with "KSCATEGORY_" was not a node type. Its 11-character prefix
        // is cut off, so "KSCATEGORY_AUDIO" becomes "AUDIO".
        if (info.category.rfind("KSCATEGORY_", 0) == 0) {
            info.category = info.category.substr(11);
        }
    }
    // Any data flow other than KSPIN_DATAFLOW_IN is reported as "out".
    info.direction = pin.dataFlow == KSPIN_DATAFLOW_IN ? "in" : "out";
    info.communication = CommunicationName(pin.communication);
    for (const host::KsDataRange& range : pin.dataRanges) {
        info.dataRanges.push_back(ReadRange(range));
    }
    // The offered formats are worked out against the stream rates that DescribeFilters read once
    // from the device, so every pin is checked against the same rate list.
    info.formats = ReadOfferedFormats(filter, pin.id, pin.dataRanges, deviceRates);
    if (pin.physicalConnection.has_value()) {
        const host::KsPhysicalConnection& to = *pin.physicalConnection;
        // Prefers the connected filter's name and falls back to its symbolic link, then appends
        // the pin number, as in "HeadSetOut00Wave pin 1".
        info.connectedTo = (to.filterName.empty() ? to.symbolicLink : to.filterName) + " pin " +
                           std::to_string(to.pin);
    }
    // When the jack query fails, the pin is listed with no jacks and no error is recorded, so a
    // pin without a jack property looks the same as one with no jacks.
    auto jacks = filter.JackDescriptions(pin.id);
    if (jacks.ok()) {
        for (const KSJACK_DESCRIPTION& jack : jacks.value) {
            info.jacks.push_back({jack.ChannelMapping, jack.Color, uint32_t(jack.ConnectionType),
                                  uint32_t(jack.GeoLocation), uint32_t(jack.GenLocation),
                                  uint32_t(jack.PortConnection), jack.IsConnected != FALSE});
        }
    }
    return info;
}

// One end of a connection for the text listing. With no node, the end is a pin of the filter
// itself.
std::string NodeEnd(const std::optional<uint32_t>& node, uint32_t pin) {
    return node.has_value() ? "node " + std::to_string(*node) + " pin " + std::to_string(pin)
                            : "filter pin " + std::to_string(pin);
}

// "DEV_SPECIFIC" as words: "Dev specific".
std::string Readable(const std::string& name) {
    // Underscores become spaces and everything else becomes lowercase; then only the first
    // character is raised. An empty name stays empty.
    std::string text;
    for (char c : name) {
        text += c == '_' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!text.empty()) {
        text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// The functions of the driver's device-specific nodes.
struct NodeFunction {
    const GUID* guid;
    const char* name;
    const char* readable;
};
// FindByGuid returns the first entry with a matching GUID. Both effect property sets map to the
// same readable "Effect".
const NodeFunction kNodeFunctions[] = {
    {&TOPOLOGY_NODE_CONNECTOR, "CONNECTOR", "Connector"},
    {&TOPOLOGY_NODE_DEVICE_LEVEL, "DEVICE_LEVEL", "Device level"},
    {&TOPOLOGY_NODE_DEVICE_SWITCH, "DEVICE_SWITCH", "Device switch"},
    {&TOPOLOGY_NODE_SOFT_SWITCH, "SOFT_SWITCH", "Soft switch"},
    {&TOPOLOGY_NODE_TYPE15, "TYPE15", "Device control 15"},
    {&TOPOLOGY_NODE_TYPE16, "TYPE16", "Device control 16"},
    {&TOPOLOGY_NODE_TYPE17, "TYPE17", "Device control 17"},
    {&KSPROPSETID_EffectParameters, "EFFECT", "Effect"},
    {&KSPROPSETID_ParameterBlock, "PARAMETER_BLOCK", "Effect"},
};

// The chip-4871's effects: the node type its effect unit answers, the control's name,
// and the parameter beside the enable with its number of values.
struct EffectEntry {
    const GUID* type;
    const char* control;
    const char* readable;
    const char* parameter;
    ULONG parameterValues;
};
// parameterValues is the count of numbered values the parameter takes. A count of 3 yields the
// choices "0", "1" and "2"; a null parameter means the effect has only its enable.
const EffectEntry kEffects[] = {
    {&NODETYPE_CHIP4871_REVERB, "reverb", "Reverb", nullptr, 0},
    {&NODETYPE_CHIP4871_HEADPHONE, "virtualiser", "Virtualiser", "virtualiser-room", 3},
};

// The entry of `table` whose GUID (the member `key` points to) is `value`, or null.
template <class Entry, size_t N>
const Entry* FindByGuid(const Entry (&table)[N], const GUID* Entry::*key, const GUID& value) {
    // The pointer-to-member `key` chooses which GUID field of each entry is compared, so one
    // search serves both the node-function table and the effect table.
    for (const Entry& entry : table) {
        if (IsEqualGUID(value, *(entry.*key))) {
            return &entry;
        }
    }
    return nullptr;
}

// Readable names of the node types whose words alone do not make one.
struct NodeTypeName {
    const char* type;
    const char* readable;
};
const NodeTypeName kNodeTypeNames[] = {
    {"AGC", "Automatic gain control"},
    {"DAC", "DAC"},
    {"ADC", "ADC"},
    {"SUM", "Mixer"},
    {"MUX", "Selector"},
    {"SRC", "Sample-rate converter"},
};

// The node's type and name, its function when it is device-specific, and the control
// its type or function stands for with that control's ranges or choices.
NodeInfo ReadNode(host::KsFilter& filter, uint32_t id, const GUID& type,
                  const std::optional<std::string>& name) {
    // The controls are tested in a fixed order: VOLUME, then MUTE or AGC, then the CONNECTOR
    // function, then any other device-specific node as an effect. A device-specific connector is
    // therefore never queried for an effect.
    NodeInfo node;
    node.id = id;
    node.type = host::KsShortGuidName(type, "KSNODETYPE_");
    // The readable name starts as the words of the type. An entry of kNodeTypeNames overrides it;
    // for example "SUM" becomes "Mixer" instead of "Sum".
    std::string readable = Readable(node.type);
    for (const NodeTypeName& entry : kNodeTypeNames) {
        readable = node.type == entry.type ? entry.readable : readable;
    }
    // Only device-specific nodes are asked for their function. If the query fails, the function
    // stays empty and the node gets no connector or function name.
    if (node.type == "DEV_SPECIFIC") {
        auto function =
            filter.GetValue<GUID>(KSPROPSETID_NodeFunction, 1, host::KsTarget::Node(id));
        if (function.ok()) {
            const NodeFunction* known =
                FindByGuid(kNodeFunctions, &NodeFunction::guid, function.value);
            // A function outside kNodeFunctions keeps the full short name of its GUID, because the
            // prefix is empty, and the node's readable name is left unchanged.
            node.function =
                known != nullptr ? known->name : host::KsShortGuidName(function.value, "");
            readable = known != nullptr ? known->readable : readable;
        }
    }
    if (node.type == "VOLUME") {
        node.control = "volume";
        auto ranges = filter.VolumeRanges(id);
        // The status is checked on every pass. A failed range query leaves the node as a volume
        // control with no levels, and the text then prints no range.
        for (size_t i = 0; ranges.ok() && i < ranges.value.ranges.size(); ++i) {
            const KSPROPERTY_STEPPING_LONG& range = ranges.value.ranges[i];
            node.levels.push_back({range.Bounds.SignedMinimum, range.Bounds.SignedMaximum,
                                   LONG(range.SteppingDelta)});
        }
    } else if (node.type == "MUTE" || node.type == "AGC") {
        node.control = node.type == "MUTE" ? "mute" : "agc";
    } else if (node.function == "CONNECTOR") {
        node.control = "output-type";
        auto choices =
            filter.GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1, host::KsTarget::Node(id));
        // Each offered terminal kind is turned into its output-type name, or "kind N". A failed
        // query leaves the choices empty while the control stays "output-type".
        for (size_t i = 0; choices.ok() && i < choices.value.size(); ++i) {
            node.choices.push_back(OutputTypeName(choices.value[i]));
        }
    } else if (node.type == "DEV_SPECIFIC") {
        // An effect unit names its effect by a node type of the effect-parameter set; its
        // enable and parameter are the controls get and set know by these names.
        auto effect =
            filter.GetValue<GUID>(KSPROPSETID_EffectParameters, 1, host::KsTarget::Node(id));
        // A failed query, or an effect type not in kEffects, leaves the node with no control at
        // all.
        const EffectEntry* entry =
            effect.ok() ? FindByGuid(kEffects, &EffectEntry::type, effect.value) : nullptr;
        if (entry != nullptr) {
            node.control = entry->control;
            readable = entry->readable;
            node.parameter = entry->parameter != nullptr ? entry->parameter : "";
            // Values are numbered from 0 up to one below the table's count.
            for (ULONG value = 0; value < entry->parameterValues; ++value) {
                node.parameterValues.push_back(std::to_string(value));
            }
        }
    }
    // The filter's own name wins unless it is missing or empty; only then is the derived readable
    // name used.
    node.name = name.has_value() && !name->empty() ? *name : readable;
    return node;
}

// The pin's name, or one made of its category and direction ("Headset out").
std::string PinName(const PinInfo& pin) {
    if (!pin.name.empty()) {
        return pin.name;
    }
    // Builds a name from the readable category and direction. A pin with category "HEADSET" and
    // direction "out" becomes "Headset out"; with no category it becomes "Pin out".
    return (pin.category.empty() ? std::string("Pin") : Readable(pin.category)) + " " +
           pin.direction;
}

// Any speed value outside these three cases falls through to "unknown".
const char* SpeedName(host::UsbSpeed speed) {
    switch (speed) {
    case host::UsbSpeed::Low:
        return "low";
    case host::UsbSpeed::Full:
        return "full";
    case host::UsbSpeed::High:
        return "high";
    }
    return "unknown";
}

// The name of a connection's end for the JSON output. An index past the node or pin list gives an
// empty name instead of reading out of bounds.
std::string EndName(const FilterInfo& filter, const std::optional<uint32_t>& node, uint32_t pin) {
    if (node.has_value()) {
        return *node < filter.nodes.size() ? filter.nodes[*node].name : std::string();
    }
    return pin < filter.pins.size() ? filter.pins[pin].name : std::string();
}

// A connection end that points past the node or pin list marks nothing. A node index that is out
// of range is not taken as a filter pin.
void MarkConnected(FilterInfo& filter, const std::optional<uint32_t>& node, uint32_t pin) {
    if (node.has_value() && *node < filter.nodes.size()) {
        filter.nodes[*node].connected = true;
    } else if (!node.has_value() && pin < filter.pins.size()) {
        filter.pins[pin].connected = true;
    }
}

} // namespace

// Opens each audio filter in turn and reads its pins, topology and jacks; a filter that
// cannot be opened or read is listed with the reason instead.
std::vector<FilterInfo> DescribeFilters(Rig& rig) {
    std::vector<FilterInfo> filters;
    // The device's stream rates are read once and shared by the pins of every filter.
    std::vector<uint32_t> deviceRates = StreamRates(rig);
    for (const host::KsFilterEntry& entry : rig.Ks().Filters(KSCATEGORY_AUDIO)) {
        FilterInfo info;
        info.name = entry.name;
        // The private enumeration interface is named explicitly; every other category is shortened
        // by dropping its KSCATEGORY_ prefix.
        for (const GUID& category : entry.categories) {
            info.categories.push_back(IsEqualGUID(category, GUID_DEVINTERFACE_ENUM_PRIVATE)
                                          ? "ENUM_PRIVATE"
                                          : host::KsShortGuidName(category, "KSCATEGORY_"));
        }
        // A filter that fails to open or describe is still listed with its name, categories and
        // error, but with no pins, nodes or connections. FiltersText and FiltersSummary rely on
        // that empty error to choose what they print.
        auto filter = rig.Ks().Open(entry);
        if (!filter.ok()) {
            info.error = "cannot open: " + StatusText(filter.status);
            filters.push_back(std::move(info));
            continue;
        }
        auto description = filter.value->Describe();
        if (!description.ok()) {
            info.error = "cannot read: " + StatusText(description.status);
            filters.push_back(std::move(info));
            continue;
        }
        for (const host::KsPinInfo& pin : description.value.pins) {
            info.pins.push_back(ReadPin(*filter.value, pin, deviceRates));
            // The name is set only after ReadPin returns, because PinName builds it from the
            // category and direction that ReadPin has just filled in.
            info.pins.back().name = PinName(info.pins.back());
        }
        const host::KsTopology& topology = description.value.topology;
        for (size_t id = 0; id < topology.nodes.size(); ++id) {
            // Node ids are positions in the topology list. A name list shorter than the node list
            // gives the remaining nodes no filter name, so ReadNode makes readable ones.
            info.nodes.push_back(
                ReadNode(*filter.value, uint32_t(id), topology.nodes[id],
                         id < topology.nodeNames.size() ? topology.nodeNames[id] : std::nullopt));
        }
        // Both ends are marked while the connections are read. A pin or node that no connection
        // names keeps connected false, and FiltersText lists it as "in no connection".
        for (const KSTOPOLOGY_CONNECTION& c : topology.connections) {
            ConnectionInfo connection;
            // KSFILTER_NODE marks an end at one of the filter's own pins. That end keeps no node
            // index, so its pin number is a filter pin id.
            if (c.FromNode != KSFILTER_NODE) {
                connection.fromNode = c.FromNode;
            }
            connection.fromPin = c.FromNodePin;
            if (c.ToNode != KSFILTER_NODE) {
                connection.toNode = c.ToNode;
            }
            connection.toPin = c.ToNodePin;
            info.connections.push_back(connection);
            MarkConnected(info, connection.fromNode, connection.fromPin);
            MarkConnected(info, connection.toNode, connection.toPin);
        }
        filters.push_back(std::move(info));
    }
    return filters;
}

// For each filter the listing prints its categories, then its pins with their formats and jacks,
// its nodes, its connections and finally any parts not in a connection. A filter with an error
// prints only its header and that error.
std::string FiltersText(const std::vector<FilterInfo>& filters) {
    std::ostringstream text;
    for (const FilterInfo& filter : filters) {
        text << Printable(filter.name) << " (";
        for (size_t i = 0; i < filter.categories.size(); ++i) {
            text << (i ? ", " : "") << Printable(filter.categories[i]);
        }
        text << ")\n";
        if (!filter.error.empty()) {
            text << "  " << Printable(filter.error) << "\n";
            continue;
        }
        text << "  pins:\n";
        for (const PinInfo& pin : filter.pins) {
            // The quoted name is always present here, because DescribeFilters gave every pin one
            // through PinName.
            text << "    " << pin.id << "  " << pin.direction << "  " << pin.communication << "  "
                 << (pin.category.empty() ? "-" : Printable(pin.category)) << "  \""
                 << Printable(pin.name) << "\"";
            if (!pin.connectedTo.empty()) {
                text << "  connected to " << Printable(pin.connectedTo);
            }
            text << "\n";
            for (const OfferedFormat& format : pin.formats) {
                text << "        format: " << format.Describe() << "\n";
            }
            for (const JackInfo& jack : pin.jacks) {
                // The channel mapping is printed at its natural width and the colour padded to six
                // digits, so a colour of 0x00FF00 prints as "0x00FF00".
                text << "        jack: channels " << Hex(jack.channelMapping, 1) << ", colour "
                     << Hex(jack.color, 6) << ", connection type " << jack.connectionType
                     << ", location " << jack.geoLocation << "/" << jack.genLocation << ", "
                     << (jack.connected ? "plugged in" : "unplugged") << "\n";
            }
        }
        text << "  nodes:\n";
        for (const NodeInfo& node : filter.nodes) {
            text << "    " << node.id << "  " << Printable(node.type) << "  \""
                 << Printable(node.name) << "\"";
            // Only the first level range is printed, with its step. The JSON output lists every
            // range.
            if (!node.levels.empty()) {
                text << "  " << LevelRangeText(node.levels.front(), true);
            }
            // The choices read as "  of speakers, headphones", with "of" before the first and
            // commas between the others.
            for (size_t i = 0; i < node.choices.size(); ++i) {
                text << (i ? ", " : "  of ") << Printable(node.choices[i]);
            }
            text << "\n";
        }
        text << "  connections:\n";
        for (const ConnectionInfo& c : filter.connections) {
            text << "    " << NodeEnd(c.fromNode, c.fromPin) << " -> " << NodeEnd(c.toNode, c.toPin)
                 << "\n";
        }
        // Said outright, so that a dangling part of the driver's topology is not taken
        // for one the listing left out.
        std::string unconnected;
        // Pins come first, then nodes, joined with commas into a single line.
        for (const PinInfo& pin : filter.pins) {
            if (!pin.connected) {
                unconnected += (unconnected.empty() ? "" : ", ") + std::string("filter pin ") +
                               std::to_string(pin.id) + " \"" + Printable(pin.name) + "\"";
            }
        }
        for (const NodeInfo& node : filter.nodes) {
            if (!node.connected) {
                unconnected += (unconnected.empty() ? "" : ", ") + std::string("node ") +
                               std::to_string(node.id) + " \"" + Printable(node.name) + "\"";
            }
        }
        if (!unconnected.empty()) {
            text << "  in no connection: " << unconnected << "\n";
        }
    }
    return text.str();
}

// Reads the device's identity from the simulated device's descriptors and its speed and source
// from the rig.
DeviceInfo DescribeDevice(Rig& rig) {
    DeviceInfo device;
    const sim::DescriptorSet& set = rig.Device().Descriptors();
    auto text = [&set](size_t offset) {
        // Offsets 14 and 15 of a USB device descriptor hold the string indexes of the manufacturer
        // and product. A short descriptor, index 0 or an index with no string gives an empty
        // string.
        uint8_t index = set.device.size() > offset ? set.device[offset] : 0;
        auto it = set.strings.find(index);
        return index != 0 && it != set.strings.end() ? sim::Utf16ToUtf8(it->second) : std::string();
    };
    device.manufacturer = text(14);
    device.product = text(15);
    device.vendorId = set.VendorId();
    device.productId = set.ProductId();
    device.speed = SpeedName(rig.Device().Speed());
    device.speedFrom = rig.SpeedReason();
    device.replayed = rig.Replayed();
    device.text = rig.RawDeviceName();
    return device;
}

void DeviceJson(JsonWriter& json, const DeviceInfo& device) {
    // The vendor and product ids are written as four hex digits without "0x", so 0x0A01 becomes
    // "0A01".
    json.BeginObject()
        .Key("name")
        .String(device.text)
        .Key("product")
        .String(device.product)
        .Key("manufacturer")
        .String(device.manufacturer)
        .Key("vendorId")
        .String(Hex(device.vendorId, 4).substr(2))
        .Key("productId")
        .String(Hex(device.productId, 4).substr(2))
        .Key("speed")
        .String(device.speed)
        .Key("speedFrom")
        .String(device.speedFrom)
        .Key("replayed")
        .Bool(device.replayed)
        .EndObject();
}

std::string LevelRangeText(const LevelRange& range, bool withStep) {
    char text[96];
    // Levels are fixed point in 1/65536 dB. A minimum of -2949120 gives "-45.0", and a step of
    // 32768 gives ", step 0.5 dB".
    std::string result = FixedText(double(range.min) / kDbUnit, 1) + " to " +
                         FixedText(double(range.max) / kDbUnit, 1) + " dB";
    if (withStep) {
        // %g drops trailing zeros, so a step of exactly 1 dB prints as "1" and not "1.0".
        std::snprintf(text, sizeof(text), ", step %g dB", double(range.step) / kDbUnit);
        result += text;
    }
    return result;
}

std::string OutputTypeName(ULONG kind) {
    for (const OutputTypeEntry& entry : kOutputTypes) {
        if (entry.kind == kind) {
            return entry.name;
        }
    }
    // A kind with no entry is still named, as in "kind 7", so every offered choice appears.
    return "kind " + std::to_string(kind);
}

// Writes a single JSON object holding the device and an array of filters. Each filter always has
// the pins, nodes and connections arrays, even when an error means they are empty.
std::string FiltersJson(const DeviceInfo& device, const std::vector<FilterInfo>& filters) {
    JsonWriter json;
    json.BeginObject().Key("device");
    DeviceJson(json, device);
    json.Key("filters").BeginArray();
    for (const FilterInfo& filter : filters) {
        json.BeginObject().Key("name").String(filter.name).Key("categories").BeginArray();
        for (const std::string& category : filter.categories) {
            json.String(category);
        }
        json.EndArray();
        if (!filter.error.empty()) {
            json.Key("error").String(filter.error);
        }
        // The pins array is written even after an error key, and for such a filter it is empty.
        json.Key("pins").BeginArray();
        for (const PinInfo& pin : filter.pins) {
            json.BeginObject()
                .Key("id")
                .Number(pin.id)
                .Key("name")
                .String(pin.name)
                .Key("category")
                .String(pin.category)
                .Key("direction")
                .String(pin.direction)
                .Key("communication")
                .String(pin.communication);
            // connectedTo is null when the pin has no physical connection. "connected" separately
            // tells whether the filter's topology names the pin.
            json.Key("connectedTo");
            pin.connectedTo.empty() ? json.Null() : json.String(pin.connectedTo);
            json.Key("connected").Bool(pin.connected);
            json.Key("formats").BeginArray();
            for (const OfferedFormat& format : pin.formats) {
                json.BeginObject()
                    .Key("text")
                    .String(format.Describe())
                    .Key("majorFormat")
                    .String(format.majorFormat)
                    .Key("subFormat")
                    .String(format.subFormat)
                    .Key("specifier")
                    .String(format.specifier)
                    .Key("channels")
                    .Number(format.channels)
                    .Key("bits")
                    .Number(format.bits)
                    .Key("containerBits")
                    .Number(format.containerBits)
                    .Key("rates")
                    .BeginArray();
                for (uint32_t rate : format.rates) {
                    json.Number(rate);
                }
                json.EndArray().EndObject();
            }
            json.EndArray().Key("dataRanges").BeginArray();
            for (const FormatRange& format : pin.dataRanges) {
                json.BeginObject()
                    .Key("text")
                    .String(format.text)
                    .Key("majorFormat")
                    .String(format.majorFormat)
                    .Key("subFormat")
                    .String(format.subFormat)
                    .Key("specifier")
                    .String(format.specifier)
                    .Key("maxChannels")
                    .Number(format.maxChannels)
                    .Key("minBits")
                    .Number(format.minBits)
                    .Key("maxBits")
                    .Number(format.maxBits)
                    .Key("minRate")
                    .Number(format.minRate)
                    .Key("maxRate")
                    .Number(format.maxRate)
                    .EndObject();
            }
            json.EndArray().Key("jacks").BeginArray();
            for (const JackInfo& jack : pin.jacks) {
                json.BeginObject()
                    .Key("channelMapping")
                    .Number(jack.channelMapping)
                    .Key("color")
                    .Number(jack.color)
                    .Key("connectionType")
                    .Number(jack.connectionType)
                    .Key("geoLocation")
                    .Number(jack.geoLocation)
                    .Key("genLocation")
                    .Number(jack.genLocation)
                    .Key("portConnection")
                    .Number(jack.portConnection)
                    .Key("present")
                    .Bool(jack.connected)
                    .EndObject();
            }
            json.EndArray().EndObject();
        }
        json.EndArray().Key("nodes").BeginArray();
        for (const NodeInfo& node : filter.nodes) {
            json.BeginObject()
                .Key("id")
                .Number(node.id)
                .Key("type")
                .String(node.type)
                .Key("name")
                .String(node.name)
                .Key("function");
            // A node without a device-specific function, or whose function query failed, gets a
            // null function.
            node.function.empty() ? json.Null() : json.String(node.function);
            json.Key("controls").BeginArray();
            // A node with no control gets an empty controls array. An effect gets its enable first
            // and then, when it has one, its parameter.
            if (!node.control.empty()) {
                json.BeginObject().Key("property").String(node.control);
                if (node.control == "volume") {
                    json.Key("unit").String("dB").Key("ranges").BeginArray();
                    for (const LevelRange& range : node.levels) {
                        json.BeginObject()
                            .Key("min")
                            .Real(double(range.min) / kDbUnit)
                            .Key("max")
                            .Real(double(range.max) / kDbUnit)
                            .Key("step")
                            .Real(double(range.step) / kDbUnit)
                            .EndObject();
                    }
                    json.EndArray();
                } else {
                    json.Key("values").BeginArray();
                    // Output-type controls list the terminal names read from the node. Mute, AGC
                    // and effect enables are all shown as the two values "off" and "on".
                    for (const std::string& value : node.control == "output-type"
                                                        ? node.choices
                                                        : std::vector<std::string>{"off", "on"}) {
                        json.String(value);
                    }
                    json.EndArray();
                }
                json.EndObject();
            }
            if (!node.parameter.empty()) {
                json.BeginObject()
                    .Key("property")
                    .String(node.parameter)
                    .Key("values")
                    .BeginArray();
                for (const std::string& value : node.parameterValues) {
                    json.String(value);
                }
                json.EndArray().EndObject();
            }
            // "connected" is true when at least one topology connection names this node.
            json.EndArray().Key("connected").Bool(node.connected).EndObject();
        }
        json.EndArray().Key("connections").BeginArray();
        for (const ConnectionInfo& c : filter.connections) {
            // A null node marks an end at a filter pin. The name beside it is then that pin's
            // name, and otherwise the node's name.
            json.BeginObject().Key("fromNode");
            c.fromNode.has_value() ? json.Number(*c.fromNode) : json.Null();
            json.Key("fromPin")
                .Number(c.fromPin)
                .Key("fromName")
                .String(EndName(filter, c.fromNode, c.fromPin));
            json.Key("toNode");
            c.toNode.has_value() ? json.Number(*c.toNode) : json.Null();
            json.Key("toPin")
                .Number(c.toPin)
                .Key("toName")
                .String(EndName(filter, c.toNode, c.toPin))
                .EndObject();
        }
        json.EndArray().EndObject();
    }
    json.EndArray().EndObject();
    return json.Text();
}

std::string MissingRenderFilterReason(Rig& rig) {
    sim::BrandedHeadset* headset = rig.Headset();
    // The plug-out reason is given only when the rig has a branded headset and its headset output
    // jack reports unplugged. Without a headset, the generic reason is returned.
    if (headset != nullptr && !headset->JackPlugged(sim::BrandedHeadset::kHeadsetOutputTerminal)) {
        return "the headset output's plug is out, and the driver offers no render wave filter "
               "meanwhile";
    }
    return "the device has no render wave filter";
}

std::string FiltersSummary(const std::vector<FilterInfo>& filters) {
    std::ostringstream text;
    for (const FilterInfo& filter : filters) {
        // Jacks are counted over all pins of the filter. The count is added only when it is
        // non-zero, with "jack" for exactly one.
        size_t jacks = 0;
        for (const PinInfo& pin : filter.pins) {
            jacks += pin.jacks.size();
        }
        text << "  " << Printable(filter.name);
        // A filter that could not be opened or read shows its error instead of the counts.
        if (!filter.error.empty()) {
            text << ": " << Printable(filter.error) << "\n";
            continue;
        }
        text << ": " << filter.pins.size() << " pins, " << filter.nodes.size() << " nodes, "
             << filter.connections.size() << " connections";
        if (jacks != 0) {
            text << ", " << jacks << (jacks == 1 ? " jack" : " jacks");
        }
        text << "\n";
    }
    return text.str();
}

} // namespace headset_sim
