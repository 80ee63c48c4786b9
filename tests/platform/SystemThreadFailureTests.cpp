// Injected failures of system-thread creation: the driver's paths that cannot start a
// thread are tested with them.
#include "kernel/host/HostThread.h"

#include <wdm.h>

#include <gtest/gtest.h>

namespace {

// Counts each run through the int its context points to, so a thread whose creation failed shows
// up as a run that never happened.
void NTAPI Nothing(PVOID context) {
    ++*static_cast<int*>(context);
}

TEST(SystemThreadFailures, InjectedFailuresCreateNothingAndAreUsedUp) {
    size_t before = host::LiveSystemThreadCount();
    int runs = 0;
    // Each creation call uses up one armed failure, so the loop's two attempts fail and the
    // creation after the loop succeeds.
    host::FailNextSystemThreads(2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE handle = reinterpret_cast<HANDLE>(1);
        EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                       Nothing, &runs),
                  STATUS_INSUFFICIENT_RESOURCES)
            << "attempt " << attempt;
        // A failed creation must leave no live system thread behind.
        EXPECT_EQ(host::LiveSystemThreadCount(), before);
    }
    HANDLE handle = nullptr;
    ASSERT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Nothing, &runs),
        STATUS_SUCCESS);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                        &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    // The reference taken above keeps the thread object valid after ZwClose; waiting on it until
    // it signals ensures Nothing has returned before runs is read.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    EXPECT_EQ(runs, 1);
}

} // namespace
