// Tests that break the kernel rules on purpose. CTest runs each alone and expects
// the test main to fail it: proof that a leak, a verifier report or a leftover
// system thread in any suite fails the run.
#include "kernel/host/HostClock.h"

#include <wdm.h>

#include <gtest/gtest.h>

namespace {

TEST(SelfCheck, LeaksPool) {
    ExAllocatePoolWithTag(NonPagedPoolNx, 24, 'kaeL');
}

TEST(SelfCheck, WaitsAtDispatchLevel) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -host::Milliseconds(1);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    KeLowerIrql(old);
}

KEVENT g_never;

void NTAPI WaitForever(PVOID) {
    KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, nullptr);
}

TEST(SelfCheck, LeavesASystemThreadRunning) {
    KeInitializeEvent(&g_never, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   WaitForever, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
}

} // namespace
