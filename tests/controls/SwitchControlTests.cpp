// Switch controls: the in-memory switch and its channel count per output type, the
// software mute node's processing, and the USB-bound switches' device requests, stored
// values per output type, reload, apply and refresh against a fake feature unit.
#include "ControlTestSupport.h"

#include "usb/objects/UacDspSwitch.h"
#include "usb/objects/UacLevelControl.h"
#include "usb/objects/UacSwitchControl.h"
#include "usb/objects/UsbControlSettings.h"
#include "usb/objects/UsbDevSwitchControl.h"
#include "usb/objects/UsbMuteControl.h"
#include "usb/objects/UsbMuteControlEx.h"
#include "usb/objects/UsbSoftSwitchControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controls_test {
namespace {

// Control number the fake feature entity keys its channel counts and values by; it also appears in
// each Sent record.
constexpr ULONG kMute = 1;

// ---------------------------------------------------------------- in-memory controls

TEST(SwitchAndLevelBase, ChannelCountFollowsTheOutputType) {
    // channels goes to Initialize, connector to SetConnectorValue, and shown is the count
    // GetChannelCount must report. For example, {6, 14, 2} caps six channels to two, and {1, 2, 1}
    // leaves a single channel at one.
    struct Case {
        ULONG channels, connector, shown;
    };
    // Stream, speakers, HDMI and line show every channel; headphones, S/PDIF, headset
    // and the rest at most two.
    const Case cases[] = {{2, 2, 2}, {6, 1, 6}, {6, 2, 2},  {6, 0, 6},
                          {6, 4, 6}, {6, 6, 6}, {6, 14, 2}, {1, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, connector " << c.connector);
        Held<CUacMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUacMuteControl(nullptr, 1));
        Held<CUacVolumeControl> volume(new (NonPagedPoolNx, kTestTag)
                                           CUacVolumeControl(nullptr, 2));
        ASSERT_EQ(mute->Initialize(0, c.channels), STATUS_SUCCESS);
        ASSERT_EQ(volume->Initialize(0, c.channels, 0, -100, 1), STATUS_SUCCESS);
        // Both accept a null notify target here and still return success.
        ASSERT_EQ(mute->SetConnectorValue(c.connector, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(volume->SetConnectorValue(c.connector, nullptr), STATUS_SUCCESS);
        ULONG count = 0;
        EXPECT_EQ(mute->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.shown) << "switch";
        EXPECT_EQ(volume->GetChannelCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.shown) << "level";
        UCHAR value = 9;
        // For {6, 2, 2} this reads channel 5 although only two channels are reported.
        EXPECT_EQ(mute->GetValue(c.channels - 1, &value), STATUS_SUCCESS)
            << "the cap changes only what is reported";
    }
}

// Initialize(7, 2) gives source id 7 and two channels. Channel 2, the all-ones channel and a null
// out pointer are refused, and GetSources reports the single source 7.
TEST(SwitchAndLevelBase, ChannelBoundsAndNullPointersAreRefused) {
    Held<CUacMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUacMuteControl(nullptr, 1));
    ASSERT_EQ(mute->Initialize(7, 2), STATUS_SUCCESS);
    UCHAR value = 0;
    EXPECT_EQ(mute->GetValue(0xFFFFFFFF, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mute->SetValue(2, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(mute->GetValue(0, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(mute->SetValue(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(mute->GetValue(1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
    ULONG sources[2] = {};
    // count enters as capacity 2 and leaves as 1, the number of sources written.
    ULONG count = 2;
    ASSERT_EQ(mute->GetSources(&count, sources), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sources[0], 7u);

    // The base level's buffer has a spare entry: channel == count is accepted.
    Held<CUacVolumeControl> volume(new (NonPagedPoolNx, kTestTag) CUacVolumeControl(nullptr, 2));
    ASSERT_EQ(volume->Initialize(0, 2, 0, -100, 1), STATUS_SUCCESS);
    EXPECT_EQ(volume->SetLevel(2, -5), STATUS_SUCCESS);
    EXPECT_EQ(volume->SetLevel(3, -5), STATUS_INVALID_PARAMETER);
    LONG level = 0;
    // The all-ones channel is refused on a level get as well.
    EXPECT_EQ(volume->GetLevel(0xFFFFFFFF, &level), STATUS_INVALID_PARAMETER);
}

// Each interface in the table is queried. Answered ones must succeed. Unanswered ones must return
// STATUS_INVALID_PARAMETER and write null into the out pointer.
TEST(SwitchAndLevelBase, EveryFaceIsAnsweredAndIUnknownIsTheObjectFace) {
    Held<CUacDspSwitch> node(new (NonPagedPoolNx, kTestTag) CUacDspSwitch(nullptr, 4));
    struct Face {
        const GUID* iid;
        bool answered;
    };
    const Face faces[] = {{&IID_IUnknown, true},   {&IID_IUacObject, true},
                          {&IID_IUacSwitch, true}, {&IID_IConnectorListener, true},
                          {&IID_IDspNode, true},   {&IID_IUacLevel, false}};
    for (const Face& face : faces) {
        // The out pointer is seeded non-null so that a refused query is seen clearing it.
        PVOID object = reinterpret_cast<PVOID>(1);
        NTSTATUS status = node->NonDelegatingQueryInterface(*face.iid, &object);
        EXPECT_EQ(NT_SUCCESS(status), face.answered);
        if (NT_SUCCESS(status)) {
            // A successful query hands out a reference, so each answered face is released here to
            // keep the node's count balanced.
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(object, nullptr);
        }
    }
    PVOID unknown = nullptr;
    ASSERT_EQ(node->NonDelegatingQueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
    // The IUnknown face has the same address as the node cast to IUacObject, so that pointer is
    // the object's identity.
    EXPECT_EQ(unknown, static_cast<IUacObject*>(node.get()));
    static_cast<IUnknown*>(unknown)->Release();
}

// ---------------------------------------------------------------- software mute node

WAVEFORMATEXTENSIBLE Format(USHORT tag, USHORT channels, USHORT blockAlign, ULONG subformat = 0) {
    // Zeroes the whole structure and fills only the tag, channel count, block alignment and first
    // subformat field.
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = tag;
    format.Format.nChannels = channels;
    format.Format.nBlockAlign = blockAlign;
    format.SubFormat.Data1 = subformat;
    return format;
}

// Two channels fail with STATUS_INSUFFICIENT_RESOURCES and one is accepted. Channel 1 is then out
// of range, and the node reports the mute type.
TEST(DspSwitch, TakesOneChannelOnly) {
    Held<CUacDspSwitch> node(new (NonPagedPoolNx, kTestTag) CUacDspSwitch(nullptr, 4));
    EXPECT_EQ(node->Initialize(1, 2), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(node->Initialize(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(node->SetValue(1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(node->GetType(), static_cast<ULONG>(UAC_OBJECT_TYPE_MUTE));
}

// PCM, and extensible with a PCM subformat, take data as an array of float channel buffers; when
// on, up to eight are cleared, so ten channels clear eight. Extensible with subformat 3 clears raw
// bytes: 4 frames × block align 8 = 32, leaving bytes 32..63 at 0x55. Off touches nothing.
TEST(DspSwitch, OnItSilencesPcmChannelsUpToEightAndRawBytesOtherwise) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        UCHAR value;
        size_t clearedChannels; // of ten float buffers
        size_t clearedBytes;    // of the raw buffer
    };
    const Case cases[] = {
        {"PcmStereoOn", Format(WAVE_FORMAT_PCM, 2, 4), 1, 2, 0},
        {"PcmStereoOff", Format(WAVE_FORMAT_PCM, 2, 4), 0, 0, 0},
        {"ExtensiblePcm", Format(WAVE_FORMAT_EXTENSIBLE, 2, 4, WAVE_FORMAT_PCM), 1, 2, 0},
        {"TenChannelsTouchEight", Format(WAVE_FORMAT_PCM, 10, 20), 1, 8, 0},
        {"NonPcmClearsFramesTimesBlockAlign", Format(WAVE_FORMAT_EXTENSIBLE, 2, 8, 3), 1, 0, 32},
    };
    constexpr ULONG kFrames = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held<CUacDspSwitch> node(new (NonPagedPoolNx, kTestTag) CUacDspSwitch(nullptr, 4));
        ASSERT_EQ(node->Initialize(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(node->SetValue(0, c.value), STATUS_SUCCESS);
        // A case expecting no raw bytes cleared runs on the channel buffers. This includes the off
        // case, which must leave them at 0.5.
        bool pcm = c.clearedBytes == 0;
        std::vector<std::vector<float>> channels(10, std::vector<float>(kFrames, 0.5f));
        std::vector<float*> pointers;
        for (auto& channel : channels) {
            pointers.push_back(channel.data());
        }
        // 64 bytes, twice the 32 the non-PCM case clears, so an overrun past frames × block align
        // would show.
        Bytes raw(64, 0x55);
        PVOID data = pcm ? static_cast<PVOID>(pointers.data()) : static_cast<PVOID>(raw.data());
        // Only a switch that will clear something says it changes the audio, so that the
        // engine may leave out the conversion around an unmuted one.
        EXPECT_EQ(node->ChangesAudio() != FALSE, c.value != 0);
        ASSERT_EQ(node->Process(&c.format, data, kFrames), STATUS_SUCCESS);
        for (size_t i = 0; i < channels.size(); ++i) {
            float expected = i < c.clearedChannels ? 0.0f : 0.5f;
            EXPECT_EQ(channels[i], std::vector<float>(kFrames, expected)) << "channel " << i;
        }
        for (size_t i = 0; i < raw.size(); ++i) {
            ASSERT_EQ(raw[i], i < c.clearedBytes ? 0 : 0x55) << "byte " << i;
        }
    }
}

// ---------------------------------------------------------------- settings names

std::string Narrow(const WCHAR* text) {
    std::string narrow;
    // Keeps only the low byte of each character up to the terminating zero, enough to compare the
    // ASCII prefixes below.
    for (; *text != 0; ++text) {
        narrow.push_back(static_cast<char>(*text));
    }
    return narrow;
}

// The prefix is "Unit", the id zero-padded to two digits (123 keeps three), "_", the connector
// right-aligned in two space-padded characters (2 gives " 2", 14 gives "14"), then "_". Stored
// names add the channel, for example "Unit05_ 2_1".
TEST(ControlSettingsName, PrefixPadsTheIdToTwoDigitsAndTheOutputTypeToTwoCharacters) {
    struct Case {
        ULONG id, connector;
        const char* prefix;
    };
    const Case cases[] = {{5, 2, "Unit05_ 2_"},
                          {5, 0, "Unit05_ 0_"},
                          {12, 14, "Unit12_14_"},
                          {123, 6, "Unit123_ 6_"}};
    for (const Case& c : cases) {
        WCHAR prefix[USB_CONTROL_PREFIX_CCH] = {};
        ASSERT_EQ(UsbControlSettingsPrefix(prefix, c.id, c.connector), STATUS_SUCCESS);
        EXPECT_EQ(Narrow(prefix), c.prefix);
    }
}

// ---------------------------------------------------------------- USB-bound switches

class UsbSwitchTest : public ::testing::Test {
protected:
    // The device starts with two channels reading 0 and 1 under kMute.
    void SetUp() override {
        entity.channels[kMute] = 2;
        entity.values[{kMute, 0}] = 0;
        entity.values[{kMute, 1}] = 1;
    }
    // Controls are locals destroyed before TearDown, so a count of 1 shows each released the
    // entity reference it took.
    void TearDown() override { EXPECT_EQ(entity.refs, 1u) << "entity reference kept"; }

    // The channel count is set before InitializeUsb so the control takes it. sent is cleared so
    // tests see only requests made after initialization.
    template <class T> void Bind(Held<T>& control, ULONG channels = 2) {
        entity.channels[kMute] = channels;
        ASSERT_EQ(control->InitializeUsb(entity.Entity(), kMute, settings.Device()),
                  STATUS_SUCCESS);
        entity.sent.clear();
    }
    std::vector<UCHAR> Values(IUacSwitch* control, ULONG channels) {
        std::vector<UCHAR> values;
        for (ULONG i = 0; i < channels; ++i) {
            // 0xEE is a sentinel: a GetValue that fails leaves it in the result, since the status
            // is not checked.
            UCHAR value = 0xEE;
            control->GetValue(i, &value);
            values.push_back(value);
        }
        return values;
    }

    SettingsStore settings;
    FakeFeatureEntity entity;
};

// The device reads 0 and 1. Channel 0 has 1 stored under connector 0, so the stored value wins
// there and channel 1 keeps the device's 1. Initialization sends no request.
TEST_F(UsbSwitchTest, InitializationTakesTheDeviceValuesWithStoredValuesOverThem) {
    settings.Store("Unit05_ 0_0", {1});
    Held<CUsbMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControl(nullptr, 5));
    Bind(mute);
    EXPECT_EQ(Values(mute.get(), 2), (std::vector<UCHAR>{1, 1}));
    EXPECT_TRUE(entity.sent.empty()) << "nothing is sent before the HAL applies";
}

// When the entity does not answer the feature face, InitializeUsb is refused with
// STATUS_INVALID_PARAMETER.
TEST_F(UsbSwitchTest, InitializationFailsWhenTheUnitHasNoSwitchFace) {
    entity.answersFeatures = false;
    Held<CUsbMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControl(nullptr, 5));
    EXPECT_EQ(mute->InitializeUsb(entity.Entity(), kMute, settings.Device()),
              STATUS_INVALID_PARAMETER);
}

// After switching to connector 2, setting channel 1 to 0 sends one request and stores byte 0 under
// "Unit05_ 2_1". Channel 2 of two is refused without reaching the device.
TEST_F(UsbSwitchTest, SetSendsCachesAndStoresUnderTheOutputType) {
    Held<CUsbMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControl(nullptr, 5));
    Bind(mute);
    ASSERT_EQ(mute->SetConnectorValue(2, nullptr), STATUS_SUCCESS);
    // The connector change can send requests of its own, so they are cleared before the set under
    // test.
    entity.sent.clear();
    ASSERT_EQ(mute->SetValue(1, 0), STATUS_SUCCESS);
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{kMute, 1, 0}}));
    EXPECT_EQ(settings.Stored("Unit05_ 2_1"), Bytes{0});
    EXPECT_EQ(mute->SetValue(2, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entity.sent.size(), 1u) << "an invalid channel reached the device";
}

// A KS set the device refuses comes back as the device's error with nothing kept, for
// mute and device switch alike; the HAL's apply keeps a refused mute value but not a
// refused device-switch value.
TEST_F(UsbSwitchTest, RefusedValuesFollowTheControlKind) {
    struct Case {
        const char* name;
        bool deviceSwitch;
        UCHAR afterApply;
    };
    // Each case reseeds device value 0 and stored 0, so the second case starts from the same state
    // as the first.
    const Case cases[] = {{"Mute", false, 1}, {"DeviceSwitch", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entity.setStatus = STATUS_SUCCESS;
        entity.values[{kMute, 0}] = 0;
        settings.Store("Unit05_ 0_0", {0});
        Held<CUsbMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControl(nullptr, 5));
        Held<CUsbDevSwitchControl> device(new (NonPagedPoolNx, kTestTag)
                                              CUsbDevSwitchControl(nullptr, 5));
        IUacSwitch* control = c.deviceSwitch ? static_cast<IUacSwitch*>(device.get())
                                             : static_cast<IUacSwitch*>(mute.get());
        if (c.deviceSwitch) {
            Bind(device, 1);
        } else {
            Bind(mute, 1);
        }
        entity.setStatus = STATUS_DEVICE_NOT_READY;
        // The refused set returns the device's status. The cached value stays 0 and the stored
        // value stays 0.
        EXPECT_EQ(control->SetValue(0, 1), STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(Values(control, 1), std::vector<UCHAR>{0});
        EXPECT_EQ(settings.Stored("Unit05_ 0_0"), Bytes{0});

        // The apply path sends the cache; set it behind the device's back first.
        entity.setStatus = STATUS_SUCCESS;
        // This succeeds, setting cache and storage to 1. The device then starts refusing and
        // storage is reset to 0, so the check below sees only what ApplyToDevice stores.
        ASSERT_EQ(control->SetValue(0, 1), STATUS_SUCCESS);
        entity.setStatus = STATUS_DEVICE_NOT_READY;
        settings.Store("Unit05_ 0_0", {0});
        IUacObject* object = c.deviceSwitch ? static_cast<IUacObject*>(device.get())
                                            : static_cast<IUacObject*>(mute.get());
        // Apply reports success for both kinds though the device refuses. Mute then stores 1,
        // while the device switch leaves 0.
        EXPECT_EQ(object->ApplyToDevice(), STATUS_SUCCESS);
        EXPECT_EQ(settings.Stored("Unit05_ 0_0"), Bytes{c.afterApply});
    }
}

// Values are stored under connector 2 while connector 6 is active. Switching to 2 loads 1 and 0
// from them, sends each channel in order, and notifies id 5 once.
TEST_F(UsbSwitchTest, ConnectorChangeReloadsSendsAndNotifiesOnce) {
    Held<CUsbMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControl(nullptr, 5));
    Bind(mute);
    ASSERT_EQ(mute->SetConnectorValue(6, nullptr), STATUS_SUCCESS);
    settings.Store("Unit05_ 2_0", {1});
    settings.Store("Unit05_ 2_1", {0});
    entity.sent.clear();
    NotifyRecorder notify;
    ASSERT_EQ(mute->SetConnectorValue(2, notify.Object()), STATUS_SUCCESS);
    EXPECT_EQ(Values(mute.get(), 2), (std::vector<UCHAR>{1, 0}));
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{kMute, 0, 1}, {kMute, 1, 0}}));
    EXPECT_EQ(notify.ids, std::vector<ULONG>{5});
}

// Connector 2 shows two channels, so only channels 0 and 1 load their stored 1 and are sent.
// Channels 2 to 5 keep the device's 0.
TEST_F(UsbSwitchTest, ConnectorWithFewerChannelsReloadsOnlyThoseItShows) {
    for (ULONG i = 0; i < 6; ++i) {
        entity.values[{kMute, i}] = 0;
        settings.Store("Unit05_ 2_" + std::to_string(i), {1});
    }
    Held<CUsbMuteControl> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControl(nullptr, 5));
    Bind(mute, 6);
    ASSERT_EQ(mute->SetConnectorValue(2, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{kMute, 0, 1}, {kMute, 1, 1}}));
    EXPECT_EQ(Values(mute.get(), 6), (std::vector<UCHAR>{1, 1, 0, 0, 0, 0}));
}

// After initialization the channels hold 0, 1, 0. The device then reads 1, a failure, 1. Refresh
// takes and stores channel 0's 1, stops at channel 1 with STATUS_UNSUCCESSFUL, and channels 1 and
// 2 keep their earlier values.
TEST_F(UsbSwitchTest, RefreshStopsAtTheFirstFailedReadKeepingEarlierChannels) {
    Held<CUsbLoudnessControl> loudness(new (NonPagedPoolNx, kTestTag)
                                           CUsbLoudnessControl(nullptr, 5));
    Bind(loudness, 3);
    entity.values[{kMute, 0}] = 1;
    entity.values[{kMute, 2}] = 1;
    // Only the read of channel 1 fails.
    entity.failGets = {1};
    EXPECT_EQ(loudness->RefreshFromDevice(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Values(loudness.get(), 3), (std::vector<UCHAR>{1, 1, 0}));
    EXPECT_EQ(settings.Stored("Unit05_ 0_0"), Bytes{1});
    EXPECT_FALSE(settings.Stored("Unit05_ 0_2").has_value());
    EXPECT_EQ(loudness->GetType(), static_cast<ULONG>(UAC_OBJECT_TYPE_LOUDNESS));
}

// InitializeUsb here takes no control number, and the one channel comes from "Unit07_ 0_0". Set,
// refresh and apply send nothing to the entity; only the stored value changes to 0.
TEST_F(UsbSwitchTest, SoftSwitchLivesInSettingsOnly) {
    settings.Store("Unit07_ 0_0", {1});
    Held<CUsbSoftSwitchControl> soft(new (NonPagedPoolNx, kTestTag)
                                         CUsbSoftSwitchControl(nullptr, 7));
    ASSERT_EQ(soft->InitializeUsb(entity.Entity(), settings.Device()), STATUS_SUCCESS);
    EXPECT_EQ(Values(soft.get(), 1), std::vector<UCHAR>{1});
    ASSERT_EQ(soft->SetValue(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(soft->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(soft->ApplyToDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(entity.sent.empty());
    EXPECT_EQ(settings.Stored("Unit07_ 0_0"), Bytes{0});
    EXPECT_EQ(soft->GetType(), static_cast<ULONG>(UAC_OBJECT_TYPE_SOFT_SWITCH));
}

// The extended mute answers ISelectorListener. The input and selection passed through that face
// are read back through GetSelectorInput and GetSelection, and the queried reference is released
// at the end.
TEST_F(UsbSwitchTest, MuteBehindASelectorAnswersTheListenerFace) {
    Held<CUsbMuteControlEx> mute(new (NonPagedPoolNx, kTestTag) CUsbMuteControlEx(nullptr, 5));
    Bind(mute);
    ISelectorListener* listener = nullptr;
    ASSERT_EQ(mute->NonDelegatingQueryInterface(IID_ISelectorListener,
                                                reinterpret_cast<PVOID*>(&listener)),
              STATUS_SUCCESS);
    EXPECT_EQ(listener->SetSelectorInput(2), STATUS_SUCCESS);
    EXPECT_EQ(listener->OnSelectionChanged(3), STATUS_SUCCESS);
    EXPECT_EQ(mute->GetSelectorInput(), 2u);
    EXPECT_EQ(mute->GetSelection(), 3u);
    listener->Release();
}

} // namespace
} // namespace controls_test
