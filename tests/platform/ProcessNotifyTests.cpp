// Process notifications: a registered routine hears of each process's creation and, in
// the exiting process's own context, of its exit before its handles close; a routine is
// registered once and removed once; and a driver that goes with its routine still
// registered is reported.
#include "UserProcessFixture.h"

#include <ntddk.h>

#include "kernel/host/HostVerifier.h"

#include <algorithm>

namespace userprocess_test {
namespace {

// One record per call to Listen: the process reported, whether it was a creation (the info pointer
// is non-null only then), the process whose context the call ran in, the IRQL at the time, and
// whether a cleanup request had reached the test driver by then.
struct Heard {
    PEPROCESS process;
    bool created;
    PEPROCESS context;
    KIRQL irql;
    bool cleanedUp; // a cleanup request had reached the driver already
};

// Listen is a bare callback with no context argument, so its records go to this global, which
// SetUp empties before each test.
std::vector<Heard> g_heard;

// True once any IRP_MJ_CLEANUP is among the request codes the test driver has recorded; the tests
// read that as a handle to its device having been closed.
bool CleanupSeen() {
    std::vector<unsigned> codes = iotest::TestDriver::Codes();
    return std::find(codes.begin(), codes.end(), unsigned(IRP_MJ_CLEANUP)) != codes.end();
}

// The id argument must match the process's own id; records are appended in call order, so index 0
// is the first event heard.
VOID NTAPI Listen(PEPROCESS process, HANDLE id, PPS_CREATE_NOTIFY_INFO info) {
    EXPECT_EQ(id, PsGetProcessId(process));
    g_heard.push_back(
        {process, info != nullptr, PsGetCurrentProcess(), KeGetCurrentIrql(), CleanupSeen()});
}

class ProcessNotifyTest : public UserProcessTest {
protected:
    void SetUp() override {
        UserProcessTest::SetUp();
        g_heard.clear();
    }
    // Removes Listen whatever the test did, so an assertion that returned early cannot leave it
    // registered for the next test; the status is ignored because a test that already removed it
    // gets not-found here.
    void TearDown() override {
        PsSetCreateProcessNotifyRoutineEx(Listen, TRUE);
        UserProcessTest::TearDown();
    }
};

TEST_F(ProcessNotifyTest,
       ARoutineHearsCreationAndThenExitInTheExitingProcessBeforeItsHandlesClose) {
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, FALSE), STATUS_SUCCESS);
    PEPROCESS exited = nullptr;
    {
        // The inner scope bounds the process's life: its exit, and the second record, come when
        // this object is destroyed at the closing brace.
        host::UserProcess process;
        exited = process.Process();
        // Gives the process a handle to close on exit; its closing is what CleanupSeen detects.
        ASSERT_NE(Open(process), nullptr);
        // Only the creation is heard while the process lives.
        ASSERT_EQ(g_heard.size(), 1u);
        EXPECT_TRUE(g_heard[0].created);
        EXPECT_EQ(g_heard[0].process, exited);
    }
    ASSERT_EQ(g_heard.size(), 2u);
    const Heard& exit = g_heard[1];
    EXPECT_FALSE(exit.created);
    EXPECT_EQ(exit.process, exited);
    EXPECT_EQ(exit.context, exited) << "not called in the exiting process's context";
    EXPECT_EQ(exit.irql, PASSIVE_LEVEL);
    // Read together with the next line: the cleanup did happen, but only after the exit
    // notification was recorded.
    EXPECT_FALSE(exit.cleanedUp) << "called after the process's handles closed";
    EXPECT_TRUE(CleanupSeen()) << "the exiting process's handle was not closed";
}

TEST_F(ProcessNotifyTest, ARoutineIsRegisteredOnceAndRemovedOnce) {
    // Removing a routine that was never added is reported as not found.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, TRUE), STATUS_PROCEDURE_NOT_FOUND);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, FALSE), STATUS_SUCCESS);
    // A second add of the same routine and an add of a null routine are both refused.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(nullptr, FALSE), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, TRUE), STATUS_SUCCESS);
    // A second removal finds nothing.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, TRUE), STATUS_PROCEDURE_NOT_FOUND);
    { host::UserProcess process; }
    // Listen was removed before that process lived, so nothing may have been recorded.
    EXPECT_TRUE(g_heard.empty()) << "a removed routine was called";
}

// The platform refuses the registration to an image without its integrity-check flag:
// nothing is registered, nothing is called, and a routine registered before stays
// removable.
TEST_F(ProcessNotifyTest, ARefusedRegistrationRegistersNothing) {
    ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, FALSE), STATUS_SUCCESS);
    host::RefuseProcessNotifyRegistrations(true);
    // The refusal applies to adding only: the routine added before it is still removed.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, FALSE), STATUS_ACCESS_DENIED);
    { host::UserProcess process; }
    // Turned off before the checks, so a failed expectation cannot leave it on for later tests.
    host::RefuseProcessNotifyRegistrations(false);
    EXPECT_TRUE(g_heard.empty()) << "a refused routine was called";
    // Not found shows the refused add left nothing to remove.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, TRUE), STATUS_PROCEDURE_NOT_FOUND);
}

// Gives the driver an empty unload routine so it can be unloaded, and returns the registration
// status, so the load succeeds with Listen still registered.
NTSTATUS NTAPI RegistersAndForgets(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return PsSetCreateProcessNotifyRoutineEx(Listen, FALSE);
}

// Registers and then fails, so the driver goes at load time with Listen still registered.
NTSTATUS NTAPI RegistersAndFails(PDRIVER_OBJECT, PUNICODE_STRING) {
    EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(Listen, FALSE), STATUS_SUCCESS);
    return STATUS_INSUFFICIENT_RESOURCES;
}

TEST_F(ProcessNotifyTest, ADriverThatGoesWithItsRoutineRegisteredIsReported) {
    {
        host::VerifierCapture capture;
        PDRIVER_OBJECT leaving = nullptr;
        ASSERT_EQ(pnp.LoadDriver(RegistersAndForgets, "Forgets", &leaving), STATUS_SUCCESS);
        pnp.UnloadDriver(leaving);
        // Exactly one report for the routine the unloaded driver left behind.
        EXPECT_EQ(capture.Count(host::check::kProcessNotify), 1u) << capture.Describe();
    }
    {
        host::VerifierCapture capture;
        EXPECT_EQ(pnp.LoadDriver(RegistersAndFails, "Fails", nullptr),
                  STATUS_INSUFFICIENT_RESOURCES);
        // A failed load counts as the driver going too.
        EXPECT_EQ(capture.Count(host::check::kProcessNotify), 1u) << capture.Describe();
    }
    { host::UserProcess process; }
    EXPECT_TRUE(g_heard.empty()) << "the routine of a driver that went was still called";
}

} // namespace
} // namespace userprocess_test
