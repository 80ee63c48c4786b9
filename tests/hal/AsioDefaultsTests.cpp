// The ASIO set-up: defaults, stored values validated as they are read, the OEM
// headsets' sample types, and the stream table, on a HAL whose engines the test gives.
#include "usb/AsioDefaults.h"

#include "framework/AudioHal.h"
#include "framework/StreamEngine.h"
#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostDevice.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <ksmedia.h>

#include <cstring>
#include <optional>
#include <vector>

namespace hal_test {
namespace {

// Pool tags for the test's allocations: the HAL object is tagged kHalTag and each stream engine
// kEngineTag.
const ULONG kHalTag = host::Pool::Tag("AHal");
const ULONG kEngineTag = host::Pool::Tag("AEng");

// A HAL whose engines are given: each with its ASIO flag and its PCM rates.
struct EngineSpec {
    bool asio;
    std::vector<ULONG> rates;
};

// A HAL built from the given specs: ConfigureDevice makes one CStreamEngine per spec, with the
// spec's position as the engine index, and GetEngineCapabilities answers by that same index.
class CAsioTestHal : public CAudioHal {
public:
    explicit CAsioTestHal(std::vector<EngineSpec> engines)
        : CAudioHal(nullptr), m_specs(std::move(engines)) {}

    // Stops at the first failing step and returns its status; engines added in earlier iterations
    // stay added.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() override {
        for (size_t index = 0; index < m_specs.size(); ++index) {
            auto* engine =
                new (NonPagedPoolNx, kEngineTag) CStreamEngine(nullptr, static_cast<ULONG>(index));
            if (engine == nullptr) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            engine->AddRef();
            NTSTATUS status = engine->Initialize(0);
            for (ULONG rate : m_specs[index].rates) {
                if (NT_SUCCESS(status)) {
                    // Each rate becomes a 16-bit stereo PCM record. Block align is 2 channels × 2
                    // bytes = 4, so 48000 Hz gives 192000 bytes per second.
                    WAVEFORMATEXTENSIBLE format = {};
                    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
                    format.Format.nChannels = 2;
                    format.Format.nSamplesPerSec = rate;
                    format.Format.wBitsPerSample = 16;
                    format.Format.nBlockAlign = 4;
                    format.Format.nAvgBytesPerSec = rate * 4;
                    // cbSize counts only the bytes past the WAVEFORMATEX header, which is the
                    // extensible tail.
                    format.Format.cbSize = sizeof(format) - sizeof(WAVEFORMATEX);
                    format.Samples.wValidBitsPerSample = 16;
                    format.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
                    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
                    status = engine->AddFormatRecord(&format);
                }
            }
            if (NT_SUCCESS(status)) {
                status = AddStreamEngine(engine);
            }
            engine->Release();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS)
    GetEngineCapabilities(ULONG index, PAUDIO_FEATURE_CAPS caps) override {
        // Zeroing first means an index past the specs, or a spec without asio, reports no stream
        // flags and still succeeds.
        RtlZeroMemory(caps, sizeof(*caps));
        if (index < m_specs.size() && m_specs[index].asio) {
            caps->StreamFlags = AUDIO_STREAM_FLAG_ASIO;
        }
        return STATUS_SUCCESS;
    }

private:
    std::vector<EngineSpec> m_specs;
};

class AsioDefaultsTest : public ::testing::Test {
protected:
    // The registry is cleared so that values stored by another test are never read as this test's
    // settings.
    void SetUp() override { host::Registry::Clear(); }
    // Settings are freed before the HAL is released; hal stays null when Configure never ran.
    void TearDown() override {
        AsioFreeSettings(&settings);
        if (hal != nullptr) {
            hal->NonDelegatingRelease();
        }
    }

    // Creates the HAL with those engines and runs the set-up for the device.
    NTSTATUS Configure(std::vector<EngineSpec> engines, USHORT vendor = USB_VID_BRANDED,
                       USHORT product = USB_PID_BRANDED_HEADSET) {
        // The HAL is created and initialised on the first call only. Later calls ignore the
        // engines argument and rerun AsioInitializeSettings on the same HAL and the same settings
        // struct. The second-start and table-replacement tests depend on this.
        if (hal == nullptr) {
            hal = new (NonPagedPoolNx, kHalTag) CAsioTestHal(std::move(engines));
            hal->NonDelegatingAddRef();
            NTSTATUS status = hal->Initialize(nullptr, device.Get(), nullptr, nullptr);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return AsioInitializeSettings(hal, device.Get(), vendor, product, &settings);
    }

    // Writes a 4-byte REG_BINARY in host byte order under the device's driver key. A failing
    // ASSERT here ends only this helper, not the calling test.
    void Store(const char* name, uint32_t value) {
        std::vector<uint8_t> data(sizeof(value));
        std::memcpy(data.data(), &value, sizeof(value));
        ASSERT_TRUE(host::Registry::SetValue(SettingsPath(), name, REG_BINARY, data));
    }
    // Gives nullopt for a missing value and also for one whose size is not exactly 4 bytes.
    std::optional<uint32_t> Stored(const char* name) const {
        auto value = host::Registry::GetValue(SettingsPath(), name);
        if (!value.has_value() || value->data.size() != sizeof(uint32_t)) {
            return std::nullopt;
        }
        uint32_t result = 0;
        std::memcpy(&result, value->data.data(), sizeof(result));
        return result;
    }
    std::string SettingsPath() const { return device.DriverKeyPath() + "\\Settings"; }

    host::TestDeviceObject device;
    CAsioTestHal* hal = nullptr;
    ASIO_SETTINGS settings = {};
};

// One ASIO engine that offers 44100, 48000 and 96000 Hz.
const std::vector<EngineSpec> kAsioEngine = {{true, {44100, 48000, 96000}}};

// With nothing stored the defaults are sample type 16, latency index 4 and 48000 Hz. A stored
// value replaces its default only when usable: types 27 and 17 are kept while 19 is not, latency
// index 7 is kept while 8 is not, and a rate is kept only when the engine has a record for it.
TEST_F(AsioDefaultsTest, StoredValuesAreTakenOnlyWhenUsable) {
    struct Case {
        const char* name;
        const char* value;
        uint32_t stored;
        ULONG sampleType, latency, rate;
    } cases[] = {
        {"nothing stored", nullptr, 0, 16, 4, 48000},
        {"24 in 32 bits", "ASIOMLDataBitDepth", 27, 27, 4, 48000},
        {"24 packed", "ASIOMLDataBitDepth", 17, 17, 4, 48000},
        {"a type not offered", "ASIOMLDataBitDepth", 19, 16, 4, 48000},
        {"latency index 7", "ASIOMLDataLatency", 7, 16, 7, 48000},
        {"latency index 8", "ASIOMLDataLatency", 8, 16, 4, 48000},
        {"a rate the engine runs", "ASIOMLSampleRate", 96000, 16, 4, 96000},
        {"a rate the engine lacks", "ASIOMLSampleRate", 192000, 16, 4, 48000},
        {"a DSD rate without DSD formats", "ASIOMLSampleRate", 2822400, 16, 4, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the registry is reset per case. The HAL and its engines persist from the first
        // iteration, so every case runs against kAsioEngine.
        host::Registry::Clear();
        if (c.value != nullptr) {
            Store(c.value, c.stored);
        }
        ASSERT_EQ(Configure(kAsioEngine), STATUS_SUCCESS);
        EXPECT_EQ(settings.SampleType, c.sampleType);
        EXPECT_EQ(settings.RequestedSampleType, c.sampleType);
        EXPECT_EQ(settings.LatencyIndex, c.latency);
        EXPECT_EQ(settings.SampleRate, c.rate);
        ASSERT_EQ(settings.StreamCount, 1u);
        ASSERT_NE(settings.StreamTable, nullptr);
    }
}

// Each OEM ID gets its own sample type, 17 or 27, which is also written to the store. The branded
// ID keeps 16 and stores nothing. The second Configure reuses the HAL and must arrive at the same
// type through the stored value.
TEST_F(AsioDefaultsTest, OemHeadsetsGetTheirSampleTypeOnceAndKeepItStored) {
    struct Case {
        USHORT vendor, product;
        ULONG type;
        bool written;
    } cases[] = {
        {USB_VID_BRANDED, USB_PID_BRANDED_HEADSET, 16, false},
        {USB_VID_OEM_ASIO_E, USB_PID_OEM_ASIO_E_FIRST, 17, true},
        {USB_VID_OEM_ASIO_E, USB_PID_OEM_ASIO_E_SECOND, 27, true},
        {USB_VID_OEM_ASIO_E, USB_PID_OEM_ASIO_E_THIRD, 27, true},
        {USB_VID_OEM_ASIO_F, USB_PID_OEM_ASIO_F_FIRST, 27, true},
        {USB_VID_OEM_ASIO_F, USB_PID_OEM_ASIO_F_SECOND, 27, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        host::Registry::Clear();
        ASSERT_EQ(Configure(kAsioEngine, c.vendor, c.product), STATUS_SUCCESS);
        EXPECT_EQ(settings.SampleType, c.type);
        EXPECT_EQ(settings.RequestedSampleType, c.type);
        EXPECT_EQ(Stored("ASIOMLDataBitDepth"),
                  c.written ? std::optional<uint32_t>(c.type) : std::nullopt);
        // The next start reads what was stored and writes nothing.
        ASSERT_EQ(Configure(kAsioEngine, c.vendor, c.product), STATUS_SUCCESS);
        EXPECT_EQ(settings.SampleType, c.type);
    }
}

// A stored 27 overrides the 17 that this OEM product would otherwise get, and the stored value is
// left as it was.
TEST_F(AsioDefaultsTest, StoredSampleTypeWinsOverTheOemDefault) {
    Store("ASIOMLDataBitDepth", 27);
    ASSERT_EQ(Configure(kAsioEngine, USB_VID_OEM_ASIO_E, USB_PID_OEM_ASIO_E_FIRST), STATUS_SUCCESS);
    EXPECT_EQ(settings.SampleType, 27u);
    EXPECT_EQ(Stored("ASIOMLDataBitDepth"), 27u);
}

// With no ASIO engine the OEM type is neither applied nor stored, yet the table still holds one
// record for each of the two engines.
TEST_F(AsioDefaultsTest, WithoutAnAsioEngineNoOemDefaultIsApplied) {
    ASSERT_EQ(Configure({{false, {48000}}, {false, {48000}}}, USB_VID_OEM_ASIO_E,
                        USB_PID_OEM_ASIO_E_FIRST),
              STATUS_SUCCESS);
    EXPECT_EQ(settings.SampleType, 16u);
    EXPECT_EQ(Stored("ASIOMLDataBitDepth"), std::nullopt);
    EXPECT_EQ(settings.StreamCount, 2u) << "one record per engine all the same";
}

// With no engines the set-up still succeeds, builds no table and keeps the rate at its default of
// 48000.
TEST_F(AsioDefaultsTest, WithoutEnginesThereIsNoTableAndTheSetUpSucceeds) {
    ASSERT_EQ(Configure({}), STATUS_SUCCESS);
    EXPECT_EQ(settings.StreamTable, nullptr);
    EXPECT_EQ(settings.StreamCount, 0u);
    EXPECT_EQ(settings.SampleRate, 48000u);
}

// The live count of the table tag stays at 1 after two set-ups, so the first table was freed.
// Making that tag's allocation fail turns the third set-up into STATUS_INSUFFICIENT_RESOURCES with
// no table left. ClearFailures lets later allocations succeed again.
TEST_F(AsioDefaultsTest, SecondSetUpReplacesTheTableAndATableFailureFailsIt) {
    ASSERT_EQ(Configure(kAsioEngine), STATUS_SUCCESS);
    ASSERT_EQ(Configure(kAsioEngine), STATUS_SUCCESS);
    EXPECT_EQ(host::Pool::LiveCount(ASIO_STREAM_TABLE_TAG), 1u) << "the first table leaked";
    host::Pool::FailTag(ASIO_STREAM_TABLE_TAG);
    EXPECT_EQ(Configure(kAsioEngine), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    EXPECT_EQ(settings.StreamTable, nullptr);
}

} // namespace
} // namespace hal_test
