// Kernel services a USB function driver leans on, with a driver started on the
// plugged device: timer resolution requests counted against the driver that made
// them, and a power request made at DISPATCH_LEVEL (from a completion routine, as
// the idle path does) reaching the pageable stack at PASSIVE_LEVEL.
#include "UsbTestSupport.h"

#include "platform/IoTestDriver.h"

namespace {

using iotest::TestDriver;
using usbtest::ScriptedDevice;

class DeviceServicesTest : public testing::Test {
protected:
    void SetUp() override {
        TestDriver::Reset();
        ASSERT_EQ(pnp.LoadDriver(TestDriver::DriverEntry, "UsbServices", &driver), STATUS_SUCCESS);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        port = bus->Plug(ScriptedDevice::Headset(), driver, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }
    void TearDown() override {
        bus->Unplug(port);
        pnp.UnloadDriver(driver);
    }

    // An IRP_MJ_DEVICE_CONTROL request sent to the top of the device's stack.
    NTSTATUS DeviceControl() {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, port->Node()->Top(), nullptr, 0, nullptr,
                                                 0, FALSE, &done, &io);
        if (IoCallDriver(port->Node()->Top(), irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        return io.Status;
    }

    host::PnpManager pnp;
    std::unique_ptr<host::UsbBus> bus = std::make_unique<host::UsbBus>(pnp);
    PDRIVER_OBJECT driver = nullptr;
    host::UsbPort* port = nullptr;
};

TEST_F(DeviceServicesTest, TimerResolutionIsCountedAgainstTheDriverThatAskedForIt) {
    const int before = host::Clock::TimerResolutionRequests();
    TestDriver::Behave().deviceControl = [](PDEVICE_OBJECT, PIRP irp) {
        ExSetTimerResolution(10000, TRUE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(DeviceControl(), STATUS_SUCCESS);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(driver), 1);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(nullptr), 0);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(), before + 1);

    // A request from outside any driver does not count as the driver's.
    ExSetTimerResolution(10000, TRUE);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(nullptr), 1);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(driver), 1);
    ExSetTimerResolution(0, FALSE);

    // The driver's work item releases its request.
    PIO_WORKITEM item = IoAllocateWorkItem(port->Node()->Top());
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(
        item, [](PDEVICE_OBJECT, PVOID) { ExSetTimerResolution(0, FALSE); }, DelayedWorkQueue,
        nullptr);
    host::Clock::RunUntilQuiet();
    IoFreeWorkItem(item);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(driver), 0);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(nullptr), 0);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(), before);
}

struct PowerDone {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = 0xFF;

    static void NTAPI Callback(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                               PIO_STATUS_BLOCK io) {
        auto* done = static_cast<PowerDone*>(context);
        done->status = io->Status;
        done->irql = KeGetCurrentIrql();
        KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
    }
};

TEST_F(DeviceServicesTest, PowerRequestedAtDispatchLevelReachesThePageableStackAtPassiveLevel) {
    PowerDone done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NTSTATUS status = PoRequestPowerIrp(port->Pdo(), IRP_MN_SET_POWER, state, PowerDone::Callback,
                                        &done, nullptr);
    KeLowerIrql(irql);
    ASSERT_EQ(status, STATUS_PENDING);
    KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
    // The power manager frees its IRP after the callback returns.
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_EQ(port->DevicePower(), PowerDeviceD2);
    bool seen = false;
    for (const iotest::Seen& request : TestDriver::Requests()) {
        if (request.major == IRP_MJ_POWER && request.minor == IRP_MN_SET_POWER) {
            seen = true;
            EXPECT_EQ(request.irql, PASSIVE_LEVEL);
        }
    }
    EXPECT_TRUE(seen) << "the driver never saw the power request";
}

} // namespace
