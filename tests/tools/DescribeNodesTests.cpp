// What describe shows of the topology's nodes beyond their types: the chip-4871's effect
// units by their effect, with the controls get and set know them by; and the nodes and
// pins the driver's topology connects to nothing, said outright.
#include "JsonReader.h"
#include "ToolTestSupport.h"

namespace headset_sim_test {
namespace {

const JsonValue* TopologyFilter(const JsonValue& document) {
    for (const JsonValue& filter : document["filters"].array) {
        if (HasCategory(filter, "TOPOLOGY")) {
            return &filter;
        }
    }
    return nullptr;
}

using DescribeNodes = ToolTest;

TEST_F(DescribeNodes, EffectUnitsShowTheirEffectAndItsControls) {
    ToolRun json;
    JsonValue document = DescribeJson(*this, {"--generic", "--device", "chip-4871"}, &json);
    ASSERT_EQ(json.status, 0) << json.err;
    const JsonValue* topology = TopologyFilter(document);
    ASSERT_NE(topology, nullptr) << json.out;
    // node name -> "property: values" of each control
    std::map<std::string, std::vector<std::string>> effects;
    for (const JsonValue& node : (*topology)["nodes"].array) {
        if (node["function"].string != "EFFECT") {
            continue;
        }
        std::vector<std::string>& controls = effects[node["name"].string];
        for (const JsonValue& control : node["controls"].array) {
            std::string values;
            for (const JsonValue& value : control["values"].array) {
                values += " " + value.string;
            }
            controls.push_back(control["property"].string + ":" + values);
        }
    }
    EXPECT_EQ(effects, (std::map<std::string, std::vector<std::string>>{
                           {"Reverb", {"reverb: off on"}},
                           {"Virtualiser", {"virtualiser: off on", "virtualiser-room: 0 1 2"}}}))
        << json.out;

    ToolRun run = Run({"describe", "--generic", "--device", "chip-4871"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("  DEV_SPECIFIC  \"Reverb\"\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  DEV_SPECIFIC  \"Virtualiser\"\n"), std::string::npos) << run.out;
}

// The UAC2 device's line input runs through a feature unit, a mixer and an extension unit
// to the selector; the driver's topology stops at the extension unit, so the line chain
// connects to nothing there. Listed as such, in the text and in the JSON.
TEST_F(DescribeNodes, PartsInNoConnectionAreSaidToBe) {
    ToolRun run = Run({"describe", "--generic", "--device", "uac2"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("  in no connection: filter pin 6 \"Line connector in\", node 1 "
                           "\"Mixer\", node 2 \"Device switch\", node 3 \"Volume\", node 4 "
                           "\"Mute\"\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("in no connection"), run.out.rfind("in no connection"))
        << "the wave filters have none\n"
        << run.out;

    ToolRun json;
    JsonValue document = DescribeJson(*this, {"--generic", "--device", "uac2"}, &json);
    ASSERT_EQ(json.status, 0) << json.err;
    const JsonValue* topology = TopologyFilter(document);
    ASSERT_NE(topology, nullptr) << json.out;
    std::vector<std::string> unconnected;
    for (const char* list : {"pins", "nodes"}) {
        for (const JsonValue& item : (*topology)[list].array) {
            if (!item["connected"].boolean) {
                unconnected.push_back(std::string(list) + " " + std::to_string(item["id"].number));
            }
        }
    }
    EXPECT_EQ(unconnected,
              (std::vector<std::string>{"pins 6", "nodes 1", "nodes 2", "nodes 3", "nodes 4"}));
}

} // namespace
} // namespace headset_sim_test
