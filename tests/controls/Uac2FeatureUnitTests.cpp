// The UAC2 feature unit: which control objects its two-bit bmaControls and its vendor
// block (MEM) make, how channels are addressed (readable and writable bits, no
// remapping), RANGE replies checked and left for the level controls to order, and the
// control object a status interrupt names.
#include "Uac2TestSupport.h"

#include "framework/IUacLevel.h"
#include "framework/UacObjectType.h"
#include "usb/objects/UacSwitchControl.h"
#include "usb/variants/uac2/UnitUac2Feature.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controls_test {
namespace uac2_feature {

// Bits of a bmaControls entry: control s owns bits 2(s-1) (read) and 2(s-1)+1 (write).
constexpr uint32_t Rw(uint32_t selector) {
    // Example: Rw(1) is 0x3 and Rw(2) is 3 << 2 = 0xC, both bits of selector 2.
    return 3u << (2 * (selector - 1));
}
constexpr uint32_t ReadOnly(uint32_t selector) {
    // ReadOnly(2) is 1 << 2 = 0x4, the read bit of selector 2 alone.
    return 1u << (2 * (selector - 1));
}

// The fixture mirrors the clock fixture over a UAC2 fake; answerAll is set before the HAL starts,
// and tests that set no reply for a request, such as the tone range test, rely on what the fake
// then answers.
class Uac2FeatureUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        device.answerAll = true;
        hal = new (NonPagedPoolNx, kTestTag) CRequestTestHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
        unit = new (NonPagedPoolNx, kTestTag) CUnitUac2Feature(nullptr, 0);
        ASSERT_NE(unit, nullptr);
        unit->NonDelegatingAddRef();
    }
    void TearDown() override {
        unit->NonDelegatingRelease();
        hal->NonDelegatingRelease();
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }
    // Initialises the unit (id 7, fed by entity 3) with the vendor block, when given.
    NTSTATUS Start(const std::vector<uint32_t>& controls, const Bytes& block = {}) {
        // With a vendor block, MEM (0x03) at offset 0x0010 answers with the block's own bytes
        // 16-17, its length field, and MEM at offset 0 with the whole block; an empty block sets
        // neither reply.
        if (!block.empty()) {
            device.replies[{0x03, 0x0010}] = Bytes(block.begin() + 16, block.begin() + 18);
            device.replies[{0x03, 0x0000}] = block;
        }
        // The descriptor lives in a member so its bytes stay valid for the whole test, whatever
        // the unit keeps of them.
        descriptor = Uac2FeatureUnit(7, 3, controls);
        return unit->InitializeEntity(descriptor.data(), hal, hal);
    }
    std::vector<ULONG> HalTypes() { return HalObjectTypes(hal); }
    // Returns null when the HAL has no object of that id; a non-null result holds a reference the
    // caller must Release.
    IUacLevel* Level(ULONG id) {
        IUacObject* object = nullptr;
        IUacLevel* level = nullptr;
        EXPECT_EQ(hal->GetObject(id, &object), STATUS_SUCCESS);
        if (object != nullptr) {
            EXPECT_EQ(object->QueryInterface(IID_IUacLevel, reinterpret_cast<PVOID*>(&level)),
                      STATUS_SUCCESS);
        }
        return level;
    }
    // The wValue of every request of that bRequest sent so far.
    std::vector<USHORT> Values(UCHAR request, bool in) const {
        // Filters on both bRequest and direction and keeps send order, so a test can tell the
        // reads of a control from its writes.
        std::vector<USHORT> values;
        for (const SentRequest& r : device.sent) {
            if (r.request == request && r.in == in) {
                values.push_back(r.value);
            }
        }
        return values;
    }

    SettingsStore settings;
    Uac2FakeDevice device;
    CRequestTestHal* hal = nullptr;
    CUnitUac2Feature* unit = nullptr;
    Bytes descriptor;
};

struct ObjectsCase {
    const char* name;
    std::vector<uint32_t> controls;
    std::vector<ULONG> types; // the HAL's objects in creation order
};

// The first entry of controls is the master's bmaControls; from the expected lists, 2 is a mute
// object and 3 a volume. AWritableBitAloneMakesAControl sets only bit 1, the write bit of selector
// 1, and the last row sets selectors 6, 8, 9 and 11, none of which makes an object.
const ObjectsCase kObjectCases[] = {
    {"MasterMuteAndVolumeOnTwoChannels", {Rw(1), Rw(2), Rw(2)}, {2, 3}},
    {"AReadOnlyVolumeStillHasItsObject", {0, ReadOnly(2), ReadOnly(2)}, {3}},
    {"AWritableBitAloneMakesAControl", {2u << 0, 0, 0}, {2}},
    {"ToneAgcLoudnessAndTheInputGainPad",
     {Rw(3) | Rw(4) | Rw(5) | Rw(7) | Rw(10) | Rw(12)},
     {9, 10, 11, 6, 7, 8}},
    {"ControlsWithoutAnObjectMakeNone", {Rw(6) | Rw(8) | Rw(9) | Rw(11)}, {}},
};

class Uac2FeatureObjectsTest : public Uac2FeatureUnitTest,
                               public ::testing::WithParamInterface<ObjectsCase> {};

TEST_P(Uac2FeatureObjectsTest, BmaControlsMakeTheObjectsOfEitherBitOfAPair) {
    ASSERT_EQ(Start(GetParam().controls), STATUS_SUCCESS);
    EXPECT_EQ(HalTypes(), GetParam().types);
    EXPECT_EQ(unit->GetId(), 7u);
    // 6 is the feature-unit descriptor subtype.
    EXPECT_EQ(unit->GetType(), 6u);
    // Whatever requests creation needed, each must be a class-interface request to unit 7 on
    // interface 0.
    for (const SentRequest& r : device.sent) {
        EXPECT_EQ(r.function, URB_FUNCTION_CLASS_INTERFACE)
            << "request 0x" << std::hex << int(r.request);
        EXPECT_EQ(r.index, 0x0700) << "unit 7 on interface 0";
        EXPECT_TRUE(r.request == 0x01 || r.request == 0x02 || r.request == 0x03)
            << "CUR, RANGE or MEM, not 0x" << std::hex << int(r.request);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2FeatureObjectsTest, ::testing::ValuesIn(kObjectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uac2FeatureUnitTest, AReadOnlyVolumeIsReadButNeverWritten) {
    // The master has no control and channels 1 and 2 have a read-only volume.
    ASSERT_EQ(Start({0, ReadOnly(2), ReadOnly(2)}), STATUS_SUCCESS);
    device.sent.clear();
    // The unit refuses the write before anything is sent, so sent stays empty.
    EXPECT_EQ(unit->SetLevel(2, 0, -10 * 65536), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device.sent.empty()) << "a request went out for a read-only volume";
    IUacLevel* level = Level(0);
    ASSERT_NE(level, nullptr);
    // The volume object refuses the write as well, again without a request.
    EXPECT_EQ(level->SetLevel(1, -10 * 65536), STATUS_INVALID_PARAMETER);
    level->Release();
    EXPECT_TRUE(device.sent.empty());
    device.replies[{0x01, 0x0202}] = {0x00, 0xF6}; // -10 dB
    LONG value = 0;
    // Index 1 reads wValue 0x0202; the reply is 0xF600, -2560 in 1/256 dB, which the unit scales
    // by 256 into 16.16, giving -10 * 65536.
    ASSERT_EQ(unit->GetLevel(2, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -10 * 65536);
}

// Channels go out as they are: UAC1's 5-8 shuffle does not apply.
TEST_F(Uac2FeatureUnitTest, EightChannelsAreAddressedWithoutRemapping) {
    ASSERT_EQ(Start({0, Rw(2), Rw(2), Rw(2), Rw(2), Rw(2), Rw(2), Rw(2), Rw(2)}), STATUS_SUCCESS);
    device.sent.clear();
    // Index i goes out as channel i + 1, so the eight writes carry wValues 0x0201 to 0x0208 in
    // order.
    for (ULONG index = 0; index < 8; ++index) {
        EXPECT_EQ(unit->SetLevel(2, index, 0), STATUS_SUCCESS);
    }
    EXPECT_EQ(Values(0x01, false), (std::vector<USHORT>{0x0201, 0x0202, 0x0203, 0x0204, 0x0205,
                                                        0x0206, 0x0207, 0x0208}));
    EXPECT_EQ(unit->SetLevel(2, 8, 0), STATUS_INVALID_PARAMETER) << "no ninth channel";
}

TEST_F(Uac2FeatureUnitTest, AMasterOnlyStandardControlMayStepToChannelOne) {
    // Readable on the master only, writable on channel 1 only: one logical channel.
    ASSERT_EQ(Start({ReadOnly(1), 2u}), STATUS_SUCCESS);
    device.sent.clear();
    // Logical channel 0 is written on channel 1 (0x0101) and read on the master (0x0100), as the
    // two Values checks show.
    EXPECT_EQ(unit->SetSwitch(1, 0, 1), STATUS_SUCCESS);
    UCHAR value = 0;
    EXPECT_EQ(unit->GetSwitch(1, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(Values(0x01, false), std::vector<USHORT>{0x0101}) << "written on channel 1";
    EXPECT_EQ(Values(0x01, true), std::vector<USHORT>{0x0100}) << "read on the master";
}

struct RangeCase {
    const char* name;
    Bytes reply;
    NTSTATUS status;
};

// RangeBlock(2, ...) uses 2-byte fields in 1/256 dB, so {-60*256, 0, 256} is -60 dB to 0 dB in 1
// dB steps; CutShort announces one subrange but carries only two of its six bytes, and the last
// row announces two while holding one.
const RangeCase kRangeCases[] = {
    {"OneSubrange", RangeBlock(2, {{-60 * 256, 0, 256}}), STATUS_SUCCESS},
    {"TwoSubranges", RangeBlock(2, {{-60 * 256, 0, 256}, {0, 6 * 256, 256}}), STATUS_UNSUCCESSFUL},
    {"NoSubrange", RangeBlock(2, {}), STATUS_DEVICE_DATA_ERROR},
    {"CutShort", {1, 0, 0x00, 0xC4}, STATUS_DEVICE_DATA_ERROR},
    {"AnnouncedTwiceButHoldingOne", RangeBlock(2, {{-60 * 256, 0, 256}}, 2), STATUS_UNSUCCESSFUL},
};

class Uac2FeatureRangeTest : public Uac2FeatureUnitTest,
                             public ::testing::WithParamInterface<RangeCase> {};

TEST_P(Uac2FeatureRangeTest, ARangeReplyCarriesExactlyOneWholeSubrange) {
    // The reply answers RANGE for volume on channel 1.
    device.replies[{0x02, 0x0201}] = GetParam().reply;
    // Creation and the later GetRange must both return the row's status.
    ASSERT_EQ(Start({0, Rw(2), Rw(2)}), GetParam().status);
    // The outputs start at 1 so that a failing call which wrote anything would show.
    LONG maximum = 1, minimum = 1, step = 1;
    EXPECT_EQ(unit->GetRange(2, &maximum, &minimum, &step), GetParam().status);
    if (GetParam().status == STATUS_SUCCESS) {
        EXPECT_EQ(maximum, 0);
        // Min -15360 times 256 is -60 * 65536, and resolution 256 times 256 is the step of 65536.
        EXPECT_EQ(minimum, -60 * 65536);
        EXPECT_EQ(step, 65536);
    } else {
        EXPECT_EQ(maximum, 1) << "nothing written on failure";
        // A failed range leaves the unit with no volume object in the HAL.
        EXPECT_TRUE(HalTypes().empty()) << "no volume object without its range";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2FeatureRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A sloppy device still starts: the volume orders a reversed range and takes one device
// unit for a step of 0, as a UAC1 volume does.
TEST_F(Uac2FeatureUnitTest, AReversedRangeWithoutAStepIsOrderedByTheVolume) {
    // Min 0, max -15360 and resolution 0: reversed and without a step.
    device.replies[{0x02, 0x0201}] = RangeBlock(2, {{0, -60 * 256, 0}});
    ASSERT_EQ(Start({0, Rw(2), Rw(2)}), STATUS_SUCCESS);
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(unit->GetRange(2, &maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(minimum, 0) << "the unit hands the range on as the device gave it";
    IUacLevel* level = Level(0);
    ASSERT_NE(level, nullptr);
    // The volume object swaps the bounds into order and replaces the step of 0 with 256, one
    // device unit of 1/256 dB in 16.16.
    ASSERT_EQ(level->GetRange(&maximum, &minimum, &step), STATUS_SUCCESS);
    level->Release();
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(minimum, -60 * 65536);
    EXPECT_EQ(step, 256);
}

TEST_F(Uac2FeatureUnitTest, ToneRangesAreOneByteFields) {
    // No RANGE reply is set for selector 3, so the fake's answerAll default is read, and the
    // expected plus and minus 12 * 65536 with a step of 65536 depend on the unit reading it as
    // one-byte fields.
    ASSERT_EQ(Start({0, Rw(3)}), STATUS_SUCCESS);
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(unit->GetRange(3, &maximum, &minimum, &step), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 12 * 65536);
    EXPECT_EQ(minimum, -12 * 65536);
    EXPECT_EQ(step, 65536);
}

struct BlockCase {
    const char* name;
    // Block, length and expected result for one vendor block; softVolume tells whether the unit
    // reports control 0x82.
    Bytes block;     // as the device sends it to MEM at offset 0
    Bytes length;    // as it sends it to MEM at offset 16 (else the block's own)
    bool softVolume; // 0x82 present
    ULONG channels;  // of 0x82, when present
};

Bytes Truncated(Bytes bytes, size_t length) {
    // Shortens a copy of the block to length bytes, so the fake answers MEM with fewer bytes than
    // the block claims.
    bytes.resize(length);
    return bytes;
}

// 0x82 owns bits 2-3 of the vendor bitmaps.
const BlockCase kBlockCases[] = {
    {"MasterOnly", Uac2VendorBlock({0xC}), {}, true, 1},
    {"TwoChannels", Uac2VendorBlock({0, 0xC, 0xC}), {}, true, 2},
    {"LengthBelowTheMaster", Uac2VendorBlock({0xC}, 21), {21, 0}, false, 0},
    {"LengthBeyondTheBound", Uac2VendorBlock({0xC}), {0x01, 0x04}, false, 0},
    // The block claims two more channels than arrived: only what arrived counts.
    {"ClaimsMoreThanArrived", Uac2VendorBlock({0xC, 0xC}, 30), {30, 0}, true, 1},
    {"ArrivesWithoutItsMaster", Truncated(Uac2VendorBlock({0xC}), 20), {22, 0}, false, 0},
};

class Uac2FeatureBlockTest : public Uac2FeatureUnitTest,
                             public ::testing::WithParamInterface<BlockCase> {};

TEST_P(Uac2FeatureBlockTest, TheVendorBlockIsTakenOnlyWithWhatItClaims) {
    const BlockCase& c = GetParam();
    // A row without a length has the length reply cut from the block's own bytes 16-17, as Start
    // does; the rows show that a claimed length of 21, or a claim of 22 with 20 bytes arriving, is
    // too short for the master bitmap, and that {0x01, 0x04}, 1025 bytes, is past the bound.
    device.replies[{0x03, 0x0010}] =
        c.length.empty() ? Bytes(c.block.begin() + 16, c.block.begin() + 18) : c.length;
    device.replies[{0x03, 0x0000}] = c.block;
    // The bmaControls hold only a master entry with no standard control, so any object comes from
    // the vendor block.
    descriptor = Uac2FeatureUnit(7, 3, {0});
    ASSERT_EQ(unit->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(unit->HasControl(0x82), c.softVolume);
    ULONG count = 0;
    EXPECT_EQ(unit->GetLevelChannelCount(0x82, &count),
              c.softVolume ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    // count starts at 0 and must stay 0 when the call fails.
    EXPECT_EQ(count, c.channels);
    EXPECT_EQ(HalTypes(), c.softVolume ? std::vector<ULONG>{3} : std::vector<ULONG>{});
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2FeatureBlockTest, ::testing::ValuesIn(kBlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uac2FeatureUnitTest, VendorControlsAreClassRequestsWithinTheirBlockAndNeverStep) {
    // 0x90 (bits 30-31) on channel 1 only, 0x82 on channels 1 and 2.
    ASSERT_EQ(Start({0}, Uac2VendorBlock({0, 0xC | 0xC0000000u, 0xC})), STATUS_SUCCESS);
    // The block gives 0x82 on channels 1 and 2 and 0x90 on channel 1, which makes the device
    // switch first and then the software volume.
    EXPECT_EQ(HalTypes(),
              (std::vector<ULONG>{UAC_OBJECT_TYPE_DEVICE_SWITCH, UAC_OBJECT_TYPE_VOLUME}));
    device.sent.clear();
    // The vendor level is sent as a class-interface CUR at wValue 0x8202: selector 0x82, with
    // index 1 going out as channel 2.
    EXPECT_EQ(unit->SetLevel(0x82, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(device.sent.size(), 1u);
    EXPECT_EQ(device.sent[0].function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_EQ(device.sent[0].value, 0x8202);
    EXPECT_EQ(unit->SetLevel(0x82, 2, 0), STATUS_INVALID_PARAMETER) << "beyond its channels";
    // A vendor control on channel 1 alone is not reached through the master.
    device.sent.clear();
    // Unlike the standard mute of the master-only test, channel 0 does not step to channel 1 for a
    // vendor control, so the write is refused and nothing is sent.
    EXPECT_EQ(unit->SetSwitch(0x90, 0, 1), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(device.sent.empty());
}

// The software volume step runs whatever became of the vendor switch, and its status is
// the unit's.
TEST_F(Uac2FeatureUnitTest, TheSoftVolumeFollowsAVendorSwitchThatFailed) {
    // FailTag makes pool allocations with the switch-values tag fail while Start runs;
    // ClearFailures follows at once so later allocations in the test and in teardown succeed.
    host::Pool::FailTag(UAC_SWITCH_VALUES_TAG);
    NTSTATUS status = Start({0}, Uac2VendorBlock({0xC | 0xC0000000u}));
    host::Pool::ClearFailures();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The device switch for 0x90 is missing, yet Start succeeds and the volume for 0x82 is still
    // made.
    EXPECT_EQ(HalTypes(), std::vector<ULONG>{UAC_OBJECT_TYPE_VOLUME});
}

TEST_F(Uac2FeatureUnitTest, AFailedControlBeforeTheVendorSwitchEndsTheCreation) {
    host::Pool::FailTag(UAC_SWITCH_VALUES_TAG);
    // Rw(7) adds a standard AGC switch, which fails on the same tag before any vendor object is
    // made; its status ends the creation, and no object is left in the HAL.
    NTSTATUS status = Start({Rw(7)}, Uac2VendorBlock({0xC}));
    host::Pool::ClearFailures();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "the AGC switch failed";
    EXPECT_TRUE(HalTypes().empty());
}

struct InterruptCase {
    const char* name;
    ULONG selector;
    NTSTATUS status;
    // id starts at 99 in the test, so a failure row expects 99 to show that nothing was written.
    ULONG id;                      // written on success
    std::vector<USHORT> refreshed; // wValues of the CUR reads that follow
};

// The unit's objects in creation order: 0 mute, 1 volume, 2 vendor switch, 3 software
// volume.
const InterruptCase kInterruptCases[] = {
    {"MuteNamesTheMute", 1, STATUS_SUCCESS, 0, {0x0100}},
    {"VolumeRefreshesBothVolumesAndNamesTheNewer",
     2,
     STATUS_SUCCESS,
     3,
     {0x8201, 0x8202, 0x0201, 0x0202}},
    {"SoftVolumeDoesTheSame", 0x82, STATUS_SUCCESS, 3, {0x8201, 0x8202, 0x0201, 0x0202}},
    {"AControlTheUnitLacks", 3, STATUS_UNSUCCESSFUL, 99, {}},
    {"AControlWithoutAnObject", 0x90, STATUS_UNSUCCESSFUL, 99, {}},
};

class Uac2FeatureInterruptTest : public Uac2FeatureUnitTest,
                                 public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(Uac2FeatureInterruptTest, AStatusInterruptNamesItsControlObject) {
    const InterruptCase& c = GetParam();
    // Master mute and volume on channels 1 and 2, plus a vendor block with 0x90 on the master and
    // 0x82 on channels 1 and 2.
    ASSERT_EQ(Start({Rw(1), Rw(2), Rw(2)}, Uac2VendorBlock({0xC0000000u, 0xC, 0xC})),
              STATUS_SUCCESS);
    // The device switch for 0x90 is object 2, and the software volume, created last, is object 3.
    ASSERT_EQ(HalTypes(), (std::vector<ULONG>{2, 3, 18, 3}));
    // The device moved every control since the objects read it.
    for (USHORT value : {0x0100, 0x0201, 0x0202, 0x8201, 0x8202}) {
        // Every CUR now answers {0x01, 0xFF}, which differs from what the objects read, so a
        // refresh must send new CUR reads, which Values then lists.
        device.replies[{0x01, value}] = {0x01, 0xFF};
    }
    device.sent.clear();
    ULONG id = 99;
    // The interrupt names channel 1; for volume and for 0x82 the refresh reads channels 1 and 2 of
    // 0x82 before those of the volume.
    EXPECT_EQ(unit->GetObjectForControl(c.selector, 1, &id), c.status);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(Values(0x01, true), c.refreshed);
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2FeatureInterruptTest, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace uac2_feature
} // namespace controls_test
