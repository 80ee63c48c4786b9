// Runs a routine on several host system threads at once, as the driver's own threads run,
// for the tests that race two callers on one object.
#pragma once
#include <ntddk.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace testsupport {

// Starts `Routine` on a system thread for each of `Contexts` and waits until every one has
// ended. The routine ends its thread with PsTerminateSystemThread or by returning.
template <class Context, size_t Count>
void RunOnSystemThreads(PKSTART_ROUTINE Routine, Context (&Contexts)[Count]) {
    PVOID threads[Count] = {};
    size_t started = 0;
    for (; started < Count; ++started) {
        HANDLE handle = nullptr;
        NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                               nullptr, Routine, &Contexts[started]);
        EXPECT_EQ(STATUS_SUCCESS, status);
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                           &threads[started], nullptr);
        EXPECT_EQ(STATUS_SUCCESS, status);
        ZwClose(handle);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    for (size_t index = 0; index < started; ++index) {
        KeWaitForSingleObject(threads[index], Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(threads[index]);
    }
}

} // namespace testsupport
