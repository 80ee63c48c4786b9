// The UAC2 clock source: its rates from the sampling-frequency control's RANGE (discrete
// subranges only, bounded by what the device sent), the clock object they make, and the
// rate and validity requests.
#include "Uac2TestSupport.h"

#include "framework/IUacClock.h"
#include "framework/UacObjectType.h"
#include "usb/variants/uac2/UnitUac2ClockSource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controls_test {
namespace uac2_clock {

// The clock-source descriptor with entity id 0x28; the tests check that id through GetId and as
// the high byte of every request's wIndex, 0x2800 on interface 0.
const Bytes kClock = Uac2ClockSource(0x28);

// Each test gets a started request HAL over the fake device and an unattached clock, each held by
// one non-delegating reference taken in SetUp; TearDown drops the clock before the HAL and then
// checks that the fake's reference count is back to 1, so neither object may keep the IUsbDevice
// it was handed.
class Uac2ClockSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hal = new (NonPagedPoolNx, kTestTag) CRequestTestHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        // The HAL is started with the stored device settings before any entity is given to it; a
        // failed ASSERT here ends the test before its body runs.
        ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
        clock = new (NonPagedPoolNx, kTestTag) CUnitUac2ClockSource(nullptr, 0);
        ASSERT_NE(clock, nullptr);
        clock->NonDelegatingAddRef();
    }
    void TearDown() override {
        clock->NonDelegatingRelease();
        hal->NonDelegatingRelease();
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }
    // The device answers the sampling-frequency RANGE with `block`, cut to wLength.
    void AnswerRange(const Bytes& block) { device.replies[{0x02, 0x0100}] = block; }
    // The rates of the clock object the entity created.
    std::vector<ULONG> ObjectRates() {
        // Returns an empty vector when the HAL holds no object 0, so each failure row of the
        // hostile table compares equal to its empty expected rates.
        std::vector<ULONG> rates;
        IUacObject* object = nullptr;
        if (!NT_SUCCESS(hal->GetObject(0, &object))) {
            return rates;
        }
        EXPECT_EQ(object->GetType(), ULONG(UAC_OBJECT_TYPE_CLOCK));
        IUacClock* face = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IUacClock, reinterpret_cast<PVOID*>(&face)),
                  STATUS_SUCCESS);
        // The buffer is sized to the most a clock holds and passed in as the room; the count that
        // comes back trims the vector to the rates actually written.
        rates.resize(UAC_CLOCK_MAX_RATES);
        LONG count = LONG(rates.size());
        EXPECT_EQ(face->GetSampleRates(&count, rates.data()), STATUS_SUCCESS);
        rates.resize(count);
        face->Release();
        return rates;
    }

    SettingsStore settings;
    FakeUsbDevice device;
    CRequestTestHal* hal = nullptr;
    CUnitUac2ClockSource* clock = nullptr;
};

TEST_F(Uac2ClockSourceTest, DiscreteRatesOfTheRangeReplyBecomeTheClockObjectsRates) {
    AnswerRange(DiscreteRates({44100, 48000, 96000}));
    // InitializeEntity both reads the RANGE through the HAL and creates the clock object as object
    // 0; 0x0A is the clock-source descriptor subtype.
    ASSERT_EQ(clock->InitializeEntity(kClock.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(clock->GetId(), 0x28u);
    EXPECT_EQ(clock->GetType(), 0x0Au);
    EXPECT_EQ(ObjectRates(), (std::vector<ULONG>{44100, 48000, 96000}));
    ULONG count = 0;
    ASSERT_EQ(clock->GetSampleRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    // Every slot starts as 0xDEAD, so the zeroes past the third rate show that all eight slots
    // were cleared, and room goes in as 8 and comes back as the 3 rates read.
    std::vector<ULONG> rates(8, 0xDEAD);
    LONG room = 8;
    ASSERT_EQ(clock->GetSampleRates(&room, rates.data()), STATUS_SUCCESS);
    EXPECT_EQ(room, 3);
    EXPECT_EQ(rates, (std::vector<ULONG>{44100, 48000, 96000, 0, 0, 0, 0, 0}))
        << "the array is zeroed before it is read";
    // Each request sent during initialisation must be a class-interface RANGE (bRequest 0x02) to
    // entity 0x28 on interface 0.
    for (const SentRequest& r : device.sent) {
        EXPECT_EQ(r.function, URB_FUNCTION_CLASS_INTERFACE);
        EXPECT_EQ(r.request, 0x02);
        EXPECT_EQ(r.index, 0x2800) << "clock 0x28 on interface 0";
    }
}

TEST_F(Uac2ClockSourceTest, AContinuousSubrangeIsRefusedWhileTheDiscreteOnesAreRead) {
    // RangeBlock(4, ...) builds subranges of 4-byte (min, max, res) fields; the middle one, 8000
    // to 48000 in steps of 1, is continuous, while the outer two each hold a single rate.
    AnswerRange(RangeBlock(4, {{44100, 44100, 0}, {8000, 48000, 1}, {96000, 96000, 0}}));
    std::vector<ULONG> rates(3, 0xDEAD);
    LONG room = 3;
    EXPECT_EQ(clock->GetSampleRates(&room, rates.data()), STATUS_INVALID_DEVICE_STATE)
        << "no device before the entity is attached";
    // AttachDescriptor gives the clock its descriptor and HAL without creating a clock object, so
    // GetSampleRates can now reach the device.
    ASSERT_EQ(clock->AttachDescriptor(kClock.data(), hal), STATUS_SUCCESS);
    // The continuous subrange fails the call, yet the discrete rates are still written and its own
    // slot stays 0, giving {44100, 0, 96000}.
    EXPECT_EQ(clock->GetSampleRates(&room, rates.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rates, (std::vector<ULONG>{44100, 0, 96000}));
    // A second clock built with a different second constructor argument; Held owns its reference
    // for the rest of the test.
    Held<CUnitUac2ClockSource> other(new (NonPagedPoolNx, kTestTag)
                                         CUnitUac2ClockSource(nullptr, 1));
    EXPECT_EQ(other->InitializeEntity(kClock.data(), hal, hal), STATUS_INVALID_PARAMETER)
        << "a clock with a continuous range makes no clock object";
    // The refused InitializeEntity leaves the HAL with no object at all.
    EXPECT_EQ(hal->GetObjectCount(), 0u);
}

// One hostile RANGE reply, the status InitializeEntity must return for it, and the rates the clock
// object must then report.
struct HostileRangeCase {
    const char* name;
    Bytes reply;
    NTSTATUS status;
    std::vector<ULONG> rates; // of the clock object, on success
};

// Where RangeBlock has a third argument it replaces the announced wNumSubRanges: 5 over two
// subranges, 0 over none, 0xFFFF over one; CountCutShort is a two-byte reply announcing 3 with no
// subrange bytes at all.
const HostileRangeCase kHostileRanges[] = {
    // The first reply must bring wNumSubRanges and one whole subrange.
    {"CountCutShort", {3, 0}, STATUS_UNSUCCESSFUL, {}},
    // Announced subranges that never arrive: the object would hold fewer than announced.
    {"AnnouncesMoreThanItSends",
     RangeBlock(4, {{44100, 44100, 0}, {48000, 48000, 0}}, 5),
     STATUS_UNSUCCESSFUL,
     {}},
    // A rate of 0 is no rate: left out, the others kept.
    {"ARateOfZero", DiscreteRates({0, 48000}), STATUS_SUCCESS, {48000}},
    {"OnlyZero", DiscreteRates({0}), STATUS_UNSUCCESSFUL, {}},
    {"NoSubrange", RangeBlock(4, {}, 0), STATUS_UNSUCCESSFUL, {}},
    // More subranges than a clock holds are refused before the read.
    {"TooManyToHold",
     RangeBlock(4, {{44100, 44100, 0}}, 0xFFFF),
     STATUS_INSUFFICIENT_RESOURCES,
     {}},
};

// Reuses the clock fixture, taking one table row as the test parameter.
class Uac2ClockHostileTest : public Uac2ClockSourceTest,
                             public ::testing::WithParamInterface<HostileRangeCase> {};

TEST_P(Uac2ClockHostileTest, RangeRepliesAreBoundedByWhatArrived) {
    // The reply is set before InitializeEntity because the entity reads the RANGE while it creates
    // its object.
    AnswerRange(GetParam().reply);
    // The clock object's own checks turn a failed count into STATUS_UNSUCCESSFUL.
    EXPECT_EQ(clock->InitializeEntity(kClock.data(), hal, hal), GetParam().status);
    // On every failure row no object 0 exists, so ObjectRates returns empty and matches the row's
    // empty rates.
    EXPECT_EQ(ObjectRates(), GetParam().rates);
}

// Each instance is named after its row, so the row names must be unique and valid test
// identifiers.
INSTANTIATE_TEST_SUITE_P(Table, Uac2ClockHostileTest, ::testing::ValuesIn(kHostileRanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uac2ClockSourceTest, AHugeAnnouncedCountAsksOnlyForTheRoomGiven) {
    // The same 0xFFFF announcement as TooManyToHold, but read through AttachDescriptor and
    // GetSampleRates with room for 4: nothing is refused, and the two subranges that arrived fill
    // the first two slots.
    AnswerRange(RangeBlock(4, {{44100, 44100, 0}, {48000, 48000, 0}}, 0xFFFF));
    ASSERT_EQ(clock->AttachDescriptor(kClock.data(), hal), STATUS_SUCCESS);
    std::vector<ULONG> rates(4);
    LONG room = 4;
    ASSERT_EQ(clock->GetSampleRates(&room, rates.data()), STATUS_SUCCESS);
    EXPECT_EQ(room, 2) << "only the subranges that arrived";
    EXPECT_EQ(rates, (std::vector<ULONG>{44100, 48000, 0, 0}));
}

TEST_F(Uac2ClockSourceTest, TheRateIsSetAndReadAsFourBytesAndValidityAsOne) {
    AnswerRange(DiscreteRates({44100, 96000}));
    ASSERT_EQ(clock->InitializeEntity(kClock.data(), hal, hal), STATUS_SUCCESS);
    IUacObject* object = nullptr;
    ASSERT_EQ(hal->GetObject(0, &object), STATUS_SUCCESS);
    IUacClock* face = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUacClock, reinterpret_cast<PVOID*>(&face)),
              STATUS_SUCCESS);
    // The set goes out as one CUR (0x01) OUT to selector 1, channel 0, whose data is the rate as
    // LongBytes encodes it.
    ASSERT_EQ(face->SetSampleRate(96000), STATUS_SUCCESS);
    EXPECT_EQ(device.OutData(0x01, 0x0100), std::vector<Bytes>{LongBytes(96000)});
    ULONG rate = 0;
    EXPECT_EQ(face->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u) << "the object keeps a rate the device took";
    // failSet makes the fake refuse SET requests, so the object must keep the 96000 the device
    // accepted before.
    device.failSet = true;
    EXPECT_EQ(face->SetSampleRate(44100), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(face->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 96000u) << "nor one it refused";
    // The entity's own GetSampleRate reads CUR at 0x0100 from the device and so returns the fake's
    // 48000; validity is read from CUR at 0x0200 as one byte, here {1}.
    device.replies[{0x01, 0x0100}] = LongBytes(48000);
    device.replies[{0x01, 0x0200}] = {1};
    EXPECT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    BOOLEAN valid = FALSE;
    EXPECT_EQ(face->IsClockValid(&valid), STATUS_SUCCESS);
    EXPECT_TRUE(valid);
    // A two-byte reply where four are expected is refused with STATUS_DEVICE_DATA_ERROR and leaves
    // rate at its last value, 48000.
    device.replies[{0x01, 0x0100}] = {0x80, 0xBB};
    EXPECT_EQ(clock->GetSampleRate(&rate), STATUS_DEVICE_DATA_ERROR) << "a two-byte rate";
    EXPECT_EQ(rate, 48000u);
    face->Release();
}

} // namespace uac2_clock
} // namespace controls_test
