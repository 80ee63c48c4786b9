// The handler records the signal and wakes a poll through a pipe; the stream's loop
// looks at it between steps.
#include "StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace headset_sim {

namespace {

volatile std::sig_atomic_t g_raised = 0;
int g_wake[2] = {-1, -1};
struct sigaction g_previousInt;
struct sigaction g_previousTerm;

extern "C" void OnStopSignal(int signal) {
    g_raised = signal;
    if (g_wake[1] >= 0) {
        int saved = errno;
        char byte = 1;
        (void)::write(g_wake[1], &byte, 1);
        errno = saved;
    }
}

} // namespace

StopSignals::StopSignals() {
    g_raised = 0;
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake[0] = g_wake[1] = -1;
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The host's threads wait in system calls: they go on waiting after the handler.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &g_previousInt);
    sigaction(SIGTERM, &action, &g_previousTerm);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &g_previousInt, nullptr);
    sigaction(SIGTERM, &g_previousTerm, nullptr);
    g_raised = 0;
    for (int& fd : g_wake) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

int StopSignals::Raised() {
    return g_raised;
}

const char* StopSignals::Name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

int StopSignals::ExitStatus(int signal) {
    return 128 + signal;
}

int StopSignals::ExitStatusOr(int status) {
    return g_raised != 0 ? ExitStatus(g_raised) : status;
}

int StopSignals::WakeFd() {
    return g_wake[0];
}

} // namespace headset_sim
