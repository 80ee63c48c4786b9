// The soft volume: gains from the cached levels (stored levels clamped before the power
// function, minus infinity silent), the channel check before the gain table is written,
// the processing of PCM channel buffers while its selector input is selected, and the
// double reload.
#include "ControlTestSupport.h"

#include "common/dsp/DspPow.h"
#include "usb/objects/UsbSoftVolumeControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace controls_test {
namespace {

constexpr ULONG kVolume = 0x82;
constexpr LONG kDb = 65536;

class SoftVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        entity.ranges[kVolume] = {0, -60 * kDb, 256};
        Bind(2);
    }
    void TearDown() override {
        control.reset();
        EXPECT_EQ(entity.refs, 1u) << "entity reference kept";
    }
    void Bind(ULONG channels) {
        control.reset();
        entity.channels[kVolume] = channels;
        for (ULONG i = 0; i < channels; ++i) {
            entity.values[{kVolume, i}] = -20 * kDb;
        }
        control = std::make_unique<Held<CUsbSoftVolumeControl>>(
            new (NonPagedPoolNx, kTestTag) CUsbSoftVolumeControl(nullptr, 5));
        ASSERT_EQ((*control)->InitializeUsb(entity.Entity(), kVolume, settings.Device()),
                  STATUS_SUCCESS);
        entity.sent.clear();
    }
    CUsbSoftVolumeControl* Soft() { return control->get(); }
    // Runs Process over `channels` buffers of ones and returns each buffer's first sample.
    std::vector<float> Process(USHORT formatChannels, size_t buffers, USHORT tag = 1) {
        WAVEFORMATEXTENSIBLE format = {};
        format.Format.wFormatTag = tag;
        format.Format.nChannels = formatChannels;
        format.Format.nBlockAlign = static_cast<USHORT>(formatChannels * 2);
        std::vector<std::vector<float>> data(buffers, std::vector<float>(4, 1.0f));
        std::vector<float*> pointers;
        for (auto& buffer : data) {
            pointers.push_back(buffer.data());
        }
        EXPECT_EQ(Soft()->Process(&format, pointers.data(), 4), STATUS_SUCCESS);
        std::vector<float> first;
        for (auto& buffer : data) {
            first.push_back(buffer[0]);
        }
        return first;
    }

    SettingsStore settings;
    FakeFeatureEntity entity;
    std::unique_ptr<Held<CUsbSoftVolumeControl>> control;
};

TEST_F(SoftVolumeTest, GainsFollowTheLevelsWithAUnitySpareSlot) {
    EXPECT_NEAR(Soft()->GetGain(0), 0.1f, 1e-4);
    EXPECT_NEAR(Soft()->GetGain(1), 0.1f, 1e-4);
    EXPECT_EQ(Soft()->GetGain(2), 1.0f) << "spare slot";
    ASSERT_EQ(Soft()->SetLevel(1, -6 * kDb), STATUS_SUCCESS);
    EXPECT_NEAR(Soft()->GetGain(1), std::pow(10.0f, -6.0f / 20.0f), 1e-3);
    ASSERT_EQ(Soft()->SetLevel(0, LONG(0x80000000)), STATUS_SUCCESS);
    EXPECT_EQ(Soft()->GetGain(0), 0.0f) << "minus infinity is silence";
}

TEST_F(SoftVolumeTest, StoredLevelsOutsideTheRangeAreClampedBeforeTheGain) {
    settings.Store("Unit05_ 0_0", LongBytes(100 * kDb));  // an INI file can seed anything
    settings.Store("Unit05_ 0_1", LongBytes(-900 * kDb)); // below the minimum
    Bind(2);
    EXPECT_EQ(Soft()->GetGain(0), 1.0f) << "clamped to the 0 dB maximum";
    EXPECT_NEAR(Soft()->GetGain(1), 0.001f, 1e-5) << "clamped to the -60 dB minimum";
}

// What is heard is what a KS get reports: the gain is that of the step the level went to
// the device on, not of the level asked between two steps.
TEST_F(SoftVolumeTest, GainIsThatOfTheStepSentWhichGetReports) {
    struct Case {
        const char* name;
        LONG asked;
        LONG sent; // rounded toward 0 dB to the 1 dB step
    };
    const Case cases[] = {
        {"between two steps", -6 * kDb - kDb / 2, -6 * kDb},
        {"just below a step", -kDb / 4, 0},
        {"on a step", -12 * kDb, -12 * kDb},
        {"below the range", -70 * kDb, -60 * kDb},
    };
    entity.ranges[kVolume] = {0, -60 * kDb, kDb};
    Bind(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Soft()->SetLevel(1, c.asked), STATUS_SUCCESS);
        LONG reported = 0;
        ASSERT_EQ(Soft()->GetLevel(1, &reported), STATUS_SUCCESS);
        EXPECT_EQ(reported, c.sent);
        EXPECT_EQ(Soft()->GetGain(1), DspPow(10.0, double(c.sent) / kDb / 20.0))
            << "the gain is not that of the level reported";
    }
    // A level kept in the settings between steps is sent, and heard, on its step.
    settings.Store("Unit05_ 0_0", LongBytes(-3 * kDb - kDb / 2));
    Bind(2);
    EXPECT_EQ(Soft()->GetGain(0), DspPow(10.0, -3.0 / 20.0));
}

TEST_F(SoftVolumeTest, ChannelIsCheckedBeforeTheGainTableIsWritten) {
    EXPECT_EQ(Soft()->SetLevel(2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Soft()->SetLevel(0xFFFFFFFF, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Soft()->GetGain(2), 1.0f) << "spare slot overwritten";
    entity.setStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Soft()->SetLevel(0, 0), STATUS_DEVICE_NOT_READY);
    EXPECT_NEAR(Soft()->GetGain(0), 0.1f, 1e-4) << "a refused level changed the gain";
}

TEST_F(SoftVolumeTest, ProcessScalesOnlyChannelsThatHaveAGainWhileItsInputIsSelected) {
    // Two channels of gain 0.1 and 0.5; the format claims six.
    ASSERT_EQ(Soft()->SetLevel(1, -6 * kDb), STATUS_SUCCESS);
    float half = Soft()->GetGain(1);
    std::vector<float> scaled = Process(6, 6);
    EXPECT_NEAR(scaled[0], 0.1f, 1e-4);
    EXPECT_EQ(scaled[1], half);
    EXPECT_EQ(std::vector<float>(scaled.begin() + 2, scaled.end()), std::vector<float>(4, 1.0f));

    EXPECT_EQ(Process(2, 2, 3), std::vector<float>(2, 1.0f)) << "float format passes";
    ISelectorListener* listener = nullptr;
    ASSERT_EQ(Soft()->NonDelegatingQueryInterface(IID_ISelectorListener,
                                                  reinterpret_cast<PVOID*>(&listener)),
              STATUS_SUCCESS);
    listener->SetSelectorInput(2);
    listener->OnSelectionChanged(1);
    EXPECT_EQ(Process(2, 2), std::vector<float>(2, 1.0f)) << "input 2 while 1 is selected";
    listener->OnSelectionChanged(2);
    EXPECT_NEAR(Process(2, 2)[0], 0.1f, 1e-4);
    listener->Release();
}

// The engine leaves out its conversion around nodes that would not change the audio:
// the soft volume says it would while its input is selected and a gain it applies is
// not 1 (0 dB), the ninth channel's, which it never applies, not counted.
TEST_F(SoftVolumeTest, ChangesTheAudioOnlyWhereAGainItAppliesIsNotOne) {
    EXPECT_TRUE(Soft()->ChangesAudio()) << "-20 dB";
    ASSERT_EQ(Soft()->SetLevel(0, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Soft()->ChangesAudio()) << "one channel still at -20 dB";
    ASSERT_EQ(Soft()->SetLevel(1, 0), STATUS_SUCCESS);
    EXPECT_FALSE(Soft()->ChangesAudio()) << "both at 0 dB";
    EXPECT_EQ(Process(2, 2), std::vector<float>(2, 1.0f));

    ISelectorListener* listener = nullptr;
    ASSERT_EQ(Soft()->NonDelegatingQueryInterface(IID_ISelectorListener,
                                                  reinterpret_cast<PVOID*>(&listener)),
              STATUS_SUCCESS);
    ASSERT_EQ(Soft()->SetLevel(1, -6 * kDb), STATUS_SUCCESS);
    listener->SetSelectorInput(2);
    EXPECT_FALSE(Soft()->ChangesAudio()) << "its input is not the selected one";
    listener->OnSelectionChanged(2);
    EXPECT_TRUE(Soft()->ChangesAudio());
    listener->Release();

    Bind(9);
    for (ULONG channel = 0; channel < 8; ++channel) {
        ASSERT_EQ(Soft()->SetLevel(channel, 0), STATUS_SUCCESS);
    }
    EXPECT_FALSE(Soft()->ChangesAudio()) << "the ninth channel's gain is never applied";
}

TEST_F(SoftVolumeTest, NeverScalesMoreThanEightBuffers) {
    Bind(10);
    std::vector<float> scaled = Process(10, 10);
    for (size_t i = 0; i < scaled.size(); ++i) {
        EXPECT_EQ(scaled[i] != 1.0f, i < 8) << "buffer " << i;
    }
}

TEST_F(SoftVolumeTest, ConnectorChangeReloadsTwiceAndNotifiesTwice) {
    settings.Store("Unit05_ 2_0", LongBytes(-3 * kDb));
    NotifyRecorder notify;
    ASSERT_EQ(Soft()->SetConnectorValue(2, notify.Object()), STATUS_SUCCESS);
    EXPECT_EQ(notify.ids, (std::vector<ULONG>{5, 5}));
    EXPECT_EQ(entity.sent.size(), 4u) << "each of the two channels twice";
    EXPECT_NEAR(Soft()->GetGain(0), std::pow(10.0f, -3.0f / 20.0f), 1e-3);
}

TEST_F(SoftVolumeTest, RefreshSendsTheDeviceLevelBackAndTheGainFollows) {
    entity.values[{kVolume, 0}] = -6 * kDb;
    EXPECT_EQ(Soft()->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_NEAR(Soft()->GetGain(0), std::pow(10.0f, -6.0f / 20.0f), 1e-3);
    EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(-6 * kDb));
    EXPECT_EQ(entity.sent.size(), 2u);
}

} // namespace
} // namespace controls_test
