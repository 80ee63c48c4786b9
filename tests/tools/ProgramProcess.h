// The built headset-sim run as a separate process, as a user runs it from a shell: its
// exit status, its output, and signals sent to it while it works.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace headset_sim_test {

struct ProgramRun {
    int status = -1;  // the exit status, or -1 when a signal ended it
    int killedBy = 0; // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Runs the program with `args` in `folder` (also its HOME) and waits for its end.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& folder);

// What the program's process meets beyond its arguments.
struct ProgramSetup {
    // Bytes a file may grow to (RLIMIT_FSIZE), with SIGXFSZ ignored: a write past it
    // fails as on a full disk. -1 for no limit.
    long long fileSizeLimit = -1;
    // Its stdout (instead of a pipe read into ProgramRun::out), and SIGPIPE ignored
    // as a shell may leave it, so a write to a closed pipe fails instead of ending it.
    int stdoutFd = -1;
    // SIGPIPE left at its default action, as an ordinary shell leaves it.
    bool defaultSigpipe = false;
    // Run as this user and group (root only); -1 for the test's own.
    int userId = -1;
    int groupId = -1;
};
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& folder,
                      const ProgramSetup& setup);

// The same, but once the program's stderr holds `cue` sends it `signal` (once), as a
// user's Ctrl-C or a service manager's stop would. When the program ends before the
// cue, nothing is sent.
ProgramRun RunProgramAndSignal(const std::vector<std::string>& args, const std::string& folder,
                               const std::string& cue, int signal);

// The same, but sends `signal` once `ready` holds for what the program printed so far
// (checked as output comes and at least every 20 ms). A program that is still running 30 s
// after the signal, or that is never ready within 40 s, is killed with SIGKILL, so one
// that ignores the signal fails the test (killedBy) instead of hanging it.
ProgramRun RunProgramAndSignalWhen(const std::vector<std::string>& args, const std::string& folder,
                                   const std::function<bool(const ProgramRun&)>& ready, int signal,
                                   const ProgramSetup& setup = {});

} // namespace headset_sim_test
