// The UAC1 feature unit's view of its descriptor: which controls it has, how many
// channels each control spans and on which wire channel a logical index is sent.
#include "usb/objects/UnitUac1Feature.h"

#include "ControlTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A feature unit descriptor with bControlSize `width` and one bitmap per channel,
// master first (each given as up to 16 bits), and the iFeature byte.
Bytes FeatureUnit(uint8_t width, const std::vector<uint16_t>& bitmaps) {
    // Follows the UAC1 feature unit layout: bLength, which is filled in last, then
    // bDescriptorType, bDescriptorSubtype, bUnitID, bSourceID and bControlSize.
    Bytes d = {0, 0x24, 6, 2, 1, width};
    for (uint16_t bitmap : bitmaps) {
        for (uint8_t i = 0; i < width; ++i) {
            // Each bitmap takes `width` bytes, low byte first. With width 1 only bits 0-7 survive;
            // with width 2, 0x0200 becomes 00 02.
            d.push_back(static_cast<uint8_t>(bitmap >> (8 * i)));
        }
    }
    // This is the iFeature byte. Tests that need a non-zero iFeature overwrite it afterwards.
    d.push_back(0);
    // Width 1 with three bitmaps gives 6 + 3 + 1 = 10 bytes. The unit can only tell how many
    // channel bitmaps there are from this length.
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

class FeatureUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A device that answers every read with zeros: the unit's control objects read
        // their ranges and values while the unit is attached.
        device.answerAll = true;
        // The HAL is started with the settings device before the unit exists, so its object list
        // is ready when the unit attaches.
        hal = new (NonPagedPoolNx, 'tseT') controls_test::CRequestTestHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
        unit = new (NonPagedPoolNx, 'tseT') CUnitUac1Feature(nullptr, 0);
        ASSERT_NE(unit, nullptr);
        unit->NonDelegatingAddRef();
    }
    void TearDown() override {
        // Objects are released in reverse order of creation: the unit first, then the HAL.
        unit->NonDelegatingRelease();
        hal->NonDelegatingRelease();
    }
    void Attach(const Bytes& descriptor) {
        // A fatal assertion inside a helper returns only from the helper, so a test continues
        // after a failed Attach.
        ASSERT_EQ(unit->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    }
    // The wire channel of each index 0..count-1, or -1 where resolution failed.
    std::vector<int> WireChannels(uint8_t selector) {
        ULONG count = 0;
        std::vector<int> wire;
        // A failed channel count yields an empty vector, which is how a missing control compares
        // equal to {}.
        if (!NT_SUCCESS(unit->GetChannelCount(selector, &count))) {
            return wire;
        }
        for (ULONG index = 0; index < count; ++index) {
            UCHAR channel = 0xFF;
            // Every index up to the count is resolved. A failure shows up as -1 rather than the
            // preset 0xFF.
            wire.push_back(NT_SUCCESS(unit->ResolveChannel(selector, index, &channel)) ? channel
                                                                                       : -1);
        }
        return wire;
    }

    controls_test::SettingsStore settings;
    controls_test::FakeUsbDevice device;
    controls_test::CRequestTestHal* hal = nullptr;
    CUnitUac1Feature* unit = nullptr;
};

// One table row: the bitmaps with one-byte width, the selector that is queried, and the expected
// wire channel per logical index.
struct ChannelCase {
    const char* name;
    std::vector<uint16_t> bitmaps; // master first
    uint8_t selector;
    std::vector<int> wire;
};

// Bit 0 mute, bit 1 volume.
const ChannelCase kChannelCases[] = {
    {"MasterOnlyIsChannel0", {0x01, 0x02, 0x02}, 1, {0}},
    {"ChannelsOneAndTwo", {0x01, 0x02, 0x02}, 2, {1, 2}},
    {"SingleChannelOnChannel1NotMaster", {0x00, 0x02}, 2, {1}},
    {"EightChannelsSwapFiveSevenAndSixEight",
     {0, 2, 2, 2, 2, 2, 2, 2, 2},
     2,
     {1, 2, 3, 4, 7, 8, 5, 6}},
    {"SixChannelsAreSentAsTheyAre", {0, 2, 2, 2, 2, 2, 2}, 2, {1, 2, 3, 4, 5, 6}},
    {"MissingControlHasNoChannels", {0x01, 0x00}, 2, {}},
};

// gtest prints a parameter through PrintTo, so failures show the case name instead of its bytes.
void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.name;
}

class FeatureUnitChannelTest : public FeatureUnitTest,
                               public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(FeatureUnitChannelTest, LogicalIndexesReachTheirWireChannels) {
    // For EightChannelsSwapFiveSevenAndSixEight, indexes 0-3 go to wire channels 1-4 and indexes
    // 4-7 to wire channels 7, 8, 5 and 6. The six-channel row has no swap.
    Attach(FeatureUnit(1, GetParam().bitmaps));
    EXPECT_EQ(WireChannels(GetParam().selector), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(Table, FeatureUnitChannelTest, ::testing::ValuesIn(kChannelCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FeatureUnitTest, IndexBeyondTheChannelCountIsRefused) {
    Attach(FeatureUnit(1, {0x01, 0x02, 0x02}));
    UCHAR channel = 0xAB;
    // The volume count here is 2, so index 2 is one past the end. The output must keep its preset.
    EXPECT_EQ(unit->ResolveChannel(2, 2, &channel), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(channel, 0xAB);
    ULONG count = 7;
    EXPECT_EQ(unit->GetChannelCount(3, &count), STATUS_UNSUCCESSFUL) << "no bass anywhere";
    // Even on failure the count is reset to 0.
    EXPECT_EQ(count, 0u);
}

TEST_F(FeatureUnitTest, OneByteBitmapsNeverCarryLoudnessNorReadIFeature) {
    // iFeature 0xFF right after the master bitmap must not count as a channel.
    Bytes d = FeatureUnit(1, {0xFF});
    // The descriptor is 8 bytes long: the header, one master bitmap and iFeature 0xFF. Only
    // bLength keeps the last byte out of the bitmaps.
    d.back() = 0xFF;
    Attach(d);
    EXPECT_TRUE(unit->HasControl(1));
    EXPECT_FALSE(unit->HasControl(10)) << "loudness is bit 9, beyond a one-byte bitmap";
    ULONG count = 0;
    ASSERT_EQ(unit->GetChannelCount(2, &count), STATUS_SUCCESS);
    // Volume is counted on the master alone.
    EXPECT_EQ(count, 1u);
}

TEST_F(FeatureUnitTest, StatusInterruptLookupAlwaysSucceedsWithoutAnId) {
    Attach(FeatureUnit(1, {0x01}));
    ULONG id = 0xABCD;
    // Succeeds without writing an id, so the preset 0xABCD survives.
    EXPECT_EQ(unit->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0xABCDu);
}

TEST_F(FeatureUnitTest, TwoByteBitmapsCarryLoudness) {
    // Bit 9 maps to selector 10, following the selector = bit + 1 pattern of the table's mute and
    // volume rows.
    Attach(FeatureUnit(2, {0x0200}));
    EXPECT_TRUE(unit->HasControl(10));
    EXPECT_FALSE(unit->HasControl(7));
}

Bytes VendorBlock(uint16_t innerLength, uint8_t width, const std::vector<uint16_t>& bitmaps) {
    // Sixteen leading zero bytes, then the inner length little-endian, the width, and two bytes
    // per bitmap. The block is 19 + 2n bytes, so one bitmap gives 21.
    Bytes block(16, 0);
    block.push_back(static_cast<uint8_t>(innerLength));
    block.push_back(static_cast<uint8_t>(innerLength >> 8));
    block.push_back(width);
    for (uint16_t bitmap : bitmaps) {
        block.push_back(static_cast<uint8_t>(bitmap));
        block.push_back(static_cast<uint8_t>(bitmap >> 8));
    }
    return block;
}

TEST_F(FeatureUnitTest, VendorControlsComeFromTheVendorBlock) {
    Attach(FeatureUnit(1, {0x03}));
    EXPECT_FALSE(unit->HasControl(0x8B)) << "no block yet";
    ULONG count = 0;
    // Without a block a vendor selector is refused as a parameter, unlike a standard selector that
    // is simply absent.
    EXPECT_EQ(unit->GetChannelCount(0x8B, &count), STATUS_INVALID_PARAMETER);

    // 16 + 2 + 1 + 2 = 21 bytes, so the inner and outer lengths agree.
    Bytes block = VendorBlock(21, 2, {0x0C00}); // bits 10 and 11 on the master
    ASSERT_EQ(unit->SetVendorControlBlock(block.data(), static_cast<ULONG>(block.size())),
              STATUS_SUCCESS);
    EXPECT_TRUE(unit->HasControl(0x8B));
    EXPECT_TRUE(unit->HasControl(0x8C));
    EXPECT_FALSE(unit->HasControl(0x8D));
    UCHAR channel = 0xFF;
    ASSERT_EQ(unit->ResolveChannel(0x8B, 0, &channel), STATUS_SUCCESS);
    EXPECT_EQ(channel, 0);
}

TEST_F(FeatureUnitTest, VendorBlockBoundsAreTheSmallerOfOuterAndInnerLength) {
    Attach(FeatureUnit(1, {0x03}));
    // The inner length claims a second channel whose bitmap did not arrive.
    Bytes inflated = VendorBlock(0xFFFF, 2, {0x0000});
    ASSERT_EQ(unit->SetVendorControlBlock(inflated.data(), static_cast<ULONG>(inflated.size())),
              STATUS_SUCCESS);
    EXPECT_FALSE(unit->HasControl(0x8B));
    // The outer length holds a channel bitmap the inner length excludes.
    Bytes deflated = VendorBlock(21, 2, {0x0000, 0x0400});
    ASSERT_EQ(unit->SetVendorControlBlock(deflated.data(), static_cast<ULONG>(deflated.size())),
              STATUS_SUCCESS);
    EXPECT_FALSE(unit->HasControl(0x8B));

    // At 19 bytes there is no room for even a master bitmap.
    Bytes shortBlock = VendorBlock(20, 2, {});
    EXPECT_EQ(unit->SetVendorControlBlock(shortBlock.data(), static_cast<ULONG>(shortBlock.size())),
              STATUS_INVALID_PARAMETER);
    // The block is 21 bytes, but an inner length of 19 leaves no room for a bitmap.
    Bytes innerTooShort = VendorBlock(19, 2, {0x0400});
    EXPECT_EQ(
        unit->SetVendorControlBlock(innerTooShort.data(), static_cast<ULONG>(innerTooShort.size())),
        STATUS_INVALID_PARAMETER);
    Bytes oversized(2000, 0);
    EXPECT_EQ(unit->SetVendorControlBlock(oversized.data(), static_cast<ULONG>(oversized.size())),
              STATUS_INVALID_PARAMETER);
    // A width-1 block is accepted, but its bitmaps do not count.
    Bytes wrongWidth = VendorBlock(21, 1, {0x0400});
    ASSERT_EQ(unit->SetVendorControlBlock(wrongWidth.data(), static_cast<ULONG>(wrongWidth.size())),
              STATUS_SUCCESS);
    EXPECT_FALSE(unit->HasControl(0x8B)) << "only two-byte vendor bitmaps are read";
}

} // namespace
