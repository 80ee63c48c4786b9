// Where the program's WAV output goes: a FIFO, a pipe or a device is written in place
// and stays what it is; a regular file is replaced only by a whole file with its mode,
// never by a partial one (a write error keeps the old file), and a run killed half-way
// leaves no temporary file. Nodes are made in the test's scratch folder, never in /dev.
#include "ProgramProcess.h"
#include "ToolTestSupport.h"

#include <sndfile.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

mode_t FileType(const std::string& path) {
    struct stat status = {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

mode_t Permissions(const std::string& path) {
    struct stat status = {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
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
    EXPECT_EQ(FolderNames(Scratch("")), (std::vector<std::string>{"null", "song.wav", "state"}));
}

// fs.protected_symlinks: nobody follows another user's link in a shared sticky folder
// (root neither), so the program, which lets the kernel follow links, writes nothing.
TEST_F(OutputTarget, LinkInASharedStickyFolderIsFollowedOnlyAsTheKernelAllows) {
    std::string setting = FileText("/proc/sys/fs/protected_symlinks");
    if (::geteuid() != 0 || setting.rfind("1", 0) != 0) {
        GTEST_SKIP() << "needs root and fs.protected_symlinks = 1";
    }
    std::string shared = Scratch("shared");
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    std::string target = Scratch("target.wav");
    WriteWavFile(target, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
    std::string before = FileText(target);
    std::string link = shared + "/link.wav";
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    ToolRun run = Run({"play", input, "--out", link});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "headset-sim: play: cannot write " + link + " (Permission denied)\n");
    EXPECT_EQ(FileText(target), before);
    EXPECT_EQ(FolderNames(shared), std::vector<std::string>{"link.wav"});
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
        std::string before = FileText(out);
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
        EXPECT_EQ(FileText(out), before) << "the old file is neither replaced nor cut";
        std::vector<std::string> expected = {"song.wav", "state"};
        if (c.old) {
            expected.insert(expected.begin() + 0, "out.wav");
        }
        EXPECT_EQ(FolderNames(Scratch("")), expected);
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
    std::string before = FileText(out);
    ProgramRun run = RunProgramAndSignal({"record", out, "--seconds", "3600", "--state", State()},
                                         Scratch(""), "recording 10.0 / 3600.0 s", SIGKILL);
    EXPECT_EQ(run.killedBy, SIGKILL) << run.err;
    EXPECT_EQ(FileText(out), before);
    EXPECT_EQ(FolderNames(Scratch("")), (std::vector<std::string>{"mic.wav", "state"}));
}

// An empty name is a usage error: nothing is written anywhere and nothing is called done.
TEST_F(OutputTarget, EmptyNameIsAUsageError) {
    std::string input = Scratch("song.wav");
    WriteWavFile(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, Sweep(2, 48000, 0.5));
    const std::vector<std::string> cases[] = {
        {"record", "", "--seconds", "0.2"},
        {"play", input, "--out", ""},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args[0]);
        ToolRun run = Run(args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("empty"), std::string::npos) << run.err;
        EXPECT_EQ(FolderNames(Scratch("")), (std::vector<std::string>{"song.wav"}));
    }
}

// SIGINT and SIGTERM end a run that waits on its output, for a FIFO's reader or on a
// full pipe, with the signal's status, instead of the wait starting again.
TEST_F(OutputTarget, StopSignalEndsAWaitOnTheOutput) {
    struct Case {
        const char* name;
        bool play;   // else record
        bool reader; // a reader that opens the FIFO but never reads
        int signal;
        int status;
    };
    const Case cases[] = {
        {"record, no reader, SIGINT", false, false, SIGINT, 130},
        {"record, no reader, SIGTERM", false, false, SIGTERM, 143},
        {"play, no reader, SIGINT", true, false, SIGINT, 130},
        {"record, full pipe, SIGINT", false, true, SIGINT, 130},
    };
    std::string input = Scratch("song.wav");
    WriteLongTone(input, 120);
    std::string fifo = Scratch("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        std::vector<std::string> args =
            c.play ? std::vector<std::string>{"play", input, "--out", fifo}
                   : std::vector<std::string>{"record", fifo, "--seconds", "3600"};
        args.insert(args.end(), {"--state", State()});
        auto waiting = [&](const ProgramRun& sofar) {
            if (!c.reader) {
                return sofar.err.find("waiting for a reader of " + fifo) != std::string::npos;
            }
            // Past half full and never read: the writer waits now or at its next write.
            int held = 0;
            return ::ioctl(reader, FIONREAD, &held) == 0 &&
                   held >= ::fcntl(reader, F_GETPIPE_SZ) / 2;
        };
        ProgramRun run = RunProgramAndSignalWhen(args, Scratch(""), waiting, c.signal);
        if (reader >= 0) {
            ::close(reader);
        }
        EXPECT_EQ(run.killedBy, 0) << "the signal did not end the wait\n" << run.err;
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(LastLine(run.err).find(std::string("stopped by ") +
                                         (c.signal == SIGINT ? "SIGINT" : "SIGTERM")),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(FileType(fifo), S_IFIFO);
    }
}

// A link to nothing is followed to make its file only once the file is whole: a run
// killed half-way leaves the link dangling, not an empty file where it points.
TEST_F(OutputTarget, KilledRunThroughALinkToNothingMakesNoFile) {
    std::string link = Scratch("mic.wav");
    std::filesystem::create_symlink("made.wav", link);
    ProgramRun run = RunProgramAndSignal({"record", link, "--seconds", "3600", "--state", State()},
                                         Scratch(""), "recording 10.0 / 3600.0 s", SIGKILL);
    EXPECT_EQ(run.killedBy, SIGKILL) << run.err;
    EXPECT_EQ(FolderNames(Scratch("")), (std::vector<std::string>{"mic.wav", "state"}));

    ToolRun whole = Run({"record", link, "--seconds", "0.5"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(FileType(link), S_IFLNK);
    EXPECT_EQ(FileType(Scratch("made.wav")), S_IFREG);
}

// A folder that takes no new file is named as the cause, not the file, which the user
// may well be able to write.
TEST_F(OutputTarget, ReadOnlyFolderIsNamedAsTheCause) {
    ProgramSetup setup;
    if (::geteuid() == 0) {
        setup.userId = 65534; // root writes any folder: the run is nobody's
        setup.groupId = 65534;
    }
    ASSERT_EQ(::chmod(Scratch("").c_str(), 0755), 0);
    std::string folder = Scratch("ro");
    std::filesystem::create_directories(folder);
    std::string out = folder + "/mic.wav";
    WriteWavFile(out, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {0.5, 0.5});
    ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    std::string state = Scratch("state");
    std::filesystem::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0777), 0);
    std::string before = FileText(out);
    ProgramRun run =
        RunProgram({"record", out, "--seconds", "0.2", "--state", state}, Scratch(""), setup);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(LastLine(run.err).find("the folder " + folder + ": Permission denied"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(FileText(out), before);
    ::chmod(folder.c_str(), 0755);
}

} // namespace
} // namespace headset_sim_test
