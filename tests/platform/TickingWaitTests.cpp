// A wait that runs a tick once a period (the KS pump's): in virtual time the ticks run
// on the thread advancing the clock, at their instants, one at a time; the waiting
// thread's wait ends only between ticks; the DPCs a tick queues run, whether the tick
// lets them wait until it is over or blocks first.
#include "kernel/Scheduler.h"
#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

struct Tick {
    int64_t at;
    PKTHREAD thread;
};

// A host thread in WaitTicking on `stop` with a 10 ms period; `tick` decides whether
// the ticks go on. What the wait returned is in `result` once the thread is joined.
class TickingThread {
public:
    explicit TickingThread(std::function<bool(const std::vector<Tick>&)> more)
        : m_more(std::move(more)) {
        KeInitializeEvent(&stop, NotificationEvent, FALSE);
        m_start = host::Clock::Now();
        m_thread = std::make_unique<host::HostThread>([this] {
            self = KeGetCurrentThread();
            DISPATCHER_HEADER* objects[] = {&stop.Header};
            result = host::sched::WaitTicking(
                1, objects, WaitAny, host::Milliseconds(10),
                [this] {
                    ticks.push_back({host::Clock::Now() - m_start, KeGetCurrentThread()});
                    return m_more(ticks);
                },
                "a ticking wait");
        });
    }
    void Join() { m_thread->Join(); }

    KEVENT stop;
    PKTHREAD self = nullptr;
    std::vector<Tick> ticks;
    NTSTATUS result = STATUS_PENDING;

private:
    std::function<bool(const std::vector<Tick>&)> m_more;
    int64_t m_start;
    std::unique_ptr<host::HostThread> m_thread;
};

std::vector<int64_t> Instants(const std::vector<Tick>& ticks) {
    std::vector<int64_t> at;
    for (const Tick& tick : ticks) {
        at.push_back(tick.at / host::kTicksPerMillisecond);
    }
    return at;
}

TEST(TickingWait, TicksRunOnTheThreadAdvancingTheClockAtEachPeriodUntilTheWaitIsSatisfied) {
    TickingThread waiter([](const std::vector<Tick>&) { return true; });
    host::Clock::AdvanceMs(50);
    EXPECT_EQ(Instants(waiter.ticks), (std::vector<int64_t>{10, 20, 30, 40, 50}));
    for (const Tick& tick : waiter.ticks) {
        EXPECT_EQ(tick.thread, KeGetCurrentThread());
    }
    KeSetEvent(&waiter.stop, IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(waiter.result, STATUS_WAIT_0);
    host::Clock::AdvanceMs(50);
    EXPECT_EQ(waiter.ticks.size(), 5u) << "no tick after the wait ended";
}

TEST(TickingWait, WithoutAThreadInAdvanceTheWaitingThreadTicksItself) {
    TickingThread waiter([](const std::vector<Tick>&) { return true; });
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -host::Milliseconds(35);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    EXPECT_EQ(Instants(waiter.ticks), (std::vector<int64_t>{10, 20, 30}));
    for (const Tick& tick : waiter.ticks) {
        EXPECT_EQ(tick.thread, waiter.self);
    }
    KeSetEvent(&waiter.stop, IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(waiter.result, STATUS_WAIT_0);
}

TEST(TickingWait, ATickThatSaysStopEndsTheWaitWithATimeout) {
    TickingThread waiter([](const std::vector<Tick>& ticks) { return ticks.size() < 3; });
    host::Clock::AdvanceMs(100);
    waiter.Join();
    EXPECT_EQ(waiter.result, STATUS_TIMEOUT);
    EXPECT_EQ(Instants(waiter.ticks), (std::vector<int64_t>{10, 20, 30}));
}

TEST(TickingWait, AnObjectSignalledDuringATickEndsTheWaitAfterIt) {
    TickingThread* self = nullptr;
    TickingThread waiter([&self](const std::vector<Tick>& ticks) {
        if (ticks.size() == 2) {
            KeSetEvent(&self->stop, IO_NO_INCREMENT, FALSE);
        }
        return true;
    });
    self = &waiter;
    host::Clock::AdvanceMs(100);
    waiter.Join();
    EXPECT_EQ(waiter.result, STATUS_WAIT_0);
    EXPECT_EQ(Instants(waiter.ticks), (std::vector<int64_t>{10, 20}));
}

struct DpcCounter {
    KDPC dpc;
    PKTHREAD ranOn = nullptr;
    volatile LONG runs = 0;
    static void NTAPI Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* counter = static_cast<DpcCounter*>(context);
        counter->ranOn = KeGetCurrentThread();
        InterlockedIncrement(&counter->runs);
    }
    DpcCounter() { KeInitializeDpc(&dpc, Run, this); }
};

TEST(TickingWait, DpcsATickQueuesRunAfterItOnTheSameThread) {
    DpcCounter counter;
    LONG seenInTick = -1;
    TickingThread waiter([&](const std::vector<Tick>&) {
        KeInsertQueueDpc(&counter.dpc, nullptr, nullptr);
        seenInTick = counter.runs;
        return false;
    });
    host::Clock::AdvanceMs(20);
    waiter.Join();
    EXPECT_EQ(seenInTick, 0) << "the DPC waits for the tick";
    EXPECT_EQ(counter.runs, 1);
    EXPECT_EQ(counter.ranOn, KeGetCurrentThread());
}

TEST(TickingWait, ATickThatBlocksBeforeItsDpcsRanLeavesThemToTheDpcThread) {
    // Flushing waits for the DPC the tick queued: it must run elsewhere meanwhile.
    DpcCounter counter;
    LONG afterFlush = -1;
    TickingThread waiter([&](const std::vector<Tick>&) {
        KeInsertQueueDpc(&counter.dpc, nullptr, nullptr);
        KeFlushQueuedDpcs();
        afterFlush = counter.runs;
        return false;
    });
    host::Clock::AdvanceMs(20);
    waiter.Join();
    EXPECT_EQ(afterFlush, 1);
    EXPECT_NE(counter.ranOn, KeGetCurrentThread());
}

} // namespace
