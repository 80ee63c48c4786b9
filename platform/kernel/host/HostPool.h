// Observation and fault injection for the kernel pools. Host-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

struct PoolAllocation {
    uint64_t serial; // order of allocation, from 1
    uint32_t tag;
    size_t size;
    bool paged;
};

// Every live allocation together.
struct PoolUsage {
    size_t allocations = 0;
    size_t bytes = 0;
    bool operator==(const PoolUsage&) const = default;
};

class Pool {
public:
    // Serial of the most recent allocation; allocations after a mark have larger serials.
    static uint64_t Mark();

    // Allocations made after the mark and not yet freed, oldest first.
    static std::vector<PoolAllocation> Outstanding(uint64_t sinceMark = 0);

    // Readable summary of Outstanding(sinceMark) grouped by tag, empty when nothing leaked:
    // "tag 'UAC1': 2 allocations, 96 bytes (serials 14, 15)".
    static std::string LeakReport(uint64_t sinceMark = 0);

    // Stops reporting the allocations made up to the mark (a test's leaks are reported once).
    static void Forget(uint64_t upToMark);

    // Live allocations and bytes of every tag together.
    static PoolUsage Usage();
    // Live allocations and bytes of one tag.
    static size_t LiveCount(uint32_t tag);
    static size_t LiveBytes(uint32_t tag);
    // Allocations of one tag ever made.
    static uint64_t TotalCount(uint32_t tag);
    // Every tag allocated with so far, in ascending order.
    static std::vector<uint32_t> Tags();

    // The next allocation counted from now that fails: 1 is the very next one.
    static void FailNthAllocation(uint64_t n);
    // Every allocation with this tag fails until cleared.
    static void FailTag(uint32_t tag);
    // Runs `action` once, on the allocating thread and outside the pool's lock, just
    // before the nth allocation with this tag counted from now (1: the very next one), so
    // that a test can put another request exactly where the driver allocates. Arming
    // again replaces the action; ClearFailures disarms it.
    static void BeforeAllocation(uint32_t tag, uint64_t n, std::function<void()> action);
    // Clears the failures to inject and the action armed by BeforeAllocation.
    static void ClearFailures();
    // Allocations that failed because of injection.
    static uint64_t InjectedFailures();
    // Allocations FailNthAllocation counts (the driver's, failed ones too), ever made: how
    // many a run made is the difference across it.
    static uint64_t CountableAllocations();

    // Allocation for objects the host hands to the driver (work items, registrations):
    // tracked for leaks under the platform's tag, never failed by injection.
    static void* AllocateInternal(size_t size, uint32_t tag);
    static void FreeInternal(void* pointer);

    // "Lis\0" -> "Lis"; non-printing bytes as \xNN.
    static std::string TagName(uint32_t tag);
    // The tag whose bytes in memory read fourChars: Tag("Test") == 'tseT', since the
    // platform stores a multi-character literal little-endian.
    static uint32_t Tag(const char* fourChars);
};

} // namespace host
