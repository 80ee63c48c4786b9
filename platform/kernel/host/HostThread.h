// Host-managed threads for tests and simulated devices. A host-managed thread
// takes part in virtual time: the clock moves only while every one is blocked.
#pragma once
#include <functional>
#include <memory>

namespace host {

class HostThread {
public:
    // Starts body on a new host-managed thread at PASSIVE_LEVEL.
    explicit HostThread(std::function<void()> body);
    // Joins if still joinable.
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Blocks (as a kernel wait, so virtual time may move) until the body returns.
    void Join();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Live system threads created through PsCreateSystemThread or HostThread.
size_t LiveSystemThreadCount();

// The next `count` PsCreateSystemThread calls fail with STATUS_INSUFFICIENT_RESOURCES
// and create nothing (0 ends an injection still pending).
void FailNextSystemThreads(unsigned count);

} // namespace host
