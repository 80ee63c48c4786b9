// The virtual clock: exact, ordered and quiet when Advance returns.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A negative due time is relative in the kernel's timer convention; host::Milliseconds gives the
// clock's units, so RelativeMs(30) is thirty milliseconds from now.
LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER due;
    due.QuadPart = -host::Milliseconds(ms);
    return due;
}

// Records, for each firing of its timer, the virtual time and the IRQL the DPC ran at, and appends
// its id to a shared list when one is given.
struct TimerProbe {
    KTIMER timer;
    KDPC dpc;
    std::vector<int64_t> firedAt;
    std::vector<int>* order = nullptr;
    int id = 0;
    KIRQL irql = PASSIVE_LEVEL;

    // The context is the probe itself, bound by the constructor's KeInitializeDpc.
    static void NTAPI Fire(PKDPC, PVOID context, PVOID, PVOID) {
        auto* probe = static_cast<TimerProbe*>(context);
        probe->irql = KeGetCurrentIrql();
        probe->firedAt.push_back(host::Clock::Now());
        if (probe->order) {
            probe->order->push_back(probe->id);
        }
    }

    TimerProbe() {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Fire, this);
    }
    // Cancelling on destruction keeps a still-set timer from queueing a DPC into a probe that has
    // left the stack.
    ~TimerProbe() { KeCancelTimer(&timer); }
};

TEST(VirtualTime, StandsStillWhileTheTestRuns) {
    int64_t before = host::Clock::Now();
    // Real time spent spinning must not move the virtual clock.
    volatile int spin = 0;
    for (int i = 0; i < 1000000; ++i) {
        spin = spin + 1;
    }
    EXPECT_EQ(host::Clock::Now(), before);
}

TEST(VirtualTime, PeriodicTimerFiresExactlyFourTimesInTwentySeconds) {
    TimerProbe probe;
    int64_t start = host::Clock::Now();
    // Due 5000 ms from now, then every 5000 ms: over 20 seconds it fires at 5, 10, 15 and 20
    // seconds, the last exactly at the advance's end, giving the four firings checked below.
    KeSetTimerEx(&probe.timer, RelativeMs(5000), 5000, &probe.dpc);
    host::Clock::Advance(host::Seconds(20));

    ASSERT_EQ(probe.firedAt.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(probe.firedAt[i] - start, host::Seconds(5) * static_cast<int64_t>(i + 1));
    }
    // irql holds the IRQL of the last firing, since each one overwrites it.
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL) << "DPCs run at DISPATCH_LEVEL";
    EXPECT_EQ(host::Clock::Now() - start, host::Seconds(20));
}

TEST(VirtualTime, TwoTimersFireInDeadlineOrderWhateverTheOrderTheyWereSet) {
    std::vector<int> order;
    TimerProbe late, early, middle;
    late.order = early.order = middle.order = &order;
    late.id = 3;
    early.id = 1;
    middle.id = 2;
    // Set latest first, so the expected order 1, 2, 3 can come only from the deadlines; advancing
    // to 30 ms reaches the last deadline exactly.
    KeSetTimer(&late.timer, RelativeMs(30), &late.dpc);
    KeSetTimer(&early.timer, RelativeMs(10), &early.dpc);
    KeSetTimer(&middle.timer, RelativeMs(20), &middle.dpc);
    host::Clock::AdvanceMs(30);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualTime, CancelledTimerNeverFires) {
    TimerProbe probe;
    KeSetTimer(&probe.timer, RelativeMs(10), &probe.dpc);
    // TRUE because the timer was still set when cancelled.
    EXPECT_TRUE(KeCancelTimer(&probe.timer));
    host::Clock::AdvanceMs(50);
    EXPECT_TRUE(probe.firedAt.empty());
    EXPECT_FALSE(KeCancelTimer(&probe.timer)) << "a cancelled timer is no longer set";
}

TEST(VirtualTime, WaitWithTimeoutWakesWhenAndOnlyWhenTheClockPassesIt) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    int64_t start = host::Clock::Now();
    LARGE_INTEGER timeout = RelativeMs(100);
    // No one advances the clock here; the blocked wait itself moves virtual time to its deadline
    // and returns STATUS_TIMEOUT, so exactly 100 ms pass.
    NTSTATUS status = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
    EXPECT_EQ(status, STATUS_TIMEOUT);
    EXPECT_EQ(host::Clock::Now() - start, host::Milliseconds(100));
}

TEST(VirtualTime, WaitEndsAtTheEventNotAtTheTimeout) {
    // A timer's DPC sets the event at 40 ms; the 100 ms wait ends then, with success.
    struct Setter {
        KEVENT event;
        KTIMER timer;
        KDPC dpc;
        static void NTAPI Fire(PKDPC, PVOID context, PVOID, PVOID) {
            KeSetEvent(&static_cast<Setter*>(context)->event, IO_NO_INCREMENT, FALSE);
        }
    } setter;
    KeInitializeEvent(&setter.event, NotificationEvent, FALSE);
    KeInitializeTimer(&setter.timer);
    KeInitializeDpc(&setter.dpc, Setter::Fire, &setter);
    int64_t start = host::Clock::Now();
    KeSetTimer(&setter.timer, RelativeMs(40), &setter.dpc);
    LARGE_INTEGER timeout = RelativeMs(100);
    EXPECT_EQ(KeWaitForSingleObject(&setter.event, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    EXPECT_EQ(host::Clock::Now() - start, host::Milliseconds(40));
    // Ensures the DPC has finished before setter, which it points into, leaves the stack.
    KeFlushQueuedDpcs();
}

TEST(VirtualTime, DelayExecutionSleepsExactlyItsInterval) {
    int64_t start = host::Clock::Now();
    LARGE_INTEGER interval = RelativeMs(250);
    // A delay moves the clock by exactly its interval, 250 ms here.
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(host::Clock::Now() - start, host::Milliseconds(250));
}

TEST(VirtualTime, AdvanceReturnsOnlyWhenOtherThreadsAreQuiet) {
    // A worker wakes every 10 ms for 5 rounds and counts; when Advance(100 ms)
    // returns, all its rounds are done and it is blocked again.
    volatile LONG rounds = 0;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Each of the five rounds sleeps 10 ms of virtual time, 50 ms in all, well inside the 100 ms
    // advance.
    host::HostThread worker([&] {
        for (int i = 0; i < 5; ++i) {
            LARGE_INTEGER interval = RelativeMs(10);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            InterlockedIncrement(const_cast<LONG*>(&rounds));
        }
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    // AdvanceMs returns only after the worker has finished every round due by then and gone quiet,
    // so the counts below need no waiting.
    host::Clock::AdvanceMs(100);
    EXPECT_EQ(rounds, 5);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    worker.Join();
}

TEST(VirtualTime, AdvanceRunsQueuedDpcsWithoutMovingTheClock) {
    struct Counter {
        KDPC dpc;
        int runs = 0;
        static void NTAPI Run(PKDPC, PVOID context, PVOID, PVOID) {
            ++static_cast<Counter*>(context)->runs;
        }
    } counter;
    KeInitializeDpc(&counter.dpc, Counter::Run, &counter);
    int64_t start = host::Clock::Now();
    EXPECT_TRUE(KeInsertQueueDpc(&counter.dpc, nullptr, nullptr));
    // RunUntilQuiet drains the queued DPC without moving the clock; a queued DPC needs no deadline
    // to run.
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(counter.runs, 1);
    EXPECT_EQ(host::Clock::Now(), start);
}

// A DPC that waits breaks a kernel rule, which the verifier reports; run on the thread
// advancing the clock, its wait must not take that thread's own: the advance still ends
// at its target, whether a periodic timer keeps time moving meanwhile or nothing does.
TEST(VirtualTime, ADpcThatWaitsWhileRunOnTheAdvancingThreadLeavesTheAdvanceItsTarget) {
    // Its DPC waits 2 ms on an event nothing sets, a wait at DISPATCH_LEVEL that the verifier
    // reports, and records which thread it ran on and when the wait ended.
    struct WaitingDpc {
        KTIMER timer;
        KDPC dpc;
        KEVENT never;
        PKTHREAD ranOn = nullptr;
        int64_t waitEnded = 0;
        static void NTAPI Run(PKDPC, PVOID context, PVOID, PVOID) {
            auto* self = static_cast<WaitingDpc*>(context);
            self->ranOn = KeGetCurrentThread();
            LARGE_INTEGER timeout = RelativeMs(2);
            KeWaitForSingleObject(&self->never, Executive, KernelMode, FALSE, &timeout);
            self->waitEnded = host::Clock::Now();
        }
    };
    struct Case {
        const char* name;
        bool periodicTimer;
    };
    // The periodic timer first: once the advance has lost its target, it never ends.
    for (const Case& c : {Case{"with a 1 ms periodic timer", true}, Case{"alone", false}}) {
        SCOPED_TRACE(c.name);
        WaitingDpc waiting;
        KeInitializeTimer(&waiting.timer);
        KeInitializeDpc(&waiting.dpc, WaitingDpc::Run, &waiting);
        KeInitializeEvent(&waiting.never, NotificationEvent, FALSE);
        KTIMER periodic;
        KeInitializeTimer(&periodic);
        const int64_t start = host::Clock::Now();
        if (c.periodicTimer) {
            // A periodic timer with no DPC, due every 1 ms, keeps deadlines falling throughout the
            // advance.
            KeSetTimerEx(&periodic, RelativeMs(1), 1, nullptr);
        }
        // The waiting DPC fires at 1 ms and its 2 ms wait ends at 3 ms, the value checked below.
        KeSetTimer(&waiting.timer, RelativeMs(1), &waiting.dpc);
        {
            host::VerifierCapture capture;
            host::Clock::AdvanceMs(20);
            EXPECT_EQ(host::Clock::Now() - start, host::Milliseconds(20));
            EXPECT_EQ(waiting.ranOn, KeGetCurrentThread()) << "the DPC ran on another thread";
            EXPECT_EQ(waiting.waitEnded - start, host::Milliseconds(3));
            // Exactly one failure: the wait inside the DPC, reported as a wait at DISPATCH_LEVEL
            // and naming KeWaitForSingleObject.
            ASSERT_EQ(capture.Failures().size(), 1u) << capture.Describe();
            EXPECT_EQ(capture.Failures()[0].check, host::check::kWaitAtDispatch);
            EXPECT_NE(capture.Failures()[0].message.find("KeWaitForSingleObject"),
                      std::string::npos)
                << capture.Describe();
        }
        // periodic lives on the stack of this iteration, so it is cancelled before the loop moves
        // on.
        KeCancelTimer(&periodic);
    }
}

TEST(VirtualTime, PerformanceCounterAndSystemTimeFollowTheClock) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
    LARGE_INTEGER systemBefore;
    KeQuerySystemTime(&systemBefore);
    host::Clock::AdvanceMs(1500);
    LARGE_INTEGER after = KeQueryPerformanceCounter(nullptr);
    LARGE_INTEGER systemAfter;
    KeQuerySystemTime(&systemAfter);
    // A 10 MHz counter ticks 15,000,000 times in 1500 ms, which is frequency * 3 / 2; system time
    // moves by the same 1500 ms in the clock's units.
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(after.QuadPart - before.QuadPart, frequency.QuadPart * 3 / 2);
    EXPECT_EQ(systemAfter.QuadPart - systemBefore.QuadPart, host::Milliseconds(1500));
}

TEST(VirtualTime, AbsoluteTimeoutUsesSystemTime) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER deadline;
    KeQuerySystemTime(&deadline);
    // A positive timeout is an absolute system time; set 30 ms past the current system time, the
    // wait times out after exactly 30 ms of virtual time.
    deadline.QuadPart += host::Milliseconds(30);
    int64_t start = host::Clock::Now();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline),
              STATUS_TIMEOUT);
    EXPECT_EQ(host::Clock::Now() - start, host::Milliseconds(30));
}

} // namespace
