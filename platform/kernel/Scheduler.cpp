// Waits, the clock, timers, DPCs and host-managed threads.
//
// Every blocking primitive goes through Wait(). A thread that blocks is no longer
// "running"; when no host-managed thread runs, virtual time jumps to the earliest
// pending event (a timer or a wait's deadline), fires it and so wakes someone. A
// thread in Clock::Advance is woken last: only when nothing else is due before its
// target and every other thread is blocked again, so it sees a quiet system.
#include "Scheduler.h"

#include "host/HostClock.h"
#include "host/HostThread.h"
#include "host/HostVerifier.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace host::sched {

struct ThreadRec {
    std::condition_variable_any cv;
    bool blocked = false;
    bool woken = false;
    bool quiet = false;   // in Clock::Advance: woken only when the system is quiet
    bool runDpcs = false; // a quiet thread woken to run the queued DPCs itself
    bool passive = false; // a quiet thread that called Clock::Advance at PASSIVE_LEVEL
    // Threads in WaitTicking whose due tick a quiet thread runs in their stead, in turn.
    std::deque<ThreadRec*> ticksToRun;
    bool runningTick = false; // a quiet thread running another's tick: its DPCs wait for it
    // WaitTicking: the tick and its period; tickTaken while another thread runs it (the
    // wait is not satisfied meanwhile), ticksEnded once it returned false there.
    const std::function<bool()>* tick = nullptr;
    int64_t tickPeriod = 0;
    bool tickTaken = false;
    bool ticksEnded = false;
    bool reportsStall = false; // a test's own thread: blocking forever is a stall
    int64_t deadline = kNever;
    uint64_t blockSeq = 0;
    ULONG count = 0;
    DISPATCHER_HEADER* objects[MAXIMUM_WAIT_OBJECTS] = {};
    WAIT_TYPE type = WaitAny;
    NTSTATUS result = STATUS_SUCCESS;
    const char* what = "";
    _KTHREAD* thread = nullptr;
    bool system = false;
    std::string name;
};

namespace {

struct TimerKey {
    int64_t due;
    uint64_t seq;
    bool operator<(const TimerKey& other) const {
        return due != other.due ? due < other.due : seq < other.seq;
    }
};

// The queued DPCs, oldest first, in one buffer that is emptied rather than freed: the
// DPCs of a stream, queued and run at every frame, allocate nothing once it has grown.
class DpcQueue {
public:
    using iterator = std::vector<PKDPC>::iterator;
    bool empty() const { return m_head == m_items.size(); }
    PKDPC front() const { return m_items[m_head]; }
    void pop_front() {
        if (++m_head == m_items.size()) {
            m_items.clear();
            m_head = 0;
        }
    }
    void push_back(PKDPC dpc) {
        if (m_head != 0 && m_head >= m_items.size() / 2) {
            m_items.erase(m_items.begin(), m_items.begin() + ptrdiff_t(m_head));
            m_head = 0;
        }
        m_items.push_back(dpc);
    }
    iterator begin() { return m_items.begin() + ptrdiff_t(m_head); }
    iterator end() { return m_items.end(); }
    iterator erase(iterator it) {
        iterator next = m_items.erase(it);
        if (empty()) {
            m_items.clear();
            m_head = 0;
            return m_items.end();
        }
        return next;
    }

private:
    std::vector<PKDPC> m_items;
    size_t m_head = 0;
};

struct DpcEntry {
    PKDPC dpc;
};

struct State {
    RealTimeHiddenMutex lock;
    ClockMode mode = ClockMode::Virtual;
    int64_t now = 0;
    // `now` in virtual time, -1 in real time (PublishLocked): virtual time moves only
    // while no thread runs, so a running thread may read it without the lock.
    std::atomic<int64_t> virtualNow{0};
    std::chrono::steady_clock::time_point realStart;
    int64_t realBase = 0;
    std::condition_variable_any timekeeperCv;
    bool timekeeperStarted = false;

    std::vector<ThreadRec*> threads;
    // ForEachBlockedInOrder's lists, one per nesting level (std::deque: a deeper level
    // added while a shallower one is visited leaves that one where it is).
    std::deque<std::vector<ThreadRec*>> blockedBuffers;
    size_t blockedDepth = 0;
    int running = 0;
    uint64_t seq = 0;
    size_t liveSystem = 0;

    using Timers = std::map<TimerKey, PKTIMER>;
    Timers timers;
    // Nodes of timers that fired or were cancelled, for the next ones set: a bus timer
    // set again at every frame then needs no new node.
    std::vector<Timers::node_type> spareTimers;

    DpcQueue dpcs;
    // DPCs queued by a thread at DISPATCH_LEVEL or above, with that thread: they join
    // the queue when it drops below, as on its own processor, yet they count as queued
    // for every thread (KeRemoveQueueDpc, KeFlushQueuedDpcs, freed-memory checks).
    std::deque<std::pair<ThreadRec*, PKDPC>> heldDpcs;
    KEVENT dpcWork{}; // synchronization: the DPC thread has work
    KEVENT dpcIdle{}; // notification: nothing queued or held and no DPC running
    ThreadRec* dpcThread = nullptr;
    ThreadRec* dpcRunner = nullptr; // the quiet thread running DPCs in its stead

    // Each queued item on its own: its address is what its queuer releases to, and it is
    // freed once it ran, so that no later item at that address takes the order too.
    struct WorkEntry {
        std::function<void()> run;
    };
    std::deque<std::unique_ptr<WorkEntry>> work;
    KSEMAPHORE workReady{};
};

State& S() {
    static State* state = new State;
    return *state;
}

thread_local ThreadRec* t_rec = nullptr;
// How many DPCs this thread may hold: lowering the IRQL looks at the held list only then.
thread_local size_t t_heldDpcs = 0;

// Unregisters a thread that registered itself on first use, when it ends.
struct AutoRegistration {
    bool active = false;
    ~AutoRegistration() {
        if (active && t_rec) {
            ExitCurrentThread();
        }
    }
};
thread_local AutoRegistration t_autoRegistration;

constexpr int64_t kSystemTimeBias = 134116992000000000LL; // 2026-01-01 00:00 UTC as FILETIME

int64_t RealNow(const State& s) {
    auto elapsed = std::chrono::steady_clock::now() - s.realStart;
    return s.realBase + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
}

void InsertTimerLocked(State& s, TimerKey key, PKTIMER timer) {
    if (s.spareTimers.empty()) {
        s.timers.emplace(key, timer);
        return;
    }
    State::Timers::node_type node = std::move(s.spareTimers.back());
    s.spareTimers.pop_back();
    node.key() = key;
    node.mapped() = timer;
    s.timers.insert(std::move(node));
}

State::Timers::iterator EraseTimerLocked(State& s, State::Timers::iterator it) {
    constexpr size_t kMostSpareTimers = 64;
    State::Timers::iterator next = std::next(it);
    State::Timers::node_type node = s.timers.extract(it);
    if (s.spareTimers.size() < kMostSpareTimers) {
        s.spareTimers.push_back(std::move(node));
    }
    return next;
}

void PublishLocked(State& s) {
    s.virtualNow.store(s.mode == ClockMode::Virtual ? s.now : -1, std::memory_order_release);
}

int64_t NowLocked(State& s) {
    if (s.mode == ClockMode::Real) {
        s.now = std::max(s.now, RealNow(s));
    }
    return s.now;
}

bool Satisfiable(const DISPATCHER_HEADER* h, const ThreadRec* t) {
    if (h->Type == MutantObject) {
        const auto* mutex = reinterpret_cast<const KMUTEX*>(h);
        return h->SignalState > 0 || mutex->OwnerThread == t->thread;
    }
    return h->SignalState > 0;
}

void Consume(DISPATCHER_HEADER* h, ThreadRec* t) {
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        --h->SignalState;
        break;
    case MutantObject:
        --h->SignalState;
        reinterpret_cast<KMUTEX*>(h)->OwnerThread = t->thread;
        break;
    default:
        break;
    }
}

// Satisfies the wait when it can, consuming what it takes.
bool TrySatisfy(ThreadRec* t, NTSTATUS* result) {
    if (t->count == 0) {
        return false;
    }
    if (t->type == WaitAll) {
        for (ULONG i = 0; i < t->count; ++i) {
            if (!Satisfiable(t->objects[i], t)) {
                return false;
            }
        }
        for (ULONG i = 0; i < t->count; ++i) {
            Consume(t->objects[i], t);
        }
        *result = STATUS_SUCCESS;
        return true;
    }
    for (ULONG i = 0; i < t->count; ++i) {
        if (Satisfiable(t->objects[i], t)) {
            Consume(t->objects[i], t);
            *result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            return true;
        }
    }
    return false;
}

void WakeLocked(State& s, ThreadRec* t, NTSTATUS result) {
    t->blocked = false;
    t->woken = true;
    t->result = result;
    ++s.running;
    t->cv.notify_one();
}

// Visits the blocked threads in the order they blocked, with the lock held. Every
// signal, timer and hand-over comes through here, so the list is built in a buffer the
// state keeps (one per nesting level) instead of a new allocation each time.
template <class Visit> void ForEachBlockedInOrder(State& s, Visit visit) {
    size_t depth = s.blockedDepth;
    if (s.blockedBuffers.size() <= depth) {
        s.blockedBuffers.emplace_back();
    }
    std::vector<ThreadRec*>& blocked = s.blockedBuffers[depth];
    blocked.clear();
    for (ThreadRec* t : s.threads) {
        if (t->blocked) {
            blocked.push_back(t);
        }
    }
    std::sort(blocked.begin(), blocked.end(),
              [](const ThreadRec* a, const ThreadRec* b) { return a->blockSeq < b->blockSeq; });
    ++s.blockedDepth;
    for (ThreadRec* t : blocked) {
        visit(t);
    }
    --s.blockedDepth;
}

void SatisfyWaitersLocked(State& s) {
    ForEachBlockedInOrder(s, [&](ThreadRec* t) {
        NTSTATUS result;
        if (!t->quiet && !t->tickTaken && TrySatisfy(t, &result)) {
            WakeLocked(s, t, result);
        }
    });
}

// In virtual time, a thread in WaitTicking whose tick is due has it run by a thread
// waiting in Clock::Advance at PASSIVE_LEVEL, if there is one, as DPCs are: the tick
// needs no hand-over to the waiting thread and back. That thread may already have been
// woken in this instant to run DPCs; it runs them first, then the ticks, in turn.
ThreadRec* TickRunnerLocked(State& s) {
    if (s.mode != ClockMode::Virtual) {
        return nullptr;
    }
    for (ThreadRec* t : s.threads) {
        if (t->quiet && t->passive && (t->blocked || t->runDpcs || !t->ticksToRun.empty())) {
            return t;
        }
    }
    return nullptr;
}

// A due tick of `owner`: to a quiet thread if one can run it, else the time-out wakes
// the owner, who runs it itself.
void TickDueLocked(State& s, ThreadRec* owner) {
    ThreadRec* runner = TickRunnerLocked(s);
    if (runner == nullptr) {
        WakeLocked(s, owner, STATUS_TIMEOUT);
        return;
    }
    owner->deadline = kNever;
    owner->tickTaken = true;
    runner->ticksToRun.push_back(owner);
    if (runner->blocked) {
        WakeLocked(s, runner, STATUS_SUCCESS);
    }
}

// In virtual time, a DPC queued while the DPC thread idles runs on a thread waiting in
// Clock::Advance, if there is one: it only waits for the system to be quiet, holds no
// lock and runs no driver code, so it serves as the DPC processor as well as that thread
// would, and the frame-by-frame work of a stream needs no hand-over to another thread
// and back. Only one of them runs DPCs at a time, in queue order.
ThreadRec* InlineRunnerLocked(State& s) {
    if (s.mode != ClockMode::Virtual || s.dpcThread == nullptr || !s.dpcThread->blocked) {
        return nullptr;
    }
    for (ThreadRec* t : s.threads) {
        if (t->blocked && t->quiet) {
            return t;
        }
    }
    return nullptr;
}

// One queued DPC with the arguments of this run.
struct DpcCall {
    PKDPC dpc = nullptr;
    PKDEFERRED_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    PVOID argument1 = nullptr;
    PVOID argument2 = nullptr;
};

bool TakeDpcLocked(State& s, DpcCall* call) {
    if (s.dpcs.empty()) {
        return false;
    }
    call->dpc = s.dpcs.front();
    s.dpcs.pop_front();
    // Once the queued mark is cleared a timer may queue the DPC again and rewrite its
    // arguments: take this run's copy while the lock holds.
    call->routine = call->dpc->DeferredRoutine;
    call->context = call->dpc->DeferredContext;
    call->argument1 = call->dpc->SystemArgument1;
    call->argument2 = call->dpc->SystemArgument2;
    call->dpc->DpcData = nullptr;
    return true;
}

void RunDpc(const DpcCall& call) {
    // What queued the DPC (or set its timer) comes before it; the DPC before a flush.
    AcquireFrom(call.dpc);
    NoteObjectAccess(call.dpc);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    call.routine(call.dpc, call.context, call.argument1, call.argument2);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        Verifier::Failf(check::kIrqlChange, "DPC routine %p returned at IRQL %d",
                        reinterpret_cast<void*>(call.routine), KeGetCurrentIrql());
    }
    KeLowerIrql(old);
    ReleaseTo(&S().dpcIdle.Header);
}

bool QueueDpcLocked(State& s, PKDPC dpc, PVOID argument1, PVOID argument2) {
    if (dpc->DpcData != nullptr) {
        return false;
    }
    dpc->DpcData = dpc;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    s.dpcs.push_back(dpc);
    s.dpcIdle.Header.SignalState = 0;
    if (s.dpcRunner != nullptr) {
        return true; // it runs the queue until it is empty
    }
    // A quiet thread running a tick runs the DPCs it queues once the tick is over, as
    // it would have, woken, had the tick run on its own thread; should the tick block
    // meanwhile, the DPC thread takes them (HandBackDpcsLocked).
    if (t_rec != nullptr && t_rec->runningTick && s.dpcThread != nullptr && s.dpcThread->blocked) {
        s.dpcRunner = t_rec;
        t_rec->runDpcs = true;
        return true;
    }
    if (ThreadRec* runner = InlineRunnerLocked(s)) {
        s.dpcRunner = runner;
        runner->runDpcs = true;
        WakeLocked(s, runner, STATUS_SUCCESS);
        return true;
    }
    s.dpcWork.Header.SignalState = 1;
    SatisfyWaitersLocked(s);
    return true;
}

// Fires the timers due by now, then expires the waits whose deadline has passed.
// A thread waiting on a timer with a deadline at the same instant gets the timer.
void FireDueLocked(State& s) {
    int64_t now = NowLocked(s);
    while (!s.timers.empty() && s.timers.begin()->first.due <= now) {
        auto first = s.timers.begin();
        PKTIMER timer = first->second;
        int64_t due = first->first.due;
        EraseTimerLocked(s, first);
        timer->Header.Inserted = FALSE;
        timer->Header.SignalState = 1;
        if (timer->Period != 0) {
            int64_t next = due + static_cast<int64_t>(timer->Period) * kTicksPerMillisecond;
            timer->DueTime.QuadPart = static_cast<ULONGLONG>(next);
            uint64_t seq = ++s.seq;
            timer->TimerListEntry.Flink = reinterpret_cast<PLIST_ENTRY>(seq);
            timer->Header.Inserted = TRUE;
            InsertTimerLocked(s, {next, seq}, timer);
        }
        if (timer->Dpc) {
            LARGE_INTEGER systemTime;
            systemTime.QuadPart = due + kSystemTimeBias;
            QueueDpcLocked(s, timer->Dpc,
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.LowPart)),
                           reinterpret_cast<PVOID>(
                               static_cast<ULONG_PTR>(static_cast<ULONG>(systemTime.HighPart))));
        }
    }
    SatisfyWaitersLocked(s);
    ForEachBlockedInOrder(s, [&](ThreadRec* t) {
        if (t->quiet || t->deadline > now) {
            return;
        }
        if (t->tick != nullptr) {
            TickDueLocked(s, t);
        } else {
            WakeLocked(s, t, STATUS_TIMEOUT);
        }
    });
}

[[noreturn]] void ReportStallLocked(State& s) {
    std::string text = "at " + std::to_string(s.now / kTicksPerMillisecond) + " ms:";
    for (ThreadRec* t : s.threads) {
        if (t->blocked) {
            text += "\n  thread '" + t->name + "' waits in " + t->what +
                    (t->deadline == kNever ? " forever" : "");
        }
    }
    std::fprintf(stderr, "VERIFIER: %s: %s\n", check::kStalled, text.c_str());
    std::fflush(stderr);
    std::abort();
}

// Virtual time: while nothing runs, jump to the next event and fire it. Time moves
// only for a test's own thread (one in Advance, or one blocked in a driver call);
// when only service threads sit idle, nothing is waiting for the future.
void AdvanceVirtualLocked(State& s) {
    uint64_t firedWithoutProgress = 0;
    while (s.running == 0) {
        int64_t next = s.timers.empty() ? kNever : s.timers.begin()->first.due;
        ThreadRec* quiet = nullptr;
        bool testWaiting = false;
        for (ThreadRec* t : s.threads) {
            if (!t->blocked) {
                continue;
            }
            testWaiting = testWaiting || t->reportsStall || t->quiet;
            if (t->quiet) {
                if (!quiet || t->deadline < quiet->deadline) {
                    quiet = t;
                }
            } else if (t->deadline < next) {
                next = t->deadline;
            }
        }
        if (!testWaiting) {
            return;
        }
        if (next != kNever && (!quiet || next <= quiet->deadline)) {
            if (++firedWithoutProgress > 1000000) {
                ReportStallLocked(s);
            }
            s.now = std::max(s.now, next);
            PublishLocked(s);
            FireDueLocked(s);
            continue;
        }
        if (quiet) {
            s.now = std::max(s.now, quiet->deadline);
            PublishLocked(s);
            WakeLocked(s, quiet, STATUS_SUCCESS);
            return;
        }
        ReportStallLocked(s);
    }
}

void KickLocked(State& s) {
    if (s.mode == ClockMode::Virtual) {
        AdvanceVirtualLocked(s);
    } else {
        s.timekeeperCv.notify_all();
    }
}

// Real time: fire events as the wall clock reaches them.
void TimekeeperLoop() {
    State& s = S();
    std::unique_lock<RealTimeHiddenMutex> lock(s.lock);
    for (;;) {
        if (s.mode != ClockMode::Real) {
            s.timekeeperCv.wait(lock);
            continue;
        }
        FireDueLocked(s);
        int64_t now = NowLocked(s);
        int64_t next = s.timers.empty() ? kNever : s.timers.begin()->first.due;
        ForEachBlockedInOrder(s, [&](ThreadRec* t) {
            if (t->quiet && t->deadline <= now) {
                WakeLocked(s, t, STATUS_SUCCESS);
            } else {
                next = std::min(next, t->deadline);
            }
        });
        if (next == kNever) {
            s.timekeeperCv.wait(lock);
        } else {
            s.timekeeperCv.wait_for(lock, std::chrono::nanoseconds((next - now) * 100));
        }
    }
}

ThreadRec* NewRecLocked(State& s, bool system, const char* name) {
    auto* rec = new ThreadRec;
    auto* thread = new _KTHREAD;
    thread->Header.Type = ThreadObject;
    thread->Header.SignalState = 0;
    thread->Rec = rec;
    rec->thread = thread;
    rec->system = system;
    rec->name = name;
    s.threads.push_back(rec);
    ++s.running;
    if (system) {
        ++s.liveSystem;
    }
    return rec;
}

struct StartBlock {
    ThreadRec* rec;
    std::function<void()> body;
};

void* ThreadTrampoline(void* argument) {
    auto* start = static_cast<StartBlock*>(argument);
    t_rec = start->rec;
    std::function<void()> body = std::move(start->body);
    delete start;
    body();
    ExitCurrentThread();
    return nullptr;
}

void DpcLoop() {
    State& s = S();
    {
        std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
        s.dpcThread = t_rec;
    }
    for (;;) {
        DpcCall call;
        bool taken = false;
        {
            std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
            if (s.dpcRunner == nullptr) {
                taken = TakeDpcLocked(s, &call);
                // DPCs other threads hold are still to come: a flush waits for them too.
                if (!taken && s.heldDpcs.empty()) {
                    s.dpcIdle.Header.SignalState = 1;
                    SatisfyWaitersLocked(s);
                }
            }
        }
        if (!taken) {
            DISPATCHER_HEADER* work = &s.dpcWork.Header;
            Wait(1, &work, WaitAny, nullptr, "the DPC queue");
            continue;
        }
        RunDpc(call);
    }
}

// What a thread in Clock::Advance waits for, kept while it runs a DPC or a tick in
// another's stead: a wait in there (a DPC's is a verifier report already) puts its own
// deadline and name on the record and clears them when it ends.
class AdvanceWait {
public:
    explicit AdvanceWait(const ThreadRec* self) : m_deadline(self->deadline), m_what(self->what) {}
    void RestoreTo(ThreadRec* self) const {
        self->deadline = m_deadline;
        self->what = m_what;
    }

private:
    int64_t m_deadline;
    const char* m_what;
};

// The queue run by `self`, a thread woken in Clock::Advance to run it
// (InlineRunnerLocked), with the lock held on entry and exit and released around each
// routine.
void RunDpcsInline(State& s, std::unique_lock<RealTimeHiddenMutex>& lock, ThreadRec* self) {
    const AdvanceWait advance(self);
    DpcCall call;
    while (TakeDpcLocked(s, &call)) {
        lock.unlock();
        RunDpc(call);
        lock.lock();
        advance.RestoreTo(self);
    }
    s.dpcRunner = nullptr;
    if (s.heldDpcs.empty()) {
        s.dpcIdle.Header.SignalState = 1;
        SatisfyWaitersLocked(s);
    }
}

// The DPCs a thread took on while it ran a tick go to the DPC thread when that thread
// has to block before it could run them.
void HandBackDpcsLocked(State& s, ThreadRec* self) {
    if (!self->runDpcs || s.dpcRunner != self) {
        return;
    }
    self->runDpcs = false;
    s.dpcRunner = nullptr;
    s.dpcWork.Header.SignalState = 1;
    SatisfyWaitersLocked(s);
}

// Runs `owner`'s due tick on `self`, a thread woken in Clock::Advance to run it
// (TickDueLocked), with the lock held on entry and exit and released around the tick.
// The tick runs as on any running thread (its waits are ordinary waits; one that needs
// time to pass holds this thread's Advance until the tick is over, which a tick that only
// queues and takes data never does); then the owner waits for its next tick, or is woken
// with STATUS_TIMEOUT when the tick said stop.
void RunTickInline(State& s, std::unique_lock<RealTimeHiddenMutex>& lock, ThreadRec* self,
                   ThreadRec* owner) {
    const AdvanceWait advance(self);
    self->quiet = false;
    self->runningTick = true;
    lock.unlock();
    AcquireFrom(owner);
    bool more = (*owner->tick)();
    ReleaseTo(owner);
    lock.lock();
    self->runningTick = false;
    self->quiet = true;
    advance.RestoreTo(self);
    owner->tickTaken = false;
    if (!more) {
        owner->ticksEnded = true;
        WakeLocked(s, owner, STATUS_TIMEOUT);
        return;
    }
    owner->deadline = NowLocked(s) + owner->tickPeriod;
    NTSTATUS result;
    if (TrySatisfy(owner, &result)) {
        WakeLocked(s, owner, result);
    }
}

void WorkerLoop() {
    State& s = S();
    for (;;) {
        DISPATCHER_HEADER* ready = &s.workReady.Header;
        Wait(1, &ready, WaitAny, nullptr, "the work queue");
        std::unique_ptr<State::WorkEntry> work;
        {
            std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
            work = std::move(s.work.front());
            s.work.pop_front();
        }
        AcquireFrom(work.get());
        work->run();
        work.reset();
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            Verifier::Failf(check::kIrqlChange, "work item returned at IRQL %d",
                            KeGetCurrentIrql());
            KeLowerIrql(PASSIVE_LEVEL);
        }
    }
}

constexpr int kWorkerThreads = 4;

void StartServiceThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        State& s = S();
        KeInitializeEvent(&s.dpcWork, SynchronizationEvent, FALSE);
        KeInitializeEvent(&s.dpcIdle, NotificationEvent, TRUE);
        KeInitializeSemaphore(&s.workReady, 0, MAXLONG);
        PKTHREAD dpc = StartThread(DpcLoop, false, "DPC");
        ObDereferenceObject(dpc);
        for (int i = 0; i < kWorkerThreads; ++i) {
            PKTHREAD worker = StartThread(WorkerLoop, false, "worker");
            ObDereferenceObject(worker);
        }
    });
}

// The verifier's checks of a wait's call: false (nothing to wait for) for too many objects.
bool WaitAllowed(ULONG count, bool poll, const char* what) {
    if (!poll && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Verifier::Failf(check::kWaitAtDispatch, "%s at IRQL %d", what, KeGetCurrentIrql());
    }
    if (count > MAXIMUM_WAIT_OBJECTS) {
        Verifier::Failf(check::kHostMisuse, "wait on %u objects", count);
        return false;
    }
    return true;
}

// Puts the wait's objects on the calling thread's record; true, with the wait's status,
// when they satisfy it at once (what it takes is taken).
bool BeginWaitLocked(ThreadRec* self, ULONG count, DISPATCHER_HEADER* const* objects,
                     WAIT_TYPE type, NTSTATUS* result) {
    self->count = count;
    self->type = type;
    std::copy(objects, objects + count, self->objects);
    if (TrySatisfy(self, result)) {
        self->count = 0;
        return true;
    }
    return false;
}

// Blocks the calling thread until it is woken (a wait satisfied, its deadline, a tick
// that ended); the lock is held on entry and exit.
NTSTATUS BlockLocked(State& s, std::unique_lock<RealTimeHiddenMutex>& lock, ThreadRec* self,
                     int64_t deadline, const char* what) {
    HandBackDpcsLocked(s, self);
    self->deadline = deadline;
    self->what = what;
    self->blocked = true;
    self->woken = false;
    self->blockSeq = ++s.seq;
    --s.running;
    KickLocked(s);
    self->cv.wait(lock, [self] { return self->woken; });
    self->count = 0;
    self->deadline = kNever;
    return self->result;
}

} // namespace

// Whether the host locks of RealTimeHiddenMutex are hidden from ThreadSanitizer: in
// real time.
std::atomic<bool> g_hidingInRealTime{false};

void RealTimeHiddenMutex::lock() {
    bool hide = g_hidingInRealTime.load(std::memory_order_relaxed);
    if (hide) {
        AcquireFrom(&m_visibleHolds);
        HideFromThreadSanitizerBegin();
    }
    m_mutex.lock();
    if (!hide) {
        AcquireFrom(&m_hiddenHolds);
    }
    m_hidden = hide;
}

void RealTimeHiddenMutex::unlock() {
    bool hidden = m_hidden;
    if (!hidden) {
        ReleaseTo(&m_visibleHolds);
    }
    m_mutex.unlock();
    if (hidden) {
        HideFromThreadSanitizerEnd();
        ReleaseTo(&m_hiddenHolds);
    }
}

#if HOST_THREAD_SANITIZER
extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}
#endif

void ReleaseTo(const void* object) {
#if HOST_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(object));
#else
    (void)object;
#endif
}

void AcquireFrom(const void* object) {
#if HOST_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(object));
#else
    (void)object;
#endif
}

#if HOST_THREAD_SANITIZER
extern "C" long __tsan_atomic64_load(const volatile long* address, int order);
#endif

void NoteObjectAccess(const void* object) {
#if HOST_THREAD_SANITIZER
    constexpr int kRelaxed = 0;
    if (g_hidingInRealTime.load(std::memory_order_relaxed)) {
        __tsan_atomic64_load(static_cast<const volatile long*>(object), kRelaxed);
    }
#else
    (void)object;
#endif
}

RealTimeHiddenMutex& DispatcherLock() {
    return S().lock;
}

int64_t Now() {
    Current();
    State& s = S();
    int64_t now = s.virtualNow.load(std::memory_order_acquire);
    if (now >= 0) {
        return now;
    }
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    return NowLocked(s);
}

int64_t SystemTimeBias() {
    return kSystemTimeBias;
}

ThreadRec* Current() {
    if (t_rec) {
        return t_rec;
    }
    State& s = S();
    {
        std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
        t_rec = NewRecLocked(s, false, "test");
        t_rec->reportsStall = true;
    }
    t_autoRegistration.active = true;
    StartServiceThreads();
    return t_rec;
}

PKTHREAD CurrentThread() {
    return Current()->thread;
}

namespace {

void NoteObjectsAccess(ULONG count, DISPATCHER_HEADER* const* objects) {
    for (ULONG index = 0; index < count; ++index) {
        NoteObjectAccess(objects[index]);
    }
}

// The signallers' work of what satisfied the wait comes before what follows it: every
// object of a wait for all, the one whose index it returns of a wait for any, nothing of
// a time-out or a failed poll. An object that did not end the wait orders nothing, as in
// the kernel: its signal may have come after the wait was over.
NTSTATUS AcquiredFrom(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
                      NTSTATUS status) {
    if (count == 0 || status < STATUS_WAIT_0 ||
        status >= STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) {
        return status;
    }
    if (type == WaitAll) {
        for (ULONG index = 0; index < count; ++index) {
            AcquireFrom(objects[index]);
        }
    } else {
        AcquireFrom(objects[status - STATUS_WAIT_0]);
    }
    return status;
}

NTSTATUS WaitLockedUnannotated(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
                               const LARGE_INTEGER* timeout, const char* what);
NTSTATUS WaitTickingUnannotated(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
                                int64_t period, const std::function<bool()>& tick,
                                const char* what);

} // namespace

NTSTATUS Wait(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
              const LARGE_INTEGER* timeout, const char* what) {
    if (count <= MAXIMUM_WAIT_OBJECTS) {
        NoteObjectsAccess(count, objects);
    }
    return AcquiredFrom(count, objects, type,
                        WaitLockedUnannotated(count, objects, type, timeout, what));
}

NTSTATUS WaitTicking(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type, int64_t period,
                     const std::function<bool()>& tick, const char* what) {
    if (count <= MAXIMUM_WAIT_OBJECTS) {
        NoteObjectsAccess(count, objects);
    }
    return AcquiredFrom(count, objects, type,
                        WaitTickingUnannotated(count, objects, type, period, tick, what));
}

namespace {

NTSTATUS WaitLockedUnannotated(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
                               const LARGE_INTEGER* timeout, const char* what) {
    ThreadRec* self = Current();
    bool poll = timeout && timeout->QuadPart == 0;
    if (!WaitAllowed(count, poll, what)) {
        return STATUS_INVALID_PARAMETER;
    }
    State& s = S();
    std::unique_lock<RealTimeHiddenMutex> lock(s.lock);
    NTSTATUS result;
    if (BeginWaitLocked(self, count, objects, type, &result)) {
        return result;
    }
    if (poll) {
        self->count = 0;
        HandBackDpcsLocked(s, self);
        return STATUS_TIMEOUT;
    }
    int64_t now = NowLocked(s);
    int64_t deadline = kNever;
    if (timeout) {
        deadline = timeout->QuadPart < 0
                       ? now - timeout->QuadPart
                       : std::max<int64_t>(now, timeout->QuadPart - kSystemTimeBias);
    }
    return BlockLocked(s, lock, self, deadline, what);
}

NTSTATUS WaitTickingUnannotated(ULONG count, DISPATCHER_HEADER* const* objects, WAIT_TYPE type,
                                int64_t period, const std::function<bool()>& tick,
                                const char* what) {
    ThreadRec* self = Current();
    if (!WaitAllowed(count, false, what)) {
        return STATUS_INVALID_PARAMETER;
    }
    State& s = S();
    for (;;) {
        {
            std::unique_lock<RealTimeHiddenMutex> lock(s.lock);
            NTSTATUS result;
            if (BeginWaitLocked(self, count, objects, type, &result)) {
                return result;
            }
            self->tick = &tick;
            self->tickPeriod = std::max<int64_t>(period, 1);
            result = BlockLocked(s, lock, self, NowLocked(s) + self->tickPeriod, what);
            self->tick = nullptr;
            if (result != STATUS_TIMEOUT) {
                return result;
            }
            if (self->ticksEnded) {
                self->ticksEnded = false;
                return STATUS_TIMEOUT;
            }
        }
        // The time-out came to this thread: the tick runs here.
        AcquireFrom(self);
        bool more = tick();
        ReleaseTo(self);
        if (!more) {
            return STATUS_TIMEOUT;
        }
    }
}

} // namespace

void SignalledLocked() {
    SatisfyWaitersLocked(S());
}

BOOLEAN SetTimerLocked(PKTIMER timer, LONGLONG dueTime, LONG periodMs, PKDPC dpc) {
    State& s = S();
    BOOLEAN wasSet = CancelTimerLocked(timer);
    int64_t now = NowLocked(s);
    int64_t due = dueTime < 0 ? now - dueTime : std::max<int64_t>(now, dueTime - kSystemTimeBias);
    uint64_t seq = ++s.seq;
    timer->Header.SignalState = 0;
    timer->Header.Inserted = TRUE;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    timer->TimerListEntry.Flink = reinterpret_cast<PLIST_ENTRY>(seq);
    timer->Period = static_cast<ULONG>(periodMs);
    timer->Dpc = dpc;
    InsertTimerLocked(s, {due, seq}, timer);
    KickLocked(s);
    return wasSet;
}

BOOLEAN CancelTimerLocked(PKTIMER timer) {
    if (!timer->Header.Inserted) {
        return FALSE;
    }
    State& s = S();
    TimerKey key{static_cast<int64_t>(timer->DueTime.QuadPart),
                 reinterpret_cast<uint64_t>(timer->TimerListEntry.Flink)};
    if (auto it = s.timers.find(key); it != s.timers.end()) {
        EraseTimerLocked(s, it);
    }
    timer->Header.Inserted = FALSE;
    return TRUE;
}

BOOLEAN QueueDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
    Current();
    NoteObjectAccess(dpc);
    ReleaseTo(dpc);
    State& s = S();
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return QueueDpcLocked(s, dpc, argument1, argument2) ? TRUE : FALSE;
    }
    if (dpc->DpcData != nullptr) {
        return FALSE;
    }
    dpc->DpcData = dpc;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    s.heldDpcs.push_back({t_rec, dpc});
    s.dpcIdle.Header.SignalState = 0;
    ++t_heldDpcs;
    return TRUE;
}

void ReleaseHeldDpcs() {
    if (t_heldDpcs == 0) {
        return;
    }
    t_heldDpcs = 0;
    State& s = S();
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    bool queued = false;
    for (auto it = s.heldDpcs.begin(); it != s.heldDpcs.end();) {
        if (it->first != t_rec) {
            ++it;
            continue;
        }
        PKDPC dpc = it->second;
        it = s.heldDpcs.erase(it);
        dpc->DpcData = nullptr;
        QueueDpcLocked(s, dpc, dpc->SystemArgument1, dpc->SystemArgument2);
        queued = true;
    }
    // Whoever runs what was queued (the DPC thread or a thread in Clock::Advance) marks
    // the queue idle once it and the held list are empty. With nothing queued (the held
    // DPCs were taken back meanwhile), a flush may wait on DPCs held no longer: let the
    // DPC thread look again.
    if (!queued) {
        s.dpcWork.Header.SignalState = 1;
        SatisfyWaitersLocked(s);
    }
}

BOOLEAN RemoveQueuedDpc(PKDPC dpc) {
    NoteObjectAccess(dpc);
    State& s = S();
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    auto held = std::find_if(s.heldDpcs.begin(), s.heldDpcs.end(),
                             [dpc](const auto& entry) { return entry.second == dpc; });
    if (held != s.heldDpcs.end()) {
        s.heldDpcs.erase(held);
        dpc->DpcData = nullptr;
        // The DPC thread decides whether a flush may end now.
        s.dpcWork.Header.SignalState = 1;
        SatisfyWaitersLocked(s);
        return TRUE;
    }
    auto it = std::find(s.dpcs.begin(), s.dpcs.end(), dpc);
    if (it == s.dpcs.end()) {
        return FALSE;
    }
    s.dpcs.erase(it);
    dpc->DpcData = nullptr;
    return TRUE;
}

void FlushDpcs() {
    Current();
    DISPATCHER_HEADER* idle = &S().dpcIdle.Header;
    Wait(1, &idle, WaitAny, nullptr, "KeFlushQueuedDpcs");
}

void QueueWork(std::function<void()> work) {
    Current();
    State& s = S();
    auto entry = std::make_unique<State::WorkEntry>(State::WorkEntry{std::move(work)});
    ReleaseTo(entry.get());
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    s.work.push_back(std::move(entry));
    // Counted without KeReleaseSemaphore, whose order would reach whichever worker wakes
    // and so every item after it.
    ++s.workReady.Header.SignalState;
    SatisfyWaitersLocked(s);
}

const char* ActiveObjectIn(const void* begin, const void* end) {
    State& s = S();
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    auto inside = [&](const void* p) { return p >= begin && p < end; };
    const char* found = nullptr;
    for (auto it = s.timers.begin(); it != s.timers.end();) {
        if (inside(it->second)) {
            found = "set timer";
            it->second->Header.Inserted = FALSE;
            it = EraseTimerLocked(s, it);
        } else {
            ++it;
        }
    }
    for (auto it = s.dpcs.begin(); it != s.dpcs.end();) {
        if (inside(*it)) {
            found = found ? found : "queued DPC";
            it = s.dpcs.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = s.heldDpcs.begin(); it != s.heldDpcs.end();) {
        if (inside(it->second)) {
            found = found ? found : "queued DPC";
            it = s.heldDpcs.erase(it);
        } else {
            ++it;
        }
    }
    for (ThreadRec* t : s.threads) {
        for (ULONG i = 0; !found && t->blocked && i < t->count; ++i) {
            if (inside(t->objects[i])) {
                found = "dispatcher object that a thread waits on";
            }
        }
    }
    return found;
}

PKTHREAD StartThread(std::function<void()> body, bool system, const char* name, bool reportsStall) {
    State& s = S();
    ThreadRec* rec;
    {
        std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
        rec = NewRecLocked(s, system, name);
        rec->reportsStall = reportsStall;
    }
    // Taken before the thread starts: a thread that ends at once frees its record.
    _KTHREAD* thread = rec->thread;
    thread->Reference(); // the caller's reference; the thread keeps the first
    auto* start = new StartBlock{rec, std::move(body)};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle;
    int error = pthread_create(&handle, &attributes, ThreadTrampoline, start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete start;
        {
            std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
            std::erase(s.threads, rec);
            --s.running;
            if (system) {
                --s.liveSystem;
            }
            KickLocked(s);
        }
        delete rec;
        thread->Dereference();
        thread->Dereference();
        return nullptr;
    }
    return thread;
}

void ExitCurrentThread() {
    ThreadRec* rec = t_rec;
    if (!rec) {
        return;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Failf(check::kThreadExitIrql, "thread '%s' ended at IRQL %d", rec->name.c_str(),
                        KeGetCurrentIrql());
        KeLowerIrql(PASSIVE_LEVEL);
    }
    State& s = S();
    _KTHREAD* thread = rec->thread;
    ReleaseTo(&thread->Header);
    {
        std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
        std::erase(s.threads, rec);
        --s.running;
        if (rec->system) {
            --s.liveSystem;
        }
        thread->Header.SignalState = 1;
        thread->Rec = nullptr;
        SatisfyWaitersLocked(s);
        KickLocked(s);
    }
    t_rec = nullptr;
    delete rec;
    thread->Dereference();
}

size_t LiveSystemThreads() {
    State& s = S();
    std::lock_guard<RealTimeHiddenMutex> guard(s.lock);
    return s.liveSystem;
}

} // namespace host::sched

// ---------------------------------------------------------------- the host clock

namespace host {

void Clock::SetMode(ClockMode mode) {
    sched::Current();
    sched::State& s = sched::S();
    bool startTimekeeper = false;
    {
        std::lock_guard<sched::RealTimeHiddenMutex> guard(s.lock);
        if (s.mode == mode) {
            return;
        }
        int64_t now = sched::NowLocked(s);
        s.now = now;
        if (mode == ClockMode::Real) {
            s.realBase = now;
            s.realStart = std::chrono::steady_clock::now();
            startTimekeeper = !s.timekeeperStarted;
            s.timekeeperStarted = true;
        }
        s.mode = mode;
        sched::g_hidingInRealTime.store(mode == ClockMode::Real);
        sched::PublishLocked(s);
        sched::KickLocked(s);
    }
    if (startTimekeeper) {
        std::thread(sched::TimekeeperLoop).detach();
    }
}

ClockMode Clock::Mode() {
    sched::State& s = sched::S();
    std::lock_guard<sched::RealTimeHiddenMutex> guard(s.lock);
    return s.mode;
}

int64_t Clock::Now() {
    return sched::Now();
}

void Clock::Advance(int64_t duration) {
    sched::ThreadRec* self = sched::Current();
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        Verifier::Failf(check::kWaitAtDispatch, "Clock::Advance at IRQL %d", KeGetCurrentIrql());
    }
    sched::State& s = sched::S();
    std::unique_lock<sched::RealTimeHiddenMutex> lock(s.lock);
    self->deadline = sched::NowLocked(s) + std::max<int64_t>(duration, 0);
    self->what = "Clock::Advance";
    self->count = 0;
    self->quiet = true;
    self->passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    self->blocked = true;
    self->woken = false;
    self->blockSeq = ++s.seq;
    --s.running;
    sched::KickLocked(s);
    for (;;) {
        self->cv.wait(lock, [self] { return self->woken; });
        if (!self->runDpcs && self->ticksToRun.empty()) {
            break;
        }
        // DPCs first, then the ticks in turn; a tick's own DPCs run after it.
        while (self->runDpcs || !self->ticksToRun.empty()) {
            if (self->runDpcs) {
                self->runDpcs = false;
                sched::RunDpcsInline(s, lock, self);
            } else {
                sched::ThreadRec* owner = self->ticksToRun.front();
                self->ticksToRun.pop_front();
                sched::RunTickInline(s, lock, self, owner);
            }
        }
        // Back to waiting, for the same moment.
        self->blocked = true;
        self->woken = false;
        self->blockSeq = ++s.seq;
        --s.running;
        sched::KickLocked(s);
    }
    self->quiet = false;
    self->passive = false;
    self->deadline = sched::kNever;
}

size_t LiveSystemThreadCount() {
    return sched::LiveSystemThreads();
}

} // namespace host
