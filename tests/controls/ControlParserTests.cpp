// The UAC1 control-entity parser: the headset's entities, the structural edges of the
// walk, and a table of malformed entity descriptors that each fail the parse cleanly.
#include "framework/AudioHal.h"
#include "usb/Uac1ControlParser.h"
#include "usb/objects/Unit.h"

#include "sim/BrandedHeadset.h"
#include "sim/DescriptorLoader.h"

#include "kernel/host/HostDebugLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A HAL that holds the parser's entity list as the UAC1 HAL will: newest first, one
// reference each.
class CParserTestHal : public CAudioHal, public IUacEntityList {
public:
    explicit CParserTestHal(PUNKNOWN outer) : CAudioHal(outer) {}
    ~CParserTestHal() override {
        for (PCUNIT entity : m_entities) {
            entity->Release();
        }
    }
    NTSTATUS AddEntity(PCUNIT entity) override {
        entity->AddRef();
        m_entities.insert(m_entities.begin(), entity);
        return STATUS_SUCCESS;
    }
    NTSTATUS FindEntityById(ULONG id, PCUNIT* entity) override {
        for (PCUNIT candidate : m_entities) {
            if (candidate->GetId() == id) {
                *entity = candidate;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_FOUND;
    }
    ULONG GetEntityCount() override { return static_cast<ULONG>(m_entities.size()); }
    NTSTATUS GetEntityAt(ULONG index, PCUNIT* entity) override {
        if (index >= m_entities.size()) {
            return STATUS_UNSUCCESSFUL;
        }
        *entity = m_entities[index];
        return STATUS_SUCCESS;
    }
    const std::vector<PCUNIT>& Entities() const { return m_entities; }

private:
    std::vector<PCUNIT> m_entities;
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const Bytes kControlInterface = {9, 4, 0, 0, 0, 1, 1, 0, 0};
const Bytes kHeader = {9, 0x24, 1, 0x00, 0x01, 0x27, 0x00, 1, 1};
const Bytes kInputTerminal = {12, 0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0};
const Bytes kFeatureUnit = {10, 0x24, 6, 2, 1, 1, 0x01, 0x02, 0x02, 0};
const Bytes kOutputTerminal = {9, 0x24, 3, 3, 0x02, 0x04, 0, 2, 0};
const Bytes kEndpoint = {7, 5, 0x83, 3, 2, 0, 1};

class ControlParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        hal = new (NonPagedPoolNx, 'tseT') CParserTestHal(nullptr);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
    }
    void TearDown() override { hal->NonDelegatingRelease(); }

    NTSTATUS Parse(const Bytes& bytes) {
        return Uac1ParseControlEntities(
            reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes.data()),
            static_cast<ULONG>(bytes.size()), static_cast<IAudioHal*>(hal), hal);
    }
    std::vector<ULONG> Sources(PCUNIT entity) {
        ULONG ids[16] = {};
        ULONG count = 16;
        EXPECT_EQ(entity->GetSources(&count, ids), STATUS_SUCCESS);
        return std::vector<ULONG>(ids, ids + count);
    }

    CParserTestHal* hal = nullptr;
};

TEST_F(ControlParserTest, HeadsetEntitiesBecomeUnitsWithDescriptorIdsTypesAndSources) {
    Bytes configuration = sim::BrandedHeadset::MakeDescriptors().configurations.at(0);
    // The audio-control interface follows the 9-byte configuration header.
    Bytes fromInterface(configuration.begin() + 9, configuration.end());
    ASSERT_EQ(fromInterface[1], 4);
    ASSERT_EQ(fromInterface[6], 1) << "first interface is not audio control";

    ASSERT_EQ(Parse(fromInterface), STATUS_SUCCESS);

    struct Expected {
        ULONG id, type;
        std::vector<ULONG> sources;
    };
    // Newest first: the list runs backwards through the descriptors.
    const std::vector<Expected> expected = {
        {6, 3, {5}}, {5, 6, {4}}, {4, 2, {}}, {3, 3, {2}}, {2, 6, {1}}, {1, 2, {}},
    };
    ASSERT_EQ(hal->Entities().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        PCUNIT entity = hal->Entities()[i];
        SCOPED_TRACE("entity " + std::to_string(expected[i].id));
        EXPECT_EQ(entity->GetId(), expected[i].id);
        EXPECT_EQ(entity->GetType(), expected[i].type);
        EXPECT_EQ(Sources(entity), expected[i].sources);
        ASSERT_NE(entity->Descriptor(), nullptr);
        EXPECT_EQ(entity->Descriptor()[3], expected[i].id) << "descriptor copy";
        ULONG objectCount = 99;
        EXPECT_EQ(entity->GetObjectCount(&objectCount), STATUS_SUCCESS);
        EXPECT_EQ(objectCount, 0u) << "plain units create no control objects";
    }
}

TEST_F(ControlParserTest, WalkEndsAtTheFirstStandardDescriptor) {
    // A short class descriptor after the endpoint is not part of the block.
    Bytes bytes = Join({kControlInterface, kHeader, kInputTerminal, kEndpoint, Bytes{3, 0x24, 6}});
    EXPECT_EQ(Parse(bytes), STATUS_SUCCESS);
    EXPECT_EQ(hal->Entities().size(), 1u);
}

TEST_F(ControlParserTest, StructuralEdgesSucceedWithoutEntities) {
    EXPECT_EQ(Parse(kControlInterface), STATUS_SUCCESS) << "interface alone";
    EXPECT_EQ(Parse(Join({kControlInterface, kEndpoint})), STATUS_SUCCESS)
        << "interface followed by an endpoint";
    EXPECT_TRUE(hal->Entities().empty());
}

TEST_F(ControlParserTest, RefusesWhatIsNoUac1ControlInterface) {
    Bytes streaming = kControlInterface;
    streaming[6] = 2;
    Bytes uac2 = kControlInterface;
    uac2[7] = 0x20;
    EXPECT_EQ(Parse(streaming), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Parse(uac2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Parse(Bytes(kControlInterface.begin(), kControlInterface.end() - 1)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Uac1ParseControlEntities(nullptr, 9, hal, hal), STATUS_INVALID_PARAMETER);
}

TEST_F(ControlParserTest, SourceThatNamesNoEntityFailsTheParse) {
    // Linking looks up sources only for entities that have control objects; a unit
    // whose source is missing is caught once it has one, so give it one by hand.
    Bytes bytes = Join({kControlInterface, kHeader, kFeatureUnit});
    ASSERT_EQ(Parse(bytes), STATUS_SUCCESS) << "no objects: nothing to link";
    PCUNIT unit = hal->Entities().at(0);
    CUacObject* object = new (NonPagedPoolNx, 'tseT') CUacObject(nullptr, 40, UAC_OBJECT_TYPE_MUTE);
    ASSERT_NE(object, nullptr);
    object->NonDelegatingAddRef();
    ASSERT_EQ(unit->LinkObject(object), STATUS_SUCCESS);
    object->NonDelegatingRelease();
    EXPECT_EQ(Parse(Join({kControlInterface, kFeatureUnit})), STATUS_NOT_FOUND);
}

TEST_F(ControlParserTest, EntityFeedsDownstreamThroughItsOldestObject) {
    ASSERT_EQ(Parse(Join({kControlInterface, kInputTerminal})), STATUS_SUCCESS);
    PCUNIT terminal = hal->Entities().at(0);
    // Two objects on the input terminal: the oldest (id 20) is what it feeds through.
    for (ULONG id : {20u, 21u}) {
        CUacObject* object =
            new (NonPagedPoolNx, 'tseT') CUacObject(nullptr, id, UAC_OBJECT_TYPE_INPUT_TERMINAL);
        ASSERT_NE(object, nullptr);
        object->NonDelegatingAddRef();
        ASSERT_EQ(terminal->LinkObject(object), STATUS_SUCCESS);
        object->NonDelegatingRelease();
        if (id == 20u) {
            ULONG single = 0;
            EXPECT_EQ(terminal->GetObjectForControl(0, 0, &single), STATUS_SUCCESS);
            EXPECT_EQ(single, 20u) << "one object answers for the entity";
        }
    }
    ULONG first = 0;
    ASSERT_EQ(terminal->GetFirstObjectId(&first), STATUS_SUCCESS);
    EXPECT_EQ(first, 20u);
    ULONG control = 0;
    EXPECT_EQ(terminal->GetObjectForControl(0, 0, &control), STATUS_UNSUCCESSFUL)
        << "two objects: no single answer";

    // A feature unit parsed next, with a volume object, takes 20 as its source.
    ASSERT_EQ(Parse(Join({kControlInterface, kFeatureUnit})), STATUS_SUCCESS);
    PCUNIT feature = hal->Entities().at(0);
    CUacObject* volume =
        new (NonPagedPoolNx, 'tseT') CUacObject(nullptr, 30, UAC_OBJECT_TYPE_VOLUME);
    ASSERT_NE(volume, nullptr);
    volume->NonDelegatingAddRef();
    ASSERT_EQ(feature->LinkObject(volume), STATUS_SUCCESS);
    ASSERT_EQ(Parse(kControlInterface), STATUS_SUCCESS) << "linking pass over the list";
    ULONG source = 0, count = 1;
    EXPECT_EQ(volume->GetSources(&count, &source), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(source, 20u);
    volume->NonDelegatingRelease();
}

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
    {"BLength0", {0, 0x24, 6, 2}},
    {"BLength1", {1, 0x24, 6, 2}},
    {"BLengthPastTheEnd", {20, 0x24, 6, 2, 1, 1, 1, 0}},
    {"ClassHeaderOfTwoBytes", {2, 0x24}},
    {"OneTrailingByte", {9}},
    {"ProcessingUnit", {13, 0x24, 7, 8, 1, 1, 1, 1, 2, 3, 0, 0, 0}},
    {"ExtensionUnit", {13, 0x24, 8, 8, 1, 1, 1, 1, 2, 3, 0, 0, 0}},
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedEntityTest : public ControlParserTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedEntityTest, FailsTheParseAndKeepsTheEntitiesBefore) {
    Bytes bytes = Join({kControlInterface, kHeader, kInputTerminal, GetParam().entity});
    host::DebugLog::Clear();
    EXPECT_EQ(Parse(bytes), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(host::DebugLog::Contains("Uac1ParseControlEntities")) << "no debugger message";
    ASSERT_EQ(hal->Entities().size(), 1u);
    EXPECT_EQ(hal->Entities()[0]->GetId(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedEntityTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlParserTest, FixtureWithFeatureUnitControlSize0Fails) {
    sim::LoadResult loaded =
        sim::LoadDescriptorFile(sim::UsbFixturePath("malformed-feature-unit-control-size-0.hex"));
    ASSERT_TRUE(loaded.set.has_value()) << loaded.error;
    Bytes configuration = loaded.set->configurations.at(0);
    Bytes fromInterface(configuration.begin() + 9, configuration.end());
    EXPECT_EQ(Parse(fromInterface), STATUS_UNSUCCESSFUL);
}

} // namespace
