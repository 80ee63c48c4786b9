// The built-in chip-2914 device through the program: the generic start gives it the
// chip-2914 HAL, whose rewritten layout describe shows and whose speaker output plays a
// file sample for sample; the branded adapter refuses it.
#include "JsonReader.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

namespace headset_sim_test {
namespace {

const std::vector<std::string> kChip2914 = {"--generic", "--device", "chip-2914"};

std::vector<std::string> WithChip2914(std::vector<std::string> args) {
    args.insert(args.end(), kChip2914.begin(), kChip2914.end());
    return args;
}

using Chip2914Program = ToolTest;

TEST_F(Chip2914Program, DescribeShowsTheRewrittenFiltersOfTheGenericStart) {
    ToolRun run = Run(WithChip2914({"describe", "--json"}));
    ASSERT_EQ(run.status, 0) << run.err;
    std::string error;
    std::optional<JsonValue> document = ParseJson(run.out, &error);
    ASSERT_TRUE(document.has_value()) << error;
    EXPECT_EQ((*document)["device"]["name"].string, "USB Sound Device (F1A0:2914)");

    std::map<std::string, const JsonValue*> filters;
    for (const JsonValue& filter : (*document)["filters"].array) {
        filters[filter["name"].string] = &filter;
    }
    ASSERT_EQ(filters.size(), 3u) << run.out;
    ASSERT_TRUE(filters.count("GlobalTopo") && filters.count("SPKOut00Wave") &&
                filters.count("RecIn00Wave"))
        << run.out;
    EXPECT_TRUE(HasCategory(*filters["SPKOut00Wave"], "RENDER"));
    EXPECT_TRUE(HasCategory(*filters["RecIn00Wave"], "CAPTURE"));

    // The maker's product has 8-channel output switched off: the layout's 6-channel
    // setting is the widest left.
    const JsonValue& speaker = (*filters["SPKOut00Wave"])["pins"].array.at(0);
    const JsonValue& range = speaker["dataRanges"].array.at(0);
    EXPECT_EQ(range["maxChannels"].number, 6);
    EXPECT_EQ(range["minRate"].number, 32000);
    EXPECT_EQ(range["maxRate"].number, 48000);
    // Within that range, each layout at the rates it plays at, not at all of the range's.
    std::vector<std::string> formats;
    for (const JsonValue& format : speaker["formats"].array) {
        std::string rates;
        for (const JsonValue& rate : format["rates"].array) {
            rates += " " + std::to_string(rate.number);
        }
        formats.push_back(format["subFormat"].string + " " +
                          std::to_string(format["channels"].number) + " ch " +
                          std::to_string(format["bits"].number) + " bit at" + rates);
    }
    EXPECT_EQ(formats, (std::vector<std::string>{"PCM 2 ch 16 bit at 44100 48000",
                                                 "PCM 4 ch 16 bit at 32000 48000",
                                                 "PCM 6 ch 16 bit at 44100 48000"}));

    // The output kinds come from the chip's switches, not from the device.
    std::vector<std::string> kinds;
    for (const JsonValue& node : (*filters["GlobalTopo"])["nodes"].array) {
        if (node["function"].string == "CONNECTOR") {
            for (const JsonValue& value : node["controls"].array.at(0)["values"].array) {
                kinds.push_back(value.string);
            }
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"speakers", "headphones", "spdif"}));
}

// The output's levels are the chip's decibel table, whose steps are uneven: get names
// the table's levels instead of the 0.25 dB step the driver states, the level the device
// is at is one of them, and reading the range leaves the level where it was. A level
// without a table keeps its step.
TEST_F(Chip2914Program, GetShowsTheOutputLevelsAsTheChipsTable) {
    ToolRun set = Run(WithChip2914({"set", "volume", "-29"}));
    ASSERT_EQ(set.status, 0) << set.err;
    ASSERT_EQ(set.out, "volume: -24.3 dB\n");
    ToolRun get = Run(WithChip2914({"get"}));
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_NE(get.out.find("volume: -24.3 dB (-38.0 to 0.0 dB, the chip's table of 38 levels, "
                           "0.24 to 5.30 dB apart)\n"),
              std::string::npos)
        << get.out;
    EXPECT_EQ(get.out.find("step 0.25 dB"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("mic-volume: 0.0 dB (-22.5 to 0.0 dB, step 1.5 dB)\n"),
              std::string::npos)
        << get.out;

    ToolRun json = Run(WithChip2914({"get", "volume", "--json"}));
    ASSERT_EQ(json.status, 0) << json.err;
    std::string error;
    std::optional<JsonValue> document = ParseJson(json.out, &error);
    ASSERT_TRUE(document.has_value()) << error;
    const JsonValue& channel = (*document)["controls"].array.at(0)["channels"].array.at(0);
    EXPECT_EQ(channel["step"].kind, JsonValue::Kind::Null) << json.out;
    const std::vector<JsonValue>& levels = channel["levels"].array;
    ASSERT_EQ(levels.size(), 38u) << json.out;
    EXPECT_DOUBLE_EQ(levels.front().real, -38.0);
    EXPECT_DOUBLE_EQ(levels.back().real, 0.0);
    bool found = false;
    for (const JsonValue& level : levels) {
        found = found || level.real == channel["value"].real;
    }
    EXPECT_TRUE(found) << "the level the device is at is one of the table's\n" << json.out;
    EXPECT_EQ(Run(WithChip2914({"get", "volume"})).out.rfind("volume: -24.3 dB (", 0), 0u);
}

TEST_F(Chip2914Program, BrandedAdapterRefusesTheChip2914Device) {
    ToolRun run = Run({"describe", "--device", "chip-2914"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "headset-sim: describe: the driver did not start USB Sound Device "
                       "(F1A0:2914): the chip string does not start with OVK930B: not the "
                       "branded headset, STATUS_UNSUCCESSFUL (0xC0000001); the generic device "
                       "object starts it: add --generic\n");
}

struct PlayCase {
    const char* name;
    int channels;
    int rate;
};

class Chip2914Play : public ToolTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(Chip2914Play, SpeakerOutputReceivesTheFileSampleForSample) {
    const PlayCase& c = GetParam();
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.channels, c.rate,
                 Sweep(c.channels, c.rate, 2));

    ToolRun run = Run(WithChip2914({"play", input, "--out", received}));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(" through SPKOut00Wave\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 0 packet errors"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("the same, sample for sample"), std::string::npos) << run.out;

    headset_sim::PcmFormat format;
    ExpectReceivedTheFile(input, received, &format);
    EXPECT_EQ(format.rate, uint32_t(c.rate));
    EXPECT_EQ(format.bits, 16);
    EXPECT_EQ(format.channels, c.channels);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Chip2914Play,
                         ::testing::Values(PlayCase{"StereoAt48k", 2, 48000},
                                           PlayCase{"SixChannelsAt48k", 6, 48000},
                                           PlayCase{"StereoAt44k1", 2, 44100}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
