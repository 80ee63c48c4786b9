// The settings file under the state folder: commands that only read need no write
// access, and runs that change settings at the same time keep every change.
#include "SettingsStore.h"
#include "ToolTestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

// posix_spawn is handed this process's environment, so each spawned program runs with the same
// variables as the test.
extern char** environ;

namespace headset_sim_test {
namespace {

// A state folder the program cannot write to, even as root: read-only by its mode and,
// where the file system and the privileges allow, immutable. The test is skipped when
// neither holds (root without the immutable flag).
class ReadOnlyState : public ToolTest {
public:
    // Both the immutable flag and the owner's write bit are restored before the base TearDown. Its
    // remove_all ignores errors, so a folder left immutable or unwritable would stay behind
    // without any failure being reported.
    void TearDown() override {
        SetImmutable(false);
        std::filesystem::permissions(State(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        ToolTest::TearDown();
    }

protected:
    // Root ignores mode bits, so removing the write bits alone does not stop root from writing.
    // The probe file shows whether the folder really refuses a new file. If it is created, it is
    // removed and the test is marked skipped.
    void MakeReadOnly() {
        std::filesystem::permissions(State(),
                                     std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_write |
                                         std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
        SetImmutable(true);
        std::string probe = State() + "/probe";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            GTEST_SKIP() << "cannot make a folder read-only here";
        }
    }

private:
    // Only FS_IMMUTABLE_FL is changed; the folder's other flags are read first and written back as
    // they were. Failures are silent: a folder that cannot be opened, or flags that cannot be
    // read, leave the folder as it is. The result of FS_IOC_SETFLAGS is not checked, because the
    // probe in MakeReadOnly decides whether the folder ended up read-only.
    void SetImmutable(bool on) {
        // O_DIRECTORY makes the open fail when State() is not an existing directory, for example
        // before anything has created it.
        int fd = ::open(State().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            return;
        }
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
};

struct ReadCase {
    const char* name;
    std::vector<std::string> args;
    // It is matched as a prefix, so text after it (such as a value's source in parentheses) does
    // not matter.
    const char* output; // what stdout starts with
};

class ReadOnlyCommands : public ReadOnlyState, public ::testing::WithParamInterface<ReadCase> {};

// The first set runs while the folder is still writable, so a settings file with -12 exists before
// the folder is locked. Each read command must then exit 0, print nothing on stderr and show the
// stored value.
TEST_P(ReadOnlyCommands, SucceedWithTheFolderReadOnlyAndReadItsSettings) {
    ASSERT_EQ(Run({"set", "volume", "-12"}).status, 0);
    MakeReadOnly();
    ToolRun run = Run(GetParam().args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // rfind(prefix, 0) looks only at position 0, so comparing its result with 0 is a starts-with
    // test.
    EXPECT_EQ(run.out.rfind(GetParam().output, 0), 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReadOnlyCommands,
    ::testing::Values(ReadCase{"GetOne", {"get", "volume"}, "volume: -12.0 dB"},
                      ReadCase{"GetAll", {"get"}, "volume: -12.0 dB"},
                      ReadCase{"Describe", {"describe"}, "TAVORIN GAMING HEADSET (F1B0:0A01)\n"},
                      ReadCase{"Trace", {"trace", "--no-iso"}, "#1 port 1 "}),
    [](const auto& info) { return std::string(info.param.name); });

// The set of -20 must fail with status 1 and nothing on stdout. The earlier -12 must still be
// stored afterwards.
TEST_F(ReadOnlyState, SetFailsWithOneLineNamingTheFileAndWhy) {
    ASSERT_EQ(Run({"set", "volume", "-12"}).status, 0);
    MakeReadOnly();
    ToolRun run = Run({"set", "volume", "-20"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string head =
        "headset-sim: set: cannot write the settings file " + State() + "/settings.reg: ";
    EXPECT_EQ(run.err.rfind(head, 0), 0u) << run.err;
    // The error must be longer than the expected head plus its newline, so some reason follows the
    // colon.
    EXPECT_GT(run.err.size(), head.size() + 1) << "the reason";
    // The first newline must be the last character, so the message is exactly one line ending in a
    // newline.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(Run({"get", "volume"}).out.rfind("volume: -12.0 dB (", 0), 0u)
        << "the file is as it was";
}

// The --state folder is a child of the read-only folder and cannot be created. get must still exit
// 0 and show -10.0 dB, the value it gives when no settings file is read.
TEST_F(ReadOnlyState, GetWithAStateFolderThatCannotBeMadeShowsTheDevicesOwnValues) {
    std::filesystem::create_directories(State());
    MakeReadOnly();
    std::string missing = State() + "/missing";
    ToolRun run = Run({"get", "volume", "--state", missing});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("volume: -10.0 dB (", 0), 0u) << run.out;
}

// Runs the program itself (the in-process runs share one host and cannot overlap).
pid_t StartProgram(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // argv[0] is the program's path, followed by the caller's arguments.
    std::vector<std::string> words = {HEADSET_SIM_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        // posix_spawn takes non-const char pointers. They point into `words`, which lives until
        // the function returns, after the spawn.
        argv.push_back(word.data());
    }
    // The argument vector must end with a null pointer.
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno. The pid is meaningful only
    // when that number is 0.
    int error = posix_spawn(&pid, HEADSET_SIM_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Gives an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

using ConcurrentSet = ToolTest;

// Six separate processes set six different values in one state folder at the same time. If any run
// wrote back the whole file as it had loaded it, another run's value would be missing from the
// final get.
TEST_F(ConcurrentSet, EveryValueOfRunsAtOnceIsKept) {
    const std::vector<std::vector<std::string>> sets = {
        {"volume", "-12"},   {"mute", "on"},     {"output-type", "headphones"},
        {"mic-volume", "6"}, {"mic-mute", "on"}, {"agc", "on"},
    };
    std::vector<pid_t> runs;
    // Every run is started before any is waited for, so the runs overlap.
    for (size_t i = 0; i < sets.size(); ++i) {
        std::vector<std::string> args = {"set", sets[i][0], sets[i][1], "--state", State()};
        // Each run writes its output to its own indexed file, so a failing exit can be reported
        // with that run's output.
        runs.push_back(StartProgram(args, Scratch("set-" + std::to_string(i) + ".txt")));
        ASSERT_GT(runs.back(), 0);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(runs[i], &status, 0), runs[i]);
        // The run passes only if it exited normally with status 0. A signal or a non-zero exit
        // fails the check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << ReadFile(Scratch("set-" + std::to_string(i) + ".txt"));
    }
    ToolRun get = Run({"get"});
    ASSERT_EQ(get.status, 0) << get.err;
    for (const char* shown : {"volume: -12.0 dB", "mute: on", "output-type: headphones",
                              "mic-volume: 6.0 dB", "mic-mute: on", "agc: on"}) {
        EXPECT_NE(get.out.find(shown), std::string::npos) << shown << " lost:\n" << get.out;
    }
}

// A run that streams merges what it changed into the file as it finds it at its end.
struct MergeCase {
    const char* name;
    // current is the file as found at the end, loaded is what this run read at its start, final is
    // this run's values at its end, and merged is the expected result.
    std::vector<headset_sim::StoredValue> current, loaded, final, merged;
};

// Only the name and the single data byte differ between cases; the other fields are fixed.
headset_sim::StoredValue Value(const char* name, uint8_t data) {
    return {"", name, 3, {data}};
}

class MergeSettings : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeSettings, KeepsOtherRunsChangesAndAppliesItsOwn) {
    const MergeCase& c = GetParam();
    std::vector<headset_sim::StoredValue> merged =
        headset_sim::MergeSettings(c.current, c.loaded, c.final);
    EXPECT_TRUE(headset_sim::SameSettings(merged, c.merged));
}

// Volume 1→2 in the first case is this run's own change and is applied; Mute was 0 when loaded and
// 0 at the end, so the file's 9 stays. In the last case, A still matches what was loaded (1), so
// its removal is applied. B went from 2 to 5 in the file since the load, so B stays at 5.
INSTANTIATE_TEST_SUITE_P(Cases, MergeSettings,
                         ::testing::Values(MergeCase{"ItsChangeOverAnotherValueChangedSince",
                                                     {Value("Volume", 1), Value("Mute", 9)},
                                                     {Value("Volume", 1), Value("Mute", 0)},
                                                     {Value("Volume", 2), Value("Mute", 0)},
                                                     {Value("Volume", 2), Value("Mute", 9)}},
                                           MergeCase{"ItsNewValue",
                                                     {Value("Volume", 1)},
                                                     {Value("Volume", 1)},
                                                     {Value("Volume", 1), Value("Latency", 4)},
                                                     {Value("Volume", 1), Value("Latency", 4)}},
                                           // Another run stored the value first (its own set) after
                                           // this one loaded none.
                                           MergeCase{"NotItsDefaultOverAValueStoredSince",
                                                     {Value("Volume", 7)},
                                                     {},
                                                     {Value("Volume", 1)},
                                                     {Value("Volume", 7)}},
                                           MergeCase{"ItsRemovalUnlessChangedSince",
                                                     {Value("A", 1), Value("B", 5)},
                                                     {Value("A", 1), Value("B", 2)},
                                                     {},
                                                     {Value("B", 5)}}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace headset_sim_test
