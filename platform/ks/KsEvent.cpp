// Events enabled through IOCTL_KS_ENABLE_EVENT and signalled on a kernel event.
#include "ks/host/KsEvent.h"

#include <wdm.h>

namespace host {

// Lives at one address from enable to disable: the driver keeps a pointer to the
// KSEVENTDATA and the disable request names the event by that same pointer.
struct KsEvent::Block {
    // The driver keeps a pointer to this block; it is also the buffer the disable request sends.
    KSEVENTDATA data;
    // The kernel event the driver signals, through the pointer stored in data.
    KEVENT event;
};

// A synchronization event starts unsignalled, and a wait it satisfies clears it again. The data
// says "signal this event object" with no priority increment.
KsEvent::KsEvent(std::shared_ptr<KsTransport> transport, std::vector<uint8_t> request)
    : m_transport(std::move(transport)), m_request(std::move(request)),
      m_block(std::make_unique<Block>()) {
    KeInitializeEvent(&m_block->event, SynchronizationEvent, FALSE);
    m_block->data = {};
    m_block->data.NotificationType = KSEVENTF_EVENT_OBJECT;
    m_block->data.EventObject.Event = &m_block->event;
    m_block->data.EventObject.Increment = 0;
}

// Destruction disables a still-enabled event so the driver drops its pointer into the block before
// the block is freed. The status is not used.
KsEvent::~KsEvent() {
    if (m_enabled) {
        Disable();
    }
}

KsResult<std::unique_ptr<KsEvent>> KsEvent::Enable(std::shared_ptr<KsTransport> transport,
                                                   std::vector<uint8_t> request) {
    // The constructor is private, hence the plain new here.
    std::unique_ptr<KsEvent> event(new KsEvent(std::move(transport), std::move(request)));
    // The KSEVENTDATA goes in the output buffer, so the driver sees the block's own address, the
    // one it keeps.
    KsIoStatus io = event->m_transport->DeviceIoControl(
        IOCTL_KS_ENABLE_EVENT, event->m_request.data(), ULONG(event->m_request.size()),
        &event->m_block->data, sizeof(KSEVENTDATA));
    KsResult<std::unique_ptr<KsEvent>> result;
    result.status = io.status;
    // On failure the event is destroyed here with m_enabled false, so no disable request is sent.
    if (NT_SUCCESS(io.status)) {
        event->m_enabled = true;
        result.value = std::move(event);
    }
    return result;
}

// `timeout` is in 100-ns units and is negated into a relative due time. The result is true only
// for STATUS_SUCCESS, so a time-out gives false, and a satisfied wait clears the event.
bool KsEvent::Wait(int64_t timeout) {
    LARGE_INTEGER due;
    due.QuadPart = -timeout;
    return KeWaitForSingleObject(&m_block->event, Executive, KernelMode, FALSE, &due) ==
           STATUS_SUCCESS;
}

// Reads the state without clearing it, unlike Wait.
bool KsEvent::Signalled() {
    return KeReadStateEvent(&m_block->event) != 0;
}

void KsEvent::Reset() {
    KeClearEvent(&m_block->event);
}

// The disable names the event by the same block address the enable gave. If it fails the event
// stays enabled, so a later Disable or the destructor tries again.
NTSTATUS KsEvent::Disable() {
    if (!m_enabled) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    KsIoStatus io = m_transport->DeviceIoControl(IOCTL_KS_DISABLE_EVENT, &m_block->data,
                                                 sizeof(KSEVENTDATA), nullptr, 0);
    if (NT_SUCCESS(io.status)) {
        m_enabled = false;
    }
    return io.status;
}

const KSEVENTDATA& KsEvent::Data() const {
    return m_block->data;
}

} // namespace host
