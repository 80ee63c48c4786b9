// A filter's pins, nodes and connections as text, for the tool and for test messages.
#include "ks/host/KsFilter.h"
#include "ks/host/KsNames.h"

#include <sstream>

namespace host {

namespace {

// Any value other than the two flows prints "?".
const char* DataFlowName(KSPIN_DATAFLOW flow) {
    switch (flow) {
    case KSPIN_DATAFLOW_IN:
        return "in";
    case KSPIN_DATAFLOW_OUT:
        return "out";
    }
    return "?";
}

// "pin 1" for the filter's own pins, "node 3.1" for a node's.
std::string Endpoint(ULONG node, ULONG pin) {
    // KSFILTER_NODE as the node marks an endpoint on the filter's own pin rather than on a node.
    if (node == KSFILTER_NODE) {
        return "pin " + std::to_string(pin);
    }
    return "node " + std::to_string(node) + "." + std::to_string(pin);
}

// A category or pin-name GUID: its platform name without the family prefix.
std::string CategoryName(const GUID& guid) {
    // The first family prefix whose name comes back starting with it is cut off, for example
    // "KSNODETYPE_SPEAKER" becomes "SPEAKER". A GUID no family names gets KsGuidName's plain
    // answer.
    for (const char* prefix : {"KSNODETYPE_", "KSCATEGORY_", "KSAUDFNAME_"}) {
        std::string name = KsGuidName(guid, prefix);
        if (name.starts_with(prefix)) {
            return name.substr(std::string_view(prefix).size());
        }
    }
    return KsGuidName(guid);
}

} // namespace

// Unknown values give nullptr; Dump prints "?" in their place.
const char* KsCommunicationName(KSPIN_COMMUNICATION communication) {
    switch (communication) {
    case KSPIN_COMMUNICATION_NONE:
        return "none";
    case KSPIN_COMMUNICATION_SINK:
        return "sink";
    case KSPIN_COMMUNICATION_SOURCE:
        return "source";
    case KSPIN_COMMUNICATION_BOTH:
        return "both";
    case KSPIN_COMMUNICATION_BRIDGE:
        return "bridge";
    }
    return nullptr;
}

// Writes the filter line with its categories, then for each pin a line with its ranges and
// connection indented below it, then the nodes, then the connections. An example pin line is "
// pin 0: in sink SPEAKER "Speakers" instances 0/1".
std::string Dump(const KsFilterDescription& filter) {
    std::ostringstream out;
    out << "filter " << filter.name;
    if (!filter.topology.categories.empty()) {
        out << " [";
        for (size_t i = 0; i < filter.topology.categories.size(); ++i) {
            // A separator goes before every category but the first.
            out << (i ? ", " : "") << KsShortGuidName(filter.topology.categories[i], "KSCATEGORY_");
        }
        out << "]";
    }
    out << "\n";
    for (const KsPinInfo& pin : filter.pins) {
        const char* communication = KsCommunicationName(pin.communication);
        out << "  pin " << pin.id << ": " << DataFlowName(pin.dataFlow) << " "
            << (communication ? communication : "?");
        // Category, name and instances are optional; each one is set only when its query
        // succeeded, so a missing one is just left off the line.
        if (pin.category) {
            out << " " << CategoryName(*pin.category);
        }
        if (pin.name) {
            out << " \"" << *pin.name << "\"";
        }
        if (pin.instances) {
            out << " instances " << pin.instances->CurrentCount << "/"
                << pin.instances->PossibleCount;
        }
        out << "\n";
        for (const KsDataRange& range : pin.dataRanges) {
            out << "    range " << Describe(range) << "\n";
        }
        if (pin.physicalConnection) {
            const KsPhysicalConnection& other = *pin.physicalConnection;
            // The symbolic link is printed when the other end matched no known device interface
            // and so got no filter name.
            out << "    connected to pin " << other.pin << " of "
                << (other.filterName.empty() ? other.symbolicLink : other.filterName) << "\n";
        }
    }
    const KsTopology& topology = filter.topology;
    for (size_t node = 0; node < topology.nodes.size(); ++node) {
        out << "  node " << node << ": " << KsShortGuidName(topology.nodes[node], "KSNODETYPE_");
        // nodeNames is checked against the node index, so a shorter names list only drops the
        // names.
        if (node < topology.nodeNames.size() && topology.nodeNames[node]) {
            out << " \"" << *topology.nodeNames[node] << "\"";
        }
        out << "\n";
    }
    // Each connection prints as, for example, "pin 0 -> node 2.1", using the endpoint format
    // above.
    for (const KSTOPOLOGY_CONNECTION& connection : topology.connections) {
        out << "  " << Endpoint(connection.FromNode, connection.FromNodePin) << " -> "
            << Endpoint(connection.ToNode, connection.ToNodePin) << "\n";
    }
    return out.str();
}

} // namespace host
