// The ASIO private interface under libFuzzer: each input starts the driver on the
// simulated headset (its HAL's stream engines are stand-ins with one of a few format
// sets that the first byte chooses) and sends the interface a run of device-control
// requests from a native and a 32-bit process, with codes, lengths and bytes from the
// input; handle-sized inputs may be swapped for the caller's own event, another
// process's event or a closed handle. The host fails the input on an Information larger
// than the output, a verifier report or pool left behind.
#include "FuzzTarget.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "framework/AudioFeatureCaps.h"
#include "framework/DeviceInterfaceClasses.h"
#include "framework/IAsioPrivate.h"
#include "framework/ISubdeviceName.h"
#include "usb/DescriptorWalker.h"
#include "usb/UsbDevice.h"
#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "portcls/host/HostPortCls.h"
#include "sim/BrandedHeadset.h"
#include "usb/host/UsbBus.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const ULONG kTag = host::Pool::Tag("Fuzz");

WAVEFORMATEXTENSIBLE Format(USHORT channels, ULONG rate, USHORT bits, USHORT valid, bool dsd) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = USHORT(channels * bits / 8);
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = valid;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    if (dsd) {
        format.SubFormat.Data1 = USB_VID_MAKER;
    }
    return format;
}

struct EngineSpec {
    bool capture;
    bool asio;
    std::vector<WAVEFORMATEXTENSIBLE> formats;
};

// The engine sets an input may choose: the headset's own; PCM and DSD in every
// container, with an engine that is not for ASIO; engines with odd formats (no
// channels, DSD with a zero or one-channel container).
std::vector<EngineSpec> EngineSet(uint8_t choice) {
    switch (choice % 3) {
    case 0:
        return {{false, true, {Format(2, 48000, 16, 16, false), Format(2, 44100, 24, 24, false)}},
                {true, true, {Format(1, 48000, 16, 16, false)}}};
    case 1:
        return {{false,
                 true,
                 {Format(2, 48000, 32, 24, false), Format(2, 48000, 32, 16, false),
                  Format(2, 88200, 32, 32, true), Format(8, 96000, 16, 16, true)}},
                {false, false, {Format(4, 44100, 16, 16, false)}},
                {true, true, {Format(2, 48000, 32, 32, false), Format(2, 88200, 32, 32, true)}}};
    default:
        return {{false, true, {Format(0, 0, 0, 0, false), Format(1, 2822400, 0, 0, true)}},
                {true, true, {Format(1, 176400, 16, 16, true), Format(65535, 48000, 8, 8, false)}}};
    }
}

std::vector<EngineSpec> g_specs;
class CFuzzUsbDevice;
CFuzzUsbDevice* g_device = nullptr;

class CFakeEngine : public IStreamEngine, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CFakeEngine(const EngineSpec& spec) : CUnknown(nullptr), m_spec(spec) {}

    STDMETHODIMP_(ULONG) IsCapture() { return m_spec.capture ? 1 : 0; }
    STDMETHODIMP_(ULONG) GetTerminalKind() { return TERMINAL_KIND_HEADSET; }
    STDMETHODIMP_(NTSTATUS) SetName(PCWSTR name) {
        size_t length = 0;
        while (name[length] != 0 && length < STREAM_ENGINE_NAME_CCH_MAX) {
            ++length;
        }
        std::memcpy(m_name, name, length * sizeof(WCHAR));
        m_name[length] = 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetName(PWSTR name) {
        std::memcpy(name, m_name, sizeof(m_name));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetFormatCount() { return ULONG(m_spec.formats.size()); }
    STDMETHODIMP_(NTSTATUS) GetFormat(ULONG index, PWAVEFORMATEXTENSIBLE format) {
        if (index >= m_spec.formats.size()) {
            return STATUS_INVALID_PARAMETER;
        }
        *format = m_spec.formats[index];
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) GetObjectCount() { return 0; }
    STDMETHODIMP_(NTSTATUS) GetObject(ULONG, IUacObject** object) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(NTSTATUS) SetMiniportCreator(PFNCREATEWAVEMINIPORT, REFCLSID) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) SetTopology(PUNKNOWN, PUNKNOWN) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) InstallMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) RemoveMiniport(PDEVICE_OBJECT, PIRP, PUNKNOWN) {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) FindFormat(PWAVEFORMATEX) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) RegisterCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) UnregisterCallback(PVOID) { return STATUS_NOT_SUPPORTED; }
    STDMETHODIMP_(NTSTATUS) SetPowerState(POWER_STATE) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessBuffer(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) ProcessEffectNodes(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunEffectNodes(PVOID, ULONG, ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunClientNodesPcm(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunClientNodes(ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunTapNodesPcm(PVOID, LONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) RunTapNodes(ULONG) { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) Initialize(ULONG) { return STATUS_SUCCESS; }

    bool Asio() const { return m_spec.asio; }

private:
    EngineSpec m_spec;
    WCHAR m_name[STREAM_ENGINE_NAME_CCH_MAX + 1] = {};
};

STDMETHODIMP_(NTSTATUS) CFakeEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    *object = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, IID_IStreamEngine)) {
        return STATUS_INVALID_PARAMETER;
    }
    *object = static_cast<IStreamEngine*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

class CFuzzUsbDevice : public CUsbDevice {
public:
    explicit CFuzzUsbDevice(PUNKNOWN outer) : CUsbDevice(outer) { g_device = this; }
    ~CFuzzUsbDevice() override {
        if (g_device == this) {
            g_device = nullptr;
        }
    }
    STDMETHODIMP_(NTSTATUS) ConfigureDevice();
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal();
};

class CFuzzHal : public CAudioHal {
public:
    explicit CFuzzHal(PUNKNOWN outer) : CAudioHal(outer) {}
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() {
        for (const EngineSpec& spec : g_specs) {
            auto* engine = new (NonPagedPoolNx, kTag) CFakeEngine(spec);
            if (engine == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            engine->NonDelegatingAddRef();
            NTSTATUS status = AddStreamEngine(engine);
            engine->NonDelegatingRelease();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetEngineCapabilities(ULONG index, PAUDIO_FEATURE_CAPS capabilities) {
        IStreamEngine* engine = nullptr;
        NTSTATUS status = GetStreamEngine(index, &engine);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        RtlZeroMemory(capabilities, sizeof(*capabilities));
        capabilities->StreamFlags =
            static_cast<CFakeEngine*>(engine)->Asio() ? AUDIO_STREAM_FLAG_ASIO : 0;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) Start() {
        NTSTATUS status = g_device->InitializeAsioSettings();
        return NT_SUCCESS(status) ? CAudioHal::Start() : status;
    }
};

STDMETHODIMP_(NTSTATUS) CFuzzUsbDevice::ConfigureDevice() {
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

STDMETHODIMP_(NTSTATUS) CFuzzUsbDevice::UsbCreateUSBHal() {
    PUSB_INTERFACE_DESCRIPTOR control = UsbFindInterfaceDescriptor(
        m_pConfigurationDescriptor, m_ulConfigurationLength, -1, -1, 1, 1, -1);
    if (control == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    m_ucControlInterface = control->bInterfaceNumber;
    auto* hal = new (NonPagedPoolNx, kTag) CFuzzHal(static_cast<IAudioHal*>(this));
    if (hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    hal->NonDelegatingAddRef();
    return AdoptHal(hal);
}

NTSTATUS CreateFuzzUsbDevice(PUNKNOWN* unknown) {
    auto* device = new (NonPagedPoolNx, kTag) CFuzzUsbDevice(nullptr);
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IAudioHal* face = device;
    face->AddRef();
    *unknown = face;
    return STATUS_SUCCESS;
}

// The topology miniport: one bridge pin, named "GlobalTopo".
KSDATARANGE g_BridgeRange = {{sizeof(KSDATARANGE),
                              0,
                              0,
                              0,
                              {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                              {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                              {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};
const PKSDATARANGE g_BridgeRanges[] = {&g_BridgeRange};

class CFuzzTopology : public IMiniportTopology, public ISubdeviceName, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CFuzzTopology(PUNKNOWN outer) : CUnknown(outer) {
        m_pin.KsPinDescriptor.DataRangesCount = 1;
        m_pin.KsPinDescriptor.DataRanges = g_BridgeRanges;
        m_pin.KsPinDescriptor.DataFlow = KSPIN_DATAFLOW_IN;
        m_pin.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
        m_pin.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        m_filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_filter.PinCount = 1;
        m_filter.Pins = &m_pin;
        m_filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
    }
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) {
        *description = &m_filter;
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

private:
    PCPIN_DESCRIPTOR m_pin{};
    PCFILTER_DESCRIPTOR m_filter{};
};

STDMETHODIMP_(NTSTATUS) CFuzzTopology::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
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

NTSTATUS CreateFuzzTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
    auto* miniport = new (pool, kTag) CFuzzTopology(outer);
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<IMiniportTopology*>(miniport);
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS NoWaveMiniport(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG) {
    return STATUS_NOT_SUPPORTED;
}

const ULONG kCodes[] = {
    IOCTL_ASIO_GET_DRIVER_NAME,
    IOCTL_ASIO_GET_CHANNEL_COUNTS,
    IOCTL_ASIO_GET_CHANNEL_INFO,
    IOCTL_ASIO_GET_SAMPLE_TYPES,
    IOCTL_ASIO_GET_BUFFER_SIZES,
    IOCTL_ASIO_SET_EVENT_HANDLE,
    IOCTL_ASIO_QUERY_IN_USE,
    IOCTL_ASIO_SET_SAMPLE_TYPE,
    IOCTL_ASIO_SET_LATENCY,
    IOCTL_ASIO_GET_LATENCIES,
    IOCTL_ASIO_GET_SAMPLE_RATE,
    IOCTL_ASIO_CAN_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE,
    IOCTL_ASIO_GET_BUFFER_SIZE,
    IOCTL_ASIO_CREATE_BUFFERS,
    IOCTL_ASIO_DISPOSE_BUFFERS,
    IOCTL_ASIO_START,
    IOCTL_ASIO_STOP,
    IOCTL_ASIO_RELEASE_EVENT_HANDLE,
    IOCTL_ASIO_CAN_DO_IO_FORMAT,
    IOCTL_ASIO_SET_IO_FORMAT,
    IOCTL_ASIO_GET_IO_FORMAT,
    0x001D6048 /* function 0x812 */,
};

// Reads the input front to back; past its end every read gives zero.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_offset < m_size; }
    uint8_t Byte() { return m_offset < m_size ? m_data[m_offset++] : 0; }
    std::vector<uint8_t> Bytes(size_t count) {
        size_t n = std::min(count, m_size - std::min(m_offset, m_size));
        std::vector<uint8_t> bytes(m_data + m_offset, m_data + m_offset + n);
        m_offset += n;
        bytes.resize(count, 0);
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

// One request: flags (bit 0 the 32-bit process, bits 1-2 which handle replaces the first
// bytes of the input, bit 3 reopen the interface first), the code, the input length, the
// output length (10 bits), then the input.
void SendRequests(Reader& reader, const std::string& link) {
    host::UserProcess native;
    host::UserProcess wow(true);
    host::UserProcess* processes[] = {&native, &wow};
    HANDLE files[] = {native.Open(link).handle, wow.Open(link).handle};
    HANDLE events[] = {native.CreateEvent(), wow.CreateEvent()};
    HANDLE closed = native.CreateEvent();
    native.Close(closed);
    for (int request = 0; request < 64 && reader.More(); ++request) {
        uint8_t flags = reader.Byte();
        ULONG code = kCodes[reader.Byte() % (sizeof(kCodes) / sizeof(kCodes[0]))];
        size_t inputLength = reader.Byte();
        ULONG outputLength = reader.Byte();
        outputLength |= ULONG(reader.Byte() & 0x3) << 8;
        std::vector<uint8_t> input = reader.Bytes(inputLength);
        int caller = flags & 1;
        HANDLE substitute = nullptr;
        switch ((flags >> 1) & 3) {
        case 1:
            substitute = events[caller];
            break;
        case 2:
            substitute = events[1 - caller];
            break;
        case 3:
            substitute = closed;
            break;
        default:
            break;
        }
        if (substitute != nullptr && !input.empty()) {
            ULONG64 value = reinterpret_cast<ULONG64>(substitute);
            std::memcpy(input.data(), &value, std::min<size_t>(input.size(), sizeof(value)));
        }
        if ((flags & 8) != 0) {
            processes[caller]->Close(files[caller]);
            files[caller] = processes[caller]->Open(link).handle;
        }
        if (files[caller] != nullptr) {
            processes[caller]->DeviceIoControl(files[caller], code, input, outputLength);
        }
    }
}

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    host::Registry::Clear();
    host::PortCls::Reset();
    Reader reader(data, size);
    g_specs = EngineSet(reader.Byte());
    g_AdapterCreators.CreateAdapterObject = CreateFuzzUsbDevice;
    g_AdapterCreators.CreateMiniportTopology = CreateFuzzTopology;
    g_AdapterCreators.CreateMiniportWaveCyclic = NoWaveMiniport;
    {
        auto pnp = std::make_unique<host::PnpManager>();
        auto bus = std::make_unique<host::UsbBus>(*pnp);
        PDRIVER_OBJECT driver = nullptr;
        if (NT_SUCCESS(pnp->LoadDriver(DriverEntry, "globaltopo", &driver))) {
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            bus->Plug(std::make_shared<sim::BrandedHeadset>(), driver, &status);
            std::string link;
            for (const host::DeviceInterface& found :
                 host::DeviceInterfaces(GUID_DEVINTERFACE_ASIO_PRIVATE)) {
                if (found.enabled) {
                    link = found.symbolicLink;
                }
            }
            if (NT_SUCCESS(status) && !link.empty()) {
                SendRequests(reader, link);
            }
        }
        bus.reset();
        pnp.reset();
        host::Clock::RunUntilQuiet();
    }
    AdapterRestoreDefaultCreators();
}
