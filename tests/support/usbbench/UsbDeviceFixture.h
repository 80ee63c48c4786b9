// The bench of the suites that start the driver on a simulated USB device: a CUsbDevice
// subclass whose ConfigureDevice does the branded adapter's first steps (IRP stack size,
// descriptors, configuration, bus interface) and creates a HAL on CAudioHal (a recording
// test HAL unless the suite supplies its own), a small topology miniport, and a fixture
// that loads the driver through the PnP manager and plugs a simulated device into the
// host USB bus.
#pragma once
#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "framework/AudioHal.h"
#include "support/usbbench/BenchObjects.h"
#include "usb/UsbDevice.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "usb/host/UsbBus.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbdevice_test {

class CTestUsbDevice;

// What the test HAL and the device objects saw; one per test.
struct Bench {
    // Every PowerChangeState the HAL received, in order.
    std::vector<DEVICE_POWER_STATE> halPower;
    int halStarts = 0;
    int halStops = 0;
    int halsAlive = 0;
    int devicesAlive = 0;
    // The device object created last (borrowed; null once it is destroyed).
    CTestUsbDevice* device = nullptr;
    // Runs inside the HAL's PowerChangeState, after it is recorded.
    std::function<void(DEVICE_POWER_STATE)> onHalPower;
    // When set, creates the HAL instead of the recording test HAL: constructed with
    // Outer as its outer unknown and returned with one non-delegating reference.
    std::function<NTSTATUS(PUNKNOWN Outer, CAudioHal** Hal)> createHal;
};

extern Bench* g_bench;

// The USB device object as the branded adapter starts it, with a test HAL.
class CTestUsbDevice : public CBenchUsbDevice {
public:
    explicit CTestUsbDevice(PUNKNOWN UnknownOuter);
    ~CTestUsbDevice() override;

    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal();

    // What the tests read of the configuration.
    USHORT VendorId() const { return m_usVendorId; }
    USHORT ProductId() const { return m_usProductId; }
    ULONG InterfaceCount() const { return m_ulInterfaceCount; }
    const USBD_INTERFACE_INFORMATION* InterfaceRecord(ULONG index) const {
        return m_ppInterfaceTable != nullptr && index < m_ulInterfaceCount
                   ? m_ppInterfaceTable[index]
                   : nullptr;
    }

    using CUsbDevice::CancelIdleRequest;
    using CUsbDevice::CanIdle;
    using CUsbDevice::SubmitIdleRequest;
};

// The creators the tests put in the driver's creator table.
NTSTATUS CreateTestUsbDevice(PUNKNOWN* Unknown);
NTSTATUS CreateTestTopology(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                            POOL_TYPE PoolType);

class UsbDeviceTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Plugs the model into a new port, with "SelectiveSuspendEnabled" in its "Device
    // Parameters" when given, and has the driver add and start the device. The start's
    // status.
    NTSTATUS PlugAndStart(std::shared_ptr<host::UsbDeviceModel> model,
                          std::optional<uint32_t> selectiveSuspend = std::nullopt);

    // Removes the started device, deletes its "Settings" (the next device takes the same
    // driver key) and unplugs it, so that the next start plugs another.
    void RemoveAndUnplug();
    std::string SettingsPath() const { return node->DriverKeyPath() + "\\Settings"; }
    // The started device object and its IUsbDevice face (borrowed).
    CTestUsbDevice* Device() const { return bench.device; }
    IUsbDevice* Usb() const { return static_cast<IUsbDevice*>(bench.device); }
    // The started adapter object as the USB device object, whichever creator made it
    // (the generic adapter is one); null before a successful start.
    CUsbDevice* GenericAdapter() const;

    // Requests of the traffic log with that I/O control code, or that URB function.
    size_t Requests(ULONG ioctl) const;
    size_t UrbRequests(USHORT function) const;

    // Lets virtual time run for `ms` milliseconds.
    static void RunMs(int64_t ms) { host::Clock::AdvanceMs(ms); }
    static int64_t NowMs() { return host::Clock::Now() / host::kTicksPerMillisecond; }

    Bench bench;
    std::unique_ptr<host::PnpManager> pnp;
    std::unique_ptr<host::UsbBus> bus;
    PDRIVER_OBJECT driver = nullptr;
    host::UsbPort* port = nullptr;
    host::DeviceNode* node = nullptr;
};

} // namespace usbdevice_test
