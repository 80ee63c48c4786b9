// What the started device shows an audio stack: every filter with its pins, nodes,
// connections and jacks, read through the KS client, as text or one JSON document.
// Host code.
#pragma once
#include "Rig.h"

#include <optional>
#include <string>
#include <vector>

namespace headset_sim {

struct FormatRange {
    uint32_t maxChannels = 0;
    uint32_t minBits = 0, maxBits = 0;
    uint32_t minRate = 0, maxRate = 0;
    std::string text; // "PCM 2 ch, 16-24 bit, 44100-48000 Hz"
};

struct JackInfo {
    uint32_t channelMapping = 0;
    uint32_t color = 0; // 0x00RRGGBB
    uint32_t connectionType = 0;
    uint32_t geoLocation = 0;
    uint32_t genLocation = 0;
    uint32_t portConnection = 0;
    bool connected = false;
};

struct PinInfo {
    uint32_t id = 0;
    std::string name;          // empty when the filter gives none
    std::string category;      // "HEADSET", "AUDIO" ...
    std::string direction;     // "in" or "out"
    std::string communication; // "none", "sink", "source", "both", "bridge"
    std::vector<FormatRange> formats;
    std::vector<JackInfo> jacks;
    std::string connectedTo; // "HeadSetOut00Wave pin 1" for a physical connection
};

struct NodeInfo {
    uint32_t id = 0;
    std::string type; // "VOLUME"
    std::string name;
};

struct ConnectionInfo {
    std::optional<uint32_t> fromNode; // none: the filter's own pin
    uint32_t fromPin = 0;
    std::optional<uint32_t> toNode;
    uint32_t toPin = 0;
};

struct FilterInfo {
    std::string name;
    std::vector<std::string> categories; // "AUDIO", "RENDER", "TOPOLOGY" ...
    std::string error;                   // the filter could not be opened or read
    std::vector<PinInfo> pins;
    std::vector<NodeInfo> nodes;
    std::vector<ConnectionInfo> connections;
};

// Every audio filter of the started device.
std::vector<FilterInfo> DescribeFilters(Rig& rig);

std::string FiltersText(const std::vector<FilterInfo>& filters);
std::string FiltersJson(const std::string& device, const std::vector<FilterInfo>& filters);
// Why the started device shows no render wave filter: the headset's output plug is out
// (the driver removes the filter meanwhile), or the device has none.
std::string MissingRenderFilterReason(Rig& rig);

// One line a filter: "GlobalTopo (topology): 6 pins, 9 nodes, 2 jacks".
std::string FiltersSummary(const std::vector<FilterInfo>& filters);

} // namespace headset_sim
