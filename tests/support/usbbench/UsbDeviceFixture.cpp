// The bench of the suites that start the driver on a simulated USB device: the test
// device object, its HAL, a topology miniport and the fixture.
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

namespace usbdevice_test {

// Set only between SetUp and TearDown; the test HAL and device objects dereference it in their
// constructors, destructors and methods.
Bench* g_bench = nullptr;

namespace {

const ULONG kHalTag = host::Pool::Tag("THal");
const ULONG kMiniportTag = host::Pool::Tag("Test");

// The HAL the test device object creates: it records its power changes, start and stop.
class CTestHal : public CAudioHal {
public:
    // TearDown expects these increments and decrements to balance to zero.
    explicit CTestHal(PUNKNOWN outer) : CAudioHal(outer) { ++g_bench->halsAlive; }
    ~CTestHal() override { --g_bench->halsAlive; }

    STDMETHODIMP_(NTSTATUS) ConfigureDevice() { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Start() {
        ++g_bench->halStarts;
        return CAudioHal::Start();
    }
    STDMETHODIMP_(NTSTATUS) Stop() {
        ++g_bench->halStops;
        return CAudioHal::Stop();
    }
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) {
        // The state is recorded before the hook runs and before the base handles the change, so
        // the hook already finds it in halPower.
        g_bench->halPower.push_back(state.DeviceState);
        if (g_bench->onHalPower) {
            g_bench->onHalPower(state.DeviceState);
        }
        CAudioHal::PowerChangeState(state);
    }
};

} // namespace

// ---------------------------------------------------------------- device object

CTestUsbDevice::CTestUsbDevice(PUNKNOWN UnknownOuter) : CBenchUsbDevice(UnknownOuter) {
    ++g_bench->devicesAlive;
    // Each new device object takes this pointer; the destructor clears it only while it still
    // names that object, so a newer device's pointer survives an older one's destruction.
    g_bench->device = this;
}

CTestUsbDevice::~CTestUsbDevice() {
    --g_bench->devicesAlive;
    if (g_bench->device == this) {
        g_bench->device = nullptr;
    }
}

// Any audio function gets the suite's HAL or the test HAL, aggregated with this object.
STDMETHODIMP_(NTSTATUS) CTestUsbDevice::UsbCreateUSBHal() {
    return AdoptControlInterfaceHal([](PUNKNOWN outer, CAudioHal** hal) -> NTSTATUS {
        // A suite's createHal is used instead of the recording test HAL.
        if (g_bench->createHal) {
            return g_bench->createHal(outer, hal);
        }
        *hal = new (NonPagedPoolNx, kHalTag) CTestHal(outer);
        if (*hal == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        (*hal)->NonDelegatingAddRef();
        return STATUS_SUCCESS;
    });
}

NTSTATUS CreateTestUsbDevice(PUNKNOWN* unknown) {
    return CreateUsbAdapterObject<CTestUsbDevice>(unknown);
}

NTSTATUS CreateTestTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
    // The filter with the audio and topology categories.
    return CreateBridgeTopology(unknown, outer, pool, kMiniportTag,
                                BridgeTopologyDescription(true));
}

// ---------------------------------------------------------------- fixture

void UsbDeviceTest::SetUp() {
    // Set before the driver loads, so objects made while it loads and starts find the bench.
    g_bench = &bench;
    g_AdapterCreators.CreateAdapterObject = CreateTestUsbDevice;
    g_AdapterCreators.CreateMiniportTopology = CreateTestTopology;
    pnp = std::make_unique<host::PnpManager>();
    bus = std::make_unique<host::UsbBus>(*pnp);
    ASSERT_EQ(pnp->LoadDriver(DriverEntry, "globaltopo", &driver), STATUS_SUCCESS);
}

void UsbDeviceTest::TearDown() {
    // The bus unplugs what is still plugged; the PnP manager unloads the driver. A
    // power request the driver made may still be finishing on a worker thread.
    bus.reset();
    pnp.reset();
    host::Clock::RunUntilQuiet();
    EXPECT_EQ(bench.devicesAlive, 0) << "a USB device object outlived its device";
    EXPECT_EQ(bench.halsAlive, 0) << "a HAL outlived its USB device object";
    // Puts back the default creators, whatever this test or a chip-family fixture installed.
    AdapterRestoreDefaultCreators();
    g_bench = nullptr;
}

void UsbDeviceTest::RemoveAndUnplug() {
    if (node != nullptr) {
        EXPECT_EQ(STATUS_SUCCESS, pnp->Remove(node));
        // The "Settings" key is deleted only when a device node was created.
        host::Registry::DeleteKey(SettingsPath());
    }
    if (port != nullptr) {
        bus->Unplug(port);
    }
    // Ten virtual milliseconds are run before port and node are cleared, so the next start plugs a
    // new device.
    RunMs(10);
    port = nullptr;
    node = nullptr;
}

NTSTATUS UsbDeviceTest::PlugAndStart(std::shared_ptr<host::UsbDeviceModel> model,
                                     std::optional<uint32_t> selectiveSuspend) {
    port = bus->Plug(std::move(model));
    if (port == nullptr || port->Node() == nullptr) {
        ADD_FAILURE() << "the bus did not plug the device";
        return STATUS_UNSUCCESSFUL;
    }
    node = port->Node();
    if (selectiveSuspend.has_value()) {
        // Written before AddDevice, so the driver can find it when it adds and starts the device.
        EXPECT_TRUE(host::Registry::SetDword(node->DeviceParametersPath(),
                                             "SelectiveSuspendEnabled", *selectiveSuspend));
    }
    NTSTATUS status = pnp->AddDevice(node, driver);
    // A failed AddDevice skips Start and returns its own status.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return pnp->Start(node);
}

CUsbDevice* UsbDeviceTest::GenericAdapter() const {
    // A top device that is still the PDO means no driver device sits on the node, so there is no
    // adapter extension to read.
    if (node == nullptr || node->Top() == nullptr || node->Top() == node->Pdo()) {
        return nullptr;
    }
    PADAPTER_EXTENSION extension = AdapterGetExtension(node->Top());
    if (extension == nullptr || extension->Adapter == nullptr) {
        return nullptr;
    }
    // The extension's adapter interface is mapped back to its CAudioHal object and cast to
    // CUsbDevice, whichever creator made it.
    return static_cast<CUsbDevice*>(CAudioHal::FromInterface(extension->Adapter));
}

size_t UsbDeviceTest::Requests(ULONG ioctl) const {
    // Counts every entry of the bus's traffic log with that control code.
    return bus->Log().ForIoctl(ioctl).size();
}

size_t UsbDeviceTest::UrbRequests(USHORT function) const {
    return bus->Log().ForFunction(function).size();
}

} // namespace usbdevice_test
