// describe --json, parsed back: the headset's three filters with their pins, formats,
// nodes, connections and jacks, and the jack's presence following the plug.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <fstream>
#include <map>
#include <set>

namespace headset_sim_test {
namespace {

using Describe = ToolTest;

// Scans the document's "filters" array in order and returns the first filter whose name matches,
// or nullptr when none does. The pointer aims into the document, so it is valid only while that
// JsonValue lives, and callers assert it is non-null before dereferencing.
const JsonValue* FindFilter(const JsonValue& document, const std::string& name) {
    for (const JsonValue& filter : document["filters"].array) {
        if (filter["name"].string == name) {
            return &filter;
        }
    }
    return nullptr;
}

// With no options the describe JSON is for the default device, and it must list exactly three
// filters: topology, render and capture.
TEST_F(Describe, JsonNamesEveryFilterWithConsistentPinsNodesAndConnections) {
    ToolRun run;
    JsonValue document = DescribeJson(*this, {}, &run);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(document["device"]["name"].string, "TAVORIN GAMING HEADSET (F1B0:0A01)");
    ASSERT_EQ(document["filters"].array.size(), 3u);

    const JsonValue* topology = FindFilter(document, "GlobalTopo");
    const JsonValue* render = FindFilter(document, "HeadSetOut00Wave");
    const JsonValue* capture = FindFilter(document, "HeadSetIn00Wave");
    ASSERT_TRUE(topology && render && capture) << run.out;
    EXPECT_TRUE(HasCategory(*topology, "TOPOLOGY"));
    EXPECT_TRUE(HasCategory(*render, "RENDER"));
    EXPECT_TRUE(HasCategory(*capture, "CAPTURE"));

    // Every connection names pins and nodes the filter has.
    for (const JsonValue* filter : {topology, render, capture}) {
        // The filter's name is added to every failure message in this loop, so a broken connection
        // shows which of the three filters it came from.
        SCOPED_TRACE(filter->operator[]("name").string);
        size_t pins = (*filter)["pins"].array.size();
        size_t nodes = (*filter)["nodes"].array.size();
        ASSERT_FALSE((*filter)["connections"].array.empty());
        for (const JsonValue& c : (*filter)["connections"].array) {
            for (const char* end : {"from", "to"}) {
                const JsonValue& node = c[std::string(end) + "Node"];
                int64_t pin = c[std::string(end) + "Pin"].number;
                // A connection end with a null node is a filter pin, and its pin number is checked
                // against the pin count. Otherwise the node number is checked against the node
                // count. Ids are treated as zero-based indices, so a filter with 3 pins accepts
                // pins 0 to 2.
                if (node.kind == JsonValue::Kind::Null) {
                    EXPECT_LT(pin, int64_t(pins)) << end << " a filter pin it lacks";
                } else {
                    EXPECT_LT(node.number, int64_t(nodes)) << end << " a node it lacks";
                }
            }
        }
    }

    // The render streaming pin takes what the headset's streams carry.
    const JsonValue& streaming = (*render)["pins"].array.at(0);
    // The render filter's streaming pin is expected at index 0 of its pins. The JSON reports it as
    // an input that sinks data.
    EXPECT_EQ(streaming["direction"].string, "in");
    EXPECT_EQ(streaming["communication"].string, "sink");
    ASSERT_EQ(streaming["dataRanges"].array.size(), 1u);
    const JsonValue& range = streaming["dataRanges"].array[0];
    EXPECT_EQ(range["maxChannels"].number, 2);
    EXPECT_EQ(range["minBits"].number, 16);
    EXPECT_EQ(range["maxBits"].number, 24);
    EXPECT_EQ(range["minRate"].number, 44100);
    EXPECT_EQ(range["maxRate"].number, 48000);
    // The range's formats each as it is: both sample sizes at both rates.
    ASSERT_EQ(streaming["formats"].array.size(), 2u);
    // For i of 0 and 1, 16 + 8 * i gives 16 and 24 bits. For i = 1 the text is "PCM 2 ch, 24 bit,
    // 44100 or 48000 Hz". The container size must equal the sample size, and each format carries
    // both rates in ascending order.
    for (size_t i = 0; i < 2; ++i) {
        const JsonValue& format = streaming["formats"].array[i];
        EXPECT_EQ(format["text"].string,
                  "PCM 2 ch, " + std::to_string(16 + 8 * i) + " bit, 44100 or 48000 Hz");
        EXPECT_EQ(format["channels"].number, 2);
        EXPECT_EQ(format["bits"].number, int64_t(16 + 8 * i));
        EXPECT_EQ(format["containerBits"].number, int64_t(16 + 8 * i));
        ASSERT_EQ(format["rates"].array.size(), 2u);
        EXPECT_EQ(format["rates"].array[0].number, 44100);
        EXPECT_EQ(format["rates"].array[1].number, 48000);
    }

    // The topology's node types and its bridge pins wired to the wave filters.
    std::multiset<std::string> types;
    // A multiset keeps repeated node types, so the counts below reflect how many nodes of each
    // type the topology has.
    for (const JsonValue& node : (*topology)["nodes"].array) {
        types.insert(node["type"].string);
    }
    EXPECT_EQ(types.count("VOLUME"), 2u);
    EXPECT_EQ(types.count("MUTE"), 2u);
    EXPECT_EQ(types.count("AGC"), 1u);
    std::set<std::string> wired;
    for (const JsonValue& pin : (*topology)["pins"].array) {
        // Only pins whose connectedTo is a string are collected; any pin whose connectedTo has
        // another kind is left out.
        if (pin["connectedTo"].kind == JsonValue::Kind::String) {
            wired.insert(pin["connectedTo"].string);
        }
    }
    // The set must hold exactly these two entries in any order: one bridge to each wave filter's
    // pin 1.
    EXPECT_EQ(wired, (std::set<std::string>{"HeadSetOut00Wave pin 1", "HeadSetIn00Wave pin 1"}));
}

// The node of the topology filter of a type with a control of that property.
const JsonValue* FindNode(const JsonValue& filter, const std::string& type,
                          const std::string& name) {
    // Returns the first node whose type and name both match, or nullptr.
    for (const JsonValue& node : filter["nodes"].array) {
        if (node["type"].string == type && node["name"].string == name) {
            return &node;
        }
    }
    return nullptr;
}

TEST_F(Describe, JsonGivesTheDeviceAndEveryNameAndTheNodesControlRanges) {
    ToolRun run;
    JsonValue document = DescribeJson(*this, {}, &run);
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue& device = document["device"];
    EXPECT_EQ(device["product"].string, "TAVORIN GAMING HEADSET");
    EXPECT_EQ(device["manufacturer"].string, "TAVORIN");
    EXPECT_EQ(device["vendorId"].string, "F1B0");
    EXPECT_EQ(device["productId"].string, "0A01");
    EXPECT_EQ(device["speed"].string, "full");
    // The default device is simulated, not replayed from a dump, so replayed is false.
    EXPECT_FALSE(device["replayed"].boolean);

    // Names the filters do not give are made up, and connections name their ends.
    for (const JsonValue& filter : document["filters"].array) {
        SCOPED_TRACE(filter["name"].string);
        for (const char* list : {"pins", "nodes"}) {
            for (const JsonValue& item : filter[list].array) {
                EXPECT_FALSE(item["name"].string.empty()) << list << " " << item["id"].number;
            }
        }
        for (const JsonValue& c : filter["connections"].array) {
            for (const char* end : {"from", "to"}) {
                const JsonValue& node = c[std::string(end) + "Node"];
                // Each end's name is resolved the same way the JSON resolves it: a pin end by its
                // pin number, a node end by its node number. The lookup uses .at(), so an
                // out-of-range id throws, and gtest reports that as a failure.
                const JsonValue& named =
                    node.kind == JsonValue::Kind::Null
                        ? filter["pins"].array.at(size_t(c[std::string(end) + "Pin"].number))
                        : filter["nodes"].array.at(size_t(node.number));
                EXPECT_EQ(c[std::string(end) + "Name"].string, named["name"].string);
            }
        }
    }
    const JsonValue* topology = FindFilter(document, "GlobalTopo");
    ASSERT_NE(topology, nullptr);
    std::set<std::string> pinNames;
    for (const JsonValue& pin : (*topology)["pins"].array) {
        pinNames.insert(pin["name"].string);
    }
    EXPECT_EQ(pinNames.count("Headset out"), 1u) << run.out;
    EXPECT_EQ(pinNames.count("Headset in"), 1u) << run.out;

    // The two volume nodes with their ranges (the output's per channel), the switches
    // and the connector's choices.
    std::multiset<std::string> ranges;
    for (const JsonValue& node : (*topology)["nodes"].array) {
        if (node["type"].string != "VOLUME") {
            continue;
        }
        // Only the first control of each volume node is examined; it must be a volume control
        // measured in dB.
        const JsonValue& control = node["controls"].array.at(0);
        EXPECT_EQ(control["property"].string, "volume");
        EXPECT_EQ(control["unit"].string, "dB");
        for (const JsonValue& range : control["ranges"].array) {
            // std::to_string prints a double with six decimals, so -45 becomes "-45.000000". The
            // multiset keeps the two identical -45 to 0 ranges as two entries alongside the single
            // -12 to 30 range.
            ranges.insert(std::to_string(range["min"].real) + " " +
                          std::to_string(range["max"].real) + " " +
                          std::to_string(range["step"].real));
        }
    }
    EXPECT_EQ(ranges, (std::multiset<std::string>{"-45.000000 0.000000 0.500000",
                                                  "-45.000000 0.000000 0.500000",
                                                  "-12.000000 30.000000 0.500000"}));
    // The connector is found by type DEV_SPECIFIC and name "Connector". Its output-type control
    // must offer "headset" before "headphones".
    const JsonValue* connector = FindNode(*topology, "DEV_SPECIFIC", "Connector");
    ASSERT_NE(connector, nullptr) << run.out;
    EXPECT_EQ((*connector)["function"].string, "CONNECTOR");
    const JsonValue& choices = (*connector)["controls"].array.at(0);
    EXPECT_EQ(choices["property"].string, "output-type");
    ASSERT_EQ(choices["values"].array.size(), 2u);
    EXPECT_EQ(choices["values"].array[0].string, "headset");
    EXPECT_EQ(choices["values"].array[1].string, "headphones");
    const JsonValue* mute = FindNode(*topology, "MUTE", "Mute");
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ((*mute)["controls"].array.at(0)["property"].string, "mute");

    // Formats say what they are.
    const JsonValue& format = FindFilter(document, "HeadSetOut00Wave")
                                  ->
                                  operator[]("pins")
                                  .array.at(0)["formats"]
                                  .array.at(0);
    // The first format of the render streaming pin is checked for its major and sub format names.
    EXPECT_EQ(format["majorFormat"].string, "AUDIO");
    EXPECT_EQ(format["subFormat"].string, "PCM");
}

// Presence of the headset output's jack (the selected type's) and the microphone's.
struct JackCase {
    // Used as the suffix of the instantiated test's name.
    const char* name;
    // Extra command-line options passed to describe.
    std::vector<std::string> options;
    // Whether the output jack is expected to report its plug as present.
    bool outputPresent;
};

class DescribeJacks : public ToolTest, public ::testing::WithParamInterface<JackCase> {};

TEST_P(DescribeJacks, PresenceFollowsThePlug) {
    ToolRun run;
    JsonValue document = DescribeJson(*this, GetParam().options, &run);
    ASSERT_EQ(run.status, 0) << run.err;
    const JsonValue* topology = FindFilter(document, "GlobalTopo");
    ASSERT_NE(topology, nullptr);
    // The first jack of each pin that has one, by the pin's category and direction.
    std::map<std::string, bool> present;
    // Pins that have jacks are keyed by category and direction, for example "HEADSET out". emplace
    // keeps the first pin seen for a key, and only the first jack of each pin is read.
    for (const JsonValue& pin : (*topology)["pins"].array) {
        if (!pin["jacks"].array.empty()) {
            present.emplace(pin["category"].string + " " + pin["direction"].string,
                            pin["jacks"].array[0]["present"].boolean);
        }
    }
    ASSERT_EQ(present.count("HEADSET out"), 1u) << run.out;
    ASSERT_EQ(present.count("HEADSET in"), 1u) << run.out;
    // The counts were asserted above, so operator[] reads an existing entry here rather than
    // inserting a false one.
    EXPECT_EQ(present["HEADSET out"], GetParam().outputPresent);
    EXPECT_TRUE(present["HEADSET in"]) << "the microphone's plug stays in";
}

// The name generator turns each case into a readable test name, such as
// Plug/DescribeJacks.PresenceFollowsThePlug/Unplugged.
INSTANTIATE_TEST_SUITE_P(Plug, DescribeJacks,
                         ::testing::Values(JackCase{"PluggedIn", {}, true},
                                           JackCase{"Unplugged", {"--unplug-jack"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Real devices' dumps: the branded adapter refuses them, and the program says so with
// the driver's status and nothing on stdout.
struct ForeignCase {
    // Test name suffix.
    const char* name;
    // Dump path relative to the fixture directory.
    const char* fixture;
    // Device name and ids as the error message shows them.
    const char* device;
};

class DescribeForeign : public ToolTest, public ::testing::WithParamInterface<ForeignCase> {};

// Without --brand, a dump of a device that is not the headset must end with status 1 and an empty
// stdout. The whole of stderr must match, including the advice to add --brand.
TEST_P(DescribeForeign, DeviceThatIsNotTheHeadsetFailsWithTheDriversStatus) {
    ToolRun run = Run({"describe", "--device", FixturePath(GetParam().fixture)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "headset-sim: describe: the driver did not start " +
                           std::string(GetParam().device) +
                           ": the device has no chip string (string 50): not the branded headset, "
                           "STATUS_UNSUCCESSFUL (0xC0000001); presented as the branded headset "
                           "it starts: add --brand\n");
}

// A raw hex dump holds only the configuration, so its device shows as "device 0000:0000".
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DescribeForeign,
    ::testing::Values(ForeignCase{"LsusbText", "usb/gamepad-headset-4ch-highspeed.lsusb.txt",
                                  "Wireless Controller (054C:0CE6)"},
                      // A dump of the configuration alone gets a plain device descriptor.
                      ForeignCase{"RawHex", "usb/webcam-mic-uac1.hex", "device 0000:0000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Describe, ReplayedDeviceWithTheBrandStartsOnTheBrandedPath) {
    // With --brand the replayed device takes the headset's F1B0:0A01 ids but keeps its own product
    // string and its high speed.
    ToolRun run = Run({"describe", "--json", "--brand", "--device",
                       FixturePath("usb/gamepad-headset-4ch-highspeed.lsusb.txt")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string error;
    std::optional<JsonValue> document = ParseJson(run.out, &error);
    ASSERT_TRUE(document.has_value()) << error;
    EXPECT_EQ((*document)["device"]["name"].string, "Wireless Controller (F1B0:0A01)");
    EXPECT_TRUE((*document)["device"]["replayed"].boolean);
    EXPECT_EQ((*document)["device"]["speed"].string, "high");
    // The device's own 4-channel output, not the headset's stereo one.
    bool fourChannels = false;
    // If several filters carry RENDER, the last one decides. The value is read from its first
    // pin's first format.
    for (const JsonValue& filter : (*document)["filters"].array) {
        if (HasCategory(filter, "RENDER")) {
            fourChannels =
                filter["pins"].array.at(0)["formats"].array.at(0)["channels"].number == 4;
        }
    }
    EXPECT_TRUE(fourChannels) << run.out;
}

TEST_F(Describe, UnreadableDescriptorFileFailsWithItsLine) {
    // The inner braces close the ofstream, so the file is flushed before the program reads it.
    std::string path = Scratch("broken.hex");
    {
        std::ofstream file(path);
        // The first line is valid hex bytes, and the second, "zz", is not, so parsing fails on
        // that line.
        file << "12 01 00 02\nzz\n";
    }
    ToolRun run = Run({"describe", "--device", path});
    EXPECT_EQ(run.status, 1);
    // rfind with position 0 tests that stderr starts with the prefix naming the file and "line".
    // The line number that follows is left unchecked.
    EXPECT_EQ(run.err.rfind("headset-sim: describe: " + path + ": line ", 0), 0u) << run.err;
}

} // namespace
} // namespace headset_sim_test
