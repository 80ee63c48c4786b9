// The handler only records the signal; the stream's loop looks at it between steps.
#include "StopSignals.h"

#include <csignal>

namespace headset_sim {

namespace {

volatile std::sig_atomic_t g_raised = 0;
struct sigaction g_previousInt;
struct sigaction g_previousTerm;

extern "C" void OnStopSignal(int signal) {
    g_raised = signal;
}

} // namespace

StopSignals::StopSignals() {
    g_raised = 0;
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
}

int StopSignals::Raised() {
    return g_raised;
}

const char* StopSignals::Name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

} // namespace headset_sim
