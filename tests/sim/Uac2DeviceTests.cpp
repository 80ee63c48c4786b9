// The descriptor-driven UAC2 function: the simulated UAC2 device and a real dump answer
// CUR, RANGE and MEM with the UAC2 layouts, the maker's terminal requests as class
// requests, read-only controls refuse a write, and changes go out as 6-byte messages.
#include "SimTestSupport.h"
#include "sim/DescriptorLoader.h"
#include "sim/Uac2Device.h"

namespace {

using namespace simtest;
using D = sim::Uac2Device;
using host::UsbHandshake;

UsbSetup Cur(uint8_t entity, uint16_t value, uint16_t length) {
    return Request(kClassInterfaceIn, 0x01, value, uint16_t(entity << 8), length);
}
UsbSetup Range(uint8_t entity, uint16_t value, uint16_t length) {
    return Request(kClassInterfaceIn, 0x02, value, uint16_t(entity << 8), length);
}
UsbSetup SetCur(uint8_t entity, uint16_t value) {
    return Request(kClassInterfaceOut, 0x01, value, uint16_t(entity << 8), 0);
}

TEST(Uac2Function, TheSimulatedDeviceAnswersItsEntitiesInTheUac2Layouts) {
    std::shared_ptr<D> device = D::Simulated(sim::UsbSpeed::High, true);
    RecordingLink link;
    device->Attached(&link);
    ASSERT_EQ(device->SetConfiguration(1), UsbHandshake::Ack);
    EXPECT_EQ(device->ControlInterface(), D::kControlInterface);
    EXPECT_EQ(device->StatusEndpoint(), D::kStatusEndpoint);
    EXPECT_EQ(device->BulkEndpoint(), D::kBulkEndpoint);

    // The clock: three discrete rates, a rate set and read back, one it lacks refused.
    EXPECT_EQ(In(*device, Range(D::kClock, 0x0100, 14)),
              (Bytes{3, 0, 0x44, 0xAC, 0, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(In(*device, Range(D::kClock, 0x0100, 38)).size(), 38u);
    EXPECT_EQ(Out(*device, SetCur(D::kClock, 0x0100), {0x00, 0x77, 0x01, 0x00}), UsbHandshake::Ack);
    EXPECT_EQ(In(*device, Cur(D::kClock, 0x0100, 4)), (Bytes{0x00, 0x77, 0x01, 0x00}));
    EXPECT_EQ(Out(*device, SetCur(D::kClock, 0x0100), {0x40, 0x1F, 0, 0}), UsbHandshake::Stall);
    EXPECT_EQ(In(*device, Cur(D::kClock, 0x0200, 1)), Bytes{1});

    // A volume of the render unit: one 2-byte subrange; the read-only microphone volume
    // refuses a write.
    EXPECT_EQ(In(*device, Range(D::kRenderUnit, 0x0201, 8)),
              (Bytes{1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Out(*device, SetCur(D::kMicUnit, 0x0200), {0, 0}), UsbHandshake::Stall);
    EXPECT_EQ(In(*device, Cur(D::kMicUnit, 0x0200, 2)).size(), 2u);
    // The vendor block and the software volume it announces.
    Bytes block = In(*device, Request(kClassInterfaceIn, 0x03, 0, D::kRenderUnit << 8, 64));
    EXPECT_EQ(block.size(), 30u);
    EXPECT_EQ(In(*device, Request(kClassInterfaceIn, 0x03, 16, D::kRenderUnit << 8, 2)),
              (Bytes{30, 0}));
    EXPECT_EQ(In(*device, Cur(D::kRenderUnit, 0x8202, 2)).size(), 2u);
    EXPECT_EQ(Handshake(*device, Cur(D::kRenderUnit, 0x8200, 2)), UsbHandshake::Stall)
        << "not on the master";

    // The speaker terminal: three output types, each with its jacks.
    EXPECT_EQ(In(*device, Range(D::kSpeaker, 0x0800, 2)), (Bytes{3, 0}));
    EXPECT_EQ(In(*device, Cur(D::kSpeaker, 0x0800, 2)), (Bytes{0x01, 0x03}));
    EXPECT_EQ(In(*device, Cur(D::kSpeaker, 0x02FF, 9))[0], 1);
    EXPECT_EQ(Out(*device, SetCur(D::kSpeaker, 0x0800), {0x02, 0x04}), UsbHandshake::Ack);
    EXPECT_EQ(In(*device, Cur(D::kSpeaker, 0x02FF, 17))[0], 2) << "the headset's two jacks";
    EXPECT_EQ(Out(*device, SetCur(D::kSpeaker, 0x0800), {0x03, 0x06}), UsbHandshake::Stall);
    EXPECT_EQ(Handshake(*device, Range(D::kStreamOutput, 0x0800, 2)), UsbHandshake::Stall)
        << "a terminal without a connector control";

    // Changes go out as 6-byte messages of their control.
    ASSERT_TRUE(device->UnplugJack(D::kMicrophone, 0x4));
    EXPECT_EQ(device->InterruptIn(D::kStatusEndpoint, 6).data,
              (Bytes{0, 1, 0, 2, D::kControlInterface, D::kMicrophone}));
    EXPECT_EQ(In(*device, Cur(D::kMicrophone, 0x0200, 6)), (Bytes{1, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(device->ChangeControlOnDevice(D::kRenderUnit, 2, 2, -256));
    EXPECT_EQ(device->InterruptIn(D::kStatusEndpoint, 6).data,
              (Bytes{0, 1, 2, 2, D::kControlInterface, D::kRenderUnit}));
    ASSERT_TRUE(device->ChangeSelectionOnDevice(D::kInputSelector, 2));
    EXPECT_EQ(device->InterruptIn(D::kStatusEndpoint, 6).data,
              (Bytes{0, 1, 0, 1, D::kControlInterface, D::kInputSelector}));
    EXPECT_EQ(In(*device, Cur(D::kInputSelector, 0x0100, 1)), Bytes{2});
}

// A dump holds no replies: the same model answers it from its descriptors.
TEST(Uac2Function, ARealDumpIsAnsweredFromItsDescriptors) {
    sim::LoadResult loaded = sim::LoadDescriptorFile(
        sim::UsbFixturePath("uac2-dacamp-mic-feedback-highspeed.lsusb.txt"));
    ASSERT_TRUE(loaded) << loaded.Describe();
    D device{*loaded.set, sim::UsbSpeed::High};
    RecordingLink link;
    device.Attached(&link);
    ASSERT_EQ(device.SetConfiguration(1), UsbHandshake::Ack);
    EXPECT_EQ(device.StatusEndpoint(), 0x8F);
    for (uint8_t clock : {18, 22}) {
        EXPECT_EQ(In(device, Range(clock, 0x0100, 2)), (Bytes{3, 0})) << "clock " << int(clock);
    }
    EXPECT_EQ(In(device, Cur(13, 0x0100, 1)).size(), 1u) << "the master mute of unit 13";
    EXPECT_EQ(Handshake(device, Cur(13, 0x0201, 2)), UsbHandshake::Stall) << "no volume";
    EXPECT_EQ(In(device, Cur(5, 0x02FF, 9))[0], 1) << "the microphone's one jack";
    EXPECT_EQ(In(device, Range(7, 0x0800, 8)), (Bytes{1, 0, 0x01, 0x03, 0, 0, 0, 0}))
        << "the speaker's own type";
    EXPECT_EQ(Handshake(device, Cur(1, 0x02FF, 9)), UsbHandshake::Stall)
        << "the streaming terminal has no jacks";
}

} // namespace
