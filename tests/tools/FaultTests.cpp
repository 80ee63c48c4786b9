// --fault as a user meets it in the built program: injected half-way through the ASIO
// stream, and refused by the commands that have no stream for it to act on.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

namespace headset_sim_test {
namespace {

// Each case pairs the gtest name with the value given to --fault and a line that the run's
// standard output must contain.
struct AsioFaultCase {
    const char* name;
    const char* fault;
    const char* said;
};

class AsioFaults : public ToolTest, public ::testing::WithParamInterface<AsioFaultCase> {};

// Both faults are expected to end the same way: status 1, three packet errors losing 144 frames in
// one gap, and no pool leak or verifier failure. Only the line naming the fault differs.
TEST_P(AsioFaults, StreamRecoversAndSaysWhatWasInjected) {
    ProgramRun run =
        RunProgram({"asio", "--fault", GetParam().fault, "--state", State()}, Scratch(""));
    // What the failed packets carried never played, nor reached the client: the run
    // fails, saying so.
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    // substr from the last "headset-sim: " compares the final message through to the end of
    // stderr, so progress lines printed before it do not matter.
    EXPECT_EQ(run.err.substr(run.err.rfind("headset-sim: ")),
              "headset-sim: asio: the headset did not play what was sent; the microphone's "
              "frames were not received as sent: 3 packet errors lost 144 frames in 1 gap\n");
    EXPECT_NE(run.out.find(" frames, NOT received as sent (3 packet errors lost 144 frames in 1 "
                           "gap)\n"),
              std::string::npos)
        << run.out;
    // This is the one check that tells the two cases apart, by naming which fault was injected.
    EXPECT_NE(run.out.find(GetParam().said), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("headset played: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("NOT as sent"), std::string::npos)
        << "the headset cannot have played what the failed packets carried\n"
        << run.out;
    EXPECT_NE(run.out.find("pool leaks: none, verifier failures: none"), std::string::npos)
        << run.out;
}

// The third argument names each instance after its case, for example
// Faults/AsioFaults.StreamRecoversAndSaysWhatWasInjected/Stall.
INSTANTIATE_TEST_SUITE_P(
    Faults, AsioFaults,
    ::testing::Values(AsioFaultCase{"PacketError", "packet-error", "fault: 3 packets failed"},
                      AsioFaultCase{"Stall", "stall", "fault: the endpoint stalled at 1.00 s"}),
    [](const auto& info) { return std::string(info.param.name); });

using Asio = ToolTest;

TEST_F(Asio, UnplugEndsTheStreamWithOneLineSayingHowMuchWentThrough) {
    ProgramRun run = RunProgram({"asio", "--fault", "unplug", "--state", State()}, Scratch(""));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // rfind with a start of 0 returns 0 only when stderr begins with the text, so this is a prefix
    // check. The amounts played and sent vary, so only the words around them are checked.
    EXPECT_EQ(run.err.rfind("headset-sim: asio: the device was unplugged at 1.00 s: the headset "
                            "played ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find(" and the microphone sent "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" of 2 s\n"), std::string::npos) << run.err;
    // The first newline must be the last character, which proves stderr holds exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
}

// args[0] is the command name, which the refusal message is expected to repeat.
struct RefusedFaultCase {
    const char* name;
    std::vector<std::string> args;
};

class FaultRefused : public ToolTest, public ::testing::WithParamInterface<RefusedFaultCase> {};

TEST_P(FaultRefused, CommandWithoutAStreamRefusesTheFault) {
    std::vector<std::string> args = GetParam().args;
    // --fault and --state are appended after the command's own arguments.
    args.insert(args.end(), {"--fault", "stall", "--state", State()});
    ProgramRun run = RunProgram(args, Scratch(""));
    // Status 2 here differs from the status 1 of the failed streams above, and standard output
    // stays empty.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "headset-sim: " + GetParam().args[0] +
                           ": --fault acts on a stream: play, record, asio, trace or the "
                           "demonstration take it\n");
    // The state path never being created shows the command was refused before it touched any
    // state.
    EXPECT_FALSE(std::filesystem::exists(State())) << "nothing ran";
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultRefused,
                         ::testing::Values(RefusedFaultCase{"Describe", {"describe"}},
                                           RefusedFaultCase{"Get", {"get", "volume"}},
                                           RefusedFaultCase{"Set", {"set", "volume", "-12"}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
