// What ThreadSanitizer must still see on the wall clock, where the dispatcher lock is
// hidden from it: a driver's own writes to a dispatcher object that a kernel call on
// another thread uses (initialising it again, freeing the block that holds it), and the
// driver's races that only the order a kernel really gives keeps apart (a wait orders
// only what satisfied it; a work item only what its queuer did before). Each case runs
// in a child process of this program that ThreadSanitizer stops at its first report:
// a race must stop it, the legal form of the same code must not. Only the
// ThreadSanitizer build can run them.
#include "kernel/Sanitizers.h"
#include "kernel/host/HostClock.h"
#include "kernel/host/HostThread.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

// ThreadSanitizer's exit status for a child it stopped at a report.
constexpr int kReportedExit = 66;

// Runs the body in a fresh child process on the wall clock; ThreadSanitizer ends it at
// its first report. The child's relaxed flags order nothing for the sanitizer: they only
// make sure both sides of a race have run.
class HiddenSectionRace : public testing::Test {
protected:
    void SetUp() override {
        if (!HOST_THREAD_SANITIZER) {
            GTEST_SKIP() << "only the ThreadSanitizer build reports data races";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char* options = std::getenv("TSAN_OPTIONS");
        m_hadOptions = options != nullptr;
        m_options = options ? options : "";
        setenv("TSAN_OPTIONS", (m_options + " halt_on_error=1 exitcode=66").c_str(), 1);
    }
    void TearDown() override {
        if (!HOST_THREAD_SANITIZER) {
            return;
        }
        if (m_hadOptions) {
            setenv("TSAN_OPTIONS", m_options.c_str(), 1);
        } else {
            unsetenv("TSAN_OPTIONS");
        }
    }

    static void RunOnTheWallClock(const std::function<void()>& body) {
        host::Clock::SetMode(host::ClockMode::Real);
        body();
        std::_Exit(0);
    }

private:
    bool m_hadOptions = false;
    std::string m_options;
};

#define EXPECT_RACE_REPORTED(body)                                                                 \
    EXPECT_EXIT(RunOnTheWallClock(body), testing::ExitedWithCode(kReportedExit),                   \
                "ThreadSanitizer: data race")
#define EXPECT_NO_RACE_REPORTED(body)                                                              \
    EXPECT_EXIT(RunOnTheWallClock(body), testing::ExitedWithCode(0), "")

void SpinUntil(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
    }
}

// ---------------------------------------------------------------- a driver's event

struct Completion {
    KEVENT done;
};

Completion* NewCompletion() {
    auto* completion =
        static_cast<Completion*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Completion), 'ecaR'));
    KeInitializeEvent(&completion->done, NotificationEvent, FALSE);
    return completion;
}

// A completion on another thread signals the event; then the driver's thread does
// `after` to the block, having waited for the signal or not.
void SignalThen(bool waitFirst, const std::function<void(Completion*)>& after) {
    Completion* completion = NewCompletion();
    std::atomic<bool> signalled{false};
    host::HostThread completer([&] {
        KeSetEvent(&completion->done, IO_NO_INCREMENT, FALSE);
        signalled.store(true, std::memory_order_relaxed);
    });
    if (waitFirst) {
        KeWaitForSingleObject(&completion->done, Executive, KernelMode, FALSE, nullptr);
    }
    SpinUntil(signalled);
    after(completion);
    completer.Join();
}

void InitialiseAgain(Completion* completion) {
    KeInitializeEvent(&completion->done, NotificationEvent, FALSE);
    ExFreePool(completion);
}

void Free(Completion* completion) {
    ExFreePool(completion);
}

TEST_F(HiddenSectionRace, AnEventInitialisedAgainWhileACompletionSignalsItIsReported) {
    EXPECT_RACE_REPORTED([] { SignalThen(false, InitialiseAgain); });
}

TEST_F(HiddenSectionRace, AnEventInitialisedAgainAfterItsWaitIsNotReported) {
    EXPECT_NO_RACE_REPORTED([] { SignalThen(true, InitialiseAgain); });
}

TEST_F(HiddenSectionRace, TheBlockOfAnEventFreedWhileACompletionSignalsItIsReported) {
    EXPECT_RACE_REPORTED([] { SignalThen(false, Free); });
}

TEST_F(HiddenSectionRace, TheBlockOfAnEventFreedAfterItsWaitIsNotReported) {
    EXPECT_NO_RACE_REPORTED([] { SignalThen(true, Free); });
}

// ---------------------------------------------------------------- other kernel calls

// A block of the driver's with one of each object the kernel's calls touch under the
// dispatcher lock.
struct DriverObjects {
    KMUTEX mutex;
    KSEMAPHORE semaphore;
    KTIMER timer;
    KDPC dpc;
    KEVENT event;
};

void NTAPI NoDeferredWork(PKDPC, PVOID, PVOID, PVOID) {}

struct CallCase {
    const char* name;
    void (*call)(DriverObjects* objects);
};

const CallCase kCalls[] = {
    {"KeReleaseMutex",
     [](DriverObjects* o) {
         KeWaitForSingleObject(&o->mutex, Executive, KernelMode, FALSE, nullptr);
         KeReleaseMutex(&o->mutex, FALSE);
     }},
    {"KeReleaseSemaphore",
     [](DriverObjects* o) { KeReleaseSemaphore(&o->semaphore, 0, 1, FALSE); }},
    {"KeCancelTimer", [](DriverObjects* o) { KeCancelTimer(&o->timer); }},
    {"KeRemoveQueueDpc", [](DriverObjects* o) { KeRemoveQueueDpc(&o->dpc); }},
    {"KeResetEvent", [](DriverObjects* o) { KeResetEvent(&o->event); }},
    {"KeReadStateEvent", [](DriverObjects* o) { KeReadStateEvent(&o->event); }},
};

// Another thread makes the call on the block's object, then sets an event of its own;
// the driver's thread frees the block, having waited for that event or not.
void CallThenFree(const CallCase& c, bool waitFirst) {
    auto* objects = static_cast<DriverObjects*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DriverObjects), 'ecaR'));
    KeInitializeMutex(&objects->mutex, 0);
    KeInitializeSemaphore(&objects->semaphore, 0, 4);
    KeInitializeTimer(&objects->timer);
    KeInitializeDpc(&objects->dpc, NoDeferredWork, nullptr);
    KeInitializeEvent(&objects->event, NotificationEvent, TRUE);
    static KEVENT called;
    KeInitializeEvent(&called, NotificationEvent, FALSE);
    std::atomic<bool> done{false};
    host::HostThread caller([&] {
        c.call(objects);
        KeSetEvent(&called, IO_NO_INCREMENT, FALSE);
        done.store(true, std::memory_order_relaxed);
    });
    if (waitFirst) {
        KeWaitForSingleObject(&called, Executive, KernelMode, FALSE, nullptr);
    }
    SpinUntil(done);
    ExFreePool(objects);
    caller.Join();
}

TEST_F(HiddenSectionRace, EachKernelCallOnADriverObjectRacesWithTheFreeOfItsBlock) {
    for (const CallCase& c : kCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_RACE_REPORTED([&] { CallThenFree(c, false); });
    }
}

TEST_F(HiddenSectionRace, EachKernelCallOnADriverObjectComesBeforeAFreeOrderedAfterIt) {
    for (const CallCase& c : kCalls) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_RACE_REPORTED([&] { CallThenFree(c, true); });
    }
}

// ---------------------------------------------------------------- waits

// Another thread writes `shared`, then pulses an event: set, and reset at once unless
// `keepSet`. The driver's thread waits as `wait` does once the pulse is over, then reads
// `shared`: ordered only by a wait the pulse satisfied.
void ReadAfter(bool keepSet, const std::function<NTSTATUS(KEVENT*)>& wait, NTSTATUS expected) {
    // Alone in its words: ThreadSanitizer keeps a few accesses per word, and accesses beside
    // it could push out the write that races.
    alignas(64) static int shared;
    static KEVENT pulse;
    KeInitializeEvent(&pulse, NotificationEvent, FALSE);
    std::atomic<bool> pulsed{false};
    host::HostThread writer([&] {
        shared = 1;
        KeSetEvent(&pulse, IO_NO_INCREMENT, FALSE);
        if (!keepSet) {
            KeResetEvent(&pulse);
        }
        pulsed.store(true, std::memory_order_relaxed);
    });
    SpinUntil(pulsed);
    if (wait(&pulse) != expected) {
        std::_Exit(3); // not the wait this case is about
    }
    volatile int seen = shared;
    (void)seen;
    writer.Join();
}

NTSTATUS WaitWithTimeout(KEVENT* event, LONGLONG timeout) {
    LARGE_INTEGER due;
    due.QuadPart = timeout;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &due);
}

struct WaitCase {
    const char* name;
    std::function<NTSTATUS(KEVENT*)> wait;
    NTSTATUS expected;
};

TEST_F(HiddenSectionRace, AWaitOrdersNothingOfAnObjectThatDidNotSatisfyIt) {
    static KEVENT other;
    KeInitializeEvent(&other, NotificationEvent, TRUE);
    const WaitCase cases[] = {
        {"a wait that timed out", [](KEVENT* e) { return WaitWithTimeout(e, -10000); },
         STATUS_TIMEOUT},
        {"a poll that failed", [](KEVENT* e) { return WaitWithTimeout(e, 0); }, STATUS_TIMEOUT},
        {"a wait for any that another object satisfied",
         [](KEVENT* e) {
             PVOID objects[] = {&other, e};
             return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                             nullptr, nullptr);
         },
         STATUS_WAIT_0},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_RACE_REPORTED([&] { ReadAfter(false, c.wait, c.expected); });
    }
}

TEST_F(HiddenSectionRace, AWaitThatTheEventSatisfiedOrdersItsSignallersWork) {
    EXPECT_NO_RACE_REPORTED([] {
        ReadAfter(
            true,
            [](KEVENT* e) {
                return KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr);
            },
            STATUS_SUCCESS);
    });
}

// ---------------------------------------------------------------- work items

struct TwoItems {
    DEVICE_OBJECT device{};
    PIO_WORKITEM first = nullptr;
    PIO_WORKITEM second = nullptr;
    // Apart from the flags: ThreadSanitizer keeps a few accesses per word, and the spins
    // on a flag beside it would push the write that races out of them.
    alignas(64) int shared = 0;
    alignas(64) std::atomic<bool> firstQueued{false};
    std::atomic<bool> secondDone{false};
    std::atomic<bool> firstDone{false};

    // Holds its worker until the second item ran: the second runs on another worker,
    // which the first one's order must not reach.
    static void NTAPI First(PDEVICE_OBJECT, PVOID context) {
        auto* items = static_cast<TwoItems*>(context);
        SpinUntil(items->secondDone);
        items->firstDone.store(true, std::memory_order_relaxed);
    }
    static void NTAPI Second(PDEVICE_OBJECT, PVOID context) {
        auto* items = static_cast<TwoItems*>(context);
        volatile int seen = items->shared;
        (void)seen;
        items->secondDone.store(true, std::memory_order_relaxed);
    }
};

// The second item reads what was written before the first was queued: by the first
// item's queuer on another thread, or by its own queuer.
void SecondItemReads(bool writtenByTheFirstQueuer) {
    static TwoItems items;
    items.first = IoAllocateWorkItem(&items.device);
    items.second = IoAllocateWorkItem(&items.device);
    host::HostThread firstQueuer([&] {
        if (writtenByTheFirstQueuer) {
            items.shared = 1;
        }
        IoQueueWorkItem(items.first, TwoItems::First, DelayedWorkQueue, &items);
        items.firstQueued.store(true, std::memory_order_relaxed);
    });
    SpinUntil(items.firstQueued);
    if (!writtenByTheFirstQueuer) {
        items.shared = 1;
    }
    IoQueueWorkItem(items.second, TwoItems::Second, DelayedWorkQueue, &items);
    SpinUntil(items.firstDone);
    firstQueuer.Join();
}

TEST_F(HiddenSectionRace, AWorkItemIsNotOrderedAfterWhatAnotherItemsQueuerDid) {
    EXPECT_RACE_REPORTED([] { SecondItemReads(true); });
}

TEST_F(HiddenSectionRace, AWorkItemIsOrderedAfterWhatItsOwnQueuerDid) {
    EXPECT_NO_RACE_REPORTED([] { SecondItemReads(false); });
}

} // namespace
