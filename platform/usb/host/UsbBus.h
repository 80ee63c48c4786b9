// The host USB bus as tests, the bench and the tool drive it: plug a device model
// into a port (a new device node of the PnP manager), unplug it, set what the port
// reports, declare the device idle, read the traffic log. Host-only.
//
// Below each plugged device's PDO the bus answers IRP_MJ_INTERNAL_DEVICE_CONTROL
// as the platform's USB stack does: every URB of usb.h, the port requests, the
// selective-suspend idle notification, and IRP_MN_QUERY_INTERFACE for the USBDI
// bus interface. Transfers to the device are scheduled on the clock's 1 ms frames
// (125 us microframes at high speed) and complete at DISPATCH_LEVEL from the bus's
// frame DPC, never inside the submitting call.
#pragma once
#include "usb/host/UsbDeviceModel.h"

#include <usb.h>
#include <wdm.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace host {

class PnpManager;
class DeviceNode;
class UsbBus;

namespace usb {
class Port;
class PdoHandler;
} // namespace usb

// ---------------------------------------------------------------- traffic log

// One request that reached a device's PDO, with its answer once it completed.
struct UsbTrafficEntry {
    uint64_t sequence = 0; // 1, 2, ... in submission order, per bus
    int port = 0;
    int64_t submitted = 0;     // clock ticks (100 ns)
    int64_t completed = 0;     // 0 while pending
    uint32_t frame = 0;        // bus frame number at submission
    ULONG ioctl = 0;           // the internal device-control code
    USHORT function = 0xFFFF;  // URB function, 0xFFFF for requests that carry no URB
    std::string request;       // "GET_DESCRIPTOR_FROM_DEVICE type 1 index 0 lang 0x0000 length 18"
    std::vector<uint8_t> data; // OUT data stage, or the IN bytes returned (not isochronous)
    bool pending = true;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING; // the URB's status (0 for no URB)
    NTSTATUS status = STATUS_PENDING;             // the IRP's status
    std::string answer;                           // "18 bytes", "stall", "cancelled", ...
    // A control transfer's setup packet as the device saw it; none for other requests.
    std::optional<UsbSetup> setup;

    // One line: "#12 port 1 frame 40 GET_DESCRIPTOR_FROM_DEVICE ... -> 18 bytes
    // [0x00000000/0x00000000]".
    std::string ToString() const;
};

class UsbTrafficLog {
public:
    std::vector<UsbTrafficEntry> Entries() const;
    std::vector<UsbTrafficEntry>
    Find(const std::function<bool(const UsbTrafficEntry&)>& match) const;
    // Entries for one URB function, or for one IOCTL (function 0xFFFF).
    std::vector<UsbTrafficEntry> ForFunction(USHORT function) const;
    std::vector<UsbTrafficEntry> ForIoctl(ULONG ioctl) const;
    size_t Size() const;
    void Clear();
    // Every entry, one line each.
    std::string Text() const;
    void Print(FILE* out) const;
    // Isochronous transfers are logged too unless turned off (long streams).
    void SetLogIsochronous(bool on) { m_logIso = on; }

    // For the bus: records a request and later its answer.
    uint64_t Begin(UsbTrafficEntry entry);
    void AppendRequest(uint64_t sequence, const std::string& detail);
    void SetSetup(uint64_t sequence, const UsbSetup& setup);
    void End(uint64_t sequence, USBD_STATUS usbd, NTSTATUS status, std::string answer,
             std::vector<uint8_t> data = {});
    bool LogIsochronous() const { return m_logIso; }

private:
    mutable std::mutex m_lock;
    std::vector<UsbTrafficEntry> m_entries;
    uint64_t m_next = 1;
    std::atomic<bool> m_logIso{true};
};

// ---------------------------------------------------------------- ports

// Takes a port's isochronous transfers in the bus's stead (UsbPort::DivertIsochronous),
// so that a benchmark can time the driver's own transfer path with the frame schedule,
// the timers and the device model out of it.
class UsbIsochronousTaker {
public:
    virtual ~UsbIsochronousTaker() = default;
    // An isochronous URB's IRP, already marked pending: the taker owns it until it
    // completes it with IoCompleteRequest at DISPATCH_LEVEL, the IRP's, the URB's and the
    // packets' statuses set (as the bus would: never inside this call for a success).
    // Runs on the submitter's thread at its IRQL (up to DISPATCH_LEVEL), no bus lock held.
    virtual void Take(PIRP irp, PURB urb) = 0;
};

// A port of the bus with the model plugged into it. It outlives the device node:
// a port cycle gives the device a new node on the same port; an unplug leaves the
// port empty. Methods may be called from any thread.
class UsbPort {
public:
    virtual ~UsbPort() = default;

    virtual int Number() const = 0;
    virtual UsbDeviceModel& Model() const = 0;
    // The device's current node and PDO; null while unplugged or between the two
    // halves of a port cycle.
    virtual DeviceNode* Node() const = 0;
    virtual PDEVICE_OBJECT Pdo() const = 0;
    virtual bool Plugged() const = 0;

    // What IOCTL_INTERNAL_USB_GET_PORT_STATUS answers (Enabled after a plug or a
    // reset). It does not stop transfers: unplug the device for that.
    virtual void SetPortState(UsbPortState state) = 0;
    virtual UsbPortState PortState() const = 0;

    // Selective suspend. With automatic idle (the default) the bus calls the idle
    // callback on a worker thread as soon as an idle notification arrives; without
    // it, DeclareIdle does (also on a worker: let the clock run). DeclareIdle is
    // false when no idle notification is pending or its callback was already called.
    virtual void SetAutoIdle(bool on) = 0;
    virtual bool DeclareIdle() = 0;
    virtual bool IdleRequestPending() const = 0;
    // The idle callback returned and the idle notification is still pending.
    virtual bool Suspended() const = 0;
    virtual int IdleCallbacks() const = 0;
    // Transfers that reached the device while it was suspended.
    virtual int RequestsWhileSuspended() const = 0;

    virtual int Resets() const = 0;
    virtual int Cycles() const = 0;
    // InterfaceReference calls minus InterfaceDereference calls on the bus
    // interfaces handed out (each hand-out takes one reference).
    virtual int BusInterfaceReferences() const = 0;
    virtual int BusInterfacesHandedOut() const = 0;
    // Requests the bus holds for this device (transfers, held control requests, the
    // idle notification).
    virtual size_t PendingRequests() const = 0;
    // The device's configuration value (0: unconfigured) and an interface's
    // alternate setting as the bus last set them.
    virtual uint8_t Configuration() const = 0;
    virtual uint8_t AlternateSetting(uint8_t interfaceNumber) const = 0;
    // The device power state the PDO last received.
    virtual DEVICE_POWER_STATE DevicePower() const = 0;
    // From now on isochronous transfers that reach the device go to `taker` (null: to the
    // frame schedule again), unlogged; the device model sees none of them. Transfers the
    // bus already holds stay with it. The taker must outlive its use: divert back to null
    // and complete what it holds before it goes or the device is unplugged.
    virtual void DivertIsochronous(UsbIsochronousTaker* taker) = 0;
};

// ---------------------------------------------------------------- the bus

struct UsbPlugOptions {
    // The function driver for the device's node (AddDevice, then start). Null: the
    // node gets no driver and requests go straight to its PDO.
    PDRIVER_OBJECT driver = nullptr;
    bool start = true;
    // Runs once the node exists, before AddDevice, at every plug of the port (also
    // after a port cycle): fill the node's "Device Parameters" key here.
    std::function<void(DeviceNode&)> prepare;
};

class UsbBus {
public:
    explicit UsbBus(PnpManager& pnp);
    // Unplugs every device still plugged.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs the model into a new port (numbered 1, 2, ... per bus): a device node
    // "USB\VID_vvvv&PID_pppp\<port>" with the hardware IDs ("...&REV_rrrr" first)
    // and compatible IDs ("USB\Class_cc&SubClass_ss&Prot_pp", ...) that the device's
    // descriptors give. With a driver, calls its AddDevice and starts the node; a
    // port cycle later does the same for the new node. PASSIVE_LEVEL. `status`
    // receives the AddDevice or start status; the port is returned even when they
    // failed (it is then unplugged).
    UsbPort* Plug(std::shared_ptr<UsbDeviceModel> model, const UsbPlugOptions& options = {},
                  NTSTATUS* status = nullptr);
    UsbPort* Plug(std::shared_ptr<UsbDeviceModel> model, PDRIVER_OBJECT driver,
                  NTSTATUS* status = nullptr);
    // The instance path the next Plug of this model gives its node.
    std::string NextInstanceId(const UsbDeviceModel& model) const;
    // The device leaves the bus: every request it holds completes with
    // USBD_STATUS_DEVICE_GONE / STATUS_DEVICE_NOT_CONNECTED, later ones fail the same
    // way, then the PnP manager surprise-removes and removes the node. PASSIVE_LEVEL.
    void Unplug(UsbPort* port);

    // The frame counter of the bus: 1 ms frames of the host clock plus an offset
    // (to test the 32-bit wrap).
    uint32_t CurrentFrame() const;
    void SetFrameOffset(uint32_t offset);
    uint32_t FrameOffset() const { return m_frameOffset.load(); }

    UsbTrafficLog& Log() { return m_log; }
    std::vector<UsbPort*> Ports() const;
    PnpManager& Pnp() { return m_pnp; }

    // For the ports: PnP work they ask for, run on a host worker thread (a port
    // cycle removes the old node and plugs a new one; a device may unplug itself).
    void QueueCycle(usb::Port* port);
    void QueueUnplug(usb::Port* port);
    // Runs `work` on a host worker thread at PASSIVE_LEVEL; the destructor waits for it.
    void QueueWork(std::function<void()> work);

private:
    void PlugNode(usb::Port* port, NTSTATUS* status);
    void ReplugAfterCycle(usb::Port* port);
    void ReplugAfterRemoval(usb::Port* port);
    void WaitForWork();

    // What a removal may call after the bus is gone (the last file of a node can close
    // later): the bus while it lives.
    struct Anchor {
        explicit Anchor(UsbBus* b) : bus(b) {}
        std::mutex lock;
        UsbBus* bus;
    };

    PnpManager& m_pnp;
    UsbTrafficLog m_log;
    std::atomic<uint32_t> m_frameOffset{0};
    mutable std::mutex m_portsLock;
    std::vector<std::unique_ptr<usb::Port>> m_ports;
    // Every PDO's bus side: a PDO whose removal waits for a file to close outlives the bus.
    std::vector<std::shared_ptr<usb::PdoHandler>> m_handlers;
    // The bus's own PnP work, one at a time.
    std::recursive_mutex m_pnpLock;
    // Work queued on host workers and not finished; the destructor waits for it.
    std::atomic<int> m_queuedWork{0};
    // Shared with the work in flight, which may signal it after the last count dropped
    // and the bus went.
    std::shared_ptr<KEVENT> m_workDone;
    std::shared_ptr<Anchor> m_anchor;
};

} // namespace host
