// Streams that end before their time, in the built program: the device unplugged
// half-way, or the user's Ctrl-C (SIGINT) or a service manager's SIGTERM. Each keeps
// what got through in its WAV file and fails with one line saying how much that is.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <csignal>
#include <regex>
#include <sstream>

namespace headset_sim_test {
namespace {

using headset_sim::Pcm;
using headset_sim::ReadWav;

// Seconds of audio in a WAV file the program wrote, or -1 when it is not a whole WAV file.
double WavSeconds(const std::string& path) {
    Pcm pcm;
    std::string error;
    return ReadWav(path, &pcm, &error) ? pcm.Seconds() : -1;
}

using EarlyEnd = ToolTest;

TEST_F(EarlyEnd, UnpluggedPlayFailsWithHowMuchTheHeadsetReceived) {
    std::string input = Scratch("input.wav");
    std::string received = Scratch("received.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    ProgramRun run = RunProgram(
        {"play", input, "--out", received, "--fault", "unplug", "--state", State()}, Scratch(""));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "") << "no summary of a play that did not finish";
    // How much got through depends on the transfers in flight at the unplug.
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("headset-sim: play: the device was unplugged at 1\\.10 s: the headset "
                            "received 0\\.[89][0-9] s of 2\\.00 s; wrote what it received to " +
                            received + "\n")))
        << run.err;
    double kept = WavSeconds(received);
    EXPECT_GT(kept, 0.8) << "what the headset received before the unplug is kept";
    EXPECT_LT(kept, 1.5);
}

TEST_F(EarlyEnd, UnpluggedRecordFailsWithHowMuchWasRecordedAndKeepsIt) {
    std::string out = Scratch("mic.wav");
    ProgramRun run = RunProgram(
        {"record", out, "--seconds", "2", "--fault", "unplug", "--state", State()}, Scratch(""));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("headset-sim: record: the device was unplugged at 1\\.00 s: recorded "
                            "0\\.9[0-9] s of 2\\.00 s into " +
                            out + "\n")))
        << run.err;
    EXPECT_NEAR(WavSeconds(out), 0.95, 0.05) << "what was recorded before the unplug is kept";
}

// On a terminal the progress line is redrawn as the stream runs: for a stream that ends
// early it never shows more than came through, and the result's line comes after it.
TEST_F(EarlyEnd, ProgressOnATerminalStopsWhereAnUnpluggedStreamEnded) {
    std::string input = Scratch("input.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    const std::vector<std::vector<std::string>> commands = {
        {"play", input, "--out", Scratch("received.wav")},
        {"record", Scratch("mic.wav"), "--seconds", "2"},
        {"asio", "--seconds", "2"},
    };
    const std::regex progress("\\r[a-z]+ ([0-9.]+) / 2\\.0 s");
    const std::regex result(
        "\\n(headset-sim: [a-z]+: the device was unplugged at ([0-9.]+) s:[^\\n]*)\\n$");
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args[0]);
        args.insert(args.end(), {"--fault", "unplug", "--state", State()});
        std::ostringstream out, err;
        EXPECT_EQ(headset_sim::Run(args, out, err, true), 1) << err.str();
        std::string text = err.str();
        std::smatch end;
        ASSERT_TRUE(std::regex_search(text, end, result)) << text;
        double unplugged = std::stod(end[2]);
        double shown = -1;
        for (std::sregex_iterator it(text.begin(), text.end(), progress), last; it != last; ++it) {
            EXPECT_LT(it->position(), end.position()) << "progress after the result";
            shown = std::max(shown, std::stod((*it)[1]));
        }
        EXPECT_GE(shown, 0.0) << "no progress shown: " << text;
        EXPECT_LE(shown, unplugged) << text;
    }
}

// A stop signal once the stream has run 10 s: the stream stops, the WAV file holds what
// came so far and is whole, and the program exits 130 as a shell expects of a Ctrl-C.
struct StopCase {
    const char* name;
    int signal;
    bool play; // else record
    const char* said;
};

class StopSignal : public ToolTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignal, StreamStopsAndWhatCameSoFarIsKept) {
    const StopCase& c = GetParam();
    std::string out = Scratch("out.wav");
    std::vector<std::string> args;
    std::string cue;
    if (c.play) {
        // Long enough that the play cannot end between the cue and the signal.
        std::string input = Scratch("input.wav");
        WriteLongTone(input, 120);
        args = {"play", input, "--out", out};
        cue = "playing 10.0 / 120.0 s";
    } else {
        args = {"record", out, "--seconds", "3600"};
        cue = "recording 10.0 / 3600.0 s";
    }
    args.insert(args.end(), {"--state", State()});
    ProgramRun run = RunProgramAndSignal(args, Scratch(""), cue, c.signal);
    EXPECT_EQ(run.killedBy, 0) << "the signal ended the program instead of the stream";
    EXPECT_EQ(run.status, 128 + c.signal) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    std::string line = LastLine(run.err);
    EXPECT_EQ(line.rfind(std::string("headset-sim: ") + (c.play ? "play" : "record") +
                             ": stopped by " + c.said + " at ",
                         0),
              0u)
        << run.err;
    double kept = WavSeconds(out);
    EXPECT_GE(kept, 9.5) << "what came before the signal is kept\n" << run.err;
    EXPECT_LT(kept, c.play ? 120 : 3600);
    EXPECT_NE(line.find(c.play ? "; wrote what it received to " + out : " into " + out),
              std::string::npos)
        << line;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(StopCase{"RecordSigint", SIGINT, false, "SIGINT"},
                                           StopCase{"RecordSigterm", SIGTERM, false, "SIGTERM"},
                                           StopCase{"PlaySigint", SIGINT, true, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
