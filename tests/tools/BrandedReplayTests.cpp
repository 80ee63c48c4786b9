// The replayed device that takes on the branded headset's identity answers the chip's
// register window as the headset itself does: both go through the same code, and a
// replay that drifted from it would start the driver on a register the headset lacks.
#include "BrandedReplay.h"

#include "sim/BrandedHeadset.h"
#include "tests/sim/SimTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using host::UsbHandshake;
using sim::BrandedHeadset;
using sim::Bytes;
using simtest::kVendorOtherIn;

// 0x43 is a vendor request to the "other" recipient, host to device, following the bit layout of
// the USB setup packet's request-type byte.
constexpr uint8_t kVendorOtherOut = 0x43;

// One control transfer, sent unchanged to both the replay and the headset, and the handshake each
// must answer with.
struct RegisterCase {
    const char* name;
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    Bytes written; // for a write
    Bytes reply;   // for a read; empty with a stall
    UsbHandshake handshake;
};

// Puts a replay built from the headset's own descriptors at full speed beside a real
// BrandedHeadset. Each gets a fresh instance for every case, so a write in one case never shows up
// in another.
class BrandedReplayRegisters : public testing::TestWithParam<RegisterCase> {
protected:
    // Each device is attached to its own recording link before any Control call, so the traffic of
    // the two never mixes. TearDown detaches them in the same pairing.
    void SetUp() override {
        replay =
            headset_sim::MakeBrandedReplay(BrandedHeadset::MakeDescriptors(), sim::UsbSpeed::Full);
        replay->Attached(&link);
        headset.Attached(&headsetLink);
    }
    void TearDown() override {
        replay->Detached();
        headset.Detached();
    }

    // The setup's length is the number of bytes written, so EmptyWriteStalls sends a length of 0.
    // Reads are forced to a length of 1 because a register is read one byte at a time; for
    // example, ReadA expects {0x0E}.
    static host::UsbReply Send(sim::UsbSimDevice& device, const RegisterCase& c) {
        sim::UsbSetup setup = simtest::Request(c.requestType, c.request, c.value, c.index,
                                               static_cast<uint16_t>(c.written.size()));
        if (c.requestType == kVendorOtherIn) {
            setup.length = 1;
        }
        return device.Control(setup, c.written);
    }

    std::shared_ptr<sim::Uac1Device> replay;
    BrandedHeadset headset;
    simtest::RecordingLink link;
    simtest::RecordingLink headsetLink;
};

// Data is compared only for acked reads, since stalls and writes carry none back.
TEST_P(BrandedReplayRegisters, AnswerAsTheHeadsetDoes) {
    const RegisterCase& c = GetParam();
    host::UsbReply fromReplay = Send(*replay, c);
    host::UsbReply fromHeadset = Send(headset, c);
    EXPECT_EQ(fromReplay.handshake, c.handshake);
    EXPECT_EQ(fromHeadset.handshake, c.handshake);
    if (c.handshake == UsbHandshake::Ack && c.requestType == kVendorOtherIn) {
        EXPECT_EQ(fromReplay.data, c.reply);
        EXPECT_EQ(fromHeadset.data, c.reply);
    }
    // After WriteNewRegister writes 0x33 to 0x0051, reading 0x0051 returns it, although
    // ReadUnknownStalls shows that the same read stalls on a fresh device.
    if (c.requestType == kVendorOtherOut && c.handshake == UsbHandshake::Ack) {
        // The write sticks: a read of the same register returns it.
        RegisterCase read{"", kVendorOtherIn, 0x00, c.value, 0, {}, c.written, UsbHandshake::Ack};
        EXPECT_EQ(Send(*replay, read).data, c.written);
        EXPECT_EQ(Send(headset, read).data, c.written);
    }
}

// Each case's name becomes its test name; each stall case changes just one thing from an acked
// case: the register, the request, the index or the write's length.
INSTANTIATE_TEST_SUITE_P(
    Window, BrandedReplayRegisters,
    testing::Values(
        RegisterCase{"ReadA",
                     kVendorOtherIn,
                     0x00,
                     BrandedHeadset::kRegisterA,
                     0,
                     {},
                     {0x0E},
                     UsbHandshake::Ack},
        RegisterCase{"ReadB",
                     kVendorOtherIn,
                     0x00,
                     BrandedHeadset::kRegisterB,
                     0,
                     {},
                     {0x00},
                     UsbHandshake::Ack},
        RegisterCase{"WriteA",
                     kVendorOtherOut,
                     0x00,
                     BrandedHeadset::kRegisterA,
                     0,
                     {0x0A},
                     {},
                     UsbHandshake::Ack},
        RegisterCase{
            "WriteNewRegister", kVendorOtherOut, 0x00, 0x0051, 0, {0x33}, {}, UsbHandshake::Ack},
        RegisterCase{
            "ReadUnknownStalls", kVendorOtherIn, 0x00, 0x0051, 0, {}, {}, UsbHandshake::Stall},
        RegisterCase{"OtherRequestStalls",
                     kVendorOtherIn,
                     0x01,
                     BrandedHeadset::kRegisterA,
                     0,
                     {},
                     {},
                     UsbHandshake::Stall},
        RegisterCase{"NonZeroIndexStalls",
                     kVendorOtherIn,
                     0x00,
                     BrandedHeadset::kRegisterA,
                     1,
                     {},
                     {},
                     UsbHandshake::Stall},
        RegisterCase{"EmptyWriteStalls",
                     kVendorOtherOut,
                     0x00,
                     BrandedHeadset::kRegisterA,
                     0,
                     {},
                     {},
                     UsbHandshake::Stall}),
    [](const testing::TestParamInfo<RegisterCase>& info) { return std::string(info.param.name); });

} // namespace
