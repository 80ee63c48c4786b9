// The chip-2914 start on OEM headset 1 (rewrite, registers, entities, nodes and the jack
// thread) with each of its allocations failing in turn: every start fails cleanly or
// works, and the unplug leaves no pool and no thread.
#include "Chip2914Bench.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace chip2914_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(Chip2914Test, StartWithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    if (kSanitized) {
        GTEST_SKIP() << "hundreds of starts: default build only";
    }
    int failed = 0;
    uint64_t n = 1;
    for (; n <= 5000 && !HasFailure(); ++n) {
        size_t threads = host::LiveSystemThreadCount();
        uint64_t mark = host::Pool::Mark();
        uint64_t injected = host::Pool::InjectedFailures();
        chip = std::make_shared<Chip>(USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1);
        port = bus->Plug(chip);
        ASSERT_NE(nullptr, port);
        node = port->Node();
        host::Clock::RunUntilQuiet();
        host::Pool::FailNthAllocation(n);
        NTSTATUS status = pnp->AddDevice(node, driver);
        status = NT_SUCCESS(status) ? pnp->Start(node) : status;
        bool hit = host::Pool::InjectedFailures() != injected;
        host::Pool::ClearFailures();
        if (NT_SUCCESS(status)) {
            RunMs(3 * CHIP2914_JACK_POLL_MS); // the jack thread polls
        } else {
            ++failed;
        }
        hal = nullptr;
        bus->Unplug(port);
        host::Clock::RunUntilQuiet();
        port = nullptr;
        node = nullptr;
        std::string leaks = host::Pool::LeakReport(mark);
        EXPECT_TRUE(leaks.empty()) << "allocation " << n << ": pool left after removal:\n" << leaks;
        EXPECT_EQ(threads, host::LiveSystemThreadCount())
            << "allocation " << n << ": a thread outlived the device";
        host::DebugLog::Clear();
        if (!hit) {
            break; // the run made fewer than n allocations
        }
    }
    EXPECT_GT(n, 50u) << "the start allocates";
    EXPECT_GT(failed, 0) << "some allocation is one the start cannot do without";
}

} // namespace
} // namespace chip2914_test
