// IRPs through a two-device stack: IoCallDriver, completion routines, pending and
// cancelled requests, IoBuildDeviceIoControlRequest, and the rules the verifier keeps.
#include "kernel/host/HostIo.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- the lower driver

enum class LowerMode {
    CompleteNow,    // completes with `status` and `information`
    Pend,           // marks pending and keeps the IRP in `held`
    PendCancelable, // the same with a cancel routine
    CompleteTwice,  // a bug: completes the IRP, then again
};

// Shared by the lower dispatch, its cancel routine, the completers and the tests. SetUp and each
// misuse case reset it to defaults. Every routine in the stack appends to `events`, so a test can
// compare the order in which dispatches and completion routines ran.
struct Lower {
    LowerMode mode = LowerMode::CompleteNow;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    PIRP held = nullptr;
    // Stays PASSIVE_LEVEL until LowerCancel runs. The cancel test expects DISPATCH_LEVEL because a
    // cancel routine is called with the cancel spin lock held.
    KIRQL cancelIrql = PASSIVE_LEVEL;
    std::vector<std::string> events;
} g_lower;

// Clears `held` so CompleteHeld is not used on the cancelled IRP. It releases the cancel spin lock
// at the IRQL saved in irp->CancelIrql before IoCompleteRequest, so the completion routines above
// run without that lock.
void NTAPI LowerCancel(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    // Read before the release, while the IRQL is still the one the routine was called at.
    g_lower.cancelIrql = KeGetCurrentIrql();
    g_lower.held = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Serves every major function of the lower device. Buffered device controls are first reversed in
// place, then `mode` decides between completing at once and pending.
NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    g_lower.events.push_back("lower dispatch");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode) == METHOD_BUFFERED) {
        // Echoes the input back, reversed.
        auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        // The input bytes sit in SystemBuffer, and swapping i with in-1-i for each i below in/2
        // reverses them. For example, {1,2,3,4} becomes {4,3,2,1} after swapping 0 with 3 and 1
        // with 2. With in of 0 the loop body never runs.
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        for (ULONG i = 0; i < in / 2; ++i) {
            std::swap(buffer[i], buffer[in - 1 - i]);
        }
        // Kept in the global rather than only in the IRP, so CompleteHeld, run later for a pended
        // request, still reports 4 bytes. That count is how many bytes go back to the caller's
        // output buffer.
        g_lower.information = in;
    }
    if (g_lower.mode == LowerMode::CompleteNow || g_lower.mode == LowerMode::CompleteTwice) {
        irp->IoStatus.Status = g_lower.status;
        irp->IoStatus.Information = g_lower.information;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        if (g_lower.mode == LowerMode::CompleteTwice) {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // Returns the saved global status instead of reading the IRP, because after
        // IoCompleteRequest the IRP belongs to the drivers above.
        return g_lower.status;
    }
    // Must come before returning STATUS_PENDING. It marks this location so that PendingReturned is
    // set for the routine above when the IRP is finally completed.
    IoMarkIrpPending(irp);
    g_lower.held = irp;
    if (g_lower.mode == LowerMode::PendCancelable) {
        // Only PendCancelable sets a routine; with plain Pend, IoCancelIrp can only mark the IRP.
        IoSetCancelRoutine(irp, LowerCancel);
    }
    return STATUS_PENDING;
}

// Completes the held IRP, as a DPC or another thread would.
void CompleteHeld() {
    // Requires an IRP to be held. `held` is cleared before completing, and status and information
    // are read at call time, so a test can change g_lower.status after the IRP pended.
    PIRP irp = g_lower.held;
    g_lower.held = nullptr;
    irp->IoStatus.Status = g_lower.status;
    irp->IoStatus.Information = g_lower.information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Run from a queued DPC, so the IRP completes at DISPATCH_LEVEL and the sender's routine sees that
// IRQL.
void NTAPI CompleteHeldDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    CompleteHeld();
}

// ---------------------------------------------------------------- the upper driver

enum class UpperMode {
    Skip,        // passes the IRP on in its own stack location
    Copy,        // passes it on in the next location, with no completion routine
    WaitThenAdd, // waits for the lower driver, sets Information 42, completes again
    ProbeFlags,  // passes it on with a completion routine registered with `flags`
};

// Shared by UpperDispatch and its completion routines. In ProbeFlags mode the three BOOLEANs are
// passed as the InvokeOnSuccess, InvokeOnError and InvokeOnCancel arguments. The other fields
// record whether a routine ran and with which device.
struct Upper {
    UpperMode mode = UpperMode::Skip;
    BOOLEAN onSuccess = TRUE, onError = TRUE, onCancel = TRUE;
    bool probeCalled = false;
    PDEVICE_OBJECT routineDevice = nullptr;
} g_upper;

// The upper device's extension holds exactly one pointer: the device IoAttachDeviceToDeviceStack
// returned in SetUp. That is why SetUp sizes the extension as sizeof(PDEVICE_OBJECT).
PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT upper) {
    return *static_cast<PDEVICE_OBJECT*>(upper->DeviceExtension);
}

// Returns STATUS_MORE_PROCESSING_REQUIRED so completion stops at this location; UpperDispatch then
// owns the IRP again and must complete it a second time. It does not mark the IRP pending because
// the dispatch waits instead of returning STATUS_PENDING.
NTSTATUS NTAPI UpperSignal(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(irp);
    g_upper.routineDevice = device;
    g_lower.events.push_back("upper routine");
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The upper dispatch returns the lower's status as its own, so when the lower pended, this routine
// must mark the IRP pending in its location too. STATUS_CONTINUE_COMPLETION then lets completion
// go on to the sender's routine.
NTSTATUS NTAPI UpperProbe(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(context);
    g_upper.probeCalled = true;
    if (irp->PendingReturned) {
        IoMarkIrpPending(irp);
    }
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS NTAPI UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_OBJECT lower = LowerOf(device);
    switch (g_upper.mode) {
    case UpperMode::Skip:
        // The lower device gets this location as it stands, including the sender's completion
        // routine, and the upper driver sets no routine of its own.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    case UpperMode::Copy:
        // The copy leaves the next location without a completion routine, so PendingReturned is
        // carried up through this location with no routine having to mark it.
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(lower, irp);
    case UpperMode::ProbeFlags:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, UpperProbe, nullptr, g_upper.onSuccess, g_upper.onError,
                               g_upper.onCancel);
        return IoCallDriver(lower, irp);
    // The wait happens only on STATUS_PENDING; otherwise UpperSignal already ran inside
    // IoCallDriver and the event is set. The event can live on this stack because the function
    // does not return before the routine has run.
    case UpperMode::WaitThenAdd: {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, UpperSignal, &event, TRUE, TRUE, TRUE);
        if (IoCallDriver(lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        g_lower.events.push_back("upper completes again");
        // Read before the second IoCompleteRequest, after which the IRP goes on to the sender's
        // routine and this driver may no longer touch it. The sender sees Information 42 together
        // with this status.
        NTSTATUS status = irp->IoStatus.Status;
        irp->IoStatus.Information = 42;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
    // Reached by no UpperMode value; it only gives the function a return after the switch.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS NTAPI LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    UNREFERENCED_PARAMETER(path);
    // Every major function goes to one dispatch routine. Both the internal device control from
    // NewIrp and the device control built by IoBuildDeviceIoControlRequest therefore reach
    // LowerDispatch.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = LowerDispatch;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UpperEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    UNREFERENCED_PARAMETER(path);
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = UpperDispatch;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the sender

struct Sent {
    // Not set up by the member initializers, so each test that assigns a fresh Sent calls
    // KeInitializeEvent on it again.
    KEVENT done;
    bool called = false;
    // These defaults differ from anything SenderDone writes. A test that finds nullptr, a real
    // IRQL or a final status therefore knows the routine stored it.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    KIRQL irql = HIGH_LEVEL;
    BOOLEAN pendingReturned = FALSE;
    BOOLEAN cancel = FALSE;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// Returns STATUS_MORE_PROCESSING_REQUIRED so completion of an IoAllocateIrp IRP stops here and the
// test can reuse or free it. The misuse table expects a report when such an IRP lacks this
// routine. The event is set last, after every field is stored.
NTSTATUS NTAPI SenderDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* sent = static_cast<Sent*>(context);
    sent->called = true;
    sent->device = device;
    sent->irql = KeGetCurrentIrql();
    sent->pendingReturned = irp->PendingReturned;
    sent->cancel = irp->Cancel;
    sent->status = irp->IoStatus.Status;
    sent->information = irp->IoStatus.Information;
    g_lower.events.push_back("sender routine");
    KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public testing::Test {
public: // the misuse table's actions reach the stack through the fixture
    void SetUp() override {
        // The drivers' state lives in namespace globals, so each test starts from defaults here.
        g_lower = Lower();
        g_upper = Upper();
        ASSERT_EQ(pnp.LoadDriver(LowerEntry, "IrpLower", &lowerDriver), STATUS_SUCCESS);
        ASSERT_EQ(pnp.LoadDriver(UpperEntry, "IrpUpper", &upperDriver), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower),
                  STATUS_SUCCESS);
        // The extension is one pointer wide to hold the lower device for LowerOf. Attaching makes
        // the upper StackSize one more than the lower's, giving 2.
        ASSERT_EQ(IoCreateDevice(upperDriver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN,
                                 0, FALSE, &upper),
                  STATUS_SUCCESS);
        *static_cast<PDEVICE_OBJECT*>(upper->DeviceExtension) =
            IoAttachDeviceToDeviceStack(upper, lower);
        KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
    }

    // Detaches the upper device from the lower before deleting either.
    void TearDown() override {
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }

    // An IRP for the top of the stack whose last completion routine is the sender's.
    PIRP NewIrp() {
        // Two locations, one per device. The sender has none of its own, so its routine is set in
        // the top location and is called with a null device.
        PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // The sender's routine sits in the upper device's location and so runs last, after any
        // routine the upper driver sets in the location below.
        IoSetCompletionRoutine(irp, SenderDone, &sent, TRUE, TRUE, TRUE);
        return irp;
    }

    void WaitSent() { KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, nullptr); }

    host::PnpManager pnp;
    PDRIVER_OBJECT lowerDriver = nullptr;
    PDRIVER_OBJECT upperDriver = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    Sent sent;
};

TEST_F(IrpTest, AttachingStacksTheDeviceAndCountsItsLocations) {
    EXPECT_EQ(lower->AttachedDevice, upper);
    EXPECT_EQ(LowerOf(upper), lower);
    EXPECT_EQ(upper->StackSize, 2);
    EXPECT_EQ(IoGetAttachedDevice(lower), upper);
    // IoGetAttachedDeviceReference takes a reference that the test must drop with
    // ObDereferenceObject.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(lower);
    EXPECT_EQ(top, upper);
    ObDereferenceObject(top);
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain) {
    g_upper.mode = UpperMode::WaitThenAdd;
    PIRP irp = NewIrp();
    // The lower driver completes inside IoCallDriver, so UpperSignal runs before the call returns
    // and no wait is needed. The sender's routine runs only when UpperDispatch completes the IRP
    // again.
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    ASSERT_TRUE(sent.called);
    EXPECT_EQ(g_lower.events,
              (std::vector<std::string>{"lower dispatch", "upper routine", "upper completes again",
                                        "sender routine"}));
    EXPECT_EQ(g_upper.routineDevice, upper) << "a routine gets the device that registered it";
    EXPECT_EQ(sent.device, nullptr) << "the sender has no stack location of its own";
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    EXPECT_EQ(sent.information, 42u);
    // No driver returned STATUS_PENDING, so the sender sees no pending.
    EXPECT_FALSE(sent.pendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, PendingIrpCompletesAtTheCompletersIrqlAndReportsPendingReturned) {
    struct Case {
        const char* completer;
        KIRQL expectedIrql;
    } cases[] = {{"DPC", DISPATCH_LEVEL}, {"thread", PASSIVE_LEVEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.completer);
        g_upper.mode = UpperMode::Copy;
        g_lower.mode = LowerMode::Pend;
        // Each case needs a fresh record and event, since the previous case left the notification
        // event set.
        sent = Sent();
        KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
        PIRP irp = NewIrp();
        ASSERT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
        EXPECT_FALSE(sent.called);
        if (std::string(c.completer) == "DPC") {
            KDPC dpc;
            KeInitializeDpc(&dpc, CompleteHeldDpc, nullptr);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            WaitSent();
        } else {
            // Completes from another thread at PASSIVE_LEVEL; WaitSent blocks until the sender's
            // routine has stored its fields.
            host::HostThread thread(CompleteHeld);
            WaitSent();
        }
        EXPECT_EQ(sent.irql, c.expectedIrql);
        EXPECT_TRUE(sent.pendingReturned)
            << "pending must travel up through a location without a completion routine";
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, CancelRoutineRunsWithTheCancelLockAndTheIrpCompletesCancelled) {
    g_lower.mode = LowerMode::PendCancelable;
    PIRP irp = NewIrp();
    ASSERT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    // Returns TRUE because a cancel routine was set; LowerCancel then completes the IRP with
    // STATUS_CANCELLED.
    EXPECT_TRUE(IoCancelIrp(irp));
    WaitSent();
    EXPECT_EQ(g_lower.cancelIrql, DISPATCH_LEVEL);
    EXPECT_EQ(sent.status, STATUS_CANCELLED);
    EXPECT_TRUE(sent.cancel);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancellingAnIrpWithoutCancelRoutineOnlyMarksIt) {
    g_lower.mode = LowerMode::Pend;
    PIRP irp = NewIrp();
    ASSERT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    // With no cancel routine, IoCancelIrp returns FALSE and only sets irp->Cancel. The IRP stays
    // pending until the lower driver completes it, here with the default STATUS_SUCCESS.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_FALSE(sent.called);
    CompleteHeld();
    EXPECT_TRUE(sent.called);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, InvokeFlagsChooseWhenACompletionRoutineRuns) {
    struct Case {
        const char* what;
        NTSTATUS status;
        bool cancelled;
        BOOLEAN onSuccess, onError, onCancel;
        bool called;
    } cases[] = {
        {"success, success only", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {"error, success only", STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {"error, error only", STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
        {"success, error only", STATUS_SUCCESS, false, FALSE, TRUE, FALSE, false},
        {"warning counts as error", STATUS_BUFFER_OVERFLOW, false, FALSE, TRUE, FALSE, true},
        {"cancelled, cancel only", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
    };
    // A routine runs only when the flag for the final outcome is set: success for NT_SUCCESS
    // statuses, error for the rest, and cancel when irp->Cancel is set. STATUS_BUFFER_OVERFLOW is
    // a warning and fails NT_SUCCESS, so it is an error. The sender's routine has all three flags
    // and runs in every case.
    g_upper.mode = UpperMode::ProbeFlags;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_upper.onSuccess = c.onSuccess;
        g_upper.onError = c.onError;
        g_upper.onCancel = c.onCancel;
        g_upper.probeCalled = false;
        // Cancelled cases pend with a cancel routine, so IoCancelIrp completes them with
        // STATUS_CANCELLED and sets Cancel. The other cases complete inside IoCallDriver with
        // c.status, so WaitSent returns at once.
        g_lower.mode = c.cancelled ? LowerMode::PendCancelable : LowerMode::CompleteNow;
        g_lower.status = c.status;
        sent = Sent();
        KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
        PIRP irp = NewIrp();
        NTSTATUS status = IoCallDriver(upper, irp);
        if (c.cancelled) {
            ASSERT_EQ(status, STATUS_PENDING);
            IoCancelIrp(irp);
        }
        WaitSent();
        EXPECT_EQ(g_upper.probeCalled, c.called);
        EXPECT_EQ(sent.status, c.status);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, ReusedIrpIsSentAgainFromTheTop) {
    PIRP irp = NewIrp();
    ASSERT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    // IoReuseIrp resets the status to the given value and CurrentLocation to StackCount + 1, so
    // the next location is again the top one. The major function and the sender's routine have to
    // be set again before the second send.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    sent = Sent();
    KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, SenderDone, &sent, TRUE, TRUE, TRUE);
    g_lower.status = STATUS_DEVICE_NOT_CONNECTED;
    // In Skip mode the upper driver returns the lower's status, so IoCallDriver reports
    // STATUS_DEVICE_NOT_CONNECTED directly.
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sent.status, STATUS_DEVICE_NOT_CONNECTED);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, BuiltDeviceControlCopiesOutputBackSignalsTheEventAndFreesItself) {
    const ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    for (bool pend : {false, true}) {
        SCOPED_TRACE(pend ? "pending" : "completed at once");
        g_lower.mode = pend ? LowerMode::Pend : LowerMode::CompleteNow;
        g_lower.events.clear();
        UCHAR input[4] = {1, 2, 3, 4};
        UCHAR output[8] = {};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // Preset to STATUS_PENDING so the check proves the final status was written.
        iosb.Status = STATUS_PENDING;
        // With METHOD_BUFFERED the 4 input bytes are copied into a system buffer sized for the
        // larger of the two lengths. LowerDispatch reverses them and sets Information to 4.
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, upper, input, sizeof(input), output,
                                                 sizeof(output), FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(upper, irp);
        if (pend) {
            ASSERT_EQ(status, STATUS_PENDING);
            // CompleteHeld reuses the Information of 4 that LowerDispatch stored at dispatch time.
            host::HostThread thread(CompleteHeld);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        } else {
            EXPECT_EQ(status, STATUS_SUCCESS);
            // Completed inside IoCallDriver, so the event is already signalled when the call
            // returns.
            EXPECT_EQ(KeReadStateEvent(&event), 1);
        }
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 4u);
        // Only the 4 Information bytes are copied back, so output[4] keeps its 0. The test does
        // not free this IRP, and freeing a built IRP by hand is reported in the misuse table.
        EXPECT_EQ(std::vector<UCHAR>(output, output + 5), (std::vector<UCHAR>{4, 3, 2, 1, 0}))
            << "Information bytes copied back, the rest left alone";
    }
}

TEST_F(IrpTest, BrokenIrpRulesAreReported) {
    struct Case {
        const char* what;
        std::function<void(IrpTest&)> act;
        const char* check;
    } cases[] = {
        {"completing twice",
         [](IrpTest& t) {
             // The second IoCompleteRequest in LowerDispatch is what the capture counts.
             g_lower.mode = LowerMode::CompleteTwice;
             PIRP irp = t.NewIrp();
             IoCallDriver(t.upper, irp);
             IoFreeIrp(irp);
         },
         host::check::kIrp},
        {"completing with a cancel routine set",
         [](IrpTest& t) {
             g_lower.mode = LowerMode::PendCancelable;
             PIRP irp = t.NewIrp();
             IoCallDriver(t.upper, irp);
             // The cancel routine is still set when CompleteHeld completes the IRP and is cleared
             // only afterwards.
             CompleteHeld();
             IoSetCancelRoutine(irp, nullptr);
             IoFreeIrp(irp);
         },
         host::check::kIrp},
        {"an allocated IRP completing back to the I/O manager",
         [](IrpTest& t) {
             // Allocated without the sender's routine, so nothing returns
             // STATUS_MORE_PROCESSING_REQUIRED and completion runs past the top location.
             PIRP irp = IoAllocateIrp(t.upper->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             IoCallDriver(t.upper, irp);
             IoFreeIrp(irp);
         },
         host::check::kIrp},
        {"freeing an IRP the I/O manager built",
         [](IrpTest& t) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             IO_STATUS_BLOCK iosb;
             PIRP irp = IoBuildDeviceIoControlRequest(0x222003, t.upper, nullptr, 0, nullptr, 0,
                                                      TRUE, &event, &iosb);
             IoFreeIrp(irp);
             IoCallDriver(t.upper, irp);
         },
         host::check::kIrp},
    };
    // Each case runs on a freshly reset lower driver inside its own VerifierCapture and must
    // produce exactly one report of check c.check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_lower = Lower();
        host::VerifierCapture capture;
        c.act(*this);
        EXPECT_EQ(capture.Count(c.check), 1u) << capture.Describe();
    }
}

} // namespace
