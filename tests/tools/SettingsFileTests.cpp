// The settings file as the program reads and writes it: only a regular file of a
// settings file's size and depth is read (anything else is refused with one line,
// without hanging), and it is replaced whole, with its mode, by a file written under
// no fixed name beside it.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>

namespace headset_sim_test {
namespace {

using SettingsFile = ToolTest;

// A settings file whose one value sits in a key `levels` below \Registry (the settings'
// own key is 4 levels down).
std::string NestedSettings(size_t levels) {
    std::string section = "[\\Registry\\Machine\\Software\\headset-sim\\Settings";
    for (size_t level = 5; level <= levels; ++level) {
        section += "\\K";
    }
    return "; globaltopo host registry\n" + section + "]\n\"Deep\"=dword:00000001\n";
}

TEST_F(SettingsFile, WhatIsNotASettingsFileIsRefusedWithOneLine) {
    const std::string file = State() + "/settings.reg";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string reason; // after "<command>: "
    };
    const Case cases[] = {
        // A FIFO without a writer: an open that waits would wait for ever.
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "cannot read the settings file " + file + ": is a FIFO, not a settings file"},
        // A device node that never ends.
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
         "cannot read the settings file " + file + ": is a character device, not a settings file"},
        {"a folder", [&] { std::filesystem::create_directory(file); },
         "cannot read the settings file " + file + ": Is a directory"},
        {"larger than 4 MiB",
         [&] {
             std::ofstream{file};
             std::filesystem::resize_file(file, 4 * 1024 * 1024 + 1);
         },
         "cannot read the settings file " + file +
             ": larger than 4 MiB, more than any settings file"},
        // 10 KB that nest one key 5,000 deep.
        {"nested 5000 deep", [&] { std::ofstream(file) << NestedSettings(5000); },
         "the settings file " + file +
             " nests keys deeper than the 512 levels the registry takes (delete it to start "
             "afresh)"},
        {"nested one past the limit", [&] { std::ofstream(file) << NestedSettings(513); },
         "the settings file " + file +
             " nests keys deeper than the 512 levels the registry takes (delete it to start "
             "afresh)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(State());
        std::filesystem::create_directories(State());
        c.make();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"get", "volume"},
              std::vector<std::string>{"set", "volume", "-12"}}) {
            ToolRun run = Run(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "headset-sim: " + args[0] + ": " + c.reason + "\n");
        }
    }
}

// The deepest file the registry takes loads, and its value comes back.
TEST_F(SettingsFile, FileNestedToTheRegistrysDepthLoads) {
    std::filesystem::create_directories(State());
    std::ofstream(State() + "/settings.reg") << NestedSettings(512);
    ToolRun run = Run({"set", "volume", "-12"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(FileText(State() + "/settings.reg").find("\"Deep\"=dword:00000001"),
              std::string::npos);
}

// A state "folder" that is a file: reading and writing runs refuse it alike.
TEST_F(SettingsFile, StateThatIsAFileIsRefusedByGetAndSetAlike) {
    const std::string plain = Scratch("plain");
    std::ofstream(plain) << "not a folder\n";
    for (const std::string& state : {plain, plain + "/below"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"get", "volume", "--state", state},
              std::vector<std::string>{"set", "volume", "-12", "--state", state}}) {
            SCOPED_TRACE(state + " " + args[0]);
            ToolRun run = Run(args);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "headset-sim: " + args[0] + ": cannot use the state folder " +
                                   state + ": Not a directory\n");
        }
    }
    EXPECT_EQ(FileText(plain), "not a folder\n");
}

// Nothing is written under a fixed name beside the file: a link planted there is not
// followed, and the file keeps its mode.
TEST_F(SettingsFile, SaveFollowsNoLinkBesideTheFileAndKeepsItsMode) {
    ASSERT_EQ(Run({"set", "volume", "-12"}).status, 0);
    const std::string file = State() + "/settings.reg";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string victim = Scratch("victim");
    std::ofstream(victim) << "keep me\n";
    std::filesystem::create_symlink(victim, file + ".new");

    ToolRun run = Run({"set", "mute", "on"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FileText(victim), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_symlink(file + ".new")) << "the planted link is left alone";
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    struct stat status = {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ToolRun get = Run({"get"});
    EXPECT_NE(get.out.find("volume: -12.0 dB"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("mute: on"), std::string::npos) << get.out;
}

// A save that fails half-way (a file size limit stands in for a full disk) keeps the
// old file whole and leaves nothing beside it.
TEST_F(SettingsFile, FailedSaveKeepsTheOldFileAndLeavesNothingBeside) {
    ASSERT_EQ(Run({"set", "volume", "-12"}).status, 0);
    const std::string file = State() + "/settings.reg";
    std::string before = FileText(file);
    std::vector<std::string> names = FolderNames(State());
    ProgramSetup setup;
    setup.fileSizeLimit = static_cast<long long>(before.size()) - 1;
    ProgramRun run = RunProgram({"set", "mute", "on", "--state", State()}, Scratch(""), setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "headset-sim: set: cannot write the settings file " + file + ": File too large\n");
    EXPECT_EQ(FileText(file), before);
    EXPECT_EQ(FolderNames(State()), names);
}

} // namespace
} // namespace headset_sim_test
