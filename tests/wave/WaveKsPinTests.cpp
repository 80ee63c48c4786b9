// The wave filters on the host PortCls, opened and streamed through the KS client the
// way an audio engine does: the pin's ranges with their attribute lists, intersection,
// the RAW-only connection, and render and capture through the memory engine's timed
// "hardware" in virtual time.
#include "WaveTestSupport.h"

#include "adapter/Adapter.h"
#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "portcls/host/HostPortCls.h"

#include <algorithm>
#include <cstring>

namespace wave_test {
namespace {

// What StartDevice installs: the test fills the engines before it starts the device.
std::vector<CMemoryEngine*> g_engines;
// Set by StartDevice when PortCls starts the node, holding the one reference StartDevice takes on
// it; TearDown drops that reference and sets this back to null, so each test builds its own HAL.
CMemoryHal* g_hal = nullptr;

// One wave subdevice per engine, named by its miniport. PASSIVE_LEVEL.
NTSTATUS InstallWave(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources, ULONG index) {
    // If PcNewPort fails no port exists, so this early return is the only exit that skips the
    // Release at the end; every later failure falls through to it.
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUNKNOWN miniport = nullptr;
    // The index picks the miniport's engine. It is the engine's position in g_engines, as
    // StartDevice's loop passes it.
    status =
        CreateMiniportWaveCyclic(&miniport, CLSID_PortWaveCyclic, nullptr, NonPagedPoolNx, index);
    if (NT_SUCCESS(status)) {
        // The shared HAL is handed to every port as its adapter object, so g_hal must exist before
        // any InstallWave runs; StartDevice creates it first.
        status = port->Init(device, irp, miniport, g_hal->Unknown(), resources);
    }
    // The subdevice name comes from the miniport itself through ISubdeviceName. The interface
    // reference is dropped as soon as the name has been read.
    ISubdeviceName* naming = nullptr;
    if (NT_SUCCESS(status)) {
        status = miniport->QueryInterface(IID_ISubdeviceName, reinterpret_cast<PVOID*>(&naming));
    }
    PWSTR name = nullptr;
    if (NT_SUCCESS(status)) {
        status = naming->GetSubdeviceName(&name);
        naming->Release();
    }
    if (NT_SUCCESS(status)) {
        // The tests open the filters by the names registered here, such as "HeadSetOut00Wave".
        status = PcRegisterSubdevice(device, name, port);
    }
    // miniport stays null when its creation failed. Whether or not registration succeeded, this
    // function drops the references it took itself.
    if (miniport != nullptr) {
        miniport->Release();
    }
    port->Release();
    return status;
}

// PortCls calls this on start with the list built from g_engines, so a test fills g_engines before
// pnp.Start. The extension's mutex is initialised before anything else touches the extension.
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PADAPTER_EXTENSION extension = AdapterGetExtension(device);
    KeInitializeMutex(&extension->ExtensionMutex, 0);
    std::vector<IStreamEngine*> faces;
    for (CMemoryEngine* engine : g_engines) {
        faces.push_back(static_cast<IStreamEngine*>(engine));
    }
    // Allocated from non-paged pool with the test's tag; the null check covers a failed
    // allocation.
    g_hal = new (NonPagedPoolNx, kTestTag) CMemoryHal(faces, device);
    if (g_hal == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This reference is the one TearDown releases with NonDelegatingRelease.
    g_hal->NonDelegatingAddRef();
    NTSTATUS status = STATUS_SUCCESS;
    // Engines are installed in order and the loop stops at the first failure, whose status is
    // returned; subdevices installed before it stay. With SetUp's two engines it calls InstallWave
    // with index 0 (render) and then 1 (capture).
    for (ULONG index = 0; index < g_engines.size() && NT_SUCCESS(status); ++index) {
        status = InstallWave(device, irp, resources, index);
    }
    return status;
}

// Room for up to four subdevices is asked for, and two are registered here. The extension size
// leaves space for an ADAPTER_EXTENSION behind PortCls's own part, which StartDevice reaches
// through AdapterGetExtension.
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, 4,
                              PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(ADAPTER_EXTENSION));
}

// pnp.LoadDriver in SetUp calls this entry point.
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

// SetUp must build the engines and set g_engines before the node starts, because starting it runs
// StartDevice. TearDown undoes this in reverse: pins, then filters, then the client, then removal
// of the node, then the HAL, then the engines.
class WaveKsPin : public ::testing::Test {
protected:
    void SetUp() override {
        // The render engine offers 48000 and 44100 Hz stereo 16-bit, and the capture engine offers
        // only 48000 Hz. The intersection and proposal tests rely on this.
        render = NewMemoryEngine(0, "HeadSetOut00",
                                 {EngineFormat(2, 48000, 16), EngineFormat(2, 44100, 16)});
        capture = NewMemoryEngine(1, "HeadSetIn00", {EngineFormat(2, 48000, 16)});
        ASSERT_TRUE(render && capture);
        render->hardware = true;
        capture->hardware = true;
        g_engines = {render, capture};
        ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(DriverEntry, "WaveTest", &driver));
        host::DeviceNodeConfig config;
        config.instanceId = "USB\\VID_1234&PID_0003\\WAVE";
        node = pnp.Plug(config, driver);
        ASSERT_NE(nullptr, node);
        ASSERT_EQ(STATUS_SUCCESS, pnp.Start(node));
        client = std::make_unique<host::KsClient>();
    }

    // Pins close before the filters they were opened on, and both close before the client.
    void TearDown() override {
        pins.clear();
        filters.clear();
        client.reset();
        // node is null when SetUp stopped before Plug, so there is nothing to remove.
        if (node != nullptr) {
            EXPECT_EQ(STATUS_SUCCESS, pnp.Remove(node));
        }
        // Cleared after the release so a later test never sees a freed HAL.
        if (g_hal != nullptr) {
            g_hal->NonDelegatingRelease();
            g_hal = nullptr;
        }
        g_engines.clear();
        for (CMemoryEngine* engine : {render, capture}) {
            if (engine != nullptr) {
                engine->NonDelegatingRelease();
            }
        }
    }

    // The filter is kept in filters, so it stays open until TearDown or an explicit
    // filters.clear(). A failed open records a test failure and returns null.
    host::KsFilter* Open(const std::string& name) {
        auto filter = client->Open(name);
        EXPECT_EQ(STATUS_SUCCESS, filter.status) << "opening " << name;
        if (!filter.ok()) {
            return nullptr;
        }
        filters.push_back(std::move(filter.value));
        return filters.back().get();
    }

    // A refused pin is not a test failure here. The optional status out-parameter lets the refusal
    // tests check the exact code.
    host::KsPin* OpenPin(host::KsFilter& filter, const std::vector<uint8_t>& format,
                         NTSTATUS* status = nullptr) {
        auto pin = host::KsPin::Open(*client, filter, WAVE_PIN_STREAMING, format);
        if (status != nullptr) {
            *status = pin.status;
        }
        if (!pin.ok()) {
            return nullptr;
        }
        pins.push_back(std::move(pin.value));
        return pins.back().get();
    }

    CMemoryEngine* render = nullptr;
    CMemoryEngine* capture = nullptr;
    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    std::unique_ptr<host::KsClient> client;
    std::vector<std::unique_ptr<host::KsFilter>> filters;
    std::vector<std::unique_ptr<host::KsPin>> pins;
};

TEST_F(WaveKsPin, StreamingPinListsItsRangeWithTheModeAttribute) {
    host::KsFilter* filter = Open("HeadSetOut00Wave");
    ASSERT_NE(nullptr, filter);
    auto ranges = filter->PinDataRanges(WAVE_PIN_STREAMING);
    ASSERT_EQ(STATUS_SUCCESS, ranges.status);
    ASSERT_EQ(1u, ranges.value.size()) << "the attribute list is not a second range";
    const auto& attributes = ranges.value[0].attributes;
    // A KSMULTIPLE_ITEM header followed by exactly one KSATTRIBUTE; any other size means more,
    // fewer or differently sized attributes.
    ASSERT_EQ(sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE), attributes.size());
    KSATTRIBUTE attribute;
    std::memcpy(&attribute, attributes.data() + sizeof(KSMULTIPLE_ITEM), sizeof(attribute));
    EXPECT_TRUE(IsEqualGUID(KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, attribute.Attribute));
    // The bridge pin's single range carries no attribute list.
    auto bridge = filter->PinDataRanges(WAVE_PIN_BRIDGE);
    ASSERT_EQ(STATUS_SUCCESS, bridge.status);
    ASSERT_EQ(1u, bridge.value.size());
    EXPECT_TRUE(bridge.value[0].attributes.empty());
}

TEST_F(WaveKsPin, IntersectionThroughTheFilterProposesTheEnginesFormat) {
    host::KsFilter* filter = Open("HeadSetOut00Wave");
    ASSERT_NE(nullptr, filter);
    KSDATARANGE_AUDIO wanted =
        ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 16, 16, 44100, 44100);
    std::vector<uint8_t> bytes(sizeof(wanted));
    std::memcpy(bytes.data(), &wanted, sizeof(wanted));
    auto reply = host::KsDataIntersection(*filter, WAVE_PIN_STREAMING, {bytes});
    ASSERT_EQ(STATUS_SUCCESS, reply.status);
    // 104 bytes is a KSDATAFORMAT (64) followed by a WAVEFORMATEXTENSIBLE (40). That is why the
    // format is compared at offset sizeof(KSDATAFORMAT).
    ASSERT_EQ(104u, reply.bytes.size());
    WAVEFORMATEXTENSIBLE expected = EngineFormat(2, 44100, 16);
    EXPECT_EQ(0,
              std::memcmp(&expected, reply.bytes.data() + sizeof(KSDATAFORMAT), sizeof(expected)));
}

// A client's wanted layout becomes the format the filter proposes, with the engine's
// channel mask where the client names none; another mask, or a layout the engine lacks,
// is no match. The proposal opens the pin.
TEST_F(WaveKsPin, ProposedWaveFormatIsTheEnginesForTheWantedLayout) {
    host::KsFilter* filter = Open("HeadSetOut00Wave");
    ASSERT_NE(nullptr, filter);
    constexpr uint32_t kStereo = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    struct Case {
        const char* what;
        host::KsWaveFormat wanted;
        NTSTATUS status;
        std::optional<host::KsWaveFormat> proposed;
    } cases[] = {
        {"the engine's mask", {2, 44100, 16, 16, 0}, STATUS_SUCCESS, {{2, 44100, 16, 16, kStereo}}},
        {"the same mask",
         {2, 48000, 16, 16, kStereo},
         STATUS_SUCCESS,
         {{2, 48000, 16, 16, kStereo}}},
        {"another mask",
         {2, 48000, 16, 16, SPEAKER_FRONT_CENTER | SPEAKER_BACK_CENTER},
         STATUS_NO_MATCH,
         {{2, 48000, 16, 16, kStereo}}},
        {"a rate the engine lacks", {2, 96000, 16, 16, 0}, STATUS_NO_MATCH, std::nullopt},
        {"more channels", {4, 48000, 16, 16, 0}, STATUS_NO_MATCH, {{2, 48000, 16, 16, kStereo}}},
    };
    // A mismatch still reports the engine's layout at the wanted rate, and reports none when the
    // rate itself is missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto proposal = host::KsProposeWaveFormat(*filter, WAVE_PIN_STREAMING, c.wanted);
        EXPECT_EQ(c.status, proposal.status);
        EXPECT_EQ(c.proposed, proposal.value.wave);
        // Only a successful proposal is opened. Pins are cleared each time, so at most one is open
        // at once.
        if (proposal.ok()) {
            EXPECT_NE(nullptr, OpenPin(*filter, proposal.value.format));
            pins.clear();
        }
    }
}

// The private engine-capabilities GET returns the 32-byte record whatever buffer the
// caller offers; the rest of a large buffer was never written and is not returned.
TEST_F(WaveKsPin, EngineCapabilitiesReplyIsTheRecordWhateverTheBufferSize) {
    for (const char* name : {"HeadSetOut00Wave", "HeadSetIn00Wave"}) {
        host::KsFilter* filter = Open(name);
        ASSERT_NE(nullptr, filter);
        // Both the exact record size and a 4096-byte buffer must return just the record.
        for (ULONG size : {ULONG(sizeof(AUDIO_FEATURE_CAPS)), 4096u}) {
            host::KsReply reply =
                filter->Get(KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_ENGINE_CAPS,
                            host::KsTarget::Filter(), {}, size);
            ASSERT_EQ(STATUS_SUCCESS, reply.status) << name << ", " << size << " bytes";
            ASSERT_EQ(sizeof(AUDIO_FEATURE_CAPS), reply.bytes.size())
                << name << ": a " << size << "-byte GET returns the record only";
            AUDIO_FEATURE_CAPS caps;
            std::memcpy(&caps, reply.bytes.data(), sizeof(caps));
            // The expected feature mask differs between the render and capture filters.
            EXPECT_EQ(std::string(name) == "HeadSetOut00Wave" ? 0x100u : 0x101u, caps.FeatureMask);
            EXPECT_EQ(ULONG(AUDIO_STREAM_FLAG_ASIO), caps.StreamFlags);
        }
    }
}

TEST_F(WaveKsPin, PinAskingForAnotherModeIsRefused) {
    host::KsFilter* filter = Open("HeadSetOut00Wave");
    ASSERT_NE(nullptr, filter);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(nullptr, OpenPin(*filter,
                               ConnectFormatWithMode(EngineFormat(2, 48000, 16),
                                                     AUDIO_SIGNALPROCESSINGMODE_DEFAULT),
                               &status));
    // The DEFAULT mode is refused with this status, while the same format with RAW opens; this is
    // the RAW-only connection.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, status);
    EXPECT_NE(nullptr, OpenPin(*filter, ConnectFormatWithMode(EngineFormat(2, 48000, 16),
                                                              AUDIO_SIGNALPROCESSINGMODE_RAW)));
}

// A connection format flagged with attributes whose list, at the format's 8-byte
// boundary, claims more bytes than the request carries, or less than its own header,
// is refused before the miniport sees it; a list that leaves its attribute outside
// its Size is refused by the miniport's walk, which reads no further than the Size.
TEST_F(WaveKsPin, AttributeListsThatDoNotFitTheirRequestAreRefused) {
    host::KsFilter* filter = Open("HeadSetOut00Wave");
    ASSERT_NE(nullptr, filter);
    const std::vector<uint8_t> good =
        ConnectFormatWithMode(EngineFormat(2, 48000, 16), AUDIO_SIGNALPROCESSINGMODE_RAW);
    // 104 is where the attribute list starts: right after the 64-byte KSDATAFORMAT and the 40-byte
    // WAVEFORMATEXTENSIBLE, which is an 8-byte boundary.
    const size_t listAt = 104;
    // withList overwrites the list header with the given Size and Count, then cuts the format to
    // the list offset plus keep bytes. For example, withList(48, 1, 8) keeps only the 8-byte
    // header while claiming 48 bytes.
    auto withList = [&](ULONG size, ULONG count, size_t keep) {
        std::vector<uint8_t> bytes = good;
        KSMULTIPLE_ITEM list = {size, count};
        std::memcpy(bytes.data() + listAt, &list, sizeof(list));
        bytes.resize(listAt + keep);
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> format;
    } cases[] = {
        {"the list's header alone, claiming one 40-byte attribute", withList(48, 1, 8)},
        {"the list cut inside its attribute", withList(48, 1, 8 + sizeof(KSATTRIBUTE))},
        {"a list claiming 4 GB", withList(0xFFFFFFFF, 1, good.size() - listAt)},
        {"a list smaller than its own header", withList(4, 0, good.size() - listAt)},
        {"a list cut inside its header", withList(48, 1, 4)},
        {"a list whose attribute lies past its Size", withList(8, 1, good.size() - listAt)},
    };
    // Every malformed list must fail with STATUS_INVALID_PARAMETER and leave no pin behind.
    for (const auto& c : cases) {
        NTSTATUS status = STATUS_SUCCESS;
        EXPECT_EQ(nullptr, OpenPin(*filter, c.format, &status)) << c.what;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, status) << c.what;
    }
    // The filter still accepts a good format after the refusals.
    EXPECT_NE(nullptr, OpenPin(*filter, good)) << "a well-formed list after the refused ones";
}

TEST_F(WaveKsPin, RenderedAudioReachesTheEngineInOrder) {
    for (DWORD rate : {48000u, 44100u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        render->rendered.clear();
        host::KsFilter* filter = Open("HeadSetOut00Wave");
        ASSERT_NE(nullptr, filter);
        host::KsPin* pin = OpenPin(*filter, ConnectFormat(EngineFormat(2, rate, 16)));
        ASSERT_NE(nullptr, pin);
        uint64_t next = 0;
        ASSERT_EQ(STATUS_SUCCESS, pin->StartRender([&next](uint8_t* data, size_t bytes) {
            for (size_t i = 0; i < bytes; ++i) {
                data[i] = CMemoryEngine::Pattern(next++);
            }
        }));
        uint64_t last = 0;
        // packet is 5 ms of 4-byte stereo frames: 48 × 4 × 5 = 960 bytes at 48000 Hz. At 44100 Hz
        // integer division gives 44 × 4 × 5 = 880 bytes.
        ULONG packet = rate / 1000 * 4 * 5;
        ULONG lead = 2 * packet;
        // The loop runs 140 steps of 7 ms, which is 980 ms of virtual time.
        for (int step = 0; step < 140; ++step) {
            host::Clock::AdvanceMs(7);
            auto position = pin->Position();
            ASSERT_EQ(STATUS_SUCCESS, position.status);
            EXPECT_GE(position.value.PlayOffset, last) << "at step " << step;
            // Completed transfers, plus at most the one in progress.
            uint64_t completed = render->rendered.size() - 3 * packet;
            // ... and never past the bytes the engine has pulled.
            EXPECT_LE(position.value.PlayOffset, render->rendered.size() - lead);
            EXPECT_GE(position.value.PlayOffset, completed) << "at step " << step;
            EXPECT_LE(position.value.PlayOffset, completed + packet) << "at step " << step;
            last = position.value.PlayOffset;
        }
        ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
        EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());
        // Two of the three transfers queued before the first completion stand on the
        // buffer's end and go out silent; from the third on the engine takes the
        // client's bytes in order.
        const std::vector<uint8_t>& played = render->rendered;
        // At least 90% of a second must have played: 172800 bytes at 48000 Hz.
        ASSERT_GT(played.size(), size_t(rate) * 4 * 9 / 10);
        EXPECT_TRUE(std::all_of(played.begin(), played.begin() + lead, [](uint8_t byte) {
            return byte == 0;
        })) << "the start played the end of the buffer";
        size_t mismatch = 0;
        // Byte i must be the client's byte i - lead; the loop stops at the first byte out of
        // place. Because lead is positive, 0 can serve as "no mismatch".
        for (size_t i = lead; i < played.size() && mismatch == 0; ++i) {
            if (played[i] != CMemoryEngine::Pattern(i - lead)) {
                mismatch = i;
            }
        }
        EXPECT_EQ(0u, mismatch) << "first byte out of order";
        pins.clear();
        filters.clear();
    }
}

// Virtual time runs for one second at 48000 Hz stereo 16-bit, which is 192000 bytes. The client
// must get at least 90% of it, never more than the engine captured, and the pattern in order from
// byte 0.
TEST_F(WaveKsPin, CapturedAudioReachesTheClientWithoutGapOrDuplicate) {
    host::KsFilter* filter = Open("HeadSetIn00Wave");
    ASSERT_NE(nullptr, filter);
    host::KsPin* pin = OpenPin(*filter, ConnectFormat(EngineFormat(2, 48000, 16)));
    ASSERT_NE(nullptr, pin);
    std::vector<uint8_t> received;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartCapture([&](const uint8_t* data, size_t bytes) {
        received.insert(received.end(), data, data + bytes);
    }));
    host::Clock::AdvanceMs(1000);
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());
    ASSERT_GT(received.size(), 192000u * 9 / 10);
    EXPECT_LE(received.size(), capture->captured);
    // received.size() stands for "no mismatch"; the loop ends at the first byte that differs from
    // the pattern.
    size_t mismatch = received.size();
    for (size_t i = 0; i < received.size() && mismatch == received.size(); ++i) {
        if (received[i] != CMemoryEngine::Pattern(i)) {
            mismatch = i;
        }
    }
    EXPECT_EQ(received.size(), mismatch) << "first byte out of order";
}

} // namespace
} // namespace wave_test
