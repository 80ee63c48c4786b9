// A stream that did not arrive as sent fails the run, whichever command streamed it, so
// that a script tells a damaged run from a clean one by the exit status alone; and the
// demonstration counts what the headset received as play does.
#include "ToolTestSupport.h"
#include "Tone.h"

#include <sndfile.h>

#include <regex>

namespace headset_sim_test {
namespace {

struct DamagedCase {
    const char* name;
    std::vector<std::string> args; // "IN" stands for a 2 s stereo 48 kHz file
    const char* resultLine;        // in the output: the result line saying what differed
    const char* failure;           // the start of the failure's line
};

class DamagedStream : public ToolTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedStream, FailsWithTheResultSayingWhatDiffered) {
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    std::vector<std::string> args = GetParam().args;
    std::replace(args.begin(), args.end(), std::string("IN"), input);
    ToolRun run = Run(args);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(GetParam().resultLine), std::string::npos) << run.out;
    // The failure's one line comes after the progress lines; a run that was not clean
    // would fail with another.
    size_t last = run.err.rfind('\n', run.err.size() - 2);
    std::string failure = run.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(failure.rfind(GetParam().failure, 0), 0u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DamagedStream,
    ::testing::Values(
        DamagedCase{"PlayPacketError",
                    {"play", "IN", "--fault", "packet-error"},
                    "compared with the file, silence trimmed: differs from frame ",
                    "headset-sim: play: the headset did not receive the file as played: it "
                    "differs from frame "},
        DamagedCase{"PlayStallOnUac2",
                    {"play", "IN", "--fault", "stall", "--generic", "--device", "uac2"},
                    "compared with the file, silence trimmed: differs from frame ",
                    "headset-sim: play: USB Audio 2.0 Device (F1A0:2020) did not receive the "
                    "file as played: it differs from frame "},
        // The driver's fold-down makes the samples: a stream with frames missing is
        // shorter than the file.
        DamagedCase{"PlayFoldedPacketError",
                    {"play", "IN", "--fault", "packet-error", "--generic", "--device", "chip-4871"},
                    "compared with the file, silence trimmed: ",
                    "headset-sim: play: USB Sound Device (F1A0:4871) did not receive the file "
                    "as played: "},
        DamagedCase{"DemoPacketError",
                    {"demo", "--fault", "packet-error"},
                    "headset received: ",
                    "headset-sim: demo: the headset did not receive the tone as played: it "
                    "differs from frame "},
        DamagedCase{"DemoStallOnUac2",
                    {"--generic", "--device", "uac2", "--fault", "stall"},
                    "; NOT the samples played (it differs from frame ",
                    "headset-sim: demo: USB Audio 2.0 Device (F1A0:2020) did not receive the "
                    "tone as played: it differs from frame "},
        DamagedCase{"DemoFoldedStall",
                    {"demo", "--fault", "stall", "--generic", "--device", "chip-4871"},
                    "folded by the driver to 2 ch (",
                    "headset-sim: demo: USB Sound Device (F1A0:4871) did not receive the tone "
                    "as played: "},
        DamagedCase{"DemoUnplug",
                    {"demo", "--fault", "unplug"},
                    "fault: the device was unplugged at 1.10 s\n",
                    "headset-sim: demo: the device was unplugged at 1.10 s: the headset "
                    "received "},
        DamagedCase{"AsioPacketError",
                    {"asio", "--fault", "packet-error"},
                    "headset played: ",
                    "headset-sim: asio: the headset did not play what was sent"}),
    [](const auto& info) { return std::string(info.param.name); });

// A clean run of the same commands succeeds: the rule fails nothing that arrived.
TEST_F(DamagedStream, CleanRunsSucceed) {
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"play", input},
             {"play", input, "--generic", "--device", "chip-4871"},
             {"demo"},
             {"demo", "--generic", "--device", "chip-4871"},
             {"record", Scratch("mic.wav"), "--seconds", "1", "--fault", "packet-error"},
             {"asio"}}) {
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 0) << args[0] << "\n" << run.out << run.err;
    }
}

// What the headset received, as the received line counts it: "95982 frames, level -6.0
// dBFS, 1 gap".
std::string ReceivedCount(const std::string& out) {
    std::smatch received;
    if (!std::regex_search(out, received, std::regex(" received: ([^;]*);"))) {
        return "no received line in:\n" + out;
    }
    return received[1];
}

// The demonstration's tone played as a file, under the same fault on the same device:
// the same frames and gaps (a break in the packet stream is a gap in both).
TEST_F(DamagedStream, DemonstrationCountsWhatWasReceivedAsPlayDoes) {
    headset_sim::PcmFormat format;
    format.channels = 2;
    format.rate = 48000;
    format.bits = 16;
    std::string tone = Scratch("tone.wav");
    std::string error;
    ASSERT_TRUE(headset_sim::WriteWav(tone, headset_sim::MakeSine(format, 1000, -6, 2), &error))
        << error;
    for (const char* fault : {"packet-error", "stall"}) {
        std::vector<std::string> device = {"--generic", "--device", "uac2", "--fault", fault};
        std::vector<std::string> play = {"play", tone};
        play.insert(play.end(), device.begin(), device.end());
        std::vector<std::string> demo = {"demo"};
        demo.insert(demo.end(), device.begin(), device.end());
        ToolRun played = Run(play);
        ToolRun demonstrated = Run(demo);
        EXPECT_NE(ReceivedCount(played.out).find(" 1 gap"), std::string::npos) << fault << "\n"
                                                                               << played.out;
        EXPECT_EQ(ReceivedCount(demonstrated.out), ReceivedCount(played.out))
            << fault << "\n"
            << demonstrated.out << played.out;
    }
}

} // namespace
} // namespace headset_sim_test
