// The UAC1 feature unit's control objects: which objects a unit creates, in which
// order and with which ids, how they are chained, and how a failing or absent control
// ends or skips the creation.
#include "ControlTestSupport.h"

#include "framework/IUacLevel.h"
#include "usb/objects/UacSwitchControl.h"
#include "usb/objects/UnitUac1Feature.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace controls_test {
namespace {

// Unit 5 fed by entity 4, two-byte bitmaps: mute on the master; volume, bass, AGC and
// loudness on channels 1 and 2.
const Bytes kUnit = {13, 0x24, 6, 5, 4, 2, 0x01, 0x00, 0x46, 0x02, 0x46, 0x02, 0};
// The same unit without a mute.
const Bytes kUnitWithoutMute = {13, 0x24, 6, 5, 4, 2, 0x00, 0x00, 0x46, 0x02, 0x46, 0x02, 0};

Bytes VendorBlock() {
    Bytes block(16, 0);
    block.insert(block.end(), {21, 0, 2, 0x00, 0x0C}); // 0x8B and 0x8C on the master
    return block;
}

class FeatureUnitObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        device.answerAll = true;
        hal = new (NonPagedPoolNx, kTestTag) CRequestTestHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
        // Two objects of other entities come first: ids are positions in the HAL's list.
        for (ULONG id = 0; id < 2; ++id) {
            Held<CUacMuteControl> other(new (NonPagedPoolNx, kTestTag)
                                            CUacMuteControl(nullptr, id));
            ASSERT_EQ(hal->AddObject(other.get()), STATUS_SUCCESS);
        }
        unit = new (NonPagedPoolNx, kTestTag) CUnitUac1Feature(nullptr, 0);
        ASSERT_NE(unit, nullptr);
        unit->NonDelegatingAddRef();
    }
    void TearDown() override {
        unit->NonDelegatingRelease();
        hal->NonDelegatingRelease();
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }
    void GiveVendorBlock() {
        Bytes block = VendorBlock();
        device.replies[{0x85, 0x0010}] = {21, 0};
        device.replies[{0x85, 0x0000}] = block;
    }
    struct Created {
        ULONG id, type, source;
        bool operator==(const Created&) const = default;
    };
    // The unit's objects from the oldest to the newest, with their first source.
    std::vector<Created> Linked() {
        std::vector<Created> linked;
        ULONG count = 0;
        EXPECT_EQ(unit->GetObjectCount(&count), STATUS_SUCCESS);
        for (ULONG i = count; i-- > 0;) {
            IUacObject* object = nullptr;
            EXPECT_EQ(unit->GetObjectAt(i, &object), STATUS_SUCCESS);
            ULONG sources[1] = {0xFF};
            ULONG n = 1;
            object->GetSources(&n, sources);
            linked.push_back({object->GetId(), object->GetType(), sources[0]});
        }
        return linked;
    }
    std::vector<ULONG> HalTypesAfterTheOthers() {
        std::vector<ULONG> types;
        for (ULONG i = 2; i < hal->GetObjectCount(); ++i) {
            IUacObject* object = nullptr;
            EXPECT_EQ(hal->GetObject(i, &object), STATUS_SUCCESS);
            EXPECT_EQ(object->GetId(), i) << "id is the position in the HAL's list";
            types.push_back(object->GetType());
        }
        return types;
    }

    SettingsStore settings;
    FakeUsbDevice device;
    CRequestTestHal* hal = nullptr;
    CUnitUac1Feature* unit = nullptr;
};

TEST_F(FeatureUnitObjectTest, ControlsAreCreatedInSelectorOrderAndChainedToMuteAsTheOutput) {
    GiveVendorBlock();
    ASSERT_EQ(unit->InitializeEntity(kUnit.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(HalTypesAfterTheOthers(), (std::vector<ULONG>{2, 3, 9, 6, 7, 23, 23}));
    // Signal order: vendor 0x8C (8) -> vendor 0x8B (7) -> loudness -> AGC -> bass ->
    // volume -> mute (2), whose id feeds the next entity. The newest keeps the source
    // the parser gives it.
    EXPECT_EQ(Linked(),
              (std::vector<Created>{
                  {2, 2, 3}, {3, 3, 4}, {4, 9, 5}, {5, 6, 6}, {6, 7, 7}, {7, 23, 8}, {8, 23, 0}}));
    ULONG first = 0;
    ASSERT_EQ(unit->GetFirstObjectId(&first), STATUS_SUCCESS);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(unit->GetId(), 5u);
    ULONG count = 0;
    IUacObject* volume = nullptr;
    ASSERT_EQ(hal->GetObject(3, &volume), STATUS_SUCCESS);
    IUacLevel* level = nullptr;
    ASSERT_EQ(volume->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level)),
              STATUS_SUCCESS);
    EXPECT_EQ(level->GetChannelCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u) << "volume on channels 1 and 2";
    level->Release();
}

TEST_F(FeatureUnitObjectTest, WithoutTheVendorBlockOnlyStandardControlsAndNoMuteIsNoFailure) {
    ASSERT_EQ(unit->InitializeEntity(kUnitWithoutMute.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(HalTypesAfterTheOthers(), (std::vector<ULONG>{3, 9, 6, 7}));
    ULONG first = 0;
    ASSERT_EQ(unit->GetFirstObjectId(&first), STATUS_SUCCESS);
    EXPECT_EQ(first, 2u) << "volume is the output without a mute";
}

TEST_F(FeatureUnitObjectTest, AFailingRangeEndsTheCreationWithItsStatus) {
    device.answerAll = false;
    device.replies[{0x81, 0x0100}] = {0};          // mute
    device.replies[{0x83, 0x0201}] = {0x00, 0x00}; // volume: GET_MAX only
    EXPECT_EQ(unit->InitializeEntity(kUnit.data(), hal, hal), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(HalTypesAfterTheOthers(), std::vector<ULONG>{2}) << "only the mute before it";
}

// Without memory for control objects a unit with a mute fails, while one without a mute
// leaves the controls it cannot allocate out and still works.
TEST_F(FeatureUnitObjectTest, ObjectsWithoutMemoryFailTheMuteAndAreSkippedAfterIt) {
    host::Pool::FailTag(host::Pool::Tag("UA10"));
    EXPECT_EQ(unit->InitializeEntity(kUnit.data(), hal, hal), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(HalTypesAfterTheOthers().empty());
    Held<CUnitUac1Feature> other(new (NonPagedPoolNx, kTestTag) CUnitUac1Feature(nullptr, 1));
    EXPECT_EQ(other->InitializeEntity(kUnitWithoutMute.data(), hal, hal), STATUS_SUCCESS);
    host::Pool::ClearFailures();
    EXPECT_TRUE(HalTypesAfterTheOthers().empty());
}

TEST_F(FeatureUnitObjectTest, TheUnitAnswersBothDeviceFacesAndRefusesWideSelectors) {
    ASSERT_EQ(unit->InitializeEntity(kUnit.data(), hal, hal), STATUS_SUCCESS);
    IUacFeatureSwitch* switches = nullptr;
    IUacFeatureLevel* levels = nullptr;
    ASSERT_EQ(unit->QueryInterface(IID_IUacFeatureSwitch, reinterpret_cast<PVOID*>(&switches)),
              STATUS_SUCCESS);
    ASSERT_EQ(unit->QueryInterface(IID_IUacFeatureLevel, reinterpret_cast<PVOID*>(&levels)),
              STATUS_SUCCESS);
    ULONG count = 0;
    EXPECT_EQ(levels->GetLevelChannelCount(2, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    device.sent.clear();
    EXPECT_EQ(switches->SetSwitch(0x101, 0, 1), STATUS_INVALID_PARAMETER)
        << "0x101 must not reach the wire as mute";
    EXPECT_EQ(levels->GetLevelChannelCount(0x102, &count), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device.sent.empty());
    switches->Release();
    levels->Release();
}

} // namespace
} // namespace controls_test
