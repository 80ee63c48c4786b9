// The command line as most tools take it: an option given again overrides the earlier
// one, a bad value is refused before anything is written, -v shows nothing on a clean
// run, and results that cannot be written fail the run.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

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

// Standard output that takes no write: the disk full (/dev/full, only written into) or a
// pipe whose reader has gone (SIGPIPE ignored, as a shell may leave it). Each command's
// results then fail the run with one line; its own failure keeps its line and status.
TEST_F(CommandLine, ResultsThatCannotBeWrittenFailTheRun) {
    struct Target {
        const char* name;
        const char* reason;
        bool defaultSigpipe; // as an ordinary shell leaves it, instead of ignored
    };
    const Target targets[] = {{"pipe", "Broken pipe", false},
                              {"pipe", "Broken pipe", true},
                              {"full", "No space left on device", false}};
    struct Case {
        std::vector<std::string> args;
        const char* command; // "" for none
        int status;          // of the run that cannot write
    };
    // describe --json and trace write more than a buffer: the write that failed is not
    // the last, and its reason is still told.
    const Case cases[] = {
        {{"get"}, "get: ", 1},
        {{"describe", "--json"}, "describe: ", 1},
        {{"trace", "--no-iso"}, "trace: ", 1},
        {{"asio", "--seconds", "1"}, "asio: ", 1},
        {{"--version"}, "", 1},
        {{"help"}, "", 1},
        {{"set", "volume", "-12"}, "set: ", 1},
        {{"set", "loudness", "3"}, "", 2},
    };
    for (const Target& target : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target.name) +
                         (target.defaultSigpipe ? " (SIGPIPE at its default)" : "") + ": " +
                         c.args[0]);
            int fd = -1;
            int pipeEnds[2];
            if (std::string(target.name) == "full") {
                fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                if (fd < 0) {
                    GTEST_SKIP() << "no /dev/full";
                }
            } else {
                ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
                ::close(pipeEnds[0]);
                fd = pipeEnds[1];
            }
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--state", State()});
            ProgramSetup setup;
            setup.stdoutFd = fd;
            setup.defaultSigpipe = target.defaultSigpipe;
            ProgramRun run = RunProgram(args, Scratch(""), setup);
            EXPECT_EQ(run.killedBy, 0) << "ended by a signal without a word";
            ::close(fd);
            EXPECT_EQ(run.status, c.status) << run.err;
            if (c.status == 1) {
                // Progress lines (asio's) may come before the failure's line.
                std::string line = std::string("headset-sim: ") + c.command +
                                   "cannot write to standard output (" + target.reason + ")\n";
                EXPECT_TRUE(run.err.ends_with(line)) << run.err;
                EXPECT_TRUE(run.err == line || run.err.find("headset-sim: ") == run.err.find(line))
                    << "one failure line: " << run.err;
            } else {
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
                EXPECT_EQ(run.err.find("standard output"), std::string::npos) << run.err;
            }
        }
    }
}

// In-process, an output stream that failed before the end fails the run the same way.
TEST_F(CommandLine, OutputStreamThatFailedFailsTheRun) {
    std::ostringstream out;
    std::ostringstream err;
    out.setstate(std::ios::badbit);
    EXPECT_EQ(headset_sim::Run({"get", "--state", State()}, out, err), 1);
    EXPECT_EQ(err.str(), "headset-sim: get: cannot write to standard output\n");
}

} // namespace
} // namespace headset_sim_test
