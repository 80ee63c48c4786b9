// The demonstration, run as the program runs it without arguments.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

namespace headset_sim_test {
namespace {

using Demo = ToolTest;

TEST_F(Demo, RunsCleanAndReportsWhatTheHeadsetReceivedAndRecorded) {
    ToolRun run = Run({});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("HeadSetOut00Wave"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("headset received: 96000 frames, level -6.0 dBFS, no gap; the same "
                           "samples as played"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("recorded: 96000 frames, level -6.0 dBFS, no gap"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("pool leaks: none, verifier failures: none, system threads left: 0"),
              std::string::npos)
        << run.out;
}

TEST_F(Demo, VerboseCleanRunShowsNoFailureFromTheDriver) {
    // The device leaves at the end of every run; the driver's status pipe ends with it.
    ProgramRun run = RunProgram({"-v", "--state", State()}, Scratch(""));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("failed"), std::string::npos) << run.err;
}

TEST_F(Demo, WithTheOutputPlugOutPlaysNothingAndStillRecords) {
    ToolRun run = Run({"--unplug-jack"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("HeadSetOut00Wave"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("nothing played: the headset output's plug is out"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("recorded: 96000 frames, level -6.0 dBFS, no gap"), std::string::npos)
        << run.out;
}

// Headphones without a microphone: the demonstration plays, says there is nothing to
// record, and ends clean.
TEST_F(Demo, OnADeviceWithoutAMicrophoneRecordsNothingAndSucceeds) {
    ToolRun run = Run({"--generic", "--device", "chip-4871"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("received: 96000 frames"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("nothing recorded: the device has no capture wave filter\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("pool leaks: none, verifier failures: none, system threads left: 0"),
              std::string::npos)
        << run.out;
}

// The UAC2 device's vendor volume, which the driver applies in software too, set in an
// earlier run: the tone arrives that much quieter and the demonstration holds it against
// the tone at that level.
TEST_F(Demo, OnAUac2DeviceAtItsVendorVolumeTheToneIsTheSameAtThatLevel) {
    ASSERT_EQ(Run({"set", "volume", "-6", "--generic", "--device", "uac2"}).status, 0);
    ToolRun run = Run({"--generic", "--device", "uac2"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("received: 96000 frames, level -12.0 dBFS, no gap; the same samples "
                           "as played at the -6.0 dB of the device's vendor volume\n"),
              std::string::npos)
        << run.out;
}

} // namespace
} // namespace headset_sim_test
