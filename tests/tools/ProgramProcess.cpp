// Runs the built program through fork and exec, reading its stdout and stderr as they
// come so that neither pipe fills and a cue on stderr is seen while it runs.
#include "ProgramProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>

namespace headset_sim_test {

namespace {

// Reads what a pipe holds into `text`; false once the pipe is closed.
bool Drain(int fd, std::string& text) {
    // One read of up to 4096 bytes per call; a pipe holding more stays readable, so the next poll
    // round reports it again and the rest is read then.
    std::array<char, 4096> buffer;
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
        text.append(buffer.data(), size_t(got));
        return true;
    }
    // A read of 0 bytes means every write end is closed, so false ends that pipe's reading; an
    // interrupted read keeps the pipe open for the next round, and any other error is taken as
    // closed.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

using Ready = std::function<bool(const ProgramRun&)>;

// Shared body of every RunProgram variant: with no `ready` nothing is ever sent and poll waits
// without a timeout; with one, output and timers are checked at least every 20 ms.
ProgramRun Spawn(const std::vector<std::string>& args, const std::string& folder,
                 const Ready& ready, int signal, const ProgramSetup& setup = {}) {
    ProgramRun run;
    int out[2];
    int err[2];
    // Close-on-exec keeps the parent's ends of both pipes out of the program; the dup2 copies made
    // in the child do not carry the flag, so its stdout and stderr survive exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        run.err = "cannot make pipes";
        return run;
    }
    std::vector<std::string> words = {HEADSET_SIM_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv and envp point into the strings of `words` and `environment`, which therefore must
    // outlive execve; they live in this frame until the child has exec'd.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Between fork and exec only async-signal-safe calls: the environment is made here.
    std::vector<std::string> environment = {"HOME=" + folder};
    // Every variable but HOME is passed on, and HOME is set to `folder`.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string(*variable).rfind("HOME=", 0) != 0) {
            environment.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(setup.stdoutFd >= 0 ? setup.stdoutFd : out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Used for SIGPIPE when stdout is a caller's descriptor, and for SIGXFSZ under a file size
        // limit.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        if (setup.stdoutFd >= 0) {
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
        // Applied after the stdoutFd case, so with both set SIGPIPE ends at its default action.
        if (setup.defaultSigpipe) {
            struct sigaction fallback = {};
            fallback.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &fallback, nullptr);
        }
        // Groups are dropped and set before setuid, since after giving up root the process could
        // no longer change them; any failure exits 127, which the parent reports as the status.
        if (setup.groupId >= 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(setup.groupId)) != 0)) {
            ::_exit(127);
        }
        if (setup.userId >= 0 && ::setuid(uid_t(setup.userId)) != 0) {
            ::_exit(127);
        }
        if (setup.fileSizeLimit >= 0) {
            // Soft and hard limit alike; with SIGXFSZ ignored a write past it fails instead of
            // ending the program.
            rlimit limit = {rlim_t(setup.fileSizeLimit), rlim_t(setup.fileSizeLimit)};
            ::sigaction(SIGXFSZ, &ignore, nullptr);
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(127);
            }
        }
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Each pipe reaches end of file only because the parent closed its own write ends above; until
    // then these stay true and the loop keeps reading.
    bool outOpen = true;
    bool errOpen = true;
    // With no `ready`, the run counts as already signalled, so neither a signal nor the SIGKILL
    // timer ever applies.
    bool signalled = !ready;
    bool killed = false;
    auto started = std::chrono::steady_clock::now();
    auto signalledAt = started;
    while (outOpen || errOpen) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        if (::poll(fds, 2, ready ? 20 : -1) < 0 && errno != EINTR) {
            break;
        }
        // POLLHUP alone is also drained, so a closed pipe reads 0 bytes and is marked closed
        // instead of being polled forever.
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            outOpen = Drain(out[0], run.out);
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            errOpen = Drain(err[0], run.err);
        }
        if (!signalled && ready(run)) {
            signalled = true;
            signalledAt = std::chrono::steady_clock::now();
            ::kill(pid, signal);
        }
        auto now = std::chrono::steady_clock::now();
        // For example, a program ready after 5 s that ignores the signal gets SIGKILL at about 35
        // s; one never ready gets it after 40 s.
        if (ready && !killed &&
            (signalled ? now - signalledAt > std::chrono::seconds(30)
                       : now - started > std::chrono::seconds(40))) {
            killed = true;
            ::kill(pid, SIGKILL);
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    int wstatus = 0;
    // Reaps the child, retrying only when the wait is interrupted.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A signal death leaves status at its default of -1 and records the signal in killedBy.
    if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        run.killedBy = WTERMSIG(wstatus);
    }
    return run;
}

} // namespace

ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& folder) {
    return Spawn(args, folder, nullptr, 0);
}

ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& folder,
                      const ProgramSetup& setup) {
    return Spawn(args, folder, nullptr, 0, setup);
}

ProgramRun RunProgramAndSignal(const std::vector<std::string>& args, const std::string& folder,
                               const std::string& cue, int signal) {
    return Spawn(
        args, folder,
        [cue](const ProgramRun& run) { return run.err.find(cue) != std::string::npos; }, signal);
}

ProgramRun RunProgramAndSignalWhen(const std::vector<std::string>& args, const std::string& folder,
                                   const Ready& ready, int signal, const ProgramSetup& setup) {
    return Spawn(args, folder, ready, signal, setup);
}

} // namespace headset_sim_test
