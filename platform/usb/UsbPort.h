// One port of the host USB bus and the device plugged into it: the requests its
// PDO receives, the pipes of the selected configuration, the frame work that
// moves transfers, and the idle notification. Host-internal.
//
// Locking: m_lock guards every member below it and is held while the model is
// called (one call at a time per device) and while URB buffers are read or
// written. It is never held while an IRP completes: completions are collected
// under it and run after it is released, at DISPATCH_LEVEL.
#pragma once
#include "kernel/host/HostIo.h"
#include "usb/host/UsbBus.h"

#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace host::usb {

class Port;

// What a PDO's bus hook holds: the port and which of its nodes this PDO is (a port
// cycle gives the device a new node while the old PDO may still get requests).
class PdoHandler : public BusDevice {
public:
    PdoHandler(Port* port, int generation) : m_port(port), m_generation(generation) {}
    NTSTATUS Dispatch(PDEVICE_OBJECT pdo, PIRP irp) override;
    NTSTATUS Pnp(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed) override;
    NTSTATUS Power(PDEVICE_OBJECT pdo, PIRP irp, NTSTATUS proposed) override;

    // The port goes with its bus: later requests (a removal owed to the last close of a
    // file) are answered as for a device that is gone, without it.
    void Detach() { m_port.store(nullptr); }

private:
    std::atomic<Port*> m_port;
    int m_generation;
};

struct Pipe {
    ULONG_PTR handle;
    uint8_t address;
    uint8_t attributes;
    uint8_t interval;
    uint8_t interfaceNumber;
    uint16_t wMaxPacketSize;
    USBD_PIPE_TYPE type;
    bool halted = false;
    bool pollWanted = false;
    int64_t nextFreeFrame = -1; // isochronous: the frame after the last scheduled transfer

    bool In() const { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
    // Bytes one (micro)frame carries: the size plus the high-speed extra transactions.
    size_t PacketBytes() const {
        return size_t(wMaxPacketSize & USB_ENDPOINT_MAX_PACKET_SIZE_MASK) *
               (1 + USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(wMaxPacketSize));
    }
};

enum class Work { Control, SelectConfiguration, SelectInterface, Transfer, Isoch };

// One request the bus holds, and its answer once it has one.
struct Request {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    Work work = Work::Control;
    uint64_t log = 0;
    Pipe* pipe = nullptr;
    UsbSetup setup{};
    void* buffer = nullptr; // the transfer buffer (control, bulk, interrupt, isochronous)
    ULONG length = 0;       // its length
    bool held = false;      // a control request the device never answers
    // Isochronous schedule, in slots (frames at full speed, microframes at high speed).
    int64_t firstSlot = 0;
    int64_t step = 1;
    int64_t doneSlot = 0;
    ULONG packets = 0;
    ULONG nextPacket = 0;
    // The answer.
    bool done = false;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    std::string answer;
    std::vector<uint8_t> data;

    void Finish(USBD_STATUS u, NTSTATUS s, std::string text) {
        done = true;
        usbd = u;
        status = s;
        answer = std::move(text);
    }
    // A new request's state again, for the port's next one; the buffers of the answer
    // and the data stay.
    void Reset() {
        std::string keptAnswer = std::move(answer);
        std::vector<uint8_t> keptData = std::move(data);
        *this = Request();
        answer = std::move(keptAnswer);
        answer.clear();
        data = std::move(keptData);
        data.clear();
    }
};
using RequestList = std::vector<std::unique_ptr<Request>>;

class Port : public UsbPort, public UsbDeviceLink {
public:
    Port(UsbBus& bus, int number, std::shared_ptr<UsbDeviceModel> model, UsbPlugOptions options);
    ~Port() override;

    // UsbPort
    int Number() const override { return m_number; }
    UsbDeviceModel& Model() const override { return *m_model; }
    DeviceNode* Node() const override { return m_node.load(); }
    PDEVICE_OBJECT Pdo() const override;
    bool Plugged() const override { return m_node.load() && !m_gone.load(); }
    void SetPortState(UsbPortState state) override { m_portState.store(state); }
    UsbPortState PortState() const override { return m_portState.load(); }
    void SetAutoIdle(bool on) override;
    bool DeclareIdle() override;
    bool IdleRequestPending() const override;
    bool Suspended() const override;
    int IdleCallbacks() const override;
    int RequestsWhileSuspended() const override;
    int Resets() const override;
    int Cycles() const override;
    int BusInterfaceReferences() const override { return m_interfaceRefs.load(); }
    int BusInterfacesHandedOut() const override { return m_interfacesHandedOut.load(); }
    size_t PendingRequests() const override;
    uint8_t Configuration() const override;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const override;
    DEVICE_POWER_STATE DevicePower() const override { return m_devicePower.load(); }
    void DivertIsochronous(UsbIsochronousTaker* taker) override { m_isoTaker.store(taker); }

    // UsbDeviceLink
    void DataReady(uint8_t endpointAddress) override;
    void Unplug() override;
    UsbFrameTime Now() const override;

    // For the bus.
    const UsbPlugOptions& Options() const { return m_options; }
    // A new node is about to be created for the device: the device is on the bus
    // again, unconfigured. Returns the generation its PDO handler must carry.
    int Connect();
    void SetNode(DeviceNode* node) { m_node.store(node); }
    // The device left the bus: every held request completes with
    // USBD_STATUS_DEVICE_GONE / STATUS_DEVICE_NOT_CONNECTED. Idempotent.
    void Disconnect();
    // Disconnects and stops the frame timer and DPCs: nothing runs on the port after it.
    void Retire();
    // Marks the port as left by an unplug, so that a pending cycle does not plug it again.
    void MarkUnplugged() { m_unplugged.store(true); }
    bool Unplugged() const { return m_unplugged.load(); }

    // From the PDO handler.
    NTSTATUS Dispatch(int generation, PIRP irp);
    NTSTATUS QueryInterface(int generation, PIRP irp, NTSTATUS proposed);
    void Removed(int generation);
    void PowerRequest(PIRP irp);

    // The USBDI bus interface's routines (BusContext is the port).
    static void NTAPI InterfaceReference(PVOID context);
    static void NTAPI InterfaceDereference(PVOID context);
    static void NTAPI GetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION info,
                                      PULONG capabilities);
    static NTSTATUS NTAPI QueryBusTime(PVOID context, PULONG frame);
    static NTSTATUS NTAPI SubmitIsoOutUrb(PVOID context, PURB urb);
    static NTSTATUS NTAPI QueryBusInformation(PVOID context, ULONG level, PVOID buffer,
                                              PULONG bufferLength, PULONG actualLength);
    static BOOLEAN NTAPI IsDeviceHighSpeed(PVOID context);

private:
    // Requests (UsbUrb.cpp).
    NTSTATUS SubmitUrb(PIRP irp, PURB urb, uint64_t log);
    NTSTATUS Queue(std::unique_ptr<Request> request);
    NTSTATUS CompleteNow(PIRP irp, PURB urb, uint64_t log, USBD_STATUS usbd, NTSTATUS status,
                         const char* answer);
    NTSTATUS AbortPipe(PIRP irp, PURB urb, uint64_t log);
    NTSTATUS ResetPipe(PIRP irp, PURB urb, uint64_t log);
    USBD_STATUS ScheduleIsoch(Request& r, std::string* error);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    // Port requests (UsbPort.cpp).
    NTSTATUS PortStatus(PIRP irp, uint64_t log);
    NTSTATUS ResetPort(PIRP irp, uint64_t log);
    NTSTATUS CyclePort(PIRP irp, uint64_t log);
    // Idle notification (UsbIdle.cpp).
    NTSTATUS SubmitIdle(PIRP irp, uint64_t log);
    void RunIdleCallback();
    // Frame work (UsbFrames.cpp).
    static void NTAPI FrameDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    void FrameWork();
    void ProcessControl(Request& r);
    void ProcessSelectConfiguration(Request& r);
    void ProcessSelectInterface(Request& r);
    void ProcessIsoch(Request& r, int64_t now);
    void PollPipe(Pipe& pipe);
    UsbReply SendStandard(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index);
    void ArmLocked(int64_t slot);
    void ArmNextLocked(int64_t now);
    // Completion.
    static void NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    void Cancel(PIRP irp);
    // Moves every finished request whose IRP the bus still owns into `finished`.
    void TakeFinishedLocked(RequestList& finished);
    // Finishes and takes every held request that matches (abort, interface change, unplug).
    void TakeAllLocked(RequestList& finished, bool (*match)(const Request&, const void*),
                       const void* context, USBD_STATUS usbd, NTSTATUS status, const char* answer);
    // Completes the requests and gives them back to the port for reuse. Takes m_lock.
    void CompleteAll(RequestList& finished);
    // Real time only: the finished requests of pipes go to their endpoint's completion
    // lane, the others stay in `finished`. With m_lock held.
    void SortIntoLanesLocked(RequestList& finished,
                             std::vector<std::pair<uint8_t, RequestList>>& lanes);
    // Hands each endpoint's requests to its lane, started on first use. No lock held.
    void HandToLanes(std::vector<std::pair<uint8_t, RequestList>>& lanes);
    // Ends every lane once it has completed what it holds. PASSIVE_LEVEL.
    void StopLanes();
    void Complete(Request& r);
    // A request to fill in: one that completed before, or a new one. Takes m_lock.
    std::unique_ptr<Request> NewRequest();
    // Holds the request in m_requests / lets go of one held, keeping the list's node.
    void HoldLocked(std::unique_ptr<Request> request);
    std::list<std::unique_ptr<Request>>::iterator
    ReleaseLocked(std::list<std::unique_ptr<Request>>::iterator it);
    // Closes the pipes of one interface (-1: all): their held transfers finish as
    // cancelled; the pipes wait in m_closedPipes until the requests are collected.
    void ClosePipesLocked(int interfaceNumber);

    int64_t SlotTicks() const;
    int64_t SlotsPerFrame() const { return m_highSpeed ? 8 : 1; }
    int64_t CurrentSlot() const;
    int64_t CurrentFrame64() const;
    uint32_t Frame32(int64_t frame64) const;
    UsbFrameTime TimeOfSlot(int64_t slot) const;
    bool GoneFor(int generation) const {
        return m_gone.load() || generation != m_generation.load();
    }
    void* Buffer(PVOID buffer, PMDL mdl) const;

    UsbBus& m_bus;
    const int m_number;
    const std::shared_ptr<UsbDeviceModel> m_model;
    const UsbPlugOptions m_options;
    const bool m_highSpeed;
    std::atomic<DeviceNode*> m_node{nullptr};
    std::atomic<int> m_generation{0};
    std::atomic<bool> m_gone{true};
    std::atomic<bool> m_unplugged{false};
    std::atomic<UsbPortState> m_portState{UsbPortState::Enabled};
    std::atomic<uint32_t> m_readyMask{0};
    std::atomic<int> m_interfaceRefs{0};
    std::atomic<int> m_interfacesHandedOut{0};
    std::atomic<DEVICE_POWER_STATE> m_devicePower{PowerDeviceD0};
    std::atomic<UsbIsochronousTaker*> m_isoTaker{nullptr};

    KTIMER m_timer;
    KDPC m_timerDpc;
    KDPC m_kickDpc;

    // In real time the transfers of each endpoint complete on a thread of its own, as a
    // machine with several processors completes different pipes at once: render and
    // capture, or a data pipe and its feedback pipe, then meet in the driver as they do
    // there. One endpoint's completions stay in order on its lane. Virtual time keeps
    // every completion in the frame DPC, in turn, the same each run.
    struct CompletionLane {
        uint8_t address = 0;
        std::mutex lock; // guards queue and stop
        RequestList queue;
        bool stop = false;
        KEVENT work{}; // synchronization: the queue has requests, or stop is set
        PKTHREAD thread = nullptr;
    };
    void RunLane(CompletionLane& lane);
    std::mutex m_lanesLock; // guards m_lanes; a lane goes only in StopLanes
    std::vector<std::unique_ptr<CompletionLane>> m_lanes;

    mutable std::mutex m_lock;
    bool m_attached = false;
    std::list<std::unique_ptr<Request>> m_requests;
    // What completed requests leave behind for the next ones (a stream's transfers come
    // and go at every frame): their objects, empty nodes of m_requests and the frame
    // work's list of finished requests.
    RequestList m_spareRequests;
    std::list<std::unique_ptr<Request>> m_spareNodes;
    RequestList m_spareFinished;
    std::map<ULONG_PTR, std::unique_ptr<Pipe>> m_pipes;
    // Pipes closed during the frame work, kept until their requests are collected.
    std::vector<std::unique_ptr<Pipe>> m_closedPipes;
    std::vector<uint8_t> m_configuration; // the selected configuration descriptor
    uint8_t m_configurationValue = 0;
    ULONG_PTR m_configurationHandle = 0;
    std::map<uint8_t, uint8_t> m_alternates;
    // Where the device writes each isochronous IN packet, kept from packet to packet.
    std::vector<uint8_t> m_isoInData;
    ULONG_PTR m_nextHandle = 0x1000;
    int64_t m_armedSlot = -1;
    int m_resets = 0;
    int m_cycles = 0;
    // Idle notification.
    PIRP m_idleIrp = nullptr;
    uint64_t m_idleLog = 0;
    USB_IDLE_CALLBACK_INFO m_idleInfo{};
    bool m_autoIdle = true;
    bool m_idleCalled = false;    // the callback ran (or runs) for this request
    bool m_idleRunning = false;   // the callback runs now
    bool m_idleEndWanted = false; // cancel or unplug came while it ran
    NTSTATUS m_idleEndStatus = STATUS_CANCELLED;
    bool m_suspended = false;
    int m_idleCallbacks = 0;
    int m_whileSuspended = 0;
};

// The platform's IRP status for a URB status.
NTSTATUS NtStatusOf(USBD_STATUS usbd);
USBD_STATUS UsbdStatusOf(UsbHandshake handshake);
const char* HandshakeName(UsbHandshake handshake);
const char* FunctionName(USHORT function);

} // namespace host::usb
