// The chip-8137 and chip-2926 HALs and entities on their simulated devices: the classes
// by unit id with their fixed ranges, master-channel switches, mapped levels on the wire,
// the capability records, the variant query, OEM headset 6's terminal rewrite, and the
// status interrupts that refresh only a unit with one control object.
#include "Chip8137Bench.h"

#include "framework/IMiniportUpdate.h"
#include "framework/IUacTerminal.h"
#include "framework/TerminalKind.h"
#include "usb/UsbDeviceIds.h"

#include <gtest/gtest.h>

namespace chip8137_test {
namespace {

// Checks the chip-8137 and chip-2926 HALs against simulated devices from the ChipTwinTest fixture.
// Each test starts the HAL on one chip with Start, looks up units through Feature or Entity,
// drives them through their IUacFeature faces or HAL calls, and checks the result in the device's
// control log or state. Each pass ends with Remove, so a later Start builds a fresh HAL. Levels
// are in 1/65536 dB: 256 * 256 is one decibel, so -60 * 256 * 256 is -60 dB. The plain-UAC1 rows
// show the device's own range coming through unchanged.
struct RangeCase {
    Chip chip;
    uint8_t unit;
    LONG maximum, minimum, resolution;
};

// The device's own ranges are the sim's words: only a plain UAC1 unit reports them.
TEST_F(ChipTwinTest, EachUnitIdHasItsClassWithItsFixedRange) {
    // A table keyed by chip and unit id, so one loop checks both chips. Units 11 and 12 appear
    // twice because on the chip-8137 they belong to a class with a fixed range, while on the
    // chip-2926 they are plain UAC1 units.
    const RangeCase cases[] = {
        {Chip::k8137, 9, 0, LONG(0xFFDF0000), 0x2000},
        {Chip::k8137, 10, 0x210000, -0x60000, 0x18000},
        {Chip::k8137, 11, 0x210000, -0x60000, 0x18000},
        {Chip::k8137, 12, 0x210000, -0x60000, 0x18000},
        {Chip::k8137, 13, 0x168000, LONG(0xFFDC0000), 0x18000},
        {Chip::k2926, 9, 0, LONG(0xFFDB0000), 0x10000},
        {Chip::k2926, 10, 0x168000, 0, 0x18000},
        {Chip::k2926, 13, 0x90001, -0xD8000, 0x18000},
        {Chip::k2926, 11, 0, -60 * 256 * 256, 256 * 256}, // plain UAC1: the device's range
        {Chip::k2926, 12, 0, -60 * 256 * 256, 256 * 256},
    };
    // Only one HAL runs at a time, so rows for the other chip are skipped rather than checked
    // against the wrong device.
    for (Chip chip : {Chip::k8137, Chip::k2926}) {
        SCOPED_TRACE(ChipName(chip));
        ASSERT_EQ(STATUS_SUCCESS, Start(chip));
        for (const RangeCase& c : cases) {
            if (c.chip != chip) {
                continue;
            }
            CUnitUac1Feature* unit = Feature(c.unit);
            // A missing unit stops this chip's pass, because the GetRange call below needs it.
            ASSERT_NE(nullptr, unit) << "unit " << int(c.unit);
            LONG maximum = 0, minimum = 0, resolution = 0;
            ASSERT_EQ(STATUS_SUCCESS, unit->GetRange(kVolume, &maximum, &minimum, &resolution))
                << "unit " << int(c.unit);
            EXPECT_EQ(c.maximum, maximum) << "unit " << int(c.unit);
            EXPECT_EQ(c.minimum, minimum) << "unit " << int(c.unit);
            EXPECT_EQ(c.resolution, resolution) << "unit " << int(c.unit);
        }
        // The range still asks the device, and its refusal is the range's.
        device->StallRequest({0xA1, 0x82, uint16_t(kVolume << 8 | 1),
                              uint16_t(Twin::kOutputUnit << 8 | Twin::kControlInterface)});
        // The stalled request is the class GET_MIN (0x82) for volume on channel 1 of the output
        // unit. So even a unit whose range is fixed must get a failure back when the device
        // refuses that read.
        LONG maximum = 0, minimum = 0, resolution = 0;
        EXPECT_FALSE(NT_SUCCESS(
            Feature(Twin::kOutputUnit)->GetRange(kVolume, &maximum, &minimum, &resolution)));
        Remove();
    }
}

TEST_F(ChipTwinTest, SwitchesLiveOnTheMasterChannelOnly) {
    ASSERT_EQ(STATUS_SUCCESS, Start(Chip::k8137));
    // Mute is a switch and lives only on channel 0, the master channel, so channel 1 is refused
    // both ways.
    auto* output = static_cast<IUacFeatureSwitch*>(Feature(Twin::kOutputUnit));
    UCHAR value = 0xFF;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, output->GetSwitch(kMute, 1, &value));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, output->SetSwitch(kMute, 1, 1));
    // The refused read leaves the caller's byte untouched, which is why it starts at 0xFF.
    EXPECT_EQ(0xFF, value);
    ULONG count = 0;
    EXPECT_EQ(STATUS_SUCCESS, output->GetSwitchChannelCount(kVolume, &count));
    // Asked with kVolume, the count is still one, so the count is per unit and not per control.
    EXPECT_EQ(1u, count) << "any control of the unit counts one switch channel";

    // Clearing the log keeps only this set's requests, so SetCurs sees exactly one SET_CUR with
    // wValue 0x0100 (mute on channel 0).
    device->ClearControlLog();
    ASSERT_EQ(STATUS_SUCCESS, output->SetSwitch(kMute, 0, 1));
    EXPECT_EQ(1, device->GetControl(Twin::kOutputUnit, kMute, 0)->current);
    EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{0x0100, 1}}),
              SetCurs(Twin::kOutputUnit, kMute));
    // The device is changed behind the HAL's back, so the read that follows must go to the device
    // and not to a cached value.
    ASSERT_TRUE(device->SetControl(Twin::kOutputUnit, kMute, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, output->GetSwitch(kMute, 0, &value));
    EXPECT_EQ(0, value);
}

TEST_F(ChipTwinTest, LevelsGoOnTheWireThroughTheUnitsMap) {
    struct Case {
        Chip chip;
        uint8_t unit;
        ULONG index;
        LONG level;
        uint16_t wValue; // control << 8 | channel, no remapping
        int device;
    };
    // For two-channel units, index i goes out as channel i + 1 (index 0 gives 0x0201, index 1
    // gives 0x0202). The mic monitor row goes out on channel 0. Device words come from each unit's
    // map: on the chip-8137 output unit, -1 dB (-65536) goes as -512. Minus infinity (0x80000000)
    // goes as the UAC1 word 0x8000.
    const Case cases[] = {
        {Chip::k8137, Twin::kMicRecUnit, 0, 0, 0x0201, -1024},
        {Chip::k8137, Twin::kMicRecUnit, 1, Db(6), 0x0202, 0},
        {Chip::k8137, Twin::kOutputUnit, 1, -256 * 256, 0x0202, -512},
        {Chip::k8137, Twin::kOutputUnit, 0, LONG(0x80000000), 0x0201, int16_t(0x8000)},
        {Chip::k2926, Twin::kOutputUnit, 0, Db(-10), 0x0201, -1936},
        {Chip::k2926, Twin::kMicRecUnit, 1, 0, 0x0202, 3456},
        {Chip::k2926, Twin::kMicMonitorUnit, 0, Db(1.5), 0x0200, 384},
    };
    for (Chip chip : {Chip::k8137, Chip::k2926}) {
        SCOPED_TRACE(ChipName(chip));
        ASSERT_EQ(STATUS_SUCCESS, Start(chip));
        for (const Case& c : cases) {
            if (c.chip != chip) {
                continue;
            }
            // The trace names unit and level, because one failing row would otherwise look like
            // every other row.
            SCOPED_TRACE("unit " + std::to_string(c.unit) + " level " + std::to_string(c.level));
            auto* unit = static_cast<IUacFeatureLevel*>(Feature(c.unit));
            device->ClearControlLog();
            ASSERT_EQ(STATUS_SUCCESS, unit->SetLevel(kVolume, c.index, c.level));
            EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{c.wValue, c.device}}),
                      SetCurs(c.unit, kVolume));
            LONG level = 0;
            ASSERT_EQ(STATUS_SUCCESS, unit->GetLevel(kVolume, c.index, &level));
            // Each row also checks the way back: reading the same index gives exactly the level
            // that was set, so the map turns the device word back into it.
            EXPECT_EQ(c.level, level) << "read back";
        }
        auto* output = static_cast<IUacFeatureLevel*>(Feature(Twin::kOutputUnit));
        LONG level = 0;
        // Index 2 is past the two channels and is refused before any request goes out.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, output->GetLevel(kVolume, 2, &level))
            << "two channels: indexes 0 and 1";
        auto* muteOnly = static_cast<IUacFeatureLevel*>(Feature(Twin::kRecMuteUnit));
        // The record-mute unit has only a mute control, so a volume read must fail.
        EXPECT_FALSE(NT_SUCCESS(muteOnly->GetLevel(kVolume, 0, &level))) << "no volume";
        Remove();
    }
}

// The level a table unit reports the device at, for every level of the range it states,
// lies within that range: the chip-8137's last step (below -32.4 dB) reads as the
// range's -33 dB, not as the -37 dB its word reads as.
TEST_F(ChipTwinTest, TableLevelsOnTheDeviceLieWithinTheStatedRange) {
    for (Chip chip : {Chip::k8137, Chip::k2926}) {
        SCOPED_TRACE(ChipName(chip));
        ASSERT_EQ(STATUS_SUCCESS, Start(chip));
        auto* output = static_cast<IUacFeatureLevel*>(Feature(Twin::kOutputUnit));
        LONG maximum = 0, minimum = 0, resolution = 0;
        ASSERT_EQ(STATUS_SUCCESS, output->GetRange(kVolume, &maximum, &minimum, &resolution));
        ASSERT_GT(resolution, 0);
        // Stepping by a quarter of the resolution samples levels between the table's steps as well
        // as on them, so each sent level is checked against the range.
        for (LONG sent = minimum; sent <= maximum; sent += resolution / 4) {
            LONG level = 0;
            ASSERT_TRUE(output->LevelOnDevice(kVolume, sent, &level)) << "a table unit";
            EXPECT_GE(level, minimum) << "sent " << sent;
            EXPECT_LE(level, maximum) << "sent " << sent;
        }
        LONG bottom = 0;
        ASSERT_TRUE(output->LevelOnDevice(kVolume, minimum, &bottom));
        // The lowest level maps to the range's minimum exactly, not merely somewhere inside the
        // range.
        EXPECT_EQ(minimum, bottom) << "the range's bottom is where its lowest level is";
        LONG silent = 0;
        ASSERT_TRUE(output->LevelOnDevice(kVolume, LONG(0x80000000), &silent));
        // 0x80000000 is outside the stated range but must come back unchanged, not clamped to the
        // bottom.
        EXPECT_EQ(LONG(0x80000000), silent) << "minus infinity stays";
        Remove();
    }
}

// Bass, mid and treble of each chip-8137 unit class are one signed byte in 1/4 dB, as
// UAC1 has them: neither the class's map nor its fixed range applies to them.
TEST_F(ChipTwinTest, Chip8137ToneControlsAreOneByteInQuarterDecibels) {
    const uint8_t units[] = {Twin::kOutputUnit, Twin::kMicMonitorUnit, Twin::kMicRecUnit};
    // The sim is given all three units explicitly, so each has the tone controls this test reads.
    ASSERT_EQ(
        STATUS_SUCCESS,
        Start(Chip::k8137, std::make_shared<Twin>(std::initializer_list<uint8_t>{
                               Twin::kOutputUnit, Twin::kMicMonitorUnit, Twin::kMicRecUnit})));
    for (uint8_t id : units) {
        // Controls 3, 4 and 5 are UAC1 bass, mid and treble.
        for (ULONG control : {3u, 4u, 5u}) {
            SCOPED_TRACE("unit " + std::to_string(id) + " control " + std::to_string(control));
            auto* unit = static_cast<IUacFeatureLevel*>(Feature(id));
            ASSERT_NE(nullptr, unit);
            LONG maximum = 0, minimum = 0, resolution = 0;
            ASSERT_EQ(STATUS_SUCCESS, unit->GetRange(control, &maximum, &minimum, &resolution));
            EXPECT_EQ(Db(12), maximum) << "the device's +48 quarter decibels";
            EXPECT_EQ(Db(-12), minimum);
            EXPECT_EQ(Db(1), resolution);
            device->ClearControlLog();
            ASSERT_EQ(STATUS_SUCCESS, unit->SetLevel(control, 0, Db(-2)));
            // The byte -8 (0xF8) in quarter decibels is the -2 dB sent, with no table in between.
            EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{uint16_t(control << 8), 0xF8}}),
                      SetCurs(id, uint8_t(control)))
                << "-2 dB goes as the byte -8";
            ASSERT_TRUE(device->SetControl(id, uint8_t(control), 0, 6));
            LONG level = 0;
            ASSERT_EQ(STATUS_SUCCESS, unit->GetLevel(control, 0, &level));
            // The device byte 6 reads back as 6 / 4 = 1.5 dB.
            EXPECT_EQ(Db(1.5), level);
        }
    }
}

TEST_F(ChipTwinTest, CapabilityRecordIsTheFamilysOwn) {
    struct Case {
        const char* name;
        Chip chip;
        uint16_t vendor, product;
        ULONG mask;
        ULONG value;
    };
    // The masks and values are the records each family and vendor/product pair must give. The last
    // row shares OEM 6's vendor but not its product, and gets the generic chip-2926 record.
    const Case cases[] = {
        {"chip-8137", Chip::k8137, USB_VID_MAKER, USB_PID_MAKER_8137_GENERIC, 0x3FE02F, 12},
        {"chip-2926", Chip::k2926, USB_VID_MAKER, USB_PID_MAKER_2926_GENERIC, 0x0F, 0},
        {"OEM headset 6", Chip::k2926, USB_VID_OEM_2926_HEADSET_6, USB_PID_OEM_2926_HEADSET_6, 0x24,
         0},
        {"another product of OEM 6's vendor", Chip::k2926, USB_VID_OEM_2926_HEADSET_6,
         USB_PID_OEM_2926_HEADSET_6 + 1, 0x0F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model carries the vendor and product ids, so the HAL sees them on the simulated
        // device. The chip-2926 branch is wrapped in a Twin pointer so both arms of the
        // conditional have the same type.
        std::shared_ptr<Twin> model =
            c.chip == Chip::k8137
                ? std::make_shared<sim::Chip8137Device>(c.vendor, c.product)
                : std::shared_ptr<Twin>(std::make_shared<sim::Chip2926Device>(c.vendor, c.product));
        ASSERT_EQ(STATUS_SUCCESS, Start(c.chip, model));
        AUDIO_FEATURE_CAPS caps = {};
        ASSERT_EQ(STATUS_SUCCESS, Hal()->GetCapabilities(0, TERMINAL_KIND_SPEAKERS, &caps));
        EXPECT_EQ(c.mask, caps.FeatureMask);
        EXPECT_EQ(c.value, caps.Value);
        // Each family's HAL runs two stream engines whatever its record.
        EXPECT_EQ(2u, Hal()->GetStreamEngineCount());
        Remove();
    }
}

// The HAL hands out its audio and power faces, never IMiniportUpdate, so the device
// object offers none either.
TEST_F(ChipTwinTest, QueryForMiniportUpdateFails) {
    for (Chip chip : {Chip::k8137, Chip::k2926}) {
        SCOPED_TRACE(ChipName(chip));
        ASSERT_EQ(STATUS_SUCCESS, Start(chip));
        // The pointer starts non-null, so the check below proves a refused query clears it.
        PVOID face = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  Hal()->NonDelegatingQueryInterface(IID_IMiniportUpdate, &face));
        EXPECT_EQ(nullptr, face);
        ASSERT_EQ(STATUS_SUCCESS, Hal()->NonDelegatingQueryInterface(IID_IAudioHal, &face));
        EXPECT_EQ(static_cast<IAudioHal*>(Hal()), face);
        // A successful query adds a reference to the HAL, which is given back here.
        static_cast<IAudioHal*>(face)->Release();
        face = nullptr;
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Device()->QueryInterface(IID_IMiniportUpdate, &face));
        Remove();
    }
}

TEST_F(ChipTwinTest, OemSixVendorsSpeakerTerminalBecomesHeadphonesOnChip2926Only) {
    struct Case {
        const char* name;
        Chip chip;
        uint16_t vendor;
        ULONG kind;
    };
    const Case cases[] = {
        {"chip-2926 of OEM 6's vendor", Chip::k2926, USB_VID_OEM_2926_HEADSET_6,
         TERMINAL_KIND_HEADPHONES},
        {"chip-2926 of the maker", Chip::k2926, USB_VID_MAKER, TERMINAL_KIND_SPEAKERS},
        {"chip-8137 of OEM 6's vendor", Chip::k8137, USB_VID_OEM_2926_HEADSET_6,
         TERMINAL_KIND_SPEAKERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The product id is not OEM 6's own, so only the vendor id decides the terminal rewrite.
        uint16_t product = USB_PID_OEM_2926_HEADSET_6 + 7;
        std::shared_ptr<Twin> model =
            c.chip == Chip::k8137
                ? std::make_shared<sim::Chip8137Device>(c.vendor, product)
                : std::shared_ptr<Twin>(std::make_shared<sim::Chip2926Device>(c.vendor, product));
        ASSERT_EQ(STATUS_SUCCESS, Start(c.chip, model));
        // Entity returns the terminal whose descriptor and face are inspected below.
        PCUNIT terminal = Entity(Twin::kOutputTerminal);
        ASSERT_NE(nullptr, terminal);
        IUacTerminal* face = nullptr;
        ASSERT_EQ(STATUS_SUCCESS,
                  terminal->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&face)));
        ULONG kind = 0, kinds = 0;
        EXPECT_EQ(STATUS_SUCCESS, face->GetKind(&kind));
        EXPECT_EQ(STATUS_SUCCESS, face->GetKindCount(&kinds));
        face->Release();
        EXPECT_EQ(c.kind, kind);
        // The rewritten terminal reports one kind, not speakers and headphones both.
        EXPECT_EQ(1u, kinds);
        const UCHAR* descriptor = terminal->Descriptor();
        // Bytes 4 and 5 of a UAC1 output terminal descriptor are wTerminalType, little-endian:
        // 0x0301 is speaker and 0x0302 is headphones.
        EXPECT_EQ(c.kind == TERMINAL_KIND_HEADPHONES ? 0x0302 : 0x0301,
                  descriptor[4] | descriptor[5] << 8)
            << "the configuration itself is rewritten";
        // The recording stream's terminal is the stream, not a speaker the capture wave
        // filter would be joined to.
        ASSERT_EQ(STATUS_SUCCESS,
                  Entity(Twin::kRecTerminal)
                      ->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&face)));
        EXPECT_EQ(STATUS_SUCCESS, face->GetKind(&kind));
        face->Release();
        EXPECT_EQ(ULONG(TERMINAL_KIND_STREAM), kind);
        Remove();
    }
}

// Only a unit with exactly one control object answers a status interrupt: the mute-only
// unit 14 is refreshed, the output unit with mute and volume is not, and the status
// thread goes on after it.
TEST_F(ChipTwinTest, StatusInterruptRefreshesOnlyAUnitWithOneControl) {
    ASSERT_EQ(STATUS_SUCCESS, Start(Chip::k8137));
    ASSERT_TRUE(Hal()->HasStatusThread());
    // The match picks class GET_CUR reads (0xA1, 0x81) aimed at the control interface.
    sim::RequestMatch reads;
    reads.requestType = 0xA1;
    reads.request = 0x81;
    // wIndex puts the unit id in the high byte and the interface in the low byte, so the count
    // covers one unit.
    auto readsOf = [&](uint8_t unit) {
        reads.index = uint16_t(unit << 8 | Twin::kControlInterface);
        return device->ControlLog(reads).size();
    };
    device->ClearControlLog();
    ASSERT_TRUE(device->ChangeControlOnDevice(Twin::kOutputUnit, kMute, 0, 1));
    // The wait gives the status thread time to take the interrupt and issue any refresh read.
    RunMs(100);
    EXPECT_EQ(0u, readsOf(Twin::kOutputUnit)) << "a unit of two objects is not refreshed";
    ASSERT_TRUE(device->ChangeControlOnDevice(Twin::kRecMuteUnit, kMute, 0, 1));
    RunMs(100);
    EXPECT_GT(readsOf(Twin::kRecMuteUnit), 0u) << "the mute-only unit re-reads its mute";
    // The thread is still running after ignoring a two-object unit and refreshing a one-object
    // unit.
    EXPECT_TRUE(Hal()->HasStatusThread());
}

} // namespace
} // namespace chip8137_test
