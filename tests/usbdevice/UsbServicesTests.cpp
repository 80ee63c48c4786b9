// The USB services of the device object on the host bus: synchronous URBs (refused once
// the device is gone, cancelled when held), the port check with its retry, reset and
// cycle, and the bus frame.
#include "support/usbbench/UsbDeviceFixture.h"

#include "sim/BrandedHeadset.h"

#include <usbioctl.h>

namespace usbdevice_test {
namespace {

const sim::RequestMatch kRegisterARead = {
    .requestType = 0xC3, .request = 0x00, .value = sim::BrandedHeadset::kRegisterA};

// Reads the headset's mode register A (one byte) with a vendor request.
NTSTATUS ReadRegisterA(IUsbDevice* usb, URB* urb, UCHAR* value) {
    RtlZeroMemory(urb, sizeof(*urb));
    UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x00,
                          sim::BrandedHeadset::kRegisterA, 0, value, nullptr, 1, nullptr);
    return usb->SubmitUrbSync(urb);
}

// Sets the port's state from a DPC after a delay, while the driver waits.
class DelayedPortState {
public:
    DelayedPortState(host::UsbPort* port, host::UsbPortState state, int64_t ms)
        : m_port(port), m_state(state) {
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_dpc, Fire, this);
        LARGE_INTEGER due;
        due.QuadPart = -ms * host::kTicksPerMillisecond;
        KeSetTimer(&m_timer, due, &m_dpc);
    }
    ~DelayedPortState() {
        KeCancelTimer(&m_timer);
        KeFlushQueuedDpcs();
    }

private:
    static void NTAPI Fire(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<DelayedPortState*>(context);
        self->m_port->SetPortState(self->m_state);
    }
    host::UsbPort* m_port;
    host::UsbPortState m_state;
    KTIMER m_timer;
    KDPC m_dpc;
};

// Unplugs the device from a DPC after a delay, while a request of the driver is held.
class DelayedUnplug {
public:
    DelayedUnplug(std::shared_ptr<sim::BrandedHeadset> device, int64_t ms)
        : m_device(std::move(device)) {
        KeInitializeTimer(&m_timer);
        KeInitializeDpc(&m_dpc, Fire, this);
        LARGE_INTEGER due;
        due.QuadPart = -ms * host::kTicksPerMillisecond;
        KeSetTimer(&m_timer, due, &m_dpc);
    }
    ~DelayedUnplug() {
        KeCancelTimer(&m_timer);
        KeFlushQueuedDpcs();
    }

private:
    static void NTAPI Fire(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<DelayedUnplug*>(context)->m_device->Unplug();
    }
    std::shared_ptr<sim::BrandedHeadset> m_device;
    KTIMER m_timer;
    KDPC m_dpc;
};

// Holds a reference on the device object, which the tests keep using after a port
// cycle or an unplug has removed its device node.
class UsbReference {
public:
    explicit UsbReference(IUsbDevice* usb) : m_usb(usb) { m_usb->AddRef(); }
    ~UsbReference() { m_usb->Release(); }
    IUsbDevice* operator->() const { return m_usb; }
    IUsbDevice* Get() const { return m_usb; }

private:
    IUsbDevice* m_usb;
};

TEST_F(UsbDeviceTest, UrbsAreRefusedWithoutReachingTheBusOnceTheDeviceIsFoundGone) {
    struct Case {
        const char* name;
        // Makes the device object find its device gone.
        std::function<void(host::UsbPort*, IUsbDevice*, std::shared_ptr<sim::BrandedHeadset>)>
            goAway;
    };
    const Case cases[] = {
        {"marked gone by SetDevicePresent",
         [](host::UsbPort*, IUsbDevice* usb, std::shared_ptr<sim::BrandedHeadset>) {
             EXPECT_EQ(usb->SetDevicePresent(FALSE), STATUS_SUCCESS);
         }},
        {"port reported not connected",
         [](host::UsbPort* port, IUsbDevice* usb, std::shared_ptr<sim::BrandedHeadset>) {
             port->SetPortState(host::UsbPortState::NotConnected);
             EXPECT_TRUE(usb->CheckPortStatus());
             EXPECT_EQ(port->Resets() + port->Cycles(), 0);
         }},
        {"unplugged under a held request",
         [](host::UsbPort*, IUsbDevice* usb, std::shared_ptr<sim::BrandedHeadset> headset) {
             headset->NoAnswer(kRegisterARead);
             DelayedUnplug unplug(headset, 100);
             URB urb;
             UCHAR value = 0;
             EXPECT_EQ(ReadRegisterA(usb, &urb, &value), STATUS_DEVICE_NOT_CONNECTED);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto headset = std::make_shared<sim::BrandedHeadset>();
        ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
        UsbReference usb(Usb());
        URB urb;
        UCHAR value = 0;
        ASSERT_EQ(ReadRegisterA(usb.Get(), &urb, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, *headset->Register(sim::BrandedHeadset::kRegisterA));

        c.goAway(port, usb.Get(), headset);
        host::Clock::RunUntilQuiet();
        size_t logged = bus->Log().Size();
        EXPECT_EQ(ReadRegisterA(usb.Get(), &urb, &value), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(usb->CheckPortStatus());
        EXPECT_EQ(bus->Log().Size(), logged) << "a request reached the bus for a device gone";
    }
}

TEST_F(UsbDeviceTest, HeldUrbIsCancelledAfter500VirtualMilliseconds) {
    auto headset = std::make_shared<sim::BrandedHeadset>();
    ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
    headset->NoAnswer(kRegisterARead);
    URB urb;
    UCHAR value = 0;
    int64_t submitted = NowMs();

    EXPECT_EQ(ReadRegisterA(Usb(), &urb, &value), STATUS_CANCELLED);
    EXPECT_EQ(NowMs() - submitted, 500);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(port->PendingRequests(), 0u);

    // A cancelled request does not make the device gone; an answered one returns with
    // its frame.
    EXPECT_EQ(ReadRegisterA(Usb(), &urb, &value), STATUS_SUCCESS);
    EXPECT_LE(NowMs() - submitted, 501) << "an answered request waited";
}

TEST_F(UsbDeviceTest, PortCheckOfAConnectedDeviceAsksOnceAndLeavesThePortAlone) {
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::BrandedHeadset>()), STATUS_SUCCESS);
    int64_t checked = NowMs();

    EXPECT_FALSE(Usb()->CheckPortStatus());
    EXPECT_EQ(NowMs(), checked);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 1u);
    EXPECT_EQ(port->Resets() + port->Cycles(), 0);
    EXPECT_TRUE(bench.halPower.empty()) << "the HAL was power-cycled";
}

// The hub cannot say twice: one 100 ms wait, one port cycle, and the device is gone for
// good; neither a later check nor a later cycle sends anything.
TEST_F(UsbDeviceTest, PortNotThereTwiceWaitsOnceCyclesOnceAndNeverAgain) {
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::BrandedHeadset>()), STATUS_SUCCESS);
    UsbReference usb(Usb());
    port->SetPortState(host::UsbPortState::NoSuchDevice);
    int64_t checked = NowMs();

    EXPECT_TRUE(usb->CheckPortStatus());
    EXPECT_EQ(NowMs() - checked, 100);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 2u);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_CYCLE_PORT), 1u);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_RESET_PORT), 0u);
    EXPECT_TRUE(bench.halPower.empty()) << "the HAL was power-cycled";

    host::Clock::RunUntilQuiet();
    checked = NowMs();
    EXPECT_TRUE(usb->CheckPortStatus());
    EXPECT_TRUE(usb->CyclePort());
    EXPECT_EQ(NowMs(), checked);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 2u);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_CYCLE_PORT), 1u);
    EXPECT_EQ(port->Cycles(), 1);
}

// The hub cannot say, then finds the device connected: the port is reset once and the
// HAL stopped and started once; the device stays.
TEST_F(UsbDeviceTest, PortBackOnTheRetryIsResetOnceAndTheHalPowerCycledOnce) {
    auto headset = std::make_shared<sim::BrandedHeadset>();
    ASSERT_EQ(PlugAndStart(headset), STATUS_SUCCESS);
    port->SetPortState(host::UsbPortState::NoSuchDevice);
    int64_t checked = NowMs();
    {
        DelayedPortState back(port, host::UsbPortState::Enabled, 50);
        EXPECT_FALSE(Usb()->CheckPortStatus());
    }
    EXPECT_EQ(NowMs() - checked, 100);
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 2u);
    EXPECT_EQ(port->Resets(), 1);
    EXPECT_EQ(port->Cycles(), 0);
    EXPECT_EQ(bench.halPower, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));

    URB urb;
    UCHAR value = 0;
    EXPECT_EQ(ReadRegisterA(Usb(), &urb, &value), STATUS_SUCCESS);
    EXPECT_FALSE(Usb()->CheckPortStatus());
    EXPECT_EQ(port->Resets(), 1);
}

TEST_F(UsbDeviceTest, BusTimeIsTheFrameCounterOfTheBus) {
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::BrandedHeadset>()), STATUS_SUCCESS);
    bus->SetFrameOffset(0xFFFFFFF0u);
    ULONG before = 1;
    ASSERT_EQ(Usb()->QueryBusTime(&before), STATUS_SUCCESS);
    EXPECT_EQ(before, bus->CurrentFrame());

    RunMs(32);
    ULONG after = 0;
    ASSERT_EQ(Usb()->QueryBusTime(&after), STATUS_SUCCESS);
    EXPECT_EQ(after, before + 32u) << "across the 32-bit wrap";
    EXPECT_EQ(Usb()->QueryBusTime(nullptr), STATUS_INVALID_PARAMETER);
}

// A device object that never reached the bus interface (not configured) has no bus frame.
TEST_F(UsbDeviceTest, BusTimeWithoutABusInterfaceIsFrameZeroAndFails) {
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(CreateTestUsbDevice(&unknown), STATUS_SUCCESS);
    ASSERT_NE(Device(), nullptr);
    ULONG frame = 0xFFFFFFFFu;
    EXPECT_EQ(Usb()->QueryBusTime(&frame), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frame, 0u);
    unknown->Release();
}

} // namespace
} // namespace usbdevice_test
