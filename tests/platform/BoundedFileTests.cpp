// host::ReadBoundedFile: a file from outside is read whole when it is a regular file no
// larger than the limit, and otherwise refused with what it is, without blocking.
#include "kernel/host/HostBoundedFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using host::BoundedRead;

// Each test gets a fresh directory under /tmp, removed with all its contents afterwards.
class BoundedFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/bounded-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

    std::string m_folder;
};

TEST_F(BoundedFile, ReadsARegularFileUpToTheLimitAndRefusesTheRestWithWhatItIs) {
    constexpr size_t kLimit = 2 * 1024 * 1024;
    std::ofstream(Path("small")) << "one\ntwo\n";
    std::ofstream{Path("at-limit")};
    // A file of exactly kLimit bytes must still be read; one byte more is refused.
    std::filesystem::resize_file(Path("at-limit"), kLimit);
    std::ofstream{Path("over")};
    std::filesystem::resize_file(Path("over"), kLimit + 1);
    std::ofstream{Path("huge")};
    // resize_file gives the 2 GiB file its size without writing its bytes.
    std::filesystem::resize_file(Path("huge"), 1024 * kLimit);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(Path("folder"));

    struct Case {
        std::string path;
        BoundedRead::Outcome outcome;
        size_t bytes;       // read, when read
        const char* reason; // for a "descriptor dump"
    };
    // "one\ntwo\n" is 8 bytes; refused and failed cases read nothing. A directory or missing file
    // fails with the system error text, while the other refusals build their reason from the word
    // passed to Reason.
    const Case cases[] = {
        {Path("small"), BoundedRead::Outcome::Read, 8, ""},
        {Path("at-limit"), BoundedRead::Outcome::Read, kLimit, ""},
        {Path("over"), BoundedRead::Outcome::TooLarge, 0,
         "larger than 2 MiB, more than any descriptor dump"},
        {Path("huge"), BoundedRead::Outcome::TooLarge, 0,
         "larger than 2 MiB, more than any descriptor dump"},
        // No writer: opened without blocking, and refused.
        {Path("fifo"), BoundedRead::Outcome::NotAFile, 0, "is a FIFO, not a descriptor dump"},
        // Never ends.
        {"/dev/zero", BoundedRead::Outcome::NotAFile, 0,
         "is a character device, not a descriptor dump"},
        {Path("folder"), BoundedRead::Outcome::Failed, 0, "Is a directory"},
        {Path("missing"), BoundedRead::Outcome::Failed, 0, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        BoundedRead read = host::ReadBoundedFile(c.path, kLimit);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.text.size(), c.bytes);
        EXPECT_EQ(read.Reason("descriptor dump"), c.reason);
    }
    EXPECT_EQ(host::ReadBoundedFile(Path("small"), kLimit).text, "one\ntwo\n");
}

} // namespace
