// The chip-4871 HAL on the simulated device: the capability record by chip model and
// product, a model it does not know, the render engine's 7.1 formats and its reduction
// to stereo, and the faces it answers.
#include "Chip4871Bench.h"

#include "framework/IMiniportUpdate.h"
#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <cstring>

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
