// Inputs the libFuzzer targets (tests/fuzz/) found faults with, kept as tests once the
// driver was fixed. Each case is the found input cut down to what still showed the fault.
#include "support/EntityListHal.h"
#include "support/StubUsbDevice.h"

#include "usb/DescriptorWalker.h"
#include "usb/Uac1ControlParser.h"
#include "usb/Uac1StreamParser.h"
#include "usb/variants/uac2/Uac2ControlParser.h"

#include "kernel/host/HostDebugLog.h"

#include "sim/DescriptorLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace hardening_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A configuration: its header with wTotalLength filled in, then the descriptors.
Bytes Configuration(std::initializer_list<Bytes> descriptors) {
    size_t total = 9;
    for (const Bytes& d : descriptors) {
        total += d.size();
    }
    Bytes bytes = {9, 2, uint8_t(total), uint8_t(total >> 8), 2, 1, 0, 0x80, 50};
    for (const Bytes& d : descriptors) {
        for (uint8_t b : d) {
            bytes.push_back(b);
        }
    }
    return bytes;
}

const Bytes kControlInterface = {9, 4, 0, 0, 0, 1, 1, 0, 0};
const Bytes kControlHeader = {9, 0x24, 1, 0x00, 0x01, 30, 0, 1, 1};
const Bytes kStreamingInputTerminal = {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0, 0};
const Bytes kSpeakerOutputTerminal = {9, 0x24, 3, 3, 0x01, 0x03, 0, 1, 0};
const Bytes kStreamingAlt0 = {9, 4, 1, 0, 0, 1, 2, 0, 0};
const Bytes kStreamingAlt1 = {9, 4, 1, 1, 1, 1, 2, 0, 0};
const Bytes kStreamingGeneral = {7, 0x24, 1, 1, 1, 0x01, 0x00};
// A configuration descriptor where none belongs: it ends the interfaces before it.
const Bytes kStrayConfiguration = {9, 2, 9, 0, 1, 1, 0, 0x80, 50};
// Stereo 16-bit, announcing 177 discrete rates in 11 bytes (room for one).
const Bytes kFormatWith177RatesIn11Bytes = {11, 0x24, 2, 1, 2, 2, 16, 177, 0x80, 0xBB, 0x00};
const Bytes kIsochronousOut = {9, 5, 0x01, 0x09, 0xC0, 0x00, 1, 0, 0};

// fuzz_stream_parser: a FORMAT_TYPE after a configuration descriptor inside an
// audio-streaming interface was handed to the stream parser unchecked (the walker judges
// class-specific descriptors only inside an interface, and the configuration descriptor
// had ended it), which read 177 rates past the descriptor and the buffer.
TEST(FuzzRegression, FormatAfterAConfigurationDescriptorInsideAStreamingInterfaceIsNotParsed) {
    Bytes bytes =
        Configuration({kControlInterface, kControlHeader, kStreamingInputTerminal,
                       kSpeakerOutputTerminal, kStreamingAlt0, kStreamingAlt1, kStreamingGeneral,
                       kStrayConfiguration, kFormatWith177RatesIn11Bytes, kIsochronousOut});
    auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    const ULONG length = ULONG(bytes.size());
    StubUsbDevice device;
    CEntityListHal* hal = new (NonPagedPoolNx, 'geRF') CEntityListHal(&device);
    ASSERT_NE(hal, nullptr);
    hal->NonDelegatingAddRef();
    ASSERT_EQ(hal->Initialize(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    PUSB_INTERFACE_DESCRIPTOR control =
        UsbFindInterfaceDescriptor(configuration, length, -1, -1, 1, 1, -1);
    PUSB_INTERFACE_DESCRIPTOR streaming =
        UsbFindInterfaceDescriptor(configuration, length, -1, -1, 1, 2, -1);
    ASSERT_NE(control, nullptr);
    ASSERT_NE(streaming, nullptr);
    auto remaining = [&](PUSB_INTERFACE_DESCRIPTOR at) {
        return length - ULONG(reinterpret_cast<uint8_t*>(at) - bytes.data());
    };
    ASSERT_EQ(
        Uac1ParseControlEntities(control, remaining(control), static_cast<IAudioHal*>(hal), hal),
        STATUS_SUCCESS);
    host::DebugLog::Clear();

    Uac1ParseStreams(configuration, streaming, remaining(streaming), static_cast<IAudioHal*>(hal),
                     hal);

    ULONG formats = 0;
    for (ULONG index = 0; index < hal->GetStreamEngineCount(); ++index) {
        IStreamEngine* engine = nullptr; // borrowed from the HAL's list
        if (NT_SUCCESS(hal->GetStreamEngine(index, &engine))) {
            formats += engine->GetFormatCount();
        }
    }
    EXPECT_EQ(formats, 0u) << "formats were built from the FORMAT_TYPE after the stray "
                              "configuration descriptor";
    EXPECT_TRUE(host::DebugLog::Contains("refused descriptor type 0x24"))
        << "the FORMAT_TYPE was not refused with a debugger message";
    hal->NonDelegatingRelease();
}

// The walker behind it: a class-specific descriptor outside every interface, before the
// first or after a configuration descriptor, is refused whatever rules the walk has.
TEST(FuzzRegression, WalkerRefusesClassDescriptorsOutsideEveryInterface) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<uint8_t> handedOut; // descriptor types, in order
    };
    const Bytes classDescriptor = {7, 0x24, 1, 1, 1, 0x01, 0x00};
    const Case cases[] = {
        {"before the first interface",
         Configuration({classDescriptor, kStreamingAlt0, classDescriptor}),
         {2, 4, 0x24}},
        {"after a configuration descriptor",
         Configuration({kStreamingAlt0, classDescriptor, kStrayConfiguration, classDescriptor,
                        kIsochronousOut, kStreamingAlt1, classDescriptor}),
         {2, 4, 0x24, 2, 5, 4, 0x24}},
    };
    for (const Case& c : cases) {
        DESCRIPTOR_WALKER walker;
        DescriptorWalkerInit(&walker, c.bytes.data(), ULONG(c.bytes.size()));
        std::vector<uint8_t> types;
        for (int guard = 0; guard < 100; ++guard) {
            const USB_COMMON_DESCRIPTOR* descriptor = DescriptorWalkerNext(&walker);
            if (descriptor == nullptr) {
                break;
            }
            types.push_back(descriptor->bDescriptorType);
        }
        EXPECT_EQ(types, c.handedOut) << c.name;
        EXPECT_EQ(walker.Refused, 1u) << c.name;
        EXPECT_FALSE(walker.Malformed) << c.name;
    }
}

// fuzz_uac1_controls: a class-specific descriptor of exactly three bytes whose subtype the
// validation table has no line for passed the walk, and the parser read its entity id
// from the byte after it, past the configuration (the pool's guard byte in a whole
// start, "entity 253"). The block here ends in a byte that is not the device's, so a
// read of it shows in the parser's messages in every build.
TEST(FuzzRegression, EntityDescriptorTooShortForItsIdIsRefusedBeforeTheIdIsRead) {
    struct Case {
        uint8_t protocol; // 0x00 UAC1, 0x20 UAC2
        uint8_t subtype;  // no line in the validation table for either version
    };
    const Case cases[] = {{0x00, 0x00}, {0x00, 0x07}, {0x00, 0x0F},
                          {0x20, 0x00}, {0x20, 0x07}, {0x20, 0x0F}};
    // Never an id of the input: the parser must not name it.
    const uint8_t pastTheEnd = 0xA5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol 0x" << std::hex << int(c.protocol)
                                        << " subtype 0x" << int(c.subtype));
        // The found input: an audio-control interface and the short descriptor last.
        Bytes bytes = {9, 4, 0, 0, 0, 1, 1, c.protocol, 0x2b, 3, 0x24, c.subtype, pastTheEnd};
        const ULONG length = ULONG(bytes.size() - 1);
        StubUsbDevice device;
        CEntityListHal* hal = new (NonPagedPoolNx, 'geRF') CEntityListHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Initialize(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
        auto* control = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data());
        host::DebugLog::Clear();
        NTSTATUS status =
            c.protocol == 0x20
                ? Uac2ParseControlEntities(control, length, static_cast<IAudioHal*>(hal), hal)
                : Uac1ParseControlEntities(control, length, static_cast<IAudioHal*>(hal), hal);
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(hal->GetEntityCount(), 0u);
        EXPECT_TRUE(host::DebugLog::Contains("3 bytes at offset 9"))
            << "the short descriptor was not named";
        for (const std::string& line : host::DebugLog::Lines()) {
            EXPECT_EQ(line.find(std::to_string(pastTheEnd)), std::string::npos)
                << "a message names the byte past the configuration: " << line;
        }
        hal->NonDelegatingRelease();
    }
}

// fuzz_descriptor_loader's seed of a found fault: "<tests/fixtures>/descriptor_loader/<name>".
std::string FoundLoaderInput(const std::string& name) {
    std::filesystem::path usb = std::filesystem::path(sim::UsbFixturePath("")).parent_path();
    std::ifstream in(usb.parent_path() / "descriptor_loader" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// fuzz_descriptor_loader: a feature unit's bControlSize of 9 made each bmaControls 9 bytes
// wide, and the lsusb loader took its bytes from the 64-bit value by shifts of 0 to 64
// bits: the ninth shifted by the whole width (undefined; here it repeated the value's
// low byte). A value lsusb prints holds at most 32 bits, so the bytes past it are zero.
TEST(FuzzRegression, LsusbControlBitmapWiderThanEightBytesIsZeroPastItsValue) {
    std::string text = FoundLoaderInput("found-feature-unit-control-size-9.lsusb.txt");
    ASSERT_FALSE(text.empty()) << "the found input is missing from tests/fixtures";
    sim::LoadResult loaded = sim::LoadLsusbText(text);
    ASSERT_TRUE(loaded) << loaded.Describe();
    ASSERT_EQ(loaded.set->configurations.size(), 1u);
    // The configuration (9 bytes), then the feature unit: bLength, type, subtype, unit,
    // source, bControlSize, the 9 bytes of bmaControls(0), iFeature.
    const Bytes featureUnit = {16,   0x24, 6, 2, 1, 9,          //
                               0x01, 0,    0, 0, 0, 0, 0, 0, 0, //
                               0};
    const Bytes& configuration = loaded.set->configurations[0];
    ASSERT_EQ(configuration.size(), 9 + featureUnit.size());
    EXPECT_EQ(Bytes(configuration.begin() + 9, configuration.end()), featureUnit);
}

} // namespace
} // namespace hardening_test
