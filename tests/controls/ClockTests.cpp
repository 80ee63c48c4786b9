// Clock objects: GetSampleRates never writes past the caller's count, at most 30 rates
// are kept, and the USB-bound clock keeps a rate only when its entity took it.
#include "ObjectsTestSupport.h"

#include "usb/objects/UacClockObject.h"
#include "usb/objects/UsbClockObject.h"

#include "kernel/host/HostPool.h"

namespace {

using namespace objects_test;

// Checks the clock objects: CUacClockObject keeps a list of up to 30 rates given to Initialize,
// and answers GetSampleRates only when the caller's count has room for every rate. CUsbClockObject
// takes its rate list from a FakeEntity through InitializeUsb, passes each SetSampleRate on to the
// entity, and keeps a rate only when the entity accepted it. Refusals must happen before any pool
// allocation under UAC_CLOCK_TAG, which is checked by comparing pool counts. The entity's
// reference count must return to one once the clock is gone.
TEST(ClockObject, GetSampleRatesAnswersOnlyACallerWithRoomForEveryRate) {
    Held<CUacClockObject> clock(8);
    const ULONG rates[] = {44100, 48000, 96000};
    ASSERT_EQ(clock->Initialize(3, rates), STATUS_SUCCESS);

    struct Case {
        LONG room;
        NTSTATUS status;
        LONG count; // what the caller reads back
    };
    const Case cases[] = {
        {2, STATUS_INVALID_PARAMETER, 2},
        {-1, STATUS_INVALID_PARAMETER, -1},
        {3, STATUS_SUCCESS, 3},
        {5, STATUS_SUCCESS, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        // The buffer starts with a filler pattern, so any rate written past the answered count
        // shows up as a changed slot.
        std::vector<ULONG> out(6, 0xEEEEEEEE);
        LONG count = c.room;
        EXPECT_EQ(clock->GetSampleRates(&count, out.data()), c.status);
        EXPECT_EQ(count, c.count);
        // Three rates are written on success, even when the room is five, and nothing is written
        // on a refusal.
        size_t written = c.status == STATUS_SUCCESS ? 3 : 0;
        EXPECT_EQ(std::vector<ULONG>(out.begin(), out.begin() + written),
                  std::vector<ULONG>(rates, rates + written));
        EXPECT_EQ(std::count(out.begin() + written, out.end(), 0xEEEEEEEE),
                  static_cast<long>(out.size() - written))
            << "rates written past what was answered";
    }
    LONG count = 3;
    // A null buffer or a null count is refused even when the room would be enough.
    EXPECT_EQ(clock->GetSampleRates(&count, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clock->GetSampleRates(nullptr, std::vector<ULONG>(3).data()),
              STATUS_INVALID_PARAMETER);
}

TEST(ClockObject, ThirtyRatesAreKeptAndThirtyOneRefused) {
    std::vector<ULONG> rates(31);
    for (size_t i = 0; i < rates.size(); ++i) {
        // This gives 31 distinct rates, 8000 to 38000 in steps of 1000, one more than the clock
        // keeps.
        rates[i] = 8000 + ULONG(i) * 1000;
    }
    Held<CUacClockObject> clock(8);
    uint64_t before = host::Pool::TotalCount(UAC_CLOCK_TAG);
    EXPECT_EQ(clock->Initialize(31, rates.data()), STATUS_INSUFFICIENT_RESOURCES);
    // A null list with a non-zero count gives STATUS_INSUFFICIENT_RESOURCES, not
    // STATUS_INVALID_PARAMETER. A zero count gives STATUS_INVALID_PARAMETER.
    EXPECT_EQ(clock->Initialize(3, nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(clock->Initialize(0, rates.data()), STATUS_INVALID_PARAMETER);
    // None of the three refusals may have allocated from the pool.
    EXPECT_EQ(host::Pool::TotalCount(UAC_CLOCK_TAG), before) << "allocated before refusing";
    ASSERT_EQ(clock->Initialize(30, rates.data()), STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(clock->GetSampleRateCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 30u);
}

TEST(ClockObject, TheUsbClockTakesTheEntitysRatesAndKeepsOnlyARateItTook) {
    FakeEntity entity;
    {
        Held<CUsbClockObject> clock(8);
        ASSERT_EQ(clock->InitializeUsb(&entity), STATUS_SUCCESS);
        std::vector<ULONG> out(3);
        LONG count = 3;
        ASSERT_EQ(clock->GetSampleRates(&count, out.data()), STATUS_SUCCESS);
        EXPECT_EQ(out, entity.rates);

        // The rate starts at 1, so the check shows GetSampleRate writes 0 when no rate has been
        // set.
        ULONG rate = 1;
        EXPECT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
        EXPECT_EQ(rate, 0u) << "a rate before any was set";
        ASSERT_EQ(clock->SetSampleRate(48000), STATUS_SUCCESS);
        entity.setRateStatus = STATUS_DEVICE_NOT_CONNECTED;
        EXPECT_EQ(clock->SetSampleRate(96000), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(clock->GetSampleRate(&rate), STATUS_SUCCESS);
        // 96000 was sent to the entity but refused, so the clock still reports the 48000 the
        // entity took.
        EXPECT_EQ(rate, 48000u);
        EXPECT_EQ(entity.ratesSent, (std::vector<ULONG>{48000, 96000}));

        entity.clockValid = FALSE;
        BOOLEAN valid = TRUE;
        EXPECT_EQ(clock->IsClockValid(&valid), STATUS_SUCCESS);
        EXPECT_FALSE(valid);
    }
    // Once the clock goes at the end of the block, its reference to the entity must have been
    // released.
    EXPECT_EQ(entity.refs, 1u) << "entity interface not released";
}

TEST(ClockObject, AUsbClockRefusesAnEntityWithNoneOrTooManyRates) {
    FakeEntity entity;
    entity.rates.clear();
    Held<CUsbClockObject> none(8);
    EXPECT_EQ(none->InitializeUsb(&entity), STATUS_UNSUCCESSFUL);
    // Thirty-one rates, one past the limit, are refused without allocating, as for Initialize.
    entity.rates.assign(31, 48000);
    uint64_t before = host::Pool::TotalCount(UAC_CLOCK_TAG);
    Held<CUsbClockObject> many(8);
    EXPECT_EQ(many->InitializeUsb(&entity), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(host::Pool::TotalCount(UAC_CLOCK_TAG), before) << "allocated before refusing";
}

} // namespace
