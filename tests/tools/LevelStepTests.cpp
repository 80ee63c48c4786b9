// set's level steps (3dB+, 3dB-), each a run of its own on one state folder: a step
// starts from the level the device is at, and the same step back returns to it, on a
// chip whose levels lie on an uneven table of its own as on the headset's even steps.
#include "JsonReader.h"
#include "ToolTestSupport.h"

namespace headset_sim_test {
namespace {

struct StepCase {
    const char* name;
    const char* device; // nothing: the headset
    const char* start;  // the level set first
    const char* step;   // in dB, as set takes it before "dB+" or "dB-"
};

class LevelSteps : public ToolTest, public ::testing::WithParamInterface<StepCase> {
protected:
    std::vector<std::string> With(std::vector<std::string> args) {
        if (GetParam().device != nullptr) {
            args.insert(args.end(), {"--generic", "--device", GetParam().device});
        }
        return args;
    }

    // Each channel's volume as get --json reports it, at full precision.
    std::vector<double> Volume() {
        ToolRun run = Run(With({"get", "volume", "--json"}));
        EXPECT_EQ(run.status, 0) << run.err;
        std::string error;
        std::optional<JsonValue> document = ParseJson(run.out, &error);
        EXPECT_TRUE(document.has_value()) << error << "\n" << run.out;
        std::vector<double> levels;
        if (document.has_value()) {
            for (const JsonValue& channel : (*document)["controls"].array.at(0)["channels"].array) {
                levels.push_back(channel["value"].real);
            }
        }
        return levels;
    }
};

TEST_P(LevelSteps, StepUpThenDownReturnsToTheStartEveryRound) {
    const StepCase& c = GetParam();
    ToolRun set = Run(With({"set", "volume", c.start}));
    ASSERT_EQ(set.status, 0) << set.err;
    std::vector<double> start = Volume();
    ASSERT_FALSE(start.empty());
    std::vector<double> raised;
    for (int round = 1; round <= 4; ++round) {
        ToolRun up = Run(With({"set", "volume", std::string(c.step) + "dB+"}));
        ASSERT_EQ(up.status, 0) << up.err;
        EXPECT_EQ(up.out.find("clamped"), std::string::npos) << up.out;
        std::vector<double> high = Volume();
        ASSERT_EQ(high.size(), start.size());
        for (size_t i = 0; i < high.size(); ++i) {
            EXPECT_GT(high[i], start[i]) << "round " << round << ": the step up did not raise "
                                         << "channel " << i;
        }
        if (round > 1) {
            EXPECT_EQ(high, raised) << "round " << round << ": the step up drifted";
        }
        raised = high;

        ToolRun down = Run(With({"set", "volume", std::string(c.step) + "dB-"}));
        ASSERT_EQ(down.status, 0) << down.err;
        EXPECT_EQ(Volume(), start) << "round " << round << ": " << c.step << "dB+ then " << c.step
                                   << "dB- did not return to " << c.start;
    }
}

// Starts where the device's own landing (the chip-8137 on its table's level at or below,
// the chip-2914 on the one at or above) drifts, or where the level nearest the level
// plus the step would not come back: near the chip-8137 table's 0.75 dB top gap, half
// steps between its close levels, and the chip-2914's wide low levels.
INSTANTIATE_TEST_SUITE_P(
    Devices, LevelSteps,
    ::testing::Values(StepCase{"Chip8137ThreeDb", "chip-8137", "-12", "3"},
                      StepCase{"Chip8137ThreeDbBelowTheTopGap", "chip-8137", "-3.2", "3"},
                      StepCase{"Chip8137HalfDbBetweenCloseLevels", "chip-8137", "-13.5", "0.5"},
                      StepCase{"Chip8137OneDbLow", "chip-8137", "-20", "1"},
                      StepCase{"Chip2914ThreeDb", "chip-2914", "-12", "3"},
                      StepCase{"Chip2914HalfDb", "chip-2914", "-12", "0.5"},
                      StepCase{"Chip2914TwoDbLow", "chip-2914", "-30", "2"},
                      StepCase{"HeadsetThreeDb", nullptr, "-12", "3"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
