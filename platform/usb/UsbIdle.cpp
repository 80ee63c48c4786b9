// The selective-suspend idle notification: held until it is cancelled. When the
// device is found idle (at once with automatic idle, else when the test says so)
// a host worker calls the request's callback at PASSIVE_LEVEL; from its return
// until the request completes the device counts as suspended.
#include "UsbPort.h"

namespace host::usb {

// IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION. STATUS_DEVICE_BUSY when one is already
// pending; STATUS_INVALID_PARAMETER without a callback record.
NTSTATUS Port::SubmitIdle(PIRP irp, uint64_t log) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* info =
        static_cast<PUSB_IDLE_CALLBACK_INFO>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    if (!info ||
        stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
        !info->IdleCallback) {
        return CompleteNow(irp, nullptr, log, 0, STATUS_INVALID_PARAMETER, "no callback record");
    }
    bool queueCallback = false;
    bool cancelled = false;
    bool busy = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_idleIrp) {
            busy = true;
        } else {
            IoMarkIrpPending(irp);
            irp->Tail.Overlay.DriverContext[0] = static_cast<Port*>(this);
            IoSetCancelRoutine(irp, CancelRoutine);
            if (io::IrpCancelled(irp) && IoSetCancelRoutine(irp, nullptr)) {
                cancelled = true;
            } else {
                m_idleIrp = irp;
                m_idleInfo = *info;
                m_idleLog = log;
                m_idleCalled = false;
                m_idleRunning = false;
                m_idleEndWanted = false;
                queueCallback = m_autoIdle;
            }
        }
    }
    if (busy) {
        return CompleteNow(irp, nullptr, log, 0, STATUS_DEVICE_BUSY,
                           "an idle notification is pending already");
    }
    if (cancelled) {
        RequestList finished;
        auto r = std::make_unique<Request>();
        r->irp = irp;
        r->log = log;
        r->Finish(0, STATUS_CANCELLED, "cancelled");
        finished.push_back(std::move(r));
        CompleteAll(finished);
    } else if (queueCallback) {
        m_bus.QueueWork([this] { RunIdleCallback(); });
    }
    return STATUS_PENDING;
}

// Calls the pending request's idle callback once. PASSIVE_LEVEL, on a host worker.
// A cancel or unplug that came while it ran completes the request afterwards.
void Port::RunIdleCallback() {
    USB_IDLE_CALLBACK_INFO info;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_idleIrp || m_idleCalled) {
            return;
        }
        m_idleCalled = true;
        m_idleRunning = true;
        ++m_idleCallbacks;
        info = m_idleInfo;
    }
    info.IdleCallback(info.IdleContext);
    RequestList finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_idleRunning = false;
        if (m_idleEndWanted && m_idleIrp) {
            // The cancel routine (if that is what came) has run and found the callback
            // running; whichever it was, the request is ours to complete.
            IoSetCancelRoutine(m_idleIrp, nullptr);
            auto r = std::make_unique<Request>();
            r->irp = m_idleIrp;
            r->log = m_idleLog;
            r->Finish(0, m_idleEndStatus,
                      m_idleEndStatus == STATUS_CANCELLED ? "cancelled" : "device gone");
            finished.push_back(std::move(r));
            m_idleIrp = nullptr;
            m_suspended = false;
        } else if (m_idleIrp) {
            m_suspended = true;
        }
    }
    CompleteAll(finished);
}

void Port::SetAutoIdle(bool on) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_autoIdle = on;
}

bool Port::DeclareIdle() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_idleIrp || m_idleCalled) {
            return false;
        }
    }
    m_bus.QueueWork([this] { RunIdleCallback(); });
    return true;
}

bool Port::IdleRequestPending() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idleIrp != nullptr;
}

bool Port::Suspended() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_suspended;
}

int Port::IdleCallbacks() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_idleCallbacks;
}

int Port::RequestsWhileSuspended() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_whileSuspended;
}

} // namespace host::usb
