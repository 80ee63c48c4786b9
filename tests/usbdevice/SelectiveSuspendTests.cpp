// Selective suspend of the USB device object on the host bus: the idle timer, the idle
// request, the suspend to D2 and the wake-up on a request; what keeps a device awake;
// the races of the idle request's cancellation and completion; teardown.
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostPool.h"

#include "sim/BrandedHeadset.h"
#include "sim/DescriptorLoader.h"

#include <usbioctl.h>

namespace usbdevice_test {
namespace {

constexpr ULONG kIdleIoctl = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;

std::shared_ptr<sim::BrandedHeadset> Headset() {
    return std::make_shared<sim::BrandedHeadset>();
}

// A device whose descriptors come from an `lsusb -v` dump of a real high-speed headset.
std::shared_ptr<sim::UsbSimDevice> LsusbHeadset() {
    sim::LoadResult loaded =
        sim::LoadDescriptorFile(sim::UsbFixturePath("gamepad-headset-4ch-highspeed.lsusb.txt"));
    EXPECT_TRUE(loaded) << loaded.Describe();
    if (!loaded) {
        return nullptr;
    }
    sim::DescriptorSet set = *loaded.set;
    return std::make_shared<sim::UsbSimDevice>(set, set.GuessSpeed());
}

// A HAL whose start outlasts the first idle tick and then fails. `during` runs as the
// start begins.
class CSlowFailingHal : public CAudioHal {
public:
    CSlowFailingHal(PUNKNOWN outer, std::function<void()> during)
        : CAudioHal(outer), m_during(std::move(during)) {}

    STDMETHODIMP_(NTSTATUS) ConfigureDevice() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() {
        m_during();
        LARGE_INTEGER wait;
        wait.QuadPart = -5100LL * host::kTicksPerMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        return STATUS_UNSUCCESSFUL;
    }

private:
    std::function<void()> m_during;
};

struct DeviceCase {
    const char* name;
    std::function<std::shared_ptr<host::UsbDeviceModel>()> make;
    bool highSpeed;
};

void PrintTo(const DeviceCase& c, std::ostream* out) {
    *out << c.name;
}

class UsbDeviceLifecycle : public UsbDeviceTest,
                           public ::testing::WithParamInterface<DeviceCase> {};

// Plug, descriptors, configuration, port check, suspend after 5 s idle in virtual time,
// wake-up on a request, and the timer armed again.
TEST_P(UsbDeviceLifecycle, ConfiguresChecksThePortSuspendsWhenIdleAndWakesOnARequest) {
    std::shared_ptr<host::UsbDeviceModel> model = GetParam().make();
    ASSERT_NE(model, nullptr);
    std::vector<uint8_t> device = model->DeviceDescriptor();
    std::vector<uint8_t> configuration = model->ConfigurationDescriptor(0);
    ASSERT_EQ(PlugAndStart(model, 1), STATUS_SUCCESS);
    int64_t started = NowMs();
    ASSERT_NE(Device(), nullptr);

    // The descriptors as read, and what the driver kept of them.
    auto descriptorReads = bus->Log().ForFunction(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    ASSERT_EQ(descriptorReads.size(), 3u);
    EXPECT_EQ(descriptorReads[0].data, device);
    EXPECT_EQ(descriptorReads[1].data.size(), 9u);
    EXPECT_EQ(descriptorReads[2].data, configuration);
    EXPECT_EQ(Device()->VendorId(), device[8] | device[9] << 8);
    EXPECT_EQ(Device()->ProductId(), device[10] | device[11] << 8);
    ASSERT_EQ(Usb()->GetConfigurationDescriptorLength(), configuration.size());
    EXPECT_EQ(
        0, memcmp(Usb()->GetConfigurationDescriptor(), configuration.data(), configuration.size()));

    // The configuration is selected with alternate setting 0 of every interface.
    EXPECT_EQ(UrbRequests(URB_FUNCTION_SELECT_CONFIGURATION), 1u);
    EXPECT_EQ(port->Configuration(), configuration[5]);
    EXPECT_NE(Usb()->GetConfigurationHandle(), nullptr);
    EXPECT_EQ(Device()->InterfaceCount(), configuration[4]);
    for (ULONG i = 0; i < Device()->InterfaceCount(); ++i) {
        ASSERT_NE(Device()->InterfaceRecord(i), nullptr);
        EXPECT_EQ(Device()->InterfaceRecord(i)->AlternateSetting, 0);
    }
    EXPECT_EQ(Usb()->IsHighSpeed(), GetParam().highSpeed ? TRUE : FALSE);
    EXPECT_EQ(port->BusInterfaceReferences(), 1);

    // A port check of a device that is there.
    EXPECT_FALSE(Usb()->CheckPortStatus());
    EXPECT_EQ(Requests(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 1u);
    EXPECT_EQ(port->Resets() + port->Cycles(), 0);

    // Not before 5 s of idle, then suspended: D2 reached the HAL and the device.
    RunMs(4900 - (NowMs() - started));
    EXPECT_EQ(Requests(kIdleIoctl), 0u) << "idle request before 5 s";
    RunMs(200);
    ASSERT_EQ(Requests(kIdleIoctl), 1u);
    EXPECT_TRUE(port->Suspended());
    EXPECT_EQ(port->IdleCallbacks(), 1);
    EXPECT_EQ(port->DevicePower(), PowerDeviceD2);
    ASSERT_FALSE(bench.halPower.empty());
    EXPECT_EQ(bench.halPower.back(), PowerDeviceD2);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(), 0) << "1 ms resolution held while asleep";

    // A request wakes it: the idle request is cancelled and the device returns to D0.
    DEVICE_CAPABILITIES capabilities = {};
    EXPECT_EQ(pnp->QueryCapabilities(node, &capabilities), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    EXPECT_FALSE(port->IdleRequestPending());
    EXPECT_FALSE(port->Suspended());
    EXPECT_EQ(bench.halPower.back(), PowerDeviceD0);
    EXPECT_EQ(port->DevicePower(), PowerDeviceD0);
    EXPECT_EQ(host::Clock::TimerResolutionRequests(), 1);
    EXPECT_EQ(bus->Log().ForIoctl(kIdleIoctl)[0].status, STATUS_CANCELLED);

    // The completion armed the timer again: the next idle request 5 s later.
    RunMs(5100);
    EXPECT_EQ(Requests(kIdleIoctl), 2u);
}

TEST_F(UsbDeviceTest, SelectiveSuspendAbsentOrOffArmsNoTimerAndWakingCostsNothing) {
    const std::optional<uint32_t> settings[] = {std::nullopt, 0u};
    for (const std::optional<uint32_t>& setting : settings) {
        SCOPED_TRACE(setting.has_value() ? "SelectiveSuspendEnabled 0" : "no value");
        host::ClearDeviceKeyOpens();
        ASSERT_EQ(PlugAndStart(Headset(), setting), STATUS_SUCCESS);
        // The setting is only read: its key must not be opened for writing.
        size_t deviceKeyOpens = 0;
        for (const host::DeviceKeyOpen& open : host::DeviceKeyOpens()) {
            if (open.instanceId == node->InstanceId() && open.keyType == PLUGPLAY_REGKEY_DEVICE) {
                ++deviceKeyOpens;
                EXPECT_EQ(open.access, ACCESS_MASK(KEY_READ))
                    << "\"Device Parameters\" opened with more than read access";
            }
        }
        EXPECT_GE(deviceKeyOpens, 1u) << "the selective-suspend setting was never read";
        RunMs(30000);
        EXPECT_EQ(Requests(kIdleIoctl), 0u);
        EXPECT_TRUE(bench.halPower.empty());

        int64_t before = NowMs();
        EXPECT_EQ(Device()->WaitForDeviceReady(), STATUS_SUCCESS);
        EXPECT_EQ(NowMs(), before) << "WaitForDeviceReady waited for a device that never slept";
    }
}

TEST_F(UsbDeviceTest, StreamingInterfaceInUseKeepsTheDeviceAwake) {
    ASSERT_EQ(PlugAndStart(Headset(), 1), STATUS_SUCCESS);
    int64_t started = NowMs();
    EXPECT_EQ(Usb()->IncrementActiveStreams(), 1);
    RunMs(12000);
    EXPECT_EQ(Requests(kIdleIoctl), 0u) << "idle request while a stream runs";

    EXPECT_EQ(Usb()->DecrementActiveStreams(), 0);
    RunMs(15100 - (NowMs() - started));
    EXPECT_EQ(Requests(kIdleIoctl), 1u) << "no idle request at the first tick after the stream";
}

TEST_F(UsbDeviceTest, UrbInFlightWhenTheTimerTicksSkipsThatTick) {
    auto headset = Headset();
    ASSERT_EQ(PlugAndStart(headset, 1), STATUS_SUCCESS);
    int64_t started = NowMs();
    RunMs(4800);
    headset->NoAnswer({.requestType = 0xC3, .request = 0x00});
    URB urb = {};
    UCHAR value = 0;
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_OTHER,
                          sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN, 0, 0x00, sim::BrandedHeadset::kRegisterA, 0,
                          &value, nullptr, 1, nullptr);
    EXPECT_EQ(Usb()->SubmitUrbSync(&urb), STATUS_CANCELLED);
    EXPECT_GT(NowMs() - started, 5000) << "the request was not in flight at the tick";
    EXPECT_EQ(Requests(kIdleIoctl), 0u);

    RunMs(10100 - (NowMs() - started));
    EXPECT_EQ(Requests(kIdleIoctl), 1u);
}

TEST_F(UsbDeviceTest, SecondIdleRequestWhileOneIsOutstandingIsRefused) {
    ASSERT_EQ(PlugAndStart(Headset(), 1), STATUS_SUCCESS);
    port->SetAutoIdle(false);
    RunMs(5100);
    ASSERT_TRUE(port->IdleRequestPending());

    EXPECT_EQ(Device()->SubmitIdleRequest(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Requests(kIdleIoctl), 1u);
    EXPECT_TRUE(bench.halPower.empty()) << "the hub never called back, yet the device slept";
}

// Cancellation first, completion later: a request arrives while the hub is still in the
// idle callback (the device on its way to D2). The hub completes the cancelled request
// only when the callback returns, so the cancelling side lets go of the IRP first and
// the completion frees it.
TEST_F(UsbDeviceTest, IdleRequestCancelledWhileTheHubRunsItsCallbackIsFreedOnce) {
    ASSERT_EQ(PlugAndStart(Headset(), 1), STATUS_SUCCESS);
    bool requestArrived = false;
    bench.onHalPower = [&](DEVICE_POWER_STATE state) {
        if (state == PowerDeviceD2 && !requestArrived) {
            requestArrived = true;
            EXPECT_TRUE(port->IdleRequestPending());
            Device()->WaitForDeviceReady();
        }
    };
    // The request waits 500 ms for the idle request, which the hub holds until its
    // callback returns.
    RunMs(5100 + 600);

    ASSERT_TRUE(requestArrived);
    EXPECT_FALSE(port->IdleRequestPending());
    EXPECT_EQ(bus->Log().ForIoctl(kIdleIoctl)[0].status, STATUS_CANCELLED);
    EXPECT_EQ(bench.halPower, (std::vector<DEVICE_POWER_STATE>{PowerDeviceD2, PowerDeviceD0}));
    EXPECT_EQ(port->DevicePower(), PowerDeviceD0);

    bench.onHalPower = nullptr;
    RunMs(5100);
    EXPECT_EQ(Requests(kIdleIoctl), 2u) << "the timer was not armed again";
}

// Completion first: the hub completes the idle request itself (the device left the bus
// while suspended); the wake-up of the removal that follows finds nothing to cancel.
TEST_F(UsbDeviceTest, IdleRequestTheHubCompletesFirstIsFreedOnceAndNotCancelled) {
    ASSERT_EQ(PlugAndStart(Headset(), 1), STATUS_SUCCESS);
    RunMs(5100);
    ASSERT_TRUE(port->Suspended());

    bus->Unplug(port);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(bench.devicesAlive, 0);
    EXPECT_EQ(bus->Log().ForIoctl(kIdleIoctl)[0].status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(port->PendingRequests(), 0u);
}

// Removal in any state gives back what the device object holds exactly once: the bus
// interface's reference, the 1 ms timer resolution (already given back in D3), the idle
// request and timer.
TEST_F(UsbDeviceTest, RemovalGivesBackTheBusInterfaceTimerResolutionAndIdleRequestOnce) {
    struct Case {
        const char* name;
        std::function<void(UsbDeviceTest&)> before;
        bool unplug; // the device leaves the bus; otherwise an orderly removal
    };
    const Case cases[] = {
        {"in D0", [](UsbDeviceTest&) {}, false},
        {"after D3",
         [](UsbDeviceTest& test) {
             EXPECT_EQ(test.pnp->SetDevicePower(test.node, PowerDeviceD3), STATUS_SUCCESS);
             EXPECT_EQ(host::Clock::TimerResolutionRequests(), 0);
             EXPECT_EQ(test.bench.halPower.back(), PowerDeviceD3);
         },
         false},
        {"with an idle request outstanding",
         [](UsbDeviceTest& test) {
             test.port->SetAutoIdle(false);
             test.RunMs(5100);
             EXPECT_TRUE(test.port->IdleRequestPending());
         },
         false},
        {"unplugged while suspended",
         [](UsbDeviceTest& test) {
             test.RunMs(5100);
             EXPECT_TRUE(test.port->Suspended());
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PlugAndStart(Headset(), 1), STATUS_SUCCESS);
        EXPECT_EQ(host::Clock::TimerResolutionRequests(), 1);
        EXPECT_EQ(port->BusInterfaceReferences(), 1);
        c.before(*this);

        if (c.unplug) {
            bus->Unplug(port);
        } else {
            EXPECT_EQ(pnp->Remove(node), STATUS_SUCCESS);
        }
        host::Clock::RunUntilQuiet();
        EXPECT_EQ(bench.devicesAlive, 0);
        EXPECT_EQ(host::Clock::TimerResolutionRequests(), 0);
        EXPECT_EQ(port->BusInterfaceReferences(), 0);
        EXPECT_FALSE(port->IdleRequestPending());
        size_t idleRequests = Requests(kIdleIoctl);
        RunMs(20000);
        EXPECT_EQ(Requests(kIdleIoctl), idleRequests) << "the idle timer outlived the device";
        bench.halPower.clear();
    }
}

// A start that fails after the first idle tick: the device object goes (at the removal
// PortCls does for the failed start) while the hub still holds the idle request it sent.
// The device object cancels it and waits for it rather than for the hub to let it go.
TEST_F(UsbDeviceTest, DeviceObjectGoingWithAnIdleRequestHeldCancelsItFirst) {
    bench.createHal = [this](PUNKNOWN outer, CAudioHal** hal) -> NTSTATUS {
        // The hub holds the request without calling back.
        *hal = new (NonPagedPoolNx, host::Pool::Tag("THal"))
            CSlowFailingHal(outer, [this] { port->SetAutoIdle(false); });
        if (*hal == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        (*hal)->NonDelegatingAddRef();
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(PlugAndStart(Headset(), 1), STATUS_UNSUCCESSFUL);
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(bench.devicesAlive, 0);
    ASSERT_EQ(Requests(kIdleIoctl), 1u) << "no idle request went out during the start";
    EXPECT_EQ(bus->Log().ForIoctl(kIdleIoctl)[0].status, STATUS_CANCELLED)
        << "the idle request outlived the device object that sent it";
    EXPECT_EQ(port->PendingRequests(), 0u);
}

// An unplugged device is not told about D3 (its removal stops the HAL), yet the 1 ms
// timer resolution is given back all the same.
TEST_F(UsbDeviceTest, GoingToD3UnpluggedLeavesTheHalAloneAndGivesBackTheTimerResolution) {
    ASSERT_EQ(PlugAndStart(Headset()), STATUS_SUCCESS);
    ASSERT_EQ(host::Clock::TimerResolutionRequests(), 1);
    port->SetPortState(host::UsbPortState::NotConnected);

    EXPECT_EQ(pnp->SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_GE(Requests(IOCTL_INTERNAL_USB_GET_PORT_STATUS), 1u) << "the port was never asked";
    EXPECT_TRUE(bench.halPower.empty()) << "the HAL of a device gone was told about D3";
    EXPECT_EQ(host::Clock::TimerResolutionRequests(), 0);
    EXPECT_EQ(port->DevicePower(), PowerDeviceD3);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, UsbDeviceLifecycle,
    ::testing::Values(DeviceCase{"BrandedHeadset", [] { return Headset(); }, false},
                      DeviceCase{"LsusbHighSpeedHeadset", [] { return LsusbHeadset(); }, true}),
    [](const ::testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace usbdevice_test
