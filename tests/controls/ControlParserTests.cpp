// The UAC1 control-entity parser: the headset's entities as the driver starts it, the
// structural edges of the walk, source linking through the entities' control objects,
// the OEM corrections, a table of malformed entity descriptors that each fail the
// parse cleanly, and a table of entities whose set-up fails after they listed objects,
// through each parser that shares the walk.
#include "ControlTestHalFixture.h"
#include "support/EntityListHal.h"
#include "support/StubUsbDevice.h"

#include "framework/AudioHal.h"
#include "framework/IUacTerminal.h"
#include "framework/ObjectList.h"
#include "usb/IUsbDevice.h"
#include "usb/Uac1ControlParser.h"
#include "usb/UsbDeviceIds.h"
#include "usb/objects/Unit.h"
#include "usb/objects/UacLevelControl.h"
#include "usb/objects/UnitUac1OutputTerminal.h"
#include "usb/variants/uac2/Uac2ControlParser.h"

#include "sim/BrandedHeadset.h"
#include "sim/DescriptorLoader.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A device that stalls every request: terminals read no jacks and no output types.
using StallingUsbDevice = StubUsbDevice;

// A HAL that holds the parser's entity list as the UAC1 HAL will (newest first, one
// reference each), with an object list, and a device below it that answers nothing.
using CParserTestHal = CEntityListHal;

// Appends the parts in order, so each test builds its interface tail descriptor by descriptor. An
// empty list gives an empty buffer.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Each constant opens with its own length byte, and that byte equals its size: 9, 9, 12, 10, 9 and
// 7 bytes. The parser's walk relies on that byte to step from one descriptor to the next.
const Bytes kControlInterface = {9, 4, 0, 0, 0, 1, 1, 0, 0};
const Bytes kHeader = {9, 0x24, 1, 0x00, 0x01, 0x27, 0x00, 1, 1};
const Bytes kInputTerminal = {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0};
const Bytes kFeatureUnit = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0};
const Bytes kOutputTerminal = {9, 0x24, 3, 3, 0x02, 0x04, 0, 2, 0};
const Bytes kEndpoint = {7, 5, 0x83, 3, 2, 0, 1};

// Each test gets a new HAL over a device that stalls every request. The fixture holds the only
// reference it takes, and TearDown checks that the parse left the device's reference count where
// it started.
class ControlParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocation uses a pool tag; the assertion ends the test at once if it yields null.
        hal = new (NonPagedPoolNx, 'tseT') CParserTestHal(&device);
        ASSERT_NE(hal, nullptr);
        // This is the fixture's own reference, balanced by the NonDelegatingRelease in TearDown.
        hal->NonDelegatingAddRef();
        // Initialize must succeed with all-null arguments before any parse can use the HAL.
        ASSERT_EQ(hal->Initialize(nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override {
        hal->NonDelegatingRelease();
        // A parser that took an IUsbDevice reference and never released it leaves the count above
        // 1.
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }
    // A new HAL with an empty entity list.
    void FreshHal() {
        // TearDown runs first, so the device-reference check also covers each earlier phase of a
        // test that calls this.
        TearDown();
        SetUp();
    }

    // The same HAL serves as the audio HAL and as the entity list the parser fills.
    NTSTATUS Parse(const Bytes& bytes) {
        return Uac1ParseControlEntities(
            reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes.data()),
            static_cast<ULONG>(bytes.size()), static_cast<IAudioHal*>(hal), hal);
    }
    // The buffer is not const because the device-specific corrections rewrite descriptor bytes in
    // place, as the OEM tests check.
    NTSTATUS ParseOf(Bytes& bytes, USHORT vendor, USHORT product) {
        return Uac1ParseControlEntitiesOfDevice(
            reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data()),
            static_cast<ULONG>(bytes.size()), vendor, product, static_cast<IAudioHal*>(hal), hal);
    }
    // The count goes in as the capacity (16) and comes back as the number of ids written. Only
    // that many ids enter the vector.
    std::vector<ULONG> Sources(IUacObject* object) {
        ULONG ids[16] = {};
        ULONG count = 16;
        EXPECT_EQ(object->GetSources(&count, ids), STATUS_SUCCESS);
        return std::vector<ULONG>(ids, ids + count);
    }
    // Returns index 0 of the entity's object list; a failed lookup records a test failure and
    // returns null.
    IUacObject* Newest(PCUNIT entity) {
        IUacObject* object = nullptr;
        EXPECT_EQ(entity->GetObjectAt(0, &object), STATUS_SUCCESS);
        return object;
    }

    StallingUsbDevice device;
    CParserTestHal* hal = nullptr;
};

// The headset as the driver starts it, through the control suites' HAL.
class HeadsetParseTest : public controls_test::ControlTestHalTest {
protected:
    void SetUp() override { ControlTestHalTest::SetUp(); }
    static std::vector<ULONG> Sources(IUacObject* object) {
        ULONG ids[16] = {};
        ULONG count = 16;
        EXPECT_EQ(object->GetSources(&count, ids), STATUS_SUCCESS);
        return std::vector<ULONG>(ids, ids + count);
    }
};

TEST_F(HeadsetParseTest, HeadsetEntitiesCarryDescriptorIdsTypesSourcesAndTheirObjects) {
    // Starting the driver runs ConfigureDevice, which parses the headset's audio-control interface
    // using the device's vendor and product IDs.
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::BrandedHeadset>()), STATUS_SUCCESS);
    controls_test::CControlTestHal* hal = Hal();
    ASSERT_NE(hal, nullptr);

    struct Expected {
        ULONG id, type;
        std::vector<ULONG> sources;
        bool terminal;
    };
    // Newest first: the list runs backwards through the descriptors.
    const std::vector<Expected> expected = {
        {6, 3, {5}, true}, {5, 6, {4}, false}, {4, 2, {}, true},
        {3, 3, {2}, true}, {2, 6, {1}, false}, {1, 2, {}, true},
    };
    // One entity per unit or terminal descriptor. The header adds none.
    ASSERT_EQ(hal->Entities().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        PCUNIT entity = hal->Entities()[i];
        SCOPED_TRACE("entity " + std::to_string(expected[i].id));
        EXPECT_EQ(entity->GetId(), expected[i].id);
        EXPECT_EQ(entity->GetType(), expected[i].type);
        EXPECT_EQ(Sources(entity), expected[i].sources);
        ASSERT_NE(entity->Descriptor(), nullptr);
        // Byte 3 of the entity's stored descriptor is its id, as in the byte tables above.
        EXPECT_EQ(entity->Descriptor()[3], expected[i].id) << "descriptor copy";
        IUacTerminal* terminal = nullptr;
        // QueryInterface adds a reference on success, which the release below balances.
        NTSTATUS status =
            entity->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&terminal));
        EXPECT_EQ(NT_SUCCESS(status), expected[i].terminal) << "terminal entities answer it";
        if (terminal != nullptr) {
            terminal->Release();
        }
    }

    // Objects: the headset output terminal has an object per output type and the
    // connector, which feeds both; the connector takes the feature unit's output.
    PCUNIT output = hal->Entities()[3];
    // Index 3 is entity 3 and index 4 is entity 2, the feature unit that the expected table gives
    // as entity 3's source.
    PCUNIT feature = hal->Entities()[4];
    ULONG count = 0;
    ASSERT_EQ(output->GetObjectCount(&count), STATUS_SUCCESS);
    ASSERT_EQ(count, 3u);
    IUacObject* objects[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
        ASSERT_EQ(output->GetObjectAt(i, &objects[i]), STATUS_SUCCESS);
    }
    EXPECT_EQ(objects[0]->GetType(), ULONG(UAC_OBJECT_TYPE_CONNECTOR));
    EXPECT_EQ(objects[1]->GetType(), ULONG(UAC_OBJECT_TYPE_OUTPUT_TERMINAL));
    EXPECT_EQ(objects[2]->GetType(), ULONG(UAC_OBJECT_TYPE_OUTPUT_TERMINAL));
    ULONG featureOutput = 0;
    // The connector's source is the feature unit's first object, not any other object of that
    // unit.
    ASSERT_EQ(feature->GetFirstObjectId(&featureOutput), STATUS_SUCCESS);
    EXPECT_EQ(Sources(objects[0]), std::vector<ULONG>{featureOutput});
    EXPECT_EQ(Sources(objects[1]), std::vector<ULONG>{objects[0]->GetId()});
    EXPECT_EQ(Sources(objects[2]), std::vector<ULONG>{objects[0]->GetId()});
    // These counts run over the HAL's whole object list, across all entities.
    EXPECT_EQ(hal->ObjectsOfType(UAC_OBJECT_TYPE_INPUT_TERMINAL).size(), 2u);
    EXPECT_EQ(hal->ObjectsOfType(UAC_OBJECT_TYPE_OUTPUT_TERMINAL).size(), 3u)
        << "two output types and the capture stream";
}

TEST_F(ControlParserTest, WalkEndsAtTheFirstStandardDescriptor) {
    // A short class descriptor after the endpoint is not part of the block.
    Bytes bytes = Join({kControlInterface, kHeader, kInputTerminal, kEndpoint, Bytes{3, 0x24, 6}});
    // The trailing three bytes are shorter than a feature unit's fixed fields, which the malformed
    // table shows failing. Success therefore means the walk stopped at the endpoint. The count of
    // one also shows that the header makes no entity.
    EXPECT_EQ(Parse(bytes), STATUS_SUCCESS);
    EXPECT_EQ(hal->Entities().size(), 1u);
}

TEST_F(ControlParserTest, StructuralEdgesSucceedWithoutEntities) {
    // Both parses share one HAL, so the emptiness check below covers both.
    EXPECT_EQ(Parse(kControlInterface), STATUS_SUCCESS) << "interface alone";
    EXPECT_EQ(Parse(Join({kControlInterface, kEndpoint})), STATUS_SUCCESS)
        << "interface followed by an endpoint";
    EXPECT_TRUE(hal->Entities().empty());
}

TEST_F(ControlParserTest, RefusesWhatIsNoUac1ControlInterface) {
    Bytes streaming = kControlInterface;
    // The streaming variant differs from the valid interface only in byte 6.
    streaming[6] = 2;
    Bytes uac2 = kControlInterface;
    // The uac2 variant differs only in byte 7.
    uac2[7] = 0x20;
    EXPECT_EQ(Parse(streaming), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Parse(uac2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Parse(Bytes(kControlInterface.begin(), kControlInterface.end() - 1)),
              STATUS_INVALID_PARAMETER);
    // A length of 9 would fit a whole interface descriptor, so only the null pointer is at fault.
    EXPECT_EQ(Uac1ParseControlEntities(nullptr, 9, hal, hal), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlParserTest, SourceThatNamesNoEntityFailsTheParse) {
    // Output terminal 3 names source 2, which no descriptor gives.
    EXPECT_EQ(Parse(Join({kControlInterface, kHeader, kOutputTerminal})), STATUS_NOT_FOUND);
    EXPECT_EQ(hal->Entities().size(), 1u) << "the entity created before stays";
}

TEST_F(ControlParserTest, EntityFeedsDownstreamThroughItsOldestObject) {
    // Input terminal 1 -> output terminal 3.
    Bytes output = kOutputTerminal;
    // Byte 7 is the source id that the existing comment reads as 2; it now names input terminal 1.
    output[7] = 1;
    ASSERT_EQ(Parse(Join({kControlInterface, kHeader, kInputTerminal, output})), STATUS_SUCCESS);
    // Newest first: the output terminal, parsed last, is at 0 and the input terminal is at 1.
    PCUNIT terminal = hal->Entities().at(1);
    ASSERT_EQ(terminal->GetId(), 1u);
    // 99 is a sentinel, so a call that leaves the value unwritten cannot pass as object 0.
    ULONG terminalObject = 99;
    ASSERT_EQ(terminal->GetObjectForControl(0, 0, &terminalObject), STATUS_SUCCESS);
    EXPECT_EQ(Sources(Newest(hal->Entities().at(0))), std::vector<ULONG>{terminalObject});

    // A newer object on the input terminal does not change what it feeds through.
    CUacObject* extra =
        new (NonPagedPoolNx, 'tseT') CUacObject(nullptr, 40, UAC_OBJECT_TYPE_INPUT_TERMINAL);
    ASSERT_NE(extra, nullptr);
    // The creation reference is taken here and dropped once the object is linked.
    extra->NonDelegatingAddRef();
    ASSERT_EQ(terminal->LinkObject(extra), STATUS_SUCCESS);
    extra->NonDelegatingRelease();
    ULONG first = 99;
    ASSERT_EQ(terminal->GetFirstObjectId(&first), STATUS_SUCCESS);
    // Linking a further object does not change the entity's first object id.
    EXPECT_EQ(first, terminalObject);
    // A bare interface adds no entity but still walks the list already held, so the output
    // terminal is relinked and must keep the same source.
    ASSERT_EQ(Parse(kControlInterface), STATUS_SUCCESS) << "linking pass over the list";
    EXPECT_EQ(Sources(Newest(hal->Entities().at(0))), std::vector<ULONG>{terminalObject});
}

TEST_F(ControlParserTest, MixerWithTenInputsKeepsItsEntitySources) {
    Bytes mixer = {16, 0x24, 4, 9, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0};
    // Unlike the output terminal fed by a missing entity, a mixer whose ids name nothing still
    // parses.
    ASSERT_EQ(Parse(Join({kControlInterface, kHeader, mixer})), STATUS_SUCCESS)
        << "sources naming no entity are never looked up";
    PCUNIT unit = hal->Entities().at(0);
    EXPECT_EQ(Sources(unit), (std::vector<ULONG>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_NE(Newest(unit), nullptr);
    EXPECT_EQ(Newest(unit)->GetType(), ULONG(UAC_OBJECT_TYPE_MIXER));
}

// OEM headset A: output terminal 16 (Speaker) and output terminal 64.
const Bytes kOemTerminal16 = {9, 0x24, 3, 16, 0x01, 0x03, 0, 1, 0};
// Same layout as terminal 16 but with id 64; byte 7 of both names source 1.
const Bytes kOemTerminal64 = {9, 0x24, 3, 64, 0x01, 0x01, 0, 1, 0};

TEST_F(ControlParserTest, OemHeadsetSpeakerTerminalIsReadAsHeadphonesByEveryLaterReader) {
    Bytes bytes = Join({kControlInterface, kHeader, kInputTerminal, kOemTerminal16});
    // The last descriptor starts 9 bytes before the end, so the offset is its byte 4. For 9+9+12+9
    // = 39 bytes that is 30 + 4 = 34.
    const size_t typeOffset = bytes.size() - kOemTerminal16.size() + 4;
    // Product 0x0001 is not the headset product. The speaker correction here depends only on the
    // vendor.
    ASSERT_EQ(ParseOf(bytes, USB_VID_OEM_HEADSET_A, 0x0001), STATUS_SUCCESS);
    // The rewrite lands in the caller's buffer, so anything that later reads the configuration
    // descriptor sees the corrected type.
    EXPECT_EQ(bytes[typeOffset], 0x02) << "the configuration descriptor itself is corrected";
    EXPECT_EQ(bytes[typeOffset + 1], 0x03);
    auto* terminal = static_cast<CUnitUac1OutputTerminal*>(hal->Entities().at(0));
    // The two corrected bytes, 0x02 then 0x03, are read low byte first as 0x0302.
    EXPECT_EQ(terminal->TerminalType(), 0x0302);
    ULONG kind = 0;
    ASSERT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 2u) << "headphones";

    Bytes other = Join({kControlInterface, kHeader, kInputTerminal, kOemTerminal16});
    ASSERT_EQ(ParseOf(other, USB_VID_BRANDED, USB_PID_BRANDED_HEADSET), STATUS_SUCCESS);
    // Same bytes and same offset, but another vendor's IDs leave the buffer untouched.
    EXPECT_EQ(other[typeOffset], 0x01) << "another vendor's speaker stays a speaker";
}

TEST_F(ControlParserTest, OemHeadsetProductNeedsBothOutputTerminals) {
    Bytes both = Join({kControlInterface, kHeader, kInputTerminal, kOemTerminal16, kOemTerminal64});
    EXPECT_EQ(ParseOf(both, USB_VID_OEM_HEADSET_A, USB_PID_OEM_HEADSET_A), STATUS_SUCCESS);

    FreshHal();
    Bytes missing = Join({kControlInterface, kHeader, kInputTerminal, kOemTerminal16});
    // For this one product, a missing terminal 64 fails the parse with NOT_FOUND.
    EXPECT_EQ(ParseOf(missing, USB_VID_OEM_HEADSET_A, USB_PID_OEM_HEADSET_A), STATUS_NOT_FOUND);
    FreshHal();
    EXPECT_EQ(ParseOf(missing, USB_VID_OEM_HEADSET_A, 0x0001), STATUS_SUCCESS)
        << "the vendor's other products are not checked";

    FreshHal();
    // An input terminal with id 64, so that id exists but is of the wrong kind.
    Bytes input64 = {12, 0x24, 2, 64, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0};
    Bytes wrongKind = Join({kControlInterface, kHeader, input64, kOemTerminal16});
    // In a 9-byte terminal, size minus 2 is byte 7, the source id.
    wrongKind[wrongKind.size() - 2] = 64; // terminal 16 fed by input terminal 64
    // Terminal 64 exists but is not an output terminal, which gives UNSUCCESSFUL rather than
    // NOT_FOUND.
    EXPECT_EQ(ParseOf(wrongKind, USB_VID_OEM_HEADSET_A, USB_PID_OEM_HEADSET_A),
              STATUS_UNSUCCESSFUL);
}

// The name labels the generated test and what PrintTo prints, instead of a dump of the bytes.
struct MalformedCase {
    const char* name;
    Bytes entity;
};

// Each is a whole interface tail: a valid input terminal first (it stays in the list),
// then the entity at fault.
const MalformedCase kMalformed[] = {
    {"FeatureUnitControlSize0", {7, 0x24, 6, 2, 1, 0, 0}},
    {"FeatureUnitBitmapTruncated", {7, 0x24, 6, 2, 1, 2, 0x01}},
    {"FeatureUnitShorterThanFixedFields", {6, 0x24, 6, 2, 1, 1}},
    {"InputTerminalShort", {11, 0x24, 2, 4, 0x01, 0x01, 0, 2, 0x03, 0x00, 0}},
    {"OutputTerminalShort", {8, 0x24, 3, 3, 0x02, 0x04, 0, 2}},
    {"SelectorPinListPastLength", {7, 0x24, 5, 7, 3, 1, 2}},
    {"MixerPinListPastLength", {5, 0x24, 4, 7, 1}},
    {"SelectorWithoutInputs", {6, 0x24, 5, 7, 0, 0}},
    {"MixerWithoutInputs", {6, 0x24, 4, 7, 0, 0}},
    {"BLength0", {0, 0x24, 6, 2}},
    {"BLength1", {1, 0x24, 6, 2}},
    {"BLengthPastTheEnd", {20, 0x24, 6, 2, 1, 1, 1, 0}},
    {"ClassHeaderOfTwoBytes", {2, 0x24}},
    {"OneTrailingByte", {9}},
    {"ProcessingUnit", {13, 0x24, 7, 8, 1, 1, 1, 1, 2, 3, 0, 0, 0}},
    {"ExtensionUnit", {13, 0x24, 8, 8, 1, 1, 1, 1, 2, 3, 0, 0, 0}},
};

// Found through argument lookup in this namespace, so googletest prints a parameter by its name.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedEntityTest : public ControlParserTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedEntityTest, FailsTheParseAndKeepsTheEntitiesBefore) {
    Bytes bytes = Join({kControlInterface, kHeader, kInputTerminal, GetParam().entity});
    // Clearing first means the check below sees only this parse's messages.
    host::DebugLog::Clear();
    EXPECT_EQ(Parse(bytes), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(host::DebugLog::Contains("Uac1ParseControlEntities")) << "no debugger message";
    // The input terminal parsed before the faulty entity stays listed with id 1.
    ASSERT_EQ(hal->Entities().size(), 1u);
    EXPECT_EQ(hal->Entities()[0]->GetId(), 1u);
}

// Each generated name must be unique and a valid identifier, which the table's names are.
INSTANTIATE_TEST_SUITE_P(Table, MalformedEntityTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

enum class ParserKind { Uac1, Uac1FamilyTable, Uac2 };

struct FailedUnitCase {
    const char* name;
    ParserKind parser;
    Bytes unit;      // lists its first object, then fails
    // Zero leaves the pool alone; the UAC2 case fails through the stalled request instead.
    ULONG failedTag; // every allocation of it fails during the unit's set-up; 0 for none
};

// Mute (master) and volume (channels 1 and 2) in each layout: the mute is listed before
// the volume's set-up fails.
const FailedUnitCase kFailedUnits[] = {
    {"Uac1VolumeWithoutMemory", ParserKind::Uac1, kFeatureUnit, UAC_LEVEL_VALUES_TAG},
    {"Uac1FamilyTableVolumeWithoutMemory", ParserKind::Uac1FamilyTable, kFeatureUnit,
     UAC_LEVEL_VALUES_TAG},
    // The device stalls the volume's RANGE request.
    {"Uac2VolumeWithoutARange",
     ParserKind::Uac2,
     {18, 0x24, 6, 2, 1, 0x03, 0, 0, 0, 0x0C, 0, 0, 0, 0x0C, 0, 0, 0, 0},
     0},
};

void PrintTo(const FailedUnitCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedUnitTest : public ControlParserTest,
                       public ::testing::WithParamInterface<FailedUnitCase> {
protected:
    // The interface, the header and the entities of the parser's class version.
    NTSTATUS ParseWith(ParserKind parser, std::initializer_list<Bytes> entities) {
        // The UAC2 interface sets byte 7 to 0x20, the same byte whose change makes the UAC1 parser
        // refuse an interface.
        Bytes bytes = parser == ParserKind::Uac2
                          ? Join({Bytes{9, 4, 0, 0, 0, 1, 1, 0x20, 0},
                                  Bytes{9, 0x24, 1, 0x00, 0x02, 0x08, 0x00, 0x00, 0}})
                          : Join({kControlInterface, kHeader});
        for (const Bytes& entity : entities) {
            bytes.insert(bytes.end(), entity.begin(), entity.end());
        }
        auto* control = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(bytes.data());
        ULONG length = static_cast<ULONG>(bytes.size());
        switch (parser) {
        case ParserKind::Uac1FamilyTable:
            // The family-table path supplies Uac1NewEntity as the entity factory, with a null
            // context.
            return Uac1ParseControlEntitiesWith(control, length, hal, hal, Uac1NewEntity, nullptr);
        case ParserKind::Uac2:
            return Uac2ParseControlEntities(control, length, hal, hal);
        default:
            // The Uac1 case goes through the fixture's plain parse, built from the same bytes.
            return Parse(bytes);
        }
    }
};

TEST_P(FailedUnitTest, TheHalListsNoObjectOfAUnitWhoseSetUpFailed) {
    const FailedUnitCase& c = GetParam();
    const Bytes terminal = c.parser == ParserKind::Uac2
                               ? Bytes{17, 0x24, 2, 1, 0x01, 0x02, 0, 9, 2, 3, 0, 0, 0, 0, 0, 0, 0}
                               : kInputTerminal;
    // The first parse fills the HAL with the terminal and its objects. The second parse adds to
    // the same HAL.
    ASSERT_EQ(ParseWith(c.parser, {terminal}), STATUS_SUCCESS);
    const ULONG listedBefore = hal->GetObjectCount();
    ASSERT_GT(listedBefore, 0u) << "the terminal's objects show that earlier objects stay";

    // Allocations made after this mark are what LeakReport checks at the end.
    const uint64_t mark = host::Pool::Mark();
    // The node count before the failing parse shows whether the unit listed anything.
    const uint64_t nodes = host::Pool::TotalCount(OBJECT_LIST_NODE_TAG);
    if (c.failedTag != 0) {
        host::Pool::FailTag(c.failedTag);
    }
    NTSTATUS status = ParseWith(c.parser, {c.unit});
    // Failures are cleared before any assertion, so an early return cannot leave later
    // allocations, teardown included, failing.
    host::Pool::ClearFailures();
    EXPECT_FALSE(NT_SUCCESS(status));
    // Only listing an object takes a node here (the bench keeps its entities in a vector).
    ASSERT_GT(host::Pool::TotalCount(OBJECT_LIST_NODE_TAG), nodes)
        << "the unit failed before it listed an object";
    ASSERT_EQ(hal->Entities().size(), 1u) << "the failed unit is not listed";

    // Every object the HAL lists belongs to a listed entity, and each still reaches it.
    std::set<IUacObject*> linked;
    for (PCUNIT entity : hal->Entities()) {
        ULONG count = 0;
        ASSERT_EQ(entity->GetObjectCount(&count), STATUS_SUCCESS);
        for (ULONG index = 0; index < count; ++index) {
            IUacObject* object = nullptr;
            ASSERT_EQ(entity->GetObjectAt(index, &object), STATUS_SUCCESS);
            linked.insert(object);
        }
    }
    // The HAL's list has shrunk back to exactly what the terminal listed.
    EXPECT_EQ(hal->GetObjectCount(), listedBefore);
    for (ULONG index = 0; index < hal->GetObjectCount(); ++index) {
        IUacObject* object = nullptr;
        ASSERT_EQ(hal->GetObject(index, &object), STATUS_SUCCESS);
        EXPECT_EQ(linked.count(object), 1u) << "object " << index << " has no listed entity";
        // This calls into each listed object, so an object left behind by the failed unit would be
        // touched here.
        object->RefreshFromDevice();
    }
    // An empty report means nothing allocated since the mark is still held.
    EXPECT_EQ(host::Pool::LeakReport(mark), "") << "the failed unit left pool behind";
}

INSTANTIATE_TEST_SUITE_P(Table, FailedUnitTest, ::testing::ValuesIn(kFailedUnits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlParserTest, FixtureWithFeatureUnitControlSize0Fails) {
    sim::LoadResult loaded =
        sim::LoadDescriptorFile(sim::UsbFixturePath("malformed-feature-unit-control-size-0.hex"));
    ASSERT_TRUE(loaded.set.has_value()) << loaded.error;
    Bytes configuration = loaded.set->configurations.at(0);
    // The first 9 bytes are the configuration descriptor itself, so the parse starts at the
    // interface that follows.
    Bytes fromInterface(configuration.begin() + 9, configuration.end());
    EXPECT_EQ(Parse(fromInterface), STATUS_UNSUCCESSFUL);
}

} // namespace
