// The chip-4871 HAL on the simulated device: the capability record by chip model and
// product, a model it does not know, the render engine's 7.1 formats and its reduction
// to stereo, the faces it answers, and an output-type change that the HAL cannot carry
// out without IMiniportUpdate, which rolls back.
#include "Chip4871Bench.h"

#include "framework/IMiniportUpdate.h"
#include "miniports/MiniportWaveCyclic.h"
#include "usb/UsbDeviceIds.h"

#include "miniports/PrivatePropertySets.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsFilter.h"
#include "portcls/host/HostPortCls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace chip4871_test {
namespace {

TEST_F(Chip4871Test, CapabilitiesFollowTheChipModelAndTheProduct) {
    struct Case {
        const char* name;
        uint8_t model;
        uint16_t vendorId;
        uint16_t productId;
        ULONG mask;
        ULONG flags;
        ULONG value;
    };
    const Case cases[] = {
        {"model 6", 6, USB_VID_MAKER, USB_PID_MAKER_4871_GENERIC, 0x3E1084, 0, 0},
        {"model 5", 5, USB_VID_MAKER, USB_PID_MAKER_4871_GENERIC, 0x20006, 0, 8},
        {"firm 1", 6, USB_VID_OEM_4871_FIRM_1, USB_PID_OEM_4871_FIRM_1, 0x3E0084, 0x41, 0},
        {"firm 3, last of fourteen", 6, USB_VID_OEM_4871_FIRM_3,
         USB_PID_OEM_4871_FIRM_3_FIRST + USB_PID_OEM_4871_FIRM_3_COUNT - 1, 0x3E0084, 0x40, 0},
        {"firm 3, one past the fourteen", 6, USB_VID_OEM_4871_FIRM_3,
         USB_PID_OEM_4871_FIRM_3_FIRST + USB_PID_OEM_4871_FIRM_3_COUNT, 0x3E1084, 0, 0},
        {"firm 3's other product", 6, USB_VID_OEM_4871_FIRM_3, USB_PID_OEM_4871_FIRM_3_OTHER,
         0x3E1080, 0, 0},
        {"model 5 ignores the product table", 5, USB_VID_OEM_4871_FIRM_1, USB_PID_OEM_4871_FIRM_1,
         0x20006, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<Chip>(c.vendorId, c.productId);
        device->SetChipModel(c.model);
        ASSERT_EQ(STATUS_SUCCESS, Start(device));
        AUDIO_FEATURE_CAPS caps{};
        ASSERT_EQ(STATUS_SUCCESS, hal->GetEngineCapabilities(0, &caps));
        EXPECT_EQ(c.mask, caps.FeatureMask);
        EXPECT_EQ(c.flags, caps.StreamFlags);
        EXPECT_EQ(c.value, caps.Value);
        EXPECT_EQ(STATUS_SUCCESS, pnp->Remove(node));
        bus->Unplug(port);
        RunMs(10);
    }
    EXPECT_EQ(0u, host::Pool::LiveCount(host::Pool::Tag("4871"))) << "chip-4871 pool left";
}

TEST_F(Chip4871Test, AChipModelOtherThanFiveOrSixFailsTheStart) {
    auto device = std::make_shared<Chip>();
    device->SetChipModel(7);
    EXPECT_FALSE(NT_SUCCESS(Start(device)));
}

TEST_F(Chip4871Test, RenderFormatsAreSevenOneAndTheHalAnswersNoMiniportUpdate) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUsbStreamEngine4871Out* engine = RenderEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(4u, engine->GetFormatCount()); // 16 and 24 bits at 44.1 and 48 kHz
    for (ULONG index = 0; index < engine->GetFormatCount(); ++index) {
        WAVEFORMATEXTENSIBLE format{};
        ASSERT_EQ(STATUS_SUCCESS, engine->GetFormat(index, &format));
        EXPECT_EQ(8, format.Format.nChannels);
        EXPECT_EQ(0x63Fu, format.dwChannelMask);
        EXPECT_EQ(8 * format.Format.wBitsPerSample / 8, format.Format.nBlockAlign);
    }
    PVOID update = reinterpret_cast<PVOID>(1);
    EXPECT_FALSE(NT_SUCCESS(hal->QueryInterface(IID_IMiniportUpdate, &update)));
    EXPECT_EQ(nullptr, update);
    IAudioHal* audio = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, hal->QueryInterface(IID_IAudioHal, reinterpret_cast<PVOID*>(&audio)));
    audio->Release();
}

// The render wave filter on each output terminal the device can have: its name follows
// the terminal, and its streaming pin takes 7.1 at 44.1 and 48 kHz, 16 and 24 bits, on
// headphones as on a speaker (the engine reduces every format to the device's stereo).
// Without the engine saying so, a headphone terminal would offer none of them.
TEST_F(Chip4871Test, HeadphonesOfferTheSevenOneFormatsAsASpeakerDoes) {
    struct Case {
        Chip::Output output;
        const char* wave;
    };
    const Case cases[] = {{Chip::Output::Speaker, "SPKOut00Wave"},
                          {Chip::Output::Headphones, "HPOut00Wave"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wave);
        ASSERT_EQ(STATUS_SUCCESS, Start(std::make_shared<Chip>(c.output)));
        std::vector<std::string> waves;
        for (const host::PortClsSubdevice& subdevice : host::PortCls::Subdevices(node->Top())) {
            waves.push_back(subdevice.name);
        }
        EXPECT_EQ((std::vector<std::string>{"GlobalTopo", c.wave}), waves);
        {
            host::KsClient client;
            auto opened = client.Open(c.wave);
            ASSERT_EQ(STATUS_SUCCESS, opened.status);
            auto ranges = opened.value->PinDataRanges(WAVE_PIN_STREAMING);
            ASSERT_TRUE(ranges.ok());
            ASSERT_FALSE(ranges.value.empty());
            ULONG rates[2] = {~0u, 0}, bits[2] = {~0u, 0}; // lowest and highest offered
            for (const host::KsDataRange& range : ranges.value) {
                const KSDATARANGE_AUDIO* audio = range.Audio();
                ASSERT_NE(nullptr, audio);
                EXPECT_EQ(8u, audio->MaximumChannels);
                rates[0] = std::min(rates[0], audio->MinimumSampleFrequency);
                rates[1] = std::max(rates[1], audio->MaximumSampleFrequency);
                bits[0] = std::min(bits[0], audio->MinimumBitsPerSample);
                bits[1] = std::max(bits[1], audio->MaximumBitsPerSample);
            }
            EXPECT_EQ(44100u, rates[0]);
            EXPECT_EQ(48000u, rates[1]);
            EXPECT_EQ(16u, bits[0]);
            EXPECT_EQ(24u, bits[1]);
            EXPECT_EQ(4u, RenderEngine()->GetFormatCount());
        }
        Remove();
    }
}

// What a failed output-type change must leave as it was.
struct OutputState {
    ULONG value = 0;                // the connector's, through KS
    uint16_t deviceType = 0;        // the device's selected type
    std::vector<std::string> waves; // the registered subdevices
    std::map<std::string, std::vector<uint8_t>> settings;
    std::map<std::string, size_t> live; // live pool allocations by tag

    bool operator==(const OutputState&) const = default;
};

// The connector's SET through the topology filter, as a mixer makes it: the device is
// switched, the HAL has no IMiniportUpdate to re-create the wave filters with, so the
// connector puts the old type back on the device and answers the query's failure
// (STATUS_INVALID_PARAMETER). Value, device, wave filters, "Settings" (where the
// terminal now also records the old type as its current one) and the pool are as
// before, and removal leaves nothing.
TEST_F(Chip4871Test, AnOutputTypeChangeTheHalCannotCarryOutRollsBack) {
    ASSERT_EQ(STATUS_SUCCESS, Start(std::make_shared<Chip>(Chip::Output::SpeakerOrHeadphones)));
    RunMs(50); // the status thread has its transfer out
    auto client = std::make_unique<host::KsClient>();
    auto opened = client->Open("GlobalTopo");
    ASSERT_EQ(STATUS_SUCCESS, opened.status);
    std::unique_ptr<host::KsFilter> topology = std::move(opened.value);
    auto nodes = topology->Nodes();
    ASSERT_TRUE(nodes.ok());
    std::optional<ULONG> connector;
    for (ULONG node = 0; node < nodes.value.size() && !connector; ++node) {
        if (topology->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2, host::KsTarget::Node(node))
                .ok()) {
            connector = node;
        }
    }
    ASSERT_TRUE(connector.has_value()) << "no output-type node on the topology filter";
    auto choices =
        topology->GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1, host::KsTarget::Node(*connector));
    ASSERT_TRUE(choices.ok());
    ASSERT_EQ(2u, choices.value.size()) << "speakers and headphones";

    auto state = [&]() {
        OutputState s;
        auto value = topology->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2,
                                               host::KsTarget::Node(*connector));
        EXPECT_TRUE(value.ok());
        s.value = value.value;
        s.deviceType = chip->CurrentOutputType();
        for (const host::PortClsSubdevice& subdevice : host::PortCls::Subdevices(node->Top())) {
            s.waves.push_back(subdevice.name);
        }
        for (const std::string& name : host::Registry::ValueNames(SettingsPath())) {
            s.settings[name] = host::Registry::GetValue(SettingsPath(), name)->data;
        }
        for (uint32_t tag : host::Pool::Tags()) {
            s.live[host::Pool::TagName(tag)] = host::Pool::LiveCount(tag);
        }
        return s;
    };
    OutputState before = state();
    EXPECT_EQ(Chip::kTypeSpeaker, before.deviceType);
    EXPECT_EQ((std::vector<std::string>{"GlobalTopo", "SPKOut00Wave"}), before.waves);
    const ULONG other = choices.value[0] == before.value ? choices.value[1] : choices.value[0];
    chip->ClearControlLog();

    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              topology->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                 host::KsTarget::Node(*connector), other));
    RunMs(50);

    // The device was switched and switched back.
    std::vector<uint16_t> selected;
    for (const sim::ControlRecord& record : chip->ControlLog({.requestType = 0x41,
                                            .request = sim::MakerTerminals::kUac1Get,
                                            .value = sim::MakerTerminals::kOutputTypeValue})) {
        ASSERT_EQ(2u, record.out.size());
        selected.push_back(uint16_t(record.out[0] | record.out[1] << 8));
    }
    EXPECT_EQ((std::vector<uint16_t>{Chip::kTypeHeadphones, Chip::kTypeSpeaker}), selected);
    const ULONG kind = before.value;
    before.settings["UACUnit0" + std::to_string(Chip::kOutputTerminal)] = {
        uint8_t(kind), uint8_t(kind >> 8), uint8_t(kind >> 16), uint8_t(kind >> 24)};
    const OutputState after = state();
    EXPECT_EQ(before.value, after.value) << "the connector's value";
    EXPECT_EQ(before.deviceType, after.deviceType) << "the device's output type";
    EXPECT_EQ(before.waves, after.waves) << "the wave filters";
    EXPECT_TRUE(before.settings == after.settings) << "\"Settings\" changed";
    EXPECT_TRUE(before.live == after.live) << "the failed change kept or freed pool memory";

    topology.reset();
    client.reset();
    EXPECT_EQ(STATUS_SUCCESS, pnp->Remove(node));
    bus->Unplug(port);
    RunMs(10);
    EXPECT_EQ(0u, host::Pool::LiveCount(host::Pool::Tag("4871"))) << "chip-4871 pool left";
    EXPECT_EQ(0u, host::Pool::LiveCount(host::Pool::Tag("UAC1"))) << "UAC1 pool left";
}

// The in-place reduction by format: each frame's first two samples to the front.
TEST(Chip4871Reduction, FirstTwoSamplesOfEveryFrameMoveToTheFront) {
    struct Case {
        WORD channels;
        WORD bits;
        ULONG factor;
        bool moved;
    };
    const Case cases[] = {
        {2, 16, 1, true}, {6, 16, 3, true},  {8, 16, 4, true},  {8, 24, 4, true},
        {8, 32, 4, true}, {1, 16, 1, false}, {3, 16, 1, false}, {8, 8, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits));
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = c.channels;
        format.wBitsPerSample = c.bits;
        format.nBlockAlign = WORD(c.channels * c.bits / 8);
        EXPECT_EQ(c.factor, CUsbStreamEngine4871Out::ReductionFactor(&format));
        const ULONG frames = 5;
        std::vector<uint8_t> data(frames * format.nBlockAlign);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = uint8_t(i + 1);
        }
        std::vector<uint8_t> expected = data;
        if (c.moved) {
            size_t pair = 2 * c.bits / 8;
            for (ULONG f = 0; f < frames; ++f) {
                std::memcpy(&expected[f * pair], &data[f * format.nBlockAlign], pair);
            }
        }
        EXPECT_EQ(c.moved,
                  CUsbStreamEngine4871Out::ReduceToStereo(data.data(), frames, &format) != 0);
        EXPECT_EQ(expected, data);
    }
}

} // namespace
} // namespace chip4871_test
