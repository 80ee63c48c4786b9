// Ctrl-C (SIGINT) and a service manager's stop (SIGTERM) while a command streams: instead
// of ending the program, they end the stream, so the command keeps what it received and
// exits with kExitStopped. Host code.
#pragma once

namespace headset_sim {

class StopSignals {
public:
    // Catches SIGINT and SIGTERM until destroyed; the previous handlers come back then.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signal caught since the catching began, or 0.
    static int Raised();
    // "SIGINT" or "SIGTERM".
    static const char* Name(int signal);
};

} // namespace headset_sim
