// The host's driver verifier: records broken kernel rules for the test main.
#include "host/HostVerifier.h"

#include "LockOrder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace host {
namespace {

// Shared by every Verifier call and every capture; each field is read and written only under
// `lock`.
struct VerifierState {
    std::mutex lock;
    std::vector<VerifierFailure> failures;
    std::vector<std::vector<VerifierFailure>*> captures;
};

VerifierState& State() {
    // Allocated once and never destroyed, so calls made during static destruction still find the
    // state.
    static VerifierState* state = new VerifierState;
    return *state;
}

} // namespace

void Verifier::Fail(const char* check, const std::string& message) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Only the most recently created live capture gets the failure; while any capture is live,
    // nothing is printed or added to the global list.
    if (!State().captures.empty()) {
        State().captures.back()->push_back({check, message});
        return;
    }
    std::fprintf(stderr, "VERIFIER: %s: %s\n", check, message.c_str());
    State().failures.push_back({check, message});
}

void Verifier::Failf(const char* check, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Messages longer than 1023 characters are cut short, and the buffer always ends in a
    // terminator.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    Fail(check, buffer);
}

void Verifier::ForgetLockOrders() {
    lockorder::Reset();
}

std::vector<VerifierFailure> Verifier::TakeFailures() {
    std::lock_guard<std::mutex> guard(State().lock);
    std::vector<VerifierFailure> taken;
    // The swap empties the global list in one step under the lock, so each failure is taken only
    // once.
    taken.swap(State().failures);
    return taken;
}

VerifierCapture::VerifierCapture() {
    std::lock_guard<std::mutex> guard(State().lock);
    m_list = new std::vector<VerifierFailure>;
    State().captures.push_back(m_list);
}

VerifierCapture::~VerifierCapture() {
    std::lock_guard<std::mutex> guard(State().lock);
    // Erasing by pointer lets captures be destroyed in any order; later failures go to the
    // remaining capture created last.
    std::erase(State().captures, m_list);
    delete m_list;
}

std::vector<VerifierFailure> VerifierCapture::Failures() const {
    std::lock_guard<std::mutex> guard(State().lock);
    return *m_list;
}

size_t VerifierCapture::Count(const char* check) const {
    size_t count = 0;
    // Counts over a copy taken under the lock, so the lock is not held while comparing.
    for (const auto& failure : Failures()) {
        if (failure.check == check) {
            ++count;
        }
    }
    return count;
}

std::string VerifierCapture::Describe() const {
    std::string text;
    for (const auto& failure : Failures()) {
        text += failure.check + ": " + failure.message + "\n";
    }
    // Each failure becomes one "check: message" line.
    return text.empty() ? "(no verifier failures)" : text;
}

} // namespace host
