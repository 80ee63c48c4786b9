// Where the program's WAV output goes: a FIFO, a pipe or a device is written in place
// and stays what it is; a regular file is replaced only by a whole file with its mode,
// never by a partial one (a write error keeps the old file), and a run killed half-way
// leaves no temporary file. Nodes are made in the test's scratch folder, never in /dev.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

namespace headset_sim_test {
namespace {

using headset_sim::Pcm;
using headset_sim::ReadWav;

using OutputTarget = ToolTest;

std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

mode_t FileType(const std::string& path) {
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

mode_t Permissions(const std::string& path) {
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Reads a FIFO from before the program opens it until the program has ended and closed
// it, whatever the program does with it (so a program that never writes cannot hang it).
class FifoReader {
public:
    explicit FifoReader(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          m_thread([this] { Read(); }) {}
    // What came through, once the program has ended.
    std::string Finish() {
        m_ended = true;
        m_thread.join();
        ::close(m_fd);
        return m_bytes;
    }

private:
    void Read() {
        char buffer[65536];
        for (;;) {
            bool ended = m_ended;
            pollfd wait = {m_fd, POLLIN, 0};
            ::poll(&wait, 1, 10);
            ssize_t got = ::read(m_fd, buffer, sizeof(buffer));
            if (got > 0) {
                m_bytes.append(buffer, size_t(got));
            } else if (got == 0 && ended) {
                return; // no writer, and the program has ended
            }
        }
    }

    int m_fd;
    std::atomic<bool> m_ended{false};
    std::string m_bytes;
    std::thread m_thread;
};

// The WAV a stream carried: its header's lengths are left open, and it reads whole.
void ExpectStreamedWav(const std::string& bytes, const std::string& copy) {
    ASSERT_GE(bytes.size(), 44u) << "no WAV came through";
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\xFF')) << "the RIFF length left open";
    EXPECT_EQ(bytes.substr(36, 8), std::string("data") + std::string(4, '\xFF'));
    std::ofstream(copy, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

TEST_F(OutputTarget, FifoIsStreamedIntoAndStaysAFifo) {
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    std::string fifo = Scratch("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

    FifoReader played(fifo);
    ToolRun play = Run({"play", input, "--out", fifo});
    std::string bytes = played.Finish();
    EXPECT_EQ(play.status, 0) << play.err;
    EXPECT_NE(play.out.find("wrote what the headset received to " + fifo), std::string::npos);
    EXPECT_EQ(FileType(fifo), S_IFIFO) << "the FIFO was replaced";
    ExpectStreamedWav(bytes, Scratch("played.wav"));
    ExpectReceivedTheFile(input, Scratch("played.wav"));

    FifoReader recorded(fifo);
    ToolRun record = Run({"record", fifo, "--seconds", "1"});
    bytes = recorded.Finish();
    EXPECT_EQ(record.status, 0) << record.err;
    EXPECT_EQ(FileType(fifo), S_IFIFO);
    ExpectStreamedWav(bytes, Scratch("recorded.wav"));
    Pcm pcm;
    std::string error;
    ASSERT_TRUE(ReadWav(Scratch("recorded.wav"), &pcm, &error)) << error;
    EXPECT_EQ(pcm.Frames(), 48000u);
}

// /dev/stdout into a pipe, spelled through /proc so that no /dev path is named.
TEST_F(OutputTarget, StandardOutputAsAPipeIsStreamedInto) {
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    ProgramRun run = RunProgram(
        {"-q", "play", input, "--out", "/proc/self/fd/1", "--state", State()}, Scratch(""));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ExpectStreamedWav(run.out, Scratch("piped.wav"));
    ExpectReceivedTheFile(input, Scratch("piped.wav"));
}

TEST_F(OutputTarget, CharacterDeviceIsWrittenInPlace) {
    std::string device = Scratch("null");
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a character device here (not root)";
    }
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"play", input, "--out", device},
          std::vector<std::string>{"record", device, "--seconds", "1"}}) {
        SCOPED_TRACE(args[0]);
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FileType(device), S_IFCHR) << "the device node was replaced";
    }
    EXPECT_EQ(Names(Scratch("")), (std::vector<std::string>{"null", "song.wav", "state"}));
}

// fs.protected_symlinks: nobody follows another user's link in a shared sticky folder
// (root neither), so the program, which lets the kernel follow links, writes nothing.
TEST_F(OutputTarget, LinkInASharedStickyFolderIsFollowedOnlyAsTheKernelAllows) {
    std::string setting = Contents("/proc/sys/fs/protected_symlinks");
    if (::geteuid() != 0 || setting.rfind("1", 0) != 0) {
        GTEST_SKIP() << "needs root and fs.protected_symlinks = 1";
    }
    std::string shared = Scratch("shared");
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::string target = Scratch("target.wav");
    WriteWavFile(target, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
    std::string before = Contents(target);
    std::string link = shared + "/link.wav";
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    ToolRun run = Run({"play", input, "--out", link});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "headset-sim: play: cannot write " + link + " (Permission denied)\n");
    EXPECT_EQ(Contents(target), before);
    EXPECT_EQ(Names(shared), std::vector<std::string>{"link.wav"});
}

TEST_F(OutputTarget, ReplacedFileKeepsItsModeAndANewOneTakesTheUmask) {
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    std::string old = Scratch("old.wav");
    WriteWavFile(old, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
    ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
    ToolRun replaced = Run({"play", input, "--out", old});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    ExpectReceivedTheFile(input, old);
    EXPECT_EQ(Permissions(old), 0604u);

    mode_t mask = ::umask(0);
    ::umask(mask);
    ToolRun made = Run({"record", Scratch("new.wav"), "--seconds", "1"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(Permissions(Scratch("new.wav")), 0666u & ~mask);
}

// A write that fails (a file size limit stands in for a full disk) discards what was
// written: an old file of the name stays as it was and the line says so, a new name
// stays free, and no temporary file is left.
TEST_F(OutputTarget, WriteErrorKeepsTheOldFileAndSaysSo) {
    struct Case {
        const char* name;
        bool play; // else record
        bool old;  // a file has the name before the run
    };
    const Case cases[] = {
        {"play over a file", true, true},
        {"record over a file", false, true},
        {"play to a new name", true, false},
    };
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 2));
    std::string out = Scratch("out.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        if (c.old) {
            WriteWavFile(out, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
        }
        std::string before = Contents(out);
        std::vector<std::string> args =
            c.play ? std::vector<std::string>{"play", input, "--out", out}
                   : std::vector<std::string>{"record", out, "--seconds", "2"};
        args.insert(args.end(), {"--state", State()});
        ProgramSetup setup;
        setup.fileSizeLimit = 64 * 1024;
        ProgramRun run = RunProgram(args, Scratch(""), setup);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        // Progress lines may come before the failure's line.
        std::string line = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
        std::string start = std::string("headset-sim: ") + (c.play ? "play" : "record") +
                            ": cannot write " + out + " (";
        EXPECT_EQ(line.rfind(start, 0), 0u) << run.err;
        std::string kept = "; the old file is kept as it was\n";
        EXPECT_EQ(line.size() > kept.size() &&
                      line.compare(line.size() - kept.size(), kept.size(), kept) == 0,
                  c.old)
            << run.err;
        EXPECT_EQ(std::filesystem::exists(out), c.old);
        EXPECT_EQ(Contents(out), before) << "the old file is neither replaced nor cut";
        std::vector<std::string> expected = {"song.wav", "state"};
        if (c.old) {
            expected.insert(expected.begin() + 0, "out.wav");
        }
        EXPECT_EQ(Names(Scratch("")), expected);
    }
}

// A device that takes no write (the disk full): the line gives the system's reason
// in plain words, as for any other output, not libsndfile's wording of it.
TEST_F(OutputTarget, FullDeviceGivesThePlainReason) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    ToolRun run = Run({"record", "/dev/full", "--seconds", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "headset-sim: record: cannot write /dev/full (No space left on device)\n");
}

TEST_F(OutputTarget, KilledRunLeavesNoTemporaryFile) {
    std::string out = Scratch("mic.wav");
    WriteWavFile(out, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
    std::string before = Contents(out);
    ProgramRun run = RunProgramAndSignal({"record", out, "--seconds", "3600", "--state", State()},
                                         Scratch(""), "recording 10.0 / 3600.0 s", SIGKILL);
    EXPECT_EQ(run.killedBy, SIGKILL) << run.err;
    EXPECT_EQ(Contents(out), before);
    EXPECT_EQ(Names(Scratch("")), (std::vector<std::string>{"mic.wav", "state"}));
}

} // namespace
} // namespace headset_sim_test
