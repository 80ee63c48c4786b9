// The generic start on family devices that lie: one table of hostile descriptor sets and
// replies for the USB Audio Class 2.0 function and the chip-2914 device, each with the
// outcome it must have (the start fails with a given status, or it starts without what
// was bad), the debugger message that says why, and a removal that leaves no pool and no
// thread. Each row runs as its own test; the generic adapter's HAL factory chooses the
// family from the descriptors and the chip string, as it does for a real device.
#include "HardeningSupport.h"

#include "miniports/PrivatePropertySets.h"
#include "usb/variants/chip4871/UsbHal4871.h"
#include "usb/variants/uac2/Uac2Descriptors.h"
#include "sim/HalProbeDevice.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace hardening_test {
namespace family_hostile_device_tests {

using sim::Chip2914Device;
using sim::Uac2Device;
namespace desc = sim::desc;
namespace uac2 = sim::uac2;

enum class Outcome { Fails, Starts };

struct FamilyCase {
    std::string name; // the test's name
    std::function<std::shared_ptr<host::UsbDeviceModel>()> make;
    Outcome outcome;
    NTSTATUS status;     // the start's status when it fails
    std::string message; // what the debugger output must hold
    // After a start: what must be there (may send interrupts, read the device's log).
    std::function<void(GenericHardeningTest&)> check = nullptr;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const FamilyCase& c, std::ostream* os) {
    *os << c.name;
}

Bytes& Config(DescriptorSet& set) {
    return set.configurations.at(0);
}

// ---------------------------------------------------------------- UAC2 makers

std::function<std::shared_ptr<host::UsbDeviceModel>()> Uac2Edited(Edit edit) {
    return [edit] {
        DescriptorSet set = GenericHardeningTest::Uac2Descriptors();
        edit(set);
        return GenericHardeningTest::Uac2(set);
    };
}

// The simulated device, set up further by `setup` before it is plugged.
std::function<std::shared_ptr<host::UsbDeviceModel>()>
Uac2With(std::function<void(ScriptedUac2&)> setup) {
    return [setup] {
        auto device = GenericHardeningTest::Uac2();
        setup(*device);
        return device;
    };
}

// A UAC2 feature unit with a master bitmap only (mute), from `source`.
Bytes Uac2FeatureUnit(uint8_t id, uint8_t source) {
    return {10, desc::kCsInterface, desc::kAcFeatureUnit, id, source, 0x03, 0, 0, 0, 0};
}

// The render unit replaced by a chain through every id the device leaves free (16 to
// 255 but the clock's), the speaker at its end.
void ChainThroughEveryFreeId(DescriptorSet& set) {
    Bytes chain;
    uint8_t previous = Uac2Device::kStreamInput;
    for (int id = 16; id <= 255; ++id) {
        if (id == Uac2Device::kClock) {
            continue;
        }
        for (uint8_t b : Uac2FeatureUnit(static_cast<uint8_t>(id), previous)) {
            chain.push_back(b);
        }
        previous = static_cast<uint8_t>(id);
    }
    size_t at = FindEntity(Config(set), Uac2Device::kRenderUnit);
    Splice(set, at, Config(set)[at], chain);
    EntityByte(Uac2Device::kSpeaker, 7, previous)(set);
}

// The device's IN replies to a class request of `request` to the entity `entity`
// rewritten by `change` (the reply as the device would send it, cut to wLength).
std::function<void(ScriptedUac2&)>
ReplyTo(uint8_t request, uint8_t entity, std::function<void(const sim::UsbSetup&, Bytes&)> change) {
    return [=](ScriptedUac2& device) {
        device.onReply = [=](const sim::UsbSetup& setup, int, sim::UsbReply& reply) {
            if (setup.In() && setup.Type() == 1 && setup.request == request &&
                (setup.index >> 8) == entity && reply.handshake == sim::UsbHandshake::Ack) {
                change(setup, reply.data);
            }
        };
    };
}

void Put16(Bytes& bytes, size_t at, uint16_t value) {
    if (at + 2 <= bytes.size()) {
        bytes[at] = static_cast<uint8_t>(value);
        bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    }
}

std::function<void(ScriptedUac2&)>
ClockRange(std::function<void(const sim::UsbSetup&, Bytes&)> change) {
    return ReplyTo(uac2::kRange, Uac2Device::kClock, std::move(change));
}

std::function<void(ScriptedUac2&)> RenderUnitRange(std::function<void(Bytes&)> change) {
    return ReplyTo(uac2::kRange, Uac2Device::kRenderUnit,
                   [change](const sim::UsbSetup&, Bytes& bytes) { change(bytes); });
}

// The render unit's vendor block: its 16 bytes of header, wLength `claimed`, then `bitmaps`.
std::function<void(ScriptedUac2&)> RenderUnitBlock(uint16_t claimed,
                                                   std::vector<uint32_t> bitmaps) {
    return [=](ScriptedUac2& device) {
        Bytes block(16, 0);
        block.push_back(static_cast<uint8_t>(claimed));
        block.push_back(static_cast<uint8_t>(claimed >> 8));
        for (uint32_t bitmap : bitmaps) {
            for (int shift = 0; shift < 32; shift += 8) {
                block.push_back(static_cast<uint8_t>(bitmap >> shift));
            }
        }
        device.SetUnitMemory(Uac2Device::kRenderUnit, block);
    };
}

// ---------------------------------------------------------------- UAC2 streaming edits

using StreamFinder = size_t (*)(const Bytes&, uint8_t, uint8_t);

// A byte of the streaming descriptor `find` locates in that alternate setting.
Edit StreamByte(StreamFinder find, uint8_t number, uint8_t alt, size_t at, uint8_t value) {
    return [=](DescriptorSet& set) {
        size_t offset = find(Config(set), number, alt);
        if (offset != kNotFound) {
            Poke(set, offset + at, value);
        }
    };
}

// That streaming descriptor cut to `length` bytes, its bLength too.
Edit ResizeStream(StreamFinder find, uint8_t number, uint8_t alt, uint8_t length) {
    return
        [=](DescriptorSet& set) { ResizeDescriptor(set, find(Config(set), number, alt), length); };
}

// Offsets in a UAC2 AS_GENERAL and FORMAT_TYPE.
constexpr size_t kGeneralChannels = 10;
constexpr size_t kFormatSubslot = 4;
constexpr size_t kFormatBits = 5;

// The device's own class request to an AS interface's valid-alternate-settings control
// answered with `reply` instead.
std::function<void(ScriptedUac2&)> ValidAltSettingsReply(Bytes reply) {
    return [reply](ScriptedUac2& device) {
        device.onControl = [reply](const sim::UsbSetup& setup,
                                   int) -> std::optional<sim::UsbReply> {
            if (setup.In() && setup.Type() == 1 && setup.request == uac2::kCur &&
                setup.value == 0x0200 && (setup.index & 0xFF) == Uac2Device::kRenderInterface) {
                return sim::UsbReply::Ack(reply);
            }
            return std::nullopt;
        };
    };
}

// The test device with the maker's vendor-defined format on its streaming interfaces,
// whose render interface answers its valid-alternate-settings request with `reply`.
std::function<std::shared_ptr<host::UsbDeviceModel>()> Uac2VendorFormatReplying(Bytes reply) {
    return [reply] {
        Uac2Device::Options options;
        options.vendorFormat = true;
        auto device =
            GenericHardeningTest::Uac2(Uac2Device::MakeDescriptors(sim::UsbSpeed::High, options));
        device->onControl = [reply](const sim::UsbSetup& setup,
                                    int) -> std::optional<sim::UsbReply> {
            if (setup.In() && setup.Type() == 1 && setup.request == uac2::kCur &&
                setup.value == 0x0200 && (setup.index & 0xFF) == Uac2Device::kRenderInterface) {
                return sim::UsbReply::Ack(reply);
            }
            return std::nullopt;
        };
        return device;
    };
}

// ---------------------------------------------------------------- UAC2 checks

// Every entity of the device: the clock, four terminals and seven units.
constexpr ULONG kUac2Entities = 12;

void Uac2StartsWhole(GenericHardeningTest& t) {
    ASSERT_NE(t.Uac2Hal(), nullptr) << "the device did not start on the UAC2 HAL";
    EXPECT_EQ(t.Uac2Hal()->GetEntityCount(), kUac2Entities);
}

// The started UAC2 HAL with that many entities.
std::function<void(GenericHardeningTest&)> Uac2StartsWith(ULONG entities) {
    return [entities](GenericHardeningTest& t) {
        ASSERT_NE(t.Uac2Hal(), nullptr) << "the device did not start on the UAC2 HAL";
        EXPECT_EQ(t.Uac2Hal()->GetEntityCount(), entities);
    };
}

// A status message of `length` bytes is dropped, and the thread follows the next whole
// one: the volume change it names is read back from the device.
std::function<void(GenericHardeningTest&)> StatusMessageDropped(size_t length) {
    return [length](GenericHardeningTest& t) {
        auto* device = static_cast<ScriptedUac2*>(&t.port->Model());
        GenericHardeningTest::Settle();
        device->ClearControlLog();
        // A whole message would name the render unit's mute; cut or grown, it must not be
        // followed as one (a bus that cuts a long packet at wMaxPacketSize leaves a
        // message that names no entity).
        Bytes message = {0, 1, 1, sim::uac1::kMute, Uac2Device::kControlInterface, 99};
        if (length < 6) {
            message = {
                0, 1, 1, sim::uac1::kMute, Uac2Device::kControlInterface, Uac2Device::kRenderUnit};
        }
        message.resize(length, Uac2Device::kRenderUnit);
        device->SendRawInterrupt(message);
        GenericHardeningTest::Settle();
        sim::RequestMatch read{.requestType = 0xA1, .request = uac2::kCur};
        EXPECT_TRUE(device->ControlLog(read).empty())
            << "a " << length << "-byte message was followed";
        device->SendInterrupt(Uac2Device::kRenderUnit, sim::uac1::kMute, 0);
        GenericHardeningTest::Settle();
        EXPECT_FALSE(device->ControlLog(read).empty()) << "the status thread stopped";
    };
}

// The formats a stream engine of the started UAC2 HAL offers, as "bits/valid@rate"
// with ":vendor" for the maker's subformat.
std::vector<std::string> EngineFormats(GenericHardeningTest& t, bool capture) {
    std::vector<std::string> formats;
    CUsbHalUac2* hal = t.Uac2Hal();
    if (hal == nullptr) {
        ADD_FAILURE() << "the device did not start on the UAC2 HAL";
        return formats;
    }
    for (ULONG index = 0; index < hal->GetStreamEngineCount(); ++index) {
        IStreamEngine* engine = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(index, &engine)) || engine == nullptr ||
            (engine->IsCapture() != 0) != capture) {
            continue;
        }
        for (ULONG i = 0; i < engine->GetFormatCount(); ++i) {
            WAVEFORMATEXTENSIBLE f = {};
            if (NT_SUCCESS(engine->GetFormat(i, &f))) {
                formats.push_back(std::to_string(f.Format.wBitsPerSample) + "/" +
                                  std::to_string(f.Samples.wValidBitsPerSample) + "@" +
                                  std::to_string(f.Format.nSamplesPerSec) +
                                  (f.SubFormat.Data1 == 1 ? "" : ":vendor"));
            }
        }
    }
    return formats;
}

const std::vector<std::string> k16BitFormats = {"16/16@44100", "16/16@48000", "16/16@96000"};
const std::vector<std::string> k24BitFormats = {"24/24@44100", "24/24@48000", "24/24@96000"};

// The stream of that direction offers the formats of the setting left whole, and a
// short render plays in one of them.
std::function<void(GenericHardeningTest&)> StreamOffersOnly(bool capture,
                                                            std::vector<std::string> formats) {
    return [capture, formats](GenericHardeningTest& t) {
        EXPECT_EQ(EngineFormats(t, capture), formats);
        if (!capture) {
            const std::string& first = formats.front();
            WORD bits = first[0] == '1' ? 16 : 24;
            EXPECT_EQ(t.StreamBriefly("SPKOut00Wave", host::WaveFormatExtensible(2, 48000, bits),
                                      false, 50),
                      STATUS_SUCCESS);
        }
    };
}

// The render stream offers the PCM settings and, when the reply calls it valid, the
// vendor-defined one at every rate.
std::function<void(GenericHardeningTest&)> VendorFormatOffered(bool vendor) {
    return [vendor](GenericHardeningTest& t) {
        std::vector<std::string> formats = k16BitFormats;
        formats.insert(formats.end(), k24BitFormats.begin(), k24BitFormats.end());
        if (vendor) {
            for (const char* rate : {"44100", "48000", "96000"}) {
                formats.push_back(std::string("32/32@") + rate + ":vendor");
            }
        }
        EXPECT_EQ(EngineFormats(t, false), formats);
    };
}

// ---------------------------------------------------------------- chip-2914 makers

std::function<std::shared_ptr<host::UsbDeviceModel>()> ChipEdited(Edit edit) {
    return [edit] {
        DescriptorSet set = Chip2914Device::MakeDescriptors();
        edit(set);
        return GenericHardeningTest::Chip2914(set);
    };
}

// The chip string at 0x50 (and, when given, at 0x32) sent exactly as given; nullopt
// leaves the index without a string (a stall).
std::function<std::shared_ptr<host::UsbDeviceModel>()> ChipStrings(std::optional<Bytes> at50,
                                                                   std::optional<Bytes> at32) {
    return [=] {
        auto device = GenericHardeningTest::Chip2914();
        device->RemoveString(Chip2914Device::kChipStringIndex);
        if (at50.has_value()) {
            device->SetRawString(Chip2914Device::kChipStringIndex, *at50);
        }
        if (at32.has_value()) {
            device->SetRawString(0x32, *at32);
        }
        return device;
    };
}

// The chip-2914 signature's three code units, with bLength as given and `extra` bytes
// after them.
Bytes ChipSignature(uint8_t length, size_t extra = 0) {
    Bytes bytes{length, 3, 0x0B, 0, 0x05, 0, 0x50, 0};
    bytes.resize(bytes.size() + extra, 0x41);
    return bytes;
}

const std::vector<std::string> kChipFilters = {"GlobalTopo", "RecIn00Wave", "SPKOut00Wave"};

// Started on the plain UAC1 HAL: nothing of the chip-2914 family.
void StartsOnThePlainHal(GenericHardeningTest& t) {
    EXPECT_NE(t.GenericAdapter(), nullptr);
    EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag("2914")), 0u) << "a chip-2914 HAL";
    EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag("UAC1")), 0u) << "no UAC1 HAL";
}

void ChipStartsOnItsHal(GenericHardeningTest& t) {
    EXPECT_EQ(t.SubdeviceNames(), kChipFilters);
    EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag("2914")), 0u) << "no chip-2914 HAL";
}

// ---------------------------------------------------------------- chip-8137, 2926, 4871

// A scripted chip device, set up further by `setup` before it is plugged.
template <class Device>
std::function<std::shared_ptr<host::UsbDeviceModel>()>
ChipWith(std::function<void(Device&)> setup) {
    return [setup] {
        auto device = std::make_shared<Device>();
        setup(*device);
        return device;
    };
}

// A scripted chip device that sends its configuration edited by `edit` (its function
// stays as its own descriptors give it).
template <class Device>
std::function<std::shared_ptr<host::UsbDeviceModel>()> ChipSending(Edit edit) {
    return ChipWith<Device>([edit](Device& device) {
        DescriptorSet set = device.Descriptors();
        edit(set);
        Bytes edited = Config(set);
        device.onControl = [edited](const sim::UsbSetup& setup,
                                    int) -> std::optional<sim::UsbReply> {
            if (setup.requestType != 0x80 || setup.request != 6 || (setup.value >> 8) != 2) {
                return std::nullopt;
            }
            Bytes reply = edited;
            reply.resize(std::min<size_t>(reply.size(), setup.length));
            return sim::UsbReply::Ack(reply);
        };
    });
}

// The chip string at 0x50 sent exactly as given: `text`'s code units, with bLength as
// given and `extra` bytes after them.
template <class Device>
std::function<std::shared_ptr<host::UsbDeviceModel>()>
ChipStringAs(const std::u16string& text, uint8_t length, size_t extra = 0) {
    return ChipWith<Device>([=](Device& device) {
        Bytes bytes{length, 3};
        for (char16_t unit : text) {
            bytes.push_back(static_cast<uint8_t>(unit));
            bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
        bytes.resize(bytes.size() + extra, 0x41);
        device.RemoveString(sim::Chip8137Device::kChipStringIndex);
        device.SetRawString(sim::Chip8137Device::kChipStringIndex, bytes);
    });
}

// bLength of a string descriptor of `units` code units.
constexpr uint8_t StringLength(size_t units) {
    return static_cast<uint8_t>(2 + 2 * units);
}

// The chip's model read (vendor IN 0x8F to the device) answered with `reply`, or with
// its own byte rewritten by `change`.
std::function<std::shared_ptr<host::UsbDeviceModel>()>
ModelReadAnswered(std::optional<sim::UsbReply> reply,
                  std::function<void(Bytes&)> change = nullptr) {
    return ChipWith<ScriptedChip4871>([reply, change](ScriptedChip4871& device) {
        auto isModelRead = [](const sim::UsbSetup& setup) {
            return setup.In() && setup.Type() == 2 &&
                   setup.request == sim::Chip4871Device::kModelRequest;
        };
        device.onControl = [=](const sim::UsbSetup& setup, int) -> std::optional<sim::UsbReply> {
            return isModelRead(setup) ? reply : std::nullopt;
        };
        device.onReply = [=](const sim::UsbSetup& setup, int, sim::UsbReply& answer) {
            if (change && isModelRead(setup) && answer.handshake == sim::UsbHandshake::Ack) {
                change(answer.data);
            }
        };
    });
}

// The feature unit's vendor block of the chip-4871: its 16 bytes of header, wLength
// `claimed`, the bitmap width, then `bitmaps` of two bytes each.
std::function<void(ScriptedChip4871&)> Chip4871Block(uint16_t claimed, uint8_t width,
                                                     std::vector<uint16_t> bitmaps) {
    return [=](ScriptedChip4871& device) {
        Bytes block(16, 0);
        block.push_back(static_cast<uint8_t>(claimed));
        block.push_back(static_cast<uint8_t>(claimed >> 8));
        block.push_back(width);
        for (uint16_t bitmap : bitmaps) {
            block.push_back(static_cast<uint8_t>(bitmap));
            block.push_back(static_cast<uint8_t>(bitmap >> 8));
        }
        device.SetUnitMemory(sim::Chip4871Device::kFeatureUnit, block);
    };
}

// The master bitmap of both effect units (0x8B and 0x8C: bits 10 and 11).
constexpr uint16_t kBothEffects = 0x0C00;

// The effect nodes of the started device's topology filter: nodes whose effect
// parameters name their effect.
size_t EffectNodes() {
    host::KsClient client;
    auto filter = client.Open("GlobalTopo");
    if (!filter.ok()) {
        ADD_FAILURE() << "no GlobalTopo filter";
        return 0;
    }
    auto nodes = filter.value->Nodes();
    size_t effects = 0;
    for (ULONG node = 0; nodes.ok() && node < nodes.value.size(); ++node) {
        auto type = filter.value->GetValue<GUID>(KSPROPSETID_EffectParameters, 1,
                                                 host::KsTarget::Node(node));
        if (type.ok()) {
            ++effects;
        }
    }
    return effects;
}

// Started on the family's HAL (its pool tag live), with that many effect nodes when given.
std::function<void(GenericHardeningTest&)> StartsOnTheHalOf(const char* tag, int effects = -1) {
    return [tag, effects](GenericHardeningTest& t) {
        EXPECT_NE(t.GenericAdapter(), nullptr);
        EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag(tag)), 0u) << "no HAL of tag " << tag;
        if (effects >= 0) {
            EXPECT_EQ(EffectNodes(), static_cast<size_t>(effects));
        }
    };
}

// Started on the plain UAC1 HAL: none of the families' tags live.
void StartsOnThePlainUac1Hal(GenericHardeningTest& t) {
    EXPECT_NE(t.GenericAdapter(), nullptr);
    for (const char* tag : {"2914", "8137", "2926", "4871"}) {
        EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag(tag)), 0u) << "a HAL of tag " << tag;
    }
    EXPECT_GT(host::Pool::LiveCount(host::Pool::Tag("UAC1")), 0u) << "no UAC1 HAL";
}

// A UAC1 feature unit of `id` from `source` with control size `size` and these
// bitmaps (master first), iFeature 0.
Bytes Uac1Feature(uint8_t id, uint8_t source, uint8_t size, std::vector<uint16_t> bitmaps) {
    Bytes unit{0, desc::kCsInterface, desc::kAcFeatureUnit, id, source, size};
    for (uint16_t bitmap : bitmaps) {
        for (uint8_t b = 0; b < size; ++b) {
            unit.push_back(static_cast<uint8_t>(bitmap >> (8 * b)));
        }
    }
    unit.push_back(0);
    unit[0] = static_cast<uint8_t>(unit.size());
    return unit;
}

// The entity `id` replaced by `replacement`.
Edit ReplaceEntity(uint8_t id, Bytes replacement) {
    return [=](DescriptorSet& set) {
        size_t at = FindEntity(Config(set), id);
        if (at != kNotFound) {
            Splice(set, at, Config(set)[at], replacement);
        }
    };
}

// The chip-8137 and chip-2926 rows: the two chips share their device and their fixed
// layout, and differ in chip string and unit classes.
template <class Device>
void AddFixedLayoutCases(std::vector<FamilyCase>& cases, const std::string& chip,
                         const std::u16string& chipString, const char* tag) {
    using Twin = sim::Chip8137Device;
    const std::u16string prefix = chipString.substr(0, 4);
    std::vector<FamilyCase> rows = {
        // ---- the chip string: its prefix chooses the family
        // No chip string: the plain UAC1 HAL, which has no capability record for the
        // maker's product.
        {chip + "StringOfBLengthZero", ChipStringAs<Device>(chipString, 0), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "capability record failed"},
        {chip + "StringCutInsideItsPrefix",
         ChipStringAs<Device>(chipString, StringLength(prefix.size() - 1)), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnThePlainUac1Hal},
        {chip + "StringOfOddBLengthHoldingItsPrefix",
         ChipStringAs<Device>(prefix, StringLength(prefix.size()) + 1, 1), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnTheHalOf(tag)},
        {chip + "StringPastTheBytesReceived", ChipStringAs<Device>(prefix, 40), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "capability record failed"},
        // ---- the units the chip's HAL knows by id, shaped otherwise
        {chip + "OutputUnitWithoutMute", ChipSending<Device>(EntityByte(Twin::kOutputUnit, 6, 0)),
         Outcome::Fails, STATUS_INSUFFICIENT_RESOURCES, "feature unit 9 has no mute control"},
        {chip + "OutputUnitOfOneChannel",
         ChipSending<Device>(
             ReplaceEntity(Twin::kOutputUnit, Uac1Feature(Twin::kOutputUnit, Twin::kMixer, 1,
                                                          {sim::uac1::kMute, 0x02}))),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf(tag)},
        {chip + "RecordUnitWithTwoByteControls",
         ChipSending<Device>(
             ReplaceEntity(Twin::kMicRecUnit, Uac1Feature(Twin::kMicRecUnit, Twin::kMicTerminal, 2,
                                                          {sim::uac1::kMute, 0x02, 0x02}))),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf(tag)},
        // The device answers as the feature unit it is: the selector's request stalls.
        {chip + "OutputUnitIdGivenToASelector",
         ChipSending<Device>(
             ReplaceEntity(Twin::kOutputUnit, {7, desc::kCsInterface, desc::kAcSelectorUnit,
                                               Twin::kOutputUnit, 1, Twin::kMixer, 0})),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "failed to apply 0xc0000001"},
    };
    for (FamilyCase& row : rows) {
        cases.push_back(std::move(row));
    }
}

// The chip-4871 rows: its chip string, its model read, its feature unit and the vendor
// block that names its effect units.
void AddChip4871Cases(std::vector<FamilyCase>& cases) {
    using Chip = sim::Chip4871Device;
    const std::u16string prefix = u"OVK932";
    std::vector<FamilyCase> rows = {
        // ---- the chip string
        {"Chip4871StringOfBLengthZero", ChipStringAs<ScriptedChip4871>(prefix, 0), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "capability record failed"},
        {"Chip4871StringCutInsideItsPrefix",
         ChipStringAs<ScriptedChip4871>(prefix, StringLength(prefix.size() - 1)), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnThePlainUac1Hal},
        {"Chip4871StringOfOddBLengthHoldingItsPrefix",
         ChipStringAs<ScriptedChip4871>(prefix, StringLength(prefix.size()) + 1, 1),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 2)},
        {"Chip4871StringPastTheBytesReceived", ChipStringAs<ScriptedChip4871>(prefix, 40),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "capability record failed"},
        // ---- the model read
        {"Chip4871ModelReadStalls", ModelReadAnswered(sim::UsbReply::Stall()), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "chip model read failed"},
        // A reply of no bytes: all a one-byte reply can be cut short to.
        {"Chip4871ModelReadEmpty", ModelReadAnswered(sim::UsbReply::Ack({})), Outcome::Fails,
         STATUS_DEVICE_DATA_ERROR,
         "CUsbHal4871::ReadChipModel chip model read failed 0xc000009c (0 byte(s) of 1)"},
        {"Chip4871ModelReadUnanswered",
         ModelReadAnswered(sim::UsbReply::With(sim::UsbHandshake::NotResponding)), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "chip model read failed"},
        // Bytes past the one asked for: the bus keeps the first, a model 6.
        {"Chip4871ModelReadLong",
         ModelReadAnswered(std::nullopt,
                           [](Bytes& b) {
                               b.insert(b.end(), {5, 0xFF, 0});
                           }),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 2)},
        // ---- the feature unit and its vendor block (GET_MEM)
        {"Chip4871FeatureUnitWithoutMute",
         ChipSending<ScriptedChip4871>(EntityByte(Chip::kFeatureUnit, 6, 0)), Outcome::Fails,
         STATUS_INSUFFICIENT_RESOURCES, "feature unit 2 has no mute control"},
        {"Chip4871VendorBlockStalls", ChipWith<ScriptedChip4871>([](ScriptedChip4871& d) {
             d.StallRequest({.requestType = 0xA1, .request = 0x85}, sim::kAlways);
         }),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        {"Chip4871VendorBlockShorterThanItsFixedPart",
         ChipWith<ScriptedChip4871>(Chip4871Block(20, 2, {kBothEffects})), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        {"Chip4871VendorBlockClaimingMoreBitmapsThanItHolds",
         ChipWith<ScriptedChip4871>(Chip4871Block(40, 2, {kBothEffects})), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        {"Chip4871VendorBlockClaimingTheMostBytes",
         ChipWith<ScriptedChip4871>(Chip4871Block(0xFFFF, 2, {kBothEffects, 0, 0})),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        {"Chip4871VendorBlockOfBitmapWidthZero",
         ChipWith<ScriptedChip4871>(Chip4871Block(25, 0, {kBothEffects, 0, 0})), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        {"Chip4871VendorBlockOfBitmapWidthFour",
         ChipWith<ScriptedChip4871>(Chip4871Block(25, 4, {kBothEffects, 0, 0})), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        {"Chip4871VendorBlockNamingNoEffect",
         ChipWith<ScriptedChip4871>(Chip4871Block(25, 2, {0, 0, 0})), Outcome::Starts,
         STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 0)},
        // Every vendor control the master could have: the device stalls the requests of
        // those it lacks, and the start fails where the driver first applies one.
        {"Chip4871VendorBlockNamingControlsTheDeviceLacks",
         ChipWith<ScriptedChip4871>(Chip4871Block(25, 2, {0xFFFF, 0xFFFF, 0xFFFF})), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "failed to apply 0xc0000001"},
    };
    for (FamilyCase& row : rows) {
        cases.push_back(std::move(row));
    }
    // The two models the chip has (every other is the table below).
    for (int model : {CHIP4871_MODEL_5, CHIP4871_MODEL_6}) {
        cases.push_back({"Chip4871Model" + std::to_string(model),
                         ChipWith<ScriptedChip4871>([model](ScriptedChip4871& d) {
                             d.SetChipModel(static_cast<uint8_t>(model));
                         }),
                         Outcome::Starts, STATUS_SUCCESS, "", StartsOnTheHalOf("4871", 2)});
    }
}

// ---------------------------------------------------------------- the table

std::vector<FamilyCase> Cases() {
    std::vector<FamilyCase> cases = {
        // ---- UAC2 entities shorter than their fixed part
        {"Uac2ClockSourceShorterThanItsFixedPart", Uac2Edited(ResizeEntity(Uac2Device::kClock, 7)),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 7"},
        {"Uac2InputTerminalShorterThanItsFixedPart",
         Uac2Edited(ResizeEntity(Uac2Device::kStreamInput, 16)), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "malformed entity descriptor length 16"},
        {"Uac2OutputTerminalShorterThanItsFixedPart",
         Uac2Edited(ResizeEntity(Uac2Device::kSpeaker, 11)), Outcome::Fails, STATUS_UNSUCCESSFUL,
         "malformed entity descriptor length 11"},
        {"Uac2FeatureUnitShorterThanItsFixedPart",
         Uac2Edited(ResizeEntity(Uac2Device::kMicUnit, 9)), Outcome::Fails, STATUS_UNSUCCESSFUL,
         "malformed entity descriptor length 9"},
        {"Uac2FeatureUnitOneByteLongerThanItsBitmaps",
         Uac2Edited(ResizeEntity(Uac2Device::kRenderUnit, 19)), Outcome::Fails, STATUS_UNSUCCESSFUL,
         "malformed entity descriptor length 19"},
        {"Uac2FeatureUnitCutInsideABitmap", Uac2Edited(ResizeEntity(Uac2Device::kRenderUnit, 16)),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 16"},
        {"Uac2SelectorPinListPastBLength",
         Uac2Edited(EntityByte(Uac2Device::kInputSelector, 4, 50)), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "malformed entity descriptor length 9"},
        {"Uac2MixerPinListPastBLength", Uac2Edited(EntityByte(Uac2Device::kLineMixer, 4, 50)),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 15"},
        {"Uac2ExtensionPinListPastBLength",
         Uac2Edited(EntityByte(Uac2Device::kLineExtension, 6, 50)), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "malformed entity descriptor length 16"},
        {"Uac2ExtensionWithoutInputPins", Uac2Edited(EntityByte(Uac2Device::kLineExtension, 6, 0)),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "malformed entity descriptor length 16"},

        // ---- a terminal's clock source
        // The streaming terminal's clock gives the stream its rates: without one there is
        // no stream.
        {"Uac2TerminalClockNamingNothing", Uac2Edited(EntityByte(Uac2Device::kStreamInput, 7, 99)),
         Outcome::Fails, STATUS_NOT_FOUND, "clock source 99 is no clock source we have"},
        {"Uac2TerminalClockNamingItself",
         Uac2Edited(EntityByte(Uac2Device::kStreamInput, 7, Uac2Device::kStreamInput)),
         Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "is no clock source we have"},
        {"Uac2TerminalClockNamingAUnit",
         Uac2Edited(EntityByte(Uac2Device::kSpeaker, 8, Uac2Device::kRenderUnit)), Outcome::Starts,
         STATUS_SUCCESS, "", Uac2StartsWhole},

        // ---- the source graph
        {"Uac2UnitSourcePointingAtItself",
         Uac2Edited(EntityByte(Uac2Device::kRenderUnit, 4, Uac2Device::kRenderUnit)),
         Outcome::Fails, STATUS_INVALID_PARAMETER, "reaches no output terminal"},
        {"Uac2SourceLoopThroughTwoUnits", Uac2Edited([](DescriptorSet& set) {
             EntityByte(Uac2Device::kLineMixer, 5, Uac2Device::kLineExtension)(set);
             EntityByte(Uac2Device::kLineExtension, 7, Uac2Device::kLineMixer)(set);
         }),
         // The capture mixer answers as a terminal, so no walk reaches the loop.
         Outcome::Starts, STATUS_SUCCESS, "", Uac2StartsWhole},
        // 239 units from the streaming terminal to the speaker: deeper than the stream
        // parser's walk goes.
        {"Uac2ChainThroughEveryFreeId", Uac2Edited(ChainThroughEveryFreeId), Outcome::Fails,
         STATUS_INSUFFICIENT_RESOURCES, "source graph too deep or wide to walk"},

        // ---- the clock's RANGE replies
        {"Uac2ClockRangeWithNoSubranges",
         Uac2With(ClockRange([](const sim::UsbSetup&, Bytes& b) { Put16(b, 0, 0); })),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "rate count was not read (0x0, 0 rates)"},
        {"Uac2ClockRangeWithMoreSubrangesThanItHolds",
         Uac2With(ClockRange([](const sim::UsbSetup&, Bytes& b) { Put16(b, 0, 200); })),
         Outcome::Fails, STATUS_INSUFFICIENT_RESOURCES, "the clock announces 200 rates"},
        {"Uac2ClockRangeWithAContinuousSubrangeOfResolutionZero", Uac2With([](ScriptedUac2& d) {
             d.SetClockSubranges(Uac2Device::kClock, {{44100, 48000, 0}});
         }),
         Outcome::Fails, STATUS_INVALID_PARAMETER, "is no discrete rate"},
        {"Uac2ClockRangeWithMinimumAboveMaximum", Uac2With([](ScriptedUac2& d) {
             d.SetClockSubranges(Uac2Device::kClock, {{48000, 44100, 0}});
         }),
         Outcome::Fails, STATUS_INVALID_PARAMETER, "is no discrete rate"},
        {"Uac2ClockRangeCutShort", Uac2With(ClockRange([](const sim::UsbSetup&, Bytes& b) {
             b.resize(std::min<size_t>(b.size(), 5));
         })),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "rate count was not read"},
        {"Uac2ClockRangeCutInsideASubrange",
         Uac2With(ClockRange([](const sim::UsbSetup& s, Bytes& b) {
             if (s.length > 14) {
                 b.resize(std::min<size_t>(b.size(), 20));
             }
         })),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "1 of the clock's 3 rates arrived"},

        // ---- a feature unit's RANGE replies
        {"Uac2FeatureRangeWithNoSubranges",
         Uac2With(RenderUnitRange([](Bytes& b) { Put16(b, 0, 0); })), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "control 0x2 has 0 subranges"},
        {"Uac2FeatureRangeWithMoreSubrangesThanItHolds",
         Uac2With(RenderUnitRange([](Bytes& b) { Put16(b, 0, 9); })), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "control 0x2 has 9 subranges"},
        {"Uac2FeatureRangeWithResolutionZero",
         Uac2With(RenderUnitRange([](Bytes& b) { Put16(b, 6, 0); })), Outcome::Starts,
         STATUS_SUCCESS, "", Uac2StartsWhole},
        {"Uac2FeatureRangeWithMinimumAboveMaximum", Uac2With(RenderUnitRange([](Bytes& b) {
             if (b.size() >= 6) {
                 std::swap(b[2], b[4]);
                 std::swap(b[3], b[5]);
             }
         })),
         Outcome::Starts, STATUS_SUCCESS, "", Uac2StartsWhole},
        {"Uac2FeatureRangeCutShort",
         Uac2With(RenderUnitRange([](Bytes& b) { b.resize(std::min<size_t>(b.size(), 5)); })),
         Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "RANGE of control 0x2 failed"},

        // ---- the vendor block (MEM)
        {"Uac2VendorBlockShorterThanItsFixedPart", Uac2With(RenderUnitBlock(21, {0, 0xC})),
         Outcome::Starts, STATUS_SUCCESS, "vendor block of 21 bytes refused"},
        {"Uac2VendorBlockClaimingMoreBitmapsThanItHolds", Uac2With(RenderUnitBlock(30, {0})),
         Outcome::Starts, STATUS_SUCCESS, ""},
        {"Uac2VendorBlockClaimingTheMostBytes", Uac2With(RenderUnitBlock(0xFFFF, {0, 0xC, 0xC})),
         Outcome::Starts, STATUS_SUCCESS, "vendor block of 65535 bytes refused"},

        // ---- status messages of the wrong length
        {"Uac2StatusMessageOfOneByte", Uac2With([](ScriptedUac2&) {}), Outcome::Starts,
         STATUS_SUCCESS, "interrupt message of 1 byte(s) dropped", StatusMessageDropped(1)},
        {"Uac2StatusMessageOfFiveBytes", Uac2With([](ScriptedUac2&) {}), Outcome::Starts,
         STATUS_SUCCESS, "interrupt message of 5 byte(s) dropped", StatusMessageDropped(5)},
        {"Uac2StatusMessageOfSevenBytes", Uac2With([](ScriptedUac2&) {}), Outcome::Starts,
         STATUS_SUCCESS, "", StatusMessageDropped(7)},

        // ---- streaming descriptors that cannot describe audio: the validation table
        //      refuses them with a message, their alternate setting is skipped and the
        //      stream keeps the other one
        {"Uac2AsGeneralShorterThanItsFixedPart",
         Uac2Edited(ResizeStream(FindGeneral, Uac2Device::kRenderInterface, 1, 15)),
         Outcome::Starts, STATUS_SUCCESS,
         "interface 1 alt 1: a descriptor cannot describe audio; its formats are skipped",
         StreamOffersOnly(false, k24BitFormats)},
        {"Uac2FormatTypeShorterThanItsFixedPart",
         Uac2Edited(ResizeStream(FindFormat, Uac2Device::kRenderInterface, 2, 5)), Outcome::Starts,
         STATUS_SUCCESS, "refused descriptor type 0x24 length 5",
         StreamOffersOnly(false, k16BitFormats)},
        {"Uac2AsGeneralWithNoChannels",
         Uac2Edited(StreamByte(FindGeneral, Uac2Device::kRenderInterface, 1, kGeneralChannels, 0)),
         Outcome::Starts, STATUS_SUCCESS,
         "interface 1 alt 1: a descriptor cannot describe audio; its formats are skipped",
         StreamOffersOnly(false, k24BitFormats)},
        {"Uac2CaptureAsGeneralWithNoChannels",
         Uac2Edited(StreamByte(FindGeneral, Uac2Device::kCaptureInterface, 2, kGeneralChannels, 0)),
         Outcome::Starts, STATUS_SUCCESS,
         "interface 2 alt 2: a descriptor cannot describe audio; its formats are skipped",
         StreamOffersOnly(true, k16BitFormats)},
        {"Uac2FormatTypeWithSubslotZero",
         Uac2Edited(StreamByte(FindFormat, Uac2Device::kRenderInterface, 1, kFormatSubslot, 0)),
         Outcome::Starts, STATUS_SUCCESS, "refused descriptor type 0x24 length 6",
         StreamOffersOnly(false, k24BitFormats)},
        {"Uac2FormatTypeWithSubslotFive",
         Uac2Edited(StreamByte(FindFormat, Uac2Device::kRenderInterface, 2, kFormatSubslot, 5)),
         Outcome::Starts, STATUS_SUCCESS, "refused descriptor type 0x24 length 6",
         StreamOffersOnly(false, k16BitFormats)},
        {"Uac2FormatTypeWithMoreBitsThanItsSubslot",
         Uac2Edited(StreamByte(FindFormat, Uac2Device::kRenderInterface, 1, kFormatBits, 17)),
         Outcome::Starts, STATUS_SUCCESS, "refused descriptor type 0x24 length 6",
         StreamOffersOnly(false, k24BitFormats)},
        {"Uac2CaptureFormatTypeWithMoreBitsThanItsSubslot",
         Uac2Edited(StreamByte(FindFormat, Uac2Device::kCaptureInterface, 1, kFormatBits, 17)),
         Outcome::Starts, STATUS_SUCCESS, "refused descriptor type 0x24 length 6",
         StreamOffersOnly(true, k24BitFormats)},
        // Both settings refused: the stream offers nothing, so no render filter.
        {"Uac2EveryRenderSettingRefused", Uac2Edited([](DescriptorSet& set) {
             StreamByte(FindFormat, Uac2Device::kRenderInterface, 1, kFormatSubslot, 0)(set);
             StreamByte(FindFormat, Uac2Device::kRenderInterface, 2, kFormatSubslot, 0)(set);
         }),
         Outcome::Starts, STATUS_SUCCESS, "interface 1 offers no usable format",
         [](GenericHardeningTest& t) { EXPECT_TRUE(EngineFormats(t, false).empty()); }},

        // ---- the valid-alternate-settings reply the vendor-defined setting is offered by
        {"Uac2ValidAltSettingsReplyOfZeroBytes", Uac2VendorFormatReplying({}), Outcome::Starts,
         STATUS_SUCCESS, "valid alternate settings of interface 1: 0 byte(s)",
         VendorFormatOffered(false)},
        {"Uac2ValidAltSettingsReplyOfOneByte", Uac2VendorFormatReplying({1}), Outcome::Starts,
         STATUS_SUCCESS, "valid alternate settings of interface 1: 1 byte(s)",
         VendorFormatOffered(false)},
        // Six bytes to a request of five: the bus keeps five, and the bitmap is read
        // within them (setting 3 valid at every rate).
        {"Uac2ValidAltSettingsReplyOfSixBytes", Uac2VendorFormatReplying({5, 0x0F, 0, 0, 0, 0xFF}),
         Outcome::Starts, STATUS_SUCCESS, "", VendorFormatOffered(true)},
        // A size byte past what arrived: the bits that arrived count, no more.
        {"Uac2ValidAltSettingsSizePastTheReply", Uac2VendorFormatReplying({200, 0x08}),
         Outcome::Starts, STATUS_SUCCESS, "", VendorFormatOffered(true)},

        // ---- the chip string the factory reads (0x50, then 0x32)
        // No chip string: the plain UAC1 HAL, which has no capability record for the device.
        {"ChipStringOfBLengthZero", ChipStrings(ChipSignature(0), std::nullopt), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "capability record failed"},
        {"ChipStringOfBLengthOne", ChipStrings(ChipSignature(1), std::nullopt), Outcome::Fails,
         STATUS_UNSUCCESSFUL, "capability record failed"},
        // Two of the signature's three characters: a chip string of another chip, which
        // the plain UAC1 HAL takes.
        {"ChipStringOfOddBLengthShortOfTheSignature", ChipStrings(ChipSignature(7), std::nullopt),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnThePlainHal},
        {"ChipStringOfOddBLengthHoldingTheSignature",
         ChipStrings(ChipSignature(9, 2), std::nullopt), Outcome::Starts, STATUS_SUCCESS, "",
         ChipStartsOnItsHal},
        {"ChipStringPastTheBytesReceived", ChipStrings(ChipSignature(40), std::nullopt),
         Outcome::Fails, STATUS_UNSUCCESSFUL, "capability record failed"},
        {"ChipStringPastTheBytesReceivedThenAGoodAlternate",
         ChipStrings(ChipSignature(40), ChipSignature(8)), Outcome::Starts, STATUS_SUCCESS, "",
         ChipStartsOnItsHal},
        {"AlternateChipStringOfBLengthZero", ChipStrings(std::nullopt, ChipSignature(0)),
         Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "capability record failed"},
        {"AlternateChipStringOfBLengthOne", ChipStrings(std::nullopt, ChipSignature(1)),
         Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "capability record failed"},
        {"AlternateChipStringOfOddBLength", ChipStrings(std::nullopt, ChipSignature(7)),
         Outcome::Starts, STATUS_SUCCESS, "", StartsOnThePlainHal},
        {"AlternateChipStringOfOddBLengthHoldingTheSignature",
         ChipStrings(std::nullopt, ChipSignature(9, 2)), Outcome::Starts, STATUS_SUCCESS, "",
         ChipStartsOnItsHal},
        {"AlternateChipStringPastTheBytesReceived", ChipStrings(std::nullopt, ChipSignature(40)),
         Outcome::Fails, STATUS_DEVICE_DATA_ERROR, "capability record failed"},
    };
    // ---- a chip-2914 configuration off the chip's layout at each of its 26 entries: the
    //      first descriptor of the entry is one byte longer, so every later entry moves.
    //      The rewrite leaves it as it is, and the UAC1 parsers take it unchanged.
    const size_t kEntryOffsets[] = {0,   9,   18,  28,  40,  52,  62,  72,  97,
                                    113, 122, 135, 144, 154, 166, 176, 186, 198,
                                    208, 218, 227, 273, 319, 365, 411, 454};
    for (size_t index = 0; index < std::size(kEntryOffsets); ++index) {
        size_t offset = kEntryOffsets[index];
        char name[64];
        std::snprintf(name, sizeof(name), "Chip2914LayoutBrokenAtEntry%02zuOffset%zu", index,
                      offset);
        cases.push_back(
            {name, ChipEdited([offset](DescriptorSet& set) {
                 Bytes& config = Config(set);
                 uint8_t length = config.at(offset);
                 config.insert(config.begin() + static_cast<std::ptrdiff_t>(offset + length), 0);
                 config[offset] = static_cast<uint8_t>(length + 1);
                 config[2] = static_cast<uint8_t>(config.size());
                 config[3] = static_cast<uint8_t>(config.size() >> 8);
             }),
             Outcome::Starts, STATUS_SUCCESS, "is not the chip's layout; left as it is"});
    }
    AddFixedLayoutCases<ScriptedChip8137>(cases, "Chip8137", sim::chip_string::k8137, "8137");
    AddFixedLayoutCases<ScriptedChip2926>(cases, "Chip2926", sim::chip_string::k2926, "2926");
    AddChip4871Cases(cases);
    return cases;
}

class FamilyHostileDevice : public GenericHardeningTest,
                            public testing::WithParamInterface<FamilyCase> {};

TEST_P(FamilyHostileDevice, GenericStartEndsCleanlyWithAMessageAndRemovalLeavesNothing) {
    const FamilyCase& c = GetParam();
    size_t threads = host::LiveSystemThreadCount();
    uint64_t mark = host::Pool::Mark();
    NTSTATUS status = StartGeneric(c.make());
    if (c.outcome == Outcome::Fails) {
        EXPECT_EQ(status, c.status) << std::hex << status << "\n" << DebugText();
        EXPECT_EQ(GenericAdapter(), nullptr);
    } else {
        ASSERT_EQ(status, STATUS_SUCCESS) << DebugText();
        if (c.check) {
            c.check(*this);
        }
    }
    if (!c.message.empty()) {
        EXPECT_TRUE(host::DebugLog::Contains(c.message))
            << "no \"" << c.message << "\" in the debugger output:\n"
            << DebugText();
    }
    RemoveAndExpectNothingLeft(mark, threads, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, FamilyHostileDevice, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<FamilyCase>& info) {
                             return info.param.name;
                         });

// Every chip-4871 model but the two the chip has, a quarter of the byte's values per row
// (a start each costs far less than a test program's start): each start fails, says
// which model it was, and its removal leaves no pool and no thread.
struct ModelRange {
    int first;
    int last;
};

void PrintTo(const ModelRange& range, std::ostream* os) {
    *os << "models " << range.first << " to " << range.last;
}

class Chip4871HostileDeviceModel : public GenericHardeningTest,
                                   public testing::WithParamInterface<ModelRange> {};

TEST_P(Chip4871HostileDeviceModel, StartFailsNamingTheModelAndRemovalLeavesNothing) {
    for (int model = GetParam().first; model <= GetParam().last && !HasFailure(); ++model) {
        if (model == CHIP4871_MODEL_5 || model == CHIP4871_MODEL_6) {
            continue;
        }
        std::string what = "model " + std::to_string(model);
        host::DebugLog::Clear();
        size_t threads = host::LiveSystemThreadCount();
        uint64_t mark = host::Pool::Mark();
        auto device = std::make_shared<ScriptedChip4871>();
        device->SetChipModel(static_cast<uint8_t>(model));
        EXPECT_EQ(StartGeneric(device), STATUS_UNSUCCESSFUL) << what << "\n" << DebugText();
        EXPECT_EQ(GenericAdapter(), nullptr) << what;
        std::string message = "chip model " + std::to_string(model) + " is not supported";
        EXPECT_TRUE(host::DebugLog::Contains(message))
            << "no \"" << message << "\" in the debugger output:\n"
            << DebugText();
        RemoveAndExpectNothingLeft(mark, threads, what);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Chip4871HostileDeviceModel,
                         testing::Values(ModelRange{0, 63}, ModelRange{64, 127},
                                         ModelRange{128, 191}, ModelRange{192, 255}),
                         [](const testing::TestParamInfo<ModelRange>& info) {
                             char name[32];
                             std::snprintf(name, sizeof(name), "Chip4871Models%03dTo%03d",
                                           info.param.first, info.param.last);
                             return std::string(name);
                         });

} // namespace family_hostile_device_tests
} // namespace hardening_test
