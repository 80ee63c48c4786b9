// Captured debugger output: DbgPrint and DbgPrintEx keep one entry per call, exactly as
// formatted; DbgBreakPoint is a verifier report.
#include <wdm.h>

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostVerifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixture that gives every test an empty log, and afterwards puts echo back to what the
// environment variable asks for, so a test that turns echo on does not leave it on.
class DebugLogTest : public testing::Test {
protected:
    // Clearing first means Lines() in each test holds only what that test printed.
    void SetUp() override { host::DebugLog::Clear(); }
    void TearDown() override {
        // Back to what the environment asked for, as the other suites expect.
        const char* echo = std::getenv("GLOBALTOPO_DEBUG_ECHO");
        // Echo is on only when the variable is exactly "1"; an unset variable or any other value
        // turns it off.
        host::DebugLog::SetEcho(echo != nullptr && std::string(echo) == "1");
        host::DebugLog::Clear();
    }
};

TEST_F(DebugLogTest, EachCallIsOneEntryKeptExactlyAsFormatted) {
    // DbgPrint answers a ULONG, so the NTSTATUS is cast to compare like with like.
    EXPECT_EQ(DbgPrint("%s Tag not PCM\n", "Unit"), static_cast<ULONG>(STATUS_SUCCESS));
    EXPECT_EQ(DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "rate %u", 48000u),
              static_cast<ULONG>(STATUS_SUCCESS));
    // The leading space is part of the entry; nothing is trimmed from either end.
    DbgPrint(" and more\n");

    // Three calls give three entries, in call order, each exactly as its format expanded.
    std::vector<std::string> expected = {"Unit Tag not PCM\n", "rate 48000", " and more\n"};
    EXPECT_EQ(host::DebugLog::Lines(), expected)
        << "a message without a newline is not joined with the next";
}

TEST_F(DebugLogTest, NarrowOutputUsesThePlatformsWideConventions) {
    // Through a pointer: the compiler's printf checks do not know %ws or %wZ.
    ULONG (*print)(PCSTR, ...) = &DbgPrint;
    WCHAR name[] = L"HeadSet";
    // Length covers 6 characters of "HeadSet", while MaximumLength is the whole array, terminator
    // included; %wZ must stop at Length, so the log shows "HeadSe".
    UNICODE_STRING counted{6 * sizeof(WCHAR), sizeof(name), name};
    // %ws and %S each take a wide C string, %wZ takes a pointer to a UNICODE_STRING, and %ld
    // prints -5 as signed.
    print("%ws|%S|%wZ|%ld\n", L"Unit", L"In", &counted, -5);
    ASSERT_EQ(host::DebugLog::Lines().size(), 1u);
    EXPECT_EQ(host::DebugLog::Lines()[0], "Unit|In|HeadSe|-5\n");
}

TEST_F(DebugLogTest, ContainsAndCountSearchTheMessages) {
    DbgPrint("Unit7 Tag not PCM\n");
    DbgPrint("Unit12 Tag not PCM\n");
    DbgPrint("Unit12 started\n");

    // Contains and Count match a substring anywhere in an entry, not the whole entry.
    EXPECT_TRUE(host::DebugLog::Contains("Unit12 started"));
    EXPECT_FALSE(host::DebugLog::Contains("Unit5"));
    EXPECT_EQ(host::DebugLog::Count("Tag not PCM"), 2u);
    // Count counts entries, not occurrences: "Unit12" appears in two of the three entries, and
    // "Unit7" does not match.
    EXPECT_EQ(host::DebugLog::Count("Unit12"), 2u);
    EXPECT_EQ(host::DebugLog::Count("missing"), 0u);

    host::DebugLog::Clear();
    EXPECT_TRUE(host::DebugLog::Lines().empty());
    // After Clear, the searches see nothing of the earlier messages.
    EXPECT_FALSE(host::DebugLog::Contains("Unit"));
}

TEST_F(DebugLogTest, MessagesFromManyThreadsAreAllKeptWhole) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                DbgPrint("thread %d message %d\n", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<std::string> lines = host::DebugLog::Lines();
    // 8 threads times 200 messages is 1600 entries; a lost message or one split in two changes
    // this count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
    // With only threads 0 to 7, "thread 3 message " cannot also match a thread with a longer
    // number.
    EXPECT_EQ(host::DebugLog::Count("thread 3 message "), static_cast<size_t>(kPerThread));
    for (const std::string& line : lines) {
        // rfind with position 0 tests for a prefix; an entry that starts in the middle of a
        // message, or that is cut short before its newline, fails one of these two checks.
        ASSERT_EQ(line.rfind("thread ", 0), 0u) << "torn message: " << line;
        ASSERT_EQ(line.back(), '\n') << "torn message: " << line;
    }
}

TEST_F(DebugLogTest, EchoWritesEachMessageToStandardError) {
    host::DebugLog::SetEcho(true);
    testing::internal::CaptureStderr();
    DbgPrint("%s Tag not PCM\n", "Unit");
    std::string echoed = testing::internal::GetCapturedStderr();
    // Only asks that the formatted text appears somewhere in stderr, so anything else the echo
    // writes around it does not matter.
    EXPECT_NE(echoed.find("Unit Tag not PCM\n"), std::string::npos);
    EXPECT_TRUE(host::DebugLog::Contains("Unit Tag not PCM")) << "echo still records";

    host::DebugLog::SetEcho(false);
    testing::internal::CaptureStderr();
    DbgPrint("quiet\n");
    // With echo off, nothing at all reaches stderr, not even a partial line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DebugLogTest, BreakPointIsReportedToTheVerifierAndReturns) {
    // The capture is made before the breakpoint; DbgBreakPoint must return, so the checks that
    // follow still run.
    host::VerifierCapture capture;
    DbgBreakPoint();
    EXPECT_EQ(capture.Count(host::check::kHostMisuse), 1u) << capture.Describe();
    ASSERT_EQ(capture.Failures().size(), 1u);
    // The report names the function, so it can be told apart from other host misuse failures.
    EXPECT_EQ(capture.Failures()[0].message, "DbgBreakPoint");
}

} // namespace
