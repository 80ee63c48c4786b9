// The port side of the host USB stack: the device node a plug creates, port
// status, reset and cycle, unplug completing every held request, the selective
// suspend idle notification, and the USBDI bus interface.
#include "UsbTestSupport.h"

#include "kernel/host/HostRegistry.h"
#include "platform/IoTestDriver.h"

#include <thread>

namespace {

using namespace usbtest;
using host::UsbPortState;
using host::UsbReply;

class UsbPortTest : public UsbBusTest {
protected:
    // Builds a 2-byte interrupt IN read on the status pipe and returns it pending. It needs
    // SelectConfiguration to have filled pipes[kStatusEndpoint]. Both urb and data must outlive
    // the returned call, because the stack writes into them when it completes.
    std::unique_ptr<Call> ReadStatus(UrbBuffer& urb, Bytes& data) {
        data.assign(2, 0);
        UsbBuildInterruptOrBulkTransferRequest(urb.get(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER),
                                               pipes[kStatusEndpoint], data.data(), nullptr, 2,
                                               USBD_TRANSFER_DIRECTION_IN, nullptr);
        return Call::Urb(Pdo(), urb.get());
    }
    // Makes vendor request 0x99 answer with a Hold handshake while every other control request
    // keeps its default reply. The IN request sent next therefore stays pending until something on
    // the port completes it.
    std::unique_ptr<Call> HeldControl(UrbBuffer& urb, Bytes& data) {
        device->controlAnswer = [](const host::UsbSetup& s,
                                   std::span<const uint8_t>) -> std::optional<UsbReply> {
            return s.request == 0x99
                       ? std::optional<UsbReply>(UsbReply::With(host::UsbHandshake::Hold))
                       : std::nullopt;
        };
        data.assign(2, 0);
        UsbBuildVendorRequest(
            urb.get(), URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
            USBD_TRANSFER_DIRECTION_IN, 0, 0x99, 0, 0, data.data(), nullptr, 2, nullptr);
        return Call::Urb(Pdo(), urb.get());
    }
};

// The first plug in SetUp took port 1, so the instance ID ends in 1 and both hardware IDs carry
// the VID/PID.
TEST_F(UsbPortTest, PlugCreatesANodeNamedByTheDeviceDescriptors) {
    host::DeviceNode* node = port->Node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->InstanceId(), "USB\\VID_1234&PID_5678\\1");
    EXPECT_EQ(
        node->Config().hardwareIds,
        (std::vector<std::string>{"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"}));
    EXPECT_EQ(node->Config().compatibleIds[0], "USB\\Class_01&SubClass_01&Prot_00");
    EXPECT_EQ(port->Number(), 1);
    EXPECT_TRUE(port->Plugged());
    EXPECT_EQ(device->attaches, 1);

    // The next plug takes the next port and can fill the device's parameters first.
    auto second = ScriptedDevice::Headset();
    // NextInstanceId predicts the name before the plug. The suffix follows the port number that
    // Plug then assigns: 2 for the second device.
    EXPECT_EQ(bus->NextInstanceId(*second), "USB\\VID_1234&PID_5678\\2");
    host::UsbPlugOptions options;
    std::string prepared;
    options.prepare = [&](host::DeviceNode& n) { prepared = n.DeviceParametersPath(); };
    host::UsbPort* other = bus->Plug(second, options);
    // The prepare hook saw the same parameters path as the finished node, so it was handed the
    // node that this plug created.
    EXPECT_EQ(prepared, other->Node()->DeviceParametersPath());
    EXPECT_EQ(other->Number(), 2);
}

TEST_F(UsbPortTest, PortStatusAnswersWhatThePortIsSetTo) {
    // Each case sets a port state and gives the expected IOCTL status and port bits. 0xEEEE as the
    // expected bits means the buffer must come back untouched.
    struct Case {
        UsbPortState state;
        NTSTATUS status;
        ULONG bits;
    } cases[] = {
        {UsbPortState::Enabled, STATUS_SUCCESS, USBD_PORT_CONNECTED | USBD_PORT_ENABLED},
        {UsbPortState::Disabled, STATUS_SUCCESS, USBD_PORT_CONNECTED},
        {UsbPortState::NotConnected, STATUS_SUCCESS, 0},
        {UsbPortState::NoSuchDevice, STATUS_NO_SUCH_DEVICE, 0xEEEE},
    };
    for (const Case& k : cases) {
        port->SetPortState(k.state);
        // The buffer is reset to 0xEEEE on each pass, so a request that fails without writing
        // leaves this value. The NoSuchDevice case checks exactly that.
        ULONG bits = 0xEEEE;
        auto call = Call::Send(Pdo(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
        EXPECT_EQ(call->Wait(), k.status) << int(k.state);
        EXPECT_EQ(bits, k.bits) << int(k.state);
    }
}

TEST_F(UsbPortTest, ResetCancelsTransfersAndRestoresTheConfigurationKeepingPipes) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
    UrbBuffer urb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    Bytes data;
    auto held = ReadStatus(urb, data);
    // Disabling the port first lets the test show that the reset re-enables it.
    port->SetPortState(UsbPortState::Disabled);
    // Clearing the log means the counts below hold only the requests replayed by the reset: one
    // SET_CONFIGURATION and one SET_INTERFACE for interface 1, alternate 1.
    device->controls.clear();

    auto reset = Call::Send(Pdo(), IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    ASSERT_EQ(reset->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(held->Wait(), STATUS_CANCELLED);
    // Order comes from one global counter in Call::Completed. A lower value proves the held read
    // was cancelled before the reset itself completed.
    EXPECT_LT(held->Order(), reset->Order());
    EXPECT_EQ(device->resets, 1);
    EXPECT_EQ(port->Resets(), 1);
    EXPECT_EQ(port->PortState(), UsbPortState::Enabled);
    EXPECT_EQ(device->ControlsSeen(USB_REQUEST_SET_CONFIGURATION), 1u);
    EXPECT_EQ(device->ControlsSeen(USB_REQUEST_SET_INTERFACE), 1u);

    // The pipe handles from before the reset still work.
    UrbBuffer again(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    // The same pipes map is reused unchanged, so this read goes to the handle obtained before the
    // reset. Pushing {7, 7} completes it.
    auto after = ReadStatus(again, data);
    device->PushInterrupt(UsbReply::Ack({7, 7}));
    EXPECT_EQ(after->Wait(), STATUS_SUCCESS);
}

TEST_F(UsbPortTest, UnplugCompletesEveryHeldRequestAsGone) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    UrbBuffer interrupt(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)), control;
    Bytes a, b;
    auto status = ReadStatus(interrupt, a);
    auto held = HeldControl(control, b);
    // The callback does nothing. With automatic idle off it is never invoked anyway, so the idle
    // request just stays held.
    USB_IDLE_CALLBACK_INFO info{[](PVOID) {}, nullptr};
    port->SetAutoIdle(false);
    auto idle = Call::Send(Pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info,
                           sizeof(info));
    // Virtual time moves 5 ms before the count is checked. The three held requests are the
    // interrupt read, the held control request and the idle notification.
    host::Clock::AdvanceMs(5);
    ASSERT_EQ(port->PendingRequests(), 3u);
    // The node pointer is kept before the unplug so its state can be checked after the port has
    // let it go.
    host::DeviceNode* node = port->Node();

    bus->Unplug(port);
    // Every held request must complete with STATUS_DEVICE_NOT_CONNECTED at DISPATCH_LEVEL.
    for (Call* call : {status.get(), held.get(), idle.get()}) {
        EXPECT_TRUE(call->Done());
        EXPECT_EQ(call->Status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(call->Irql(), DISPATCH_LEVEL);
    }
    EXPECT_EQ(interrupt->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(control->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(port->PendingRequests(), 0u);
    EXPECT_FALSE(port->Plugged());
    EXPECT_EQ(node->State(), host::PnpState::Removed);
    EXPECT_EQ(device->detaches, 1);
}

TEST_F(UsbPortTest, RequestsAfterTheDeviceLeftFailAtOnce) {
    host::DeviceNode* node = port->Node();
    // The node is surprise-removed while the port's device model stays attached.
    ASSERT_EQ(pnp.SurpriseRemove(node), STATUS_SUCCESS);
    // Emptied so the check below shows that the descriptor request never reached the device.
    device->controls.clear();
    UrbBuffer urb;
    Bytes buffer(18);
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 1, 0, 0,
                                 buffer.data(), nullptr, 18, nullptr);
    auto call = Call::Urb(Pdo(), urb.get());
    // Done right after Send means the request completed inside IoCallDriver. Returned is what
    // IoCallDriver gave back.
    EXPECT_TRUE(call->Done());
    EXPECT_EQ(call->Returned(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(device->controls.empty());
    // Finishes the removal that the surprise removal started.
    pnp.Remove(node);
}

TEST_F(UsbPortTest, CycleRemovesTheNodeAndPlugsTheDeviceBackOnANewOne) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    UrbBuffer urb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    Bytes data;
    auto held = ReadStatus(urb, data);
    host::DeviceNode* old = port->Node();
    // The PDO is saved because after the cycle Pdo() reads the new node's device object.
    PDEVICE_OBJECT oldPdo = Pdo();

    auto cycle = Call::Send(oldPdo, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    EXPECT_EQ(cycle->Wait(), STATUS_SUCCESS);
    // The held read is completed as disconnected, and (per Order) before the cycle request
    // completes.
    EXPECT_EQ(held->Status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_LT(held->Order(), cycle->Order());
    // Lets the bus's deferred work run, which removes the old node and enumerates the device
    // again.
    host::Clock::RunUntilQuiet();

    EXPECT_EQ(port->Cycles(), 1);
    EXPECT_EQ(old->State(), host::PnpState::Removed);
    ASSERT_NE(port->Node(), nullptr);
    EXPECT_NE(port->Node(), old);
    EXPECT_EQ(port->Node()->InstanceId(), old->InstanceId());
    EXPECT_TRUE(port->Plugged());
    // The new node starts unconfigured. The message appears only if the configuration survived the
    // cycle.
    EXPECT_EQ(port->Configuration(), 0) << "the device came back configured";
    EXPECT_EQ(device->detaches, 1);
    EXPECT_EQ(device->attaches, 2);
    Bytes out;
    // GetDescriptor goes through Pdo(), which is now the new node's PDO, so this proves the
    // re-enumerated device answers.
    EXPECT_EQ(GetDescriptor(1, 0, 0, &out, 18), STATUS_SUCCESS);
}

TEST_F(UsbPortTest, CycledDeviceWithADriverComesBackStarted) {
    iotest::TestDriver::Reset();
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(pnp.LoadDriver(iotest::TestDriver::DriverEntry, "UsbIoTest", &driver),
              STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // This plug uses the loaded driver so the node reaches Started. It is a second port beside the
    // fixture's own.
    host::UsbPort* started = bus->Plug(ScriptedDevice::Headset(), driver, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(started->Node()->State(), host::PnpState::Started);

    // The function driver passes the cycle request down to the bus.
    auto cycle = Call::Send(started->Node()->Top(), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    EXPECT_EQ(cycle->Wait(), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    ASSERT_NE(started->Node(), nullptr);
    EXPECT_EQ(started->Node()->State(), host::PnpState::Started);
    // Unplugs the device and unloads the driver before the test ends.
    bus->Unplug(started);
    pnp.UnloadDriver(driver);
}

// A device started by the I/O test driver, with a file open on its stack through a
// device interface, as a client holds one on an audio device.
class UsbPortOpenFileTest : public UsbPortTest {
protected:
    void SetUp() override {
        // The base SetUp has already plugged the fixture's own headset on `port`. The device
        // plugged here sits on a second port.
        UsbPortTest::SetUp();
        iotest::TestDriver::Reset();
        ASSERT_EQ(pnp.LoadDriver(iotest::TestDriver::DriverEntry, "UsbIoTest", &driver),
                  STATUS_SUCCESS);
        host::UsbPlugOptions options;
        options.driver = driver;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // The driver is passed through the options, so the node comes up started with the test
        // driver on it.
        started = bus->Plug(model, options, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        old = started->Node();
        const GUID kInterface = {
            0x3f0e6a52, 0x81c4, 0x4d2b, {0xa7, 0x19, 0x5e, 0x02, 0xc8, 0x6b, 0x94, 0xd1}};
        UNICODE_STRING link{};
        // Registers and enables an interface on the PDO so the user process can open the stack by
        // its symbolic link.
        ASSERT_EQ(IoRegisterDeviceInterface(old->Pdo(), &kInterface, nullptr, &link),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        // The link is converted before RtlFreeUnicodeString releases its buffer on the next line.
        host::OpenResult opened = process.Open(widetext::Utf8(link));
        RtlFreeUnicodeString(&link);
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        file = opened.handle;
    }
    void TearDown() override {
        // One test unplugs the device itself, so the teardown unplugs only a device that is still
        // present.
        if (started->Plugged()) {
            bus->Unplug(started);
        }
        pnp.UnloadDriver(driver);
    }

    // Cycles the port from the function driver's device and lets the bus's work run.
    void CycleAndSettle() {
        // Sent to old->Top(), so this must run while `old` is still the started node.
        auto cycle = Call::Send(old->Top(), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
        EXPECT_EQ(cycle->Wait(), STATUS_SUCCESS);
        host::Clock::RunUntilQuiet();
    }

    std::shared_ptr<ScriptedDevice> model = ScriptedDevice::Headset();
    PDRIVER_OBJECT driver = nullptr;
    host::UsbPort* started = nullptr;
    host::DeviceNode* old = nullptr;
    host::UserProcess process;
    HANDLE file = nullptr;
};

TEST_F(UsbPortOpenFileTest, CycledDeviceComesBackOnceItsOldNodeIsRemovedAtTheLastClose) {
    // The open file holds the old node's removal, and with it the device's return: the
    // platform enumerates no second node of the same instance.
    CycleAndSettle();
    // The open file keeps the old node surprise-removed with its removal pending. The new node is
    // not created yet, and attaches stays at 1.
    EXPECT_EQ(old->State(), host::PnpState::SurpriseRemoved);
    EXPECT_TRUE(old->RemovalPending());
    EXPECT_EQ(started->Node(), nullptr) << "the device came back beside its old node";
    EXPECT_EQ(model->attaches, 1);

    // Closing the last handle lets the pending removal finish. After that, the device is
    // enumerated on a new node with the same instance ID.
    EXPECT_EQ(process.Close(file), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(old->State(), host::PnpState::Removed);
    ASSERT_NE(started->Node(), nullptr) << "the device did not come back";
    EXPECT_NE(started->Node(), old);
    EXPECT_EQ(started->Node()->InstanceId(), old->InstanceId());
    EXPECT_EQ(started->Node()->State(), host::PnpState::Started);
    EXPECT_EQ(model->attaches, 2);
}

TEST_F(UsbPortOpenFileTest, CycledDeviceUnpluggedWhileItWaitsForItsOldNodeStaysOut) {
    CycleAndSettle();
    // The device leaves while it is still waiting for its old node to go. Closing the file
    // afterwards must not bring it back.
    bus->Unplug(started);
    EXPECT_EQ(process.Close(file), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(old->State(), host::PnpState::Removed);
    EXPECT_EQ(started->Node(), nullptr) << "an unplugged device came back";
    EXPECT_EQ(model->attaches, 1);
}

struct IdleProbe {
    // The counter is atomic because the callback runs on a thread other than the test's.
    std::atomic<int> calls{0};
    // 0xFF marks a callback that never ran.
    KIRQL irql = 0xFF;
    std::thread::id thread;
    Call* cancelInside = nullptr; // cancelled from inside the callback
    bool completedInside = false; // ... and found completed before the callback returned

    // Records the IRQL and thread it runs on. If cancelInside is set, it cancels that request from
    // within the callback and notes whether the request was already done before returning.
    static void NTAPI Callback(PVOID context) {
        auto* probe = static_cast<IdleProbe*>(context);
        probe->irql = KeGetCurrentIrql();
        probe->thread = std::this_thread::get_id();
        if (probe->cancelInside) {
            probe->cancelInside->Cancel();
            probe->completedInside = probe->cancelInside->Done();
        }
        ++probe->calls;
    }
};

TEST_F(UsbPortTest, IdleNotificationCallsBackAtPassiveLevelAndCompletesOnlyWhenCancelled) {
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{IdleProbe::Callback, &probe};
    auto idle = Call::Send(Pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info,
                           sizeof(info));
    // The idle request is held, so IoCallDriver returns STATUS_PENDING.
    EXPECT_EQ(idle->Returned(), STATUS_PENDING);
    // With automatic idle on, the port calls back once on its own as soon as the bus work runs.
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    EXPECT_NE(probe.thread, std::this_thread::get_id()) << "called in the test's thread";
    EXPECT_TRUE(port->Suspended());
    // Ten seconds of virtual time neither complete the request nor call back again. The
    // notification stays pending until it is cancelled.
    host::Clock::AdvanceMs(10000);
    EXPECT_FALSE(idle->Done());
    EXPECT_EQ(probe.calls.load(), 1);

    // A second notification while one is pending is refused.
    auto second = Call::Send(Pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info,
                             sizeof(info));
    // Only one idle notification may be pending per port. The second one is refused at once with
    // STATUS_DEVICE_BUSY.
    EXPECT_EQ(second->Returned(), STATUS_DEVICE_BUSY);

    // Cancelling completes the request at DISPATCH_LEVEL and resumes the port out of suspend.
    EXPECT_TRUE(idle->Cancel());
    EXPECT_EQ(idle->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(idle->Irql(), DISPATCH_LEVEL);
    EXPECT_FALSE(port->Suspended());
    EXPECT_FALSE(port->IdleRequestPending());
}

TEST_F(UsbPortTest, WithoutAutomaticIdleTheCallbackWaitsForTheTest) {
    // With automatic idle off, the callback runs only when DeclareIdle is called.
    port->SetAutoIdle(false);
    EXPECT_FALSE(port->DeclareIdle()) << "declared idle with no notification pending";
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{IdleProbe::Callback, &probe};
    auto idle = Call::Send(Pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info,
                           sizeof(info));
    host::Clock::AdvanceMs(10000);
    EXPECT_EQ(probe.calls.load(), 0);
    EXPECT_FALSE(port->Suspended());
    EXPECT_TRUE(port->DeclareIdle());
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(probe.calls.load(), 1);
    // DeclareIdle returns true only once per notification. Any further call returns false until a
    // new notification is submitted.
    EXPECT_FALSE(port->DeclareIdle()) << "the callback may run once per notification";
    // Cancelled so that the request has completed before the Call destructor checks it.
    idle->Cancel();
    EXPECT_EQ(idle->Wait(), STATUS_CANCELLED);
}

TEST_F(UsbPortTest, IdleCancelledInsideItsCallbackCompletesAfterTheCallbackReturns) {
    IdleProbe probe;
    USB_IDLE_CALLBACK_INFO info{IdleProbe::Callback, &probe};
    port->SetAutoIdle(false);
    auto idle = Call::Send(Pdo(), IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, nullptr, &info,
                           sizeof(info));
    // Set after Send, but before DeclareIdle, so the callback finds a valid request to cancel.
    probe.cancelInside = idle.get();
    ASSERT_TRUE(port->DeclareIdle());
    EXPECT_EQ(idle->Wait(), STATUS_CANCELLED);
    EXPECT_EQ(probe.calls.load(), 1);
    // The cancel inside the callback is deferred: the request completes only after the callback
    // returns.
    EXPECT_FALSE(probe.completedInside) << "completed while its callback still ran";
    EXPECT_FALSE(port->Suspended());
}

struct QueryResult {
    NTSTATUS status;
    USB_BUS_INTERFACE_USBDI_V1 bus;
};

QueryResult QueryUsbdi(host::PnpManager& pnp, host::DeviceNode* node, USHORT version,
                       USHORT size = sizeof(USB_BUS_INTERFACE_USBDI_V1),
                       const GUID& type = USB_BUS_INTERFACE_USBDI_GUID) {
    // Bundles the query parameters so the captureless lambda can read them through the context
    // pointer.
    struct Ask {
        const GUID* type;
        USHORT version, size;
        USB_BUS_INTERFACE_USBDI_V1* out;
    };
    QueryResult result{};
    Ask ask{&type, version, size, &result.bus};
    result.status = pnp.SendPnp(
        node, IRP_MN_QUERY_INTERFACE,
        [](PIO_STACK_LOCATION stack, void* context) {
            auto* a = static_cast<Ask*>(context);
            stack->Parameters.QueryInterface.InterfaceType = a->type;
            stack->Parameters.QueryInterface.Version = a->version;
            stack->Parameters.QueryInterface.Size = a->size;
            // Interface points into result.bus, so a successful query writes the interface table
            // straight into the returned struct.
            stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(a->out);
        },
        &ask);
    return result;
}

TEST_F(UsbPortTest, BusInterfaceFollowsTheFrameClockAndCountsItsReferences) {
    QueryResult q = QueryUsbdi(pnp, port->Node(), USB_BUSIF_USBDI_VERSION_1);
    ASSERT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.bus.Size, sizeof(USB_BUS_INTERFACE_USBDI_V1));
    EXPECT_EQ(q.bus.Version, USB_BUSIF_USBDI_VERSION_1);
    ASSERT_NE(q.bus.BusContext, nullptr);
    // The query hands out one reference. The caller owns it and must release it with
    // InterfaceDereference.
    EXPECT_EQ(port->BusInterfaceReferences(), 1) << "the interface is handed out referenced";
    EXPECT_FALSE(q.bus.IsDeviceHighSpeed(q.bus.BusContext));

    ULONG before = 0, after = 0;
    ASSERT_EQ(q.bus.QueryBusTime(q.bus.BusContext, &before), STATUS_SUCCESS);
    EXPECT_EQ(before, bus->CurrentFrame());
    // Advancing 25 ms moves the bus time by 25 frames, so after - before is 25.
    host::Clock::AdvanceMs(25);
    ASSERT_EQ(q.bus.QueryBusTime(q.bus.BusContext, &after), STATUS_SUCCESS);
    EXPECT_EQ(after - before, 25u);

    UrbBuffer urb(sizeof(_URB_GET_CURRENT_FRAME_NUMBER));
    urb->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    urb->UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    ASSERT_EQ(Submit(urb.get()), STATUS_SUCCESS);
    // No time passes between the two reads, so the frame-number URB reports the same value
    // QueryBusTime gave.
    EXPECT_EQ(urb->UrbGetCurrentFrameNumber.FrameNumber, after);

    q.bus.InterfaceReference(q.bus.BusContext);
    EXPECT_EQ(port->BusInterfaceReferences(), 2);
    // Two dereferences: one for the reference taken above and one for the reference the query
    // handed out, bringing the count from 2 to 0.
    q.bus.InterfaceDereference(q.bus.BusContext);
    q.bus.InterfaceDereference(q.bus.BusContext);
    EXPECT_EQ(port->BusInterfaceReferences(), 0);
}

TEST_F(UsbPortTest, BusInterfaceQueriesItCannotAnswerFail) {
    // Each query changes one parameter from the valid defaults. An unknown version or GUID gives
    // STATUS_NOT_SUPPORTED, and a size too small for V1 gives STATUS_INVALID_PARAMETER.
    EXPECT_EQ(QueryUsbdi(pnp, port->Node(), USB_BUSIF_USBDI_VERSION_3).status,
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(
        QueryUsbdi(pnp, port->Node(), USB_BUSIF_USBDI_VERSION_1, sizeof(USB_BUS_INTERFACE_USBDI_V0))
            .status,
        STATUS_INVALID_PARAMETER);
    const GUID other = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(QueryUsbdi(pnp, port->Node(), 1, sizeof(USB_BUS_INTERFACE_USBDI_V1), other).status,
              STATUS_NOT_SUPPORTED);
    // Failed queries hand out no reference.
    EXPECT_EQ(port->BusInterfaceReferences(), 0);
}

TEST_F(UsbPortTest, HighSpeedDeviceSaysSoThroughTheBusInterface) {
    // Headset(true) reports UsbSpeed::High, which the bus interface passes on.
    host::UsbPort* fast = bus->Plug(ScriptedDevice::Headset(true));
    QueryResult q = QueryUsbdi(pnp, fast->Node(), USB_BUSIF_USBDI_VERSION_1);
    ASSERT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_TRUE(q.bus.IsDeviceHighSpeed(q.bus.BusContext));
    // Releases the reference the query handed out.
    q.bus.InterfaceDereference(q.bus.BusContext);
}

TEST_F(UsbPortTest, DevicePowerRequestsReachThePdo) {
    // The power request goes through the PnP manager, and the PDO records the D-state it received.
    ASSERT_EQ(pnp.SetDevicePower(port->Node(), PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(port->DevicePower(), PowerDeviceD2);
    ASSERT_EQ(pnp.SetDevicePower(port->Node(), PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(port->DevicePower(), PowerDeviceD0);
}

} // namespace
