// Reading and printing the filters.
#include "Description.h"

#include "Json.h"

#include "framework/DeviceInterfaceClasses.h"
#include "ks/host/KsFilter.h"
#include "ks/host/KsNames.h"

#include <cstdio>
#include <sstream>

namespace headset_sim {

namespace {

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

std::string CommunicationName(KSPIN_COMMUNICATION communication) {
    const char* name = host::KsCommunicationName(communication);
    return name ? name : std::to_string(int(communication));
}

FormatRange ReadRange(const host::KsDataRange& range) {
    FormatRange format;
    format.text = host::Describe(range);
    if (const KSDATARANGE_AUDIO* audio = range.Audio()) {
        format.maxChannels = audio->MaximumChannels;
        format.minBits = audio->MinimumBitsPerSample;
        format.maxBits = audio->MaximumBitsPerSample;
        format.minRate = audio->MinimumSampleFrequency;
        format.maxRate = audio->MaximumSampleFrequency;
    }
    return format;
}

PinInfo ReadPin(host::KsFilter& filter, const host::KsPinInfo& pin) {
    PinInfo info;
    info.id = pin.id;
    info.name = pin.name.value_or("");
    if (pin.category.has_value()) {
        // Pin categories are node types ("HEADSET") or, for the streaming and bridge pins
        // here, filter categories ("AUDIO").
        info.category = host::KsShortGuidName(*pin.category, "KSNODETYPE_");
        if (info.category.rfind("KSCATEGORY_", 0) == 0) {
            info.category = info.category.substr(11);
        }
    }
    info.direction = pin.dataFlow == KSPIN_DATAFLOW_IN ? "in" : "out";
    info.communication = CommunicationName(pin.communication);
    for (const host::KsDataRange& range : pin.dataRanges) {
        info.formats.push_back(ReadRange(range));
    }
    if (pin.physicalConnection.has_value()) {
        const host::KsPhysicalConnection& to = *pin.physicalConnection;
        info.connectedTo = (to.filterName.empty() ? to.symbolicLink : to.filterName) + " pin " +
                           std::to_string(to.pin);
    }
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

std::string NodeEnd(const std::optional<uint32_t>& node, uint32_t pin) {
    return node.has_value() ? "node " + std::to_string(*node) + " pin " + std::to_string(pin)
                            : "filter pin " + std::to_string(pin);
}

} // namespace

// Opens each audio filter in turn and reads its pins, topology and jacks; a filter that
// cannot be opened or read is listed with the reason instead.
std::vector<FilterInfo> DescribeFilters(Rig& rig) {
    std::vector<FilterInfo> filters;
    for (const host::KsFilterEntry& entry : rig.Ks().Filters(KSCATEGORY_AUDIO)) {
        FilterInfo info;
        info.name = entry.name;
        for (const GUID& category : entry.categories) {
            info.categories.push_back(IsEqualGUID(category, GUID_DEVINTERFACE_ENUM_PRIVATE)
                                          ? "ENUM_PRIVATE"
                                          : host::KsShortGuidName(category, "KSCATEGORY_"));
        }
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
            info.pins.push_back(ReadPin(*filter.value, pin));
        }
        const host::KsTopology& topology = description.value.topology;
        for (size_t id = 0; id < topology.nodes.size(); ++id) {
            NodeInfo node;
            node.id = uint32_t(id);
            node.type = host::KsShortGuidName(topology.nodes[id], "KSNODETYPE_");
            if (id < topology.nodeNames.size() && topology.nodeNames[id].has_value()) {
                node.name = *topology.nodeNames[id];
            }
            info.nodes.push_back(std::move(node));
        }
        for (const KSTOPOLOGY_CONNECTION& c : topology.connections) {
            ConnectionInfo connection;
            if (c.FromNode != KSFILTER_NODE) {
                connection.fromNode = c.FromNode;
            }
            connection.fromPin = c.FromNodePin;
            if (c.ToNode != KSFILTER_NODE) {
                connection.toNode = c.ToNode;
            }
            connection.toPin = c.ToNodePin;
            info.connections.push_back(connection);
        }
        filters.push_back(std::move(info));
    }
    return filters;
}

std::string FiltersText(const std::vector<FilterInfo>& filters) {
    std::ostringstream text;
    for (const FilterInfo& filter : filters) {
        text << filter.name << " (";
        for (size_t i = 0; i < filter.categories.size(); ++i) {
            text << (i ? ", " : "") << filter.categories[i];
        }
        text << ")\n";
        if (!filter.error.empty()) {
            text << "  " << filter.error << "\n";
            continue;
        }
        text << "  pins:\n";
        for (const PinInfo& pin : filter.pins) {
            text << "    " << pin.id << "  " << pin.direction << "  " << pin.communication << "  "
                 << (pin.category.empty() ? "-" : pin.category);
            if (!pin.name.empty()) {
                text << "  \"" << pin.name << "\"";
            }
            if (!pin.connectedTo.empty()) {
                text << "  connected to " << pin.connectedTo;
            }
            text << "\n";
            for (const FormatRange& format : pin.formats) {
                text << "        format: " << format.text << "\n";
            }
            for (const JackInfo& jack : pin.jacks) {
                text << "        jack: channels " << Hex(jack.channelMapping, 1) << ", colour "
                     << Hex(jack.color, 6) << ", connection type " << jack.connectionType
                     << ", location " << jack.geoLocation << "/" << jack.genLocation << ", "
                     << (jack.connected ? "plugged in" : "unplugged") << "\n";
            }
        }
        text << "  nodes:\n";
        for (const NodeInfo& node : filter.nodes) {
            text << "    " << node.id << "  " << node.type;
            if (!node.name.empty()) {
                text << "  \"" << node.name << "\"";
            }
            text << "\n";
        }
        text << "  connections:\n";
        for (const ConnectionInfo& c : filter.connections) {
            text << "    " << NodeEnd(c.fromNode, c.fromPin) << " -> " << NodeEnd(c.toNode, c.toPin)
                 << "\n";
        }
    }
    return text.str();
}

std::string FiltersJson(const std::string& device, const std::vector<FilterInfo>& filters) {
    JsonWriter json;
    json.BeginObject().Key("device").String(device).Key("filters").BeginArray();
    for (const FilterInfo& filter : filters) {
        json.BeginObject().Key("name").String(filter.name).Key("categories").BeginArray();
        for (const std::string& category : filter.categories) {
            json.String(category);
        }
        json.EndArray();
        if (!filter.error.empty()) {
            json.Key("error").String(filter.error);
        }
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
            json.Key("connectedTo");
            pin.connectedTo.empty() ? json.Null() : json.String(pin.connectedTo);
            json.Key("formats").BeginArray();
            for (const FormatRange& format : pin.formats) {
                json.BeginObject()
                    .Key("text")
                    .String(format.text)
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
                .EndObject();
        }
        json.EndArray().Key("connections").BeginArray();
        for (const ConnectionInfo& c : filter.connections) {
            json.BeginObject().Key("fromNode");
            c.fromNode.has_value() ? json.Number(*c.fromNode) : json.Null();
            json.Key("fromPin").Number(c.fromPin).Key("toNode");
            c.toNode.has_value() ? json.Number(*c.toNode) : json.Null();
            json.Key("toPin").Number(c.toPin).EndObject();
        }
        json.EndArray().EndObject();
    }
    json.EndArray().EndObject();
    return json.Text();
}

std::string MissingRenderFilterReason(Rig& rig) {
    sim::BrandedHeadset* headset = rig.Headset();
    if (headset != nullptr && !headset->JackPlugged(sim::BrandedHeadset::kHeadsetOutputTerminal)) {
        return "the headset output's plug is out, and the driver offers no render wave filter "
               "meanwhile";
    }
    return "the device has no render wave filter";
}

std::string FiltersSummary(const std::vector<FilterInfo>& filters) {
    std::ostringstream text;
    for (const FilterInfo& filter : filters) {
        size_t jacks = 0;
        for (const PinInfo& pin : filter.pins) {
            jacks += pin.jacks.size();
        }
        text << "  " << filter.name;
        if (!filter.error.empty()) {
            text << ": " << filter.error << "\n";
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
