// The hold of HostInterleave.h. Its state is plain relaxed atomics and thread-local
// marks, so that ThreadSanitizer sees no order between the held thread and the
// completion it waits for.
#include "Interleave.h"
#include "host/HostClock.h"
#include "host/HostInterleave.h"

#include <wdm.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace host::interleave {
namespace {

std::atomic<bool> g_armed{false};
// Moves on at each Disarm: a hold taken before it, on a thread that has released no mutex
// since, is dropped.
std::atomic<uint64_t> g_generation{0};
std::atomic<uint64_t> g_completions{0};
std::atomic<int> g_completedHolds{0};

// The thread that took the hold, and the completions the bus had made by then.
thread_local bool t_held = false;
thread_local uint64_t t_generation = 0;
thread_local uint64_t t_completionsBefore = 0;

// A bus that completes nothing for this long is broken: the hold lets go, and the test
// sees no completion inside it.
constexpr std::chrono::seconds kLongestHold{10};

} // namespace

void HoldNextStarterForACompletion() {
    g_armed.store(true, std::memory_order_relaxed);
}

void Disarm() {
    g_armed.store(false, std::memory_order_relaxed);
    g_generation.fetch_add(1, std::memory_order_relaxed);
}

int CompletedHolds() {
    return g_completedHolds.load(std::memory_order_relaxed);
}

void NoteIsochronousSubmitted() {
    if (!g_armed.load(std::memory_order_relaxed) ||
        !g_armed.exchange(false, std::memory_order_relaxed)) {
        return;
    }
    if (Clock::Mode() == ClockMode::Real) {
        t_held = true;
        t_generation = g_generation.load(std::memory_order_relaxed);
        t_completionsBefore = g_completions.load(std::memory_order_relaxed);
    }
}

void NoteIsochronousCompleted() {
    g_completions.fetch_add(1, std::memory_order_relaxed);
}

void AfterMutexRelease() {
    if (!t_held || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return;
    }
    t_held = false;
    if (t_generation != g_generation.load(std::memory_order_relaxed) ||
        Clock::Mode() != ClockMode::Real) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLongestHold;
    while (g_completions.load(std::memory_order_relaxed) == t_completionsBefore) {
        if (std::chrono::steady_clock::now() > deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    g_completedHolds.fetch_add(1, std::memory_order_relaxed);
}

} // namespace host::interleave
