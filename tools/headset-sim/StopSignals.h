// Ctrl-C (SIGINT) and a service manager's stop (SIGTERM) while a command streams: instead
// of ending the program, they end the stream, so the command keeps what it received and
// exits with ExitStatus(). A wait on an output (a FIFO without a reader, a full pipe)
// ends at once too, through WakeFd(). Host code.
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
    // What a shell reports for a command the signal ended: 130 for SIGINT, 143 for
    // SIGTERM.
    static int ExitStatus(int signal);
    // ExitStatus of the signal caught, or `status` when none was.
    static int ExitStatusOr(int status);
    // Readable once a signal was caught, for poll; -1 while none is being caught.
    static int WakeFd();
};

} // namespace headset_sim
