// The one clock behind the performance counter, system and interrupt time,
// timers and wait time-outs. Host-only: tests, the bench and the tool use it.
#pragma once
#include <cstdint>

struct _DRIVER_OBJECT;

namespace host {

// Clock units are the kernel's: 100 ns.
constexpr int64_t kTicksPerMicrosecond = 10;
constexpr int64_t kTicksPerMillisecond = 10'000;
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t Milliseconds(int64_t ms) {
    return ms * kTicksPerMillisecond;
}
constexpr int64_t Seconds(int64_t s) {
    return s * kTicksPerSecond;
}

enum class ClockMode {
    Virtual, // moves only when every host-managed thread is blocked
    Real,    // follows the wall clock
};

class Clock {
public:
    // Chooses the mode. Set timers and waits with a deadline keep their instants on the
    // one clock: in real time they come due as the wall clock reaches them.
    static void SetMode(ClockMode mode);
    static ClockMode Mode();

    // Interrupt time in 100 ns units since the host started.
    static int64_t Now();

    // Blocks the calling thread until the clock has reached Now() + duration and
    // every other host-managed thread is blocked with nothing due: timers fire,
    // time-outs expire and DPCs run in time order on the way.
    static void Advance(int64_t duration);
    static void AdvanceMs(int64_t ms) { Advance(Milliseconds(ms)); }

    // Lets every runnable thread, DPC and work item finish without moving the clock.
    static void RunUntilQuiet() { Advance(0); }

    // Outstanding ExSetTimerResolution requests (each set adds one, each release drops one).
    static int TimerResolutionRequests();
    // Those counted against one driver: made from its dispatch routines or work items
    // (null: made outside any driver's, as by a test calling driver code directly).
    // Negative when the driver released more than it requested there.
    static int TimerResolutionRequests(const ::_DRIVER_OBJECT* driver);

    // The performance counter's frequency (ticks per second).
    static constexpr int64_t kPerformanceFrequency = kTicksPerSecond;
};

} // namespace host
