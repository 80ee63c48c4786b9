// The branded headset as the driver will meet it: its descriptors, its answers to the
// class and vendor requests, its OUT sink's packet checks, its IN source's cadence and
// its status interrupts. Driven directly, as the bus would.
#include "SimTestSupport.h"
#include "sim/BrandedHeadset.h"
#include "usb/UsbDeviceIds.h"

#include <cmath>
#include <map>

namespace {

using namespace simtest;
using host::UsbHandshake;
using sim::BrandedHeadset;
using H = sim::BrandedHeadset;

// Reads a little-endian 16-bit value at the given offset, so {0x44, 0xAC} gives 0xAC44, which is
// 44100; at() throws if the two bytes run past the end.
uint16_t U16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

// A bounded walk of the configuration, written here rather than taken from the sim, so
// that the descriptors are checked by a second reader.
struct Walked {
    bool withinBounds = true;
    // The offset where the walk stopped: the full size after a clean walk, or the start of the bad
    // descriptor after a failed one.
    size_t total = 0;
    // Only class-specific descriptors in an audio-control interface with a subtype of 2 or more
    // are kept, keyed by the id byte at offset 3, so the header (subtype 1) is left out and a
    // repeated id overwrites the earlier one.
    std::map<uint8_t, Bytes> entities;                    // audio-control id -> descriptor
    std::vector<std::pair<uint8_t, uint8_t>> altSettings; // interface, alternate setting
    std::vector<Bytes> endpoints;
    // Only subtype-2 class-specific descriptors met inside an audio-streaming interface are kept.
    std::vector<Bytes> formats; // FORMAT_TYPE descriptors
};

// The class and subclass of the latest interface descriptor (type 4) decide how the class-specific
// descriptors (type 0x24) after it are sorted. Endpoints (type 5) are kept in the order they
// appear, and every other type is stepped over by its length.
Walked Walk(const Bytes& config) {
    Walked w;
    size_t at = 0;
    uint8_t interfaceClass = 0, subclass = 0;
    while (at < config.size()) {
        // A length byte of 0 or 1 would stop the walk from advancing, and a length past the end
        // would read out of range, so either ends the walk with withinBounds false.
        if (config.size() - at < 2 || config[at] < 2 || config[at] > config.size() - at) {
            w.withinBounds = false;
            break;
        }
        Bytes d(config.begin() + at, config.begin() + at + config[at]);
        if (d[1] == 4) {
            interfaceClass = d[5];
            subclass = d[6];
            w.altSettings.emplace_back(d[2], d[3]);
        } else if (d[1] == 5) {
            w.endpoints.push_back(d);
        } else if (d[1] == 0x24 && interfaceClass == 1 && subclass == 1 && d[2] >= 2) {
            w.entities[d[3]] = d;
        } else if (d[1] == 0x24 && subclass == 2 && d[2] == 2) {
            w.formats.push_back(d);
        }
        at += d[0];
    }
    w.total = at;
    return w;
}

TEST(BrandedHeadsetDescriptors, DescribeTheHeadsetTheDriverExpects) {
    BrandedHeadset headset;
    Bytes device = headset.DeviceDescriptor();
    // A standard device descriptor is 18 bytes, with idVendor at offset 8 and idProduct at offset
    // 10.
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(U16(device, 8), USB_VID_BRANDED);
    EXPECT_EQ(U16(device, 10), USB_PID_BRANDED_HEADSET);
    EXPECT_EQ(headset.Speed(), sim::UsbSpeed::Full);

    Bytes config = headset.ConfigurationDescriptor(0);
    Walked w = Walk(config);
    ASSERT_TRUE(w.withinBounds);
    // wTotalLength sits at offset 2 of the configuration descriptor and must equal the bytes
    // returned; the walk's total checks that the descriptors tile those bytes exactly.
    EXPECT_EQ(U16(config, 2), config.size()) << "wTotalLength";
    EXPECT_EQ(w.total, config.size());

    // Audio control: IT 1 (streaming, 2 ch) -> FU 2 -> OT 3 (headset); IT 4 (headset,
    // mono) -> FU 5 -> OT 6 (streaming); nothing else.
    ASSERT_EQ(w.entities.size(), 6u);
    // Subtypes as used below: 2 is an input terminal, 3 an output terminal and 6 a feature unit.
    // The terminal type is checked only for terminals, and the source is read from the offset
    // where each kind keeps it.
    struct Entity {
        uint8_t id, subtype;
        uint16_t terminalType;
        uint8_t source;
    };
    const Entity expected[] = {
        {1, 2, 0x0101, 0}, {2, 6, 0, 1}, {3, 3, 0x0402, 2},
        {4, 2, 0x0402, 0}, {5, 6, 0, 4}, {6, 3, 0x0101, 5},
    };
    for (const Entity& e : expected) {
        // operator[] inserts an empty descriptor for a missing id, so the size assertion is what
        // catches an entity that is absent.
        const Bytes& d = w.entities[e.id];
        ASSERT_GE(d.size(), 7u) << "entity " << int(e.id);
        EXPECT_EQ(d[2], e.subtype) << "entity " << int(e.id);
        if (e.subtype == 2 || e.subtype == 3) {
            EXPECT_EQ(U16(d, 4), e.terminalType) << "entity " << int(e.id);
        }
        if (e.subtype == 3) {
            EXPECT_EQ(d[7], e.source) << "entity " << int(e.id);
        }
        if (e.subtype == 6) {
            EXPECT_EQ(d[4], e.source) << "entity " << int(e.id);
        }
    }
    // Offset 7 of an input terminal is its channel count.
    EXPECT_EQ(w.entities[1][7], 2) << "render input terminal channels";
    EXPECT_EQ(w.entities[4][7], 1) << "headset microphone channels";
    // After the feature unit's first five bytes come the control size (1), one control bitmap each
    // for master, channel 1 and channel 2, then the string index.
    EXPECT_EQ(Bytes(w.entities[2].begin() + 5, w.entities[2].end()),
              (Bytes{1, 0x01, 0x02, 0x02, 0}))
        << "render unit: master mute, volume on channels 1 and 2";
    // The capture unit has one channel, so only a master bitmap and a channel-1 bitmap follow the
    // control size.
    EXPECT_EQ(Bytes(w.entities[5].begin() + 5, w.entities[5].end()), (Bytes{1, 0x43, 0x00, 0}))
        << "capture unit: mute, volume and AGC";

    // Interfaces and endpoints.
    EXPECT_EQ(w.altSettings, (std::vector<std::pair<uint8_t, uint8_t>>{
                                 {0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}}));
    // The order of endpoints follows the descriptor order: status first, then one render endpoint
    // per render alternate setting, then capture.
    ASSERT_EQ(w.endpoints.size(), 4u);
    EXPECT_EQ(w.endpoints[0][2], H::kStatusEndpoint);
    // The low two bits of bmAttributes give the transfer type, and 3 means interrupt.
    EXPECT_EQ(w.endpoints[0][3] & 3, 3) << "interrupt";
    EXPECT_EQ(U16(w.endpoints[0], 4), 2) << "2-byte status messages";
    for (int i : {1, 2}) {
        EXPECT_EQ(w.endpoints[i][2], H::kRenderEndpoint);
        EXPECT_EQ(w.endpoints[i][3], 0x09) << "isochronous adaptive";
    }
    EXPECT_EQ(w.endpoints[3][2], H::kCaptureEndpoint);
    EXPECT_EQ(w.endpoints[3][3], 0x05) << "isochronous asynchronous";

    // Formats: 16-bit stereo, 24-bit stereo, 16-bit mono; each at 44.1 and 48 kHz.
    ASSERT_EQ(w.formats.size(), 3u);
    // Each row gives channels, bytes per subframe and bits per sample. The fourth byte, 2, is the
    // count of discrete rates, which is why each descriptor is 8 + 2 × 3 = 14 bytes long.
    const uint8_t layout[3][3] = {{2, 2, 16}, {2, 3, 24}, {1, 2, 16}};
    for (int i = 0; i < 3; ++i) {
        const Bytes& f = w.formats[i];
        ASSERT_EQ(f.size(), 14u);
        EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 8),
                  (Bytes{layout[i][0], layout[i][1], layout[i][2], 2}));
        // The two rates as 3-byte little-endian values: 0x00AC44 is 44100 and 0x00BB80 is 48000.
        EXPECT_EQ(Bytes(f.begin() + 8, f.end()), (Bytes{0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00}));
    }

    for (uint8_t index : {H::kChipStringIndex, H::kChipStringIndexAlt}) {
        // GET_DESCRIPTOR (request 6) for a string: the type 3 goes in the high byte of wValue and
        // the index in the low byte, with 0x0409 as the language id.
        Bytes s = In(headset, Request(kStdIn, 6, 0x0300 | index, 0x0409, 104));
        ASSERT_GE(s.size(), 16u);
        std::string chip;
        // A string descriptor has a 2-byte header followed by UTF-16LE text, so the low byte of
        // each of the first seven characters is taken from the even offsets 2 to 14.
        for (size_t i = 2; i < 16; i += 2) {
            chip.push_back(static_cast<char>(s[i]));
        }
        EXPECT_EQ(chip, "OVK930B") << "string " << int(index);
    }
}

// A headset configured by the host, with the render and capture interfaces selected.
class Headset : public testing::Test {
protected:
    // The link is attached before configuring, so any readiness notice the device raises is
    // recorded in link.ready.
    void SetUp() override {
        headset.Attached(&link);
        ASSERT_EQ(headset.SetConfiguration(1), UsbHandshake::Ack);
    }
    void TearDown() override { headset.Detached(); }

    // Sends a control IN transfer and returns only the data stage.
    Bytes Get(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length) {
        return In(headset, Request(requestType, request, value, index, length));
    }
    // The request carries a length of 0 here, and the payload is passed separately to Out.
    UsbHandshake Set(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                     const Bytes& data) {
        return Out(headset, Request(requestType, request, value, index, 0), data);
    }
    // SET_CUR (0x01) of the sampling-frequency selector (1, in the high byte of wValue) addressed
    // to an endpoint, with the rate as three little-endian bytes: 44100 goes as {0x44, 0xAC,
    // 0x00}.
    UsbHandshake SetRate(uint8_t endpoint, uint32_t rate) {
        return Set(kClassEndpointOut, 0x01, 0x0100, endpoint,
                   {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)});
    }
    // Audio-class requests address a unit or terminal by putting its id in the high byte of
    // wIndex, with interface 0 in the low byte: Entity(2) is 0x0200.
    static uint16_t Entity(uint8_t id) { return static_cast<uint16_t>(id << 8); }

    BrandedHeadset headset;
    RecordingLink link;
};

// One audio-class IN request and what the device must do with it. The request codes are 0x81
// GET_CUR, 0x82 GET_MIN, 0x83 GET_MAX and 0x84 GET_RES; the selectors are 1 mute, 2 volume and 7
// AGC.
struct ClassCase {
    const char* name;
    uint8_t request;
    uint8_t unit;
    uint8_t selector;
    uint8_t channel;
    uint16_t length;
    Bytes reply; // empty: the device stalls
};

TEST_F(Headset, FeatureUnitsAnswerWithPerChannelValuesAndRanges) {
    const ClassCase cases[] = {
        //  name                     request unit selector   ch len  reply
        {"render volume 1 min", 0x82, 2, 2, 1, 2, {0x00, 0xD3}}, // -45 dB
        {"render volume 1 max", 0x83, 2, 2, 1, 2, {0x00, 0x00}}, // 0 dB
        {"render volume 1 res", 0x84, 2, 2, 1, 2, {0x80, 0x00}}, // 0.5 dB
        {"render volume 2 cur", 0x81, 2, 2, 2, 2, {0x00, 0xF6}}, // -10 dB
        {"render volume master", 0x81, 2, 2, 0, 2, {}},          // not on the master
        {"render volume channel 3", 0x81, 2, 2, 3, 2, {}},
        {"render mute", 0x81, 2, 1, 0, 1, {0x00}},
        {"render mute min", 0x82, 2, 1, 0, 1, {}}, // switches have no range
        {"render mute channel 1", 0x81, 2, 1, 1, 1, {}},
        {"capture volume min", 0x82, 5, 2, 0, 2, {0x00, 0xF4}}, // -12 dB
        {"capture volume max", 0x83, 5, 2, 0, 2, {0x00, 0x1E}}, // +30 dB
        {"capture AGC", 0x81, 5, 7, 0, 1, {0x00}},
        {"capture AGC channel 1", 0x81, 5, 7, 1, 1, {}},
        {"terminal", 0x81, 3, 1, 0, 1, {}},
        {"unknown entity", 0x81, 9, 1, 0, 1, {}},
    };
    // Each case is built as selector << 8 | channel in wValue, so "render volume 2 cur" sends
    // 0x0202 to entity 0x0200. Volumes come back in 1/256 dB, little-endian: {0x00, 0xD3} is
    // 0xD300, which is -11520, or -45 × 256.
    for (const ClassCase& c : cases) {
        host::UsbReply r = headset.Control(Request(kClassInterfaceIn, c.request,
                                                   uint16_t(c.selector << 8 | c.channel),
                                                   Entity(c.unit), c.length),
                                           {});
        if (c.reply.empty()) {
            EXPECT_EQ(r.handshake, UsbHandshake::Stall) << c.name;
        } else {
            EXPECT_EQ(r.handshake, UsbHandshake::Ack) << c.name;
            EXPECT_EQ(r.data, c.reply) << c.name;
        }
    }
}

TEST_F(Headset, SetCurKeepsEachChannelsValueWithinItsRange) {
    // {0x00, 0xEC} is 0xEC00, that is -5120 or -20 dB, which lies inside the -45 to 0 dB range and
    // is stored as sent.
    EXPECT_EQ(Set(kClassInterfaceOut, 0x01, 0x0201, Entity(2), {0x00, 0xEC}), UsbHandshake::Ack);
    // 0x1000 is +16 dB, above the 0 dB maximum; it is still acknowledged, and the stored value is
    // clamped.
    EXPECT_EQ(Set(kClassInterfaceOut, 0x01, 0x0202, Entity(2), {0x00, 0x10}), UsbHandshake::Ack)
        << "+16 dB";
    EXPECT_EQ(headset.GetControl(2, 2, 1)->current, -20 * 256);
    EXPECT_EQ(headset.GetControl(2, 2, 2)->current, 0) << "clamped to the maximum";
    EXPECT_EQ(Get(kClassInterfaceIn, 0x81, 0x0201, Entity(2), 2), (Bytes{0x00, 0xEC}));
    // 0x8000 lies below the -45 dB minimum, yet unlike the +16 dB value it is not clamped.
    EXPECT_EQ(Set(kClassInterfaceOut, 0x01, 0x0201, Entity(2), {0x00, 0x80}), UsbHandshake::Ack);
    EXPECT_EQ(Get(kClassInterfaceIn, 0x81, 0x0201, Entity(2), 2), (Bytes{0x00, 0x80}))
        << "silence (0x8000) is kept as sent";

    EXPECT_EQ(Set(kClassInterfaceOut, 0x01, 0x0100, Entity(2), {0x01}), UsbHandshake::Ack);
    EXPECT_EQ(headset.GetControl(2, 1, 0)->current, 1);
    EXPECT_EQ(Set(kClassInterfaceOut, 0x01, 0x0700, Entity(5), {0x01}), UsbHandshake::Ack);
    EXPECT_EQ(Get(kClassInterfaceIn, 0x81, 0x0700, Entity(5), 1), Bytes{0x01});
    // A 1-byte payload for a volume selector is refused outright, with nothing clamped or padded.
    EXPECT_EQ(Set(kClassInterfaceOut, 0x01, 0x0200, Entity(5), {0x00}), UsbHandshake::Stall)
        << "a volume needs two bytes";
    // Request 0x02 tries to set a range limit, which the device refuses.
    EXPECT_EQ(Set(kClassInterfaceOut, 0x02, 0x0200, Entity(5), {0x00, 0x00}), UsbHandshake::Stall)
        << "SET_MIN";
}

TEST_F(Headset, EndpointSamplingFrequencyTakesOnlyTheOfferedRates) {
    ASSERT_EQ(headset.SetInterface(H::kRenderInterface, H::kRender16BitAlt), UsbHandshake::Ack);
    EXPECT_EQ(SetRate(H::kRenderEndpoint, 44100), UsbHandshake::Ack);
    EXPECT_EQ(Get(kClassEndpointIn, 0x81, 0x0100, H::kRenderEndpoint, 3), (Bytes{0x44, 0xAC, 0}));
    // A rate outside the offered pair is stalled, and the rate set before it stays in effect.
    EXPECT_EQ(SetRate(H::kRenderEndpoint, 96000), UsbHandshake::Stall);
    EXPECT_EQ(headset.SamplingFrequency(H::kRenderEndpoint), 44100u);
    // The capture rate is accepted here although the capture interface was never selected in this
    // test.
    EXPECT_EQ(SetRate(H::kCaptureEndpoint, 48000), UsbHandshake::Ack);
    EXPECT_EQ(headset.SamplingFrequency(H::kCaptureEndpoint), 48000u);
    // Selector 2 on an endpoint is not the sampling-frequency control, so the same 3-byte SET_CUR
    // is stalled.
    EXPECT_EQ(Set(kClassEndpointOut, 0x01, 0x0200, H::kRenderEndpoint, {0, 0, 0}),
              UsbHandshake::Stall)
        << "pitch control";
    EXPECT_EQ(SetRate(0x05, 48000), UsbHandshake::Stall) << "an endpoint the device lacks";
}

TEST_F(Headset, ChipRegistersAndVendorControlBlockAnswerTheMakersRequests) {
    // Vendor register reads use request 0x00 with the register address in wValue and return one
    // byte; 0x0E is the value these tests expect this register to start with.
    EXPECT_EQ(Get(kVendorOtherIn, 0x00, H::kRegisterA, 0, 1), Bytes{0x0E});
    EXPECT_EQ(Get(kVendorOtherIn, 0x00, H::kRegisterB, 0, 1), Bytes{0x00});
    // SetRegister changes the device side directly, and a read afterwards returns the new value.
    headset.SetRegister(H::kRegisterA, 0x0A);
    EXPECT_EQ(Get(kVendorOtherIn, 0x00, H::kRegisterA, 0, 1), Bytes{0x0A});
    EXPECT_EQ(Handshake(headset, Request(kVendorOtherIn, 0x00, 0x0051, 0, 1)), UsbHandshake::Stall);

    // GET_MEM: the length at offset 16, then the block with the 2-byte bitmaps.
    EXPECT_EQ(Get(kClassInterfaceIn, 0x85, 0x0010, Entity(2), 2), (Bytes{25, 0}));
    Bytes block = Get(kClassInterfaceIn, 0x85, 0x0000, Entity(2), 25);
    ASSERT_EQ(block.size(), 25u);
    // Offset 18 gives the width of each bitmap, and three 2-byte bitmaps for master, channel 1 and
    // channel 2 follow at offsets 19, 21 and 23.
    EXPECT_EQ(block[18], 2) << "bitmap width";
    EXPECT_EQ(U16(block, 19), 0x0C00) << "master: vendor controls 0x8B and 0x8C";
    EXPECT_EQ(U16(block, 21), 0);
    EXPECT_EQ(U16(block, 23), 0);
    EXPECT_EQ(Handshake(headset, Request(kClassInterfaceIn, 0x85, 0x0010, Entity(5), 2)),
              UsbHandshake::Stall)
        << "the capture unit has no block";

    // The vendor controls: one byte on channel 0.
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x8B00, Entity(2), 1), Bytes{0});
    EXPECT_EQ(Set(kVendorInterfaceOut, 0x01, 0x8C00, Entity(2), {1}), UsbHandshake::Ack);
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x8C00, Entity(2), 1), Bytes{1});
    EXPECT_EQ(headset.GetControl(2, 0x8C, 0)->current, 1);
    EXPECT_EQ(Handshake(headset, Request(kVendorInterfaceIn, 0x81, 0x8B01, Entity(2), 1)),
              UsbHandshake::Stall)
        << "vendor control on channel 1";
}

TEST_F(Headset, JacksFollowTheSelectedOutputType) {
    const uint16_t ot = Entity(H::kHeadsetOutputTerminal);
    // The driver reads the count first (9 bytes), then the whole list.
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x02FF, ot, 9),
              (Bytes{1, 0x03, 0, 0, 0, 0, 0x10, 0x01, 0x02}))
        << "one stereo jack, black, presence detected, 3.5 mm, front";
    // Asking for 6 bytes with 0x0200 returns the leading fields of the same jack, without the
    // colour, connection and location bytes that follow.
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x0200, ot, 6), (Bytes{1, 0x03, 0, 0, 0, 0}));

    // The output-type list starts with a 2-byte count; the 14-byte read is that count followed by
    // two 6-byte entries, and the first entry begins with the current type {0x02, 0x04}.
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x86, 0x0800, ot, 2), (Bytes{2, 0}));
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x86, 0x0800, ot, 14),
              (Bytes{2, 0, 0x02, 0x04, 0, 0, 0, 0, 0x02, 0x03, 0, 0, 0, 0}));
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x0800, ot, 2), (Bytes{0x02, 0x04}));

    // Choosing the second entry's type also changes the colour byte the jack reports, from 0x10 to
    // 0x40.
    EXPECT_EQ(Set(kVendorInterfaceOut, 0x81, 0x0800, ot, {0x02, 0x03}), UsbHandshake::Ack);
    EXPECT_EQ(headset.CurrentOutputType(H::kHeadsetOutputTerminal), H::kTypeHeadphones);
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x02FF, ot, 9)[6], 0x40) << "the green jack";
    EXPECT_EQ(Set(kVendorInterfaceOut, 0x81, 0x0800, ot, {0x01, 0x03}), UsbHandshake::Stall)
        << "a type the list does not have";
    EXPECT_EQ(headset.CurrentOutputType(H::kHeadsetOutputTerminal), H::kTypeHeadphones);

    const uint16_t it = Entity(H::kHeadsetInputTerminal);
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x02FF, it, 9),
              (Bytes{1, 0x04, 0, 0, 0, 0, 0x90, 0x01, 0x02}));
    EXPECT_EQ(Handshake(headset, Request(kVendorInterfaceIn, 0x86, 0x0800, it, 2)),
              UsbHandshake::Stall)
        << "the microphone has no output types";
    EXPECT_EQ(Handshake(headset, Request(kVendorInterfaceIn, 0x81, 0x02FF, Entity(1), 9)),
              UsbHandshake::Stall)
        << "a streaming terminal has no jacks";
}

TEST_F(Headset, JackChangesRaiseStatusInterrupts) {
    const uint16_t ot = Entity(H::kHeadsetOutputTerminal);
    // An unplug changes the jack's state byte to 0, as the next read shows, and tells the link
    // once that the status endpoint has data.
    ASSERT_TRUE(headset.SetJackPlugged(H::kHeadsetOutputTerminal, false));
    EXPECT_EQ(link.ready, std::vector<uint8_t>{H::kStatusEndpoint}) << "the bus was not told";
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x0200, ot, 6), (Bytes{1, 0, 0, 0, 0, 0}));
    host::UsbReply status = headset.InterruptIn(H::kStatusEndpoint, 2);
    ASSERT_EQ(status.handshake, UsbHandshake::Ack);
    // A status message is a pending flag (0x80) followed by the id of the entity that changed.
    EXPECT_EQ(status.data, (Bytes{0x80, H::kHeadsetOutputTerminal}));

    // Three device-side changes queue three messages in order: the replug and the output-type
    // change both name terminal 3, then the volume change names unit 2. Once they are read, an
    // empty queue answers Nak.
    headset.SetJackPlugged(H::kHeadsetOutputTerminal, true);
    headset.ChangeOutputTypeOnDevice(H::kHeadsetOutputTerminal, H::kTypeHeadphones);
    headset.ChangeControlOnDevice(H::kRenderFeatureUnit, 2, 1, -30 * 256);
    EXPECT_EQ(headset.InterruptIn(H::kStatusEndpoint, 2).data, (Bytes{0x80, 3}));
    EXPECT_EQ(headset.InterruptIn(H::kStatusEndpoint, 2).data, (Bytes{0x80, 3}));
    EXPECT_EQ(headset.InterruptIn(H::kStatusEndpoint, 2).data, (Bytes{0x80, 2}));
    EXPECT_EQ(headset.InterruptIn(H::kStatusEndpoint, 2).handshake, UsbHandshake::Nak);
    EXPECT_EQ(Get(kVendorInterfaceIn, 0x81, 0x0800, ot, 2), (Bytes{0x02, 0x03}));
    // -30 × 256 = -7680 = 0xE200, sent little-endian as {0x00, 0xE2}.
    EXPECT_EQ(Get(kClassInterfaceIn, 0x81, 0x0201, Entity(2), 2), (Bytes{0x00, 0xE2}));
}

// A saved state put back undoes what the host and the device changed, names the units and
// terminals that differed, and raises no status interrupt of its own.
TEST_F(Headset, RestoringASavedStateUndoesChangesAndNamesWhatDiffered) {
    BrandedHeadset::State saved = headset.SaveState();
    EXPECT_TRUE(headset.RestoreState(saved).empty()) << "nothing changed yet";

    // 6 × 256 is +6 dB on the capture master volume, away from its saved value of 0.
    ASSERT_TRUE(headset.SetControl(H::kCaptureFeatureUnit, 2, 0, 6 * 256));
    ASSERT_TRUE(headset.ChangeOutputTypeOnDevice(H::kHeadsetOutputTerminal, H::kTypeHeadphones));
    ASSERT_TRUE(headset.UnplugJack(H::kHeadsetOutputTerminal, 0x3));
    headset.SetRegister(H::kRegisterA, 0x5A);
    while (headset.InterruptIn(H::kStatusEndpoint, 2).handshake == UsbHandshake::Ack) {
    }

    // Only units and terminals are named: the register also changed and was put back, but it is
    // not in the list.
    EXPECT_EQ(headset.RestoreState(saved),
              (std::vector<uint8_t>{H::kHeadsetOutputTerminal, H::kCaptureFeatureUnit}));
    EXPECT_EQ(headset.InterruptIn(H::kStatusEndpoint, 2).handshake, UsbHandshake::Nak);
    EXPECT_EQ(headset.GetControl(H::kCaptureFeatureUnit, 2, 0)->current, 0);
    EXPECT_EQ(headset.CurrentOutputType(H::kHeadsetOutputTerminal), H::kTypeHeadset);
    EXPECT_NE(headset.JackStateMask(H::kHeadsetOutputTerminal) & 0x3, 0u);
    EXPECT_EQ(headset.Register(H::kRegisterA), saved.registers.at(H::kRegisterA));
}

// Packets as a correct full-speed driver sends them: nine of 44 frames and one of 45
// every 10 ms at 44.1 kHz, from a remainder that starts at 0.
std::vector<uint32_t> Cadence(uint32_t rate, size_t packets) {
    // Each 1 ms packet carries rate / 1000 frames, plus one more whenever the remainder built from
    // rate % 1000 reaches 1000. At 44100 the remainder grows by 100 each packet, so every tenth
    // packet has 45 frames and a second sums to exactly 44100; at 48000 every packet has 48.
    std::vector<uint32_t> frames;
    uint32_t remainder = 0;
    for (size_t i = 0; i < packets; ++i) {
        remainder += rate % 1000;
        frames.push_back(rate / 1000 + remainder / 1000);
        remainder %= 1000;
    }
    return frames;
}

struct SinkCase {
    const char* name;
    uint8_t alt;
    uint32_t rate;
    // The byte sizes of packets sent after one second of correct ones; each case must produce
    // exactly the number of errors given.
    std::vector<uint32_t> packetBytes; // after one good second
    int errors;
};

TEST_F(Headset, SinkChecksEachPacketAgainstTheFormatAndRate) {
    const SinkCase cases[] = {
        //  name                      alt rate   extra packets (bytes)   errors
        {"44.1 kHz cadence", 1, 44100, {}, 0},
        {"48 kHz", 1, 48000, {}, 0},
        {"24-bit 48 kHz", 2, 48000, {}, 0},
        {"one frame too many", 1, 48000, {49 * 4}, 1},
        {"one frame too few", 1, 44100, {43 * 4}, 1},
        {"half a frame", 1, 48000, {48 * 4 + 2}, 1},
        {"44.1 kHz packets at 48 kHz", 1, 48000, {44 * 4}, 1},
        {"empty packet", 2, 44100, {0}, 1},
    };
    for (const SinkCase& c : cases) {
        // Resets the received data between cases, so that errors, bytes and runs count from this
        // case alone.
        headset.ClearStreams();
        ASSERT_EQ(headset.SetInterface(H::kRenderInterface, c.alt), UsbHandshake::Ack);
        ASSERT_EQ(SetRate(H::kRenderEndpoint, c.rate), UsbHandshake::Ack);
        // Alternate 1 is 16-bit stereo (4 bytes a frame) and alternate 2 is 24-bit stereo (6 bytes
        // a frame).
        uint32_t block = c.alt == 1 ? 4 : 6;
        // Frame numbers rise by one per packet through the good second and the extra packets, so
        // each case is a single run.
        uint32_t frame = 1000;
        uint64_t bytes = 0;
        for (uint32_t frames : Cadence(c.rate, 1000)) {
            Bytes packet(frames * block, 0x11);
            bytes += packet.size();
            ASSERT_EQ(headset.IsoOut(H::kRenderEndpoint, {frame++, 0}, packet), UsbHandshake::Ack);
        }
        // The extra packets are counted into the expected bytes even when they are wrong, because
        // the sink keeps every byte it receives.
        for (uint32_t size : c.packetBytes) {
            headset.IsoOut(H::kRenderEndpoint, {frame++, 0}, Bytes(size, 0x22));
            bytes += size;
        }
        sim::IsoSink sink = headset.Sink(H::kRenderEndpoint);
        EXPECT_EQ(sink.Errors(), c.errors)
            << c.name << (sink.ErrorMessages().empty() ? "" : ": " + sink.ErrorMessages()[0]);
        // Received takes an alternate setting, so it returns what arrived under this case's
        // alternate.
        EXPECT_EQ(sink.Received(c.alt).size(), bytes) << c.name;
        EXPECT_EQ(sink.Runs(), 1) << c.name;
    }
}

TEST_F(Headset, SinkSeesAStreamThatRunsFastOverTime) {
    ASSERT_EQ(headset.SetInterface(H::kRenderInterface, H::kRender16BitAlt), UsbHandshake::Ack);
    ASSERT_EQ(SetRate(H::kRenderEndpoint, 44100), UsbHandshake::Ack);
    // Every packet 45 frames: each is a legal size, but the stream gains 0.9 frames a
    // packet.
    for (uint32_t frame = 0; frame < 20; ++frame) {
        // After 20 packets the stream is 18 frames ahead of 44.1 kHz, which the sink must report
        // as drift even though each packet size is legal.
        headset.IsoOut(H::kRenderEndpoint, {frame, 0}, Bytes(45 * 4));
    }
    sim::IsoSink sink = headset.Sink(H::kRenderEndpoint);
    ASSERT_GE(sink.Errors(), 1);
    EXPECT_NE(sink.ErrorMessages()[0].find("drifted"), std::string::npos)
        << sink.ErrorMessages()[0];

    // A gap (the host stopped and started again) starts a new run, which is no error.
    uint32_t frame = 3000;
    for (uint32_t frames : Cadence(44100, 20)) {
        headset.IsoOut(H::kRenderEndpoint, {frame++, 0}, Bytes(frames * 4));
    }
    sim::IsoSink after = headset.Sink(H::kRenderEndpoint);
    EXPECT_EQ(after.Errors(), sink.Errors());
    EXPECT_EQ(after.Runs(), sink.Runs() + 1);
}

TEST_F(Headset, LongStreamsKeepNoHistoryWhenTappedOrToldNotTo) {
    ASSERT_EQ(headset.SetInterface(H::kRenderInterface, H::kRender16BitAlt), UsbHandshake::Ack);
    ASSERT_EQ(SetRate(H::kRenderEndpoint, 48000), UsbHandshake::Ack);
    Bytes tapped;
    std::vector<uint8_t> alternates;
    // The tap is called once per packet with the alternate setting and the packet's bytes.
    headset.TapSink(H::kRenderEndpoint, [&](uint8_t alt, std::span<const uint8_t> bytes) {
        tapped.insert(tapped.end(), bytes.begin(), bytes.end());
        alternates.push_back(alt);
    });
    headset.ClearStreams(); // forgets what arrived, not where it goes
    Bytes sent;
    for (uint32_t frame = 0; frame < 10; ++frame) {
        // Each packet is filled with its own value, so a reordered or dropped packet would show up
        // in the comparison with the bytes sent.
        Bytes packet(48 * 4, uint8_t(frame + 1));
        sent.insert(sent.end(), packet.begin(), packet.end());
        headset.IsoOut(H::kRenderEndpoint, {frame, 0}, packet);
    }
    sim::IsoSink sink = headset.Sink(H::kRenderEndpoint);
    EXPECT_EQ(tapped, sent) << "the tap takes every byte in order";
    EXPECT_EQ(alternates, std::vector<uint8_t>(10, H::kRender16BitAlt));
    EXPECT_TRUE(sink.Received(H::kRender16BitAlt).empty());
    EXPECT_TRUE(sink.PacketFrames().empty()) << "a tapped sink keeps nothing per packet";
    // 10 packets of 48 frames each.
    EXPECT_EQ(sink.Frames(), 480u) << "the sink still counts and checks";
    EXPECT_EQ(sink.Errors(), 0);

    ASSERT_EQ(headset.SetInterface(H::kCaptureInterface, H::kCaptureAlt), UsbHandshake::Ack);
    ASSERT_EQ(SetRate(H::kCaptureEndpoint, 48000), UsbHandshake::Ack);
    // With history off, the source still counts frames but keeps neither the bytes it sent nor
    // per-packet frame counts.
    headset.KeepSourceHistory(H::kCaptureEndpoint, false);
    headset.PlaySine(H::kCaptureEndpoint, 1000, -6);
    for (uint32_t frame = 0; frame < 10; ++frame) {
        // 98 bytes is the room the host offers; a 48 kHz mono 16-bit packet fills 96 of them.
        EXPECT_EQ(headset.IsoIn(H::kCaptureEndpoint, {frame, 0}, 98).data.size(), 96u);
    }
    sim::IsoSource source = headset.Source(H::kCaptureEndpoint);
    EXPECT_EQ(source.FramesSent(), 480u);
    EXPECT_TRUE(source.Sent().empty());
    EXPECT_TRUE(source.PacketFrames().empty());
}

TEST_F(Headset, SourcePlaysExactly44100FramesASecondIn44And45FramePackets) {
    ASSERT_EQ(headset.SetInterface(H::kCaptureInterface, H::kCaptureAlt), UsbHandshake::Ack);
    ASSERT_EQ(SetRate(H::kCaptureEndpoint, 44100), UsbHandshake::Ack);
    headset.PlaySine(H::kCaptureEndpoint, 1000, -6);
    uint64_t bytes = 0;
    for (uint32_t frame = 0; frame < 1000; ++frame) {
        // 98 bytes leaves room for a 45-frame packet of 90 bytes.
        host::UsbReply r = headset.IsoIn(H::kCaptureEndpoint, {frame, 0}, 98);
        ASSERT_EQ(r.handshake, UsbHandshake::Ack);
        bytes += r.data.size();
    }
    sim::IsoSource source = headset.Source(H::kCaptureEndpoint);
    EXPECT_EQ(source.FramesSent(), 44100u);
    EXPECT_EQ(bytes, 44100u * 2);
    const std::vector<uint16_t>& frames = source.PacketFrames();
    ASSERT_EQ(frames.size(), 1000u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The same pattern Cadence gives: 45 frames on each tenth packet and 44 on the others.
        ASSERT_EQ(frames[i], i % 10 == 9 ? 45 : 44) << "packet " << i;
    }

    // The signal: a 1 kHz sine at -6 dBFS, 2000 zero crossings a second.
    const Bytes& sent = source.Sent();
    int crossings = 0, peak = 0;
    int16_t previous = 0;
    // A crossing is counted each time the sign changes between consecutive samples; previous
    // starts at 0, so a first sample that is negative counts as one. A 1 kHz tone crosses twice
    // per cycle.
    for (size_t i = 0; i + 1 < sent.size(); i += 2) {
        int16_t s = static_cast<int16_t>(sent[i] | (sent[i + 1] << 8));
        crossings += (previous < 0) != (s < 0);
        peak = std::max(peak, std::abs(int(s)));
        previous = s;
    }
    EXPECT_NEAR(crossings, 2000, 2);
    // -6 dBFS is 10^(-6/20), which is about 0.501 of full scale.
    EXPECT_NEAR(peak, 32767 * 0.501, 100);
}

TEST_F(Headset, SourcePlaysAWavFilesSamplesInOrder) {
    ASSERT_EQ(headset.SetInterface(H::kCaptureInterface, H::kCaptureAlt), UsbHandshake::Ack);
    ASSERT_EQ(SetRate(H::kCaptureEndpoint, 48000), UsbHandshake::Ack);
    Bytes pcm;
    // A ramp from -15000 rising by 300, so every sample differs and its place in the output can be
    // checked.
    for (int i = 0; i < 100; ++i) {
        int16_t s = static_cast<int16_t>(i * 300 - 15000);
        pcm.push_back(static_cast<uint8_t>(s));
        pcm.push_back(static_cast<uint8_t>(s >> 8));
    }
    auto wav = sim::WavFile::Parse(sim::MakeWav(pcm, 1, 48000, 2, 16));
    ASSERT_TRUE(wav);
    headset.PlayWav(H::kCaptureEndpoint, *wav, false);
    Bytes got;
    // Three packets of 48 frames are 288 bytes; the file fills the first 200, and the remaining 88
    // must be zeros.
    for (uint32_t frame = 0; frame < 3; ++frame) {
        Bytes p = headset.IsoIn(H::kCaptureEndpoint, {frame, 0}, 98).data;
        EXPECT_EQ(p.size(), 96u) << "48 frames of 16-bit mono";
        got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 200), pcm);
    EXPECT_EQ(Bytes(got.begin() + 200, got.end()), Bytes(88, 0)) << "silence after the file";
}

// A failed IN packet (a CRC error, a stall) loses the frames it carried, as a real
// device's does: the signal goes on past them, so the host misses exactly those frames,
// and the source counts them among what it sent and as lost, one break a failed run.
TEST_F(Headset, FailedCapturePacketsLoseTheirFramesAndTheSignalGoesOn) {
    ASSERT_EQ(headset.SetInterface(H::kCaptureInterface, H::kCaptureAlt), UsbHandshake::Ack);
    ASSERT_EQ(SetRate(H::kCaptureEndpoint, 48000), UsbHandshake::Ack);
    // 480 frames at 48 per packet are exactly the ten packets read below.
    Bytes pcm; // 480 frames, each its own value
    for (int i = 0; i < 480; ++i) {
        int16_t s = static_cast<int16_t>(i * 60 - 15000);
        pcm.push_back(static_cast<uint8_t>(s));
        pcm.push_back(static_cast<uint8_t>(s >> 8));
    }
    auto wav = sim::WavFile::Parse(sim::MakeWav(pcm, 1, 48000, 2, 16));
    ASSERT_TRUE(wav);
    headset.PlayWav(H::kCaptureEndpoint, *wav, false);
    Bytes tapped;
    headset.TapSource(H::kCaptureEndpoint, [&](std::span<const uint8_t> bytes) {
        tapped.insert(tapped.end(), bytes.begin(), bytes.end());
    });
    // Packets 2 and 3 fail with CRC errors, the packets of frames 6 to 8 stall.
    headset.FailFrames(H::kCaptureEndpoint, 6, 3, UsbHandshake::Stall);
    Bytes got;
    Bytes expected;
    for (uint32_t frame = 0; frame < 10; ++frame) {
        if (frame == 2) {
            headset.FailPackets(H::kCaptureEndpoint, 2, UsbHandshake::CrcError);
        }
        host::UsbReply r = headset.IsoIn(H::kCaptureEndpoint, {frame, 0}, 98);
        // Five packets are lost, in two separate runs: frames 2 to 3 and frames 6 to 8.
        bool lost = frame == 2 || frame == 3 || (frame >= 6 && frame <= 8);
        UsbHandshake how = frame < 6 ? UsbHandshake::CrcError : UsbHandshake::Stall;
        EXPECT_EQ(r.handshake, lost ? how : UsbHandshake::Ack) << "frame " << frame;
        EXPECT_TRUE(!lost || r.data.empty()) << "a failed packet reaches the host empty";
        got.insert(got.end(), r.data.begin(), r.data.end());
        if (!lost) {
            // The expected bytes come from offset frame × 96 rather than from the count of bytes
            // received so far, because the lost packets' frames are skipped and later packets keep
            // their own place in the file.
            auto packet = pcm.begin() + std::ptrdiff_t(frame * 96);
            expected.insert(expected.end(), packet, packet + 96);
        }
    }
    EXPECT_EQ(got, expected) << "the host has every frame but the lost packets', in place";
    EXPECT_EQ(tapped, pcm) << "the tap sees what the device sent, lost packets too";
    sim::IsoSource source = headset.Source(H::kCaptureEndpoint);
    EXPECT_EQ(source.FramesSent(), 480u);
    EXPECT_EQ(source.Packets(), 10u);
    EXPECT_EQ(source.LostPackets(), 5u);
    // 5 lost packets × 48 frames each.
    EXPECT_EQ(source.LostFrames(), 240u);
    EXPECT_EQ(source.Breaks(), 2u) << "two runs of failed packets";
    EXPECT_EQ(headset.FailedPackets(H::kCaptureEndpoint), 5u);

    // ClearStreams resets the loss and break counters as well; the source is fetched again because
    // the earlier copy still holds the old counts.
    headset.ClearStreams();
    source = headset.Source(H::kCaptureEndpoint);
    EXPECT_EQ(source.LostPackets(), 0u);
    EXPECT_EQ(source.LostFrames(), 0u);
    EXPECT_EQ(source.Breaks(), 0u);
}

} // namespace
