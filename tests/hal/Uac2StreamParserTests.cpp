// The UAC2 stream parser on the simulated UAC2 device started by the real driver: the
// engines' formats from the clock's rates (the vendor subformat only where the device
// calls its setting valid; a 24-bit setting's own mask and resolution; rates the clock
// reports as 0 or outside an audio range skipped, a continuous subrange failing the
// start), and an alternate setting whose
// AS_GENERAL or FORMAT_TYPE cannot describe audio skipped with a message while the
// interface's other setting keeps its formats.
#include "Uac2HalTestSupport.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostDebugLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace uac2_hal_test {
namespace parser {

using D = sim::Uac2Device;
constexpr uint8_t kAlt16Bit = 1;
constexpr uint8_t kAlt24Bit = 2;

// An engine's formats, each as "bits/valid bits@rate:subformat's first field/mask", after
// checking what every format of the template shares: the extensible tag, cbSize 22,
// nBlockAlign channels x subslot, nAvgBytesPerSec rate x nBlockAlign.
std::vector<std::string> FormatNames(IStreamEngine* engine) {
    std::vector<std::string> formats;
    for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
        WAVEFORMATEXTENSIBLE f = {};
        EXPECT_EQ(engine->GetFormat(i, &f), STATUS_SUCCESS);
        EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
        EXPECT_EQ(f.Format.cbSize, 22);
        EXPECT_EQ(f.Format.nBlockAlign, f.Format.nChannels * f.Format.wBitsPerSample / 8);
        EXPECT_EQ(f.Format.nAvgBytesPerSec, f.Format.nSamplesPerSec * f.Format.nBlockAlign);
        char mask[16];
        std::snprintf(mask, sizeof(mask), "/0x%x", unsigned(f.dwChannelMask));
        formats.push_back(std::to_string(f.Format.wBitsPerSample) + "/" +
                          std::to_string(f.Samples.wValidBitsPerSample) + "@" +
                          std::to_string(f.Format.nSamplesPerSec) + ":" +
                          std::to_string(f.SubFormat.Data1) + mask);
    }
    return formats;
}

// Hands `edit` the class-specific descriptor of that subtype in the render interface's
// alternate setting `alt`, as bytes it may change, shorten or lengthen (bLength is left
// to it), and puts the result back with the configuration's total length to match.
// False when there is no such descriptor.
bool EditRenderDescriptor(sim::DescriptorSet& set, uint8_t alt, uint8_t subtype,
                          const std::function<void(sim::Bytes&)>& edit) {
    sim::Bytes& config = set.configurations.at(0);
    uint8_t interfaceNumber = 0xFF, alternate = 0xFF;
    size_t at = 0, length = 0;
    sim::WalkDescriptors(config, [&](const sim::DescriptorRef& d) {
        if (d.type == sim::desc::kInterface && d.length >= 4) {
            interfaceNumber = d.data[2];
            alternate = d.data[3];
        } else if (d.type == sim::desc::kCsInterface && d.Subtype() == subtype &&
                   interfaceNumber == D::kRenderInterface && alternate == alt) {
            at = d.offset;
            length = d.length;
            return false;
        }
        return true;
    });
    if (length == 0) {
        return false;
    }
    sim::Bytes descriptor(config.begin() + at, config.begin() + at + length);
    edit(descriptor);
    config.erase(config.begin() + at, config.begin() + at + length);
    config.insert(config.begin() + at, descriptor.begin(), descriptor.end());
    config[2] = uint8_t(config.size());
    config[3] = uint8_t(config.size() >> 8);
    return true;
}

class Uac2StreamParserTest : public Uac2HalTest {
protected:
    // The render engine's formats once the device with `set` started.
    std::vector<std::string> RenderFormats(const sim::DescriptorSet& set,
                                           std::function<void(D&)> prepare = nullptr) {
        auto model = std::make_shared<D>(set, sim::UsbSpeed::High);
        if (prepare) {
            prepare(*model);
        }
        EXPECT_EQ(StartDevice(model), STATUS_SUCCESS);
        IStreamEngine* engine = nullptr;
        if (Hal() == nullptr || !NT_SUCCESS(Hal()->GetStreamEngine(0, &engine))) {
            ADD_FAILURE() << "no render engine";
            return {};
        }
        EXPECT_FALSE(engine->IsCapture());
        return FormatNames(engine);
    }
};

// The engines' formats come from the clock's rates: both settings of 16- and 24-bit
// stereo at 44.1, 48 and 96 kHz, the mask the AS_GENERAL's channel configuration; a
// vendor-defined setting only at the rates the device calls it valid at.
TEST_F(Uac2StreamParserTest, FormatsComeFromTheClocksRatesAndVendorOnesFromTheValidSettings) {
    D::Options options;
    options.vendorFormat = true;
    ASSERT_EQ(StartDevice(D::Simulated(sim::UsbSpeed::High, options)), STATUS_SUCCESS);
    IStreamEngine* engine = nullptr;
    ASSERT_EQ(Hal()->GetStreamEngine(0, &engine), STATUS_SUCCESS);
    std::string vendor = std::to_string(USB_VID_MAKER);
    EXPECT_EQ(
        FormatNames(engine),
        (std::vector<std::string>{"16/16@44100:1/0x3", "16/16@48000:1/0x3", "16/16@96000:1/0x3",
                                  "24/24@44100:1/0x3", "24/24@48000:1/0x3", "24/24@96000:1/0x3",
                                  "32/32@44100:" + vendor + "/0x3"}))
        << "the vendor setting is valid below 48 kHz only";
}

// The render interface's 24-bit setting (3-byte subslots) with a channel configuration of
// its own (back left and right) and 20 valid bits: at each of the clock's three rates a
// format of 24 bits in 6-byte blocks that carries that mask and those valid bits, while
// the 16-bit setting keeps its own.
TEST_F(Uac2StreamParserTest, ThreeRatesOfA24BitSettingTakeItsChannelConfigurationAndResolution) {
    sim::DescriptorSet set = D::MakeDescriptors(sim::UsbSpeed::High, false);
    ASSERT_TRUE(EditRenderDescriptor(set, kAlt24Bit, sim::desc::kAsGeneral,
                                     [](sim::Bytes& d) { d.at(11) = 0x30; })); // bmChannelConfig
    ASSERT_TRUE(EditRenderDescriptor(set, kAlt24Bit, sim::desc::kAsFormatType, [](sim::Bytes& d) {
        EXPECT_EQ(d.at(4), 3) << "bSubslotSize";
        d.at(5) = 20; // bBitResolution
    }));
    EXPECT_EQ(RenderFormats(set),
              (std::vector<std::string>{"16/16@44100:1/0x3", "16/16@48000:1/0x3",
                                        "16/16@96000:1/0x3", "24/20@44100:1/0x30",
                                        "24/20@48000:1/0x30", "24/20@96000:1/0x30"}));
}

// A clock whose RANGE reports a rate of 0 among its discrete rates: only the others
// become formats.
TEST_F(Uac2StreamParserTest, ARateOfZeroGivesNoFormat) {
    sim::DescriptorSet set = D::MakeDescriptors(sim::UsbSpeed::High, false);
    std::vector<std::string> formats = RenderFormats(set, [](D& model) {
        model.SetClockSubranges(D::kClock, {{0, 0, 0}, {44100, 44100, 0}, {48000, 48000, 0}});
    });
    EXPECT_EQ(formats, (std::vector<std::string>{"16/16@44100:1/0x3", "16/16@48000:1/0x3",
                                                 "24/24@44100:1/0x3", "24/24@48000:1/0x3"}));
}

// A RANGE may name any 32-bit rate, and the transfer buffers grow with it: rates below
// 1 kHz or above 768 kHz (4,294,967,040 Hz would wrap the buffer size, 200 MHz ask for
// more than a gigabyte) give no format, each with a message; the bounds themselves do.
TEST_F(Uac2StreamParserTest, RatesOutsideAnAudioRangeGiveNoFormatAndAMessage) {
    sim::DescriptorSet set = D::MakeDescriptors(sim::UsbSpeed::High, false);
    host::DebugLog::Clear();
    std::vector<std::string> formats = RenderFormats(set, [](D& model) {
        model.SetClockSubranges(D::kClock, {{999, 999, 0},
                                            {1000, 1000, 0},
                                            {48000, 48000, 0},
                                            {768000, 768000, 0},
                                            {768001, 768001, 0},
                                            {200000000, 200000000, 0},
                                            {4294967040u, 4294967040u, 0}});
    });
    EXPECT_EQ(formats, (std::vector<std::string>{"16/16@1000:1/0x3", "16/16@48000:1/0x3",
                                                 "16/16@768000:1/0x3", "24/24@1000:1/0x3",
                                                 "24/24@48000:1/0x3", "24/24@768000:1/0x3"}));
    for (const char* rate : {"999", "768001", "200000000", "4294967040"}) {
        EXPECT_TRUE(host::DebugLog::Contains(std::string(rate) +
                                             " Hz is outside 1000 to 768000 Hz; no format at it"))
            << rate << " Hz";
    }
}

// Only discrete rates are taken: a clock with a continuous subrange fails the start with
// STATUS_INVALID_PARAMETER and a message naming the subrange.
TEST_F(Uac2StreamParserTest, AClockWithAContinuousSubrangeFailsTheStartWithAMessage) {
    auto model =
        std::make_shared<D>(D::MakeDescriptors(sim::UsbSpeed::High, false), sim::UsbSpeed::High);
    model->SetClockSubranges(D::kClock, {{44100, 44100, 0}, {8000, 96000, 1}});
    host::DebugLog::Clear();
    EXPECT_EQ(StartDevice(model), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(host::DebugLog::Contains("subrange 1 (8000 to 96000 step 1) is no discrete rate"));
}

struct HostileCase {
    const char* name;
    uint8_t alt;
    uint8_t subtype;
    std::function<void(sim::Bytes&)> edit;
    const char* message; // what the debugger shows of the refusal
};

// The stream parser's message for a refused AS_GENERAL, the walker's for a refused
// FORMAT_TYPE (the parser never sees it, so its setting has no format to add).
#define SKIPPED(alt)    "ParseStreams interface 1 alt " #alt ": a descriptor cannot describe audio"
#define REFUSED(length) "DescriptorWalkerNext refused descriptor type 0x24 length " #length " "

// AS_GENERAL: 10 bNrChannels; FORMAT_TYPE: 4 bSubslotSize, 5 bBitResolution.
const HostileCase kHostile[] = {
    {"NoChannels", kAlt24Bit, sim::desc::kAsGeneral, [](sim::Bytes& d) { d.at(10) = 0; },
     SKIPPED(2)},
    {"NineChannels", kAlt24Bit, sim::desc::kAsGeneral, [](sim::Bytes& d) { d.at(10) = 9; },
     SKIPPED(2)},
    {"ShortGeneral", kAlt24Bit, sim::desc::kAsGeneral,
     [](sim::Bytes& d) {
         d.resize(10);
         d[0] = 10;
     },
     SKIPPED(2)},
    {"SubslotOfNone", kAlt24Bit, sim::desc::kAsFormatType, [](sim::Bytes& d) { d.at(4) = 0; },
     REFUSED(6)},
    {"SubslotOfFive", kAlt24Bit, sim::desc::kAsFormatType, [](sim::Bytes& d) { d.at(4) = 5; },
     REFUSED(6)},
    {"MoreBitsThanTheSubslot", kAlt24Bit, sim::desc::kAsFormatType,
     [](sim::Bytes& d) { d.at(5) = 25; }, REFUSED(6)},
    {"ShortFormatType", kAlt24Bit, sim::desc::kAsFormatType,
     [](sim::Bytes& d) {
         d.resize(5);
         d[0] = 5;
     },
     REFUSED(5)},
    // The first setting's AS_GENERAL is the one that would have created the engine.
    {"FirstSettingWithoutChannels", kAlt16Bit, sim::desc::kAsGeneral,
     [](sim::Bytes& d) { d.at(10) = 0; }, SKIPPED(1)},
};
#undef SKIPPED
#undef REFUSED

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class Uac2HostileSettingTest : public Uac2StreamParserTest,
                               public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Uac2HostileSettingTest, ASettingThatCannotDescribeAudioIsSkippedAndTheOtherKept) {
    const HostileCase& c = GetParam();
    sim::DescriptorSet set = D::MakeDescriptors(sim::UsbSpeed::High, false);
    ASSERT_TRUE(EditRenderDescriptor(set, c.alt, c.subtype, c.edit));
    host::DebugLog::Clear();
    std::vector<std::string> formats = RenderFormats(set);
    std::vector<std::string> kept =
        c.alt == kAlt24Bit ? std::vector<std::string>{"16/16@44100:1/0x3", "16/16@48000:1/0x3",
                                                      "16/16@96000:1/0x3"}
                           : std::vector<std::string>{"24/24@44100:1/0x3", "24/24@48000:1/0x3",
                                                      "24/24@96000:1/0x3"};
    EXPECT_EQ(formats, kept);
    EXPECT_TRUE(host::DebugLog::Contains(c.message)) << "no message: " << c.message;
}

INSTANTIATE_TEST_SUITE_P(Settings, Uac2HostileSettingTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace parser
} // namespace uac2_hal_test
