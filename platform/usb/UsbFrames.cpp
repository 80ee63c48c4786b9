// The bus's frame work: a timer DPC at the (micro)frames where something is due
// sends control requests to the device, selects configurations and interfaces,
// polls interrupt and bulk endpoints and moves isochronous packets at their
// frames; finished requests then complete in order, at DISPATCH_LEVEL, with no
// lock held.
#include "UsbDescriptors.h"
#include "UsbPort.h"

#include "kernel/Scheduler.h"
#include "kernel/host/HostClock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host::usb {
namespace {

// Formats up to three unsigned values into 96 characters; snprintf truncates longer text, and
// arguments the format does not use are ignored.
std::string Text(const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
    char text[96];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// The interface descriptor (number, alternate) of a configuration and its endpoints
// (at most bNumEndpoints, up to the next interface descriptor).
struct InterfaceFound {
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

// Finds the first interface descriptor with this number and alternate, then gathers endpoint
// descriptors until the next interface descriptor or until bNumEndpoints are held. Example:
// interface(bNumEndpoints 2), class-specific, endpoint, endpoint, endpoint gives two endpoints.
// With no match the descriptor stays null and the list stays empty. A malformed descriptor ends
// the walk early.
InterfaceFound FindInterface(const DescriptorWalk& walk, uint8_t number, uint8_t alternate) {
    InterfaceFound found;
    for (auto* d = walk.At(walk.Begin()); d; d = walk.Next(d)) {
        const USB_INTERFACE_DESCRIPTOR* i = AsInterface(d);
        if (!found.descriptor) {
            if (i && i->bInterfaceNumber == number && i->bAlternateSetting == alternate) {
                found.descriptor = i;
            }
            continue;
        }
        // The count is checked before the current descriptor is looked at, so once bNumEndpoints
        // endpoints are held the next descriptor of any type ends the search.
        if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE ||
            found.endpoints.size() == found.descriptor->bNumEndpoints) {
            break;
        }
        // Class-specific descriptors and endpoint descriptors too short to be whole are skipped
        // and not counted.
        if (const USB_ENDPOINT_DESCRIPTOR* e = AsEndpoint(d)) {
            found.endpoints.push_back(e);
        }
    }
    return found;
}

// Only the transfer-type bits decide; type 0 and any other value map to control.
USBD_PIPE_TYPE PipeTypeOf(uint8_t attributes) {
    switch (attributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_ISOCHRONOUS:
        return UsbdPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK:
        return UsbdPipeTypeBulk;
    case USB_ENDPOINT_TYPE_INTERRUPT:
        return UsbdPipeTypeInterrupt;
    default:
        return UsbdPipeTypeControl;
    }
}

} // namespace

void NTAPI Port::FrameDpc(PKDPC dpc, PVOID context, PVOID, PVOID) {
    UNREFERENCED_PARAMETER(dpc);
    // The DPC's context is the Port that queued it.
    static_cast<Port*>(context)->FrameWork();
}

// Everything due at the current (micro)frame. DISPATCH_LEVEL, from the DPC.
void Port::FrameWork() {
    RequestList finished;
    std::vector<std::pair<uint8_t, RequestList>> lanes;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Clearing the armed slot lets ArmNextLocked below arm any slot, because ArmLocked keeps
        // an earlier armed slot.
        m_armedSlot = -1;
        // Once the device is gone the work returns with nothing armed, so the frame work stops.
        if (m_gone.load()) {
            return;
        }
        // The spare list is borrowed for this frame; if nothing finishes, it is handed back at the
        // end.
        finished.swap(m_spareFinished);
        const int64_t now = CurrentSlot();
        // Ready bits use the endpoint number, plus 16 for IN. Example: IN endpoint 0x81 is number
        // 1, so bit 17; OUT endpoint 0x02 is bit 2. exchange(0) takes all the bits at once.
        if (uint32_t ready = m_readyMask.exchange(0)) {
            for (auto& [handle, pipe] : m_pipes) {
                uint32_t bit =
                    1u << ((pipe->address & USB_ENDPOINT_ADDRESS_MASK) + (pipe->In() ? 16 : 0));
                if (ready & bit) {
                    pipe->pollWanted = true;
                }
            }
        }
        // Held and done requests are skipped. Transfer work moves only through PollPipe below.
        for (auto& r : m_requests) {
            if (r->done || r->held) {
                continue;
            }
            switch (r->work) {
            case Work::Control:
                ProcessControl(*r);
                break;
            case Work::SelectConfiguration:
                ProcessSelectConfiguration(*r);
                break;
            case Work::SelectInterface:
                ProcessSelectInterface(*r);
                break;
            case Work::Isoch:
                ProcessIsoch(*r, now);
                break;
            case Work::Transfer:
                break;
            }
        }
        // pollWanted is cleared on every pipe, polled or not, so readiness seen on a halted pipe
        // is dropped.
        for (auto& [handle, pipe] : m_pipes) {
            if (pipe->pollWanted && !pipe->halted) {
                PollPipe(*pipe);
            }
            pipe->pollWanted = false;
        }
        TakeFinishedLocked(finished);
        if (Clock::Mode() == ClockMode::Real) {
            // Requests with a pipe go to per-endpoint lanes only under the real clock; otherwise
            // all of them complete in this DPC. This runs before m_closedPipes is cleared because
            // it reads r->pipe->address.
            SortIntoLanesLocked(finished, lanes);
        }
        if (finished.empty()) {
            // A nonempty list goes on to CompleteAll, and the spare keeps the empty list swapped
            // in at the start.
            finished.swap(m_spareFinished); // the list stays for the next frame
        }
        // Pipes closed this frame are freed only here, after the requests that point at them have
        // been processed and sorted.
        m_closedPipes.clear();
        ArmNextLocked(now);
    }
    // Both run after m_lock is released, so completions never run under it.
    HandToLanes(lanes);
    CompleteAll(finished);
}

// Splits the list stably: pipeless requests stay in finished, compacted in order through kept, and
// the rest go to one lane per endpoint address in order. Example: [A ctrl, B ep81, C ctrl, D ep81]
// leaves finished [A, C] and lane 0x81 [B, D]. The address includes the direction bit, so 0x01 and
// 0x81 get separate lanes.
void Port::SortIntoLanesLocked(RequestList& finished,
                               std::vector<std::pair<uint8_t, RequestList>>& lanes) {
    auto kept = finished.begin();
    for (auto& r : finished) {
        if (r->pipe == nullptr) {
            *kept++ = std::move(r);
            continue;
        }
        auto lane = std::find_if(lanes.begin(), lanes.end(), [&](const auto& entry) {
            return entry.first == r->pipe->address;
        });
        if (lane == lanes.end()) {
            lanes.emplace_back(r->pipe->address, RequestList());
            lane = lanes.end() - 1;
        }
        lane->second.push_back(std::move(r));
    }
    finished.erase(kept, finished.end());
}

// For each address, finds or starts a lane under m_lanesLock, appends the requests under the
// lane's own lock and then sets its event with no lock held.
void Port::HandToLanes(std::vector<std::pair<uint8_t, RequestList>>& lanes) {
    for (auto& [address, requests] : lanes) {
        CompletionLane* lane = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lanesLock);
            for (auto& existing : m_lanes) {
                if (existing->address == address) {
                    lane = existing.get();
                }
            }
            if (lane == nullptr) {
                auto created = std::make_unique<CompletionLane>();
                created->address = address;
                KeInitializeEvent(&created->work, SynchronizationEvent, FALSE);
                lane = created.get();
                lane->thread =
                    sched::StartThread([this, lane] { RunLane(*lane); }, false, "USB completions");
                // The unstarted lane is dropped at continue, and its requests complete here, with
                // m_lanesLock still held.
                if (lane->thread == nullptr) {
                    // No thread to be had: this endpoint completes in the frame DPC.
                    CompleteAll(requests);
                    continue;
                }
                m_lanes.push_back(std::move(created));
            }
        }
        {
            std::lock_guard<std::mutex> guard(lane->lock);
            for (auto& r : requests) {
                lane->queue.push_back(std::move(r));
            }
        }
        // A synchronization event wakes one waiter and resets itself. Several sets before the
        // thread runs collapse into one wake, which loses nothing because RunLane drains the whole
        // queue.
        KeSetEvent(&lane->work, IO_NO_INCREMENT, FALSE);
    }
}

// A lane's thread: completes what its endpoint finished, in order, at DISPATCH_LEVEL
// (CompleteAll), until it is stopped with nothing left.
void Port::RunLane(CompletionLane& lane) {
    RequestList batch;
    for (;;) {
        KeWaitForSingleObject(&lane.work, Executive, KernelMode, FALSE, nullptr);
        bool stop;
        {
            std::lock_guard<std::mutex> guard(lane.lock);
            // The queue and the stop flag are read under one hold of the lock, so a stop is never
            // seen without the requests queued before it.
            batch.swap(lane.queue);
            stop = lane.stop;
        }
        CompleteAll(batch);
        batch.clear();
        if (stop) {
            std::lock_guard<std::mutex> guard(lane.lock);
            if (lane.queue.empty()) {
                return;
            }
            // Requests that arrived after the swap are still to be completed, so the thread
            // signals itself and loops once more before exiting.
            KeSetEvent(&lane.work, IO_NO_INCREMENT, FALSE);
        }
    }
}

// Takes every lane out of m_lanes, then stops them one by one: each gets stop, a wake, a wait for
// its thread to end and a release of the thread object. The lanes are freed when the local vector
// goes.
void Port::StopLanes() {
    std::vector<std::unique_ptr<CompletionLane>> lanes;
    {
        std::lock_guard<std::mutex> guard(m_lanesLock);
        lanes.swap(m_lanes);
    }
    for (auto& lane : lanes) {
        {
            std::lock_guard<std::mutex> guard(lane->lock);
            lane->stop = true;
        }
        KeSetEvent(&lane->work, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(lane->thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(lane->thread);
    }
}

// Picks the earliest slot at which pending work is due. Control-family work and pollable transfers
// want the next slot. Isochronous work wants the slot of its next packet, or doneSlot once every
// packet has run, never earlier than now + 1. Example: firstSlot 100, step 8, nextPacket 3 gives
// 124; if now were 130, 131.
void Port::ArmNextLocked(int64_t now) {
    int64_t next = INT64_MAX;
    for (auto& r : m_requests) {
        if (r->done || r->held) {
            continue;
        }
        switch (r->work) {
        case Work::Control:
        case Work::SelectConfiguration:
        case Work::SelectInterface:
            next = std::min(next, now + 1);
            break;
        case Work::Transfer:
            if (r->pipe->pollWanted && !r->pipe->halted) {
                next = std::min(next, now + 1);
            }
            break;
        case Work::Isoch:
            next = std::min(next, std::max(now + 1, r->nextPacket < r->packets
                                                        ? r->firstSlot + r->nextPacket * r->step
                                                        : r->doneSlot));
            break;
        }
    }
    if (next != INT64_MAX) {
        ArmLocked(next);
    }
}

// An armed slot at or before the one asked for stands. Otherwise the delay is the slot's start in
// clock ticks minus the clock. Example: slot 50, SlotTicks 1250, Now 62000 gives a due of 500. A
// due of zero or less queues the kick DPC at once; a positive one sets the timer with a negative,
// and so relative, due time.
void Port::ArmLocked(int64_t slot) {
    if (m_armedSlot != -1 && m_armedSlot <= slot) {
        return;
    }
    m_armedSlot = slot;
    const int64_t due = slot * SlotTicks() - Clock::Now();
    if (due <= 0) {
        KeInsertQueueDpc(&m_kickDpc, nullptr, nullptr);
        return;
    }
    LARGE_INTEGER relative;
    relative.QuadPart = -due;
    KeSetTimer(&m_timer, relative, &m_timerDpc);
}

UsbReply Port::SendStandard(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index) {
    // The setup has a zero length and no data stage; a requestType of 0 is a standard
    // host-to-device request to the device.
    UsbSetup setup{requestType, request, value, index, 0};
    return m_model->Control(setup, {});
}

// A request of the control family: the device's answer becomes the URB's status
// and, for IN requests, its data (at most the length asked for).
void Port::ProcessControl(Request& r) {
    std::span<const uint8_t> out;
    // For OUT with data, the setup's length sets the span, and r.data keeps a copy of the bytes
    // sent.
    if (!r.setup.In() && r.length) {
        out = std::span<const uint8_t>(static_cast<const uint8_t*>(r.buffer), r.setup.length);
        r.data.assign(out.begin(), out.end());
    }
    UsbReply reply = m_model->Control(r.setup, out);
    auto& c = r.urb->UrbControlTransfer;
    switch (reply.handshake) {
    case UsbHandshake::Ack:
        if (r.setup.In()) {
            // At most the length asked for is copied. Example: the device returns 18 bytes; asked
            // 8, n is 8 and not short; asked 64, n is 18 and reported short.
            size_t n = std::min<size_t>(reply.data.size(), r.setup.length);
            if (n) {
                std::memcpy(r.buffer, reply.data.data(), n);
            }
            // TransferBufferLength is written only when the request came with a buffer length.
            if (r.length) {
                c.TransferBufferLength = ULONG(n);
            }
            r.data.assign(reply.data.begin(), reply.data.begin() + n);
            r.Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS,
                     Text(n < r.setup.length ? "%u bytes (short)" : "%u bytes", unsigned(n)));
        } else {
            r.Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS, "ok");
        }
        break;
    case UsbHandshake::Nak:
    case UsbHandshake::Hold:
        // A held request is skipped by FrameWork and by ArmNextLocked from now on.
        r.held = true;
        break;
    default:
        // Any other handshake fails the request with the status UsbdStatusOf maps it to and no
        // data.
        if (r.length) {
            c.TransferBufferLength = 0;
        }
        r.data.clear();
        r.Finish(UsbdStatusOf(reply.handshake), STATUS_UNSUCCESSFUL,
                 HandshakeName(reply.handshake));
        break;
    }
}

// Closes the pipes of one interface (or all, for -1): their held transfers finish
// as cancelled and the pipes wait in m_closedPipes until collected.
void Port::ClosePipesLocked(int interfaceNumber) {
    // Every pipe that matches has each of its unfinished requests finished as cancelled, not only
    // held ones. The pipe moves to m_closedPipes, so those requests still point at a live Pipe
    // until FrameWork clears the list. erase returns the next iterator, which keeps the walk
    // valid.
    for (auto it = m_pipes.begin(); it != m_pipes.end();) {
        Pipe* pipe = it->second.get();
        if (interfaceNumber >= 0 && pipe->interfaceNumber != interfaceNumber) {
            ++it;
            continue;
        }
        for (auto& r : m_requests) {
            if (!r->done && r->pipe == pipe) {
                r->Finish(USBD_STATUS_CANCELED, STATUS_CANCELLED, "pipe closed");
            }
        }
        m_closedPipes.push_back(std::move(it->second));
        it = m_pipes.erase(it);
    }
}

namespace {

// Fills an interface record from its descriptors and opens a pipe, with a new
// handle, for each of its endpoints.
void OpenInterface(PUSBD_INTERFACE_INFORMATION record, const InterfaceFound& found,
                   ULONG_PTR& nextHandle, std::map<ULONG_PTR, std::unique_ptr<Pipe>>& pipes) {
    const USB_INTERFACE_DESCRIPTOR* d = found.descriptor;
    record->Class = d->bInterfaceClass;
    record->SubClass = d->bInterfaceSubClass;
    record->Protocol = d->bInterfaceProtocol;
    record->Reserved = 0;
    // Handles step by 0x10 from the shared counter: the interface first, then one per pipe.
    // Example: from 0x40 with two endpoints, interface 0x50 and pipes 0x60 and 0x70.
    record->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(nextHandle += 0x10);
    record->NumberOfPipes = ULONG(found.endpoints.size());
    for (size_t e = 0; e < found.endpoints.size(); ++e) {
        const USB_ENDPOINT_DESCRIPTOR* ep = found.endpoints[e];
        auto pipe = std::make_unique<Pipe>();
        pipe->handle = nextHandle += 0x10;
        pipe->address = ep->bEndpointAddress;
        pipe->attributes = ep->bmAttributes;
        pipe->interval = ep->bInterval;
        pipe->interfaceNumber = d->bInterfaceNumber;
        pipe->wMaxPacketSize = ep->wMaxPacketSize;
        pipe->type = PipeTypeOf(ep->bmAttributes);
        USBD_PIPE_INFORMATION& info = record->Pipes[e];
        // The record's MaximumPacketSize keeps only the bits under
        // USB_ENDPOINT_MAX_PACKET_SIZE_MASK, while the pipe keeps the whole wMaxPacketSize.
        info.MaximumPacketSize = USHORT(ep->wMaxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK);
        info.EndpointAddress = ep->bEndpointAddress;
        info.Interval = ep->bInterval;
        info.PipeType = pipe->type;
        info.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe->handle);
        // A caller's MaximumTransferSize stands; only zero gets the default.
        if (info.MaximumTransferSize == 0) {
            info.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        }
        pipes[pipe->handle] = std::move(pipe);
    }
}

} // namespace

// URB_FUNCTION_SELECT_CONFIGURATION: checks the descriptor and the interface
// records against it, sends SET_CONFIGURATION (and SET_INTERFACE for alternate
// settings other than 0) and answers with fresh interface and pipe handles. The
// old configuration's held transfers finish first, as cancelled.
void Port::ProcessSelectConfiguration(Request& r) {
    auto& select = r.urb->UrbSelectConfiguration;
    PUSB_CONFIGURATION_DESCRIPTOR c = select.ConfigurationDescriptor;
    // A null descriptor unconfigures: all pipes close, SET_CONFIGURATION 0 goes out with its
    // answer ignored, the configuration state clears and the request succeeds.
    if (!c) {
        ClosePipesLocked(-1);
        SendStandard(0, USB_REQUEST_SET_CONFIGURATION, 0, 0);
        m_configuration.clear();
        m_configurationValue = 0;
        m_configurationHandle = 0;
        m_alternates.clear();
        r.Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS, "unconfigured");
        return;
    }
    // The header is checked before the walk, which then trusts wTotalLength as the extent of the
    // caller's bytes.
    if (c->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        c->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        c->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        r.Finish(USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER,
                 "bad configuration descriptor");
        return;
    }
    DescriptorWalk walk = ConfigurationWalk(c);
    // The records the request holds, each checked against its interface.
    struct Plan {
        PUSBD_INTERFACE_INFORMATION record;
        InterfaceFound found;
    };
    std::vector<Plan> plans;
    // Records are read from the URB's Interface field up to Hdr.Length, each advancing by its own
    // Length, and at most bNumInterfaces of them. Fewer records than interfaces are accepted.
    // Example: bNumInterfaces 2 but room for one record gives one plan.
    auto* p = reinterpret_cast<uint8_t*>(&select.Interface);
    auto* end = reinterpret_cast<uint8_t*>(r.urb) + select.Hdr.Length;
    while (plans.size() < c->bNumInterfaces && p + GET_USBD_INTERFACE_SIZE(0) <= end) {
        auto* record = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
        if (record->Length < GET_USBD_INTERFACE_SIZE(0) || p + record->Length > end) {
            r.Finish(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
                     "bad interface record length");
            return;
        }
        InterfaceFound found =
            FindInterface(walk, record->InterfaceNumber, record->AlternateSetting);
        if (!found.descriptor) {
            r.Finish(USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER,
                     Text("interface %u alternate %u not found", record->InterfaceNumber,
                          record->AlternateSetting));
            return;
        }
        // GET_USBD_INTERFACE_SIZE(n) is the size of a record with n pipe entries.
        if (record->Length < GET_USBD_INTERFACE_SIZE(found.endpoints.size())) {
            r.Finish(USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL,
                     Text("interface %u record too small for %u pipes", record->InterfaceNumber,
                          unsigned(found.endpoints.size())));
            return;
        }
        plans.push_back({record, std::move(found)});
        p += record->Length;
    }
    if (plans.empty()) {
        r.Finish(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, "no interface records");
        return;
    }
    // Every check comes before any state changes. From here on, a failure leaves the old
    // configuration closed.
    ClosePipesLocked(-1);
    m_alternates.clear();
    m_configuration.clear();
    m_configurationValue = 0;
    m_configurationHandle = 0;
    UsbReply answer = SendStandard(0, USB_REQUEST_SET_CONFIGURATION, c->bConfigurationValue, 0);
    if (answer.handshake != UsbHandshake::Ack) {
        r.Finish(USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL,
                 std::string("SET_CONFIGURATION: ") + HandshakeName(answer.handshake));
        return;
    }
    // A copy of wTotalLength bytes is kept so that SELECT_INTERFACE later walks this copy.
    m_configuration.assign(reinterpret_cast<const uint8_t*>(c),
                           reinterpret_cast<const uint8_t*>(c) + c->wTotalLength);
    m_configurationValue = c->bConfigurationValue;
    for (Plan& plan : plans) {
        const uint8_t number = plan.record->InterfaceNumber;
        const uint8_t alternate = plan.record->AlternateSetting;
        // Alternate 0 needs no request. A failing SET_INTERFACE leaves the interfaces before it
        // open but m_configurationHandle 0, so SELECT_INTERFACE refuses.
        if (alternate != 0) {
            answer =
                SendStandard(BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE, alternate, number);
            if (answer.handshake != UsbHandshake::Ack) {
                r.Finish(UsbdStatusOf(answer.handshake), STATUS_UNSUCCESSFUL,
                         std::string("SET_INTERFACE: ") + HandshakeName(answer.handshake));
                return;
            }
        }
        m_alternates[number] = alternate;
        OpenInterface(plan.record, plan.found, m_nextHandle, m_pipes);
    }
    // The configuration handle comes from the same counter after the pipe handles, so it differs
    // from all of them.
    m_configurationHandle = m_nextHandle += 0x10;
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(m_configurationHandle);
    r.Finish(
        USBD_STATUS_SUCCESS, STATUS_SUCCESS,
        Text("configuration %u, %u interfaces", c->bConfigurationValue, unsigned(plans.size())));
}

// URB_FUNCTION_SELECT_INTERFACE: the interface's held transfers finish as
// cancelled, SET_INTERFACE goes to the device and the record gets fresh pipe handles.
void Port::ProcessSelectInterface(Request& r) {
    auto& select = r.urb->UrbSelectInterface;
    PUSBD_INTERFACE_INFORMATION record = &select.Interface;
    // Room counts the bytes from the record to the end of the URB; the record's Length must fit in
    // it.
    const size_t room = select.Hdr.Length - offsetof(_URB_SELECT_INTERFACE, Interface);
    // Zero means unconfigured, so no handle matches it.
    if (!m_configurationHandle ||
        reinterpret_cast<ULONG_PTR>(select.ConfigurationHandle) != m_configurationHandle) {
        r.Finish(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
                 "not the current configuration handle");
        return;
    }
    if (record->Length < GET_USBD_INTERFACE_SIZE(0) || record->Length > room) {
        r.Finish(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER,
                 "bad interface record length");
        return;
    }
    DescriptorWalk walk(m_configuration.data(), m_configuration.size());
    InterfaceFound found = FindInterface(walk, record->InterfaceNumber, record->AlternateSetting);
    if (!found.descriptor) {
        r.Finish(USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER, "interface not found");
        return;
    }
    if (record->Length < GET_USBD_INTERFACE_SIZE(found.endpoints.size())) {
        r.Finish(USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL,
                 "interface record too small for its pipes");
        return;
    }
    // The pipes close before SET_INTERFACE, so a refusal leaves the interface with no pipes and
    // its recorded alternate unchanged.
    ClosePipesLocked(record->InterfaceNumber);
    UsbReply answer = SendStandard(BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,
                                   record->AlternateSetting, record->InterfaceNumber);
    if (answer.handshake != UsbHandshake::Ack) {
        r.Finish(UsbdStatusOf(answer.handshake), STATUS_UNSUCCESSFUL,
                 std::string("SET_INTERFACE: ") + HandshakeName(answer.handshake));
        return;
    }
    m_alternates[record->InterfaceNumber] = record->AlternateSetting;
    OpenInterface(record, found, m_nextHandle, m_pipes);
    r.Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS,
             Text("interface %u alternate %u, %u pipes", record->InterfaceNumber,
                  record->AlternateSetting, unsigned(found.endpoints.size())));
}

// The packets of an isochronous transfer whose (micro)frames have come: OUT bytes
// are read from the buffer and handed to the device, IN bytes written into it.
// The transfer finishes once the frame of its last packet is over.
void Port::ProcessIsoch(Request& r, int64_t now) {
    auto& iso = r.urb->UrbIsochronousTransfer;
    auto* bytes = static_cast<uint8_t*>(r.buffer);
    while (r.nextPacket < r.packets) {
        // Packet k is due at firstSlot + k * step. All packets due by now run in this call, so a
        // late frame catches up.
        const int64_t slot = r.firstSlot + int64_t(r.nextPacket) * r.step;
        if (slot > now) {
            break;
        }
        const ULONG k = r.nextPacket++;
        USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[k];
        const ULONG begin = packet.Offset;
        // A packet's size runs to the next packet's offset, and the last one's to the transfer
        // length. Example: length 300, offsets 0, 100, 200 give 100 bytes each.
        const ULONG end = k + 1 < r.packets ? iso.IsoPacket[k + 1].Offset : r.length;
        const size_t room = end - begin;
        if (r.pipe->In()) {
            // One reused vector holds each IN packet's bytes.
            std::vector<uint8_t>& data = m_isoInData;
            data.clear();
            UsbHandshake h = m_model->IsoInInto(r.pipe->address, TimeOfSlot(slot), room, data);
            if (h == UsbHandshake::Ack) {
                size_t n = std::min(data.size(), room);
                if (n) {
                    std::memcpy(bytes + begin, data.data(), n);
                }
                packet.Length = ULONG(n);
                // Extra bytes from the device are cut to the packet's room and marked
                // DATA_OVERRUN, an error status, so ErrorCount counts that packet.
                packet.Status = data.size() > room ? USBD_STATUS_DATA_OVERRUN : USBD_STATUS_SUCCESS;
            } else {
                packet.Length = 0;
                packet.Status = UsbdStatusOf(h);
            }
        } else {
            UsbHandshake h =
                m_model->IsoOut(r.pipe->address, TimeOfSlot(slot),
                                std::span<const uint8_t>(room ? bytes + begin : nullptr, room));
            packet.Status = UsbdStatusOf(h);
        }
        if (!USBD_SUCCESS(packet.Status)) {
            ++iso.ErrorCount;
        }
    }
    // The transfer finishes only once every packet has run and now has reached doneSlot.
    if (r.nextPacket < r.packets || now < r.doneSlot) {
        return;
    }
    ULONG total = 0;
    // IN totals the lengths received; OUT totals the packet sizes, whatever each packet's status
    // was.
    for (ULONG k = 0; k < r.packets; ++k) {
        total += r.pipe->In() ? iso.IsoPacket[k].Length
                              : (k + 1 < r.packets ? iso.IsoPacket[k + 1].Offset : r.length) -
                                    iso.IsoPacket[k].Offset;
    }
    if (r.pipe->In()) {
        iso.TransferBufferLength = total;
    }
    // Words for the traffic log; an unlogged transfer (log 0) needs none.
    std::string text =
        r.log ? Text("%u packets, %u errors, %u bytes", r.packets, iso.ErrorCount, total) : "";
    // The request fails only when every packet failed; any success makes it succeed.
    if (iso.ErrorCount == r.packets) {
        r.Finish(USBD_STATUS_ISOCH_REQUEST_FAILED, STATUS_UNSUCCESSFUL, text);
    } else {
        r.Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS, text);
    }
}

// Interrupt and bulk transfers held on a pipe, oldest first, while the device has
// data (IN) or takes it (OUT). A halting answer stops the pipe until it is reset.
void Port::PollPipe(Pipe& pipe) {
    // Walks the pipe's transfers in queue order. Each acked one finishes, and the walk goes on to
    // the next. Nak or Hold stops the walk and leaves the rest queued. Any other answer halts the
    // pipe and fails only that request; later ones wait until halted is cleared. IN asks for
    // r->length bytes; OUT sends the whole buffer.
    for (auto& r : m_requests) {
        if (r->done || r->pipe != &pipe || r->work != Work::Transfer) {
            continue;
        }
        auto& t = r->urb->UrbBulkOrInterruptTransfer;
        UsbHandshake h;
        if (pipe.In()) {
            UsbReply reply = m_model->InterruptIn(pipe.address, r->length);
            h = reply.handshake;
            if (h == UsbHandshake::Ack) {
                size_t n = std::min<size_t>(reply.data.size(), r->length);
                if (n) {
                    std::memcpy(r->buffer, reply.data.data(), n);
                }
                t.TransferBufferLength = ULONG(n);
                r->data.assign(reply.data.begin(), reply.data.begin() + n);
                r->Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS, Text("%u bytes", unsigned(n)));
                continue;
            }
        } else {
            std::span<const uint8_t> out(static_cast<const uint8_t*>(r->buffer), r->length);
            h = m_model->InterruptOut(pipe.address, out);
            if (h == UsbHandshake::Ack) {
                r->data.assign(out.begin(), out.end());
                r->Finish(USBD_STATUS_SUCCESS, STATUS_SUCCESS, "ok");
                continue;
            }
        }
        if (h == UsbHandshake::Nak || h == UsbHandshake::Hold) {
            return;
        }
        // The reported length is zeroed for both directions on a halt.
        t.TransferBufferLength = 0;
        pipe.halted = true;
        r->Finish(UsbdStatusOf(h), STATUS_UNSUCCESSFUL, HandshakeName(h));
        return;
    }
}

} // namespace host::usb
