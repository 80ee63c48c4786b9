// The UAC1 feature unit's requests: wValue and wIndex on the wire, the value encodings,
// the range order, and failed or short replies leaving out values untouched.
#include "ControlTestSupport.h"

#include "usb/objects/UnitUac1Feature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using controls_test::Bytes;
using controls_test::CRequestTestHal;
using controls_test::FakeUsbDevice;
using controls_test::SettingsStore;

// Unit 5 with one-byte bitmaps: master mute (bit 0), volume, bass and AGC on channels
// 1 and 2 (bits 1, 2 and 6).
const Bytes kUnit = {10, 0x24, 6, 5, 4, 1, 0x01, 0x46, 0x46, 0};

// Each test gets a fresh HAL over the fake device and a unit built from kUnit. The HAL is started
// first because InitializeEntity is handed it, and TearDown releases the two in the reverse order.
class FeatureUnitRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        hal = new (NonPagedPoolNx, 'tseT') CRequestTestHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
        unit = new (NonPagedPoolNx, 'tseT') CUnitUac1Feature(nullptr, 0);
        ASSERT_NE(unit, nullptr);
        unit->NonDelegatingAddRef();
        // The unit's control objects read the device while they are created.
        device.answerAll = true;
        // Byte 3 of kUnit is the unit ID 5, which becomes the high byte of every wIndex below.
        ASSERT_EQ(unit->InitializeEntity(kUnit.data(), hal, hal), STATUS_SUCCESS);
        // Turned off again so that a request with no entry in device.replies stalls, which the
        // failure tests rely on.
        device.answerAll = false;
        device.sent.clear(); // the requests of the initialisation
    }
    void TearDown() override {
        unit->NonDelegatingRelease();
        hal->NonDelegatingRelease();
        // A count of 1 after both releases means neither the HAL nor the unit kept a reference to
        // the fake device.
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }

    SettingsStore settings;
    FakeUsbDevice device;
    CRequestTestHal* hal = nullptr;
    CUnitUac1Feature* unit = nullptr;
};

// wValue is the selector over the channel, and wIndex is the unit over interface 0; request 0x01
// is the UAC1 SET_CUR. Mute (1) is only in the master bitmap, so index 0 gives 0x0100. Volume (2)
// is only on channels 1 and 2, so index 1 gives 0x0202.
TEST_F(FeatureUnitRequestTest, RequestsAddressTheUnitAndTheResolvedChannel) {
    ASSERT_EQ(unit->SetSwitch(1, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(unit->SetLevel(2, 1, 0), STATUS_SUCCESS);
    ASSERT_EQ(device.sent.size(), 2u);
    EXPECT_EQ(device.sent[0].function, URB_FUNCTION_CLASS_INTERFACE);
    EXPECT_FALSE(device.sent[0].in);
    EXPECT_EQ(device.sent[0].request, 0x01);
    EXPECT_EQ(device.sent[0].value, 0x0100) << "master mute";
    EXPECT_EQ(device.sent[0].index, 0x0500);
    EXPECT_EQ(device.sent[0].data, (Bytes{1}));
    EXPECT_EQ(device.sent[1].value, 0x0202) << "volume index 1 is channel 2";
}

struct LevelEncodingCase {
    const char* name;
    UCHAR selector;
    LONG value;
    Bytes wire;
};

// Volume goes out as a 16-bit word in 1/256 dB, which is the level shifted right by 8. Both -256
// and -200 give -1, or FF FF, because the arithmetic shift rounds down, and 6 * 65536 gives
// 0x0600. Bass is one byte in 1/4 dB: -65536 >> 14 is -4, or 0xFC.
const LevelEncodingCase kEncodings[] = {
    {"MinusInfinity", 2, LONG(0x80000000), {0x00, 0x80}},
    {"MinusOneStep", 2, -256, {0xFF, 0xFF}},
    {"ShiftRoundsDown", 2, -200, {0xFF, 0xFF}},
    {"PlusSixDb", 2, 6 * 65536, {0x00, 0x06}},
    {"BassMinusOneDb", 3, -65536, {0xFC}},
};

void PrintTo(const LevelEncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class LevelEncodingTest : public FeatureUnitRequestTest,
                          public ::testing::WithParamInterface<LevelEncodingCase> {};

TEST_P(LevelEncodingTest, SetLevelSendsTheDeviceEncoding) {
    ASSERT_EQ(unit->SetLevel(GetParam().selector, 0, GetParam().value), STATUS_SUCCESS);
    ASSERT_EQ(device.sent.size(), 1u);
    EXPECT_EQ(device.sent[0].data, GetParam().wire);
}

// Each case's name becomes the test's suffix, so names must be unique and made of identifier
// characters.
INSTANTIATE_TEST_SUITE_P(Table, LevelEncodingTest, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

// 0x81 is GET_CUR, and 0x0201 and 0x0301 are volume and bass on channel 1. The word 0xFF00 is
// -256/256 dB and the byte 0xFC is -4 quarter decibels, so both come to -1 dB, or -65536.
TEST_F(FeatureUnitRequestTest, GetLevelDecodesWordsAndToneBytes) {
    device.replies[{0x81, 0x0201}] = {0x00, 0xFF}; // -1 dB
    device.replies[{0x81, 0x0301}] = {0xFC};       // bass -1 dB
    LONG volume = 0, bass = 0;
    ASSERT_EQ(unit->GetLevel(2, 0, &volume), STATUS_SUCCESS);
    ASSERT_EQ(unit->GetLevel(3, 0, &bass), STATUS_SUCCESS);
    EXPECT_EQ(volume, -65536);
    EXPECT_EQ(bass, -65536);
}

// A stall gives STATUS_UNSUCCESSFUL, and a reply shorter than the control's size gives
// STATUS_DEVICE_DATA_ERROR; neither one writes the output.
TEST_F(FeatureUnitRequestTest, FailedOrShortRepliesLeaveTheValueUntouched) {
    LONG volume = 1234;
    EXPECT_EQ(unit->GetLevel(2, 0, &volume), STATUS_UNSUCCESSFUL) << "stalled";
    device.replies[{0x81, 0x0201}] = {0x00}; // one byte of a word
    EXPECT_EQ(unit->GetLevel(2, 0, &volume), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(volume, 1234);
    UCHAR mute = 7;
    // An entry that is present but empty answers with a zero-length transfer rather than a stall.
    device.replies[{0x81, 0x0100}] = {};
    EXPECT_EQ(unit->GetSwitch(1, 0, &mute), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(mute, 7);
    device.failSet = true;
    EXPECT_EQ(unit->SetSwitch(1, 0, 0), STATUS_UNSUCCESSFUL);
}

// GetRange takes no channel and reads channel 1 in the order GET_MAX, GET_MIN, GET_RES. The
// minimum 0xC400 is -15360/256 = -60 dB, and the resolution 0x0100 is 1 dB, or 65536.
TEST_F(FeatureUnitRequestTest, RangeReadsMaxMinResOnTheFirstChannel) {
    device.replies[{0x83, 0x0201}] = {0x00, 0x00};
    device.replies[{0x82, 0x0201}] = {0x00, 0xC4}; // -60 dB
    device.replies[{0x84, 0x0201}] = {0x00, 0x01};
    LONG maximum = 1, minimum = 1, resolution = 1;
    ASSERT_EQ(unit->GetRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(minimum, -60 * 65536);
    EXPECT_EQ(resolution, 65536);
    ASSERT_EQ(device.sent.size(), 3u);
    EXPECT_EQ(device.sent[0].request, 0x83);
    EXPECT_EQ(device.sent[1].request, 0x82);
    EXPECT_EQ(device.sent[2].request, 0x84);
}

// With no GET_MIN reply, the sequence stops at that read, and none of the three outputs is written
// unless every read succeeds.
TEST_F(FeatureUnitRequestTest, RangeWritesNothingWhenGetMinFails) {
    device.replies[{0x83, 0x0201}] = {0x00, 0x00};
    device.replies[{0x84, 0x0201}] = {0x00, 0x01};
    LONG maximum = 1, minimum = 2, resolution = 3;
    EXPECT_EQ(unit->GetRange(2, &maximum, &minimum, &resolution), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(maximum, 1);
    EXPECT_EQ(minimum, 2);
    EXPECT_EQ(resolution, 3);
    EXPECT_EQ(device.sent.size(), 2u) << "GET_RES is not sent after GET_MIN failed";
}

// Bit 10 of the master bitmap in this block enables selector 0x8B. It goes out on channel 0 as a
// vendor interface request instead of a class request.
TEST_F(FeatureUnitRequestTest, VendorSelectorsGoOutAsVendorRequests) {
    Bytes block(16, 0);
    block.insert(block.end(), {21, 0, 2, 0x00, 0x04}); // master bit 10: 0x8B
    ASSERT_EQ(unit->SetVendorControlBlock(block.data(), static_cast<ULONG>(block.size())),
              STATUS_SUCCESS);
    ASSERT_EQ(unit->SetSwitch(0x8B, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(device.sent.size(), 1u);
    EXPECT_EQ(device.sent[0].function, URB_FUNCTION_VENDOR_INTERFACE);
    EXPECT_EQ(device.sent[0].value, 0x8B00);
}

struct VendorBlockCase {
    const char* name;
    Bytes lengthReply; // to GET_MEM at offset 16
    Bytes blockReply;  // to GET_MEM at offset 0
    bool has8B;
};

// Block(21, {0x00, 0x04}) is 16 + 2 + 1 + 2 = 21 bytes, so its length field matches its real size.
Bytes Block(uint16_t innerLength, std::initializer_list<uint8_t> bitmaps) {
    Bytes block(16, 0);
    block.push_back(static_cast<uint8_t>(innerLength));
    block.push_back(static_cast<uint8_t>(innerLength >> 8));
    block.push_back(2);
    block.insert(block.end(), bitmaps);
    return block;
}

// The length comes from GET_MEM (0x85) at offset 16 and the block from offset 0. Only WholeBlock
// keeps 0x8B. NoBlock stalls, two cases are refused by their length value, BlockCutShort returns
// 21 of 23 declared bytes, and ShortLengthReply returns one length byte. In the last case, the
// 0x04 sits at byte 22, past the block's own inner length of 21.
const VendorBlockCase kVendorBlocks[] = {
    {"WholeBlock", {21, 0}, Block(21, {0x00, 0x04}), true},
    {"NoBlock", {}, {}, false},
    {"LengthBelow21", {20, 0}, Block(20, {0x00}), false},
    {"LengthAboveTheBound", {0xFF, 0xFF}, Block(0xFFFF, {0x00, 0x04}), false},
    {"BlockCutShort", {23, 0}, Block(23, {0x00, 0x04}), false},
    {"ShortLengthReply", {21}, Block(21, {0x00, 0x04}), false},
    {"InnerLengthExcludesTheBit", {23, 0}, Block(21, {0x00, 0x00, 0x00, 0x04}), false},
};

void PrintTo(const VendorBlockCase& c, std::ostream* os) {
    *os << c.name;
}

// There is no fixture here because the GET_MEM replies must be in place before InitializeEntity
// runs, so each case builds its own device, HAL and unit.
class VendorBlockTest : public ::testing::TestWithParam<VendorBlockCase> {};

TEST_P(VendorBlockTest, InitializationKeepsOnlyAWholeSaneBlock) {
    FakeUsbDevice device;
    if (!GetParam().lengthReply.empty()) {
        device.replies[{0x85, 0x0010}] = GetParam().lengthReply;
        device.replies[{0x85, 0x0000}] = GetParam().blockReply;
    }
    device.answerAll = true; // what the control objects read
    SettingsStore settings;
    auto* hal = new (NonPagedPoolNx, 'tseT') CRequestTestHal(&device);
    ASSERT_NE(hal, nullptr);
    hal->NonDelegatingAddRef();
    ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
    auto* unit = new (NonPagedPoolNx, 'tseT') CUnitUac1Feature(nullptr, 0);
    ASSERT_NE(unit, nullptr);
    unit->NonDelegatingAddRef();
    EXPECT_EQ(unit->InitializeEntity(kUnit.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(unit->HasControl(0x8B), GetParam().has8B);
    EXPECT_TRUE(unit->HasControl(1)) << "standard controls do not depend on the block";
    unit->NonDelegatingRelease();
    hal->NonDelegatingRelease();
}

INSTANTIATE_TEST_SUITE_P(Table, VendorBlockTest, ::testing::ValuesIn(kVendorBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
