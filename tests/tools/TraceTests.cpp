// trace: one line per request that reached the headset's port, in order.
#include "ToolTestSupport.h"

#include <regex>
#include <sstream>

namespace headset_sim_test {
namespace {

struct TraceCase {
    const char* name;
    std::vector<std::string> options;
    bool isochronous;
};

class Trace : public ToolTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(Trace, EveryRequestIsOneNumberedLine) {
    std::vector<std::string> args = {"trace"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    ToolRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int expected = 1;
    int isochronous = 0;
    bool configured = false;
    const std::regex form(R"(#(\d+) port 1 frame \d+ (\S+) .*)");
    while (std::getline(lines, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        EXPECT_EQ(std::stoi(match[1]), expected++) << "requests numbered in order";
        configured = configured || match[2] == "SELECT_CONFIGURATION";
        if (match[2] == "ISOCH_TRANSFER") {
            ++isochronous;
            EXPECT_NE(line.find("OUT ep 0x01"), std::string::npos) << line;
        }
    }
    EXPECT_GT(expected, 20) << "the start alone takes more requests";
    EXPECT_TRUE(configured);
    if (GetParam().isochronous) {
        EXPECT_GT(isochronous, 0) << "the tone reaches the render endpoint";
    } else {
        EXPECT_EQ(isochronous, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, Trace,
                         ::testing::Values(TraceCase{"WithIsochronous", {}, true},
                                           TraceCase{"WithoutIsochronous", {"--no-iso"}, false},
                                           // The start alone: no render filter to play to.
                                           TraceCase{"OutputPlugOut", {"--unplug-jack"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
