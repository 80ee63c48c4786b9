// The UAC1 terminal entities on the simulated headset, started by the real driver: the
// output terminal's output types with their jacks, the choice of the current type at
// start ("UACUnit%02d", "INITOTTYPEBYSEL"), live jack presence, status changes, the
// selection through the connector object, and device replies that are refused.
#include "ControlTestHalFixture.h"

#include "framework/IUacConnector.h"
#include "framework/IUacTerminal.h"
#include "framework/TerminalKind.h"
#include "usb/objects/UnitUac1InputTerminal.h"
#include "usb/objects/UnitUac1OutputTerminal.h"

#include "sim/BrandedHeadset.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostDevice.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace controls_test {
namespace {

using H = sim::BrandedHeadset;

constexpr uint16_t kTypeSpeaker = 0x0301;
constexpr uint16_t kOutputTerminal = H::kHeadsetOutputTerminal;
// The entity id goes in the high byte of wIndex and the low byte stays 0; an id of 3, for example,
// would give 0x0300.
constexpr uint16_t kOutputTerminalIndex = kOutputTerminal << 8;
// The maker's requests to the output terminal, as the device log matches them.
const sim::RequestMatch kSelects{0x41, 0x81, 0x0800, kOutputTerminalIndex};
// The same request as kSelects, read back (0xC1 rather than 0x41): the device's current output
// type. StartKindTest stalls it to show how the start copes without an answer.
const sim::RequestMatch kCurrentType{0xC1, 0x81, 0x0800, kOutputTerminalIndex};
// The output-type list. StartKindTest and OutputTypeCountIsCapped show the start reading it twice:
// first a 2-byte count, then the whole list sized from that count.
const sim::RequestMatch kTypeList{0xC1, 0x86, 0x0800, kOutputTerminalIndex};
// The jack list, read under a different wValue from the type requests. ReplyFaultTest cuts it
// short or stalls it.
const sim::RequestMatch kJackList{0xC1, 0x81, 0x02FF, kOutputTerminalIndex};

// Each test gets a new, unplugged headset. Start runs the real driver through the base fixture's
// bus and pnp, so headset changes must be made before Start.
class TerminalEntityTest : public ControlTestHalTest {
protected:
    // The base SetUp runs first so that bus, pnp and driver exist before any test calls Start.
    void SetUp() override {
        ControlTestHalTest::SetUp();
        headset = std::make_shared<H>();
    }

    // Plugs the headset, seeds "Settings" with 4-byte values, then adds and starts it.
    NTSTATUS Start(const std::map<std::string, uint32_t>& settings = {}) {
        // A null port or node ends the start as a test failure, not a crash, because every later
        // step needs the node.
        port = bus->Plug(headset);
        if (port == nullptr || port->Node() == nullptr) {
            ADD_FAILURE() << "the bus did not plug the headset";
            return STATUS_UNSUCCESSFUL;
        }
        node = port->Node();
        // Settings are written after the plug but before AddDevice, so the driver finds them when
        // it starts. Each value goes in as 4 little-endian bytes; 14, for example, becomes {14, 0,
        // 0, 0}.
        for (const auto& [name, value] : settings) {
            EXPECT_TRUE(host::Registry::SetValue(
                SettingsPath(), name, REG_BINARY,
                {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}));
        }
        NTSTATUS status = pnp->AddDevice(node, driver);
        // Start runs only if AddDevice succeeded; otherwise the AddDevice status is returned.
        return NT_SUCCESS(status) ? pnp->Start(node) : status;
    }
    std::string SettingsPath() const { return host::DriverKeyPath(node->Pdo()) + "\\Settings"; }
    // Reads a value written by the driver or by Start. Anything missing, or not exactly 4 bytes
    // long, gives nullopt, so a wrong-sized value fails the comparison.
    std::optional<uint32_t> Setting(const std::string& name) const {
        auto value = host::Registry::GetValue(SettingsPath(), name);
        if (!value || value->data.size() != 4) {
            return std::nullopt;
        }
        const auto& d = value->data;
        return uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
    }

    // The static_cast does not check the type, so the caller must name the class that matches the
    // id.
    template <class T> T* Entity(ULONG id) {
        PCUNIT entity = nullptr;
        CControlTestHal* hal = Hal();
        if (hal == nullptr || !NT_SUCCESS(hal->FindEntityById(id, &entity))) {
            ADD_FAILURE() << "no entity " << id;
            return nullptr;
        }
        return static_cast<T*>(entity);
    }
    CUnitUac1OutputTerminal* Output() { return Entity<CUnitUac1OutputTerminal>(kOutputTerminal); }

    // GetKinds is called only when the count is nonzero, so a terminal with no kinds never gets an
    // empty buffer.
    std::vector<ULONG> Kinds(IUacTerminal* terminal) {
        ULONG count = 0;
        EXPECT_EQ(terminal->GetKindCount(&count), STATUS_SUCCESS);
        std::vector<ULONG> kinds(count);
        if (count != 0) {
            EXPECT_EQ(terminal->GetKinds(kinds.data()), STATUS_SUCCESS);
        }
        return kinds;
    }
    ULONG Kind(IUacTerminal* terminal) {
        // 99 is not a kind the tests expect, so a GetKind that fails without writing shows up as a
        // mismatch.
        ULONG kind = 99;
        EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
        return kind;
    }
    // The jacks of one output type (or the input terminal's), with the status.
    std::vector<JACK_RECORD> Jacks(IUacTerminal* terminal, ULONG index, NTSTATUS* status) {
        // The buffer size is passed in bytes (count * sizeof(JACK_RECORD)). The descriptions
        // status goes back to the caller and is not checked here.
        ULONG count = 0;
        EXPECT_EQ(terminal->GetJackCount(&count, index), STATUS_SUCCESS);
        std::vector<JACK_RECORD> jacks(count);
        *status =
            terminal->GetJackDescriptions(ULONG(count * sizeof(JACK_RECORD)), jacks.data(), index);
        return jacks;
    }
    // The output type values of the select requests the device received, in order.
    std::vector<uint16_t> Selects() const {
        std::vector<uint16_t> types;
        for (const sim::ControlRecord& r : headset->ControlLog(kSelects)) {
            // Each select's payload is read as a little-endian 16-bit type. A payload shorter than
            // 2 bytes is recorded as 0, so it cannot match any real type.
            types.push_back(r.out.size() >= 2 ? uint16_t(r.out[0] | r.out[1] << 8) : 0);
        }
        return types;
    }
    // The object's own IUacTerminal face; released by the caller.
    static IUacTerminal* TerminalFace(IUacObject* object) {
        IUacTerminal* face = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IUacTerminal, reinterpret_cast<PVOID*>(&face)),
                  STATUS_SUCCESS);
        return face;
    }
    // IsConnected of the object's first jack.
    static ULONG ObjectJackConnected(IUacObject* object) {
        IUacTerminal* face = TerminalFace(object);
        JACK_RECORD jack = {};
        jack.IsConnected = 99;
        if (face != nullptr) {
            EXPECT_EQ(face->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_SUCCESS);
            face->Release();
        }
        return jack.IsConnected;
    }

    // Shared with the bus after Start, so the test can still plug jacks, stall requests and read
    // the device's control log.
    std::shared_ptr<H> headset;
};

// The default headset offers the headset type, then the headphones type, and its descriptor names
// the headset.
TEST_F(TerminalEntityTest, HeadsetOutputTerminalReportsItsTwoTypesWithTheirJacks) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CUnitUac1OutputTerminal* output = Output();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(Kinds(output), (std::vector<ULONG>{TERMINAL_KIND_HEADSET, TERMINAL_KIND_HEADPHONES}));
    EXPECT_EQ(Kind(output), ULONG(TERMINAL_KIND_HEADSET)) << "the descriptor's type";

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Index 0 is the first output type in the list, here the headset.
    std::vector<JACK_RECORD> headsetJacks = Jacks(output, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(headsetJacks.size(), 1u);
    EXPECT_EQ(headsetJacks[0].ChannelMapping, 0x3u);
    EXPECT_EQ(headsetJacks[0].Color, 0x000000u) << "black";
    EXPECT_EQ(headsetJacks[0].ConnectionType, 1u);
    EXPECT_EQ(headsetJacks[0].GeoLocation, 2u);
    EXPECT_EQ(headsetJacks[0].PresenceDetect, 1u);
    EXPECT_EQ(headsetJacks[0].IsConnected, 1u) << "plugged: the mask carries its channels";

    std::vector<JACK_RECORD> headphoneJacks = Jacks(output, 1, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(headphoneJacks.size(), 1u);
    EXPECT_EQ(headphoneJacks[0].Color, 0x00FF00u) << "green";
    EXPECT_EQ(headphoneJacks[0].IsConnected, 0u)
        << "a type that is not current, without \"SetJackConnect\"";

    // Index 2 is one past the two output types. A buffer one byte short of a single record is also
    // refused.
    ULONG count = 0;
    EXPECT_EQ(output->GetJackCount(&count, 2), STATUS_INVALID_PARAMETER);
    JACK_RECORD one = {};
    EXPECT_EQ(output->GetJackDescriptions(sizeof(one) - 1, &one, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(output->GetJackDescriptions(sizeof(one), &one, 2), STATUS_INVALID_PARAMETER);
    // The output terminal entity has no pin capabilities of its own.
    EXPECT_EQ(output->GetPinCapabilities(nullptr), STATUS_NOT_IMPLEMENTED);

    // Reading the headphones' jacks selected that type; the device is back on the headset.
    EXPECT_EQ(Selects(),
              (std::vector<uint16_t>{H::kTypeHeadset, H::kTypeHeadphones, H::kTypeHeadset}));
    EXPECT_EQ(headset->CurrentOutputType(kOutputTerminal), H::kTypeHeadset);
}

// The setting makes a type that is not current report its jacks as connected; the first test reads
// 0 for the same jack without it.
TEST_F(TerminalEntityTest, SetJackConnectReportsJacksOfOtherTypesConnected) {
    ASSERT_EQ(Start({{"SetJackConnect", 1}}), STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<JACK_RECORD> jacks = Jacks(Output(), 1, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(jacks.size(), 1u);
    EXPECT_EQ(jacks[0].IsConnected, 1u);
}

TEST_F(TerminalEntityTest, PluggingChangesPresenceAndTheStatusChangeRefreshesTheObjects) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CUnitUac1OutputTerminal* output = Output();
    ASSERT_NE(output, nullptr);
    // The first output-terminal object follows the headset type, the current one, which starts
    // plugged.
    std::vector<IUacObject*> objects = Hal()->ObjectsOfType(UAC_OBJECT_TYPE_OUTPUT_TERMINAL);
    ASSERT_GE(objects.size(), 1u);
    IUacObject* headsetObject = objects[0];
    ASSERT_EQ(ObjectJackConnected(headsetObject), 1u);

    // The mask 0x3 matches the jack's ChannelMapping, so both of its channels are unplugged.
    ASSERT_TRUE(headset->UnplugJack(kOutputTerminal, 0x3));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The entity reads presence live from the device; the object keeps its copy until a status
    // change.
    EXPECT_EQ(Jacks(output, 0, &status).at(0).IsConnected, 0u);
    EXPECT_EQ(status, STATUS_SUCCESS) << "the state was read; nothing is connected";
    EXPECT_EQ(ObjectJackConnected(headsetObject), 1u) << "the object waits for the status change";

    ULONG id = 0;
    // The test delivers the status change through GetObjectForControl; only after it does the
    // object show the unplugged jack.
    EXPECT_EQ(output->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(ObjectJackConnected(headsetObject), 0u);
    // Only presence changed, so no filter is rebuilt.
    EXPECT_TRUE(Hal()->updateMiniportsCalls.empty()) << "the output type did not change";

    // Only channel 0x1 of the 0x3 jack comes back, which is enough for the object to report it
    // connected.
    ASSERT_TRUE(headset->PlugJack(kOutputTerminal, 0x1));
    EXPECT_EQ(output->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(ObjectJackConnected(headsetObject), 1u) << "one channel of the jack is enough";
    EXPECT_EQ(Kind(output), ULONG(TERMINAL_KIND_HEADSET));
}

TEST_F(TerminalEntityTest, InputTerminalsReportTheirKindAndTheirJacks) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto* microphone = Entity<CUnitUac1InputTerminal>(H::kHeadsetInputTerminal);
    auto* stream = Entity<CUnitUac1InputTerminal>(H::kRenderInputTerminal);
    ASSERT_NE(microphone, nullptr);
    ASSERT_NE(stream, nullptr);

    EXPECT_EQ(Kind(microphone), ULONG(TERMINAL_KIND_HEADSET));
    EXPECT_EQ(Kinds(microphone), std::vector<ULONG>{TERMINAL_KIND_HEADSET});
    // An input terminal has one kind, so only that kind is accepted and any other gets
    // STATUS_INVALID_PARAMETER.
    EXPECT_EQ(microphone->SetKind(TERMINAL_KIND_HEADSET), STATUS_SUCCESS);
    EXPECT_EQ(microphone->SetKind(TERMINAL_KIND_MICROPHONE), STATUS_INVALID_PARAMETER);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<JACK_RECORD> jacks = Jacks(microphone, 0, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(jacks.size(), 1u);
    EXPECT_EQ(jacks[0].Color, 0xFF0080u) << "pink";
    EXPECT_EQ(jacks[0].IsConnected, 1u);

    // The render input terminal is a stream: it reports zero jacks and refuses a description read
    // even with room for one record.
    EXPECT_EQ(Kind(stream), ULONG(TERMINAL_KIND_STREAM));
    ULONG count = 99;
    EXPECT_EQ(stream->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    JACK_RECORD jack = {};
    EXPECT_EQ(stream->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_INVALID_PARAMETER);

    // A status change lets the microphone's object re-read its jacks.
    ULONG id = 99;
    // The call also hands back the id of the microphone's object, which ObjectById turns into the
    // object.
    ASSERT_EQ(microphone->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    IUacObject* object = Hal()->ObjectById(id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetType(), ULONG(UAC_OBJECT_TYPE_INPUT_TERMINAL));
    // Until the next GetObjectForControl, the object still reports the jack as plugged.
    ASSERT_TRUE(headset->UnplugJack(H::kHeadsetInputTerminal, 0x4));
    EXPECT_EQ(ObjectJackConnected(object), 1u);
    ASSERT_EQ(microphone->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(ObjectJackConnected(object), 0u);
}

// The TRUE flag of Uac1OutputTypeKind changes the result only for 0x0101: a stream normally,
// speakers when read for a status change.
TEST(TerminalKindMaps, InputTerminalTypesAndOutputTypesMapToTheirKinds) {
    struct Case {
        USHORT type;
        ULONG input, output, statusChange;
    };
    const Case cases[] = {
        {0x0101, TERMINAL_KIND_STREAM, TERMINAL_KIND_STREAM, TERMINAL_KIND_SPEAKERS},
        {0x0201, TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_SPEAKERS},
        {0x0206, TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_SPEAKERS},
        {0x0301, TERMINAL_KIND_AUX, TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_SPEAKERS},
        {0x0302, TERMINAL_KIND_AUX, TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADPHONES},
        {0x0401, TERMINAL_KIND_HANDSET, TERMINAL_KIND_HANDSET, TERMINAL_KIND_HANDSET},
        {0x0402, TERMINAL_KIND_HEADSET, TERMINAL_KIND_HEADSET, TERMINAL_KIND_HEADSET},
        {0x0405, TERMINAL_KIND_SPEAKERPHONE, TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_SPEAKERS},
        {0x0601, TERMINAL_KIND_AUX, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE},
        {0x0602, TERMINAL_KIND_AUX, TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_SPEAKERS},
        {0x0603, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE},
        {0x0605, TERMINAL_KIND_SPDIF, TERMINAL_KIND_SPDIF, TERMINAL_KIND_SPDIF},
    };
    for (const Case& c : cases) {
        // Tags each failure with the type in hex, so a failing row can be found.
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type);
        EXPECT_EQ(Uac1InputTerminalKind(c.type), c.input);
        EXPECT_EQ(Uac1OutputTypeKind(c.type, FALSE), c.output);
        EXPECT_EQ(Uac1OutputTypeKind(c.type, TRUE), c.statusChange);
    }
}

// Three types and a stored headphones kind. The start selects each type once in list order, then
// settles on the stored kind's type.
TEST_F(TerminalEntityTest, ThreeTypesWithCurrentKindTwoSelectEachThenGoBack) {
    headset->SetOutputTypes(kOutputTerminal, {{kTypeSpeaker, {{0x3, 2, true, 1, 1, 0}}},
                                              {H::kTypeHeadphones, {{0x3, 4, true, 1, 2, 0}}},
                                              {H::kTypeHeadset, {{0x3, 1, true, 1, 2, 0}}}});
    // The stored value is a kind, not a USB type, and it is keyed by the output terminal's
    // "UACUnit03" name.
    ASSERT_EQ(Start({{"UACUnit03", TERMINAL_KIND_HEADPHONES}}), STATUS_SUCCESS);
    EXPECT_EQ(Selects(), (std::vector<uint16_t>{kTypeSpeaker, H::kTypeHeadphones, H::kTypeHeadset,
                                                H::kTypeHeadphones}));
    EXPECT_EQ(headset->CurrentOutputType(kOutputTerminal), H::kTypeHeadphones);
    CUnitUac1OutputTerminal* output = Output();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(Kinds(output), (std::vector<ULONG>{TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_HEADPHONES,
                                                 TERMINAL_KIND_HEADSET}));
    EXPECT_EQ(Kind(output), ULONG(TERMINAL_KIND_HEADPHONES));
    ULONG objects = 0;
    ASSERT_EQ(output->GetObjectCount(&objects), STATUS_SUCCESS);
    // Four objects: one per output type plus the connector that switches between them.
    EXPECT_EQ(objects, 4u) << "three output-terminal objects and the connector";
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Index 0 is now the speaker type, whose jack carries its own colour rather than the current
    // type's.
    EXPECT_EQ(Jacks(output, 0, &status).at(0).Color, 0x808080u) << "each type keeps its own jacks";
}

// Which output type is current after the start.
struct StartKindCase {
    const char* name;
    std::optional<uint32_t> stored;      // "UACUnit03"
    std::optional<uint32_t> bySelection; // "INITOTTYPEBYSEL"
    // When false, every read of the current type is stalled, so the start must choose without the
    // device's answer.
    bool deviceAnswersCurrentType;
    // The kind expected after the start; it also decides which type the last select must carry.
    ULONG kind;
};

// Names each parameter in gtest output instead of dumping its bytes.
void PrintTo(const StartKindCase& c, std::ostream* os) {
    *os << c.name;
}

// The device offers headset then headphones and is on headphones at the start.
const StartKindCase kStartKinds[] = {
    {"DescriptorTypeWithoutSettings", std::nullopt, std::nullopt, true, TERMINAL_KIND_HEADSET},
    {"StoredKindWins", 14, 0, true, TERMINAL_KIND_HEADSET},
    {"DeviceWinsBySelection", 14, 1, true, TERMINAL_KIND_HEADPHONES},
    {"StoredKindOfNoTypeFallsBackToTheDevice", TERMINAL_KIND_MICROPHONE, 0, true,
     TERMINAL_KIND_HEADPHONES},
    {"StoredKindOfNoTypeFallsBackToTheFirstType", TERMINAL_KIND_MICROPHONE, 0, false,
     TERMINAL_KIND_HEADSET},
    {"BySelectionWithoutAnAnswerKeepsTheStoredKind", TERMINAL_KIND_HEADPHONES, 1, false,
     TERMINAL_KIND_HEADPHONES},
};

class StartKindTest : public TerminalEntityTest,
                      public ::testing::WithParamInterface<StartKindCase> {};

// Every case leaves the device on the kind it reports, checked both through the device's current
// type and through the last select sent.
TEST_P(StartKindTest, SettlesTheCurrentKindAndLeavesTheDeviceOnIt) {
    const StartKindCase& c = GetParam();
    headset->SetOutputTypes(kOutputTerminal, {{H::kTypeHeadset, {{0x3, 1, true, 1, 2, 0}}},
                                              {H::kTypeHeadphones, {{0x3, 4, true, 1, 2, 0}}}});
    // The device is on headphones before the start, so "the device" means headphones in the case
    // names.
    ASSERT_TRUE(headset->ChangeOutputTypeOnDevice(kOutputTerminal, H::kTypeHeadphones));
    if (!c.deviceAnswersCurrentType) {
        headset->StallRequest(kCurrentType, sim::kAlways);
    }
    std::map<std::string, uint32_t> settings;
    if (c.stored) {
        settings["UACUnit03"] = *c.stored;
    }
    if (c.bySelection) {
        settings["INITOTTYPEBYSEL"] = *c.bySelection;
    }
    ASSERT_EQ(Start(settings), STATUS_SUCCESS);
    EXPECT_EQ(Kind(Output()), c.kind);
    // The table's kinds are only headset or headphones, so the other kind always means headphones.
    uint16_t expectedType = c.kind == TERMINAL_KIND_HEADSET ? H::kTypeHeadset : H::kTypeHeadphones;
    EXPECT_EQ(headset->CurrentOutputType(kOutputTerminal), expectedType);
    // Guards the back() on the next line, which an empty vector would not survive.
    ASSERT_FALSE(Selects().empty());
    EXPECT_EQ(Selects().back(), expectedType);
}

INSTANTIATE_TEST_SUITE_P(Table, StartKindTest, ::testing::ValuesIn(kStartKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Seven types are offered. Only the first five become kinds, in device order: 0x0605 and 0x0304
// are dropped.
TEST_F(TerminalEntityTest, OutputTypeCountIsCappedAtFiveAndTheListReadWhole) {
    std::vector<H::OutputType> seven;
    for (uint16_t type : {0x0301, 0x0302, 0x0402, 0x0401, 0x0603, 0x0605, 0x0304}) {
        seven.push_back({type, {{0x3, 1, true, 1, 2, 0}}});
    }
    headset->SetOutputTypes(kOutputTerminal, seven);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<sim::ControlRecord> lists = headset->ControlLog(kTypeList);
    ASSERT_EQ(lists.size(), 2u) << "the count, then the list";
    EXPECT_EQ(lists[0].setup.length, 2);
    // After the 2-byte count read comes the list read: five entries of 6 bytes plus 2, which is
    // 32.
    EXPECT_EQ(lists[1].setup.length, 6 * 5 + 2);
    EXPECT_EQ(Kinds(Output()), (std::vector<ULONG>{TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_HEADPHONES,
                                                   TERMINAL_KIND_HEADSET, TERMINAL_KIND_HANDSET,
                                                   TERMINAL_KIND_LINE}));
    // The current kind is still the headset, whose type is within the five kept.
    EXPECT_EQ(Kind(Output()), ULONG(TERMINAL_KIND_HEADSET));
}

// With one type there is nothing to choose: no select is sent, no connector object is made, and
// switching to another kind fails.
TEST_F(TerminalEntityTest, SingleOutputTypeSelectsNothingAndHasNoConnector) {
    headset->SetOutputTypes(kOutputTerminal, {{H::kTypeHeadset, {{0x3, 1, true, 1, 2, 0}}}});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_TRUE(Selects().empty());
    EXPECT_EQ(Kinds(Output()), std::vector<ULONG>{TERMINAL_KIND_HEADSET});
    EXPECT_TRUE(Hal()->ObjectsOfType(UAC_OBJECT_TYPE_CONNECTOR).empty());
    EXPECT_EQ(Output()->SetKind(TERMINAL_KIND_HEADPHONES), STATUS_UNSUCCESSFUL);
}

// A reply the device mangles while the output terminal starts: some leave it without
// jacks or with its descriptor's type, the others fail the start.
struct ReplyFaultCase {
    const char* name;
    sim::RequestMatch match;
    sim::ControlFaultKind fault;
    // How many bytes a ShortReply fault keeps; 0 for a stall.
    size_t shortLength;
    // Whether Start is expected to succeed with this fault.
    bool starts;
};

void PrintTo(const ReplyFaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Every stall still lets the start succeed. The short replies fail it only when the kept length is
// at least the first read but less than the whole reply: an 8-byte type list or a 9-byte jack
// list. A 1-byte type count is tolerated.
const ReplyFaultCase kReplyFaults[] = {
    {"TypeCountStalls", kTypeList, sim::ControlFaultKind::Stall, 0, true},
    {"TypeCountShort", kTypeList, sim::ControlFaultKind::ShortReply, 1, true},
    {"TypeListShort", kTypeList, sim::ControlFaultKind::ShortReply, 8, false},
    {"CurrentTypeStalls", kCurrentType, sim::ControlFaultKind::Stall, 0, true},
    {"JackListStalls", kJackList, sim::ControlFaultKind::Stall, 0, true},
    {"JackListShort", kJackList, sim::ControlFaultKind::ShortReply, 9, false},
};

class ReplyFaultTest : public TerminalEntityTest,
                       public ::testing::WithParamInterface<ReplyFaultCase> {};

TEST_P(ReplyFaultTest, FailsCleanlyOrFallsBack) {
    const ReplyFaultCase& c = GetParam();
    // Two jacks per type, so the whole list (17 bytes) is longer than the first read.
    headset->SetOutputTypes(
        kOutputTerminal,
        {{H::kTypeHeadset, {{0x1, 1, true, 1, 2, 0}, {0x2, 1, true, 1, 2, 0}}},
         {H::kTypeHeadphones, {{0x1, 4, true, 1, 2, 0}, {0x2, 4, true, 1, 2, 0}}}});
    // sim::kAlways applies the fault to every matching request, count reads and retries included.
    headset->InjectControlFault(c.match, c.fault, sim::kAlways, c.shortLength);
    NTSTATUS status = Start();
    EXPECT_EQ(NT_SUCCESS(status), c.starts) << std::hex << status;
    // A start that goes on despite the fault must still leave at least one kind.
    if (c.starts) {
        ULONG count = 0;
        EXPECT_EQ(Output()->GetKindCount(&count), STATUS_SUCCESS);
        EXPECT_GE(count, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyFaultTest, ::testing::ValuesIn(kReplyFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Entities ("UAC1"), their descriptor copies ("AUAT") and the terminals' jack records,
// output-type arrays and objects ("UA10").
class AllocationFailureTest : public TerminalEntityTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(AllocationFailureTest, FailsTheStartWithoutLeaks) {
    // Allocations with this tag fail for the whole start, which must give
    // STATUS_INSUFFICIENT_RESOURCES. ClearFailures follows an EXPECT rather than an ASSERT, so it
    // runs even when the check fails.
    host::Pool::FailTag(host::Pool::Tag(GetParam()));
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
}

INSTANTIATE_TEST_SUITE_P(Tags, AllocationFailureTest, ::testing::Values("UAC1", "AUAT", "UA10"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(TerminalEntityTest, SetKindSelectsOnceStoresTheChoiceAndRefusesUnknownKinds) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CUnitUac1OutputTerminal* output = Output();
    ASSERT_NE(output, nullptr);
    // Clears the selects sent during the start, so only those from SetKind are counted.
    headset->ClearControlLog();
    EXPECT_EQ(output->SetKind(TERMINAL_KIND_HEADSET), STATUS_SUCCESS);
    EXPECT_TRUE(Selects().empty()) << "the current kind sends nothing";
    // TERMINAL_KIND_LINE is not among this terminal's kinds. An output terminal answers
    // STATUS_UNSUCCESSFUL here, where an input terminal answers STATUS_INVALID_PARAMETER.
    EXPECT_EQ(output->SetKind(TERMINAL_KIND_LINE), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Selects().empty());

    EXPECT_EQ(output->SetKind(TERMINAL_KIND_HEADPHONES), STATUS_SUCCESS);
    EXPECT_EQ(Selects(), std::vector<uint16_t>{H::kTypeHeadphones});
    EXPECT_EQ(Kind(output), ULONG(TERMINAL_KIND_HEADPHONES));
    // The chosen kind is stored, so a later start begins from it.
    EXPECT_EQ(Setting("UACUnit03"), TERMINAL_KIND_HEADPHONES);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Jacks(output, 1, &status).at(0).IsConnected, 1u) << "now current: live presence";
    // The headset type at index 0 is no longer current, so without "SetJackConnect" it reports no
    // connection.
    EXPECT_EQ(Jacks(output, 0, &status).at(0).IsConnected, 0u);
}

TEST_F(TerminalEntityTest, ConnectorSelectionSwitchesTheDeviceStoresItAndRecreatesTheFilters) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    CControlTestHal* hal = Hal();
    std::vector<IUacObject*> connectors = hal->ObjectsOfType(UAC_OBJECT_TYPE_CONNECTOR);
    ASSERT_EQ(connectors.size(), 1u);
    IUacConnector* connector = nullptr;
    ASSERT_EQ(
        connectors[0]->QueryInterface(IID_IUacConnector, reinterpret_cast<PVOID*>(&connector)),
        STATUS_SUCCESS);
    // Clears the start's selects, so only the connector's switch is counted.
    headset->ClearControlLog();

    EXPECT_EQ(connector->SetValue(TERMINAL_KIND_HEADPHONES), STATUS_SUCCESS);
    EXPECT_EQ(Selects(), std::vector<uint16_t>{H::kTypeHeadphones});
    EXPECT_EQ(headset->CurrentOutputType(kOutputTerminal), H::kTypeHeadphones);
    EXPECT_EQ(Setting("UACUnit03"), TERMINAL_KIND_HEADPHONES);
    // The filters of the output terminal are rebuilt once, for the type change.
    EXPECT_EQ(hal->updateMiniportsCalls, std::vector<ULONG>{kOutputTerminal});
    EXPECT_EQ(Kind(Output()), ULONG(TERMINAL_KIND_HEADPHONES));

    // The device switches back on its own: the status change follows it.
    ASSERT_TRUE(headset->ChangeOutputTypeOnDevice(kOutputTerminal, H::kTypeHeadset));
    ULONG id = 0;
    // The status change is where the driver notices the device's own switch. It updates the kind,
    // the stored setting and the connector value, and rebuilds the filters again.
    EXPECT_EQ(Output()->GetObjectForControl(0, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(Kind(Output()), ULONG(TERMINAL_KIND_HEADSET));
    EXPECT_EQ(Setting("UACUnit03"), TERMINAL_KIND_HEADSET);
    ULONG value = 0;
    EXPECT_EQ(connector->GetValue(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, ULONG(TERMINAL_KIND_HEADSET));
    EXPECT_EQ(hal->updateMiniportsCalls.size(), 2u) << "the filters follow the device's change";
    // Releases the reference taken by QueryInterface.
    connector->Release();
}

} // namespace
} // namespace controls_test
