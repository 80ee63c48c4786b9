// USB-bound level controls against a fake feature unit: clamping and rounding to the
// device's step, minus infinity per control kind, a sane range from a device that
// reports a bad one, refused sets, the input gain pad's all-channel index, the stored
// levels per output type and the volume refresh that takes every channel the device
// changed.
#include "ControlTestSupport.h"

#include "usb/objects/UsbInputGainPadControl.h"
#include "usb/objects/UsbToneControl.h"
#include "usb/objects/UsbVolumeControl.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace controls_test {
namespace level_control_tests {

// Selectors 2 and 3 are the UAC1 volume and bass controls.
constexpr ULONG kVolume = 2;
constexpr ULONG kBass = 3;
constexpr LONG kMinusInfinity = LONG(0x80000000);
// Levels are in 1/65536 dB, so kDb is one decibel.
constexpr LONG kDb = 65536;
// Ranges are given as maximum, minimum, step. Volume runs from 0 down to -32768 * 256, which is
// -128 dB, in steps of 1/256 dB. Tone runs from +12 to -12 dB in steps of 16384, which is 1/4 dB.
const FakeFeatureEntity::Range kVolumeRange = {0, -32768 * 256, 256};
const FakeFeatureEntity::Range kToneRange = {12 * kDb, -12 * kDb, 16384};

// Both controls get two channels at -10 dB on the fake entity. TearDown's count of 1 means no
// control kept a reference to the entity.
class LevelTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (ULONG control : {kVolume, kBass}) {
            entity.channels[control] = 2;
            entity.values[{control, 0}] = -10 * kDb;
            entity.values[{control, 1}] = -10 * kDb;
        }
        entity.ranges[kVolume] = kVolumeRange;
        entity.ranges[kBass] = kToneRange;
    }
    void TearDown() override { EXPECT_EQ(entity.refs, 1u) << "entity reference kept"; }

    // Drops the requests made while binding, so each test's expectations cover only its own calls.
    template <class T> void Bind(Held<T>& control, ULONG selector) {
        ASSERT_EQ(control->InitializeUsb(entity.Entity(), selector, settings.Device()),
                  STATUS_SUCCESS);
        entity.sent.clear();
    }
    // The sentinel exposes a GetLevel that reports success without writing its output.
    LONG Cached(IUacLevel* control, ULONG channel) {
        LONG level = 0x12345678;
        EXPECT_EQ(control->GetLevel(channel, &level), STATUS_SUCCESS);
        return level;
    }

    SettingsStore settings;
    FakeFeatureEntity entity;
};

// Settings keys read "Unit05_ <output type>_<channel>", where 05 is the id passed to each
// control's constructor.
struct SetCase {
    const char* name;
    ULONG selector; // volume or bass
    LONG level;
    LONG sent;
    LONG cached;   // kept in the settings
    LONG reported; // what GetLevel answers: where the device is
};

// Volume: 0 down to -128 dB in 1/256 dB steps; bass: -12 to +12 dB in 1/4 dB steps.
const SetCase kSetCases[] = {
    {"VolumeRoundsTowardZeroButCachesTheLevel", kVolume, -1000, -768, -1000, -768},
    {"VolumeAboveTheMaximumIsTheMaximum", kVolume, 5 * kDb, 0, 0, 0},
    {"VolumeBelowTheMinimumIsTheMinimum", kVolume, -200 * kDb, -128 * kDb, -128 * kDb, -128 * kDb},
    {"VolumeMinusInfinityPassesThrough", kVolume, kMinusInfinity, kMinusInfinity, kMinusInfinity,
     kMinusInfinity},
    {"ToneRoundsToQuarterDecibels", kBass, -20000, -16384, -20000, -16384},
    {"ToneMinusInfinitySendsTheMinimum", kBass, kMinusInfinity, -12 * kDb, kMinusInfinity,
     -12 * kDb},
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class LevelSetTest : public LevelTest, public ::testing::WithParamInterface<SetCase> {};

// Volume -1000 / 256 is -3.9, which truncates toward zero to -3, so -768 is sent and reported.
// Bass -20000 / 16384 is -1.2, so -16384 is sent. Clamping comes first. Minus infinity reaches a
// volume device unchanged but becomes -12 dB for tone, while the store still keeps minus infinity.
TEST_P(LevelSetTest, SendsTheRoundedLevelAndKeepsTheClampedOne) {
    const SetCase& c = GetParam();
    Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag) CUsbVolumeControl(nullptr, 5));
    Held<CUsbBassControl> bass(new (NonPagedPoolNx, kTestTag) CUsbBassControl(nullptr, 5));
    IUacLevel* control = nullptr;
    if (c.selector == kVolume) {
        Bind(volume, kVolume);
        control = volume.get();
    } else {
        Bind(bass, kBass);
        control = bass.get();
    }
    ASSERT_EQ(control->SetLevel(0, c.level), STATUS_SUCCESS);
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{c.selector, 0, c.sent}}));
    EXPECT_EQ(Cached(control, 0), c.reported);
    EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(c.cached));
}

INSTANTIATE_TEST_SUITE_P(Table, LevelSetTest, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A step of zero or below becomes one device unit, 256 for volume and 16384 for tone, and a
// minimum above the maximum is swapped back under it.
TEST_F(LevelTest, BadDeviceRangeBecomesOneDeviceUnitStepWithMinimumBelowMaximum) {
    struct Case {
        const char* name;
        ULONG selector;
        FakeFeatureEntity::Range device;
        FakeFeatureEntity::Range kept;
    };
    const Case cases[] = {
        {"VolumeStepZero", kVolume, {0, -60 * kDb, 0}, {0, -60 * kDb, 256}},
        {"VolumeNegativeStepAndSwappedRange", kVolume, {-60 * kDb, 0, -256}, {0, -60 * kDb, 256}},
        {"ToneStepZero", kBass, {kDb, -kDb, 0}, {kDb, -kDb, 16384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entity.ranges[c.selector] = c.device;
        Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag)
                                           CUsbVolumeControl(nullptr, 5));
        // The tone case binds a treble control to the selector that the fixture gave the tone
        // range.
        Held<CUsbTrebleControl> tone(new (NonPagedPoolNx, kTestTag) CUsbTrebleControl(nullptr, 5));
        IUacLevel* control = nullptr;
        if (c.selector == kVolume) {
            Bind(volume, kVolume);
            control = volume.get();
        } else {
            Bind(tone, kBass);
            control = tone.get();
        }
        LONG maximum = 0, minimum = 0, step = 0;
        ASSERT_EQ(control->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
        EXPECT_EQ(maximum, c.kept.maximum);
        EXPECT_EQ(minimum, c.kept.minimum);
        EXPECT_EQ(step, c.kept.step);
        ASSERT_EQ(control->SetLevel(0, -1), STATUS_SUCCESS) << "no division by the device's step";
    }
}

// A refused set returns the entity's status unchanged and leaves channel 1's cached -3 dB and its
// stored bytes as they were.
TEST_F(LevelTest, RefusedSetReturnsTheDeviceErrorAndKeepsCacheAndStore) {
    Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag) CUsbVolumeControl(nullptr, 5));
    Bind(volume, kVolume);
    ASSERT_EQ(volume->SetLevel(1, -3 * kDb), STATUS_SUCCESS);
    entity.setStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(volume->SetLevel(1, -6 * kDb), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Cached(volume.get(), 1), -3 * kDb);
    EXPECT_EQ(settings.Stored("Unit05_ 0_1"), LongBytes(-3 * kDb));
    // The HAL's apply reports no refusal: the cache stays for the next start.
    EXPECT_EQ(volume->ApplyToDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Cached(volume.get(), 1), -3 * kDb);
}

// With two channels, indexes 2 and 0xFFFFFFFF are refused before any request is sent. Refresh
// fails once the entity stops answering its feature face, and a control made with id 6 cannot bind
// to this entity.
TEST_F(LevelTest, ChannelsAreBoundedAndTheUnitMustAnswerItsLevelFace) {
    Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag) CUsbVolumeControl(nullptr, 5));
    Bind(volume, kVolume);
    LONG level = 0;
    EXPECT_EQ(volume->GetLevel(2, &level), STATUS_INVALID_PARAMETER) << "no spare entry here";
    EXPECT_EQ(volume->SetLevel(2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(volume->SetLevel(0xFFFFFFFF, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(entity.sent.empty());
    entity.answersFeatures = false;
    EXPECT_EQ(volume->RefreshFromDevice(), STATUS_INVALID_PARAMETER);
    Held<CUsbVolumeControl> unbound(new (NonPagedPoolNx, kTestTag) CUsbVolumeControl(nullptr, 6));
    EXPECT_EQ(unbound->InitializeUsb(entity.Entity(), kVolume, settings.Device()),
              STATUS_INVALID_PARAMETER);
}

// The all-channel index sends one request per channel and stores both. Reading it back answers
// channel 0. Minus infinity becomes the pad's own minimum of -20 dB.
TEST_F(LevelTest, InputGainPadAllChannelsIndexSetsEveryChannelAndReadsChannelZero) {
    entity.ranges[kVolume] = {0, -20 * kDb, 256};
    Held<CUsbInputGainPadControl> pad(new (NonPagedPoolNx, kTestTag)
                                          CUsbInputGainPadControl(nullptr, 5));
    Bind(pad, kVolume);
    ASSERT_EQ(pad->SetLevel(0xFFFFFFFF, -6 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{kVolume, 0, -6 * kDb},
                                                                 {kVolume, 1, -6 * kDb}}));
    EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(-6 * kDb));
    EXPECT_EQ(settings.Stored("Unit05_ 0_1"), LongBytes(-6 * kDb));
    EXPECT_EQ(Cached(pad.get(), 0xFFFFFFFF), -6 * kDb);
    entity.sent.clear();
    ASSERT_EQ(pad->SetLevel(1, kMinusInfinity), STATUS_SUCCESS);
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{kVolume, 1, -20 * kDb}}))
        << "minus infinity is the pad's minimum";
    EXPECT_EQ(pad->GetType(), static_cast<ULONG>(UAC_OBJECT_TYPE_DEVICE_LEVEL));
}

// Binding prefers a stored level over the device's: channel 0 reads -20 dB from the store, while
// channel 1 has none and keeps -10 dB. Output type 2 reloads its own keys, sends both channels and
// notifies id 5. Later sets write only the type-2 keys.
TEST_F(LevelTest, StoredLevelsOfTheNewOutputTypeAreReloadedAndSent) {
    settings.Store("Unit05_ 0_0", LongBytes(-20 * kDb));
    Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag) CUsbVolumeControl(nullptr, 5));
    Bind(volume, kVolume);
    EXPECT_EQ(Cached(volume.get(), 0), -20 * kDb) << "stored level over the device's";
    EXPECT_EQ(Cached(volume.get(), 1), -10 * kDb);
    settings.Store("Unit05_ 2_0", LongBytes(-1 * kDb));
    settings.Store("Unit05_ 2_1", LongBytes(-2 * kDb));
    NotifyRecorder notify;
    ASSERT_EQ(volume->SetConnectorValue(2, notify.Object()), STATUS_SUCCESS);
    EXPECT_EQ(entity.sent, (std::vector<FakeFeatureEntity::Sent>{{kVolume, 0, -1 * kDb},
                                                                 {kVolume, 1, -2 * kDb}}));
    EXPECT_EQ(notify.ids, std::vector<ULONG>{5});
    ASSERT_EQ(volume->SetLevel(0, -4 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(settings.Stored("Unit05_ 2_0"), LongBytes(-4 * kDb));
    EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(-20 * kDb)) << "other output type kept";
}

// Refresh compares each channel with the level sent and takes every channel that differs into both
// cache and store. It fails when none differs, or at the first unreadable channel, in which case a
// channel taken before that one stays taken.
TEST_F(LevelTest, VolumeRefreshTakesEveryChangedChannelAndFailsWhenNoneChanged) {
    struct Case {
        const char* name;
        LONG device0, device1;
        std::vector<ULONG> failGets;
        NTSTATUS status;
        bool stored0, stored1;
    };
    // The cache holds -1000 on both channels, sent to the device as -768, which is the
    // level reported.
    const Case cases[] = {
        {"DeviceStillHoldsTheSentLevels", -768, -768, {}, STATUS_UNSUCCESSFUL, false, false},
        {"BothChangedOnTheDevice", -2 * kDb, -3 * kDb, {}, STATUS_SUCCESS, true, true},
        {"OnlyChannelOneChanged", -768, -3 * kDb, {}, STATUS_SUCCESS, false, true},
        {"OnlyChannelZeroChanged", -2 * kDb, -768, {}, STATUS_SUCCESS, true, false},
        {"ChannelOneUnreadable", -2 * kDb, -3 * kDb, {1}, STATUS_UNSUCCESSFUL, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.Store("Unit05_ 0_0", LongBytes(-1000));
        settings.Store("Unit05_ 0_1", LongBytes(-1000));
        entity.failGets.clear();
        Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag)
                                           CUsbVolumeControl(nullptr, 5));
        Bind(volume, kVolume);
        ASSERT_EQ(volume->ApplyToDevice(), STATUS_SUCCESS);
        entity.values[{kVolume, 0}] = c.device0;
        entity.values[{kVolume, 1}] = c.device1;
        entity.failGets = c.failGets;
        EXPECT_EQ(volume->RefreshFromDevice(), c.status);
        EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(c.stored0 ? c.device0 : -1000));
        EXPECT_EQ(settings.Stored("Unit05_ 0_1"), LongBytes(c.stored1 ? c.device1 : -1000));
        EXPECT_EQ(Cached(volume.get(), 0), c.stored0 ? c.device0 : -768);
        EXPECT_EQ(Cached(volume.get(), 1), c.stored1 ? c.device1 : -768);
    }
}

// A chip that quantises levels by a table of its own (here: 3 dB steps, toward 0 dB).
LONG ThreeDecibelSteps(LONG sent) {
    // Division truncates toward zero: -4.5 dB gives -1.5 and so -3 dB, -7 dB gives -6 dB, and -60
    // dB stays.
    return sent / (3 * kDb) * (3 * kDb);
}

// Such a chip gets the clamped level unrounded and quantises it itself; what is reported
// is its step, what is kept is the level asked, and a reported level set again stays.
TEST_F(LevelTest, AChipWithATableOfItsOwnReportsItsStepAndKeepsTheLevelAsked) {
    // Trace: -4.5 dB is sent as asked despite the 1 dB step, reported as the chip's -3 dB, and
    // stored as -4.5 dB.
    entity.chipMap = ThreeDecibelSteps;
    entity.ranges[kVolume] = {0, -60 * kDb, kDb};
    {
        Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag)
                                           CUsbVolumeControl(nullptr, 5));
        Bind(volume, kVolume);
        ASSERT_EQ(volume->SetLevel(0, -4 * kDb - kDb / 2), STATUS_SUCCESS);
        EXPECT_EQ(entity.sent,
                  (std::vector<FakeFeatureEntity::Sent>{{kVolume, 0, -4 * kDb - kDb / 2}}));
        EXPECT_EQ(Cached(volume.get(), 0), -3 * kDb);
        EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(-4 * kDb - kDb / 2));

        ASSERT_EQ(volume->SetLevel(0, Cached(volume.get(), 0)), STATUS_SUCCESS);
        EXPECT_EQ(Cached(volume.get(), 0), -3 * kDb) << "the reported level moved when set";

        // Below the range: the minimum, then the chip's step for it.
        ASSERT_EQ(volume->SetLevel(1, -80 * kDb), STATUS_SUCCESS);
        // -80 dB clamps to -60 dB, which the map leaves as it is.
        EXPECT_EQ(Cached(volume.get(), 1), -60 * kDb);
    }
    // The next start reports the step of the level kept before anything is sent, and a
    // change the device reports is taken as it reads.
    settings.Store("Unit05_ 0_0", LongBytes(-7 * kDb));
    Held<CUsbVolumeControl> volume(new (NonPagedPoolNx, kTestTag) CUsbVolumeControl(nullptr, 5));
    Bind(volume, kVolume);
    // The stored -7 dB truncates to -6 dB.
    EXPECT_EQ(Cached(volume.get(), 0), -6 * kDb);
    // -8 dB is not a 3 dB step, so a refreshed level is not passed through the chip map again.
    entity.values[{kVolume, 0}] = -8 * kDb;
    ASSERT_EQ(volume->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Cached(volume.get(), 0), -8 * kDb);
}

// Channel 0's 3 dB goes into both cache and store before the read of channel 1 fails, and that
// failure is what refresh returns.
TEST_F(LevelTest, ToneRefreshReadsEveryChannelUntilAReadFails) {
    Held<CUsbMidControl> mid(new (NonPagedPoolNx, kTestTag) CUsbMidControl(nullptr, 5));
    Bind(mid, kBass);
    entity.values[{kBass, 0}] = 3 * kDb;
    entity.failGets = {1};
    EXPECT_EQ(mid->RefreshFromDevice(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Cached(mid.get(), 0), 3 * kDb);
    EXPECT_EQ(settings.Stored("Unit05_ 0_0"), LongBytes(3 * kDb));
    EXPECT_EQ(mid->GetType(), static_cast<ULONG>(UAC_OBJECT_TYPE_MID));
}

} // namespace level_control_tests
} // namespace controls_test
