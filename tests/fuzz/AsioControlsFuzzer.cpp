// The ASIO private interface under libFuzzer: each input starts the driver on the
// simulated headset (its HAL's stream engines are stand-ins with one of a few format
// sets that the first byte chooses) and sends the interface a run of device-control
// requests from a native and a 32-bit process, with codes, lengths and bytes from the
// input; handle-sized inputs may be swapped for the caller's own event, another
// process's event or a closed handle. Between requests the engines may pull, push and
// complete transfers for their ASIO clients, the caller may write into the rings mapped
// into it, the device may sleep and wake, and stops may be left waiting or cancelled. The host
// fails the input on an Information larger than the output, a verifier report or pool left behind.
#include "FuzzTarget.h"

#include "../asio/FakeEngineHal.h"
#include "../support/usbbench/BenchObjects.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "framework/AudioFeatureCaps.h"
#include "framework/DeviceInterfaceClasses.h"
#include "framework/IAsioPrivate.h"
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

using asio_test::CFakeEngineHal;
using asio_test::EngineSpec;
using usbdevice_test::BridgeTopologyDescription;
using usbdevice_test::CBenchUsbDevice;
using usbdevice_test::CreateBridgeTopology;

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

// The engine sets an input may choose: the headset's own; PCM and DSD in every
// container, with an engine that is not for ASIO; engines with odd formats (no
// channels, DSD with a zero or one-channel container).
std::vector<EngineSpec> EngineSet(uint8_t choice) {
    const ULONG headset = TERMINAL_KIND_HEADSET;
    switch (choice % 3) {
    case 0:
        return {{false,
                 headset,
                 true,
                 {Format(2, 48000, 16, 16, false), Format(2, 44100, 24, 24, false)}},
                {true, headset, true, {Format(1, 48000, 16, 16, false)}}};
    case 1:
        return {{false,
                 headset,
                 true,
                 {Format(2, 48000, 32, 24, false), Format(2, 48000, 32, 16, false),
                  Format(2, 88200, 32, 32, true), Format(8, 96000, 16, 16, true)}},
                {false, headset, false, {Format(4, 44100, 16, 16, false)}},
                {true,
                 headset,
                 true,
                 {Format(2, 48000, 32, 32, false), Format(2, 88200, 32, 32, true)}}};
    default:
        return {{false, headset, true, {Format(0, 0, 0, 0, false), Format(1, 2822400, 0, 0, true)}},
                {true,
                 headset,
                 true,
                 {Format(1, 176400, 16, 16, true), Format(65535, 48000, 8, 8, false)}}};
    }
}

std::vector<EngineSpec> g_specs;
class CFuzzUsbDevice;
CFuzzUsbDevice* g_device = nullptr;

class CFuzzUsbDevice : public CBenchUsbDevice {
public:
    explicit CFuzzUsbDevice(PUNKNOWN outer) : CBenchUsbDevice(outer) { g_device = this; }
    ~CFuzzUsbDevice() override {
        if (g_device == this) {
            g_device = nullptr;
        }
    }
    STDMETHODIMP_(NTSTATUS) UsbCreateUSBHal();
};

// The stand-in engines of the chosen set; the device's ASIO settings are set up at the
// start, as every device configuration does.
class CFuzzHal : public CFakeEngineHal {
public:
    explicit CFuzzHal(PUNKNOWN outer) : CFakeEngineHal(outer, g_specs, kTag) {}
    STDMETHODIMP_(NTSTATUS) Start() {
        NTSTATUS status = g_device->InitializeAsioSettings();
        return NT_SUCCESS(status) ? CAudioHal::Start() : status;
    }
};

STDMETHODIMP_(NTSTATUS) CFuzzUsbDevice::UsbCreateUSBHal() {
    return AdoptControlInterfaceHal([](PUNKNOWN outer, CAudioHal** hal) -> NTSTATUS {
        *hal = new (NonPagedPoolNx, kTag) CFuzzHal(outer);
        if (*hal == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        (*hal)->NonDelegatingAddRef();
        return STATUS_SUCCESS;
    });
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

// The topology miniport: one bridge pin without categories, named "GlobalTopo".
NTSTATUS CreateFuzzTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_TYPE pool) {
    return CreateBridgeTopology(unknown, outer, pool, kTag, BridgeTopologyDescription(false));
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

// The stand-in engine at Index of the started device, or null.
asio_test::CFakeEngine* FakeEngine(ULONG index) {
    IStreamEngine* engine = nullptr;
    if (g_device == nullptr || !NT_SUCCESS(g_device->GetStreamEngine(index, &engine))) {
        return nullptr;
    }
    return static_cast<asio_test::CFakeEngine*>(engine);
}

// What else happens while requests arrive: an engine pulls, pushes or completes a
// transfer of its current client, the caller writes into its own mapped rings, the device
// sleeps or wakes, a stop is sent without waiting or a waiting one cancelled.
struct World {
    host::PnpManager* pnp;
    host::DeviceNode* node;
    std::vector<std::unique_ptr<host::PendingIoctl>> pending;
    bool asleep = false;
};

void Act(World& world, host::UserProcess& process, HANDLE file, uint8_t what, ULONG amount,
         const std::vector<uint8_t>& input) {
    asio_test::CFakeEngine* engine = FakeEngine(amount % 4);
    switch (what % 7) {
    case 0:
    case 1: {
        // A packet of up to 8 KB; the receiver may copy a whole count into it.
        std::vector<uint8_t> packet(input);
        ULONG bytes = (amount >> 2) * 8;
        packet.resize(bytes);
        if (engine != nullptr) {
            engine->Notify(what % 7 == 0 ? CYCLIC_NOTIFY_RENDER_PULL : CYCLIC_NOTIFY_CAPTURE_PUSH,
                           packet.data(), bytes);
        }
        break;
    }
    case 2:
        if (engine != nullptr) {
            engine->Notify(CYCLIC_NOTIFY_TRANSFER_DONE, nullptr, amount);
        }
        break;
    case 3:
        for (const host::UserProcess::MappedView& view : process.Views()) {
            size_t offset = std::min<size_t>(amount, view.length);
            size_t count = std::min(input.size(), view.length - offset);
            if (count == 0) {
                continue;
            }
            process.WriteMemory(static_cast<uint8_t*>(view.address) + offset, input.data(), count);
        }
        break;
    case 4:
        world.asleep = !world.asleep;
        world.pnp->SetDevicePower(world.node, world.asleep ? PowerDeviceD3 : PowerDeviceD0);
        break;
    case 5:
        if (file != nullptr && world.pending.size() < 4) {
            world.pending.push_back(process.DeviceIoControlAsync(file, IOCTL_ASIO_STOP, {}, 0));
        }
        break;
    default:
        if (!world.pending.empty()) {
            world.pending.front()->Cancel();
            world.pending.front()->Wait();
            world.pending.erase(world.pending.begin());
        }
        break;
    }
}

// One request: flags (bit 0 the 32-bit process, bits 1-2 which handle replaces the first
// bytes of the input, bit 3 reopen the interface first, bit 4 an action of Act instead
// of a request, chosen by the code byte with the output length as its amount), the code,
// the input length, the output length (10 bits), then the input.
void SendRequests(Reader& reader, const std::string& link, World& world) {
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
        if ((flags & 0x10) != 0) {
            Act(world, *processes[caller], files[caller], uint8_t(code), outputLength, input);
        } else if (files[caller] != nullptr && world.asleep && code == IOCTL_ASIO_STOP) {
            // A stop waits for the device to wake: the caller must not block on it.
            if (world.pending.size() < 4) {
                world.pending.push_back(processes[caller]->DeviceIoControlAsync(
                    files[caller], code, input, outputLength));
            }
        } else if (files[caller] != nullptr) {
            processes[caller]->DeviceIoControl(files[caller], code, input, outputLength);
        }
    }
    // The device wakes, so that kept stops finish, before the processes go.
    if (world.asleep) {
        world.pnp->SetDevicePower(world.node, PowerDeviceD0);
        world.asleep = false;
    }
    world.pending.clear();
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
            host::UsbPort* port =
                bus->Plug(std::make_shared<sim::BrandedHeadset>(), driver, &status);
            std::string link;
            for (const host::DeviceInterface& found :
                 host::DeviceInterfaces(GUID_DEVINTERFACE_ASIO_PRIVATE)) {
                if (found.enabled) {
                    link = found.symbolicLink;
                }
            }
            if (NT_SUCCESS(status) && !link.empty() && port != nullptr) {
                World world{pnp.get(), port->Node(), {}};
                SendRequests(reader, link, world);
            }
        }
        bus.reset();
        pnp.reset();
        host::Clock::RunUntilQuiet();
    }
    AdapterRestoreDefaultCreators();
}
