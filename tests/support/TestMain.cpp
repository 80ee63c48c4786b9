// The main of every test program. Each test runs in virtual time and fails when
// it leaks pool, leaves a system thread running or breaks a kernel rule that the
// verifier checks.
#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"
#include "portcls/host/HostPortCls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Resets the host's shared state before each test and turns what the test left behind into
// failures after it.
class KernelRulesListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override {
        // Discards verifier failures from before this test, and PortCls::Reset drops any queued
        // FailNext and registered subdevices.
        host::Verifier::TakeFailures();
        host::Verifier::ForgetLockOrders();
        host::Pool::ClearFailures();
        host::Registry::Clear();
        host::Registry::ClearFailures();
        host::PortCls::Reset();
        host::SetNtDdiVersion(NTDDI_WIN10);
        // Baseline for the pool leak report and the thread count checked in OnTestEnd.
        m_mark = host::Pool::Mark();
        m_threads = host::LiveSystemThreadCount();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        for (const auto& failure : host::Verifier::TakeFailures()) {
            ADD_FAILURE() << "verifier: " << failure.check << ": " << failure.message;
        }
        std::string leaks = host::Pool::LeakReport(m_mark);
        if (!leaks.empty()) {
            ADD_FAILURE() << "pool leaked by this test:\n" << leaks;
        }
        // Marks everything now allocated as known, so a leak is reported only by the test that
        // made it.
        host::Pool::Forget(host::Pool::Mark());
        host::Pool::ClearFailures();
        host::Registry::ClearFailures();
        size_t threads = host::LiveSystemThreadCount();
        // Only threads beyond the count at test start fail the test.
        if (threads > m_threads) {
            ADD_FAILURE() << threads - m_threads
                          << " system thread(s) still running after the test";
        }
    }

private:
    uint64_t m_mark = 0;
    size_t m_threads = 0;
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Set before any test runs, so every test sees virtual time.
    host::Clock::SetMode(host::ClockMode::Virtual);
    // Appended after the default printer; gtest owns and deletes the listener.
    testing::UnitTest::GetInstance()->listeners().Append(new KernelRulesListener);
    return RUN_ALL_TESTS();
}
