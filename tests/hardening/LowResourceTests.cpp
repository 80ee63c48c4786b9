// The driver's start, and a short render stream after it, on the headset with pool that
// runs out: once for every allocation they make, that one allocation fails; once for
// every pool tag they allocate with, all of its allocations fail. Each run ends in a
// clean failure or a working device, and the removal after it leaves no pool and no
// thread; the same for the generic start of the UAC2 and chip devices. Runs in the default
// build only: the sanitizers make a few thousand starts too slow for the time a test may take.
#include "HardeningSupport.h"

#include "adapter/AdapterCreators.h"
#include "usb/UsbDeviceIds.h"
#include "usb/variants/chip2914/UsbHal2914.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace hardening_test {
namespace {

// A run never has more allocations than this: the loop that counts them stops here.
constexpr uint64_t kMaxAllocations = 20000;

class LowResources : public HardeningTest {
protected:
    void SetUp() override {
        if (kSanitized) {
            GTEST_SKIP() << "thousands of starts: default build only";
        }
        HardeningTest::SetUp();
    }

    // One run: the headset is plugged, `arm` sets the failure up, and the driver starts,
    // then (when it started and the run asks for it) renders briefly. The start's status,
    // the stream's in *streamStatus; the failures are cleared again before the removal.
    // The failure is armed after the plug: the host bus's own allocations are not the
    // driver's to survive.
    NTSTATUS Run(bool stream, NTSTATUS* streamStatus, const std::string& what,
                 const std::function<void()>& arm) {
        size_t threads = host::LiveSystemThreadCount();
        uint64_t mark = host::Pool::Mark();
        uint64_t counted = 0;
        NTSTATUS status = start([&] {
            // Host work still queued from before (the driver's load, the last removal)
            // must not take the failure meant for the run.
            host::Clock::RunUntilQuiet();
            if (arm) {
                arm();
            }
            counted = host::Pool::CountableAllocations();
        });
        *streamStatus = STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
            EXPECT_NE(GenericAdapter(), nullptr) << what << ": started without an adapter";
            if (stream) {
                *streamStatus = render();
            }
            // The status and jack threads run for a moment on what the start left them.
            RunMs(runAfterStartMs);
        } else {
            EXPECT_EQ(GenericAdapter(), nullptr) << what << ": a failed start kept its adapter";
        }
        lastRunAllocations = host::Pool::CountableAllocations() - counted;
        host::Pool::ClearFailures();
        RemoveAndExpectNothingLeft(mark, threads, what);
        host::DebugLog::Clear();
        return status;
    }

    // Fails the n-th allocation of a run, for n = first, first + 1, ... until a run makes
    // fewer allocations than n, or up to `last`; with `mustEnd` a run must have done so by
    // then. A sweep from 1 checks that the start failed at least once, and one that ends
    // and streams, that the stream failed at least once.
    void EveryAllocationFailingOnce(bool stream, uint64_t first = 1,
                                    uint64_t last = kMaxAllocations, bool mustEnd = true) {
        int failedStarts = 0;
        int failedStreams = 0;
        bool ended = false;
        uint64_t n = first;
        for (; n <= last && !HasFailure(); ++n) {
            uint64_t injected = host::Pool::InjectedFailures();
            NTSTATUS streamStatus = STATUS_SUCCESS;
            NTSTATUS status = Run(stream, &streamStatus, "allocation " + std::to_string(n),
                                  [n] { host::Pool::FailNthAllocation(n); });
            if (host::Pool::InjectedFailures() == injected) {
                // The run made fewer than n allocations: it ran whole, and so must work.
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(streamStatus, STATUS_SUCCESS);
                ended = true;
                break;
            }
            failedStarts += NT_SUCCESS(status) ? 0 : 1;
            failedStreams += NT_SUCCESS(status) && !NT_SUCCESS(streamStatus) ? 1 : 0;
        }
        if (mustEnd) {
            EXPECT_TRUE(ended) << "no run up to allocation " << last << " ran without a failure";
        }
        if (first == 1) {
            EXPECT_GT(failedStarts, 0) << "no allocation of the start was ever failed";
        }
        if (mustEnd && ended && n == first && first > 1) {
            // The run shrank below the slice: it failed nothing, its stream's allocations
            // included.
            ADD_FAILURE() << "the start" << (stream ? " and its stream" : "") << " needed only "
                          << lastRunAllocations
                          << " allocations, fewer than the slice's first index " << first
                          << ": the slice fails none of them (the sweep has a slice too many)";
        } else if (stream && mustEnd) {
            // The stream's allocations come after the start's, so the part of a sweep
            // that ends it has failed the last of them.
            EXPECT_GT(failedStreams, 0) << "no allocation of the stream was ever failed";
        }
        RecordProperty("allocations", static_cast<int>(n - 1));
        RecordProperty("failed_starts", failedStarts);
        RecordProperty("failed_streams", failedStreams);
    }

    // The tags a clean run allocates with.
    std::vector<uint32_t> TagsOfARun(bool stream) {
        std::map<uint32_t, uint64_t> before;
        for (uint32_t tag : host::Pool::Tags()) {
            before[tag] = host::Pool::TotalCount(tag);
        }
        NTSTATUS streamStatus = STATUS_SUCCESS;
        EXPECT_EQ(Run(stream, &streamStatus, "clean run", nullptr), STATUS_SUCCESS);
        EXPECT_EQ(streamStatus, STATUS_SUCCESS);
        std::vector<uint32_t> tags;
        for (uint32_t tag : host::Pool::Tags()) {
            if (host::Pool::TotalCount(tag) > before[tag]) {
                tags.push_back(tag);
            }
        }
        return tags;
    }

    // Starts the device with `prepare` run once its node exists: the headset unless a
    // fixture says otherwise.
    std::function<NTSTATUS(const std::function<void()>& prepare)> start =
        [this](const std::function<void()>& prepare) { return StartHeadset(nullptr, prepare); };
    // The short render of a run that streams: on the headset unless a fixture says
    // otherwise.
    std::function<NTSTATUS()> render = [this] { return RenderBriefly(30); };
    // Virtual time a started device runs before its removal.
    int runAfterStartMs = 0;
    // The allocations the last run made while its failure was armed.
    uint64_t lastRunAllocations = 0;

    // Slice `slice` of `slices` of a sweep of every allocation, `size` allocations each,
    // so that a long sweep runs as several tests of a bounded share of it; together they
    // fail every allocation, as one sweep would. The last slice goes on until a run ran
    // whole, and fails when that takes more than two slices' worth (the run grew: add a
    // slice).
    void AllocationSlice(bool stream, int slice, int slices, uint64_t size) {
        const uint64_t first = slice * size + 1;
        const bool lastSlice = slice == slices - 1;
        EveryAllocationFailingOnce(stream, first, first - 1 + (lastSlice ? 2 : 1) * size,
                                   lastSlice);
    }

    void EveryTagFailing(bool stream) {
        std::vector<uint32_t> tags = TagsOfARun(stream);
        EXPECT_GE(tags.size(), 5u) << "the run allocates with the driver's tags";
        for (uint32_t tag : tags) {
            if (HasFailure()) {
                break;
            }
            NTSTATUS streamStatus = STATUS_SUCCESS;
            Run(stream, &streamStatus, "tag '" + host::Pool::TagName(tag) + "'",
                [tag] { host::Pool::FailTag(tag); });
        }
    }
};

// Found by the runs below: AddDevice goes on without the enumeration interface when its
// link cannot be allocated, and the start then fails at its last step, after the HAL
// started its status thread, which holds the adapter. Runs under the sanitizers too.
TEST_F(HardeningTest, StartFailingAfterTheHalStartedStopsItAndLeavesNothing) {
    size_t threads = host::LiveSystemThreadCount();
    uint64_t mark = host::Pool::Mark();
    NTSTATUS status = StartHeadset(nullptr, [] {
        host::Clock::RunUntilQuiet();
        host::Pool::FailNthAllocation(1); // AddDevice's first: the enumeration link
    });
    host::Pool::ClearFailures();
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND) << DebugText();
    EXPECT_TRUE(host::DebugLog::Contains("enumeration interface failed")) << DebugText();
    EXPECT_EQ(Adapter(), nullptr);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(host::LiveSystemThreadCount(), threads) << "the status thread outlived the start";
    RemoveAndExpectNothingLeft(mark, threads, "failed start");
}

TEST_F(LowResources, StartWithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    EveryAllocationFailingOnce(false);
}

TEST_F(LowResources, StartWithEveryAllocationOfATagFailingFailsCleanlyOrWorks) {
    EveryTagFailing(false);
}

// A sweep cut into slices: each slice a test, its parameter the slice's number.
template <class Base> class Sliced : public Base, public ::testing::WithParamInterface<int> {};

// The test name of slice `info.param` of a sweep cut into `Slices` of `Size` allocations.
template <uint64_t Size, int Slices>
std::string SliceName(const ::testing::TestParamInfo<int>& info) {
    const uint64_t first = info.param * Size + 1;
    char name[32];
    if (info.param == Slices - 1) {
        std::snprintf(name, sizeof(name), "Allocations%03lluOn", (unsigned long long)first);
    } else {
        std::snprintf(name, sizeof(name), "Allocations%03lluTo%03llu", (unsigned long long)first,
                      (unsigned long long)(first + Size - 1));
    }
    return std::string(name);
}

// The starts that make some 500 to 700 allocations (and the headset's render after its
// start) take most of ten seconds a sweep on a loaded machine: slices of kSweepSlice.
constexpr uint64_t kSweepSlice = 250;
constexpr int kSweepSlices = 3;

using RenderStartLowResources = Sliced<LowResources>;

TEST_P(RenderStartLowResources, WithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    AllocationSlice(true, GetParam(), kSweepSlices, kSweepSlice);
}

INSTANTIATE_TEST_SUITE_P(Slices, RenderStartLowResources, ::testing::Range(0, kSweepSlices),
                         (SliceName<kSweepSlice, kSweepSlices>));

// A last slice that begins past the run's end fails none of its allocations: it says so,
// with how many the run made, rather than that none of the stream's was ever failed.
TEST_F(LowResources, LastSliceBeyondTheRunSaysTheRunNeedsFewerAllocations) {
    EXPECT_NONFATAL_FAILURE(EveryAllocationFailingOnce(true, 5001, 10000, true),
                            "allocations, fewer than the slice's first index 5001: the slice "
                            "fails none of them");
}

TEST_F(LowResources, RenderStartWithEveryAllocationOfATagFailingFailsCleanlyOrWorks) {
    EveryTagFailing(true);
}

// The generic start of the family devices: the factory, the HAL of the family and, on
// the chip-2914 device (OEM headset 1), the rewrite, the registers and the jack thread.
class GenericLowResources : public LowResources {
protected:
    void SetUp() override {
        LowResources::SetUp();
        g_AdapterCreators = g_GenericAdapterCreators;
    }
    void StartEach(std::function<std::shared_ptr<host::UsbDeviceModel>()> make) {
        start = [this, make](const std::function<void()>& prepare) {
            return StartModel(make(), prepare);
        };
        runAfterStartMs = 3 * CHIP2914_JACK_POLL_MS; // the jack thread polls
    }
};

using Uac2StartLowResources = Sliced<GenericLowResources>;

TEST_P(Uac2StartLowResources, WithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    StartEach([] { return GenericHardeningTest::Uac2(); });
    AllocationSlice(false, GetParam(), kSweepSlices, kSweepSlice);
}

INSTANTIATE_TEST_SUITE_P(Slices, Uac2StartLowResources, ::testing::Range(0, kSweepSlices),
                         (SliceName<kSweepSlice, kSweepSlices>));

TEST_F(GenericLowResources, Uac2StartWithEveryAllocationOfATagFailingFailsCleanlyOrWorks) {
    StartEach([] { return GenericHardeningTest::Uac2(); });
    EveryTagFailing(false);
}

// A short render with explicit feedback on the UAC2 device after its start: its data
// and feedback transfers and the clock's rate request fail in turn too. Each run starts
// and streams, some 800 allocations: the sweep is cut into slices of kUac2RenderSlice.
constexpr uint64_t kUac2RenderSlice = 140;
constexpr int kUac2RenderSlices = 6;

using Uac2RenderLowResources = Sliced<GenericLowResources>;

TEST_P(Uac2RenderLowResources, WithFeedbackWithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    StartEach([] { return GenericHardeningTest::Uac2(); });
    render = [] {
        return HardeningTest::StreamBriefly("SPKOut00Wave",
                                            host::WaveFormatExtensible(2, 48000, 24), false, 30);
    };
    runAfterStartMs = 0;
    AllocationSlice(true, GetParam(), kUac2RenderSlices, kUac2RenderSlice);
}

INSTANTIATE_TEST_SUITE_P(Slices, Uac2RenderLowResources, ::testing::Range(0, kUac2RenderSlices),
                         (SliceName<kUac2RenderSlice, kUac2RenderSlices>));

std::shared_ptr<host::UsbDeviceModel> JackPollingChip() {
    return GenericHardeningTest::Chip2914(sim::Chip2914Device::MakeDescriptors(
        USB_VID_OEM_2914_HEADSET_1, USB_PID_OEM_2914_HEADSET_1));
}

using Chip2914StartLowResources = Sliced<GenericLowResources>;

TEST_P(Chip2914StartLowResources, WithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    StartEach(JackPollingChip);
    AllocationSlice(false, GetParam(), kSweepSlices, kSweepSlice);
}

INSTANTIATE_TEST_SUITE_P(Slices, Chip2914StartLowResources, ::testing::Range(0, kSweepSlices),
                         (SliceName<kSweepSlice, kSweepSlices>));

TEST_F(GenericLowResources, Chip2914StartWithEveryAllocationOfATagFailingFailsCleanlyOrWorks) {
    StartEach(JackPollingChip);
    EveryTagFailing(false);
}

// The chip-8137 and chip-2926 HALs (fixed capability records, units classed by id) and
// the chip-4871 HAL (its model read, the effect units with their buffers, limiters and
// headphone effect, the 7.1 render engine).
TEST_F(GenericLowResources, Chip8137StartWithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    StartEach([] { return std::make_shared<sim::Chip8137Device>(); });
    EveryAllocationFailingOnce(false);
}

TEST_F(GenericLowResources, Chip2926StartWithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    StartEach([] { return std::make_shared<sim::Chip2926Device>(); });
    EveryAllocationFailingOnce(false);
}

// The chip-4871 start builds the virtualiser's filter tables, which takes several times
// as long as the other starts: its sweep is cut into slices of kChip4871Slice allocations.
constexpr uint64_t kChip4871Slice = 75;
constexpr int kChip4871Slices = 6;

using Chip4871LowResources = Sliced<GenericLowResources>;

TEST_P(Chip4871LowResources, StartWithEachAllocationFailingOnceFailsCleanlyOrWorks) {
    StartEach([] { return std::make_shared<sim::Chip4871Device>(); });
    AllocationSlice(false, GetParam(), kChip4871Slices, kChip4871Slice);
}

INSTANTIATE_TEST_SUITE_P(Slices, Chip4871LowResources, ::testing::Range(0, kChip4871Slices),
                         (SliceName<kChip4871Slice, kChip4871Slices>));

} // namespace
} // namespace hardening_test
