// What the started device shows an audio stack: every filter with its pins, nodes,
// connections and jacks, read through the KS client, as text or one JSON document.
// Host code.
#pragma once
#include "Json.h"
#include "PinFormats.h"
#include "Rig.h"

#include <optional>
#include <string>
#include <vector>

namespace headset_sim {

// A data range as the pin reports it: bounds over all the formats of one subformat.
struct FormatRange {
    uint32_t maxChannels = 0;
    uint32_t minBits = 0, maxBits = 0;
    uint32_t minRate = 0, maxRate = 0;
    std::string text;                              // "PCM 2 ch, 16-24 bit, 44100-48000 Hz"
    std::string majorFormat, subFormat, specifier; // "AUDIO", "PCM", "WAVEFORMATEX"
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
    std::string name;                   // empty when the filter gives none
    std::string category;               // "HEADSET", "AUDIO" ...
    std::string direction;              // "in" or "out"
    std::string communication;          // "none", "sink", "source", "both", "bridge"
    std::vector<OfferedFormat> formats; // each as the pin takes it
    std::vector<FormatRange> dataRanges;
    std::vector<JackInfo> jacks;
    std::string connectedTo; // "HeadSetOut00Wave pin 1" for a physical connection
    bool connected = false;  // a connection of the filter's topology names it
};

// KS levels are in 1/65536 dB.
constexpr LONG kDbUnit = 65536;

// A level's range as a node's basic support gives it, in 1/65536 dB.
struct LevelRange {
    LONG min = 0;
    LONG max = 0;
    LONG step = 0;
};

struct NodeInfo {
    uint32_t id = 0;
    std::string type;     // "VOLUME"
    std::string name;     // the filter's name for it or, when it gives none, a readable one
    std::string function; // a device-specific node's function: "CONNECTOR", "DEVICE_LEVEL" ...
    // The node's control, by its type and function: "volume", "mute", "agc",
    // "output-type", or empty for a node without one.
    std::string control;
    std::vector<LevelRange> levels;   // volume: one range for every channel, or one each
    std::vector<std::string> choices; // output-type: the types offered
    // An effect's parameter control beside its enable ("virtualiser-room") and its values.
    std::string parameter;
    std::vector<std::string> parameterValues;
    bool connected = false; // a connection of the filter's names it
};

// The device as USB shows it.
struct DeviceInfo {
    std::string product;      // the product string, empty without one
    std::string manufacturer; // likewise
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string speed;     // "low", "full", "high"
    std::string speedFrom; // what the speed was taken from, in words
    bool replayed = false;
    std::string text; // "TAVORIN GAMING HEADSET (F1B0:0A01)"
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

DeviceInfo DescribeDevice(Rig& rig);

std::string FiltersText(const std::vector<FilterInfo>& filters);
std::string FiltersJson(const DeviceInfo& device, const std::vector<FilterInfo>& filters);
// The device as a JSON object, for documents that name it.
void DeviceJson(JsonWriter& json, const DeviceInfo& device);
// "-45.0 to 0.0 dB", with ", step 0.5 dB" when asked.
std::string LevelRangeText(const LevelRange& range, bool withStep);
// The connector's output types by the driver's terminal kind: "headset", "headphones" ...
// ("kind N" for one without a name).
std::string OutputTypeName(ULONG kind);
// Why the started device shows no render wave filter: the headset's output plug is out
// (the driver removes the filter meanwhile), or the device has none.
std::string MissingRenderFilterReason(Rig& rig);

// One line a filter: "GlobalTopo (topology): 6 pins, 9 nodes, 2 jacks".
std::string FiltersSummary(const std::vector<FilterInfo>& filters);

} // namespace headset_sim
