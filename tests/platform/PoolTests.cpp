// Tagged pools: accounting, leak reports, misuse checks and failure injection.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostVerifier.h"
#include "kernel/Sanitizers.h"

#include <wdm.h>

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <gtest/gtest-spi.h>

#include <functional>
#include <vector>

namespace {

constexpr ULONG kTag = 'tseT'; // reads "Test" in memory

TEST(Pool, TagsReadAsTheyDoInMemory) {
    // Tag packs the characters so they read in order in memory, and TagName turns a tag back into
    // them.
    EXPECT_EQ(host::Pool::Tag("Test"), kTag);
    EXPECT_EQ(host::Pool::TagName(kTag), "Test");
    // A three-character name round-trips to the same three characters.
    EXPECT_EQ(host::Pool::TagName(host::Pool::Tag("Lis")), "Lis");
}

TEST(Pool, CountsLiveAllocationsAndBytesPerTagAndInAll) {
    host::PoolUsage before = host::Pool::Usage();
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 10, kTag);
    // Both pool APIs count under the same tag whatever the pool type: 10 + 22 gives 32 bytes.
    void* b = ExAllocatePool2(POOL_FLAG_PAGED, 22, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(host::Pool::LiveCount(kTag), 2u);
    EXPECT_EQ(host::Pool::LiveBytes(kTag), 32u);
    // Totals are compared against a snapshot because other allocations may already be live.
    EXPECT_EQ(host::Pool::Usage().allocations, before.allocations + 2);
    EXPECT_EQ(host::Pool::Usage().bytes, before.bytes + 32);
    ExFreePoolWithTag(a, kTag);
    ExFreePool(b);
    EXPECT_EQ(host::Pool::LiveCount(kTag), 0u);
    // Freeing through either function brings the totals back to the snapshot exactly.
    EXPECT_EQ(host::Pool::Usage(), before);
}

TEST(Pool, Pool2ZeroesAndCacheAlignedBlocksAreAligned) {
    auto* zeroed = static_cast<unsigned char*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED, 100, kTag));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(zeroed[i], 0) << "byte " << i;
    }
    // A cache-aligned block starts on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 64, 0u);
    auto* fresh = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag));
    ASSERT_NE(fresh, nullptr);
    // A fresh block from this call is expected to hold non-zero bytes, so a driver that relies on
    // zeroed memory from it fails here.
    EXPECT_NE(fresh[0], 0) << "pool from ExAllocatePoolWithTag is not zeroed, as on the platform";
    ExFreePool(zeroed);
    ExFreePool(fresh);
}

TEST(Pool, LeakReportNamesTheTagAndFailsTheTest) {
    // LeakReport covers only allocations made after this mark.
    uint64_t mark = host::Pool::Mark();
    void* leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 48, 'kaeL');
    std::string report = host::Pool::LeakReport(mark);
    EXPECT_NE(report.find("tag 'Leak': 1 allocation, 48 bytes"), std::string::npos) << report;
    // The test main fails a test that ends with this allocation outstanding.
    EXPECT_NONFATAL_FAILURE(ADD_FAILURE() << "pool leaked by this test:\n" << report, "tag 'Leak'");
    ExFreePool(leaked);
    // An empty report means nothing made since the mark is outstanding.
    EXPECT_EQ(host::Pool::LeakReport(mark), "");
}

TEST(Pool, FreeWithTheWrongTagIsReported) {
    host::VerifierCapture capture;
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    // Freeing under a tag other than the one allocated is reported, but the block is still freed.
    ExFreePoolWithTag(block, 'gnrW');
    EXPECT_EQ(capture.Count(host::check::kPoolWrongTag), 1u) << capture.Describe();
    EXPECT_EQ(host::Pool::LiveCount(kTag), 0u) << "the block is still freed";
}

TEST(Pool, DoubleFreeIsReportedAndHarmless) {
    host::VerifierCapture capture;
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    ExFreePool(block);
    // The second free of the same block is reported once and does nothing more.
    ExFreePool(block);
    EXPECT_EQ(capture.Count(host::check::kPoolBadFree), 1u) << capture.Describe();
}

#if !HOST_ADDRESS_SANITIZER
// Without AddressSanitizer an overrun can only be found when the block is freed; under it the
// write itself would be reported, so this test is built only without it.
TEST(Pool, WritingPastTheEndIsReportedWhenFreed) {
    host::VerifierCapture capture;
    auto* block = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag));
    // Writes the first byte past an 8-byte block.
    block[8] = 0;
    ExFreePool(block);
    EXPECT_EQ(capture.Count(host::check::kPoolCorruption), 1u) << capture.Describe();
}
#else
// Under AddressSanitizer every byte around a block is one the driver must not touch, so a
// read of the first byte past it or of the host's header before it is reported at once,
// for every size and however the block is allocated; its own bytes stay readable.
TEST(Pool, AddressSanitizerSeesEveryByteAroundABlock) {
    // Odd sizes and sizes on either side of 64 check that the poisoned bytes begin at the exact
    // size, not at a rounded one.
    for (size_t size : {1, 3, 8, 12, 63, 64, 65, 200}) {
        for (bool zero : {false, true}) {
            auto* block = static_cast<unsigned char*>(
                zero ? ExAllocatePoolZero(NonPagedPoolNx, size, kTag)
                     : ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(__asan_region_is_poisoned(block, size), nullptr) << size;
            EXPECT_TRUE(__asan_address_is_poisoned(block + size)) << "past " << size << " bytes";
            // Every one of the 64 bytes before the block is poisoned, covering the host's header.
            for (size_t before = 1; before <= 64; ++before) {
                EXPECT_TRUE(__asan_address_is_poisoned(block - before))
                    << before << " bytes before a block of " << size;
            }
            ExFreePool(block);
        }
    }
}
#endif

TEST(Pool, FreeingASetTimerIsReported) {
    host::VerifierCapture capture;
    auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), kTag));
    KeInitializeTimer(timer);
    LARGE_INTEGER due;
    // A negative due time is relative, in 100-nanosecond units: -10,000,000 is one second from
    // now.
    due.QuadPart = -10000000;
    KeSetTimer(timer, due, nullptr);
    // Freeing the memory of a timer that is still set is reported once.
    ExFreePool(timer);
    EXPECT_EQ(capture.Count(host::check::kActiveObjectFreed), 1u) << capture.Describe();
    // The host dropped the timer with its memory: the clock can pass its due time safely.
    host::Clock::AdvanceMs(2000);
}

struct InjectionCase {
    const char* name;
    std::function<void()> arm;
    std::vector<bool> expectedSuccess; // for five allocations in a row
};

TEST(Pool, InjectedFailuresReachTheCaller) {
    const InjectionCase cases[] = {
        {"third allocation",
         [] { host::Pool::FailNthAllocation(3); },
         {true, true, false, true, true}},
        {"every allocation of the tag",
         [] { host::Pool::FailTag(kTag); },
         {false, false, false, false, false}},
        {"another tag", [] { host::Pool::FailTag('rhtO'); }, {true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        // Failures are cleared before each case is armed, so one case's arming does not carry into
        // the next; the final clear leaves none for later tests.
        host::Pool::ClearFailures();
        c.arm();
        std::vector<bool> success;
        for (int i = 0; i < 5; ++i) {
            // Each block is freed at once, so only the injected failures decide which of the five
            // succeed.
            void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 4, kTag);
            success.push_back(block != nullptr);
            if (block) {
                ExFreePool(block);
            }
        }
        EXPECT_EQ(success, c.expectedSuccess) << c.name;
    }
    host::Pool::ClearFailures();
}

} // namespace
