// The descriptor-driven UAC1 function: any loaded set answers the class requests its
// descriptors announce (feature units, selector units, endpoints) and streams through
// its sink with the packet timing of its speed.
#include "SimTestSupport.h"
#include "sim/DescriptorLoader.h"
#include "sim/Uac1Device.h"

namespace {

using namespace simtest;
using host::UsbHandshake;

// A microphone and a line input into selector unit 3, to a streaming terminal; status
// interrupts on endpoint 0x81.
const char kSelectorFunction[] = R"(# two inputs, one selector
09 02 4A 00 01 01 00 80 32
09 04 00 00 01 01 01 00 00
08 24 01 00 01 31 00 00
0C 24 02 01 01 02 00 01 00 00 00 00
0C 24 02 02 03 06 00 02 03 00 00 00
08 24 05 03 02 01 02 00
09 24 03 04 01 01 00 03 00
07 05 81 03 02 00 10
)";

sim::DescriptorSet Load(std::string_view text) {
    sim::LoadResult r = sim::LoadHexDescriptors(text);
    EXPECT_TRUE(r) << r.Describe();
    return r ? *r.set : sim::DescriptorSet{};
}

TEST(Uac1Function, SelectorUnitKeepsItsSelectionWithinItsInputs) {
    sim::Uac1Device device{Load(kSelectorFunction), sim::UsbSpeed::Full};
    RecordingLink link;
    device.Attached(&link);
    const uint16_t unit = 3 << 8;
    EXPECT_EQ(Handshake(device, Request(kClassInterfaceIn, 0x81, 0, unit, 1)), UsbHandshake::Stall)
        << "a class request to an interface of an unconfigured device";
    ASSERT_EQ(device.SetConfiguration(1), UsbHandshake::Ack);
    EXPECT_EQ(device.ControlInterface(), 0);
    EXPECT_EQ(device.StatusEndpoint(), 0x81);

    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x81, 0, unit, 1)), Bytes{1});
    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x82, 0, unit, 1)), Bytes{1});
    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x83, 0, unit, 1)), Bytes{2});
    EXPECT_EQ(Out(device, Request(kClassInterfaceOut, 0x01, 0, unit, 0), {2}), UsbHandshake::Ack);
    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x81, 0, unit, 1)), Bytes{2});
    for (uint8_t bad : {0, 3}) {
        EXPECT_EQ(Out(device, Request(kClassInterfaceOut, 0x01, 0, unit, 0), {bad}),
                  UsbHandshake::Stall)
            << "input " << int(bad);
    }
    EXPECT_EQ(Handshake(device, Request(kClassInterfaceIn, 0x81, 0x0100, unit, 1)),
              UsbHandshake::Stall);
    EXPECT_EQ(*device.Selection(3), 2);

    ASSERT_TRUE(device.ChangeSelectionOnDevice(3, 1));
    EXPECT_EQ(device.InterruptIn(0x81, 2).data, (Bytes{0x80, 3}));
    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x81, 0, unit, 1)), Bytes{1});
    EXPECT_FALSE(device.ChangeSelectionOnDevice(3, 4));
    device.Detached();
}

// The game controller's dump: feature units 2 (4 channels, controls on the master
// only) and 5; a high-speed 4-channel OUT endpoint without a sampling-frequency control.
TEST(Uac1Function, LoadedSetAnswersWhatItsDescriptorsAnnounce) {
    sim::LoadResult r =
        sim::LoadDescriptorFile(sim::UsbFixturePath("gamepad-headset-4ch-highspeed.lsusb.txt"));
    ASSERT_TRUE(r) << r.Describe();
    sim::Uac1Device device{*r.set, r.set->GuessSpeed()};
    ASSERT_EQ(device.SetConfiguration(1), UsbHandshake::Ack);

    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x82, 0x0200, 2 << 8, 2)), (Bytes{0x00, 0xC4}))
        << "volume minimum, -60 dB";
    EXPECT_EQ(In(device, Request(kClassInterfaceIn, 0x81, 0x0100, 5 << 8, 1)), Bytes{0});
    EXPECT_EQ(Handshake(device, Request(kClassInterfaceIn, 0x81, 0x0201, 2 << 8, 2)),
              UsbHandshake::Stall)
        << "volume on channel 1, which the unit does not have";
    EXPECT_EQ(Out(device, Request(kClassEndpointOut, 0x01, 0x0100, 0x01, 0), {0x80, 0xBB, 0}),
              UsbHandshake::Stall)
        << "the endpoint has no sampling-frequency control";
    EXPECT_EQ(device.SamplingFrequency(0x01), 48000u);

    // bInterval 4 at high speed: one packet every 8 microframes, 48 frames of 8 bytes.
    ASSERT_EQ(device.SetInterface(1, 1), UsbHandshake::Ack);
    for (uint32_t frame = 0; frame < 100; ++frame) {
        device.IsoOut(0x01, {frame, 0}, Bytes(48 * 8, 0));
    }
    sim::IsoSink sink = device.Sink(0x01);
    EXPECT_EQ(sink.Errors(), 0) << (sink.ErrorMessages().empty() ? "" : sink.ErrorMessages()[0]);
    EXPECT_EQ(sink.Frames(), 4800u);
    EXPECT_EQ(sink.Runs(), 1);
    device.IsoOut(0x01, {100, 0}, Bytes(393, 0));
    EXPECT_EQ(device.Sink(0x01).Errors(), 1) << "a packet over wMaxPacketSize";
}

// A sink cleared between runs (ClearStreams) keeps its buffers for the next run but
// nothing of what it held: the bytes, counts and errors go, the check is strict again,
// and only the tap stays.
TEST(IsoSinkClear, ForgetsTheRunAndTheLooseCheckButKeepsTheTap) {
    const sim::StreamFormat stereo16{2, 2, 16, {48000}};
    const Bytes packet49(49 * 4, 0x11); // one frame over 48 kHz's 48 a packet
    sim::IsoSink sink;
    sink.SetRateTolerance(1000);
    for (uint64_t slot = 0; slot < 3; ++slot) {
        sink.Receive(1, stereo16, 48000, 1000, 1, 200, slot, packet49);
    }
    ASSERT_EQ(sink.Errors(), 0);
    ASSERT_EQ(sink.Received(1).size(), 3 * packet49.size());

    sink.Clear();
    EXPECT_TRUE(sink.Received(1).empty());
    EXPECT_EQ(sink.Packets(), 0u);
    EXPECT_EQ(sink.Frames(), 0u);
    EXPECT_TRUE(sink.PacketFrames().empty());
    EXPECT_EQ(sink.Runs(), 0);

    size_t tapped = 0;
    sink.SetTap([&](uint8_t, std::span<const uint8_t> bytes) { tapped += bytes.size(); });
    sink.Clear();
    sink.Receive(1, stereo16, 48000, 1000, 1, 200, 3, packet49);
    EXPECT_EQ(tapped, packet49.size()) << "the tap outlives Clear";
    EXPECT_EQ(sink.Runs(), 1) << "the first packet after Clear starts a run";
    EXPECT_EQ(sink.Errors(), 1) << "the strict check again: 49 frames at 48 kHz";
    ASSERT_EQ(sink.ErrorMessages().size(), 1u);
    EXPECT_EQ(sink.ErrorMessages()[0], "packet 1: 49 frames where 48000 Hz needs 48");
}

} // namespace
