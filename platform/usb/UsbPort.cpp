// A port of the host bus: the device's PDO requests, the port requests, the USBDI
// bus interface, and how held requests complete (cancel, unplug).
#include "UsbPort.h"
#include "kernel/Interleave.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostVerifier.h"

#include <algorithm>
#include <cstdio>

namespace host::usb {

// ---------------------------------------------------------------- statuses and names

NTSTATUS NtStatusOf(USBD_STATUS usbd) {
    // Maps a URB status to the IRP status the request completes with; any code not listed, stall
    // and CRC errors among them, becomes STATUS_UNSUCCESSFUL.
    switch (usbd) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
        return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Maps a handshake from the device model to a URB status: only Ack succeeds, and Nak and Hold are
// reported as a device that does not respond.
USBD_STATUS UsbdStatusOf(UsbHandshake handshake) {
    switch (handshake) {
    case UsbHandshake::Ack:
        return USBD_STATUS_SUCCESS;
    case UsbHandshake::Stall:
        return USBD_STATUS_STALL_PID;
    case UsbHandshake::CrcError:
        return USBD_STATUS_CRC;
    case UsbHandshake::NotResponding:
    case UsbHandshake::Nak:
    case UsbHandshake::Hold:
        return USBD_STATUS_DEV_NOT_RESPONDING;
    }
    // Reached only for a value outside the listed enumerators.
    return USBD_STATUS_DEV_NOT_RESPONDING;
}

const char* HandshakeName(UsbHandshake handshake) {
    switch (handshake) {
    case UsbHandshake::Ack:
        return "ack";
    case UsbHandshake::Nak:
        return "nak";
    case UsbHandshake::Stall:
        return "stall";
    case UsbHandshake::NotResponding:
        return "no response";
    case UsbHandshake::CrcError:
        return "crc error";
    case UsbHandshake::Hold:
        return "held";
    }
    return "?";
}

// Gives the text form of a URB function for the traffic log, by stripping the URB_FUNCTION_ prefix
// through the NAME macro.
const char* FunctionName(USHORT function) {
    switch (function) {
#define NAME(f)                                                                                    \
    case URB_FUNCTION_##f:                                                                         \
        return #f;
        NAME(SELECT_CONFIGURATION)
        NAME(SELECT_INTERFACE)
        NAME(ABORT_PIPE)
        NAME(TAKE_FRAME_LENGTH_CONTROL)
        NAME(RELEASE_FRAME_LENGTH_CONTROL)
        NAME(GET_FRAME_LENGTH)
        NAME(SET_FRAME_LENGTH)
        NAME(GET_CURRENT_FRAME_NUMBER)
        NAME(CONTROL_TRANSFER)
        NAME(BULK_OR_INTERRUPT_TRANSFER)
        NAME(ISOCH_TRANSFER)
        NAME(GET_DESCRIPTOR_FROM_DEVICE)
        NAME(SET_DESCRIPTOR_TO_DEVICE)
        NAME(SET_FEATURE_TO_DEVICE)
        NAME(SET_FEATURE_TO_INTERFACE)
        NAME(SET_FEATURE_TO_ENDPOINT)
        NAME(CLEAR_FEATURE_TO_DEVICE)
        NAME(CLEAR_FEATURE_TO_INTERFACE)
        NAME(CLEAR_FEATURE_TO_ENDPOINT)
        NAME(GET_STATUS_FROM_DEVICE)
        NAME(GET_STATUS_FROM_INTERFACE)
        NAME(GET_STATUS_FROM_ENDPOINT)
        NAME(VENDOR_DEVICE)
        NAME(VENDOR_INTERFACE)
        NAME(VENDOR_ENDPOINT)
        NAME(CLASS_DEVICE)
        NAME(CLASS_INTERFACE)
        NAME(CLASS_ENDPOINT)
        NAME(SYNC_RESET_PIPE_AND_CLEAR_STALL)
        NAME(CLASS_OTHER)
        NAME(VENDOR_OTHER)
        NAME(GET_STATUS_FROM_OTHER)
        NAME(CLEAR_FEATURE_TO_OTHER)
        NAME(SET_FEATURE_TO_OTHER)
        NAME(GET_DESCRIPTOR_FROM_ENDPOINT)
        NAME(SET_DESCRIPTOR_TO_ENDPOINT)
        NAME(GET_CONFIGURATION)
        NAME(GET_INTERFACE)
        NAME(GET_DESCRIPTOR_FROM_INTERFACE)
        NAME(SET_DESCRIPTOR_TO_INTERFACE)
        NAME(GET_MS_FEATURE_DESCRIPTOR)
        NAME(SYNC_RESET_PIPE)
        NAME(SYNC_CLEAR_STALL)
        NAME(CONTROL_TRANSFER_EX)
#undef NAME
    default:
        // An unlisted function still gets a name, so a log entry never has an empty request.
        return "UNKNOWN_FUNCTION";
    }
}

namespace {

// Returns a std::string because the default case formats the code into a local buffer, which must
// not outlive this call.
std::string IoctlName(ULONG code) {
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return "SUBMIT_URB";
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        return "GET_PORT_STATUS";
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return "RESET_PORT";
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return "CYCLE_PORT";
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return "SUBMIT_IDLE_NOTIFICATION";
    default: {
        char text[40];
        // Unknown codes are written as eight hex digits, which the 40-byte buffer holds with room
        // to spare.
        std::snprintf(text, sizeof(text), "IOCTL 0x%08x", unsigned(code));
        return text;
    }
    }
}

} // namespace

// ---------------------------------------------------------------- PDO handler

NTSTATUS PdoHandler::Dispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    // Only internal device-control requests reach the port; every other major function goes to the
    // bus device's own handling.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        return BusDevice::Dispatch(pdo, irp);
    }
    // The port pointer is cleared by Detach when the bus goes away, so a late request finds
    // nullptr and completes here as for an unplugged device.
    Port* port = m_port.load();
    if (!port) {
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // The generation lets the port tell a request at this PDO from one at a newer node of the same
    // device.
    return port->Dispatch(m_generation, irp);
}

// Returns the proposed status unchanged unless the port answers a bus interface query; removals
// are passed on to the port but never change the status.
NTSTATUS PdoHandler::Pnp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed) {
    UNREFERENCED_PARAMETER(pdo);
    Port* port = m_port.load();
    if (!port) {
        return proposed;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
        return port->QueryInterface(m_generation, irp, proposed);
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // Removed ignores a stale generation, so removing an old PDO after a port cycle leaves the
        // device's new node connected.
        port->Removed(m_generation);
        return proposed;
    default:
        return proposed;
    }
}

// Power IRPs are only observed, so the device power state the tests read follows set-power
// requests.
NTSTATUS PdoHandler::Power(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed) {
    UNREFERENCED_PARAMETER(pdo);
    if (Port* port = m_port.load()) {
        port->PowerRequest(irp);
    }
    return proposed;
}

// ---------------------------------------------------------------- port

Port::Port(UsbBus& bus, int number, std::shared_ptr<UsbDeviceModel> model, UsbPlugOptions options)
    : m_bus(bus), m_number(number), m_model(std::move(model)), m_options(std::move(options)),
      m_highSpeed(m_model->Speed() == UsbSpeed::High) {
    // Both the frame timer's DPC and the kick DPC run FrameDpc on this port, so a timer expiry and
    // a DataReady call lead to the same frame work.
    KeInitializeTimerEx(&m_timer, NotificationTimer);
    KeInitializeDpc(&m_timerDpc, FrameDpc, this);
    KeInitializeDpc(&m_kickDpc, FrameDpc, this);
}

Port::~Port() {
    Retire();
}

// The order matters: Disconnect completes every held request first, then the timer and both DPCs
// are cancelled and in-flight DPCs flushed, so no frame work touches the port, and only then are
// the completion lanes stopped.
void Port::Retire() {
    Disconnect();
    KeCancelTimer(&m_timer);
    KeRemoveQueueDpc(&m_timerDpc);
    KeRemoveQueueDpc(&m_kickDpc);
    KeFlushQueuedDpcs();
    StopLanes();
}

// The node is read atomically because the bus may set it from another thread.
PDEVICE_OBJECT Port::Pdo() const {
    DeviceNode* node = m_node.load();
    return node ? node->Pdo() : nullptr;
}

// Resets the port to an unconfigured device under m_lock and returns the new generation; handlers
// still carrying the old number now fail GoneFor.
int Port::Connect() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pipes.clear();
    m_configuration.clear();
    m_configurationValue = 0;
    m_configurationHandle = 0;
    m_alternates.clear();
    m_suspended = false;
    m_portState.store(UsbPortState::Enabled);
    m_readyMask.store(0);
    // The model hears Attached only once per Disconnect, so a Connect without a Disconnect in
    // between does not attach it twice.
    if (!m_attached) {
        m_attached = true;
        m_model->Attached(this);
    }
    // Generations count up from the initial 0, so the first Connect returns 1 and each cycle
    // returns the next number.
    int generation = m_generation.load() + 1;
    m_generation.store(generation);
    // m_gone is cleared last, after the generation is stored, so a request that sees the port
    // present also sees the new generation.
    m_gone.store(false);
    return generation;
}

// Idempotent: a second call finds no held requests, no idle IRP and no attached model.
void Port::Disconnect() {
    RequestList finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set before the requests are taken, so a Dispatch running in parallel answers device gone
        // instead of holding a new request.
        m_gone.store(true);
        TakeAllLocked(
            finished, [](const Request&, const void*) { return true; }, nullptr,
            USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, "device gone");
        m_pipes.clear();
        if (m_idleIrp) {
            // While the idle callback runs, the IRP cannot complete; the end status is recorded so
            // it completes as not connected when the callback returns.
            if (m_idleRunning) {
                m_idleEndWanted = true;
                m_idleEndStatus = STATUS_DEVICE_NOT_CONNECTED;
            } else if (IoSetCancelRoutine(m_idleIrp, nullptr)) {
                auto r = std::make_unique<Request>();
                r->irp = m_idleIrp;
                r->log = m_idleLog;
                r->Finish(0, STATUS_DEVICE_NOT_CONNECTED, "device gone");
                finished.push_back(std::move(r));
                m_idleIrp = nullptr;
                m_suspended = false;
            }
        }
        if (m_attached) {
            m_attached = false;
            m_model->Detached();
        }
    }
    // Completion happens after the lock is released, as the locking rule in the header requires.
    CompleteAll(finished);
}

// Only the current generation disconnects; a removal for an older node is ignored.
void Port::Removed(int generation) {
    if (generation == m_generation.load()) {
        Disconnect();
    }
}

// Only device power states are recorded; system power IRPs and other minor functions leave
// m_devicePower as it was.
void Port::PowerRequest(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        m_devicePower.store(stack->Parameters.Power.State.DeviceState);
    }
}

// Every internal device-control request at the device's PDO. <= DISPATCH_LEVEL.
// Requests the bus holds return STATUS_PENDING; others complete here.
NTSTATUS Port::Dispatch(int generation, PIRP irp) {
    // Only SUBMIT_URB carries a URB in Argument1; for the other codes urb stays null, so isoch is
    // false.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PURB urb = code == IOCTL_INTERNAL_USB_SUBMIT_URB
                   ? static_cast<PURB>(stack->Parameters.Others.Argument1)
                   : nullptr;
    const bool isoch = urb && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    UsbIsochronousTaker* taker = isoch ? m_isoTaker.load() : nullptr;
    if (isoch) {
        // Counted before anything else, so every path below pairs it with
        // NoteIsochronousCompleted: CompleteNow, Complete, or the taker.
        interleave::NoteIsochronousSubmitted();
    }
    uint64_t log = 0;
    // An unlogged isochronous transfer (a stream's thousand a second) builds no entry.
    if (!isoch || (taker == nullptr && m_bus.Log().LogIsochronous())) {
        UsbTrafficEntry entry;
        entry.port = m_number;
        entry.submitted = Clock::Now();
        entry.frame = m_bus.CurrentFrame();
        entry.ioctl = code;
        entry.request = IoctlName(code);
        if (urb) {
            entry.function = urb->UrbHeader.Function;
            // With a URB, the function name replaces the IOCTL name, so a submitted control
            // transfer is logged as CONTROL_TRANSFER rather than SUBMIT_URB.
            entry.request = FunctionName(urb->UrbHeader.Function);
        }
        log = m_bus.Log().Begin(std::move(entry));
    }

    // Checked after logging so a request to a gone or stale device still leaves a log entry with
    // its answer.
    if (GoneFor(generation)) {
        return CompleteNow(irp, urb, log, urb ? USBD_STATUS_DEVICE_GONE : 0,
                           STATUS_DEVICE_NOT_CONNECTED, "device gone");
    }
    // A diverted isochronous URB is marked pending before the taker gets it, because the taker may
    // complete it at once.
    if (taker != nullptr && code == IOCTL_INTERNAL_USB_SUBMIT_URB) {
        IoMarkIrpPending(irp);
        taker->Take(irp, urb);
        return STATUS_PENDING;
    }
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        if (!urb) {
            // A SUBMIT_URB whose Argument1 is null fails here with STATUS_INVALID_PARAMETER.
            return CompleteNow(irp, nullptr, log, 0, STATUS_INVALID_PARAMETER, "no URB");
        }
        return SubmitUrb(irp, urb, log);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        return PortStatus(irp, log);
    case IOCTL_INTERNAL_USB_RESET_PORT:
        return ResetPort(irp, log);
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
        return CyclePort(irp, log);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return SubmitIdle(irp, log);
    default:
        return CompleteNow(irp, nullptr, log, 0, STATUS_NOT_SUPPORTED, "not supported");
    }
}

// Completes an IRP at once, never held: sets the URB status, ends the log entry if there is one,
// and always reports zero Information.
NTSTATUS Port::CompleteNow(PIRP irp, PURB urb, uint64_t log, USBD_STATUS usbd, NTSTATUS status,
                           const char* answer) {
    const bool isoch = urb && urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
    if (urb) {
        urb->UrbHeader.Status = usbd;
    }
    if (log) {
        m_bus.Log().End(log, usbd, status, answer);
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // isoch is computed before IoCompleteRequest because the URB may not be touched after the IRP
    // completes.
    if (isoch) {
        interleave::NoteIsochronousCompleted();
    }
    return status;
}

// ---------------------------------------------------------------- port requests

// IOCTL_INTERNAL_USB_GET_PORT_STATUS: the USBD_PORT_* bits the test set, or
// STATUS_NO_SUCH_DEVICE when the port is set to fail the request.
NTSTATUS Port::PortStatus(PIRP irp, uint64_t log) {
    // The caller's status word comes in Argument1; a null pointer is rejected before any state is
    // read.
    auto* bits =
        static_cast<PULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!bits) {
        return CompleteNow(irp, nullptr, log, 0, STATUS_INVALID_PARAMETER, "no status word");
    }
    switch (m_portState.load()) {
    case UsbPortState::Enabled:
        *bits = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
        return CompleteNow(irp, nullptr, log, 0, STATUS_SUCCESS, "connected, enabled");
    case UsbPortState::Disabled:
        *bits = USBD_PORT_CONNECTED;
        return CompleteNow(irp, nullptr, log, 0, STATUS_SUCCESS, "connected");
    case UsbPortState::NotConnected:
        *bits = 0;
        return CompleteNow(irp, nullptr, log, 0, STATUS_SUCCESS, "not connected");
    // NoSuchDevice writes nothing to the status word and falls through to the failure below.
    case UsbPortState::NoSuchDevice:
        break;
    }
    return CompleteNow(irp, nullptr, log, 0, STATUS_NO_SUCH_DEVICE, "no such device");
}

// IOCTL_INTERNAL_USB_RESET_PORT: held transfers are cancelled, the device is
// reset and the bus restores its configuration and alternate settings, keeping
// the pipe handles. PASSIVE_LEVEL.
NTSTATUS Port::ResetPort(PIRP irp, uint64_t log) {
    // Called at the wrong IRQL, the verifier reports the misuse, but the reset still goes ahead.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Failf(check::kIrp, "IOCTL_INTERNAL_USB_RESET_PORT at IRQL %d",
                        KeGetCurrentIrql());
    }
    UsbPortState state = m_portState.load();
    if (state == UsbPortState::NoSuchDevice) {
        return CompleteNow(irp, nullptr, log, 0, STATUS_NO_SUCH_DEVICE, "no such device");
    }
    if (state == UsbPortState::NotConnected) {
        return CompleteNow(irp, nullptr, log, 0, STATUS_UNSUCCESSFUL, "not connected");
    }
    RequestList finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_resets;
        // Only transfers on pipes are cancelled; held requests with no pipe stay held across the
        // reset.
        TakeAllLocked(
            finished, [](const Request& r, const void*) { return r.pipe != nullptr; }, nullptr,
            USBD_STATUS_CANCELED, STATUS_CANCELLED, "port reset");
        // The model is reset under m_lock and the saved configuration is replayed at once, so the
        // frame work never sees the device unconfigured.
        m_model->PortReset();
        if (m_configurationValue) {
            SendStandard(BMREQUEST_HOST_TO_DEVICE << 7, USB_REQUEST_SET_CONFIGURATION,
                         m_configurationValue, 0);
            // Alternate setting 0 is what SET_CONFIGURATION leaves every interface in, so only
            // nonzero alternates need a SET_INTERFACE.
            for (auto& [number, alternate] : m_alternates) {
                if (alternate) {
                    SendStandard((BMREQUEST_HOST_TO_DEVICE << 7) | BMREQUEST_TO_INTERFACE,
                                 USB_REQUEST_SET_INTERFACE, alternate, number);
                }
            }
        }
        // Pipe handles stay valid, but each pipe loses its halt and its isochronous schedule, so
        // the next isochronous transfer is scheduled afresh.
        for (auto& [handle, pipe] : m_pipes) {
            pipe->halted = false;
            pipe->nextFreeFrame = -1;
        }
        m_portState.store(UsbPortState::Enabled);
    }
    // The cancelled transfers complete before the reset request itself.
    CompleteAll(finished);
    return CompleteNow(irp, nullptr, log, 0, STATUS_SUCCESS, "reset");
}

// IOCTL_INTERNAL_USB_CYCLE_PORT: the device leaves the bus (held requests complete
// as for an unplug) and comes back as a new device node, which a host worker
// creates after removing the old one. PASSIVE_LEVEL.
NTSTATUS Port::CyclePort(PIRP irp, uint64_t log) {
    {
        // The counter is raised in its own lock scope because Disconnect takes m_lock and the
        // mutex is not recursive.
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_cycles;
    }
    Disconnect();
    // The cycle IRP completes before the bus is asked to recreate the node; the new node then gets
    // a new generation from Connect.
    CompleteNow(irp, nullptr, log, 0, STATUS_SUCCESS, "cycled");
    m_bus.QueueCycle(this);
    return STATUS_SUCCESS;
}

// Unplug only queues the work on the bus, so a model may call it from any context.
void Port::Unplug() {
    m_bus.QueueUnplug(this);
}

// ---------------------------------------------------------------- bus interface

// IRP_MN_QUERY_INTERFACE: USB_BUS_INTERFACE_USBDI_GUID versions 0 and 1, with one
// reference taken for the caller. Anything else keeps the proposed status.
NTSTATUS Port::QueryInterface(int generation, PIRP irp, NTSTATUS proposed) {
    // Checks run in order: interface type, then device presence, then version, then size; a
    // foreign GUID keeps the proposed status even for a gone device.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& q = stack->Parameters.QueryInterface;
    if (!q.InterfaceType || *q.InterfaceType != USB_BUS_INTERFACE_USBDI_GUID) {
        return proposed;
    }
    if (GoneFor(generation)) {
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (q.Version > USB_BUSIF_USBDI_VERSION_1 || !q.Interface) {
        return STATUS_NOT_SUPPORTED;
    }
    // Version 1 is larger than version 0 because it adds IsDeviceHighSpeed, so the size needed
    // depends on the version requested.
    const size_t needed = q.Version == USB_BUSIF_USBDI_VERSION_0
                              ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                              : sizeof(USB_BUS_INTERFACE_USBDI_V1);
    if (q.Size < needed) {
        return STATUS_INVALID_PARAMETER;
    }
    // Written through the V1 layout, but for version 0 only fields shared with V0 are filled in,
    // since the size check covered only the V0 size.
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bus->Size = USHORT(needed);
    bus->Version = q.Version;
    bus->BusContext = static_cast<Port*>(this);
    bus->InterfaceReference = InterfaceReference;
    bus->InterfaceDereference = InterfaceDereference;
    bus->GetUSBDIVersion = GetUsbdiVersion;
    bus->QueryBusTime = QueryBusTime;
    bus->SubmitIsoOutUrb = SubmitIsoOutUrb;
    bus->QueryBusInformation = QueryBusInformation;
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1) {
        bus->IsDeviceHighSpeed = IsDeviceHighSpeed;
    }
    // Each successful query counts one hand-out and takes one reference, which the caller drops
    // through InterfaceDereference.
    m_interfacesHandedOut.fetch_add(1);
    InterfaceReference(bus->BusContext);
    return STATUS_SUCCESS;
}

void NTAPI Port::InterfaceReference(PVOID context) {
    static_cast<Port*>(context)->m_interfaceRefs.fetch_add(1);
}

// fetch_sub returns the count before the drop, so a count already at 0 means one dereference too
// many: it is reported and held at 0 instead of going negative.
void NTAPI Port::InterfaceDereference(PVOID context) {
    Port* port = static_cast<Port*>(context);
    if (port->m_interfaceRefs.fetch_sub(1) <= 0) {
        Verifier::Failf(check::kHostMisuse,
                        "USBDI bus interface of port %d dereferenced more often than referenced",
                        port->m_number);
        port->m_interfaceRefs.store(0);
    }
}

// Version data comes from USBD_GetUSBDIVersion; the port reports no capability bits, and a null
// capabilities pointer is allowed.
void NTAPI Port::GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION info,
                                 PULONG capabilities) {
    UNREFERENCED_PARAMETER(context);
    USBD_GetUSBDIVersion(info);
    if (capabilities) {
        *capabilities = 0;
    }
}

// Reports the bus's current frame number, the same value the traffic log records.
NTSTATUS NTAPI Port::QueryBusTime(PVOID context, PULONG frame) {
    if (!frame) {
        return STATUS_INVALID_PARAMETER;
    }
    *frame = static_cast<Port*>(context)->m_bus.CurrentFrame();
    return STATUS_SUCCESS;
}

// Isochronous OUT URBs cannot be submitted through the bus interface; callers must use the IOCTL
// path.
NTSTATUS NTAPI Port::SubmitIsoOutUrb(PVOID context, PURB urb) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(urb);
    return STATUS_NOT_SUPPORTED;
}

// Only level 0 is answered. The required size is written to actualLength before the buffer check,
// so a caller with too small a buffer still learns how much to allocate.
NTSTATUS NTAPI Port::QueryBusInformation(PVOID context, ULONG level, PVOID buffer,
                                         PULONG bufferLength, PULONG actualLength) {
    Port* port = static_cast<Port*>(context);
    if (level != 0 || !bufferLength) {
        return STATUS_NOT_SUPPORTED;
    }
    if (actualLength) {
        *actualLength = sizeof(USB_BUS_INFORMATION_LEVEL_0);
    }
    if (!buffer || *bufferLength < sizeof(USB_BUS_INFORMATION_LEVEL_0)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<PUSB_BUS_INFORMATION_LEVEL_0>(buffer);
    // Total bandwidth follows the device's speed: 480000 for high speed, 12000 otherwise; no
    // bandwidth is ever reported as used.
    info->TotalBandwidth = port->m_highSpeed ? 480000 : 12000; // kbit/s
    info->ConsumedBandwidth = 0;
    *bufferLength = sizeof(USB_BUS_INFORMATION_LEVEL_0);
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI Port::IsDeviceHighSpeed(PVOID context) {
    return static_cast<Port*>(context)->m_highSpeed ? TRUE : FALSE;
}

// ---------------------------------------------------------------- time

int64_t Port::SlotTicks() const {
    // A slot is a microframe, an eighth of a millisecond, at high speed, and a whole frame
    // otherwise.
    return m_highSpeed ? kTicksPerMillisecond / 8 : kTicksPerMillisecond;
}

int64_t Port::CurrentSlot() const {
    return Clock::Now() / SlotTicks();
}

// The frame number counts milliseconds whatever the device speed, unlike slots.
int64_t Port::CurrentFrame64() const {
    return Clock::Now() / kTicksPerMillisecond;
}

// Adds the bus's frame offset and wraps modulo 2^32, as a 32-bit USB frame counter does.
uint32_t Port::Frame32(int64_t frame64) const {
    return uint32_t(uint64_t(frame64) + m_bus.FrameOffset());
}

// Splits a slot into frame and microframe: at high speed slot 8003 becomes frame 1000 (plus the
// offset) and microframe 3; at full speed the microframe is always 0.
UsbFrameTime Port::TimeOfSlot(int64_t slot) const {
    int64_t perFrame = SlotsPerFrame();
    return UsbFrameTime{Frame32(slot / perFrame), uint8_t(slot % perFrame)};
}

UsbFrameTime Port::Now() const {
    return TimeOfSlot(CurrentSlot());
}

// ---------------------------------------------------------------- completion

namespace {
// The most requests and list nodes a port keeps for reuse.
constexpr size_t kMostSpareRequests = 64;
} // namespace

// Reuses a request recycled by CompleteAll if one is spare; the lock is released before allocating
// a new one.
std::unique_ptr<Request> Port::NewRequest() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_spareRequests.empty()) {
            std::unique_ptr<Request> r = std::move(m_spareRequests.back());
            m_spareRequests.pop_back();
            return r;
        }
    }
    return std::make_unique<Request>();
}

// Reuses an empty list node from m_spareNodes when one exists, so holding a request at every frame
// does not allocate a node.
void Port::HoldLocked(std::unique_ptr<Request> request) {
    if (m_spareNodes.empty()) {
        m_requests.push_back(std::move(request));
        return;
    }
    m_requests.splice(m_requests.end(), m_spareNodes, m_spareNodes.begin());
    m_requests.back() = std::move(request);
}

// The node keeps its place in the spare list only up to kMostSpareRequests; beyond that it is
// freed. Returns the next iterator so callers can go on walking m_requests.
std::list<std::unique_ptr<Request>>::iterator
Port::ReleaseLocked(std::list<std::unique_ptr<Request>>::iterator it) {
    auto next = std::next(it);
    if (m_spareNodes.size() < kMostSpareRequests) {
        // Normally empty here, since callers move the request out first; otherwise this destroys
        // it.
        it->reset();
        m_spareNodes.splice(m_spareNodes.end(), m_requests, it);
    } else {
        m_requests.erase(it);
    }
    return next;
}

// Moves finished requests whose cancel routine it manages to clear; the others stay held.
void Port::TakeFinishedLocked(RequestList& finished) {
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        // A request whose cancel routine already runs is the routine's to complete.
        if ((*it)->done && IoSetCancelRoutine((*it)->irp, nullptr)) {
            finished.push_back(std::move(*it));
            it = ReleaseLocked(it);
        } else {
            ++it;
        }
    }
}

// Requests that already have an answer keep it; the rest that match get this one. All finished
// requests are then collected, including any that finished earlier.
void Port::TakeAllLocked(RequestList& finished, bool (*match)(const Request&, const void*),
                         const void* context, USBD_STATUS usbd, NTSTATUS status,
                         const char* answer) {
    for (auto& r : m_requests) {
        if (!r->done && match(*r, context)) {
            r->Finish(usbd, status, answer);
        }
    }
    TakeFinishedLocked(finished);
}

// The URB status is set before the IRP completes, because the URB belongs to the caller
// afterwards.
void Port::Complete(Request& r) {
    if (r.urb) {
        r.urb->UrbHeader.Status = r.usbd;
    }
    if (r.log) {
        m_bus.Log().End(r.log, r.usbd, r.status, r.answer, std::move(r.data));
    }
    r.irp->IoStatus.Status = r.status;
    r.irp->IoStatus.Information = 0;
    IoCompleteRequest(r.irp, IO_NO_INCREMENT);
    if (r.work == Work::Isoch) {
        interleave::NoteIsochronousCompleted();
    }
}

// Completes in order at DISPATCH_LEVEL, with no bus lock held.
void Port::CompleteAll(RequestList& finished) {
    // An empty list returns at once, without raising IRQL or taking the lock.
    if (finished.empty()) {
        return;
    }
    KIRQL irql;
    // Completion routines run at DISPATCH_LEVEL, as a real host controller's do, even when this is
    // called at PASSIVE_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (auto& r : finished) {
        Complete(*r);
    }
    KeLowerIrql(irql);
    // The lock is taken only after every IRP has completed, so a completion routine that submits
    // again can take m_lock.
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& r : finished) {
        // Up to kMostSpareRequests objects are kept for reuse; those not moved out are destroyed
        // by the clear below.
        if (m_spareRequests.size() < kMostSpareRequests) {
            r->Reset();
            m_spareRequests.push_back(std::move(r));
        }
    }
    finished.clear();
    // Keeps the larger of the two vector buffers in m_spareFinished, so the frame work reuses the
    // biggest capacity seen.
    if (finished.capacity() > m_spareFinished.capacity()) {
        finished.swap(m_spareFinished);
    }
}

// DriverContext[0] holds the port. The cancel spin lock is released first because Cancel takes
// m_lock and completes IRPs.
void NTAPI Port::CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    static_cast<Port*>(irp->Tail.Overlay.DriverContext[0])->Cancel(irp);
}

// A held request was cancelled (IoCancelIrp): it completes with STATUS_CANCELLED and
// USBD_STATUS_CANCELED, at DISPATCH_LEVEL. An idle notification whose callback runs
// completes when the callback returns.
void Port::Cancel(PIRP irp) {
    // A held request that Cancel finds overrides any answer it already had with the cancelled one.
    RequestList finished;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (irp == m_idleIrp) {
            // While the idle callback runs, completion waits for the callback to return, as the
            // comment above says; only the wanted end status is recorded.
            if (m_idleRunning) {
                m_idleEndWanted = true;
                m_idleEndStatus = STATUS_CANCELLED;
            } else {
                // The idle IRP is not in m_requests, so a request is built here to carry its log
                // entry and answer through CompleteAll.
                auto r = std::make_unique<Request>();
                r->irp = irp;
                r->log = m_idleLog;
                r->Finish(0, STATUS_CANCELLED, "cancelled");
                finished.push_back(std::move(r));
                m_idleIrp = nullptr;
                m_suspended = false;
            }
        } else {
            // Stops at the first match; an IRP not found was already taken by another path and
            // needs nothing here.
            for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
                if ((*it)->irp == irp) {
                    (*it)->Finish(USBD_STATUS_CANCELED, STATUS_CANCELLED, "cancelled");
                    finished.push_back(std::move(*it));
                    ReleaseLocked(it);
                    break;
                }
            }
        }
    }
    CompleteAll(finished);
}

// ---------------------------------------------------------------- state for tests

size_t Port::PendingRequests() const {
    // The idle notification IRP is held outside m_requests, so it is counted separately.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests.size() + (m_idleIrp ? 1 : 0);
}

uint8_t Port::Configuration() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_configurationValue;
}

// An interface with no recorded alternate reports 0, its default setting.
uint8_t Port::AlternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_alternates.find(interfaceNumber);
    return it == m_alternates.end() ? 0 : it->second;
}

int Port::Resets() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_resets;
}

int Port::Cycles() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cycles;
}

// Sets one bit per endpoint: bits 0 to 15 for OUT endpoints and 16 to 31 for IN. Endpoint 0x81
// sets bit 17 and 0x02 sets bit 2.
void Port::DataReady(uint8_t endpointAddress) {
    uint32_t bit = 1u << ((endpointAddress & USB_ENDPOINT_ADDRESS_MASK) +
                          (USB_ENDPOINT_DIRECTION_IN(endpointAddress) ? 16 : 0));
    m_readyMask.fetch_or(bit);
    // Queues the kick DPC so the frame work runs soon rather than waiting for the timer.
    KeInsertQueueDpc(&m_kickDpc, nullptr, nullptr);
}

// A direct buffer pointer wins over an MDL; with neither, the result is nullptr, and it is also
// nullptr if the MDL cannot be mapped.
void* Port::Buffer(PVOID buffer, PMDL mdl) const {
    if (buffer) {
        return buffer;
    }
    return mdl ? MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority) : nullptr;
}

} // namespace host::usb
