// The ASIO bench: stand-in stream engines, the HAL that owns them, and the fixture.
#include "AsioBench.h"

#include "framework/AudioFeatureCaps.h"
#include "framework/DeviceInterfaceClasses.h"
#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostDevice.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

#include <ksmedia.h>

namespace asio_test {

namespace {

// kEngineTag goes to the fake-engine base for its engines; kHalTag tags the HAL object itself.
const ULONG kEngineTag = host::Pool::Tag("TEng");
const ULONG kHalTag = host::Pool::Tag("THal");

// The engines the next HAL creates (the fixture sets it before the start).
const std::vector<EngineSpec>* g_specs = nullptr;

// The HAL: creates the stand-in engines, answers each engine's capability record with
// its own ASIO bit, and sets up the device's ASIO settings when it starts.
class CAsioTestHal : public CFakeEngineHal {
public:
    // The HAL reads its engine list through g_specs at construction, so StartWith must set g_specs
    // before the start creates the HAL; halsAlive counts live HALs.
    explicit CAsioTestHal(PUNKNOWN outer) : CFakeEngineHal(outer, *g_specs, kEngineTag) {
        ++usbdevice_test::g_bench->halsAlive;
    }
    ~CAsioTestHal() override { --usbdevice_test::g_bench->halsAlive; }

    // The device's ASIO settings are set up first; if that fails, the base Start never runs and
    // the failure status is returned instead.
    STDMETHODIMP_(NTSTATUS) Start() {
        ++usbdevice_test::g_bench->halStarts;
        NTSTATUS status = usbdevice_test::g_bench->device->InitializeAsioSettings();
        return NT_SUCCESS(status) ? CAudioHal::Start() : status;
    }
};

NTSTATUS CreateAsioTestHal(PUNKNOWN outer, CAudioHal** hal) {
    // Allocated from non-paged pool under kHalTag; a null result becomes
    // STATUS_INSUFFICIENT_RESOURCES.
    auto* created = new (NonPagedPoolNx, kHalTag) CAsioTestHal(outer);
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A reference is taken before the pointer is handed to the caller.
    created->NonDelegatingAddRef();
    *hal = created;
    return STATUS_SUCCESS;
}

// The stand-in engines install no wave subdevice, so no wave miniport is ever created.
NTSTATUS NoWaveMiniport(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG) {
    return STATUS_NOT_SUPPORTED;
}

const GUID kDsdSubtype = {
    USB_VID_MAKER, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

} // namespace

// Block align and byte rate follow from the arguments: 2 channels at 24 bits give 6-byte blocks,
// and at 48000 Hz 288000 bytes per second.
WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits, USHORT validBits) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = bits;
    format.Format.nBlockAlign = USHORT(channels * bits / 8);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX.
    format.Format.cbSize = 22;
    // A validBits of 0 means every bit is valid.
    format.Samples.wValidBitsPerSample = validBits != 0 ? validBits : bits;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

// Same layout and sizes as Pcm, with only the SubFormat replaced by kDsdSubtype.
WAVEFORMATEXTENSIBLE Dsd(USHORT channels, ULONG rate, USHORT bits) {
    WAVEFORMATEXTENSIBLE format = Pcm(channels, rate, bits);
    format.SubFormat = kDsdSubtype;
    return format;
}

// A stereo render engine and a mono capture engine, each offering 44100 and 48000 Hz at 16 and 24
// bits.
std::vector<EngineSpec> HeadsetEngines() {
    EngineSpec render;
    render.formats = {Pcm(2, 44100, 16), Pcm(2, 48000, 16), Pcm(2, 44100, 24), Pcm(2, 48000, 24)};
    EngineSpec capture;
    capture.capture = true;
    capture.formats = {Pcm(1, 44100, 16), Pcm(1, 48000, 16), Pcm(1, 44100, 24), Pcm(1, 48000, 24)};
    return {render, capture};
}

void AsioTest::SetUp() {
    UsbDeviceTest::SetUp();
    // The ASIO HAL replaces the base fixture's HAL creator, and the wave creator is replaced so
    // any attempt to create a wave miniport fails.
    bench.createHal = CreateAsioTestHal;
    g_AdapterCreators.CreateMiniportWaveCyclic = NoWaveMiniport;
}

void AsioTest::TearDown() {
    UsbDeviceTest::TearDown();
    // Cleared after the base teardown, so no later HAL can read this fixture's engine list.
    g_specs = nullptr;
}

NTSTATUS AsioTest::StartWith(std::vector<EngineSpec> engines,
                             std::shared_ptr<sim::BrandedHeadset> model) {
    // g_specs points at this member, not at the argument, so the list lives as long as the
    // fixture.
    engineSpecs = std::move(engines);
    g_specs = &engineSpecs;
    // Without a model, a default BrandedHeadset is used.
    headset = model ? std::move(model) : std::make_shared<sim::BrandedHeadset>();
    return PlugAndStart(headset);
}

std::string AsioTest::AsioLink() const {
    // Returns the first enabled ASIO link, or an empty string when none is enabled.
    for (const host::DeviceInterface& found :
         host::DeviceInterfaces(GUID_DEVINTERFACE_ASIO_PRIVATE)) {
        if (found.enabled) {
            return found.symbolicLink;
        }
    }
    return {};
}

HANDLE AsioTest::OpenAsio(host::UserProcess& process) {
    std::string link = AsioLink();
    // EXPECT rather than ASSERT: a failure is recorded and the handle from the open is returned
    // anyway.
    EXPECT_FALSE(link.empty()) << "the ASIO interface is not enabled";
    host::OpenResult opened = process.Open(link);
    EXPECT_EQ(opened.status, STATUS_SUCCESS) << "opening the ASIO interface";
    return opened.handle;
}

host::IoctlResult AsioTest::Call(host::UserProcess& process, HANDLE handle, ULONG code,
                                 const std::vector<uint8_t>& input, ULONG outputLength) {
    return process.DeviceIoControl(handle, code, input, outputLength);
}

uint32_t AsioTest::CallUlong(host::UserProcess& process, HANDLE handle, ULONG code,
                             const std::vector<uint8_t>& input) {
    // Four bytes of output are asked for; when none come back the result is 0xFFFFFFFF.
    host::IoctlResult result = Call(process, handle, code, input, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << "code 0x" << std::hex << code;
    std::vector<uint32_t> values = ToUlongs(result.output);
    return values.empty() ? 0xFFFFFFFFu : values[0];
}

ASIO_CHANNEL_INFO AsioTest::ChannelInfo(host::UserProcess& process, HANDLE handle, LONG channel,
                                        bool input, NTSTATUS* status) {
    ASIO_CHANNEL_INFO info{};
    info.Channel = channel;
    info.IsInput = input ? 1 : 0;
    // The record goes in with the channel and direction and comes back filled in; unless the call
    // succeeds with a record of exactly that size, the caller gets back what it sent.
    std::vector<uint8_t> record(sizeof(info));
    std::memcpy(record.data(), &info, sizeof(info));
    host::IoctlResult result =
        Call(process, handle, IOCTL_ASIO_GET_CHANNEL_INFO, record, sizeof(info));
    if (status != nullptr) {
        *status = result.status;
    }
    if (result.status == STATUS_SUCCESS && result.output.size() == sizeof(info)) {
        std::memcpy(&info, result.output.data(), sizeof(info));
    }
    return info;
}

std::vector<uint8_t> BuffersRequest(uint32_t period,
                                    std::initializer_list<std::pair<bool, uint32_t>> channels) {
    // A header of three values, the first 0, then the channel count and the period, followed by
    // one pair per channel: 1 for input or 0 for output, then the channel number.
    std::vector<uint8_t> bytes = Ulongs({0, uint32_t(channels.size()), period});
    for (const auto& [input, channel] : channels) {
        std::vector<uint8_t> entry = Ulongs({input ? 1u : 0u, channel});
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

std::vector<uint8_t> HandleBytes(HANDLE handle, bool caller32Bit) {
    uint64_t value = reinterpret_cast<uint64_t>(handle);
    // A 32-bit caller's handle is the first four bytes of the 64-bit value, its low half on a
    // little-endian host.
    std::vector<uint8_t> bytes(caller32Bit ? 4 : 8);
    std::memcpy(bytes.data(), &value, bytes.size());
    return bytes;
}

CFakeEngine* AsioTest::Engine(ULONG index) const {
    IStreamEngine* engine = nullptr;
    // Returns null when there is no device or it has no engine at that index; the cast presumes
    // the engines are the bench's CFakeEngine objects.
    if (Device() == nullptr || !NT_SUCCESS(Device()->GetStreamEngine(index, &engine))) {
        return nullptr;
    }
    return static_cast<CFakeEngine*>(engine);
}

std::vector<uint64_t> AsioTest::CreateBuffers(host::UserProcess& process, HANDLE handle,
                                              const std::vector<uint8_t>& request, ULONG engines,
                                              NTSTATUS* status) {
    // Each address takes 4 bytes for a 32-bit caller and 8 otherwise, so two engines ask for 8 or
    // 16 bytes.
    ULONG width = process.Is32Bit() ? 4 : 8;
    host::IoctlResult result =
        Call(process, handle, IOCTL_ASIO_CREATE_BUFFERS, request, engines * width);
    if (status != nullptr) {
        *status = result.status;
    }
    std::vector<uint64_t> addresses;
    if (result.status == STATUS_SUCCESS) {
        // Each address is read into a zeroed 64-bit value, so 4-byte addresses come out
        // zero-extended; a trailing piece shorter than one address is ignored, and on failure the
        // list stays empty.
        for (size_t offset = 0; offset + width <= result.output.size(); offset += width) {
            uint64_t address = 0;
            std::memcpy(&address, result.output.data() + offset, width);
            addresses.push_back(address);
        }
    }
    return addresses;
}

RingView AsioTest::Ring(host::UserProcess& process, uint64_t address) {
    RingView view;
    auto* user = reinterpret_cast<void*>(address);
    // The header is mapped first because its Length gives the size of the data that directly
    // follows it; the data stays null when the header cannot be mapped.
    view.header = static_cast<ASIO_RING_HEADER*>(process.ViewData(user, sizeof(ASIO_RING_HEADER)));
    if (view.header != nullptr) {
        view.data = static_cast<uint8_t*>(process.ViewData(
            static_cast<uint8_t*>(user) + sizeof(ASIO_RING_HEADER), view.header->Length));
    }
    return view;
}

std::string AsioTest::SettingsPath() const {
    // Settings live under the PDO's driver key, in its Settings subkey.
    return host::DriverKeyPath(node->Pdo()) + "\\Settings";
}

std::optional<uint32_t> AsioTest::StoredSetting(const char* name) const {
    auto value = host::Registry::GetValue(SettingsPath(), name);
    // Only a value of exactly 4 bytes counts as stored; anything else, or no value, gives nullopt.
    if (!value || value->data.size() != 4) {
        return std::nullopt;
    }
    uint32_t stored = 0;
    std::memcpy(&stored, value->data.data(), 4);
    return stored;
}

} // namespace asio_test
