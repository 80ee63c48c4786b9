// The chip-2914 entities and processing nodes: the output unit's decibel table, the
// scaled monitor and recording units, the selector's input map, the output terminal's
// jacks by the switches, the jack and pair-swap nodes, and the render engine's formats
// and chip bits.
#include "Chip2914Bench.h"

#include "framework/IUacTerminal.h"
#include "usb/streaming/UsbStreamEngine.h"
#include "usb/variants/chip2914/Unit2914DspNode.h"
#include "usb/variants/chip2914/Unit2914FeatureA.h"
#include "usb/variants/chip2914/Unit2914Selector.h"
#include "usb/variants/chip2914/UsbHal2914DspNode.h"
#include "usb/variants/chip2914/UsbStreamEngine2914Out.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <cmath>

namespace chip2914_test {
namespace {

// This is the lowest LONG value. The output unit sends it as the device word -32768, as the second
// test checks.
constexpr LONG kMinusInfinity = LONG(0x80000000);
// Levels are 16.16 fixed-point decibels. Db(3) is 3 * 65536 = 196608, and Db(-1.5) is -98304.
constexpr LONG Db(double db) {
    return LONG(db * 65536);
}

// This is an unchecked cast, so only use it on ids that the HAL builds as UAC1 feature units.
CUnitUac1Feature* Feature(PCUNIT entity) {
    return static_cast<CUnitUac1Feature*>(entity);
}

TEST(Chip2914Table, OutputUnitMapsTheChipsStepsThroughItsDecibelTable) {
    struct Case {
        LONG level;
        SHORT device;
    };
    // A level between table steps lands on a step: -100*256 and -62*256 both give -256. Anything
    // below the table, such as -40000*256, takes the lowest step, -9728, and a positive level such
    // as Db(3) takes step 0.
    const Case toDevice[] = {
        {0, 0},     {-100 * 256, -256}, {-32768 * 256, -9728},
        {Db(3), 0}, {-62 * 256, -256},  {-40000 * 256, -9728}, // below the table: its lowest step
    };
    for (const Case& c : toDevice) {
        EXPECT_EQ(c.device, CUnit2914FeatureA::DbToDevice(c.level)) << "level " << c.level;
    }
    // In the other direction, table words give their listed level (-9216 gives -8500), and -10000
    // comes back as -10000.
    const Case toDb[] = {{-62, -256}, {-8500, -9216}, {0, 0}, {-10000, -10000}};
    for (const Case& c : toDb) {
        EXPECT_EQ(c.level, CUnit2914FeatureA::DeviceToDb(c.device)) << "device " << c.device;
    }
}

// SetLevel, GetLevel and GetRange of unit 13 all go through the table that the previous test pins.
TEST_F(Chip2914Test, OutputUnitSendsAndReadsTheTablesValues) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUnitUac1Feature* unit = Feature(Entity(13));
    ASSERT_NE(nullptr, unit);
    ASSERT_EQ(STATUS_SUCCESS, unit->SetLevel(2, 0, -100 * 256));
    // GetControl takes the entity, the control selector and the channel, so this reads control 2
    // on channel 1 of unit 13.
    EXPECT_EQ(-256, chip->GetControl(13, 2, 1)->current);
    ASSERT_EQ(STATUS_SUCCESS, unit->SetLevel(2, 0, kMinusInfinity));
    // The cast reads current as a signed 16-bit word.
    EXPECT_EQ(-32768, int16_t(chip->GetControl(13, 2, 1)->current));
    ASSERT_TRUE(chip->SetControl(13, 2, 1, -9216));
    LONG level = 0;
    ASSERT_EQ(STATUS_SUCCESS, unit->GetLevel(2, 0, &level));
    // DeviceToDb gives -8500 for -9216, and GetLevel reports that number scaled by 256.
    EXPECT_EQ(-8500 * 256, level);
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_EQ(STATUS_SUCCESS, unit->GetRange(2, &maximum, &minimum, &step));
    EXPECT_EQ(0, maximum);
    EXPECT_EQ(-9728 * 256, minimum);
    // 0x4000 is Db(0.25).
    EXPECT_EQ(0x4000, step);
}

// Unit 13's volume of each stream channel is read and written on the unit's own
// channel: only the 8-channel unit (the pair swap's mode) has channels 7 and 8, with
// which the wire swaps 5 and 6.
TEST_F(Chip2914Test, OutputUnitVolumeReachesTheUnitsOwnChannels) {
    struct Case {
        const char* name;
        uint8_t chipByteA; // 0x9F: the family's chip, whose 8-channel output is off
        std::vector<int> wire;
    };
    const Case cases[] = {
        {"6 channels", 0x9F, {1, 2, 3, 4, 5, 6}},
        {"8 channels", 0x00, {1, 2, 3, 4, 7, 8, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<Chip>();
        // The second chip byte is 0x03 in both cases, so only the first byte decides whether the
        // 8-channel output is on.
        model->SetChipBytes(c.chipByteA, 0x03);
        ASSERT_EQ(STATUS_SUCCESS, Start(model));
        CUnitUac1Feature* unit = Feature(Entity(Chip::kOutputUnit));
        ASSERT_NE(nullptr, unit);
        ULONG count = 0;
        ASSERT_EQ(STATUS_SUCCESS, unit->GetLevelChannelCount(2, &count));
        // The unit lists 6 or 8 stream channels, depending on the chip bytes.
        ASSERT_EQ(c.wire.size(), count);
        // The log is cleared here so that only the requests made by the loop below are inspected.
        chip->ClearControlLog();
        for (ULONG index = 0; index < count; ++index) {
            ASSERT_EQ(STATUS_SUCCESS, unit->SetLevel(2, index, Db(-1)));
            LONG level = 0;
            ASSERT_EQ(STATUS_SUCCESS, unit->GetLevel(2, index, &level));
        }
        std::vector<int> sets, gets;
        for (const sim::ControlRecord& record : chip->ControlLog()) {
            // wIndex carries the entity in its high byte and the interface in its low byte. wValue
            // carries the control selector high and the channel low, so only control-2 requests to
            // the output unit count.
            if (record.setup.index != (Chip::kOutputUnit << 8 | Chip::kControlInterface) ||
                (record.setup.value >> 8) != 2) {
                continue;
            }
            (record.setup.requestType == 0x21 ? sets : gets).push_back(record.setup.value & 0xFF);
        }
        // In the 8-channel case, stream channels 5 and 6 (indexes 4 and 5) go out on unit channels
        // 7 and 8, matching the pair swap node below.
        EXPECT_EQ(c.wire, sets) << "SET_CUR channels";
        EXPECT_EQ(c.wire, gets) << "GET_CUR channels";
        // Each case starts its own device, so the current one is removed before the next Start.
        Remove();
    }
}

TEST_F(Chip2914Test, MonitorAndRecordingUnitsScaleTheirLevels) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUnitUac1Feature* monitor = Feature(Entity(9));
    CUnitUac1Feature* recording = Feature(Entity(8));
    ASSERT_NE(nullptr, monitor);
    ASSERT_NE(nullptr, recording);
    struct Case {
        CUnitUac1Feature* unit;
        uint8_t id;
        int32_t device;
        LONG reported;
    };
    // The monitor unit (9) reads a word of -1 dB as -1.5 dB. The recording unit (8) reads -4 dB as
    // -1.5 dB.
    const Case cases[] = {
        {monitor, 9, -256, Db(-1.5)},
        {monitor, 9, 0, 0},
        {recording, 8, -4 * 256, Db(-1.5)},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(chip->SetControl(c.id, 2, 0, c.device));
        LONG level = 0;
        ASSERT_EQ(STATUS_SUCCESS, c.unit->GetLevel(2, 0, &level));
        EXPECT_EQ(c.reported, level) << "unit " << int(c.id) << " device " << c.device;
    }
    ASSERT_EQ(STATUS_SUCCESS, monitor->SetLevel(2, 0, Db(-1.5)));
    EXPECT_EQ(-256, chip->GetControl(9, 2, 0)->current) << "-1.5 dB sends -1 dB";
    // A positive word counts 3 dB per decibel: the range reports it so, without wrapping.
    LONG maximum = 0, minimum = 0, step = 0;
    ASSERT_TRUE(chip->SetRange(9, 2, 0, -60 * 256, 12 * 256, 256));
    ASSERT_EQ(STATUS_SUCCESS, monitor->GetRange(2, &maximum, &minimum, &step));
    // 12 dB on the chip counts as 3 x 12 = 36 dB. -60 dB reads as -90 dB, and the 1 dB step
    // becomes 0x18000, which is Db(1.5).
    EXPECT_EQ(Db(36), maximum);
    EXPECT_EQ(Db(-90), minimum);
    EXPECT_EQ(0x18000, step);
    ASSERT_TRUE(chip->SetRange(8, 2, 0, -60 * 256, 0x7F00, 256));
    ASSERT_EQ(STATUS_SUCCESS, recording->GetRange(2, &maximum, &minimum, &step));
    // 0x7F00 is 127 dB, and tripled it would be Db(381). The reported maximum stops at 32767 *
    // 256, the largest signed 16-bit word scaled by 256.
    EXPECT_EQ(32767 * 256, maximum) << "3 x 127 dB is kept within a word";
}

TEST_F(Chip2914Test, SelectorMapsPinsToTheChipsSourceValues) {
    // Keeping the stereo mix gives the selector a fourth pin, mapped to chip value 4.
    ASSERT_EQ(STATUS_SUCCESS, Start(nullptr, {{"DisableStereoMixRecUnit", 0}}));
    auto* selector = static_cast<CUnit2914Selector*>(Entity(Chip::kRecSelector));
    ASSERT_NE(nullptr, selector);
    EXPECT_EQ(1, selector->GetPinValue(1));
    EXPECT_EQ(2, selector->GetPinValue(2));
    EXPECT_EQ(3, selector->GetPinValue(3));
    EXPECT_EQ(4, selector->GetPinValue(4));
    // Pin 5 is past the selector's pins, so it maps to 0 and SetSelection refuses it.
    EXPECT_EQ(0, selector->GetPinValue(5));
    ASSERT_EQ(STATUS_SUCCESS, selector->SetSelection(4));
    EXPECT_EQ(4, chip->SelectorValue());
    ULONG pin = 0;
    ASSERT_EQ(STATUS_SUCCESS, selector->GetSelection(&pin));
    EXPECT_EQ(4u, pin);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, selector->SetSelection(5));
    Remove();

    // Without the stereo mix its value 4 names no pin: pin 1, and the chip is set to it.
    ASSERT_EQ(STATUS_SUCCESS, Start());
    selector = static_cast<CUnit2914Selector*>(Entity(Chip::kRecSelector));
    ASSERT_NE(nullptr, selector);
    ASSERT_EQ(STATUS_SUCCESS, selector->SetSelection(3));
    // This is a raw class SET_CUR to the selector (value 0, the entity in wIndex's high byte, one
    // data byte). It moves the chip's source to 4 without going through the HAL.
    sim::UsbSetup set{0x21, 0x01, 0, uint16_t(Chip::kRecSelector << 8), 1};
    ASSERT_EQ(host::UsbHandshake::Ack, chip->Control(set, std::vector<uint8_t>{4}).handshake);
    ASSERT_EQ(STATUS_SUCCESS, selector->GetSelection(&pin));
    // GetSelection finds no pin for chip value 4, so it answers pin 1 and writes 1 back to the
    // chip.
    EXPECT_EQ(1u, pin);
    EXPECT_EQ(1, chip->SelectorValue());
}

// Returns null for a missing entity or for one without the terminal interface. The Release drops
// the reference that QueryInterface added, so the pointer stays usable only while the HAL holds
// the entity.
IUacTerminal* OutputTerminal(PCUNIT entity) {
    IUacTerminal* terminal = nullptr;
    if (entity == nullptr || !NT_SUCCESS(entity->QueryInterface(
                                 IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal)))) {
        return nullptr;
    }
    terminal->Release(); // the HAL keeps the entity
    return terminal;
}

TEST_F(Chip2914Test, OutputTerminalJacksFollowTheSwitches) {
    struct Case {
        const char* name;
        std::map<std::string, uint32_t> settings;
        ULONG kinds;
        ULONG speakerJacks;
    };
    // With chip bytes 0, 0 the defaults give 3 kinds and 4 speaker jacks. With headphone and
    // S/PDIF output off and 8 channels off, there is 1 kind with 3 jacks.
    const Case cases[] = {
        {"all kinds, 8 channels", {}, 3, 4},
        {"speakers alone, 6 channels",
         {{"SupportHPOut", 0}, {"SupportSpdifOut", 0}, {"Disable8ChOutSupported", 1}},
         1,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chip = std::make_shared<Chip>();
        chip->SetChipBytes(0, 0);
        ASSERT_EQ(STATUS_SUCCESS, Start(chip, c.settings));
        IUacTerminal* terminal = OutputTerminal(Entity(Chip::kOutputTerminal));
        ASSERT_NE(nullptr, terminal);
        ULONG kinds = 0, count = 0;
        ASSERT_EQ(STATUS_SUCCESS, terminal->GetKindCount(&kinds));
        EXPECT_EQ(c.kinds, kinds);
        ASSERT_EQ(STATUS_SUCCESS, terminal->GetJackCount(&count, 0));
        EXPECT_EQ(c.speakerJacks, count);
        // Kind indexes run from 0 to kinds - 1, so the count itself is refused. The same holds for
        // the descriptions below.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, terminal->GetJackCount(&count, kinds));
        JACK_RECORD jacks[5] = {};
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  terminal->GetJackDescriptions(sizeof(jacks), jacks, kinds));
        // A buffer one record short of the speaker jacks is refused before anything is written.
        EXPECT_EQ(
            STATUS_INVALID_PARAMETER,
            terminal->GetJackDescriptions(sizeof(JACK_RECORD) * (c.speakerJacks - 1), jacks, 0));
        EXPECT_EQ(0u, jacks[0].ChannelMapping) << "a short buffer is not written";
        ASSERT_EQ(STATUS_SUCCESS, terminal->GetJackDescriptions(sizeof(jacks), jacks, 0));
        EXPECT_EQ(0x3u, jacks[0].ChannelMapping);
        EXPECT_EQ(0x00FF00u, jacks[0].Color);
        EXPECT_EQ(0xFF8000u, jacks[1].Color);
        EXPECT_EQ(ULONG(eGeoLocRear), jacks[0].GeoLocation);
        EXPECT_EQ(1u, jacks[0].IsConnected) << "speakers are the current kind";
        // Kind index 2 is the optical jack, and it is unconnected while speakers are current.
        if (kinds == 3) {
            ASSERT_EQ(STATUS_SUCCESS, terminal->GetJackDescriptions(sizeof(jacks), jacks, 2));
            EXPECT_EQ(ULONG(eConnTypeOptical), jacks[0].ConnectionType);
            EXPECT_EQ(0u, jacks[0].IsConnected);
            // SetKind accepts 3 here even though the jack queries refuse index 3. The choice
            // reaches the register cache: register 2 becomes 0xE7F8 and register 0 gains bit
            // 0x8000.
            EXPECT_EQ(STATUS_SUCCESS, terminal->SetKind(3));
            EXPECT_EQ(0xE7F8, Hal()->GetRegister(2));
            EXPECT_EQ(0x8000, Hal()->GetRegister(0) & 0x8000);
        } else {
            // With a single kind, SetKind(2) fails.
            EXPECT_EQ(STATUS_UNSUCCESSFUL, terminal->SetKind(2));
        }
        Remove();
    }
    // "SetJackConnect" shows every kind connected.
    ASSERT_EQ(STATUS_SUCCESS, Start(nullptr, {{"SetJackConnect", 1}}));
    IUacTerminal* terminal = OutputTerminal(Entity(Chip::kOutputTerminal));
    ASSERT_NE(nullptr, terminal);
    JACK_RECORD jack = {};
    // Kind index 1 is not the current kind, yet with the switch set it reports connected.
    ASSERT_EQ(STATUS_SUCCESS, terminal->GetJackDescriptions(sizeof(jack), &jack, 1));
    EXPECT_EQ(1u, jack.IsConnected);
}

// ---------------------------------------------------------------- processing nodes

WAVEFORMATEXTENSIBLE PcmFormat(WORD channels) {
    // This is 16-bit PCM at 48 kHz with the extensible header. nAvgBytesPerSec stays 0 unless the
    // caller sets it, as the open test does.
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 16;
    format.Format.nBlockAlign = WORD(channels * 2);
    format.Format.cbSize = 22;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return format;
}

struct Channels {
    // Each channel holds four floats of 0.5. The pointers are kept apart from the data, so a node
    // may reorder the pointer array while data still shows which buffer is which.
    explicit Channels(int count) : data(count, std::vector<float>(4, 0.5f)) {
        for (auto& channel : data) {
            pointers.push_back(channel.data());
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

TEST(Chip2914Nodes, JackNodeScalesOrSilencesPcmAndLeavesOtherFormats) {
    // The node comes from the host pool through placement new and is held by one AddRef, which the
    // Release at the end drops.
    auto* node = new (NonPagedPoolNx, host::Pool::Tag("2914")) CUsbHal2914DspNode();
    node->AddRef();
    WAVEFORMATEXTENSIBLE pcm = PcmFormat(2);
    struct Case {
        LONG mode;
        float expected;
    };
    // Mode 0 leaves the samples at 0.5, mode 1 quarters them to 0.125, and mode 2 silences them;
    // the last of the four frames is checked.
    for (const Case& c : {Case{0, 0.5f}, Case{1, 0.125f}, Case{2, 0.0f}}) {
        Channels channels(2);
        node->SetMode(c.mode);
        ASSERT_EQ(STATUS_SUCCESS, node->Process(&pcm, channels.pointers.data(), 4));
        for (const auto& channel : channels.data) {
            EXPECT_EQ(c.expected, channel[3]) << "mode " << c.mode;
        }
    }
    WAVEFORMATEXTENSIBLE ac3 = pcm;
    // Setting SubFormat's first field to 0x0092 gives the subtype that Count below tallies as
    // AC-3. Its bytes must pass untouched even in the silencing mode.
    ac3.SubFormat.Data1 = 0x0092;
    std::vector<uint8_t> bytes(16, 0x55);
    node->SetMode(2);
    ASSERT_EQ(STATUS_SUCCESS, node->Process(&ac3, bytes.data(), 4));
    EXPECT_EQ(std::vector<uint8_t>(16, 0x55), bytes);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, node->Process(&pcm, nullptr, 4));
    // ClearMode returns the node to mode 0.
    EXPECT_EQ(STATUS_SUCCESS, node->ClearMode());
    EXPECT_EQ(0, node->GetMode());
    node->Release();
}

// This node moves only pointers, never samples. With exactly 8 channels, slots 4 and 5 trade
// places with slots 6 and 7; any other count leaves the array as it was.
TEST(Chip2914Nodes, PairSwapExchangesBackAndSidePairsOfEightChannelsOnly) {
    auto* node = new (NonPagedPoolNx, host::Pool::Tag("2914")) CUnit2914DspNode();
    node->AddRef();
    for (WORD count : {WORD(2), WORD(6), WORD(7), WORD(8)}) {
        Channels channels(count);
        std::vector<float*> before = channels.pointers;
        WAVEFORMATEXTENSIBLE pcm = PcmFormat(count);
        ASSERT_EQ(STATUS_SUCCESS, node->Process(&pcm, channels.pointers.data(), 4));
        if (count != 8) {
            // Pointers are compared rather than samples because every sample is the same 0.5.
            EXPECT_EQ(before, channels.pointers) << count << " channels";
            continue;
        }
        std::vector<float*> swapped = before;
        std::swap(swapped[4], swapped[6]);
        std::swap(swapped[5], swapped[7]);
        EXPECT_EQ(swapped, channels.pointers);
        WAVEFORMATEXTENSIBLE ac3 = pcm;
        ac3.SubFormat.Data1 = 0x0092;
        std::vector<float*> untouched = channels.pointers;
        // An AC-3 format passes through unchanged even at 8 channels.
        ASSERT_EQ(STATUS_SUCCESS, node->Process(&ac3, channels.pointers.data(), 4));
        EXPECT_EQ(untouched, channels.pointers);
    }
    EXPECT_EQ(STATUS_INVALID_PARAMETER, node->Process(nullptr, nullptr, 4));
    node->Release();
}

// ---------------------------------------------------------------- render engine

CUsbStreamEngine2914Out* RenderEngine(CUsbHal2914* hal) {
    // Returns the first engine that is not a capture engine, downcast through CStreamEngine, or
    // null when there is none or every query fails.
    for (ULONG index = 0; index < hal->GetStreamEngineCount(); ++index) {
        IStreamEngine* engine = nullptr;
        if (NT_SUCCESS(hal->GetStreamEngine(index, &engine)) && !engine->IsCapture()) {
            return static_cast<CUsbStreamEngine2914Out*>(static_cast<CStreamEngine*>(engine));
        }
    }
    return nullptr;
}

struct FormatCounts {
    int highRatePcm = 0;
    int ac3 = 0;
};

// Counts the formats with the AC-3 subtype and the PCM (subtype 1) formats at 96 kHz; all other
// formats are ignored.
FormatCounts Count(IStreamEngine* engine) {
    FormatCounts counts;
    for (ULONG index = 0; index < engine->GetFormatCount(); ++index) {
        WAVEFORMATEXTENSIBLE format = {};
        EXPECT_EQ(STATUS_SUCCESS, engine->GetFormat(index, &format));
        if (format.SubFormat.Data1 == 0x0092) {
            ++counts.ac3;
        } else if (format.SubFormat.Data1 == 1 && format.Format.nSamplesPerSec == 96000) {
            ++counts.highRatePcm;
        }
    }
    return counts;
}

// Renaming the engine rebuilds its format list for the current kind. Kind 2 lists one 96 kHz PCM
// format, kind 1 none, and kind 3 one plus three AC-3 formats. Repeating kind 3 gives the same
// counts, so a rebuild replaces the list rather than adding to it.
TEST_F(Chip2914Test, RenamingReshapesTheFormatsByTheOutputKind) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUsbStreamEngine2914Out* engine = RenderEngine(Hal());
    IUacTerminal* terminal = OutputTerminal(Entity(Chip::kOutputTerminal));
    ASSERT_NE(nullptr, engine);
    ASSERT_NE(nullptr, terminal);
    EXPECT_EQ(0, Count(engine).highRatePcm) << "speakers get no 96 kHz";
    struct Step {
        ULONG kind;
        int highRatePcm;
        int ac3;
    };
    for (const Step& step : {Step{2, 1, 0}, Step{1, 0, 0}, Step{3, 1, 3}, Step{3, 1, 3}}) {
        ASSERT_EQ(STATUS_SUCCESS, terminal->SetKind(step.kind));
        ASSERT_EQ(STATUS_SUCCESS, engine->SetName(L"Renamed"));
        FormatCounts counts = Count(engine);
        EXPECT_EQ(step.highRatePcm, counts.highRatePcm) << "kind " << step.kind;
        EXPECT_EQ(step.ac3, counts.ac3) << "kind " << step.kind;
    }
}

// Registering a client needs a notify callback, but these tests never watch notifications.
void NTAPI IgnoreNotify(PVOID, PVOID, PVOID) {}

// An AC-3 open writes register 0 twice, the second word adding bit 0x0002, while a PCM open writes
// it once.
TEST_F(Chip2914Test, OpenWritesTheChipsRateAndFormatBits) {
    ASSERT_EQ(STATUS_SUCCESS, Start());
    CUsbStreamEngine2914Out* engine = RenderEngine(Hal());
    IUacTerminal* terminal = OutputTerminal(Entity(Chip::kOutputTerminal));
    ASSERT_NE(nullptr, engine);
    ASSERT_NE(nullptr, terminal);
    struct Case {
        const char* name;
        ULONG kind;
        WORD channels;
        ULONG rate;
        ULONG subtype;
        ULONG mask;
        std::vector<uint16_t> register0; // the words written to register 0 by the open
    };
    // The rate field and the non-PCM bit are what the opens change.
    ASSERT_EQ(STATUS_SUCCESS, terminal->SetKind(3));
    // The mask clears exactly the bits the opens change. Every expected word is therefore the
    // kind-3 register with only those bits set.
    const uint16_t base = Hal()->GetRegister(0) & ~0x7002;
    const Case cases[] = {
        {"48 kHz AC-3", 3, 2, 48000, 0x0092, 0, {uint16_t(base | 0x2000), uint16_t(base | 0x2002)}},
        {"32 kHz PCM", 3, 4, 32000, 1, KSAUDIO_SPEAKER_QUAD, {uint16_t(base | 0x2000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(STATUS_SUCCESS, terminal->SetKind(c.kind));
        ASSERT_EQ(STATUS_SUCCESS, engine->SetName(L"Renamed"));
        WAVEFORMATEXTENSIBLE format = PcmFormat(c.channels);
        format.Format.nSamplesPerSec = c.rate;
        // This average byte rate is rate times block align; for example, 32000 * 8 = 256000 for
        // four channels.
        format.Format.nAvgBytesPerSec = c.rate * format.Format.nBlockAlign;
        format.Samples.wValidBitsPerSample = 16;
        format.dwChannelMask = c.mask;
        format.SubFormat.Data1 = c.subtype;
        // The engine is also the cyclic-control interface. A client is registered, opened, closed
        // and then unregistered, in that order.
        ICyclicControl* control = static_cast<ICyclicControl*>(engine);
        PCYCLIC_CLIENT client = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, control->RegisterClient(CYCLIC_CLIENT_WAVE, &format, 10, 3,
                                                          IgnoreNotify, nullptr, &client));
        // Reports are cleared after registration so that only the writes made by the open are
        // compared.
        chip->ClearRegisterReports();
        ULONG ms = 0, frame = 0;
        EXPECT_EQ(STATUS_SUCCESS, control->OpenClient(client->Registration, &ms, &frame));
        std::vector<uint16_t> written;
        for (const auto& [index, value] : Reports()) {
            if (index == 0) {
                written.push_back(value);
            }
        }
        EXPECT_EQ(c.register0, written);
        EXPECT_EQ(STATUS_SUCCESS, control->CloseClient(client->Registration));
        EXPECT_EQ(STATUS_SUCCESS, control->UnregisterClient(client->Registration));
    }
}

} // namespace
} // namespace chip2914_test
