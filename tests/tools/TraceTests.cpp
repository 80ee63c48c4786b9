// trace: one line per request that reached the headset's port, in order.
#include "ToolTestSupport.h"
#include "UsbRequestNames.h"

#include <regex>
#include <sstream>

namespace headset_sim_test {
namespace {

// `options` are added after "trace". `isochronous` says whether ISOCH_TRANSFER lines must appear.
struct TraceCase {
    const char* name;
    std::vector<std::string> options;
    bool isochronous;
};

class Trace : public ToolTest, public ::testing::WithParamInterface<TraceCase> {};

// Every output line must match the pattern, and the numbers must run 1, 2, 3, … with no gap. After
// the loop, `expected` is one past the last number, so `expected` > 20 means more than 20 lines.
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
    // Group 1 is the request number and group 2 is the first word after the frame, the request's
    // name.
    const std::regex form(R"(#(\d+) port 1 frame \d+ (\S+) .*)");
    while (std::getline(lines, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << line;
        EXPECT_EQ(std::stoi(match[1]), expected++) << "requests numbered in order";
        // Once a SELECT_CONFIGURATION line is seen this stays true.
        configured = configured || match[2] == "SELECT_CONFIGURATION";
        if (match[2] == "ISOCH_TRANSFER") {
            ++isochronous;
            // Every isochronous transfer must be an OUT transfer on endpoint 0x01.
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

using TraceNames = ToolTest;

// Each expected text starts with a space, so it must begin a word in the line. Each is a prefix of
// the line's tail, so the rest of the line is not checked.
TEST_F(TraceNames, RequestsAreNamedWithTheEntityControlAndChannelTheyAddress) {
    ToolRun run = Run({"trace", "--no-iso"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The name, then the request as sent.
    for (const char* named : {
             " GET_DESCRIPTOR CONFIGURATION index 0x00 (GET_DESCRIPTOR_FROM_DEVICE type 2 ",
             " GET_DESCRIPTOR STRING index 0x01 (",
             " GET_MIN feature unit 5 VOLUME master (CLASS_INTERFACE IN request 0x82 value 0x0200 "
             "index 0x0500 length 2) -> 2 bytes",
             " GET_RES feature unit 2 VOLUME channel 1 (CLASS_INTERFACE IN request 0x84 ",
             " SET_CUR feature unit 2 VOLUME channel 2 (CLASS_INTERFACE OUT request 0x01 value "
             "0x0202 index 0x0200 ",
             " GET_CUR feature unit 5 AUTOMATIC_GAIN master (",
             " GET_MEM feature unit 2 offset 0x0010 (",
             " SET_CUR endpoint 0x01 SAMPLING_FREQ (CLASS_ENDPOINT OUT request 0x01 value 0x0100 "
             "index 0x0001 length 3) -> ok",
             " GET_JACK_STATE output terminal 3 (headset) (VENDOR_INTERFACE IN request 0x81 ",
             " SELECT_OUTPUT_TYPE output terminal 3 (headset) (VENDOR_INTERFACE OUT ",
             " READ_REGISTER 0x1a (VENDOR_OTHER IN ",
             " SELECT_INTERFACE interface 1 alternate 1 -> ",
         }) {
        EXPECT_NE(run.out.find(named), std::string::npos) << named;
    }
}

// A UAC2 function names its requests by UAC2's codes and entities: a clock source's
// sampling-frequency range, a feature unit's volume, an endpoint's pitch.
TEST(TraceNamesUac2, RangeAndClockRequestsAreNamed) {
    sim::DescriptorSet set;
    set.configurations.push_back({
        9,  2,    41,   0,    1,    1,    0, 0x80, 50, // configuration, one interface
        9,  4,    0,    0,    0,    1,    1, 0x20, 0,  // audio control, protocol 2.0
        8,  0x24, 0x0A, 0x29, 0x03, 0x07, 0, 0,        // clock source 41
        15, 0x24, 0x06, 0x0A, 0x29, 0,    0, 0,    0,  0, 0, 0, 0, 0, 0, // feature unit 10
    });
    // The byte at index 2 is overwritten with the table's real size, so the value written there
    // need not be kept in step when rows change. The size, 41, fits in a byte.
    set.configurations[0][2] = uint8_t(set.configurations[0].size());
    headset_sim::UsbRequestNames names(set, false);
    struct Case {
        host::UsbSetup setup;
        const char* name;
    };
    // The high byte of the fourth field selects the entity: 0x29 is 41, the clock source, and 0x0A
    // is 10, the feature unit. For the feature unit, the low byte of the third field gives the
    // channel, and 0 gives "master". 0x33 (51) matches no entity in the table, so that request is
    // named only by its number and control.
    const Case cases[] = {
        {{0xA1, 0x02, 0x0100, 0x2900, 14}, "GET_RANGE clock source 41 SAM_FREQ"},
        {{0x21, 0x01, 0x0100, 0x2900, 4}, "SET_CUR clock source 41 SAM_FREQ"},
        {{0xA1, 0x01, 0x0201, 0x0A00, 2}, "GET_CUR feature unit 10 VOLUME channel 1"},
        {{0xA1, 0x02, 0x0200, 0x0A00, 8}, "GET_RANGE feature unit 10 VOLUME master"},
        {{0x22, 0x01, 0x0100, 0x0001, 1}, "SET_CUR endpoint 0x01 PITCH"},
        {{0xA1, 0x01, 0x0100, 0x3300, 1}, "GET_CUR entity 51 control 0x01"},
    };
    for (const Case& c : cases) {
        host::UsbTrafficEntry entry;
        entry.request = "CLASS";
        entry.setup = c.setup;
        // The name is followed by the entry's request text in parentheses.
        EXPECT_EQ(names.Name(entry), std::string(c.name) + " (CLASS)");
    }
}

} // namespace
} // namespace headset_sim_test
