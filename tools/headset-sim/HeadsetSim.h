// headset-sim: runs the driver against a simulated headset from the command line. The
// program's main hands its arguments to Run; tests and the benchmark call it in-process.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace headset_sim {

// Runs one command line (the arguments after the program name) and returns the exit
// status: 0 on success, 1 when the command failed, 2 for a command line it cannot take.
// Results go to `out`; failures (one line), progress and the driver's messages to `err`.
// Results that cannot be written to `out` (checked when it is flushed at the end) fail
// the line with status 1. `interactive`: `err` is a terminal, so progress may redraw
// one line.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        bool interactive = false);

} // namespace headset_sim
