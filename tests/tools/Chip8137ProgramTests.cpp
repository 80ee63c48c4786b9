// The built-in chip-8137 and chip-2926 devices through the program: the generic start
// gives each its family's HAL; describe shows the units' fixed ranges, set and get reach
// the chip's volume, play arrives sample for sample and record without a gap.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

namespace headset_sim_test {
namespace {

struct ChipCase {
    const char* name;
    const char* device;
    const char* product;    // the device's name in describe
    double outputMinimumDb; // the output unit's fixed range
    const char* atMinusTen; // where -10 dB puts the chip, by its table
    double atMinimumDb;     // where the range's minimum puts it
};

class ChipTwinProgram : public ToolTest, public ::testing::WithParamInterface<ChipCase> {
protected:
    std::vector<std::string> With(std::vector<std::string> args) {
        args.insert(args.end(), {"--generic", "--device", GetParam().device});
        return args;
    }
};

TEST_P(ChipTwinProgram, DescribeShowsTheFiltersAndTheOutputUnitsFixedRange) {
    ToolRun run = Run(With({"describe", "--json"}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::string error;
    std::optional<JsonValue> document = ParseJson(run.out, &error);
    ASSERT_TRUE(document.has_value()) << error;
    EXPECT_EQ((*document)["device"]["name"].string, GetParam().product);
    std::vector<std::string> names;
    for (const JsonValue& filter : (*document)["filters"].array) {
        names.push_back(filter["name"].string);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"GlobalTopo", "RecIn00Wave", "SPKOut00Wave"}));

    ToolRun get = Run(With({"get"}));
    ASSERT_EQ(get.status, 0) << get.err;
    char range[64];
    std::snprintf(range, sizeof(range), "volume: 0.0 dB (%.1f to 0.0 dB",
                  GetParam().outputMinimumDb);
    EXPECT_NE(get.out.find(range), std::string::npos) << get.out;
}

// A level outside the output unit's fixed range is set to its nearest end, and what is
// reported, then and in the next run, is the level the chip's table puts it at.
TEST_P(ChipTwinProgram, SetVolumeTakesTheOutputUnitsFixedRange) {
    ToolRun set = Run(With({"set", "volume", "-10"}));
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, std::string("volume: ") + GetParam().atMinusTen + "\n");
    ToolRun get = Run(With({"get", "volume"}));
    EXPECT_EQ(get.out.rfind(std::string("volume: ") + GetParam().atMinusTen + " (", 0), 0u)
        << get.out;
    ToolRun clamped = Run(With({"set", "volume", "-50"}));
    ASSERT_EQ(clamped.status, 0) << clamped.err;
    char line[128];
    std::snprintf(line, sizeof(line),
                  "volume: %.1f dB (clamped from -50.0 dB to the range %.1f to 0.0 dB)\n",
                  GetParam().atMinimumDb, GetParam().outputMinimumDb);
    EXPECT_EQ(clamped.out, line);
}

TEST_P(ChipTwinProgram, PlayArrivesSampleForSampleAndRecordWithoutAGap) {
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    ToolRun play = Run(With({"play", input, "--out", received}));
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    EXPECT_NE(play.out.find(" through SPKOut00Wave\n"), std::string::npos) << play.out;
    EXPECT_NE(play.out.find("the same, sample for sample"), std::string::npos) << play.out;
    ExpectReceivedTheFile(input, received);

    ToolRun record =
        Run(With({"record", Scratch("mic.wav"), "--seconds", "2", "--signal", "sine:440"}));
    ASSERT_EQ(record.status, 0) << record.out << record.err;
    EXPECT_NE(record.out.find("96000 frames"), std::string::npos) << record.out;
    EXPECT_NE(record.out.find("no gap"), std::string::npos) << record.out;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipTwinProgram,
    // The chip-8137's -33 dB goes to its lowest value, reported as the range's bottom.
    ::testing::Values(ChipCase{"Chip8137", "chip-8137", "USB Audio Device (F1A0:8137)", -33.0,
                               "-10.3 dB", -33.0},
                      ChipCase{"Chip2926", "chip-2926", "USB Audio Device (F1A0:2926)", -37.0,
                               "-10.0 dB", -37.0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
