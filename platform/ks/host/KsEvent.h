// An event enabled on a kernel-streaming filter, pin or node. The driver signals
// a kernel event object (KSEVENTF_EVENT_OBJECT: the KSEVENTDATA carries a
// PKEVENT), which the client waits on in the host's time. Host-only.
#pragma once
#include "ks/host/KsRequest.h"

#include <memory>

namespace host {

class KsEvent {
public:
    // Enables the event described by request (KSEVENT, KSE_PIN or KSE_NODE) with
    // IOCTL_KS_ENABLE_EVENT; status tells whether the driver accepted it.
    static KsResult<std::unique_ptr<KsEvent>> Enable(std::shared_ptr<KsTransport> transport,
                                                     std::vector<uint8_t> request);
    // Disables the event if it is still enabled.
    ~KsEvent();
    KsEvent(const KsEvent&) = delete;
    KsEvent& operator=(const KsEvent&) = delete;

    // Waits until the driver signals the event or timeout (100 ns units) passes;
    // in virtual time the clock moves on while the caller waits. A successful
    // wait consumes the signal (a synchronization event).
    bool Wait(int64_t timeout);
    // Whether a signal is pending, without consuming it.
    bool Signalled();
    void Reset();

    // IOCTL_KS_DISABLE_EVENT with the KSEVENTDATA the event was enabled with.
    NTSTATUS Disable();
    bool Enabled() const { return m_enabled; }

    // The notification record the driver holds while the event is enabled.
    const KSEVENTDATA& Data() const;

private:
    struct Block;
    KsEvent(std::shared_ptr<KsTransport> transport, std::vector<uint8_t> request);

    std::shared_ptr<KsTransport> m_transport;
    std::vector<uint8_t> m_request;
    std::unique_ptr<Block> m_block;
    bool m_enabled = false;
};

} // namespace host
