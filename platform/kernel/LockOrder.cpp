// Lock ordering is checked per lock instance: the first time a thread holds A while
// it takes B, the edge A -> B is recorded; taking A while holding B afterwards
// reports the inversion. A mutex with a level is checked against the levels of the
// mutexes held as soon as it is taken. Freed memory drops its locks' edges and levels, so
// a reused address does not inherit another object's history.
#include "LockOrder.h"
#include "Sanitizers.h"

#include "host/HostVerifier.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace host::lockorder {
namespace {

struct Graph {
    BookkeepingMutex lock;
    // For each lock, the locks taken while it was held.
    std::map<const void*, std::set<const void*>> before;
    // Every lock that appears in an edge, either side, for ForgetRange.
    std::map<const void*, int> known;
    // The mutexes initialised with a level other than 0.
    std::map<const void*, unsigned long> levels;
};

Graph& G() {
    static Graph* graph = new Graph;
    return *graph;
}

struct HeldLock {
    const void* lock;
    bool mutex; // only a mutex has a level
};

thread_local std::vector<HeldLock> t_held;

// With the graph's lock held.
unsigned long LevelLocked(const Graph& g, const HeldLock& entry) {
    if (!entry.mutex) {
        return 0;
    }
    auto it = g.levels.find(entry.lock);
    return it == g.levels.end() ? 0 : it->second;
}

} // namespace

void SetLevel(const void* lock, unsigned long level) {
    Graph& g = G();
    std::lock_guard<BookkeepingMutex> guard(g.lock);
    if (level == 0) {
        g.levels.erase(lock);
    } else {
        g.levels[lock] = level;
    }
}

// The levels are looked up only when a lock is taken under another: the first lock a
// thread takes, nearly every one on the streaming paths, costs no global lock.
void Acquired(const void* lock, const char* kind, bool mutex) {
    std::vector<std::pair<const void*, const void*>> inversions;
    std::vector<std::pair<const void*, unsigned long>> above;
    unsigned long level = 0;
    if (!t_held.empty()) {
        Graph& g = G();
        std::lock_guard<BookkeepingMutex> guard(g.lock);
        level = LevelLocked(g, {lock, mutex});
        for (const HeldLock& entry : t_held) {
            const void* held = entry.lock;
            if (held == lock) {
                continue;
            }
            if (level != 0) {
                unsigned long heldLevel = LevelLocked(g, entry);
                if (heldLevel > level) {
                    above.push_back({held, heldLevel});
                }
            }
            auto reverse = g.before.find(lock);
            if (reverse != g.before.end() && reverse->second.count(held)) {
                inversions.push_back({held, lock});
                continue;
            }
            if (g.before[held].insert(lock).second) {
                ++g.known[held];
                ++g.known[lock];
            }
        }
    }
    t_held.push_back({lock, mutex});
    for (const auto& [held, taken] : inversions) {
        Verifier::Failf(check::kLockOrder,
                        "%s %p taken while holding %p, but %p was taken while holding %p before",
                        kind, taken, held, held, taken);
    }
    for (const auto& [held, heldLevel] : above) {
        Verifier::Failf(check::kLockOrder, "%s %p of level %lu taken while holding %p of level %lu",
                        kind, lock, level, held, heldLevel);
    }
}

void Held(const void* lock, bool mutex) {
    t_held.push_back({lock, mutex});
}

void Released(const void* lock) {
    auto it = std::find_if(t_held.rbegin(), t_held.rend(),
                           [lock](const HeldLock& held) { return held.lock == lock; });
    if (it != t_held.rend()) {
        t_held.erase(std::next(it).base());
    }
}

void ForgetRange(const void* begin, const void* end) {
    Graph& g = G();
    std::lock_guard<BookkeepingMutex> guard(g.lock);
    g.levels.erase(g.levels.lower_bound(begin), g.levels.lower_bound(end));
    auto first = g.known.lower_bound(begin);
    if (first == g.known.end() || first->first >= end) {
        return;
    }
    auto inside = [&](const void* p) { return p >= begin && p < end; };
    for (auto it = g.before.begin(); it != g.before.end();) {
        if (inside(it->first)) {
            it = g.before.erase(it);
            continue;
        }
        for (auto after = it->second.begin(); after != it->second.end();) {
            after = inside(*after) ? it->second.erase(after) : std::next(after);
        }
        ++it;
    }
    g.known.erase(first, g.known.lower_bound(end));
}

void Reset() {
    Graph& g = G();
    std::lock_guard<BookkeepingMutex> guard(g.lock);
    g.before.clear();
    g.known.clear();
}

} // namespace host::lockorder
