// URB submission: each request is checked (length for its function, pipe handle,
// buffers, isochronous schedule) and either refused at once or queued for the
// frame work. Pipe requests and the frame number are answered here.
#include "UsbPort.h"

#include "kernel/host/HostClock.h"

#include <cstdio>

namespace host::usb {
namespace {

// The control-transfer family shares the buffer fields' places.
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
              offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength));
// SetupOf and SubmitUrb read the buffer fields through UrbControlTransfer for every function of
// the family; these asserts keep that read at the right offsets.
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBuffer) ==
              offsetof(_URB_CONTROL_TRANSFER, TransferBuffer));
static_assert(offsetof(_URB_CONTROL_GET_STATUS_REQUEST, TransferBufferMDL) ==
              offsetof(_URB_CONTROL_TRANSFER, TransferBufferMDL));
static_assert(offsetof(_URB_CONTROL_TRANSFER_EX, TransferBuffer) ==
              offsetof(_URB_CONTROL_TRANSFER, TransferBuffer));

// Upper bound on NumberOfPackets in ScheduleIsoch, checked before GET_ISO_URB_SIZE(n) and before
// the packet walk.
constexpr ULONG kMaxIsoPackets = 1024;

// The smallest URB length each function needs; 0 for functions the bus does not know.
size_t MinimumLength(USHORT function) {
    // The select and isochronous forms count only their fixed part. SELECT_INTERFACE counts one
    // interface with no pipes. The isochronous packet array is checked against NumberOfPackets
    // later, in ScheduleIsoch. The frame-length functions fall to 0 here and are sorted out in
    // SubmitUrb.
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        return offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(0);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        return sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_CONTROL_TRANSFER:
        return sizeof(_URB_CONTROL_TRANSFER);
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        return sizeof(_URB_CONTROL_TRANSFER_EX);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        return sizeof(_URB_CONTROL_FEATURE_REQUEST);
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return sizeof(_URB_CONTROL_GET_STATUS_REQUEST);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_GET_CONFIGURATION:
        return sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST);
    case URB_FUNCTION_GET_INTERFACE:
        return sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST);
    default:
        return 0;
    }
}

// Gives the recipient bits of bmRequestType. Any function not named here, including non-control
// ones, maps to the device, so it is only meaningful for the control family.
uint8_t RecipientOf(USHORT function) {
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
        return BMREQUEST_TO_INTERFACE;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
        return BMREQUEST_TO_ENDPOINT;
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_OTHER:
        return BMREQUEST_TO_OTHER;
    default:
        return BMREQUEST_TO_DEVICE;
    }
}

// Formats up to five unsigned values; snprintf ignores the ones the format does not use. The
// format must use only unsigned conversions, and output is cut at 159 characters.
std::string Hex(const char* format, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0,
                unsigned e = 0) {
    char text[160];
    std::snprintf(text, sizeof(text), format, a, b, c, d, e);
    return text;
}

// The setup packet of a request of the control family; false for a URB that is not one.
bool SetupOf(PURB urb, UsbSetup* setup, std::string* text) {
    const USHORT f = urb->UrbHeader.Function;
    const uint8_t recipient = RecipientOf(f);
    // Read through the common control layout, which is valid for every case below because of the
    // offset asserts. A TransferBufferLength over 0xFFFF wraps in this 16-bit length, and
    // SubmitUrb refuses such requests when they have a data stage.
    const auto& c = urb->UrbControlTransfer;
    const uint16_t length = uint16_t(c.TransferBufferLength);
    switch (f) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
        // The request is device-to-host standard, 0x80 plus the recipient. wValue carries the
        // descriptor type in its high byte and the index in its low byte, so device descriptor
        // type 1, index 0 gives 0x0100.
        const auto& d = urb->UrbControlDescriptorRequest;
        *setup = {uint8_t(0x80 | recipient), USB_REQUEST_GET_DESCRIPTOR,
                  USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId,
                  length};
        *text = Hex(" type %u index 0x%02x lang 0x%04x length %u", d.DescriptorType, d.Index,
                    d.LanguageId, length);
        return true;
    }
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
        const auto& v = urb->UrbControlVendorClassRequest;
        const bool in = USBD_TRANSFER_DIRECTION(v.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
        // Relies on the order of the function codes: the three vendor codes sit below
        // CLASS_DEVICE, and VENDOR_OTHER, the one vendor code above it, is excluded by name. The
        // type goes into bits 5 and 6, so a class IN request to an interface gives 0x80 | 0x20 |
        // 0x01 = 0xA1.
        const uint8_t type = f >= URB_FUNCTION_CLASS_DEVICE && f != URB_FUNCTION_VENDOR_OTHER
                                 ? BMREQUEST_CLASS
                                 : BMREQUEST_VENDOR;
        *setup = {uint8_t((in ? 0x80 : 0) | (type << 5) | recipient | v.RequestTypeReservedBits),
                  v.Request, v.Value, v.Index, length};
        *text = std::string(in ? " IN" : " OUT") +
                Hex(" request 0x%02x value 0x%04x index 0x%04x length %u", v.Request, v.Value,
                    v.Index, length);
        return true;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
        // GET_STATUS always sends wValue 0; only the index comes from the URB.
        const auto& g = urb->UrbControlGetStatusRequest;
        *setup = {uint8_t(0x80 | recipient), USB_REQUEST_GET_STATUS, 0, g.Index, length};
        *text = Hex(" index 0x%04x", g.Index);
        return true;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
        // Feature requests are host-to-device with no data stage, so bmRequestType is the
        // recipient alone and wLength is 0.
        const auto& r = urb->UrbControlFeatureRequest;
        const bool set =
            f == URB_FUNCTION_SET_FEATURE_TO_DEVICE || f == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
            f == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || f == URB_FUNCTION_SET_FEATURE_TO_OTHER;
        *setup = {recipient, uint8_t(set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE),
                  r.FeatureSelector, r.Index, 0};
        *text = Hex(" feature %u index 0x%04x", r.FeatureSelector, r.Index);
        return true;
    }
    // No text is set, so nothing is added to the log entry's request for this function.
    case URB_FUNCTION_GET_CONFIGURATION:
        *setup = {0x80, USB_REQUEST_GET_CONFIGURATION, 0, 0, length};
        return true;
    // 0x81 is an IN request to an interface, and wIndex carries the interface number.
    case URB_FUNCTION_GET_INTERFACE:
        *setup = {0x81, USB_REQUEST_GET_INTERFACE, 0, urb->UrbControlGetInterfaceRequest.Interface,
                  length};
        *text = Hex(" interface %u", urb->UrbControlGetInterfaceRequest.Interface);
        return true;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX: {
        // The raw setup bytes are little-endian pairs: bytes 2–3 are wValue, 4–5 wIndex and 6–7
        // wLength. For example, s[6] = 0x12 and s[7] = 0x00 give length 18.
        const UCHAR* s = f == URB_FUNCTION_CONTROL_TRANSFER ? c.SetupPacket
                                                            : urb->UrbControlTransferEx.SetupPacket;
        *setup = {s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                  uint16_t(s[6] | s[7] << 8)};
        *text = Hex(" setup %02x %02x value 0x%04x index 0x%04x length %u", s[0], s[1],
                    setup->value, setup->index, setup->length);
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// The handle is the map key taken as an integer; a null or unknown handle gives nullptr. Every
// caller shown holds m_lock.
Pipe* Port::FindPipe(USBD_PIPE_HANDLE handle) {
    auto it = m_pipes.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == m_pipes.end() ? nullptr : it->second.get();
}

// One URB. <= DISPATCH_LEVEL. STATUS_PENDING for a request the bus now holds;
// otherwise the request completed here with the returned status.
NTSTATUS Port::SubmitUrb(PIRP irp, PURB urb, uint64_t log) {
    const USHORT f = urb->UrbHeader.Function;
    const size_t minimum = MinimumLength(f);
    // MinimumLength returns 0 for any function this bus does not queue. The four frame-length
    // functions are known but answered "not supported"; everything else is an invalid function.
    if (minimum == 0) {
        if (f == URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL ||
            f == URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL || f == URB_FUNCTION_GET_FRAME_LENGTH ||
            f == URB_FUNCTION_SET_FRAME_LENGTH) {
            return CompleteNow(irp, urb, log, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED,
                               "not supported");
        }
        return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_URB_FUNCTION,
                           STATUS_INVALID_PARAMETER, "unknown URB function");
    }
    // Checked before any field past the header is read, so the reads below stay inside the URB the
    // caller sized.
    if (urb->UrbHeader.Length < minimum) {
        return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
                           "URB too short for its function");
    }
    // Every early return below drops r, so a request refused here is never queued.
    std::unique_ptr<Request> r = NewRequest();
    r->irp = irp;
    r->urb = urb;
    r->log = log;
    std::string detail;
    switch (f) {
    // The frame number is answered at once and never queued.
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
        urb->UrbGetCurrentFrameNumber.FrameNumber = m_bus.CurrentFrame();
        return CompleteNow(irp, urb, log, USBD_STATUS_SUCCESS, STATUS_SUCCESS,
                           Hex("frame %u", urb->UrbGetCurrentFrameNumber.FrameNumber).c_str());
    // Abort and reset act on the pipe directly and complete synchronously; the unused r is freed
    // on return.
    case URB_FUNCTION_ABORT_PIPE:
        return AbortPipe(irp, urb, log);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return ResetPipe(irp, urb, log);
    // SELECT_CONFIGURATION carries no buffer here, so r->length stays 0 and the buffer check below
    // passes.
    case URB_FUNCTION_SELECT_CONFIGURATION:
        r->work = Work::SelectConfiguration;
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        r->work = Work::SelectInterface;
        detail =
            Hex(" interface %u alternate %u", urb->UrbSelectInterface.Interface.InterfaceNumber,
                urb->UrbSelectInterface.Interface.AlternateSetting);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        r->work = Work::Transfer;
        // The pipe handle is not checked here; Queue looks it up under m_lock.
        r->length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        r->buffer = Buffer(urb->UrbBulkOrInterruptTransfer.TransferBuffer,
                           urb->UrbBulkOrInterruptTransfer.TransferBufferMDL);
        break;
    case URB_FUNCTION_ISOCH_TRANSFER:
        r->work = Work::Isoch;
        // Packet count, offsets and start frame are checked later by ScheduleIsoch, under m_lock.
        r->length = urb->UrbIsochronousTransfer.TransferBufferLength;
        r->buffer = Buffer(urb->UrbIsochronousTransfer.TransferBuffer,
                           urb->UrbIsochronousTransfer.TransferBufferMDL);
        break;
    default: {
        if (!SetupOf(urb, &r->setup, &detail)) {
            return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_URB_FUNCTION,
                               STATUS_INVALID_PARAMETER, "unknown URB function");
        }
        r->work = Work::Control;
        const auto& c = urb->UrbControlTransfer;
        // A raw control transfer must use the default pipe: a null handle, or any handle when
        // USBD_DEFAULT_PIPE_TRANSFER is set.
        if ((f == URB_FUNCTION_CONTROL_TRANSFER || f == URB_FUNCTION_CONTROL_TRANSFER_EX) &&
            c.PipeHandle && !(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER)) {
            return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE,
                               STATUS_INVALID_PARAMETER, "control transfer on a non-default pipe");
        }
        // The feature requests are the only ones of the family without a data stage.
        const bool hasData =
            !(r->setup.Type() == BMREQUEST_STANDARD &&
              (r->setup.request == USB_REQUEST_SET_FEATURE ||
               r->setup.request == USB_REQUEST_CLEAR_FEATURE) &&
              f != URB_FUNCTION_CONTROL_TRANSFER && f != URB_FUNCTION_CONTROL_TRANSFER_EX);
        // Raw control transfers never take the no-data path, even with SET or CLEAR_FEATURE in
        // their setup, so their buffer is still checked and used.
        if (hasData) {
            // wLength is 16 bits, so a data stage cannot exceed 0xFFFF bytes.
            if (c.TransferBufferLength > 0xFFFF) {
                return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_PARAMETER,
                                   STATUS_INVALID_PARAMETER, "control transfer over 64 KiB");
            }
            r->length = c.TransferBufferLength;
            // wLength is clamped to the buffer so the device is never asked for more than fits. A
            // setup asking for 255 bytes with an 18-byte buffer goes out with length 18.
            if (r->setup.length > r->length) {
                r->setup.length = uint16_t(r->length);
            }
            r->buffer = Buffer(c.TransferBuffer, c.TransferBufferMDL);
        }
        break;
    }
    }
    // Any work that moves bytes needs a usable buffer. A bulk request of 512 bytes with neither
    // TransferBuffer nor MDL is refused here.
    if (r->length && !r->buffer) {
        return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
                           "no transfer buffer");
    }
    // A zero log handle means the request is not being logged.
    if (log && !detail.empty()) {
        m_bus.Log().AppendRequest(log, detail);
    }
    if (log && r->work == Work::Control) {
        m_bus.Log().SetSetup(log, r->setup);
    }
    // Queue takes ownership; from here on the request completes there or through the frame work.
    return Queue(std::move(r));
}

// Takes the request into the bus: pipe checks and the isochronous schedule under
// the lock, then it is held with a cancel routine. A refused request completes here.
NTSTATUS Port::Queue(std::unique_ptr<Request> request) {
    Request& r = *request;
    USBD_STATUS refusal = USBD_STATUS_SUCCESS;
    std::string why;
    {
        // Lookup, isochronous scheduling and holding all happen under one m_lock. Abort and reset
        // take the same lock, so they never see a request half-queued.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_gone.load()) {
            refusal = USBD_STATUS_DEVICE_GONE;
            why = "device gone";
        } else if (r.work == Work::Transfer || r.work == Work::Isoch) {
            PURB urb = r.urb;
            r.pipe = FindPipe(r.work == Work::Transfer ? urb->UrbBulkOrInterruptTransfer.PipeHandle
                                                       : urb->UrbIsochronousTransfer.PipeHandle);
            // The endpoint text is logged as soon as the pipe is found, so a request later refused
            // for the pipe's type still shows its endpoint.
            if (r.pipe && r.log) {
                char text[48];
                std::snprintf(text, sizeof(text), " %s ep 0x%02x length %u",
                              r.pipe->In() ? "IN" : "OUT", r.pipe->address, unsigned(r.length));
                m_bus.Log().AppendRequest(r.log, text);
            }
            if (!r.pipe) {
                refusal = USBD_STATUS_INVALID_PIPE_HANDLE;
                why = "invalid pipe handle";
            } else if (r.work == Work::Transfer && r.pipe->type != UsbdPipeTypeBulk &&
                       r.pipe->type != UsbdPipeTypeInterrupt) {
                refusal = USBD_STATUS_INVALID_PARAMETER;
                why = "not a bulk or interrupt pipe";
            } else if (r.work == Work::Isoch) {
                refusal = ScheduleIsoch(r, &why);
            }
        }
        if (refusal == USBD_STATUS_SUCCESS) {
            if (m_suspended) {
                ++m_whileSuspended;
            }
            // A request returned as STATUS_PENDING must be marked pending first. DriverContext[0]
            // lets CancelRoutine find this port.
            IoMarkIrpPending(r.irp);
            r.irp->Tail.Overlay.DriverContext[0] = static_cast<Port*>(this);
            IoSetCancelRoutine(r.irp, CancelRoutine);
            // The cancel routine is set before Cancel is checked. If the IRP was already cancelled
            // and clearing the routine returns it, CancelRoutine will not run, and the request is
            // finished here. If clearing returns null, CancelRoutine owns the cancellation, and
            // the request is held like any other.
            if (io::IrpCancelled(r.irp) && IoSetCancelRoutine(r.irp, nullptr)) {
                // Cancelled before it was held: it completes as cancelled.
                r.Finish(USBD_STATUS_CANCELED, STATUS_CANCELLED, "cancelled");
            } else {
                // Flags the bulk or interrupt pipe so the frame work polls it.
                if (r.pipe && r.work == Work::Transfer) {
                    r.pipe->pollWanted = true;
                }
                HoldLocked(std::move(request));
                // Re-arms the frame work from the current slot so it sees the newly held request.
                ArmNextLocked(CurrentSlot());
                return STATUS_PENDING;
            }
        }
    }
    // Refusals complete after the lock is released.
    if (refusal != USBD_STATUS_SUCCESS) {
        return CompleteNow(r.irp, r.urb, r.log, refusal, NtStatusOf(refusal), why.c_str());
    }
    // The IRP was already marked pending, so STATUS_PENDING is returned even though it completes
    // here as cancelled.
    RequestList finished;
    finished.push_back(std::move(request));
    CompleteAll(finished);
    return STATUS_PENDING;
}

// Checks an isochronous transfer and gives it its frames. With the lock held.
// USBD_STATUS_SUCCESS, or the refusal with its reason in *error.
// The start frame (explicit or ASAP) must lie after the current frame, before the
// current frame + USBD_ISO_START_FRAME_RANGE, and not inside a transfer already
// scheduled on the pipe; else USBD_STATUS_BAD_START_FRAME.
USBD_STATUS Port::ScheduleIsoch(Request& r, std::string* error) {
    auto& iso = r.urb->UrbIsochronousTransfer;
    Pipe& pipe = *r.pipe;
    auto refuse = [&](USBD_STATUS status, const char* why) {
        *error = why;
        return status;
    };
    if (pipe.type != UsbdPipeTypeIsochronous) {
        return refuse(USBD_STATUS_INVALID_PARAMETER, "not an isochronous pipe");
    }
    const ULONG n = iso.NumberOfPackets;
    // Zero packets or more than kMaxIsoPackets are refused before the URB size is computed from n.
    if (n == 0 || n > kMaxIsoPackets) {
        return refuse(USBD_STATUS_INVALID_PARAMETER, "bad number of packets");
    }
    // The URB must be long enough for the header plus all n packet descriptors.
    if (iso.Hdr.Length < GET_ISO_URB_SIZE(n)) {
        return refuse(USBD_STATUS_INVALID_PARAMETER, "URB too short for its packets");
    }
    const int64_t perFrame = SlotsPerFrame();
    // An interval of 0 is treated as 1, and the interval is capped at 16. Packets are spaced
    // 2^(interval−1) slots apart: interval 1 gives step 1, and interval 4 gives step 8.
    const int interval = pipe.interval == 0 ? 1 : std::min<int>(pipe.interval, 16);
    const int64_t step = int64_t(1) << (interval - 1);
    // At high speed, with step below 8, several packets share a frame. n must fill whole frames:
    // interval 2 gives step 2, so n must be a multiple of 4.
    if (m_highSpeed && step < 8 && n % (8 / step) != 0) {
        return refuse(USBD_STATUS_INVALID_PARAMETER,
                      "packets not a whole number of frames at high speed");
    }
    const size_t maxPacket = pipe.PacketBytes();
    // Packet k runs from its Offset to the next packet's Offset, or to the buffer end for the last
    // packet. Offsets 0, 100 and 200 with a 300-byte buffer give three 100-byte packets. Only OUT
    // packets are limited to the endpoint's packet size.
    for (ULONG k = 0; k < n; ++k) {
        ULONG begin = iso.IsoPacket[k].Offset;
        ULONG end = k + 1 < n ? iso.IsoPacket[k + 1].Offset : iso.TransferBufferLength;
        if (begin > end || end > iso.TransferBufferLength) {
            return refuse(USBD_STATUS_INVALID_PARAMETER, "packet offsets out of order");
        }
        if (!pipe.In() && end - begin > maxPacket) {
            return refuse(USBD_STATUS_INVALID_PARAMETER, "OUT packet larger than the endpoint's");
        }
    }
    const int64_t now = CurrentFrame64();
    int64_t start;
    if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // ASAP starts at the later of the pipe's next free frame and the frame after now. After an
        // abort or reset, nextFreeFrame is −1, so the start is now + 1. The chosen frame is
        // written back to the URB in 32 bits.
        start = std::max(pipe.nextFreeFrame, now + 1);
        iso.StartFrame = Frame32(start);
    } else {
        // The difference is taken in 32 bits, so a StartFrame past a wrap still works. With now's
        // low bits at 0xFFFFFFFE and StartFrame 2, delta is 4.
        const int32_t delta = int32_t(iso.StartFrame - Frame32(now));
        start = now + delta;
        if (delta < 1 || delta >= USBD_ISO_START_FRAME_RANGE) {
            return refuse(USBD_STATUS_BAD_START_FRAME, "start frame outside the window");
        }
        if (start < pipe.nextFreeFrame) {
            return refuse(USBD_STATUS_BAD_START_FRAME, "start frame inside a scheduled transfer");
        }
    }
    // Each packet starts as not accessed. IN lengths are zeroed so that the frame work can fill
    // them in.
    iso.ErrorCount = 0;
    for (ULONG k = 0; k < n; ++k) {
        iso.IsoPacket[k].Status = USBD_STATUS_NOT_ACCESSED;
        if (pipe.In()) {
            iso.IsoPacket[k].Length = 0;
        }
    }
    // Packet k is due at firstSlot + k·step. With perFrame 8, start 100, step 2 and n 8: firstSlot
    // is 800, lastSlot 814, doneSlot (101+1)·8 = 816, freeSlot 816, and nextFreeFrame (816+7)/8 =
    // 102.
    r.firstSlot = start * perFrame;
    r.step = step;
    r.packets = n;
    r.nextPacket = 0;
    const int64_t lastSlot = r.firstSlot + int64_t(n - 1) * step;
    // It completes once the frame of its last packet is over.
    r.doneSlot = (lastSlot / perFrame + 1) * perFrame;
    const int64_t freeSlot = r.firstSlot + int64_t(n) * step;
    // Rounding up makes the pipe's next transfer begin in a frame of its own.
    pipe.nextFreeFrame = (freeSlot + perFrame - 1) / perFrame;
    if (r.log) {
        m_bus.Log().AppendRequest(r.log, Hex(" start %u packets %u", iso.StartFrame, n));
    }
    return USBD_STATUS_SUCCESS;
}

// URB_FUNCTION_ABORT_PIPE: every transfer the pipe holds completes with
// USBD_STATUS_CANCELED / STATUS_CANCELLED, in order, then the abort succeeds.
NTSTATUS Port::AbortPipe(PIRP irp, PURB urb, uint64_t log) {
    RequestList finished;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe) {
            found = true;
            // The lambda matches held requests by their pipe pointer, which is passed through as
            // the void* context.
            TakeAllLocked(
                finished,
                [](const Request& r, const void* p) {
                    return r.pipe == static_cast<const Pipe*>(p);
                },
                pipe, USBD_STATUS_CANCELED, STATUS_CANCELLED, "aborted");
            // Forgets the abandoned schedule, so the next ASAP transfer starts at now + 1 and
            // explicit start frames are no longer blocked.
            pipe->nextFreeFrame = -1;
            if (log) {
                m_bus.Log().AppendRequest(log, Hex(" ep 0x%02x", pipe->address));
            }
        }
    }
    if (!found) {
        return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER,
                           "invalid pipe handle");
    }
    // The aborted transfers complete outside the lock and before the abort itself.
    CompleteAll(finished);
    return CompleteNow(irp, urb, log, USBD_STATUS_SUCCESS, STATUS_SUCCESS, "aborted");
}

// The pipe reset requests: the halt is cleared (and, for the clear-stall forms, the
// device is sent CLEAR_FEATURE(ENDPOINT_HALT)); held transfers resume.
NTSTATUS Port::ResetPipe(PIRP irp, PURB urb, uint64_t log) {
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
        if (pipe) {
            found = true;
            // The pipe is unhalted and its isochronous schedule forgotten. It is flagged for
            // polling so the transfers it still holds run again.
            pipe->halted = false;
            pipe->nextFreeFrame = -1;
            pipe->pollWanted = true;
            // Only SYNC_RESET_PIPE skips the CLEAR_FEATURE; the other two forms send it.
            if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE) {
                SendStandard(BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE,
                             USB_FEATURE_ENDPOINT_STALL, pipe->address);
            }
            if (log) {
                m_bus.Log().AppendRequest(log, Hex(" ep 0x%02x", pipe->address));
            }
            // Re-arms the frame work so the resumed transfers are picked up from the current slot.
            ArmNextLocked(CurrentSlot());
        }
    }
    if (!found) {
        return CompleteNow(irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER,
                           "invalid pipe handle");
    }
    return CompleteNow(irp, urb, log, USBD_STATUS_SUCCESS, STATUS_SUCCESS, "reset");
}

} // namespace host::usb
