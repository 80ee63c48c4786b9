// Writes the seed corpora of the whole-driver fuzz targets into a fixtures folder
// (`make_fuzz_seeds <repository>/tests/fixtures`): start/ and stream_parser/ from the
// simulated headset's and the real devices' descriptors (the dumps in
// tests/fixtures/usb/), generic_start/ and uac2_stream_parser/ from the family devices'
// and the real UAC2 devices' descriptors, replies/, uac2_replies/, chip2914_replies/,
// status/, ks_properties/, ks_pins/, uac2_streams/ and chip4871_effects/ from small
// scripts in each target's input format (see the header of each target's source), and
// descriptor_loader/ from the dumps themselves.
// Deterministic: the same files every run, which scripts/test-all checks against the
// repository's copies. Host code.
#include "sim/BrandedHeadset.h"
#include "sim/Chip2914Device.h"
#include "sim/DescriptorLoader.h"
#include "sim/Uac2Device.h"

#include <ksmedia.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

bool Write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", (folder / name).c_str());
        return false;
    }
    return true;
}

Bytes Repeat(const Bytes& step, int times) {
    Bytes bytes;
    for (int i = 0; i < times; ++i) {
        bytes.insert(bytes.end(), step.begin(), step.end());
    }
    return bytes;
}

void Append(Bytes& bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

Bytes Le16(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
Bytes Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// fuzz_start: a flags byte (bit 0 high speed, bit 1 the configuration shrinks between
// reads) and the configuration. fuzz_stream_parser: the configuration alone.
bool ConfigurationSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "start";
    fs::path parser = fixtures / "stream_parser";
    Bytes headset = sim::BrandedHeadset::MakeDescriptors().configurations.at(0);
    Bytes plain{0};
    Append(plain, headset);
    Bytes shrinking{2};
    Append(shrinking, headset);
    bool ok = Write(folder, "headset.bin", plain) &&
              Write(folder, "headset-shrinking.bin", shrinking) &&
              Write(parser, "headset.bin", headset);
    for (const char* dump : {"webcam-mic-uac1.hex", "gamepad-headset-4ch-highspeed.lsusb.txt",
                             "malformed-feature-unit-control-size-0.hex"}) {
        sim::LoadResult loaded = sim::LoadDescriptorFile(sim::UsbFixturePath(dump));
        if (!loaded || loaded.set->configurations.empty()) {
            std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", dump, loaded.Describe().c_str());
            return false;
        }
        Bytes seed{uint8_t(loaded.set->GuessSpeed() == sim::UsbSpeed::High ? 1 : 0)};
        Append(seed, loaded.set->configurations[0]);
        std::string name = dump;
        name = name.substr(0, name.find('.')) + ".bin";
        ok = ok && Write(folder, name, seed) && Write(parser, name, loaded.set->configurations[0]);
    }
    return ok;
}

// fuzz_replies: one step per class or vendor request (0 the headset's answer, 1 stall,
// 2 no handshake, 3 cut to n bytes, 4 n bytes of the input, 5 one byte changed).
bool ReplySeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "replies";
    Bytes changed;
    for (int i = 0; i < 64; ++i) {
        Append(changed, {5, uint8_t(i % 7), uint8_t(0xFF - i)});
    }
    Bytes stopsResponding = Repeat({0}, 12);
    Append(stopsResponding, Repeat({2}, 64));
    return Write(folder, "headset-as-is.bin", {0}) &&
           Write(folder, "every-request-stalls.bin", Repeat({1}, 128)) &&
           Write(folder, "replies-cut-to-one-byte.bin", Repeat({3, 1}, 128)) &&
           Write(folder, "replies-of-zeros.bin", Repeat({4, 8, 0, 0, 0, 0, 0, 0, 0, 0}, 64)) &&
           Write(folder, "replies-with-a-byte-changed.bin", changed) &&
           Write(folder, "device-stops-responding.bin", stopsResponding);
}

// fuzz_generic_start: a flags byte (bit 0 high speed, bit 1 the chip-2914 device) and the
// configuration: the simulated UAC2 device at both speeds, the chip-2914 device, and the
// real UAC2 devices' dumps. fuzz_uac2_stream_parser: the UAC2 configurations alone, and
// the simulated device's with the maker's vendor-defined format and with a bulk endpoint
// on its audio-control interface.
bool GenericConfigurationSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "generic_start";
    fs::path parser = fixtures / "uac2_stream_parser";
    bool ok = true;
    for (sim::UsbSpeed speed : {sim::UsbSpeed::Full, sim::UsbSpeed::High}) {
        bool high = speed == sim::UsbSpeed::High;
        Bytes configuration = sim::Uac2Device::MakeDescriptors(speed, false).configurations.at(0);
        Bytes seed{uint8_t(high ? 1 : 0)};
        Append(seed, configuration);
        std::string name = high ? "uac2-highspeed.bin" : "uac2-fullspeed.bin";
        ok = ok && Write(folder, name, seed) && Write(parser, name, configuration);
    }
    sim::Uac2Device::Options vendor;
    vendor.vendorFormat = true;
    sim::Uac2Device::Options bulk;
    bulk.bulkEndpoint = true;
    ok =
        ok &&
        Write(parser, "uac2-vendor-format.bin",
              sim::Uac2Device::MakeDescriptors(sim::UsbSpeed::High, vendor).configurations.at(0)) &&
        Write(parser, "uac2-bulk-endpoint.bin",
              sim::Uac2Device::MakeDescriptors(sim::UsbSpeed::High, bulk).configurations.at(0));
    Bytes chip{2};
    Append(chip, sim::Chip2914Device::MakeDescriptors().configurations.at(0));
    ok = ok && Write(folder, "chip2914.bin", chip);
    for (const char* dump : {"uac2-dac-clock-selector-rawdata-highspeed.lsusb.txt",
                             "uac2-dacamp-mic-feedback-highspeed.lsusb.txt",
                             "uac2-guitar-fx-clock-selector-dangling-mic.lsusb.txt"}) {
        sim::LoadResult loaded = sim::LoadDescriptorFile(sim::UsbFixturePath(dump));
        if (!loaded || loaded.set->configurations.empty()) {
            std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", dump, loaded.Describe().c_str());
            return false;
        }
        Bytes seed{uint8_t(loaded.set->GuessSpeed() == sim::UsbSpeed::High ? 1 : 0)};
        Append(seed, loaded.set->configurations[0]);
        std::string name = dump;
        name = name.substr(0, name.find('.')) + ".bin";
        ok = ok && Write(folder, name, seed) && Write(parser, name, loaded.set->configurations[0]);
    }
    return ok;
}

// fuzz_uac2_replies and fuzz_chip2914_replies: the steps of fuzz_replies.
bool DeviceReplySeeds(const fs::path& fixtures) {
    Bytes changed;
    for (int i = 0; i < 64; ++i) {
        Append(changed, {5, uint8_t(i % 7), uint8_t(0xFF - i)});
    }
    bool ok = true;
    for (const char* name : {"uac2_replies", "chip2914_replies"}) {
        fs::path folder = fixtures / name;
        ok = ok && Write(folder, "as-is.bin", {0}) &&
             Write(folder, "every-request-stalls.bin", Repeat({1}, 128)) &&
             Write(folder, "replies-cut-to-one-byte.bin", Repeat({3, 1}, 128)) &&
             Write(folder, "replies-of-zeros.bin",
                   Repeat({4, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64)) &&
             Write(folder, "replies-with-a-byte-changed.bin", changed);
    }
    return ok;
}

// fuzz_status: one step per device event (see StatusFuzzer.cpp); the waits are the
// longest the target takes, a poll of the status endpoint.
bool StatusSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "status";
    const uint8_t wait = 7;
    Bytes jacks = {2, 0, 0, wait, 8, 2, 0, 1, wait, 8, 5, 0, 0,    0x01,
                   0, 0, 0, wait, 8, 5, 0, 1, 0x01, 0, 0, 0, wait, 8};
    Bytes types = {3, 1, wait, 8, 3, 0, wait, 8, 3, 2, 0x01, 0x03, wait, 8};
    Bytes controls = {4, sim::BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1};
    Append(controls, Le16(0xF000));
    Append(controls,
           {4, sim::BrandedHeadset::kRenderFeatureUnit, sim::uac1::kMute, 0, 1, 0, wait, 8});
    Bytes raw = {
        0,    1, 0x80, wait, 5,    0,    2,    0x80, sim::BrandedHeadset::kHeadsetOutputTerminal,
        wait, 5, 0,    8,    0x80, 0x03, 1,    2,    3,
        4,    5, 6,    1,    0,    1,    0xFF, wait, 8};
    Bytes list = {6, 3};
    Append(list, Le16(sim::BrandedHeadset::kTypeHeadset));
    Append(list, {2});
    Append(list, Le32(0x3));
    Append(list, {1});
    Append(list, Le32(0xFFFFFFFF));
    Append(list, {0xFF});
    Append(list, Le16(0));
    Append(list, {0});
    Append(list, Le16(0xFFFF));
    Append(list, {1});
    Append(list, Le32(0));
    Append(list, {0});
    Append(list, {1, sim::BrandedHeadset::kHeadsetOutputTerminal, wait, 8, 3, 0, wait, 8});
    return Write(folder, "jacks-unplugged-and-replugged.bin", jacks) &&
           Write(folder, "output-type-switched.bin", types) &&
           Write(folder, "controls-changed-on-device.bin", controls) &&
           Write(folder, "raw-status-messages.bin", raw) &&
           Write(folder, "output-type-list-replaced.bin", list);
}

// fuzz_ks_properties: one request per record (see KsPropertiesFuzzer.cpp). Receivers:
// 0 GlobalTopo, 1 HeadSetOut00Wave, 2 HeadSetIn00Wave, 3 the open render pin. Set
// indexes: 0 Pin, 1 Topology, 3 Connection, 4 Audio, 5 Jack, 6 PrivateDriver,
// 9 OutputTypeSelect, 12 VendorControl; flags 0 GET, 1 SET, 2 BASICSUPPORT; target
// 0 filter, 1 pin, 2 node.
Bytes Request(uint8_t filter, uint8_t set, uint8_t id, uint8_t flags, uint8_t target,
              uint8_t targetId, const Bytes& instance, uint16_t valueLength, const Bytes& value) {
    Bytes bytes = {filter, set, id, flags, target, targetId, uint8_t(instance.size())};
    Append(bytes, instance);
    Append(bytes, Le16(valueLength));
    Append(bytes, value);
    bytes.push_back(0); // the whole request block
    return bytes;
}

bool KsPropertySeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "ks_properties";
    Bytes described;
    for (uint8_t filter = 0; filter < 3; ++filter) {
        Append(described, Request(filter, 0, KSPROPERTY_PIN_CTYPES, 0, 0, 0, {}, 4, {}));
        Append(described, Request(filter, 0, KSPROPERTY_PIN_DATARANGES, 0, 1, 0, {}, 512, {}));
        Append(described, Request(filter, 1, KSPROPERTY_TOPOLOGY_NODES, 0, 0, 0, {}, 128, {}));
        Append(described,
               Request(filter, 1, KSPROPERTY_TOPOLOGY_CONNECTIONS, 0, 0, 0, {}, 256, {}));
        Append(described, Request(filter, 5, KSPROPERTY_JACK_DESCRIPTION, 0, 1, 1, {}, 128, {}));
    }
    Bytes channel0 = Le32(0);
    Append(channel0, Le32(0));
    Bytes controls;
    for (uint8_t node = 0; node < 4; ++node) {
        Append(controls, Request(0, 4, KSPROPERTY_AUDIO_VOLUMELEVEL, 0, 2, node, channel0, 4, {}));
        Append(controls, Request(0, 4, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, 2, node, channel0, 4,
                                 Le32(0xFFF00000)));
        Append(controls,
               Request(0, 4, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, 2, node, channel0, 256, {}));
        Append(controls, Request(0, 4, KSPROPERTY_AUDIO_MUTE, 1, 2, node, channel0, 4, Le32(1)));
    }
    Bytes privateSets;
    for (uint8_t id = 0; id < 8; ++id) {
        Append(privateSets, Request(0, 6, id, 0, 0, 0, {}, 64, {}));
        Append(privateSets, Request(0, 9, id, 0, 1, 1, {}, 64, {}));
        Append(privateSets, Request(0, 12, id, 0, 2, 0, channel0, 16, {}));
    }
    // The open render pin is the receiver after the three filters.
    Bytes pin;
    Append(pin, Request(3, 3, KSPROPERTY_CONNECTION_STATE, 0, 0, 0, {}, 4, {}));
    Append(pin, Request(3, 3, KSPROPERTY_CONNECTION_DATAFORMAT, 0, 0, 0, {}, 128, {}));
    Append(pin, Request(3, 3, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, 0, 0, 0, {}, 64, {}));
    Append(pin, Request(3, 3, KSPROPERTY_CONNECTION_STATE, 1, 0, 0, {}, 4, Le32(KSSTATE_PAUSE)));
    Append(pin, Request(3, 4, KSPROPERTY_AUDIO_POSITION, 0, 0, 0, {}, 16, {}));
    Append(pin, Request(3, 3, KSPROPERTY_CONNECTION_STATE, 1, 0, 0, {}, 4, Le32(KSSTATE_STOP)));
    return Write(folder, "pins-and-topology.bin", described) &&
           Write(folder, "render-pin.bin", pin) && Write(folder, "volume-and-mute.bin", controls) &&
           Write(folder, "private-sets.bin", privateSets);
}

// fuzz_ks_pins: one pin request per record (see KsPinsFuzzer.cpp). Filters: 0 GlobalTopo,
// 1 HeadSetOut00Wave, 2 HeadSetIn00Wave; connection 3 the standard interface and medium;
// format 0 extensible; attributes 0 none, 3 a RAW mode list, 5 a header from the input;
// action 3 run for a moment.
Bytes PinRequest(uint8_t filter, uint32_t pin, uint8_t format, uint16_t rate, uint8_t attributes,
                 const Bytes& attributeBytes, uint8_t action) {
    Bytes bytes = {filter, uint8_t(pin < 0xFF ? pin : 0xFF)};
    if (pin >= 0xFF) {
        Append(bytes, Le32(pin));
    }
    Append(bytes, {3, format, 2});
    bytes.push_back(uint8_t(rate == 48000 ? 0 : 1));
    bytes.push_back(16);
    bytes.push_back(attributes);
    Append(bytes, attributeBytes);
    Append(bytes, {0, action});
    return bytes;
}

bool KsPinSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "ks_pins";
    Bytes streams;
    for (uint8_t filter = 1; filter <= 2; ++filter) {
        for (uint16_t rate : {48000, 44100}) {
            Append(streams, PinRequest(filter, 0, 0, rate, 0, {}, 3));
        }
    }
    Bytes modes = PinRequest(1, 0, 0, 48000, 3, {}, 3);
    Append(modes, PinRequest(2, 0, 0, 48000, 3, {}, 1));
    // The list's header alone, claiming one 40-byte attribute, and the same with the
    // attribute cut after its KSATTRIBUTE.
    Bytes lists = PinRequest(1, 0, 0, 48000, 5, {48, 0, 1, 0}, 0);
    Bytes attribute(24, 0);
    attribute[0] = 40;
    Bytes cutAttribute = {48, 0, 1, uint8_t(attribute.size())};
    Append(cutAttribute, attribute);
    Append(lists, PinRequest(1, 0, 0, 48000, 5, cutAttribute, 0));
    Bytes wrongPins = PinRequest(0, 0, 0, 48000, 0, {}, 0);
    Append(wrongPins, PinRequest(1, 1, 0, 48000, 0, {}, 0));
    Append(wrongPins, PinRequest(1, 0x7FFFFFFF, 0, 48000, 0, {}, 0));
    return Write(folder, "render-and-capture-streams.bin", streams) &&
           Write(folder, "raw-mode-lists.bin", modes) &&
           Write(folder, "attribute-lists-past-the-request.bin", lists) &&
           Write(folder, "pins-that-take-no-stream.bin", wrongPins);
}

// fuzz_uac2_streams: packet steps (an endpoint and handshake byte, a length byte, the
// bytes): the device's own feedback values, short, empty and failed ones, values at the
// edge of and past the window, and capture packets short, long, silent and failed.
bool Uac2StreamSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "uac2_streams";
    auto feedback = [](uint32_t hz) {
        Bytes step{0, 4};
        Append(step, Le32(uint32_t((uint64_t(hz) * 65536 + 7999) / 8000)));
        return step;
    };
    Bytes window;
    for (uint32_t hz : {48024u, 49000u, 49001u, 46999u, 47000u, 0u}) {
        Append(window, Repeat(feedback(hz), 4));
    }
    Bytes capture;
    for (uint8_t length : {36, 42, 30, 1, 0, 255}) {
        Append(capture, {1, length});
        Append(capture, Bytes(length, uint8_t(0x40 + length)));
    }
    return Write(folder, "feedback-as-the-device-sends-it.bin", Repeat(feedback(48024), 16)) &&
           Write(folder, "feedback-short-and-empty.bin",
                 Repeat({0, 3, 0x33, 0x13, 0x06, 0, 0}, 8)) &&
           Write(folder, "feedback-failed.bin", Repeat({10, 0, 12, 0, 14, 0}, 8)) &&
           Write(folder, "feedback-around-the-window.bin", window) &&
           Write(folder, "capture-packets-of-every-length.bin", capture) &&
           Write(folder, "capture-failed.bin", Repeat({11, 0, 13, 0, 15, 0}, 8));
}

// fuzz_chip4871_effects: one request per record (see Chip4871EffectsFuzzer.cpp). Nodes:
// 0 and 1 the two effect units, 0x80 + n node n of the filter; set 0 the effect
// parameters (ids 1 node type, 2 count, 3 information, 4 block), 1 the audio set (id 0
// the enable); flags 0 GET, 1 SET, 2 BASICSUPPORT; an instance byte with bit 7 a
// parameter range (first, count, values).
Bytes EffectRequest(uint8_t node, uint8_t set, uint8_t id, uint8_t flags, const Bytes& instance,
                    const Bytes& value, uint8_t valueLength, uint8_t ms = 1) {
    Bytes bytes = {node, set, id, flags};
    Append(bytes, instance);
    bytes.push_back(valueLength);
    if (flags == 1) {
        Append(bytes, value);
    }
    bytes.push_back(ms);
    return bytes;
}

// A parameter range as the instance: first, count, and the values.
Bytes ParameterRange(uint8_t first, const std::vector<uint32_t>& values) {
    Bytes bytes = {0x80, first, uint8_t(values.size())};
    for (uint32_t value : values) {
        Append(bytes, Le32(value));
    }
    return bytes;
}

// Raw instance bytes.
Bytes RawInstance(const Bytes& bytes) {
    Bytes instance = {uint8_t(bytes.size())};
    Append(instance, bytes);
    return instance;
}

bool Chip4871EffectSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "chip4871_effects";
    Bytes read;
    for (uint8_t node : {0, 1}) {
        Append(read, EffectRequest(node, 0, 1, 0, RawInstance({}), {}, 16));
        Append(read, EffectRequest(node, 0, 2, 0, RawInstance({}), {}, 4));
        Append(read, EffectRequest(node, 0, 3, 0, RawInstance(Le32(0)), {}, 12));
        Bytes range = Le32(0);
        Append(range, Le32(2));
        Append(read, EffectRequest(node, 0, 4, 0, RawInstance(range), {}, 16));
        Append(read, EffectRequest(node, 1, 0, 0, RawInstance({}), {}, 4));
        Append(read, EffectRequest(node, 1, 0, 2, RawInstance({}), {}, 32));
    }
    Bytes enables;
    for (uint32_t enable : {1u, 0u, 1u, 0xFFu}) {
        for (uint8_t node : {0, 1}) {
            Append(enables, EffectRequest(node, 1, 0, 1, RawInstance({}), Le32(enable), 4, 3));
        }
    }
    Bytes rooms;
    for (uint32_t room : {0u, 1u, 2u, 3u, 0xFFFFFFFFu}) {
        for (uint8_t node : {0, 1}) {
            Append(rooms, EffectRequest(node, 0, 4, 1, ParameterRange(0, {room}), Le32(0), 4, 2));
        }
    }
    Append(rooms, EffectRequest(1, 0, 4, 1, ParameterRange(0, {2, 1}), Le32(0), 4, 3));
    Bytes malformed;
    for (uint8_t node : {0, 1}) {
        Append(malformed, EffectRequest(node, 0, 4, 1, ParameterRange(1, {7, 8}), Le32(0), 4));
        Append(malformed, EffectRequest(node, 0, 4, 1, ParameterRange(255, {7}), Le32(0), 4));
        Append(malformed,
               EffectRequest(node, 0, 4, 1, RawInstance({0, 0, 0, 0, 3, 0, 0, 0, 1}), Le32(0), 4));
        Append(malformed, EffectRequest(node, 0, 4, 0, ParameterRange(0, {}), {}, 7));
        Append(malformed, EffectRequest(node, 0, 3, 0, RawInstance(Le32(0xFFFFFFFF)), {}, 12));
        Append(malformed, EffectRequest(node, 1, 0, 1, RawInstance({}), {1}, 1));
    }
    Bytes everyNode;
    for (uint8_t node = 0; node < 8; ++node) {
        Append(everyNode, EffectRequest(uint8_t(0x80 | node), 0, 1, 0, RawInstance({}), {}, 16));
        Append(everyNode,
               EffectRequest(uint8_t(0x80 | node), 1, 0, 1, RawInstance({}), Le32(1), 4));
        Append(everyNode,
               EffectRequest(uint8_t(0x80 | node), 0, 4, 1, ParameterRange(0, {1}), Le32(0), 4));
    }
    return Write(folder, "read-every-effect.bin", read) &&
           Write(folder, "enables-switched-while-rendering.bin", enables) &&
           Write(folder, "room-sizes-in-and-out-of-range.bin", rooms) &&
           Write(folder, "malformed-parameter-blocks.bin", malformed) &&
           Write(folder, "every-node.bin", everyNode);
}

// fuzz_descriptor_loader: found faults, cut down (each kept as a FuzzRegression test too):
// a feature unit whose bControlSize (9) is wider than the 64-bit value each bmaControls
// was read into, whose bytes past the eighth were shifted out by 64 bits or more.
const char kFeatureUnitControlSize9[] =
    "# Not a device: lsusb text of a feature unit whose bControlSize (9) is wider than any\n"
    "# number lsusb prints, so the bytes of its bmaControls past the value's own are zero.\n"
    "Device Descriptor:\n"
    "  bLength                18\n"
    "  bDescriptorType         1\n"
    "  bcdUSB               2.00\n"
    "  bDeviceClass            0\n"
    "  bDeviceSubClass         0\n"
    "  bDeviceProtocol         0\n"
    "  bMaxPacketSize0        64\n"
    "  idVendor           0x1234\n"
    "  idProduct          0x5678\n"
    "  bcdDevice            1.00\n"
    "  iManufacturer           0\n"
    "  iProduct                0\n"
    "  iSerial                 0\n"
    "  bNumConfigurations      1\n"
    "  Configuration Descriptor:\n"
    "    bLength                 9\n"
    "    bDescriptorType         2\n"
    "    wTotalLength       0x0019\n"
    "    bNumInterfaces          1\n"
    "    bConfigurationValue     1\n"
    "    iConfiguration          0\n"
    "    bmAttributes         0x80\n"
    "    MaxPower              100mA\n"
    "    AudioControl Interface Descriptor:\n"
    "      bLength                16\n"
    "      bDescriptorType        36\n"
    "      bDescriptorSubtype      6 (FEATURE_UNIT)\n"
    "      bUnitID                 2\n"
    "      bSourceID               1\n"
    "      bControlSize            9\n"
    "      bmaControls(0)       0x01\n"
    "        Mute Control\n"
    "      iFeature                0\n";

// fuzz_descriptor_loader: the text of a dump file, each of the real devices' dumps in
// tests/fixtures/usb/ as it is (hex and lsusb text alike), and the found faults above.
bool DescriptorLoaderSeeds(const fs::path& fixtures) {
    fs::path folder = fixtures / "descriptor_loader";
    std::vector<fs::path> dumps;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(sim::UsbFixturePath("")).parent_path())) {
        if (entry.is_regular_file()) {
            dumps.push_back(entry.path());
        }
    }
    std::sort(dumps.begin(), dumps.end());
    bool ok = !dumps.empty();
    for (const fs::path& dump : dumps) {
        std::ifstream in(dump, std::ios::binary);
        Bytes text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "make_fuzz_seeds: cannot read %s\n", dump.c_str());
            return false;
        }
        ok = ok && Write(folder, dump.filename().string(), text);
    }
    const std::string found = kFeatureUnitControlSize9;
    return ok && Write(folder, "found-feature-unit-control-size-9.lsusb.txt",
                       Bytes(found.begin(), found.end()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <repository>/tests/fixtures\n");
        return 2;
    }
    fs::path fixtures = argv[1];
    bool ok = ConfigurationSeeds(fixtures) && ReplySeeds(fixtures) && StatusSeeds(fixtures) &&
              KsPropertySeeds(fixtures) && KsPinSeeds(fixtures) &&
              GenericConfigurationSeeds(fixtures) && DeviceReplySeeds(fixtures) &&
              Uac2StreamSeeds(fixtures) && Chip4871EffectSeeds(fixtures) &&
              DescriptorLoaderSeeds(fixtures);
    return ok ? 0 : 1;
}
