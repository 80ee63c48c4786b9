// The libFuzzer entry points shared by every fuzz target. A broken kernel rule
// or a pool overrun is only recorded by the host, never fatal by itself, so
// each input is checked here and a failure aborts the run with the input saved.
#include "FuzzTarget.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostVerifier.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// Pool allocated after this is charged to the running input.
uint64_t g_inputMark = 0;
} // namespace

void FuzzKeepAllocatedPool() {
    g_inputMark = host::Pool::Mark();
}

// AddressSanitizer hands memory that comes back from its quarantine to the system every
// few seconds by default, and every allocation after that faults its pages in again: for
// targets that open and close streams (a megabyte of buffers each time) that took half
// the time. Memory stays mapped instead; detection is the same. Nor does it fill the
// first 4 KB of every allocation with a pattern: the driver's memory comes from the host
// pool, which fills it with its own fresh and freed patterns, so the fill only marked
// host and device-model memory, at a fifth of a streaming target's time. ASAN_OPTIONS
// still overrides both.
extern "C" const char* __asan_default_options() {
    return "allocator_release_to_os_interval_ms=-1:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host::Clock::SetMode(host::ClockMode::Virtual);
    return 0;
}

// Runs one input and aborts when the verifier reported anything during it or
// when it left pool allocated. The verifier has already printed its reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FuzzPrepare != nullptr) {
        FuzzPrepare();
    }
    g_inputMark = host::Pool::Mark();
    FuzzOneInput(data, size);

    bool failed = false;
    for (const auto& failure : host::Verifier::TakeFailures()) {
        std::fprintf(stderr, "fuzz: verifier: %s: %s\n", failure.check.c_str(),
                     failure.message.c_str());
        failed = true;
    }
    std::string leaks = host::Pool::LeakReport(g_inputMark);
    if (!leaks.empty()) {
        std::fprintf(stderr, "fuzz: pool leaked by this input:\n%s\n", leaks.c_str());
        failed = true;
    }
    if (failed) {
        std::abort();
    }
    // The driver's messages would pile up over millions of inputs.
    host::DebugLog::Clear();
    return 0;
}
