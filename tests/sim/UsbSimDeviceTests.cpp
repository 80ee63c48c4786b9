// The general device model on real devices' descriptor sets: standard requests answered
// from the descriptors and the device's state, interrupt data held for the host, and
// the faults tests inject.
#include "SimTestSupport.h"
#include "sim/DescriptorLoader.h"

namespace {

using namespace simtest;
using host::UsbHandshake;
using host::UsbPortState;

// A failed load is reported with EXPECT, not ASSERT, and yields an empty set, so the fixture below
// can still be constructed and the test carries on and fails on its own checks.
sim::DescriptorSet LoadFixture(const char* name) {
    sim::LoadResult r = sim::LoadDescriptorFile(sim::UsbFixturePath(name));
    EXPECT_TRUE(r) << r.Describe();
    return r ? *r.set : sim::DescriptorSet{};
}

// The game controller's dump: four interfaces, audio streaming on 1 and 2, HID
// interrupt endpoints 0x84 (IN) and 0x03 (OUT) on interface 3.
class GamepadModel : public testing::Test {
protected:
    // Every test starts with the recording link attached; a test that detaches must attach again
    // so that this Detached in TearDown still has an attach to pair with.
    void SetUp() override { device.Attached(&link); }
    void TearDown() override { device.Detached(); }
    void Configure() { ASSERT_EQ(device.SetConfiguration(1), UsbHandshake::Ack); }

    // Declared before `device`, which is built from it; tests also compare replies with
    // `set.device` and `set.configurations[0]`.
    sim::DescriptorSet set = LoadFixture("gamepad-headset-4ch-highspeed.lsusb.txt");
    sim::UsbSimDevice device{set, sim::UsbSpeed::High};
    RecordingLink link;
};

struct StandardCase {
    const char* name;
    UsbSetup setup;
    UsbHandshake handshake;
    size_t replyLength;
};

TEST_F(GamepadModel, StandardRequestsAnswerFromTheDescriptors) {
    // Replies are cut to wLength: asking 8 of the device descriptor gives 8, and asking 0xFFFF of
    // the configuration gives its whole 0xE3 bytes. Configuration index 1, string 7 and an
    // interface-recipient GET_DESCRIPTOR all stall.
    const StandardCase cases[] = {
        //  name                         request                                   answer  bytes
        {"device descriptor", Request(kStdIn, 6, 0x0100, 0, 18), UsbHandshake::Ack, 18},
        {"device descriptor, 8 asked", Request(kStdIn, 6, 0x0100, 0, 8), UsbHandshake::Ack, 8},
        {"configuration header", Request(kStdIn, 6, 0x0200, 0, 9), UsbHandshake::Ack, 9},
        {"whole configuration", Request(kStdIn, 6, 0x0200, 0, 0xFFFF), UsbHandshake::Ack, 0xE3},
        {"second configuration", Request(kStdIn, 6, 0x0201, 0, 9), UsbHandshake::Stall, 0},
        {"language list", Request(kStdIn, 6, 0x0300, 0, 255), UsbHandshake::Ack, 4},
        {"product string", Request(kStdIn, 6, 0x0302, 0x0409, 255), UsbHandshake::Ack, 40},
        {"missing string", Request(kStdIn, 6, 0x0307, 0x0409, 255), UsbHandshake::Stall, 0},
        {"device qualifier", Request(kStdIn, 6, 0x0600, 0, 10), UsbHandshake::Ack, 10},
        {"interface descriptor", Request(0x81, 6, 0x2200, 3, 64), UsbHandshake::Stall, 0},
        {"unknown request", Request(kStdIn, 0x33, 0, 0, 2), UsbHandshake::Stall, 0},
    };
    for (const StandardCase& c : cases) {
        host::UsbReply r = device.Control(c.setup, {});
        EXPECT_EQ(r.handshake, c.handshake) << c.name;
        EXPECT_EQ(r.data.size(), c.replyLength) << c.name;
    }
    EXPECT_EQ(In(device, Request(kStdIn, 6, 0x0100, 0, 18)), set.device);
    EXPECT_EQ(In(device, Request(kStdIn, 6, 0x0200, 0, 0xFFFF)), set.configurations[0]);
    // The language list: bLength 4, type 3, then language 0x0409 in little-endian order.
    EXPECT_EQ(In(device, Request(kStdIn, 6, 0x0300, 0, 255)), (Bytes{4, 3, 0x09, 0x04}));
    Bytes product = In(device, Request(kStdIn, 6, 0x0302, 0x0409, 255));
    ASSERT_EQ(product.size(), 40u);
    // bLength matches the 40 bytes sent, byte 1 is the string type 3, and byte 2 is the low byte
    // of the first UTF-16 character.
    EXPECT_EQ(product[0], 40);
    EXPECT_EQ(product[1], 3);
    EXPECT_EQ(product[2], 'W');
}

TEST_F(GamepadModel, StringsCanChangeOrLieWhilePlugged) {
    // A string added while attached is served at once: 7 UTF-16 characters give 2 + 14 = 16 bytes,
    // under the 104 asked.
    device.SetString(0x50, u"OVK930B");
    Bytes chip = In(device, Request(kStdIn, 6, 0x0350, 0x0409, 104));
    EXPECT_EQ(chip.size(), 16u);
    device.RemoveString(0x50);
    EXPECT_EQ(Handshake(device, Request(kStdIn, 6, 0x0350, 0x0409, 104)), UsbHandshake::Stall);
    // A manufacturer string whose bLength claims more than it sends.
    device.SetRawString(1, {40, 3, 'A', 0});
    // Raw strings go out exactly as given, so the bLength of 40 against 4 bytes sent reaches the
    // host unchanged.
    EXPECT_EQ(In(device, Request(kStdIn, 6, 0x0301, 0x0409, 255)), (Bytes{40, 3, 'A', 0}));
}

TEST_F(GamepadModel, ConfigurationAndInterfacesFollowTheHostsChoices) {
    // GET_CONFIGURATION answers 0 while the device is unconfigured.
    EXPECT_EQ(In(device, Request(kStdIn, 8, 0, 0, 1)), Bytes{0});
    EXPECT_EQ(Handshake(device, Request(kStdInterfaceOut, 11, 1, 1, 0)), UsbHandshake::Stall)
        << "SET_INTERFACE before any configuration";
    EXPECT_EQ(Handshake(device, Request(kStdOut, 9, 2, 0, 0)), UsbHandshake::Stall)
        << "a configuration value the device does not have";

    EXPECT_EQ(Handshake(device, Request(kStdOut, 9, 1, 0, 0)), UsbHandshake::Ack);
    EXPECT_EQ(device.Configuration(), 1);
    // SET_INTERFACE takes the alternate setting in wValue and the interface in wIndex.
    EXPECT_EQ(Handshake(device, Request(kStdInterfaceOut, 11, 1, 1, 0)), UsbHandshake::Ack);
    EXPECT_EQ(device.AlternateSetting(1), 1);
    EXPECT_EQ(Handshake(device, Request(kStdInterfaceOut, 11, 5, 1, 0)), UsbHandshake::Stall);
    EXPECT_EQ(device.AlternateSetting(1), 1) << "a refused SET_INTERFACE changed the setting";
    // GET_INTERFACE with interface recipient returns the current alternate setting of interface 1.
    EXPECT_EQ(In(device, Request(0x81, 10, 0, 1, 1)), Bytes{1});
    EXPECT_EQ(device.SetInterface(2, 1), UsbHandshake::Ack);

    // Going back to configuration 0 returns every interface checked here to alternate setting 0.
    EXPECT_EQ(device.SetConfiguration(0), UsbHandshake::Ack);
    EXPECT_EQ(device.AlternateSetting(1), 0);
    EXPECT_EQ(device.AlternateSetting(2), 0);
}

TEST_F(GamepadModel, EndpointHaltIsSetReportedAndCleared) {
    Configure();
    // GET_STATUS on an endpoint returns two bytes, with bit 0 of the first set while the endpoint
    // is halted.
    EXPECT_EQ(In(device, Request(kStdEndpointIn, 0, 0, 0x84, 2)), (Bytes{0, 0}));
    // SET_FEATURE (3) with feature 0 halts the endpoint; CLEAR_FEATURE (1) below lifts the halt.
    EXPECT_EQ(Handshake(device, Request(kStdEndpointOut, 3, 0, 0x84, 0)), UsbHandshake::Ack);
    EXPECT_TRUE(device.IsHalted(0x84));
    EXPECT_EQ(In(device, Request(kStdEndpointIn, 0, 0, 0x84, 2)), (Bytes{1, 0}));
    EXPECT_EQ(device.InterruptIn(0x84, 64).handshake, UsbHandshake::Stall);

    EXPECT_EQ(Handshake(device, Request(kStdEndpointOut, 1, 0, 0x84, 0)), UsbHandshake::Ack);
    EXPECT_FALSE(device.IsHalted(0x84));
    // Once the halt is lifted, the endpoint has nothing queued, so it naks instead of stalling.
    EXPECT_EQ(device.InterruptIn(0x84, 64).handshake, UsbHandshake::Nak);

    // Endpoint 0x03 is halted by a request but cleared through a direct ClearHalt call.
    device.Control(Request(kStdEndpointOut, 3, 0, 0x03, 0), {});
    device.ClearHalt(0x03); // a pipe reset
    EXPECT_FALSE(device.IsHalted(0x03));
    EXPECT_EQ(Handshake(device, Request(kStdEndpointOut, 3, 0, 0x85, 0)), UsbHandshake::Stall)
        << "halting an endpoint the device does not have";
}

TEST_F(GamepadModel, InterruptDataWaitsForTheHostAndTellsTheBus) {
    Configure();
    EXPECT_EQ(device.InterruptIn(0x84, 64).handshake, UsbHandshake::Nak);
    // Each queued packet tells the link once, so two packets give two DataReady calls.
    device.QueueInterruptData(0x84, {1, 2, 3});
    device.QueueInterruptData(0x84, {4, 5, 6});
    EXPECT_EQ(link.ready, (std::vector<uint8_t>{0x84, 0x84}));
    EXPECT_EQ(device.InterruptIn(0x84, 64).data, (Bytes{1, 2, 3}));
    // The second packet is 3 bytes but only 2 are asked for; the third byte is dropped, as the Nak
    // and the pending count of 0 below show.
    EXPECT_EQ(device.InterruptIn(0x84, 2).data, (Bytes{4, 5})) << "cut to the transfer's length";
    EXPECT_EQ(device.InterruptIn(0x84, 64).handshake, UsbHandshake::Nak);
    EXPECT_EQ(device.PendingInterruptData(0x84), 0u);

    // Once detached, the device no longer calls the link; it is attached again so TearDown's
    // Detached has an attach to pair with.
    device.Detached();
    device.QueueInterruptData(0x84, {7});
    EXPECT_EQ(link.ready.size(), 2u) << "a detached device called its old link";
    device.Attached(&link);
}

struct ControlFaultCase {
    const char* name;
    sim::ControlFaultKind kind;
    int times;
    UsbHandshake first;
    size_t firstLength;
    UsbHandshake second;
};

// Faults match only GET_DESCRIPTOR with wValue 0x0302, so the device-descriptor request must pass
// untouched. kOnce hits only the first product request, kAlways hits both, and a count of 2 hits
// both requests.
TEST_F(GamepadModel, ControlFaultsHitOnlyTheMatchingRequestsAsOftenAsAsked) {
    const ControlFaultCase cases[] = {
        //  name              fault                                   times        first answer
        //  bytes second
        {"stall once", sim::ControlFaultKind::Stall, sim::kOnce, UsbHandshake::Stall, 0,
         UsbHandshake::Ack},
        {"stall always", sim::ControlFaultKind::Stall, sim::kAlways, UsbHandshake::Stall, 0,
         UsbHandshake::Stall},
        {"short reply", sim::ControlFaultKind::ShortReply, sim::kOnce, UsbHandshake::Ack, 4,
         UsbHandshake::Ack},
        {"no answer", sim::ControlFaultKind::NoAnswer, sim::kOnce, UsbHandshake::Hold, 0,
         UsbHandshake::Ack},
        {"not responding", sim::ControlFaultKind::NotResponding, 2, UsbHandshake::NotResponding, 0,
         UsbHandshake::NotResponding},
    };
    const UsbSetup product = Request(kStdIn, 6, 0x0302, 0x0409, 255);
    const UsbSetup deviceDescriptor = Request(kStdIn, 6, 0x0100, 0, 18);
    for (const ControlFaultCase& c : cases) {
        // Cleared before each case, so an "always" fault from an earlier case cannot carry into
        // the next.
        device.ClearFaults();
        device.InjectControlFault({.request = 6, .value = 0x0302}, c.kind, c.times, 4);
        EXPECT_EQ(device.Control(deviceDescriptor, {}).handshake, UsbHandshake::Ack)
            << c.name << ": the fault hit another request";
        host::UsbReply first = device.Control(product, {});
        EXPECT_EQ(first.handshake, c.first) << c.name;
        // The short-reply case sends 4 bytes, the same as the fault's last argument.
        EXPECT_EQ(first.data.size(), c.firstLength) << c.name;
        EXPECT_EQ(device.Control(product, {}).handshake, c.second) << c.name;
    }
}

TEST_F(GamepadModel, FailedTransfersComeBeforeTheData) {
    Configure();
    device.QueueInterruptData(0x84, {9});
    // Queued failures are used before the queued data: two CRC errors come first, and only then
    // the byte 9.
    device.FailTransfers(0x84, 2, UsbHandshake::CrcError);
    EXPECT_EQ(device.InterruptIn(0x84, 64).handshake, UsbHandshake::CrcError);
    EXPECT_EQ(device.InterruptIn(0x84, 64).handshake, UsbHandshake::CrcError);
    EXPECT_EQ(device.InterruptIn(0x84, 64).data, Bytes{9});
    device.FailTransfers(0x03, 1, UsbHandshake::Stall);
    const Bytes report = {1, 2};
    // One queued OUT failure stalls only the first report; the second is acknowledged.
    EXPECT_EQ(device.InterruptOut(0x03, report), UsbHandshake::Stall);
    EXPECT_EQ(device.InterruptOut(0x03, report), UsbHandshake::Ack);
}

TEST_F(GamepadModel, PortResetReturnsTheDeviceToItsDefaultState) {
    Configure();
    device.SetInterface(1, 1);
    device.Control(Request(kStdEndpointOut, 3, 0, 0x84, 0), {});
    // A port reset counts itself and clears the configuration, the alternate settings and the
    // endpoint halts.
    device.PortReset();
    EXPECT_EQ(device.PortResets(), 1);
    EXPECT_EQ(device.Configuration(), 0);
    EXPECT_EQ(device.AlternateSetting(1), 0);
    EXPECT_FALSE(device.IsHalted(0x84));
}

TEST_F(GamepadModel, UnplugAndPortStateGoToTheBus) {
    // Both calls are passed straight to the link, and Now reads the link's clock, which
    // RecordingLink starts at frame 100.
    device.SetPortState(UsbPortState::NotConnected);
    device.Unplug();
    EXPECT_EQ(link.portStates, std::vector<UsbPortState>{UsbPortState::NotConnected});
    EXPECT_EQ(link.unplugs, 1);
    EXPECT_EQ(device.Now().frame, 100u);
}

TEST_F(GamepadModel, ControlLogKeepsEachRequestWithItsAnswer) {
    Configure();
    // The log keeps stalled requests too, each with its OUT data and answer, and can be filtered
    // by request type.
    device.Control(Request(kStdIn, 6, 0x0100, 0, 18), {});
    Out(device, Request(kClassInterfaceOut, 1, 0x0100, 0x0200, 0), {1});
    std::vector<sim::ControlRecord> log = device.ControlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].reply.size(), 18u);
    EXPECT_EQ(log[1].out, Bytes{1});
    EXPECT_EQ(log[1].handshake, UsbHandshake::Stall) << "the plain model has no class requests";
    EXPECT_EQ(device.ControlLog({.requestType = kClassInterfaceOut}).size(), 1u);
}

// The webcam's microphone: isochronous IN endpoint 0x86 on interface 3, alternate
// settings 1 to 4.
TEST(WebcamModel, IsochronousFaultsFailTheirPacketsOnly) {
    sim::UsbSimDevice device{LoadFixture("webcam-mic-uac1.hex"), sim::UsbSpeed::High};
    ASSERT_EQ(device.DeviceDescriptor().size(), 18u) << "a device descriptor is made up";
    ASSERT_EQ(device.SetConfiguration(1), UsbHandshake::Ack);

    // Alternate setting 0 has no packets, yet the model still answers Ack and counts the packet as
    // stray.
    EXPECT_EQ(device.IsoIn(0x86, {10, 0}, 200).handshake, UsbHandshake::Ack);
    EXPECT_EQ(device.StrayPackets(), 1) << "a packet on alternate setting 0 was not noticed";

    ASSERT_EQ(device.SetInterface(3, 4), UsbHandshake::Ack);
    // The next two packets on 0x86 fail with CRC errors, whatever their frame; the third succeeds.
    device.FailPackets(0x86, 2);
    EXPECT_EQ(device.IsoIn(0x86, {11, 0}, 200).handshake, UsbHandshake::CrcError);
    EXPECT_EQ(device.IsoIn(0x86, {11, 1}, 200).handshake, UsbHandshake::CrcError);
    EXPECT_EQ(device.IsoIn(0x86, {11, 2}, 200).handshake, UsbHandshake::Ack);

    // Frames 20 up to but not including 23 fail: the loop expects CRC errors on 20, 21 and 22, and
    // Ack on 19 and 23.
    device.FailFrames(0x86, 20, 3);
    for (uint32_t frame = 19; frame <= 23; ++frame) {
        bool inWindow = frame >= 20 && frame < 23;
        EXPECT_EQ(device.IsoIn(0x86, {frame, 4}, 200).handshake,
                  inWindow ? UsbHandshake::CrcError : UsbHandshake::Ack)
            << "frame " << frame;
    }
    // Still 1, because packets sent on alternate setting 4 are not stray.
    EXPECT_EQ(device.StrayPackets(), 1);
}

} // namespace
