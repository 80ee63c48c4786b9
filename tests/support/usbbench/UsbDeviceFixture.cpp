// The bench of the suites that start the driver on a simulated USB device: the test
// device object, its HAL, a topology miniport and the fixture.
#include "support/usbbench/UsbDeviceFixture.h"

#include "framework/ISubdeviceName.h"
#include "usb/DescriptorWalker.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

namespace usbdevice_test {

Bench* g_bench = nullptr;

namespace {

const ULONG kHalTag = host::Pool::Tag("THal");
const ULONG kAdapterTag = host::Pool::Tag("PcCr");
const ULONG kMiniportTag = host::Pool::Tag("Test");

// The HAL the test device object creates: it records its power changes, start and stop.
class CTestHal : public CAudioHal {
public:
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
        g_bench->halPower.push_back(state.DeviceState);
        if (g_bench->onHalPower) {
            g_bench->onHalPower(state.DeviceState);
        }
        CAudioHal::PowerChangeState(state);
    }
};

// The topology miniport: named "GlobalTopo", one bridge pin.
KSDATARANGE g_BridgeRange = {{sizeof(KSDATARANGE),
                              0,
                              0,
                              0,
                              {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                              {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                              {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
const PKSDATARANGE g_BridgeRanges[] = {&g_BridgeRange};

const PCFILTER_DESCRIPTOR& TopologyDescription() {
    static PCPIN_DESCRIPTOR pin = [] {
        PCPIN_DESCRIPTOR p = {};
        p.KsPinDescriptor.DataRangesCount = 1;
        p.KsPinDescriptor.DataRanges = g_BridgeRanges;
        p.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        p.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        return p;
    }();
    static GUID categories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
    static PCFILTER_DESCRIPTOR filter = [] {
        PCFILTER_DESCRIPTOR f = {};
        f.PinSize = sizeof(PCPIN_DESCRIPTOR);
        f.PinCount = 1;
        f.Pins = &pin;
        f.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        f.CategoryCount = 2;
        f.Categories = categories;
        return f;
    }();
    return filter;
}

class CTestTopology : public IMiniportTopology, public ISubdeviceName, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestTopology(PUNKNOWN outer) : CUnknown(outer) {}

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) {
        *description = const_cast<PPCFILTER_DESCRIPTOR>(&TopologyDescription());
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
        return STATUS_NOT_IMPLEMENTED;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG pin) {
        return *pin == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(NTSTATUS) GetSubdeviceName(PWSTR* name) {
        static WCHAR text[] = {'G', 'l', 'o', 'b', 'a', 'l', 'T', 'o', 'p', 'o', 0};
        *name = text;
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP_(NTSTATUS) CTestTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportTopology)) {
        *object = static_cast<IMiniportTopology*>(this);
    } else if (IsEqualGUID(iid, IID_ISubdeviceName)) {
        *object = static_cast<ISubdeviceName*>(this);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------- device object

CTestUsbDevice::CTestUsbDevice(PUNKNOWN UnknownOuter) : CUsbDevice(UnknownOuter) {
    ++g_bench->devicesAlive;
    g_bench->device = this;
}

CTestUsbDevice::~CTestUsbDevice() {
    --g_bench->devicesAlive;
    if (g_bench->device == this) {
        g_bench->device = nullptr;
    }
}

// The branded adapter's first steps, then the HAL's initialisation.
STDMETHODIMP_(NTSTATUS) CTestUsbDevice::ConfigureDevice() {
    m_cIrpStackSize = static_cast<CCHAR>(m_pDeviceObject->StackSize + 1);
    NTSTATUS status = GetDeviceDescriptor();
    if (NT_SUCCESS(status)) {
        status = SelectConfiguration();
    }
    if (NT_SUCCESS(status)) {
        status = QueryUsbdiInterface();
    }
    if (NT_SUCCESS(status)) {
        status = UsbCreateUSBHal();
    }
    if (NT_SUCCESS(status)) {
        status =
            m_pHalAudio->Initialize(nullptr, m_pDeviceObject, m_pLowerDevice, m_pPhysicalDevice);
    }
    return status;
}

// Any audio function gets the test HAL, aggregated with this object.
STDMETHODIMP_(NTSTATUS) CTestUsbDevice::UsbCreateUSBHal() {
    PUSB_INTERFACE_DESCRIPTOR control = UsbFindInterfaceDescriptor(
        m_pConfigurationDescriptor, m_ulConfigurationLength, -1, -1, 1, 1, -1);
    if (control == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ucControlInterface = control->bInterfaceNumber;
    CAudioHal* hal = nullptr;
    if (g_bench->createHal) {
        NTSTATUS status = g_bench->createHal(static_cast<IAudioHal*>(this), &hal);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        hal = new (NonPagedPoolNx, kHalTag) CTestHal(static_cast<IAudioHal*>(this));
        if (hal == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        hal->NonDelegatingAddRef();
    }
    return AdoptHal(hal);
}

NTSTATUS CreateTestUsbDevice(PUNKNOWN* unknown) {
    auto* device = new (NonPagedPoolNx, kAdapterTag) CTestUsbDevice(nullptr);
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IAudioHal* face = device;
    face->AddRef();
    *unknown = face;
    return STATUS_SUCCESS;
}

NTSTATUS CreateTestTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
    auto* miniport = new (pool, kMiniportTag) CTestTopology(outer);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<IMiniportTopology*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- fixture

void UsbDeviceTest::SetUp() {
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
    AdapterRestoreDefaultCreators();
    g_bench = nullptr;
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
        EXPECT_TRUE(host::Registry::SetDword(node->DeviceParametersPath(),
                                             "SelectiveSuspendEnabled", *selectiveSuspend));
    }
    NTSTATUS status = pnp->AddDevice(node, driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return pnp->Start(node);
}

size_t UsbDeviceTest::Requests(ULONG ioctl) const {
    return bus->Log().ForIoctl(ioctl).size();
}

size_t UsbDeviceTest::UrbRequests(USHORT function) const {
    return bus->Log().ForFunction(function).size();
}

} // namespace usbdevice_test
