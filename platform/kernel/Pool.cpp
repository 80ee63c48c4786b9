// Tagged pools with per-tag accounting, leak reports, misuse checks and
// allocation-failure injection.
#include "host/HostPool.h"
#include "host/HostVerifier.h"
#include "LockOrder.h"
#include "Sanitizers.h"
#include "Scheduler.h"

#include <sanitizer/asan_interface.h>

#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace host {
namespace {

// Keeps every block cache-aligned. The driver never touches it: AddressSanitizer is told
// so, and reports a read before a block as it reports one past the end.
constexpr size_t kHeaderSize = 64;
#if HOST_ADDRESS_SANITIZER
// AddressSanitizer catches overruns itself, at the first byte past the block; a guard
// would be memory of the allocation it lets the driver read unseen.
constexpr size_t kGuardSize = 0;
#else
// Outside AddressSanitizer, each block is followed by 16 guard bytes. A 10-byte request therefore
// takes 64 + 10 + 16 = 90 bytes from posix_memalign.
constexpr size_t kGuardSize = 16;
#endif
// Free compares every guard byte with this value, and any other value is reported as a write past
// the end of the block.
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kFreshByte = 0xCD; // uninitialised pool is not zero
// Written over the whole user region just before the block goes back to the C allocator.
constexpr unsigned char kFreedByte = 0xDD;

// Bookkeeping for one live block, keyed in PoolState::live by the pointer handed to the driver.
// The serial orders blocks for Mark and Outstanding, and the tag is stored already passed through
// StripProtected.
struct Block {
    uint64_t serial;
    uint32_t tag;
    size_t size;
    bool paged;
    bool internal;
};

// Everything here is guarded by lock except beforeArmed. serial counts only allocations that got
// past failure injection, while countable also counts the ones that were failed.
struct PoolState {
    BookkeepingMutex lock;
    std::unordered_map<void*, Block> live;
    uint64_t serial = 0;
    // Blocks whose serial is at or below this value are left out of Outstanding and LeakReport.
    uint64_t forgottenUpTo = 0;
    // Per-tag count of allocations ever recorded. Free never lowers it, so it differs from the
    // live counts.
    std::map<uint32_t, uint64_t> totals;
    uint64_t failCountdown = 0; // 0: off
    std::set<uint32_t> failTags;
    uint64_t injected = 0;
    uint64_t countable = 0; // allocations FailNthAllocation counts, ever
    // Armed by BeforeAllocation: when the beforeCountdown-th allocation with beforeTag arrives,
    // beforeAction runs once.
    uint32_t beforeTag = 0;
    uint64_t beforeCountdown = 0; // 0: off
    std::function<void()> beforeAction;
    // Whether an action waits (beforeCountdown != 0), read without the lock so that an
    // allocation with none armed, nearly every one, takes the lock once less. Relaxed:
    // the lock orders the rest, and the arming thread arms before the driver allocates.
    std::atomic<bool> beforeArmed{false};
};

// The state is never destroyed, so allocations and frees made while other statics are being torn
// down still find it.
PoolState& State() {
    static PoolState* state = new PoolState;
    return *state;
}

// Clears the top bit, so a tag with and without that bit maps to the same key in every map and
// comparison here.
uint32_t StripProtected(uint32_t tag) {
    return tag & ~0x80000000u;
}

void* Allocate(size_t size, uint32_t tag, bool paged, bool internal, bool zero) {
    // Paged pool above APC_LEVEL is reported, and the allocation still goes ahead.
    if (paged && KeGetCurrentIrql() > APC_LEVEL) {
        Verifier::Failf(check::kPagedPoolAtDispatch,
                        "%zu bytes of paged pool with tag '%s' at IRQL %d", size,
                        Pool::TagName(tag).c_str(), KeGetCurrentIrql());
    }
    // The action is moved out under the lock but run after the guard is released, so it may call
    // back into the pool, which takes the lock again.
    std::function<void()> before;
    if (!internal && State().beforeArmed.load(std::memory_order_relaxed)) {
        std::lock_guard<BookkeepingMutex> guard(State().lock);
        // Only allocations with the matching tag count down. For example, with n = 3 the action
        // fires just before the third such allocation, and the swap leaves it empty so it runs
        // once.
        if (State().beforeCountdown != 0 && State().beforeTag == StripProtected(tag) &&
            --State().beforeCountdown == 0) {
            State().beforeArmed.store(false, std::memory_order_relaxed);
            before.swap(State().beforeAction);
        }
    }
    if (before) {
        before();
    }
    uint64_t serial;
    {
        std::lock_guard<BookkeepingMutex> guard(State().lock);
        if (!internal) {
            ++State().countable;
            // A listed tag fails every time. The countdown drops on every countable allocation
            // whatever its tag, so n = 1 fails the very next one and then switches itself off.
            bool fail = State().failTags.count(StripProtected(tag)) != 0;
            if (State().failCountdown != 0 && --State().failCountdown == 0) {
                fail = true;
            }
            if (fail) {
                ++State().injected;
                return nullptr;
            }
        }
        // The serial is taken only after injection has passed, so injected failures use up no
        // serial.
        serial = ++State().serial;
    }
    void* base = nullptr;
    // A real allocation failure returns null after a serial is taken, and it is not counted in
    // injected.
    if (posix_memalign(&base, kHeaderSize, kHeaderSize + size + kGuardSize) != 0) {
        return nullptr;
    }
    // base is 64-byte aligned and the header is 64 bytes, so the driver's pointer keeps that
    // alignment.
    auto* user = static_cast<unsigned char*>(base) + kHeaderSize;
    std::memset(user, zero ? 0 : kFreshByte, size);
    std::memset(user + size, kGuardByte, kGuardSize);
    ASAN_POISON_MEMORY_REGION(base, kHeaderSize);
    // The block is recorded only after its bytes are filled, under a second hold of the lock.
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    State().live[user] = Block{serial, StripProtected(tag), size, paged, internal};
    ++State().totals[StripProtected(tag)];
    return user;
}

void Free(void* pointer, const uint32_t* expectedTag) {
    if (!pointer) {
        Verifier::Fail(check::kPoolBadFree, "ExFreePool(NULL)");
        return;
    }
    Block block;
    {
        std::lock_guard<BookkeepingMutex> guard(State().lock);
        auto it = State().live.find(pointer);
        if (it == State().live.end()) {
            Verifier::Failf(check::kPoolBadFree, "ExFreePool(%p): not a live pool block", pointer);
            return;
        }
        // The entry is erased before the checks run, so a second free of the same pointer is
        // reported as not live.
        block = it->second;
        State().live.erase(it);
    }
    // Only ExFreePoolWithTag supplies a tag. Both sides are compared without the top bit.
    if (expectedTag && StripProtected(*expectedTag) != block.tag) {
        Verifier::Failf(check::kPoolWrongTag,
                        "block %p allocated with tag '%s' freed with tag '%s'", pointer,
                        Pool::TagName(block.tag).c_str(), Pool::TagName(*expectedTag).c_str());
    }
    auto* user = static_cast<unsigned char*>(pointer);
    // Stops at the first bad byte, giving one report per block. With a guard size of zero the loop
    // does nothing.
    for (size_t i = 0; i < kGuardSize; ++i) {
        if (user[block.size + i] != kGuardByte) {
            Verifier::Failf(check::kPoolCorruption,
                            "block %p (tag '%s', %zu bytes) was written past its end", pointer,
                            Pool::TagName(block.tag).c_str(), block.size);
            break;
        }
    }
    const char* what = nullptr;
    {
        // The scheduler's lock orders its timers and DPCs with the driver; taken for this
        // check on every free it would order whatever the driver does around a free.
        HiddenFromThreadSanitizer hidden;
        // Asks the scheduler whether any object it still tracks lies inside the block's byte
        // range.
        what = sched::ActiveObjectIn(user, user + block.size);
    }
    if (what != nullptr) {
        Verifier::Failf(check::kActiveObjectFreed, "block %p (tag '%s') still holds a %s", pointer,
                        Pool::TagName(block.tag).c_str(), what);
    }
    // Drops lock-order records for anything inside the block before its memory is reused.
    lockorder::ForgetRange(user, user + block.size);
    std::memset(user, kFreedByte, block.size);
    // The header poisoned at allocation is unpoisoned before the whole region goes back to the
    // allocator.
    ASAN_UNPOISON_MEMORY_REGION(user - kHeaderSize, kHeaderSize);
    std::free(user - kHeaderSize);
}

} // namespace

// Later blocks get larger serials, so Outstanding(Mark()) later lists only blocks allocated after
// this call.
uint64_t Pool::Mark() {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    return State().serial;
}

std::vector<PoolAllocation> Pool::Outstanding(uint64_t sinceMark) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    std::vector<PoolAllocation> result;
    // For example, with a mark of 10 and forgottenUpTo of 15, only serials above 15 are listed.
    uint64_t floor = std::max(sinceMark, State().forgottenUpTo);
    for (const auto& [pointer, block] : State().live) {
        if (block.serial > floor) {
            result.push_back({block.serial, block.tag, block.size, block.paged});
        }
    }
    // live is unordered, so the result is sorted into allocation order.
    std::sort(result.begin(), result.end(),
              [](const PoolAllocation& a, const PoolAllocation& b) { return a.serial < b.serial; });
    return result;
}

// One line per tag, in ascending tag value, listing at most eight serials. For example: "tag
// 'Abcd': 2 allocations, 48 bytes (serials 3, 7)", and a ninth block appends ", ...".
std::string Pool::LeakReport(uint64_t sinceMark) {
    struct Group {
        size_t count = 0;
        size_t bytes = 0;
        std::string serials;
    };
    std::map<uint32_t, Group> groups;
    for (const auto& allocation : Outstanding(sinceMark)) {
        Group& group = groups[allocation.tag];
        ++group.count;
        group.bytes += allocation.size;
        if (group.count <= 8) {
            group.serials +=
                (group.serials.empty() ? "" : ", ") + std::to_string(allocation.serial);
        } else if (group.count == 9) {
            group.serials += ", ...";
        }
    }
    std::string report;
    for (const auto& [tag, group] : groups) {
        report += "tag '" + TagName(tag) + "': " + std::to_string(group.count) + " allocation" +
                  (group.count == 1 ? "" : "s") + ", " + std::to_string(group.bytes) +
                  " bytes (serials " + group.serials + ")\n";
    }
    return report;
}

// Takes the maximum, so a smaller mark never brings back blocks already forgotten.
void Pool::Forget(uint64_t upToMark) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    State().forgottenUpTo = std::max(State().forgottenUpTo, upToMark);
}

// Counts every live block, internal ones included.
PoolUsage Pool::Usage() {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    PoolUsage usage;
    for (const auto& entry : State().live) {
        ++usage.allocations;
        usage.bytes += entry.second.size;
    }
    return usage;
}

size_t Pool::LiveCount(uint32_t tag) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    size_t count = 0;
    for (const auto& entry : State().live) {
        // The comparison adds 1 on a match and 0 otherwise.
        count += entry.second.tag == StripProtected(tag);
    }
    return count;
}

size_t Pool::LiveBytes(uint32_t tag) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    size_t bytes = 0;
    for (const auto& entry : State().live) {
        if (entry.second.tag == StripProtected(tag)) {
            bytes += entry.second.size;
        }
    }
    return bytes;
}

// Listed in ascending order from totals, so tags whose blocks were all freed still appear.
std::vector<uint32_t> Pool::Tags() {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    std::vector<uint32_t> tags;
    for (const auto& entry : State().totals) {
        tags.push_back(entry.first);
    }
    return tags;
}

uint64_t Pool::TotalCount(uint32_t tag) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    auto it = State().totals.find(StripProtected(tag));
    return it == State().totals.end() ? 0 : it->second;
}

// Replaces any earlier countdown. Zero switches it off, and after the nth countable allocation
// fails it stays off.
void Pool::FailNthAllocation(uint64_t n) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    State().failCountdown = n;
}

// Every later countable allocation with this tag fails until ClearFailures.
void Pool::FailTag(uint32_t tag) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    State().failTags.insert(StripProtected(tag));
}

// An empty action sets the countdown to zero, so nothing is armed. Each call replaces the previous
// action.
void Pool::BeforeAllocation(uint32_t tag, uint64_t n, std::function<void()> action) {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    State().beforeTag = StripProtected(tag);
    State().beforeCountdown = action ? n : 0;
    State().beforeAction = std::move(action);
    State().beforeArmed.store(State().beforeCountdown != 0, std::memory_order_relaxed);
}

void Pool::ClearFailures() {
    std::function<void()> action;
    {
        std::lock_guard<BookkeepingMutex> guard(State().lock);
        State().failCountdown = 0;
        State().failTags.clear();
        State().beforeCountdown = 0;
        State().beforeArmed.store(false, std::memory_order_relaxed);
        // The old action is moved into a local, so it is destroyed after the lock is released.
        action.swap(State().beforeAction);
    }
}

uint64_t Pool::InjectedFailures() {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    return State().injected;
}

uint64_t Pool::CountableAllocations() {
    std::lock_guard<BookkeepingMutex> guard(State().lock);
    return State().countable;
}

// Non-paged and zero-filled. Being internal, it skips before-actions, failure injection and
// countable.
void* Pool::AllocateInternal(size_t size, uint32_t tag) {
    return Allocate(size, tag, false, true, true);
}

void Pool::FreeInternal(void* pointer) {
    Free(pointer, nullptr);
}

// Reads the bytes from low to high. Printable bytes are kept, others become \xNN, and a zero top
// byte is dropped. For example, Tag("Lis") gives back "Lis".
std::string Pool::TagName(uint32_t tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            name += static_cast<char>(c);
        } else if (c == 0 && i == 3) {
            // a trailing zero byte ends short tags such as "Lis"
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            name += escaped;
        }
    }
    return name;
}

// The first character goes in the low byte. A shorter string stops at its terminator and leaves
// the high bytes zero.
uint32_t Pool::Tag(const char* fourChars) {
    uint32_t tag = 0;
    for (int i = 0; i < 4 && fourChars[i]; ++i) {
        tag |= static_cast<uint32_t>(static_cast<unsigned char>(fourChars[i])) << (8 * i);
    }
    return tag;
}

} // namespace host

namespace {
// Every odd pool type value is treated as paged.
bool IsPagedType(POOL_TYPE type) {
    return (static_cast<int>(type) & 1) != 0;
}
} // namespace

// Not zeroed: the block starts filled with kFreshByte.
EXTERN_C PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return host::Allocate(NumberOfBytes, Tag, IsPagedType(PoolType), false, false);
}

EXTERN_C PVOID NTAPI ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return host::Allocate(NumberOfBytes, Tag, IsPagedType(PoolType), false, true);
}

EXTERN_C PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    // Exactly one kind flag must be set, and a zero tag is refused.
    const POOL_FLAGS kinds = POOL_FLAG_PAGED | POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE;
    POOL_FLAGS kind = Flags & kinds;
    if (Tag == 0 || (kind != POOL_FLAG_PAGED && kind != POOL_FLAG_NON_PAGED &&
                     kind != POOL_FLAG_NON_PAGED_EXECUTE)) {
        host::Verifier::Failf(host::check::kHostMisuse,
                              "ExAllocatePool2 with flags 0x%llx and tag 0x%08x", Flags, Tag);
        return nullptr;
    }
    // The block is zero-filled unless POOL_FLAG_UNINITIALIZED is set.
    return host::Allocate(NumberOfBytes, Tag, kind == POOL_FLAG_PAGED, false,
                          (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

// Passes the tag, so a free with a different tag is reported.
EXTERN_C void NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    host::Free(P, &Tag);
}

EXTERN_C void NTAPI ExFreePool(PVOID P) {
    host::Free(P, nullptr);
}
