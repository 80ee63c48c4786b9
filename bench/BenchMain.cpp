// The main of every benchmark program. Runs in virtual time, so a benchmark that
// streams ten seconds of audio measures the driver's work, not the wait; exits
// non-zero when a run broke a kernel rule or left pool allocated.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostVerifier.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Set up before the benchmark library's main runs and checked after it returns,
// so the programs keep the library's own main and command line.
class HostChecks {
public:
    HostChecks() {
        host::Clock::SetMode(host::ClockMode::Virtual);
        m_mark = host::Pool::Mark();
    }

    ~HostChecks() {
        bool failed = false;
        for (const auto& failure : host::Verifier::TakeFailures()) {
            std::fprintf(stderr, "bench: verifier: %s: %s\n", failure.check.c_str(),
                         failure.message.c_str());
            failed = true;
        }
        std::string leaks = host::Pool::LeakReport(m_mark);
        if (!leaks.empty()) {
            std::fprintf(stderr, "bench: pool leaked by the benchmarks:\n%s\n", leaks.c_str());
            failed = true;
        }
        if (failed) {
            std::_Exit(1);
        }
    }

private:
    uint64_t m_mark = 0;
};

HostChecks g_hostChecks;

} // namespace

BENCHMARK_MAIN();
