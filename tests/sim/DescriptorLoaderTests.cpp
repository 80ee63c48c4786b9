// The descriptor loaders: real devices' dumps load into the bytes the devices send, and
// bad text is refused with its line number without ever crashing.
#include "sim/BrandedHeadset.h"
#include "sim/DescriptorLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using sim::Bytes;

std::string ReadFixture(const std::string& name) {
    // The stream is opened in binary mode so line endings reach the loaders as stored. If the file
    // cannot be opened, nothing is copied into the string stream and the result is empty, which is
    // why TruncatedAndDamagedTextNeverCrashes asserts both fixtures are non-empty before cutting
    // them.
    std::ifstream in(sim::UsbFixturePath(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sums over alternate settings, so an endpoint repeated in several settings counts once per
// setting: the webcam's four streaming settings each declare endpoint 0x86, and those four make up
// its row's endpoint count of 4.
size_t CountEndpoints(const sim::ConfigurationInfo& info) {
    size_t n = 0;
    for (const auto& alt : info.altSettings) {
        n += alt.endpoints.size();
    }
    return n;
}

// The bytes of the descriptor of `type` (and `subtype` for class-specific ones) that
// comes `skip` matches into the configuration.
Bytes FindDescriptor(const Bytes& config, uint8_t type, int subtype = -1, int skip = 0) {
    // Stays empty when nothing matches, and then it compares unequal to any expected descriptor,
    // so a missing descriptor fails the check instead of crashing.
    Bytes found;
    sim::WalkDescriptors(config, [&](const sim::DescriptorRef& d) {
        // Because && short-circuits, skip is decremented only for descriptors whose type and
        // subtype already match. With skip 2 the third such match is copied. Subtype is compared
        // whatever interface the descriptor sits under.
        if (d.type == type && (subtype < 0 || d.Subtype() == subtype) && skip-- == 0) {
            found.assign(d.data, d.data + d.length);
            // Returning false once the bytes are copied ends the walk, while true keeps it going.
            return false;
        }
        return true;
    });
    return found;
}

// One row per dump. The totals apply to each configuration in it, which is why the DAC dump,
// printed twice, lists its single configuration's figures once.
struct FixtureCase {
    const char* file;
    bool hasDevice;
    size_t configurations; // each with the totals below
    // Must match both the parsed wTotalLength and the number of bytes actually loaded.
    uint16_t totalLength;
    size_t interfaces;
    size_t altSettings;
    size_t endpoints;
    sim::UsbSpeed speed;
    // The number of warnings the load reports while still succeeding.
    size_t warnings;
};

class FixtureLoads : public testing::TestWithParam<FixtureCase> {};

TEST_P(FixtureLoads, ConfigurationHasTheTotalsAndInterfacesOfTheDump) {
    const FixtureCase& c = GetParam();
    sim::LoadResult r = sim::LoadDescriptorFile(sim::UsbFixturePath(c.file));
    ASSERT_TRUE(r) << c.file << ": " << r.Describe();
    // The .hex rows in the table carry no device descriptor, and the lsusb rows all do.
    EXPECT_EQ(!r.set->device.empty(), c.hasDevice);
    ASSERT_EQ(r.set->configurations.size(), c.configurations);
    for (const Bytes& config : r.set->configurations) {
        sim::ConfigurationInfo info = sim::ParseConfiguration(config);
        EXPECT_TRUE(info.wellFormed);
        EXPECT_EQ(info.totalLength, c.totalLength);
        // Catches a loader that pads, drops or duplicates bytes while leaving wTotalLength intact.
        EXPECT_EQ(config.size(), c.totalLength) << "wTotalLength disagrees with the bytes loaded";
        // Distinct interface numbers and alternate settings differ: the webcam has 2 interfaces
        // but 6 settings, because one interface number appears in several settings.
        EXPECT_EQ(info.InterfaceNumbers().size(), c.interfaces);
        EXPECT_EQ(info.altSettings.size(), c.altSettings);
        EXPECT_EQ(CountEndpoints(info), c.endpoints);
    }
    // The speed is guessed from the whole set, device descriptor included, not from any one
    // configuration.
    EXPECT_EQ(r.set->GuessSpeed(), c.speed);
    EXPECT_EQ(r.warnings.size(), c.warnings);
}

INSTANTIATE_TEST_SUITE_P(
    RealDevices, FixtureLoads,
    testing::Values(
        //          file                                  device cfgs total ifs alts eps speed warn
        FixtureCase{"webcam-mic-uac1.hex", false, 1, 0xF6, 2, 6, 4, sim::UsbSpeed::High, 0},
        FixtureCase{"gamepad-headset-4ch-highspeed.lsusb.txt", true, 1, 0xE3, 4, 6, 4,
                    sim::UsbSpeed::High, 0},
        FixtureCase{"malformed-feature-unit-control-size-0.hex", false, 1, 0x21, 1, 1, 0,
                    sim::UsbSpeed::Full, 0},
        // lsusb prints this DAC's one configuration twice.
        FixtureCase{"uac2-dac-clock-selector-rawdata-highspeed.lsusb.txt", true, 2, 0x11C, 3, 6, 6,
                    sim::UsbSpeed::High, 0},
        FixtureCase{"uac2-dacamp-mic-feedback-highspeed.lsusb.txt", true, 1, 0x198, 4, 8, 9,
                    sim::UsbSpeed::High, 0},
        // Two MIDI jacks with a field that lsusb does not print (see below).
        FixtureCase{"uac2-guitar-fx-clock-selector-dangling-mic.lsusb.txt", true, 1, 0x13E, 4, 6, 5,
                    sim::UsbSpeed::High, 2}));

// lsusb leaves a field of a class-specific descriptor unprinted (each MIDI OUT jack's
// BaSourcePin, which it spells in capitals, so it reads as a remark): the descriptor takes
// its bLength with the unprinted byte zero, and the load says so. A standard descriptor lsusb
// prints whole, so there a shortfall is still refused (LsusbTruncatedDescriptor below).
TEST(DescriptorLoader, ClassSpecificDescriptorShortOfItsLengthIsPaddedWithAWarning) {
    // This loads the same dump as the last table row, whose 2 warnings are checked here word for
    // word.
    sim::LoadResult r = sim::LoadDescriptorFile(
        sim::UsbFixturePath("uac2-guitar-fx-clock-selector-dangling-mic.lsusb.txt"));
    ASSERT_TRUE(r) << r.Describe();
    ASSERT_EQ(r.warnings.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(r.warnings[i], "line " + std::to_string(295 + 10 * i) +
                                     ": MIDIStreaming Interface Descriptor: the fields give 8 "
                                     "bytes but bLength is 9; the 1 byte lsusb did not print is "
                                     "taken as zero");
    }
    // The first MIDI OUT jack: its printed fields, then the zero byte.
    const Bytes& config = r.set->configurations[0];
    // bLength 9, class-specific type 0x24 and subtype 3 lead the eight printed bytes, and the
    // closing 0x00 is the byte taken as zero. std::search finds the run anywhere in the
    // configuration.
    const Bytes jack{0x09, 0x24, 0x03, 0x01, 0x03, 0x01, 0x02, 0x00, 0x00};
    EXPECT_NE(std::search(config.begin(), config.end(), jack.begin(), jack.end()), config.end());
}

// Malformed contents must still load byte for byte, with nothing altered. The FixtureLoads row
// shows ParseConfiguration still calls the result well formed.
TEST(DescriptorLoader, MalformedSetLoadsItsBytesFaithfully) {
    sim::LoadResult r =
        sim::LoadDescriptorFile(sim::UsbFixturePath("malformed-feature-unit-control-size-0.hex"));
    ASSERT_TRUE(r) << r.Describe();
    // Four descriptors of 9, 9, 8 and 7 bytes add up to 33, which is the 0x21 carried in the
    // configuration's bytes 2 and 3.
    const Bytes expected = {0x09, 0x02, 0x21, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, //
                            0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, //
                            0x08, 0x24, 0x01, 0x00, 0x01, 0x0F, 0x00, 0x00,       //
                            0x07, 0x24, 0x06, 0x05, 0x01, 0x00, 0x00};
    EXPECT_EQ(r.set->configurations[0], expected);
}

// The sidetone headset's dump, which the program replays, is the simulated headset's
// sidetone variant byte for byte; on a difference the lines it should hold are printed.
TEST(DescriptorLoader, SidetoneHeadsetDumpIsTheSimulatedSidetoneHeadset) {
    sim::LoadResult r = sim::LoadDescriptorFile(sim::UsbFixturePath("sidetone-headset-uac1.hex"));
    ASSERT_TRUE(r) << r.Describe();
    // The expected set is built by the simulator, not read from a file, so both the loader and the
    // builder are checked against each other.
    sim::DescriptorSet built = sim::BrandedHeadset::MakeSidetoneDescriptors();
    std::ostringstream lines;
    // Each descriptor becomes one line of uppercase hex pairs separated by spaces. A four-byte
    // buffer holds two digits and the terminating NUL.
    auto print = [&lines](const uint8_t* data, size_t length) {
        for (size_t i = 0; i < length; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02X", data[i]);
            lines << (i ? " " : "") << hex;
        }
        lines << "\n";
    };
    // The device descriptor comes first, then every descriptor of the first built configuration in
    // walk order. at(0) throws if the builder produced none.
    print(built.device.data(), built.device.size());
    sim::WalkDescriptors(built.configurations.at(0), [&print](const sim::DescriptorRef& d) {
        print(d.data, d.length);
        return true;
    });
    // The printed lines appear only when a comparison fails, so a maintainer can paste them into
    // the fixture.
    EXPECT_EQ(r.set->device, built.device) << lines.str();
    ASSERT_EQ(r.set->configurations.size(), 1u);
    EXPECT_EQ(r.set->configurations[0], built.configurations[0]) << lines.str();
}

TEST(DescriptorLoader, WebcamStreamingEndpointsCarryTheirPacketSizes) {
    sim::LoadResult r = sim::LoadDescriptorFile(sim::UsbFixturePath("webcam-mic-uac1.hex"));
    ASSERT_TRUE(r) << r.Describe();
    sim::ConfigurationInfo info = sim::ParseConfiguration(r.set->configurations[0]);
    const uint16_t expected[] = {0x44, 0x64, 0x84, 0xC4}; // 16, 24, 32 and 48 kHz mono
    for (uint8_t alt = 1; alt <= 4; ++alt) {
        // Find looks up interface 3 by alternate setting and returns null when absent, which the
        // ASSERT turns into a labelled failure before the dereference.
        const sim::AltSettingInfo* a = info.Find(3, alt);
        ASSERT_NE(a, nullptr) << "alternate setting " << int(alt);
        ASSERT_EQ(a->endpoints.size(), 1u);
        // Bit 7 set marks an IN endpoint, so 0x86 is endpoint number 6 sending to the host in each
        // of the four settings.
        EXPECT_EQ(a->endpoints[0].address, 0x86);
        EXPECT_EQ(a->endpoints[0].TransferType(), sim::desc::kTransferIsochronous);
        // The packet sizes are 68, 100, 132 and 196 bytes in decimal, indexed by alt - 1.
        EXPECT_EQ(a->endpoints[0].maxPacketSize, expected[alt - 1]);
    }
}

// The lsusb text is turned back into the bytes the controller sends: spot checks of
// the fields whose printed form differs most from the wire form.
TEST(DescriptorLoader, LsusbFieldsBecomeTheDeviceBytes) {
    sim::LoadResult r =
        sim::LoadDescriptorFile(sim::UsbFixturePath("gamepad-headset-4ch-highspeed.lsusb.txt"));
    ASSERT_TRUE(r) << r.Describe();
    const sim::DescriptorSet& set = *r.set;
    // Multi-byte fields go little-endian on the wire: bcdUSB 2.00 becomes 00 02, and the vendor
    // ID's two bytes are swapped from the printed hex. bMaxPacketSize0 is 0x40, which is 64.
    const Bytes device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x4C,
                          0x05, 0xE6, 0x0C, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
    EXPECT_EQ(set.device, device);
    // String descriptors are stored as UTF-16 and converted back for comparison. at() throws if
    // index 1 or 2 was not loaded.
    EXPECT_EQ(sim::Utf16ToUtf8(set.strings.at(1)), "Sony Interactive Entertainment");
    EXPECT_EQ(sim::Utf16ToUtf8(set.strings.at(2)), "Wireless Controller");

    const Bytes& config = set.configurations[0];
    // bmAttributes 0xc0, MaxPower 500mA in 2 mA units.
    EXPECT_EQ(Bytes(config.begin(), config.begin() + 9),
              (Bytes{0x09, 0x02, 0xE3, 0x00, 0x04, 0x01, 0x00, 0xC0, 0xFA}));
    // bcdADC 1.00, wTotalLength 0x49, two streaming interfaces.
    EXPECT_EQ(FindDescriptor(config, 0x24, 1),
              (Bytes{0x0A, 0x24, 0x01, 0x00, 0x01, 0x49, 0x00, 0x02, 0x01, 0x02}));
    // Four-channel feature unit: bmaControls(0..4) and iFeature.
    EXPECT_EQ(FindDescriptor(config, 0x24, 6),
              (Bytes{0x0C, 0x24, 0x06, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // tSamFreq[ 0] 48000 as three bytes.
    EXPECT_EQ(FindDescriptor(config, 0x24, 2, 2),
              (Bytes{0x0B, 0x24, 0x02, 0x01, 0x04, 0x02, 0x10, 0x01, 0x80, 0xBB, 0x00}));
    // Audio endpoint with bRefresh and bSynchAddress; wMaxPacketSize 392.
    EXPECT_EQ(FindDescriptor(config, 0x05),
              (Bytes{0x09, 0x05, 0x01, 0x09, 0x88, 0x01, 0x04, 0x00, 0x00}));
    // HID descriptor: bcdHID 1.11 and its second bDescriptorType; the report block skipped.
    EXPECT_EQ(FindDescriptor(config, 0x21),
              (Bytes{0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x11, 0x01}));
}

TEST(DescriptorLoader, LsusbHexDumpsAndContinuationBytesAreKept) {
    // lsusb prints a bmaControls entry wider than one byte as extra hex values on the following
    // lines. An UNRECOGNIZED line carries a descriptor as raw bytes.
    const char* text = R"(Device Descriptor:
  bLength                18
  bDescriptorType         1
  bcdUSB               1.10
  bDeviceClass            0
  bDeviceSubClass         0
  bDeviceProtocol         0
  bMaxPacketSize0         8
  idVendor           0x1234
  idProduct          0x5678
  bcdDevice            0.01
  iManufacturer           0
  iProduct                0
  iSerial                 0
  bNumConfigurations      1
  Configuration Descriptor:
    bLength                 9
    bDescriptorType         2
    wTotalLength       0x002e
    bNumInterfaces          1
    bConfigurationValue     1
    iConfiguration          0
    bmAttributes         0x80
    MaxPower              100mA
    Interface Descriptor:
      bLength                 9
      bDescriptorType         4
      bInterfaceNumber        0
      bAlternateSetting       0
      bNumEndpoints           0
      bInterfaceClass         1 Audio
      bInterfaceSubClass      1 Control Device
      bInterfaceProtocol      0
      iInterface              0
      AudioControl Interface Descriptor:
        bLength                11
        bDescriptorType        36
        bDescriptorSubtype      6 (FEATURE_UNIT)
        bUnitID                 2
        bSourceID               1
        bControlSize            2
        bmaControls( 0)      0x01
                             0x02
        bmaControls( 1)      0x03
                             0x00
        iFeature                0
      AudioControl Interface Descriptor:
        bLength                 8
        bDescriptorType        36
        bDescriptorSubtype      5 (SELECTOR_UNIT)
        bUnitID                 7
        bNrInPins               2
        baSourceID( 0)          1
        baSourceID( 1)          4
        iSelector               0
      ** UNRECOGNIZED:  09 24 0a 01 02 03 04 05 06
)";
    sim::LoadResult r = sim::LoadLsusbText(text);
    ASSERT_TRUE(r) << r.Describe();
    const Bytes& config = r.set->configurations[0];
    // bControlSize 2 makes each control two bytes, with the continuation line supplying the
    // second. 6 header bytes + 2 × 2 + iFeature = 11.
    EXPECT_EQ(FindDescriptor(config, 0x24, 6),
              (Bytes{0x0B, 0x24, 0x06, 0x02, 0x01, 0x02, 0x01, 0x02, 0x03, 0x00, 0x00}));
    // The raw dump is copied as it stands, its own first byte serving as bLength.
    EXPECT_EQ(FindDescriptor(config, 0x24, 0x0A),
              (Bytes{0x09, 0x24, 0x0A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    EXPECT_EQ(FindDescriptor(config, 0x24, 5),
              (Bytes{0x08, 0x24, 0x05, 0x07, 0x02, 0x01, 0x04, 0x00}));
    EXPECT_EQ(config[8], 50) << "MaxPower 100mA is 50 units of 2 mA";
    // 9 + 9 + 11 + 8 + 9 = 46 = 0x2E, matching the printed wTotalLength. The device descriptor is
    // kept apart from the configuration bytes.
    EXPECT_EQ(config.size(), 0x2Eu);
}

// One refused input. The line is 0 in rows where the text as a whole is refused rather than a
// single line of it, and the message only has to appear somewhere in the error.
struct BadInput {
    const char* name;
    bool lsusb;
    std::string text;
    size_t line;
    const char* message;
};

class BadInputIsRefused : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputIsRefused, WithTheLineThatIsWrong) {
    const BadInput& c = GetParam();
    // The row picks the loader: lsusb text or the hex format, which takes one descriptor per line
    // and skips # comments.
    sim::LoadResult r = c.lsusb ? sim::LoadLsusbText(c.text) : sim::LoadHexDescriptors(c.text);
    ASSERT_FALSE(r) << c.name << " loaded";
    EXPECT_EQ(r.errorLine, c.line) << r.Describe();
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.Describe();
}

const char kLsusbHead[] = "Device Descriptor:\n"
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
                          "  bNumConfigurations      1\n"; // 15 lines

INSTANTIATE_TEST_SUITE_P(
    Loaders, BadInputIsRefused,
    testing::Values(BadInput{"HexNotHex", false, "09 02 09 00 00 01 00 80 32\n09 04 zz\n", 2,
                             "not a line of hex bytes"},
                    BadInput{"HexShortLine", false, "# comment\n09 02 09 00 00 01 00 80\n", 2,
                             "bLength is 9 but the line holds 8 bytes"},
                    BadInput{"HexOneByte", false, "\n\n05\n", 3, "at least bLength"},
                    BadInput{"HexBeforeConfiguration", false, "09 04 00 00 00 01 01 00 00\n", 1,
                             "before any configuration"},
                    BadInput{"HexSecondDevice", false,
                             "12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01\n"
                             "12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01\n",
                             2, "second device descriptor"},
                    BadInput{"HexEmpty", false, "# nothing but a comment\n", 0, "no descriptors"},
                    BadInput{"LsusbNonsense", true, "hello world\nthis is not lsusb\n", 0,
                             "no Device Descriptor"},
                    BadInput{"LsusbWordForNumber", true,
                             std::string(kLsusbHead) + "  Configuration Descriptor:\n"
                                                       "    bLength              nine\n",
                             17, "bLength: 'nine' is not a number"},
                    BadInput{"LsusbValueTooWide", true,
                             std::string(kLsusbHead) + "  Configuration Descriptor:\n"
                                                       "    bLength                 9\n"
                                                       "    bDescriptorType       300\n",
                             18, "does not fit"},
                    BadInput{"LsusbTruncatedDescriptor", true,
                             std::string(kLsusbHead) + "  Configuration Descriptor:\n"
                                                       "    bLength                 9\n"
                                                       "    bDescriptorType         2\n"
                                                       "    wTotalLength       0x0009\n",
                             16, "the fields give 4 bytes but bLength is 9"},
                    BadInput{"LsusbNoBLength", true, "Device Descriptor:\n  bDescriptorType 1\n", 2,
                             "does not start with bLength"},
                    BadInput{"LsusbInterfaceOutsideConfiguration", true,
                             std::string(kLsusbHead) + "    Interface Descriptor:\n"
                                                       "      bLength                 9\n"
                                                       "      bDescriptorType         4\n"
                                                       "      bInterfaceNumber        0\n"
                                                       "      bAlternateSetting       0\n"
                                                       "      bNumEndpoints           0\n"
                                                       "      bInterfaceClass         1\n"
                                                       "      bInterfaceSubClass      1\n"
                                                       "      bInterfaceProtocol      0\n"
                                                       "      iInterface              0\n",
                             16, "outside a configuration"},
                    BadInput{"LsusbBadBcd", true,
                             "Device Descriptor:\n  bLength 18\n  bcdUSB two\n", 3,
                             "not a version"},
                    BadInput{"LsusbBadDump", true,
                             std::string(kLsusbHead) + "      ** UNRECOGNIZED:  09 24 0q\n", 16,
                             "not a hex byte"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

// Outside data must never crash the loaders: every prefix of a real dump, and the dump
// with bytes overwritten, either loads or is refused with a line inside the text.
TEST(DescriptorLoader, TruncatedAndDamagedTextNeverCrashes) {
    const std::string lsusb = ReadFixture("gamepad-headset-4ch-highspeed.lsusb.txt");
    const std::string hex = ReadFixture("webcam-mic-uac1.hex");
    ASSERT_FALSE(lsusb.empty());
    ASSERT_FALSE(hex.empty());
    // One more than the number of newlines, so a final line without a newline still counts, and an
    // empty text counts as one line.
    auto lines = [](const std::string& s) { return 1 + std::count(s.begin(), s.end(), '\n'); };
    auto check = [&](const std::string& text, bool isLsusb) {
        sim::LoadResult r = isLsusb ? sim::LoadLsusbText(text) : sim::LoadHexDescriptors(text);
        if (!r) {
            // A refusal must point at a line that exists in the text it was given, and it must
            // carry a message.
            EXPECT_LE(r.errorLine, static_cast<size_t>(lines(text)));
            EXPECT_FALSE(r.error.empty());
        } else {
            for (const Bytes& config : r.set->configurations) {
                // A loaded configuration can be no larger than wTotalLength's 16 bits can state,
                // 65535 bytes.
                EXPECT_LE(config.size(), 0xFFFFu);
            }
        }
    };
    // Every third prefix of the lsusb dump, ending in the middle of words, numbers and lines.
    for (size_t n = 0; n <= lsusb.size(); n += 3) {
        check(lsusb.substr(0, n), true);
    }
    // A dump whose class-specific descriptors are padded: cut anywhere, the padding never
    // reaches past a descriptor or a configuration. Finely around the padded MIDI jacks.
    const std::string padded = ReadFixture("uac2-guitar-fx-clock-selector-dangling-mic.lsusb.txt");
    // The first MIDIStreaming heading marks where the padded jacks begin.
    const size_t midi = padded.find("MIDIStreaming");
    ASSERT_NE(midi, std::string::npos);
    // The step is 31 characters before that point and 3 after it, so cuts land densely inside and
    // around the padded descriptors.
    for (size_t n = 0; n <= padded.size(); n += n < midi ? 31 : 3) {
        check(padded.substr(0, n), true);
    }
    // Every prefix of the hex dump, one character at a time.
    for (size_t n = 0; n <= hex.size(); ++n) {
        check(hex.substr(0, n), false);
    }
    // A fixed seed makes the damage the same on every run, so a failure repeats. The uint32_t
    // state wraps modulo 2^32.
    uint32_t seed = 12345;
    const char noise[] = "0x9f:( [)\n \t#*zZ-.,";
    for (int round = 0; round < 2000; ++round) {
        // Odd rounds damage the lsusb dump and even rounds the hex dump, 1000 each. Each round
        // starts again from an undamaged copy.
        std::string damaged = round % 2 ? lsusb : hex;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1103515245 + 12345;
            // The low bits of this generator repeat quickly, so the position and the noise
            // character come from shifted higher bits. The fixture strings were asserted
            // non-empty, so the modulo never divides by zero.
            size_t at = (seed >> 8) % damaged.size();
            // sizeof(noise) - 1 leaves out the terminating NUL, so only the listed characters are
            // written.
            damaged[at] = noise[(seed >> 20) % (sizeof(noise) - 1)];
        }
        check(damaged, round % 2 == 1);
    }
}

// The speed a dump runs at: what lsusb printed first, then what the descriptors rule out
// or need, then the Device Qualifier. The dump with every endpoint at bInterval 1 shows
// its high speed by its qualifier alone.
struct SpeedCase {
    const char* name;
    const char* file;
    const char* before; // a line put before the text
    size_t device;      // a device descriptor byte changed ...
    uint8_t value;      // ... to this (offset 0: none)
    sim::UsbSpeed speed;
    const char* reason;
};

class DumpSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(DumpSpeed, SpeedComesFromWhatTheDumpShows) {
    const SpeedCase& c = GetParam();
    std::string text = ReadFixture(c.file);
    // Hex fixtures are loaded without the extra line, since only lsusb text could contain one.
    sim::LoadResult r = std::string(c.file).ends_with(".hex") ? sim::LoadHexDescriptors(text)
                                                              : sim::LoadLsusbText(c.before + text);
    ASSERT_TRUE(r) << r.Describe();
    if (c.device != 0) {
        // The byte is changed after loading, so the text itself still loads, and only the speed
        // choice sees the altered value. at() throws on an offset past the descriptor.
        r.set->device.at(c.device) = c.value;
    }
    // The speed read from the text goes in alongside the set. In the LsusbPrintedIt row, a printed
    // full speed outweighs the qualifier that alone gives high speed.
    sim::SpeedChoice choice = sim::ChooseSpeed(*r.set, r.speed);
    EXPECT_EQ(choice.speed, c.speed);
    EXPECT_EQ(choice.reason, c.reason);
}

constexpr const char* kInterval1 = "uac2-dacamp-mic-feedback-highspeed-interval1.lsusb.txt";

// UsbOne overwrites offset 3, the high byte of bcdUSB, turning the dump into bcdUSB 1.00.
// SmallEndpointZero overwrites offset 7, bMaxPacketSize0, with 8. In both, one changed byte
// outweighs endpoints that would otherwise need high speed.
INSTANTIATE_TEST_SUITE_P(
    Dumps, DumpSpeed,
    testing::Values(
        SpeedCase{"QualifierAlone", kInterval1, "", 0, 0, sim::UsbSpeed::High,
                  "a Device Qualifier: the device runs at high speed"},
        SpeedCase{"EndpointOnlyHighSpeedAllows", "uac2-dacamp-mic-feedback-highspeed.lsusb.txt", "",
                  0, 0, sim::UsbSpeed::High,
                  "endpoint 0x85 is isochronous with bInterval 4, which only high speed allows"},
        SpeedCase{"NoQualifierNorEndpoint", "malformed-feature-unit-control-size-0.hex", "", 0, 0,
                  sim::UsbSpeed::Full, "nothing in the descriptors needs high speed"},
        SpeedCase{"LsusbPrintedIt", kInterval1, "Negotiated speed: Full Speed (12Mbps)\n", 0, 0,
                  sim::UsbSpeed::Full, "lsusb printed \"Negotiated speed: Full Speed (12Mbps)\""},
        SpeedCase{"UsbOne", "uac2-dacamp-mic-feedback-highspeed.lsusb.txt", "", 3, 0x01,
                  sim::UsbSpeed::Full, "bcdUSB 1.00: a USB 1 device"},
        SpeedCase{"SmallEndpointZero", kInterval1, "", 7, 8, sim::UsbSpeed::Full,
                  "bMaxPacketSize0 8, which high speed does not allow"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
