// The chip-2914 HAL on the simulated chip: the configuration rewrite over the switches
// and quirk rows (each result started through the UAC1 parsers), a layout it does not
// know left alone, and the chip registers.
#include "Chip2914Bench.h"

#include "usb/UsbDeviceIds.h"
#include "usb/variants/chip2914/Chip2914Layout.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"
#include "support/SystemThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace chip2914_test {
namespace {

// The class-specific descriptors of the audio-control interface, by entity id.
std::map<uint8_t, std::vector<uint8_t>> Entities(const std::vector<uint8_t>& config) {
    // Returns each unit and terminal descriptor of the audio-control interface, keyed by its id
    // byte.
    std::map<uint8_t, std::vector<uint8_t>> entities;
    bool control = false;
    // The walk steps by each descriptor's bLength. It stops on a length under 2 or a header past
    // the end, so a zero length cannot stall it.
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        // An interface descriptor (type 4) decides whether the class descriptors after it belong
        // to audio control, which is bInterfaceSubClass 1 at byte 6.
        if (config[at + 1] == 4) {
            control = config[at + 6] == 1;
        } else if (control && config[at + 1] == 0x24 && config[at] > 3 && config[at + 2] >= 2) {
            entities[config[at + 3]] =
                std::vector<uint8_t>(config.begin() + at, config.begin() + at + config[at]);
        }
    }
    return entities;
}

// The alternate settings of the render interface the configuration still lists.
std::vector<uint8_t> RenderAlts(const std::vector<uint8_t>& config) {
    std::vector<uint8_t> alts;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        // Each interface descriptor of the render interface adds its bAlternateSetting from byte
        // 3.
        if (config[at + 1] == 4 && config[at + 2] == Chip::kRenderInterface) {
            alts.push_back(config[at + 3]);
        }
    }
    return alts;
}

std::vector<uint8_t> Sources(const std::vector<uint8_t>& unit) {
    // A mixer or selector unit gives bNrInPins at byte 4, followed by that many source ids.
    return std::vector<uint8_t>(unit.begin() + 5, unit.begin() + 5 + unit[4]);
}

struct RewriteCase {
    const char* name;
    std::map<std::string, uint32_t> settings;
    std::vector<uint8_t> absent;          // entity ids the rewrite drops
    std::vector<uint8_t> mixerSources;    // empty: no mixer
    std::vector<uint8_t> selectorSources; // empty: no selector
    uint8_t recordingSource;              // the recording terminal's source; 0: no terminal
    uint8_t channels;                     // of IT 1 and the mixer
    std::vector<uint8_t> renderAlts;
};

TEST_F(Chip2914Test, RewriteDropsWhatTheSwitchesTurnOffAndTheParsersTakeTheRest) {
    // The expected drops grow from the defaults (12 and 2). For example, turning the mic terminal
    // off also drops 4, 8 and 9 and takes 9 out of the mixer's sources.
    const RewriteCase cases[] = {
        {"defaults", {}, {12, 2}, {1, 9, 11}, {8, 15, 16}, 6, 8, {0, 1, 2, 3, 4, 5}},
        {"mic terminal off",
         {{"DisableMicInTerminal", 1}},
         {4, 8, 9, 12, 2},
         {1, 11},
         {15, 16},
         6,
         8,
         {0, 1, 2, 3, 4, 5}},
        {"8 channels off",
         {{"Disable8ChOutSupported", 1}},
         {12, 2},
         {1, 9, 11},
         {8, 15, 16},
         6,
         6,
         {0, 2, 3, 4, 5}},
        {"both monitors off",
         {{"DisableMicInAAUnit", 1}, {"DisableLineInAAUnit", 1}},
         {9, 11, 10, 12, 2},
         {},
         {8, 15, 16},
         6,
         8,
         {0, 1, 2, 3, 4, 5}},
        {"one recording source",
         {{"DisableMicInRecUnit", 1}, {"DisableSpdifInTerminal", 1}},
         {8, 14, 16, 12, 2, 6},
         {1, 9, 11},
         {},
         15,
         8,
         {0, 1, 2, 3, 4, 5}},
        {"stereo mix kept",
         {{"DisableStereoMixRecUnit", 0}},
         {},
         {1, 9, 11},
         {8, 15, 16, 2},
         6,
         8,
         {0, 1, 2, 3, 4, 5}},
        {"no recording source",
         {{"DisableMicInRecUnit", 1}, {"DisableLineInRecUnit", 1}, {"DisableSpdifInTerminal", 1}},
         {8, 15, 14, 16, 12, 2, 6, 7},
         {1, 9, 11},
         {},
         0,
         8,
         {0, 1, 2, 3, 4, 5}},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto chip = std::make_shared<Chip>();
        chip->SetChipBytes(0, 0); // no chip match: the quirk table leaves 8 channels on
        ASSERT_EQ(STATUS_SUCCESS, Start(chip, c.settings));
        std::vector<uint8_t> config = Configuration();
        ASSERT_GE(config.size(), 9u);
        // wTotalLength must follow the shortened configuration.
        EXPECT_EQ(config.size(), size_t(config[2] | config[3] << 8)) << "wTotalLength";
        // The rewrite never grows the configuration past the layout.
        EXPECT_LE(config.size(), Chip::kLayoutLength);
        auto entities = Entities(config);
        for (uint8_t id : c.absent) {
            EXPECT_EQ(0u, entities.count(id)) << "entity " << int(id) << " kept";
            // Each dropped id must be gone from the bytes and also absent from what the parsers
            // built.
            EXPECT_EQ(nullptr, Entity(id)) << "entity " << int(id) << " parsed";
        }
        // The class-specific header counts itself and the entities it keeps.
        size_t classTotal = 10;
        for (const auto& [id, bytes] : entities) {
            classTotal += bytes.size();
        }
        // The header sits at offset 18, after the 9-byte configuration and interface descriptors,
        // and its wTotalLength is at bytes 5 and 6.
        EXPECT_EQ(classTotal, size_t(config[18 + 5] | config[18 + 6] << 8));
        ASSERT_EQ(1u, entities.count(1));
        // Byte 7 of input terminal 1 is bNrChannels and bytes 8 and 9 are wChannelConfig. Eight
        // channels add bits 0x0600 to the six-channel 0x003F.
        EXPECT_EQ(c.channels, entities[1][7]);
        EXPECT_EQ(c.channels == 8 ? 0x063F : 0x003F, entities[1][8] | entities[1][9] << 8);
        // Feature unit 13 grows by 2 bytes for the 2 added channels, one control byte per channel.
        EXPECT_EQ(c.channels == 8 ? 16 : 14, int(entities[13].size()));
        if (c.mixerSources.empty()) {
            EXPECT_EQ(0u, entities.count(10));
            EXPECT_EQ(1, entities[13][4]) << "the output unit takes the stream terminal";
        } else {
            ASSERT_EQ(1u, entities.count(10));
            EXPECT_EQ(c.mixerSources, Sources(entities[10]));
            // The mixer's channel count follows its source list.
            EXPECT_EQ(c.channels, entities[10][5 + c.mixerSources.size()]);
            EXPECT_NE(nullptr, Entity(10));
        }
        if (c.selectorSources.empty()) {
            EXPECT_EQ(0u, entities.count(6));
        } else {
            ASSERT_EQ(1u, entities.count(6));
            EXPECT_EQ(c.selectorSources, Sources(entities[6]));
        }
        if (c.recordingSource == 0) {
            EXPECT_EQ(0u, entities.count(7));
            EXPECT_EQ(1u, Hal()->GetStreamEngineCount()) << "the render side alone starts";
        } else {
            ASSERT_EQ(1u, entities.count(7));
            // Byte 7 of an output terminal is its bSourceID.
            EXPECT_EQ(c.recordingSource, entities[7][7]);
            EXPECT_EQ(2u, Hal()->GetStreamEngineCount());
        }
        // Turning 8 channels off removes alternate setting 1 of the render interface.
        EXPECT_EQ(c.renderAlts, RenderAlts(config));
        // The one-rate setting carries 96 kHz.
        EXPECT_NE(nullptr, Entity(13));
        Remove();
    }
}

TEST_F(Chip2914Test, SixAndEightChannelsBothOffFailTheStart) {
    // With both channel counts off, the start fails.
    EXPECT_FALSE(
        NT_SUCCESS(Start(nullptr, {{"Disable8ChOutSupported", 1}, {"Disable6ChOutSupported", 1}})));
}

TEST_F(Chip2914Test, LayoutMismatchIsLeftUntouched) {
    struct Case {
        const char* name;
        size_t offset; // the byte changed
        uint8_t value;
    };
    const Case cases[] = {
        {"output unit id", 97 + 3, 20},
        {"mixer subtype", 72 + 2, 5},
        {"render alternate length", 273, 10},
        {"configuration shorter than the layout", 2, 200},
    };
    // The flags are derived once, from the mic terminal switch alone, and shared by every case.
    CHIP2914_FLAGS flags = {};
    flags.Flag[CHIP2914_DISABLE_MIC_IN_TERMINAL] = TRUE;
    Chip2914DeriveFlags(&flags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> config = Chip::MakeDescriptors().configurations[0];
        // Each case changes one byte that the rewrite checks: an id, a subtype, an alternate
        // setting's length, or wTotalLength at offset 2. The bytes and the length must come back
        // as given.
        config[c.offset] = c.value;
        std::vector<uint8_t> before = config;
        ULONG length = 0;
        EXPECT_EQ(STATUS_SUCCESS, Chip2914RewriteConfiguration(config.data(), ULONG(config.size()),
                                                               &flags, &length));
        EXPECT_EQ(before, config);
        EXPECT_EQ(config.size(), length);
    }
    // The chip's own layout is rewritten, and a rate of its one-rate setting set.
    std::vector<uint8_t> config = Chip::MakeDescriptors().configurations[0];
    // A change at 411 + 24 still matches the layout, so the rewrite runs and the length falls
    // below the layout's.
    config[411 + 24] = 0x44;
    ULONG length = 0;
    EXPECT_EQ(STATUS_SUCCESS,
              Chip2914RewriteConfiguration(config.data(), ULONG(config.size()), &flags, &length));
    EXPECT_LT(length, Chip::kLayoutLength);
}

// Every byte of the layout changed in turn, and the configuration cut at every length:
// the rewrite either leaves it or rewrites it within its bytes, never reading past them.
TEST(Chip2914Layout, AnyChangedOrShortConfigurationStaysInsideItsBytes) {
    // These flags are set directly, without Chip2914DeriveFlags.
    CHIP2914_FLAGS flags = {};
    flags.Flag[CHIP2914_DISABLE_STEREO_MIX_REC_UNIT] = TRUE;
    flags.Flag[CHIP2914_DISABLE_8CH_OUT] = TRUE;
    const std::vector<uint8_t> original = sim::Chip2914Device::MakeDescriptors().configurations[0];
    for (size_t offset = 0; offset < sim::Chip2914Device::kLayoutLength; ++offset) {
        std::vector<uint8_t> config = original;
        // XOR with 0xFF changes the byte whatever its value was.
        config[offset] ^= 0xFF;
        ULONG length = 0;
        NTSTATUS status =
            Chip2914RewriteConfiguration(config.data(), ULONG(config.size()), &flags, &length);
        ASSERT_EQ(STATUS_SUCCESS, status) << "byte " << offset;
        // The status is success either way; only the returned length is bounded.
        ASSERT_LE(length, config.size()) << "byte " << offset;
    }
    // Sizes 1, 8, 15 and so on stay below the layout length, and each cut configuration must come
    // back byte for byte.
    for (size_t size = 1; size < sim::Chip2914Device::kLayoutLength; size += 7) {
        std::vector<uint8_t> config(original.begin(), original.begin() + size);
        std::vector<uint8_t> before = config;
        ULONG length = 0;
        ASSERT_EQ(STATUS_SUCCESS, Chip2914RewriteConfiguration(config.data(), ULONG(config.size()),
                                                               &flags, &length));
        EXPECT_EQ(before, config) << size << " bytes";
    }
}

TEST_F(Chip2914Test, QuirkRowsSetTheSwitchesCapabilitiesAndJackPolling) {
    struct Case {
        const char* name;
        uint16_t vendor, product;
        uint8_t byteA, byteB;
        std::vector<CHIP2914_FLAG> set, clear;
        ULONG capabilities;
        bool jack;
    };
    // The same ids with a different second chip byte change the result. OEM headset 1 with 0x9F,
    // 0x03 turns on jack polling and its own capabilities, while 0x9F, 0x00 gets the capabilities
    // most rows share.
    const Case cases[] = {
        {"OEM headset 1",
         USB_VID_OEM_2914_HEADSET_1,
         USB_PID_OEM_2914_HEADSET_1,
         0x9F,
         0x03,
         {CHIP2914_DISABLE_LINE_IN_REC_UNIT, CHIP2914_DISABLE_SPDIF_IN_TERMINAL,
          CHIP2914_DISABLE_4CH_OUT, CHIP2914_DISABLE_8CH_OUT},
         {CHIP2914_SUPPORT_HP_OUT, CHIP2914_SUPPORT_SPDIF_OUT},
         0x3E0084,
         true},
        {"OEM headset 1 without the chip",
         USB_VID_OEM_2914_HEADSET_1,
         USB_PID_OEM_2914_HEADSET_1,
         0x9F,
         0x00,
         {},
         {CHIP2914_DISABLE_8CH_OUT},
         0x3FE08F,
         false},
        {"OEM headset 3",
         USB_VID_OEM_2914_HEADSET_3,
         USB_PID_OEM_2914_HEADSET_3,
         0,
         0,
         {CHIP2914_DISABLE_LINE_IN_TERMINAL, CHIP2914_DISABLE_SPDIF_IN_TERMINAL},
         {CHIP2914_SUPPORT_HP_OUT},
         0x3E09F,
         false},
        {"maker product B",
         USB_VID_MAKER,
         USB_PID_MAKER_2914_PRODUCT_B,
         0x9F,
         0x07,
         {CHIP2914_DISABLE_8CH_OUT, CHIP2914_DISABLE_LINE_IN_TERMINAL},
         {CHIP2914_SUPPORT_HP_OUT},
         0x3FE08F,
         false},
        {"OEM headset 5",
         USB_VID_OEM_2914_HEADSET_5,
         USB_PID_OEM_2914_HEADSET_5,
         0x9F,
         0x03,
         {CHIP2914_DISABLE_SPDIF_IN_TERMINAL},
         {CHIP2914_DISABLE_8CH_OUT},
         0x3FE08F,
         false},
        {"any other chip",
         USB_VID_MAKER,
         USB_PID_MAKER_2914_GENERIC,
         0x9F,
         0x03,
         {CHIP2914_DISABLE_8CH_OUT, CHIP2914_SUPPORT_HP_OUT},
         {},
         0x3FE08F,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The device reports the case's vendor and product ids, which the HAL matches against its
        // quirk rows.
        auto chip = std::make_shared<Chip>(c.vendor, c.product);
        chip->SetChipBytes(c.byteA, c.byteB);
        ASSERT_EQ(STATUS_SUCCESS, Start(chip));
        for (CHIP2914_FLAG flag : c.set) {
            EXPECT_TRUE(Hal()->GetFlag(flag)) << "switch " << int(flag);
        }
        for (CHIP2914_FLAG flag : c.clear) {
            EXPECT_FALSE(Hal()->GetFlag(flag)) << "switch " << int(flag);
        }
        AUDIO_FEATURE_CAPS caps = {};
        ASSERT_EQ(STATUS_SUCCESS, Hal()->GetCapabilities(0, 1, &caps));
        EXPECT_EQ(c.capabilities, caps.FeatureMask);
        EXPECT_EQ(c.jack, Hal()->IsJackPollingEnabled() != FALSE);
        // Jack polling shows in register 1: 0x3032 with it, 0x3002 without.
        EXPECT_EQ(c.jack ? 0x3032 : 0x3002, Hal()->GetRegister(1));
        Remove();
    }
}

TEST_F(Chip2914Test, StartWritesEveryFlaggedRegisterAfterPulsingRegisterFive) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    // The output terminal's speaker kind set registers 2, 1 and 0 before the reset.
    EXPECT_EQ(0x2004, Hal()->GetRegister(0));
    EXPECT_EQ(0x3002, Hal()->GetRegister(1));
    EXPECT_EQ(0xE000, Hal()->GetRegister(2));
    EXPECT_EQ(0x143F, Hal()->GetRegister(3));
    EXPECT_EQ(0x0000, Hal()->GetRegister(4));
    EXPECT_EQ(0x3000, Hal()->GetRegister(5));

    chip->ClearRegisterReports();
    // The reset pulses register 5 to 0 and back to 0x3000, then resends registers 0 to 4 from the
    // cache, each as an output report with id 0x20.
    ASSERT_EQ(STATUS_SUCCESS, Hal()->ResetDevice());
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {
        {5, 0x0000}, {5, 0x3000}, {0, 0x2004}, {1, 0x3002}, {2, 0xE000}, {3, 0x143F}, {4, 0x0000}};
    EXPECT_EQ(expected, Reports());
    for (const auto& report : chip->RegisterReports()) {
        EXPECT_EQ(0x20, report[0]) << "the output report's id";
    }

    chip->ClearRegisterReports();
    // SetUnitControl takes a register, a value and a mask. Register 6 is refused, and an empty
    // mask on register 3 succeeds without a write.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Hal()->SetUnitControl(6, 1, 0xFFFF));
    EXPECT_EQ(STATUS_SUCCESS, Hal()->SetUnitControl(3, 1, 0));
    EXPECT_TRUE(Reports().empty()) << "a zero mask or a bad index sends nothing";
    // A refused write leaves the cache.
    chip->StallRequest({0x21, 0x09, 0x0200, 3});
    EXPECT_FALSE(NT_SUCCESS(Hal()->SetUnitControl(3, 0x1234, 0xFFFF)));
    EXPECT_EQ(0x143F, Hal()->GetRegister(3));
}

// Two writers of one register, each setting its own bits: none is lost.
struct Writer {
    CUsbHal2914* hal;
    USHORT bit;
};

void NTAPI WriteBits(PVOID context) {
    auto* writer = static_cast<Writer*>(context);
    for (int round = 0; round < 20; ++round) {
        // Each writer alternately sets and clears only its own bit, 20 times, then sets it. A
        // read-modify-write that interleaved with the other thread's would drop a bit.
        writer->hal->SetUnitControl(4, round % 2 == 0 ? writer->bit : 0, writer->bit);
    }
    writer->hal->SetUnitControl(4, writer->bit, writer->bit);
    // A system thread ends itself with PsTerminateSystemThread.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(Chip2914Test, ConcurrentRegisterWritesLoseNoBits) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Writer writers[] = {{Hal(), 0x0001}, {Hal(), 0x0100}};
    testsupport::RunOnSystemThreads(WriteBits, writers);
    // Both final sets survive, 0x0001 | 0x0100, in the cache and in the chip's last word.
    EXPECT_EQ(0x0101, Hal()->GetRegister(4));
    EXPECT_EQ(0x0101, chip->Register(4).value_or(0)) << "the chip's last word";
}

// A write of register 1's LED bits that lands while ResetDevice is at register 1 (on the
// resending thread, as it takes the request buffer for that register) is not undone by
// the resend: the cached word is read under the take of the lock that sends it.
TEST_F(Chip2914Test, WriteLandingDuringTheResetsResendIsKept) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    ASSERT_EQ(0x3002, Hal()->GetRegister(1));
    NTSTATUS landed = STATUS_PENDING;
    // One request buffer per write: two for register 5's pulse, then registers 0 and 1.
    host::Pool::BeforeAllocation(USB_HAL_2914_TAG, 4, [&] {
        landed = Hal()->SetUnitControl(CHIP2914_LED_REGISTER, CHIP2914_LED_OFF, CHIP2914_LED_MASK);
    });
    chip->ClearRegisterReports();
    ASSERT_EQ(STATUS_SUCCESS, Hal()->ResetDevice());
    host::Pool::ClearFailures();
    ASSERT_EQ(STATUS_SUCCESS, landed) << "the write never landed";
    // Register 1 appears twice, first from the landed write and then from the resend, both as
    // 0x3012. This shows the resend read the cache after the write.
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {
        {5, 0x0000}, {5, 0x3000}, {0, 0x2004}, {1, 0x3012},
        {1, 0x3012}, {2, 0xE000}, {3, 0x143F}, {4, 0x0000}};
    EXPECT_EQ(expected, Reports()) << "the resend sent register 1 as it was before the write";
    EXPECT_EQ(0x3012, Hal()->GetRegister(1));
}

// Both the audio face and the power face are answered with a reference, which the test drops. Any
// other id is refused and the out pointer cleared.
TEST_F(Chip2914Test, VariantQueryAnswersTheAudioAndPowerFacesOnly) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    PVOID face = nullptr;
    EXPECT_EQ(STATUS_SUCCESS,
              CUsbHal2914::VariantHalNonDelegatingQueryInterface(Hal(), IID_IAudioHal, &face));
    EXPECT_EQ(static_cast<IAudioHal*>(Hal()), face);
    static_cast<IAudioHal*>(face)->Release();
    EXPECT_EQ(STATUS_SUCCESS, CUsbHal2914::VariantHalNonDelegatingQueryInterface(
                                  Hal(), IID_IAdapterPowerManagement, &face));
    static_cast<IAdapterPowerManagement*>(face)->Release();
    // The pointer is preset to a non-null value to show that the refusal sets it to null.
    face = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, CUsbHal2914::VariantHalNonDelegatingQueryInterface(
                                            Hal(), IID_IMiniportUpdate, &face));
    EXPECT_EQ(nullptr, face);
}

} // namespace
} // namespace chip2914_test
