// The output writer's commit: the file lands in the folder that held it when it was
// opened, whatever becomes of the folder's name meanwhile; its temporary file is private
// and unguessable; a replaced file keeps its owner.
#include "OutputFile.h"
#include "ToolTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace headset_sim_test {
namespace {

using headset_sim::OutputFile;

void PutText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool WriteText(OutputFile& file, const std::string& text) {
    return file.WriteAll(text.data(), text.size());
}

class OutputFileCommit : public ToolTest {
protected:
    void TearDown() override {
        OutputFile::UseNamedTemporaryFiles(false);
        ToolTest::TearDown();
    }
};

// A user who owns a folder on the path swaps it for a link to another folder while the
// file is written: the file still goes to the folder opened, the other folder's file of
// that name stays as it was. An unnamed and a named temporary file, over an old file
// and to a new name.
TEST_F(OutputFileCommit, FolderSwappedForALinkMidRunCannotRedirectTheFile) {
    struct Case {
        const char* name;
        bool namedTemporary;
        bool old;
    };
    const Case cases[] = {
        {"unnamed temporary over a file", false, true},
        {"unnamed temporary to a new name", false, false},
        {"named temporary over a file", true, true},
        {"named temporary to a new name", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Scratch("home"));
        std::filesystem::remove_all(Scratch("victim"));
        std::filesystem::create_directories(Scratch("home/atk"));
        std::filesystem::create_directories(Scratch("victim"));
        PutText(Scratch("victim/cfg"), "victim's");
        if (c.old) {
            PutText(Scratch("home/atk/cfg"), "old");
        }
        OutputFile::UseNamedTemporaryFiles(c.namedTemporary);
        OutputFile file;
        std::string reason;
        ASSERT_TRUE(file.Open(Scratch("home/atk/cfg"), &reason)) << reason;
        ASSERT_TRUE(WriteText(file, "new"));
        std::filesystem::rename(Scratch("home/atk"), Scratch("home/moved"));
        std::filesystem::create_directory_symlink("../victim", Scratch("home/atk"));
        EXPECT_TRUE(file.Commit(&reason)) << reason;
        EXPECT_EQ(FileText(Scratch("victim/cfg")), "victim's");
        EXPECT_EQ(FileText(Scratch("home/moved/cfg")), "new");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Scratch("victim")),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// Where a named temporary file is needed, it is open to nobody else while it holds the
// recording, it takes the file's own mode only once whole, and its name is not one of
// those a user could make ahead of the run (".NAME.part-PID-N").
TEST_F(OutputFileCommit, NamedTemporaryFileIsPrivateAndUnguessable) {
    OutputFile::UseNamedTemporaryFiles(true);
    std::string target = Scratch("mic.wav");
    PutText(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    for (int attempt = 0; attempt < 100; ++attempt) {
        PutText(
            Scratch(".mic.wav.part-" + std::to_string(::getpid()) + "-" + std::to_string(attempt)),
            "planted");
    }
    OutputFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(target, &reason)) << reason;
    ASSERT_TRUE(WriteText(file, "recording"));
    struct stat open = {};
    ASSERT_EQ(::fstat(file.Fd(), &open), 0);
    EXPECT_EQ(open.st_mode & 077, 0u) << "others may open the recording while it is written";
    ASSERT_TRUE(file.Commit(&reason)) << reason;
    EXPECT_EQ(FileText(target), "recording");
    struct stat done = {};
    ASSERT_EQ(::stat(target.c_str(), &done), 0);
    EXPECT_EQ(done.st_mode & 07777, 0644u);
}

// As root, a replaced file stays its owner's, as `>` leaves it.
TEST_F(OutputFileCommit, ReplacedFileKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    std::string target = Scratch("nobody.wav");
    PutText(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    OutputFile file;
    std::string reason;
    ASSERT_TRUE(file.Open(target, &reason)) << reason;
    ASSERT_TRUE(WriteText(file, "new"));
    ASSERT_TRUE(file.Commit(&reason)) << reason;
    struct stat done = {};
    ASSERT_EQ(::stat(target.c_str(), &done), 0);
    EXPECT_EQ(done.st_uid, 65534u);
    EXPECT_EQ(done.st_gid, 65534u);
    EXPECT_EQ(FileText(target), "new");
}

TEST_F(OutputFileCommit, EmptyNameIsRefused) {
    OutputFile file;
    std::string reason;
    EXPECT_FALSE(file.Open("", &reason));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(reason, "an empty name");
}

} // namespace
} // namespace headset_sim_test
