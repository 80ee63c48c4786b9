// What a stream's result says: one count of what happened, the same in every line, and
// the device named as itself rather than as the headset.
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <regex>

namespace headset_sim_test {
namespace {

using ResultWording = ToolTest;

// Three packets failed on the bus: the packet line counts them as the fault line does,
// and the received line does not say "no gap" of a stream that lost them.
TEST_F(ResultWording, FailedPacketsAreCountedAlikeInEveryLine) {
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    ToolRun run = Run({"play", input, "--fault", "packet-error"});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("fault: 3 packets failed (CRC error) at "), std::string::npos)
        << run.out;
    std::smatch packets;
    ASSERT_TRUE(
        std::regex_search(run.out, packets, std::regex("in ([0-9]+) runs, 3 packet errors\n")))
        << run.out;
    std::smatch received;
    ASSERT_TRUE(std::regex_search(run.out, received,
                                  std::regex("headset received: [0-9]+ frames, level [-.0-9]+ "
                                             "dBFS, ([0-9]+) gaps?;")))
        << run.out;
    EXPECT_GE(std::stoi(received[1]), 1) << run.out;
    EXPECT_NE(run.out.find("differs from frame "), std::string::npos) << run.out;
}

// Each line that names the device: the branded headset is "the headset", another device
// is named as itself.
struct NameCase {
    const char* name;
    std::vector<std::string> args; // "IN" stands for a stereo 48 kHz file, "IN32" for 32 kHz
    int status;
    const char* said;
};

class DeviceNamed : public ToolTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DeviceNamed, InItsOwnName) {
    const NameCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& word : c.args) {
        if (word == "IN" || word == "IN32") {
            int rate = word == "IN" ? 48000 : 32000;
            std::string path = Scratch(word + ".wav");
            WriteWavFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, Sweep(2, rate, 0.3));
            args.push_back(path);
        } else if (word == "OUT") {
            args.push_back(Scratch("out.wav"));
        } else {
            args.push_back(word);
        }
    }
    ToolRun run = Run(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("the headset"), std::string::npos) << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("headset received"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceNamed,
    ::testing::Values(
        NameCase{"PlayOnUac2",
                 {"--generic", "--device", "uac2", "play", "IN"},
                 0,
                 "\nUSB Audio 2.0 Device (F1A0:2020) received: "},
        NameCase{"RefusalOnUac2Fs",
                 {"--generic", "--device", "uac2-fs", "play", "IN32"},
                 1,
                 "headset-sim: play: USB Audio 2.0 Device (F1A0:2020) does not take 32000 Hz"},
        NameCase{"RecordOnChip2914",
                 {"--generic", "--device", "chip-2914", "record", "OUT", "--seconds", "0.2"},
                 0,
                 " from the microphone of USB Sound Device (F1A0:2914) ("},
        NameCase{"UnplugJackOnUac2",
                 {"--unplug-jack", "--generic", "--device", "uac2", "describe"},
                 1,
                 "headset-sim: describe: --unplug-jack needs the branded headset's output plug, "
                 "which USB Audio 2.0 Device (F1A0:2020) does not have\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
