// headset-sim's main: the command line to the library, the exit status back.
#include "HeadsetSim.h"

#include "kernel/host/HostClock.h"

#include <csignal>
#include <unistd.h>

#include <iostream>

int main(int argc, char** argv) {
    host::Clock::SetMode(host::ClockMode::Virtual);
    // A reader that went away (a closed pipe) fails the write, which the command reports
    // in one line and exit 1, instead of ending the program without a word.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return headset_sim::Run(args, std::cout, std::cerr, ::isatty(STDERR_FILENO) != 0);
}
