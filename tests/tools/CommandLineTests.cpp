// The command line as most tools take it: an option given again overrides the earlier
// one, a bad value is refused before anything is written, and -v shows nothing on a
// clean run.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

namespace headset_sim_test {
namespace {

using CommandLine = ToolTest;

TEST_F(CommandLine, RepeatedOptionTakesTheLastValue) {
    struct Case {
        std::vector<std::string> args;
        const char* out; // what stdout starts with
    };
    const std::string first = Scratch("first");
    const Case cases[] = {
        {{"set", "volume", "-12", "--state", first, "--state", State()}, "volume: -12.0 dB"},
        {{"get", "volume", "--state=" + first, "--state", State()}, "volume: -12.0 dB ("},
        {{"get", "volume", "--device", "chip-2914", "--device", "headset"}, "volume: -12.0 dB ("},
        {{"get", "mute", "--generic", "--generic", "--device", "uac2"}, "mute: off"},
        {{"get", "volume", "-v", "--verbose", "-q", "-q"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        ToolRun run = Run(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(first)) << "the first --state was overridden";
}

TEST_F(CommandLine, EmptyStateFolderIsRefusedBeforeAnythingIsWritten) {
    std::filesystem::create_directories(Scratch("cwd"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "volume", "-12", "--state", ""},
          std::vector<std::string>{"play", "music.wav", "--state="}}) {
        ProgramRun run = RunProgram(args, Scratch("cwd"));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "headset-sim: --state needs a folder, not an empty word\n");
        EXPECT_TRUE(std::filesystem::is_empty(Scratch("cwd"))) << "nothing written in ./";
    }
}

// The UAC2 device's status thread ends with the device's removal: no message of it.
TEST_F(CommandLine, VerboseCleanRunOnTheUac2DeviceShowsNothing) {
    ProgramRun run = RunProgram(
        {"get", "-v", "-q", "--generic", "--device", "uac2", "--state", State()}, Scratch(""));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

} // namespace
} // namespace headset_sim_test
