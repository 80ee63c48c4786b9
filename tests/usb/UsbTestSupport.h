// What the host USB stack's tests share: a scripted device model (a small
// headset: an audio-control interface with an interrupt endpoint and two
// streaming interfaces), requests sent straight to the device's PDO with their
// completion observed, and a fixture that plugs the device into a bus.
#pragma once
#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "usb/host/UsbBus.h"

#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace usbtest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStatusEndpoint = 0x83;  // interrupt IN, 2-byte packets
constexpr uint8_t kRenderEndpoint = 0x01;  // isochronous OUT, interface 1 alternate 1
constexpr uint8_t kCaptureEndpoint = 0x82; // isochronous IN, interface 2 alternate 1

// Builds a string descriptor: a length byte, the type byte, then each UTF-16 code unit low byte
// first. For example, u"Maker" has 5 units and gives a 12-byte descriptor with length byte 12.
inline Bytes MakeString(const std::u16string& text) {
    Bytes bytes{uint8_t(2 + 2 * text.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    return bytes;
}

// A device whose answers the test scripts. Its methods run under the bus's lock;
// the test's own calls take the model's lock.
class ScriptedDevice : public host::UsbDeviceModel {
public:
    // One isochronous OUT packet the device received: its endpoint, the frame time and a copy of
    // its bytes.
    struct IsoOutPacket {
        uint8_t endpoint;
        host::UsbFrameTime when;
        Bytes bytes;
    };

    // The headset at full speed, or with high-speed endpoints (render 3 x 1024 bytes
    // per microframe).
    static std::shared_ptr<ScriptedDevice> Headset(bool highSpeed = false) {
        auto d = std::make_shared<ScriptedDevice>();
        // Speed is the only field the high-speed flag sets, apart from the render endpoint bytes
        // patched below.
        d->speed = highSpeed ? host::UsbSpeed::High : host::UsbSpeed::Full;
        d->device = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0x34,
                     0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 0,  1};
        d->configuration = {9,    2,    75,
                            0,    3,    1,
                            0,    0x80, 50, // configuration: 3 interfaces
                            9,    4,    0,
                            0,    1,    1,
                            1,    0,    0, // audio control
                            7,    5,    kStatusEndpoint,
                            3,    2,    0,
                            32, // interrupt IN, 2 bytes
                            9,    4,    1,
                            0,    0,    1,
                            2,    0,    0, // render, alternate 0
                            9,    4,    1,
                            1,    1,    1,
                            2,    0,    0, // render, alternate 1
                            7,    5,    kRenderEndpoint,
                            0x09, 0xC0, 0x00,
                            1, // isochronous OUT adaptive, 192
                            9,    4,    2,
                            0,    0,    1,
                            2,    0,    0, // capture, alternate 0
                            9,    4,    2,
                            1,    1,    1,
                            2,    0,    0, // capture, alternate 1
                            7,    5,    kCaptureEndpoint,
                            0x05, 0x60, 0x00,
                            1}; // isochronous IN async, 96
        if (highSpeed) {
            // 1024 bytes and two extra transactions per microframe on the render endpoint.
            d->configuration[47] = 0x00;
            d->configuration[48] = 0x14;
        }
        // The language list is stored under language 0, because StringDescriptor looks index 0 up
        // with language 0 whatever language was asked for.
        d->strings[{0, 0}] = {4, 3, 0x09, 0x04};
        d->strings[{1, 0x0409}] = MakeString(u"Maker");
        d->strings[{2, 0x0409}] = MakeString(u"Headset");
        d->strings[{0x50, 0x0409}] = MakeString(u"OVK930B-01");
        return d;
    }

    host::UsbSpeed Speed() const override { return speed; }
    std::vector<uint8_t> DeviceDescriptor() const override { return device; }
    std::vector<uint8_t> ConfigurationDescriptor(uint8_t index) const override {
        // Only configuration index 0 exists. Any other index gets an empty descriptor.
        return index == 0 ? configuration : Bytes{};
    }
    std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index,
                                                         uint16_t language) const override {
        // Index 0 ignores the requested language. Every other index must match both index and
        // language, or the result is nullopt.
        auto it = strings.find({index, index == 0 ? uint16_t(0) : language});
        if (it == strings.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    // Every control request is logged, under the model's lock, before any scripted answer is
    // tried. ControlsSeen therefore counts held and default requests alike. If controlAnswer
    // returns nothing, the base model's reply is used.
    host::UsbReply Control(const host::UsbSetup& setup, std::span<const uint8_t> out) override {
        std::lock_guard<std::mutex> guard(lock);
        controls.push_back({setup, Bytes(out.begin(), out.end())});
        if (controlAnswer) {
            if (std::optional<host::UsbReply> reply = controlAnswer(setup, out)) {
                return *reply;
            }
        }
        return UsbDeviceModel::Control(setup, out);
    }
    host::UsbReply ClassOrVendorRequest(const host::UsbSetup& setup,
                                        std::span<const uint8_t>) override {
        // By default: 0x81 (GET_CUR) answers two bytes, OUT requests are taken.
        if (setup.In()) {
            return host::UsbReply::Ack({0x34, 0x12});
        }
        return host::UsbReply::Ack();
    }
    void PortReset() override { ++resets; }
    // The link stays valid from Attached until Detached, and PushInterrupt depends on it.
    void Attached(host::UsbDeviceLink* l) override {
        link = l;
        ++attaches;
    }
    void Detached() override {
        link = nullptr;
        ++detaches;
    }

    // Every packet is logged. Frames listed in failFrames are answered with a CRC error, and all
    // others are acknowledged.
    host::UsbHandshake IsoOut(uint8_t endpoint, host::UsbFrameTime when,
                              std::span<const uint8_t> bytes) override {
        std::lock_guard<std::mutex> guard(lock);
        isoOut.push_back({endpoint, when, Bytes(bytes.begin(), bytes.end())});
        return failFrames.count(when.frame) ? host::UsbHandshake::CrcError
                                            : host::UsbHandshake::Ack;
    }
    host::UsbReply IsoIn(uint8_t endpoint, host::UsbFrameTime when, size_t maxLength) override {
        std::lock_guard<std::mutex> guard(lock);
        UNREFERENCED_PARAMETER(endpoint);
        isoInTimes.push_back(when);
        if (failFrames.count(when.frame)) {
            return host::UsbReply::With(host::UsbHandshake::CrcError);
        }
        // The packet size is isoInLength, capped at the room given plus any overrun. With the
        // defaults, 96 bytes and 96 of room give 96. An overrun of 4 with 64 bytes of room gives
        // 68. Each byte is the frame number plus its offset, truncated to 8 bits.
        size_t n = std::min(isoInLength, maxLength + isoInOverrun);
        Bytes bytes(n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = uint8_t(when.frame + i);
        }
        return host::UsbReply::Ack(std::move(bytes));
    }
    // Answers NAK for any other endpoint or when nothing is queued. Otherwise it hands out the
    // queued replies oldest first, one per poll.
    host::UsbReply InterruptIn(uint8_t endpoint, size_t maxLength) override {
        std::lock_guard<std::mutex> guard(lock);
        UNREFERENCED_PARAMETER(maxLength);
        ++interruptPolls;
        if (endpoint != kStatusEndpoint || interruptData.empty()) {
            return host::UsbReply::Nak();
        }
        host::UsbReply reply = interruptData.front();
        interruptData.pop_front();
        return reply;
    }

    // The device has a status message (or a failure) for the interrupt endpoint.
    void PushInterrupt(host::UsbReply reply) {
        {
            // The queue is filled under the model's lock, which is released before the bus is
            // told, because InterruptIn takes the same lock. The device must be attached, since
            // `link` is dereferenced.
            std::lock_guard<std::mutex> guard(lock);
            interruptData.push_back(std::move(reply));
        }
        link->DataReady(kStatusEndpoint);
    }
    // Control requests the device saw that match `request` (and, unless 0xFF, `requestType`).
    size_t ControlsSeen(uint8_t request, uint8_t requestType = 0xFF) {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (auto& [setup, data] : controls) {
            // The comparison adds 0 or 1 per logged request. A requestType of 0xFF matches every
            // type.
            n += setup.request == request &&
                 (requestType == 0xFF || setup.requestType == requestType);
        }
        return n;
    }

    host::UsbSpeed speed = host::UsbSpeed::Full;
    Bytes device;
    Bytes configuration;
    std::map<std::pair<uint8_t, uint16_t>, Bytes> strings;
    // A scripted answer for a control request, or nothing for the default one.
    std::function<std::optional<host::UsbReply>(const host::UsbSetup&, std::span<const uint8_t>)>
        controlAnswer;

    // Guards controls, isoOut, isoInTimes and interruptData, which the bus's calls and the test's
    // calls both touch.
    std::mutex lock;
    std::vector<std::pair<host::UsbSetup, Bytes>> controls;
    std::vector<IsoOutPacket> isoOut;
    std::vector<host::UsbFrameTime> isoInTimes;
    size_t isoInLength = 96; // bytes each IN packet carries (capped at the room given)
    size_t isoInOverrun = 0; // bytes an IN packet sends beyond the room given
    // Frame numbers whose isochronous packets, in either direction, get a CRC error.
    std::set<uint32_t> failFrames;
    std::deque<host::UsbReply> interruptData;
    int interruptPolls = 0;
    int resets = 0;
    int attaches = 0;
    int detaches = 0;
    host::UsbDeviceLink* link = nullptr;
};

// A request sent straight to a PDO, and what its completion looked like.
class Call {
public:
    // The IRP is freed only after it has completed. Completed returns
    // STATUS_MORE_PROCESSING_REQUIRED, so the Call, not the I/O manager, owns it from then on.
    ~Call() {
        if (m_irp) {
            EXPECT_TRUE(m_completed.load()) << "a request was still held when its test ended";
            if (m_completed.load()) {
                IoFreeIrp(m_irp);
            }
        }
    }

    // Internal device control `code` with Argument1 (and, for the idle request, the
    // callback record as Type3InputBuffer).
    static std::unique_ptr<Call> Send(PDEVICE_OBJECT pdo, ULONG code, PVOID argument1,
                                      PVOID type3 = nullptr, ULONG inputLength = 0) {
        auto call = std::unique_ptr<Call>(new Call);
        KeInitializeEvent(&call->m_done, NotificationEvent, FALSE);
        // The IRP has as many stack locations as the PDO's stack. Its next location becomes the
        // PDO's current one when IoCallDriver passes it down.
        call->m_irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(call->m_irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.Others.Argument1 = argument1;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        if (type3) {
            next->Parameters.DeviceIoControl.Type3InputBuffer = type3;
            next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        }
        // The three TRUE flags make Completed run on success, on error and on cancel, so every
        // outcome is recorded.
        IoSetCompletionRoutine(call->m_irp, Completed, call.get(), TRUE, TRUE, TRUE);
        // m_submitting is true only while IoCallDriver runs. Completed copies it to tell a
        // completion inside the call apart from a later one.
        call->m_submitting = true;
        call->m_returned = IoCallDriver(pdo, call->m_irp);
        call->m_submitting = false;
        return call;
    }
    static std::unique_ptr<Call> Urb(PDEVICE_OBJECT pdo, PURB urb) {
        return Send(pdo, IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
    }

    // Blocks (virtual time moves) until the request completes; its status.
    NTSTATUS Wait() {
        // Waits on a notification event, which stays signalled, so Wait can be called again after
        // completion.
        KeWaitForSingleObject(&m_done, Executive, KernelMode, FALSE, nullptr);
        return m_status;
    }
    bool Done() const { return m_completed.load(); }
    // Reports whether IoCancelIrp found a cancel routine to call. The result arrives later through
    // Completed.
    bool Cancel() { return IoCancelIrp(m_irp) != FALSE; }

    NTSTATUS Returned() const { return m_returned; }
    NTSTATUS Status() const { return m_status; }
    KIRQL Irql() const { return m_irql; }
    bool CompletedInsideTheCall() const { return m_inside; }
    int64_t CompletedAt() const { return m_completedAt; }
    int Order() const { return m_order; }
    PIRP Irp() const { return m_irp; }

private:
    Call() = default;

    static NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        // One counter shared by every Call, so Order values from different requests can be
        // compared to see which completed first.
        static std::atomic<int> order{0};
        auto* call = static_cast<Call*>(context);
        call->m_status = irp->IoStatus.Status;
        call->m_irql = KeGetCurrentIrql();
        call->m_inside = call->m_submitting;
        call->m_completedAt = host::Clock::Now();
        call->m_order = ++order;
        call->m_completed.store(true);
        KeSetEvent(&call->m_done, IO_NO_INCREMENT, FALSE);
        // Stops the I/O manager's completion here, leaving the IRP for the destructor to free.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PIRP m_irp = nullptr;
    KEVENT m_done;
    std::atomic<bool> m_completed{false};
    bool m_submitting = false;
    bool m_inside = false;
    NTSTATUS m_returned = STATUS_PENDING;
    NTSTATUS m_status = STATUS_PENDING;
    KIRQL m_irql = 0xFF;
    int64_t m_completedAt = 0;
    int m_order = 0;
};

// An 8-byte aligned, zeroed URB of `size` bytes.
class UrbBuffer {
public:
    // Rounds the size up to whole 8-byte words, and uint64_t storage gives the 8-byte alignment.
    // For example, 10 bytes become 2 words, 16 bytes in all, zeroed.
    explicit UrbBuffer(size_t size = sizeof(URB)) : m_words((size + 7) / 8, 0), m_size(size) {}
    PURB get() { return reinterpret_cast<PURB>(m_words.data()); }
    PURB operator->() { return get(); }
    size_t size() const { return m_size; }

private:
    std::vector<uint64_t> m_words;
    size_t m_size;
};

class UsbBusTest : public testing::Test {
protected:
    // Each test starts with a full-speed headset plugged into the first port.
    void SetUp() override { Plug(ScriptedDevice::Headset()); }

    // Plugging asserts that a port and its PDO came back. ASSERT in a void method returns only
    // from this method, and gtest then stops the test.
    void Plug(std::shared_ptr<ScriptedDevice> model) {
        device = std::move(model);
        port = bus->Plug(device);
        ASSERT_NE(port, nullptr);
        ASSERT_NE(port->Pdo(), nullptr);
    }
    PDEVICE_OBJECT Pdo() { return port->Pdo(); }

    NTSTATUS Submit(PURB urb) { return Call::Urb(Pdo(), urb)->Wait(); }

    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, Bytes* out, ULONG length,
                           USBD_STATUS* usbd = nullptr) {
        UrbBuffer urb;
        // Pre-filled with 0xEE so bytes the stack did not write stay visible.
        out->assign(length, 0xEE);
        UsbBuildGetDescriptorRequest(urb.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type,
                                     index, language, out->data(), nullptr, length, nullptr);
        NTSTATUS status = Submit(urb.get());
        // Shrunk (or kept) to the length the stack reports it transferred. For example, 18 asked
        // and 18 returned keeps 18 bytes.
        out->resize(urb->UrbControlDescriptorRequest.TransferBufferLength);
        if (usbd) {
            *usbd = urb->UrbHeader.Status;
        }
        return status;
    }

    // Selects the configuration with every interface at alternate setting 0.
    NTSTATUS SelectConfiguration() {
        auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device->configuration.data());
        // Three interfaces plus one zeroed entry. USBD_CreateConfigurationRequestEx stops at the
        // first entry with a null InterfaceDescriptor.
        USBD_INTERFACE_LIST_ENTRY list[4] = {};
        for (int i = 0; i < 3; ++i) {
            list[i].InterfaceDescriptor =
                USBD_ParseConfigurationDescriptorEx(c, c, i, 0, -1, -1, -1);
        }
        PURB urb = USBD_CreateConfigurationRequestEx(c, list);
        NTSTATUS status = Submit(urb);
        // Kept for SelectAlternate, which cannot select an interface without it.
        configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (int i = 0; i < 3 && list[i].Interface; ++i) {
            // Records each pipe handle by endpoint address. A later selection of the same endpoint
            // overwrites its entry.
            for (ULONG p = 0; p < list[i].Interface->NumberOfPipes; ++p) {
                pipes[list[i].Interface->Pipes[p].EndpointAddress] =
                    list[i].Interface->Pipes[p].PipeHandle;
            }
        }
        // list[i].Interface points into the URB, so the pipe handles are copied out before the URB
        // is freed.
        ExFreePool(urb);
        return status;
    }

    // Selects an alternate setting with one endpoint; the pipe's information.
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternate,
                             USBD_PIPE_INFORMATION* pipe = nullptr) {
        // Sized for exactly one pipe, so only alternates with a single endpoint fit.
        UrbBuffer urb(GET_SELECT_INTERFACE_REQUEST_SIZE(1));
        UsbBuildSelectInterfaceRequest(urb.get(), urb.size(), configurationHandle, interfaceNumber,
                                       alternate);
        NTSTATUS status = Submit(urb.get());
        const USBD_INTERFACE_INFORMATION& info = urb->UrbSelectInterface.Interface;
        // The pipe is recorded only on success with exactly one pipe, so a failed or pipeless
        // selection leaves the map unchanged.
        if (NT_SUCCESS(status) && info.NumberOfPipes == 1) {
            pipes[info.Pipes[0].EndpointAddress] = info.Pipes[0].PipeHandle;
            if (pipe) {
                *pipe = info.Pipes[0];
            }
        }
        return status;
    }

    host::PnpManager pnp;
    // Declared after pnp, so pnp is constructed first and the bus, which is given it, is destroyed
    // before it.
    std::unique_ptr<host::UsbBus> bus = std::make_unique<host::UsbBus>(pnp);
    std::shared_ptr<ScriptedDevice> device;
    host::UsbPort* port = nullptr;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    // Maps endpoint address to pipe handle, filled by SelectConfiguration and SelectAlternate and
    // read by the tests' transfers.
    std::map<uint8_t, USBD_PIPE_HANDLE> pipes;
};

} // namespace usbtest
