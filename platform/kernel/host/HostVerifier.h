// The driver verifier: kernel rules that the host checks on every call. A broken
// rule fails the running test with a clear message. Host-only.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace host {

// Names of the checks, as they appear in messages.
namespace check {
inline constexpr const char* kPagedCode = "paged code above APC_LEVEL";
inline constexpr const char* kWaitAtDispatch = "wait with a time-out at DISPATCH_LEVEL";
inline constexpr const char* kPagedPoolAtDispatch = "paged pool allocation at DISPATCH_LEVEL";
inline constexpr const char* kSpinLockIrql = "spin lock used at the wrong IRQL";
inline constexpr const char* kSpinLockRecursion = "spin lock acquired twice by one thread";
inline constexpr const char* kSpinLockNotHeld = "spin lock released while not held";
inline constexpr const char* kMutexOwner = "mutex released by a thread that does not own it";
inline constexpr const char* kIrqlChange = "invalid IRQL change";
inline constexpr const char* kPoolWrongTag = "pool freed with the wrong tag";
inline constexpr const char* kPoolBadFree = "pool freed twice or never allocated";
inline constexpr const char* kPoolCorruption = "pool block overrun";
inline constexpr const char* kActiveObjectFreed =
    "pool freed while it holds a set timer or queued DPC";
inline constexpr const char* kBadObject = "object reference on something that is not an object";
inline constexpr const char* kThreadExitIrql = "system thread ended above PASSIVE_LEVEL";
inline constexpr const char* kCallback = "executive callback misuse";
inline constexpr const char* kStalled =
    "virtual time stalled: every thread blocked and nothing pending";
inline constexpr const char* kHostMisuse = "host misuse";
inline constexpr const char* kLockOrder = "locks taken out of order";
inline constexpr const char* kIrp = "IRP misuse";
inline constexpr const char* kIoInformation = "Information larger than the output buffer";
inline constexpr const char* kPropertyReply = "property reply longer than what its handler wrote";
inline constexpr const char* kDevice = "device object misuse";
inline constexpr const char* kPnp = "PnP request handled wrongly";
inline constexpr const char* kUserMapping = "user-mode mapping misuse";
inline constexpr const char* kProcessAttach = "process attach misuse";
inline constexpr const char* kExtendedState = "extended processor state misuse";
} // namespace check

struct VerifierFailure {
    std::string check;
    std::string message;
};

class Verifier {
public:
    // Records a broken rule: printed to stderr and handed to the handler (the test
    // main turns it into a test failure), or kept by an active VerifierCapture.
    static void Fail(const char* check, const std::string& message);

    // Failures recorded since the last call (those not captured), oldest first.
    static std::vector<VerifierFailure> TakeFailures();

    // Forgets every lock order seen so far (the test main calls it before each test).
    static void ForgetLockOrders();

    // Formats like printf and fails.
    static void Failf(const char* check, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
};

// While alive, verifier failures are kept here instead of failing the test: for
// tests that prove a check fires.
class VerifierCapture {
public:
    VerifierCapture();
    ~VerifierCapture();
    VerifierCapture(const VerifierCapture&) = delete;
    VerifierCapture& operator=(const VerifierCapture&) = delete;

    std::vector<VerifierFailure> Failures() const;
    size_t Count(const char* check) const;
    // The messages joined, for assertion output.
    std::string Describe() const;

private:
    std::vector<VerifierFailure>* m_list;
};

} // namespace host
