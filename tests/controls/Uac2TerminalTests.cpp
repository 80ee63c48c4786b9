// The UAC2 terminal, selector and generic unit entities: a terminal offers jacks and
// output types only with a readable connector control, reads them with the maker's CUR
// and RANGE class requests (counts bounded by what arrived), reports presence from the
// live jack state alone, follows status interrupts of its connector and output-type
// controls, and names its clock source; selector and mixer or extension units take
// their pins from the UAC2 layouts.
#include "Uac2TestSupport.h"

#include "framework/IUacTerminal.h"
#include "framework/TerminalKind.h"
#include "framework/UacObjectType.h"
#include "usb/variants/uac2/IUac2Terminal.h"
#include "usb/variants/uac2/UnitUac2Generic.h"
#include "usb/variants/uac2/UnitUac2InputTerminal.h"
#include "usb/variants/uac2/UnitUac2OutputTerminal.h"
#include "usb/variants/uac2/UnitUac2Selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controls_test {
namespace uac2_terminals {

// Bits 2-3 of a UAC2 terminal's bmControls belong to the connector control; 0x0004 sets only its
// read bit.
constexpr uint16_t kConnector = 0x0004; // bmControls: connector control readable
constexpr uint16_t kTypeHeadphones = 0x0302;
constexpr uint16_t kTypeHeadset = 0x0402;
constexpr uint16_t kTypeSpeaker = 0x0301;

// One jack-list entry: channel mapping, then the configuration bytes 4-7.
Bytes JackEntry(uint32_t mapping, uint8_t presenceAndColour) {
    // The 4-byte channel mapping comes first, then four configuration bytes of which only the
    // second varies; 0x02 and 0x41 are the same in every entry.
    Bytes entry = LongBytes(LONG(mapping));
    entry.insert(entry.end(), {0, presenceAndColour, 0x02, 0x41});
    return entry;
}

Bytes JackList(std::initializer_list<Bytes> entries, int announced = -1) {
    // The count is one byte: an announced value of 0 or more replaces the number of entries, so a
    // list can claim more than it carries, while -1 uses the real count.
    Bytes list = {uint8_t(announced >= 0 ? announced : int(entries.size()))};
    for (const Bytes& e : entries) {
        list.insert(list.end(), e.begin(), e.end());
    }
    return list;
}

// The output type list of a RANGE reply: count, then (type, 0, 0) per type.
Bytes TypeList(std::initializer_list<uint16_t> types, int announced = -1) {
    // The count takes two little-endian bytes and each type six, for example TypeList({0x0302}) is
    // {1, 0, 0x02, 0x03, 0, 0, 0, 0}.
    uint16_t count = uint16_t(announced >= 0 ? announced : int(types.size()));
    Bytes list = {uint8_t(count), uint8_t(count >> 8)};
    for (uint16_t type : types) {
        list.insert(list.end(), {uint8_t(type), uint8_t(type >> 8), 0, 0, 0, 0});
    }
    return list;
}

Bytes JackState(uint32_t mask) {
    // Six bytes: a leading 0, the 4-byte mask, a trailing 0; a jack counts as plugged when its
    // mapping shares a bit with the mask.
    Bytes state = {0};
    Bytes bytes = LongBytes(LONG(mask));
    state.insert(state.end(), bytes.begin(), bytes.end());
    state.push_back(0);
    return state;
}

// The request HAL with an IMiniportUpdate that takes every wave-filter update, so that a
// connector can complete an output-type change.
class CUpdatingTestHal : public CRequestTestHal, public IMiniportUpdate {
public:
    explicit CUpdatingTestHal(FakeUsbDevice* device) : CRequestTestHal(device) {}
    // QueryInterface, AddRef and Release forward to the request HAL, so both bases share one
    // reference count and one interface lookup.
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override {
        return CRequestTestHal::QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return CRequestTestHal::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CRequestTestHal::Release(); }
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID iid, PVOID* object) override {
        // Only IID_IMiniportUpdate is answered here, with a reference added; every other interface
        // falls through to the request HAL.
        if (IsEqualGUID(iid, IID_IMiniportUpdate)) {
            *object = static_cast<IMiniportUpdate*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        return CRequestTestHal::NonDelegatingQueryInterface(iid, object);
    }
    STDMETHODIMP_(NTSTATUS) UpdateMiniports(ULONG) override {
        // Accepts each wave-filter update and counts it, for the output-type test to check.
        ++updates;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) GetCallbackObject(PCALLBACK_OBJECT* callback) override {
        *callback = nullptr;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) ParseControlEntities(PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
        // Parsing is not used by these tests and reports STATUS_NOT_SUPPORTED; ResetDevice
        // succeeds without doing anything.
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS)
    ParseStreams(PUSB_CONFIGURATION_DESCRIPTOR, PUSB_INTERFACE_DESCRIPTOR, ULONG) override {
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) ResetDevice() override { return STATUS_SUCCESS; }

    int updates = 0;
};

class Uac2TerminalTest : public ::testing::Test {
protected:
    // Only the HAL is made here; each test owns its entities through Held locals, which are
    // destroyed when the test body ends, before TearDown checks the device reference count.
    void SetUp() override {
        hal = new (NonPagedPoolNx, kTestTag) CUpdatingTestHal(&device);
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Start(settings.Device()), STATUS_SUCCESS);
    }
    void TearDown() override {
        hal->NonDelegatingRelease();
        EXPECT_EQ(device.refs, 1u) << "IUsbDevice reference kept";
    }
    // A device with two jacks (the first without presence, the second with it) on every
    // output type, the given list and current type, and jack 1 plugged.
    void AnswerTerminal(const Bytes& types, uint16_t current) {
        // The jack list is the CUR at wValue 0x02FF, with entry 1 mapping 0x3 under configuration
        // byte 0x11 and entry 2 mapping 0x4 under 0x30; the types are the RANGE at 0x0800, the
        // current type the CUR there as two little-endian bytes, and the jack state the CUR at
        // 0x0200 with mask 0x1.
        device.replies[{0x01, 0x02FF}] = JackList({JackEntry(0x3, 0x11), JackEntry(0x4, 0x30)});
        device.replies[{0x02, 0x0800}] = types;
        device.replies[{0x01, 0x0800}] = {uint8_t(current), uint8_t(current >> 8)};
        device.replies[{0x01, 0x0200}] = JackState(0x1);
    }
    size_t Sent(UCHAR request, USHORT value, bool in) const {
        size_t n = 0;
        for (const SentRequest& r : device.sent) {
            // Counts the requests that match bRequest, wValue and direction alike.
            n += r.request == request && r.value == value && r.in == in ? 1 : 0;
        }
        return n;
    }
    std::vector<uint16_t> Selects() const {
        std::vector<uint16_t> selects;
        for (const Bytes& data : device.OutData(0x01, 0x0800)) {
            // Each OUT CUR at 0x0800 is decoded as a little-endian 16-bit type; at() throws on
            // data shorter than two bytes.
            selects.push_back(uint16_t(data.at(0) | data.at(1) << 8));
        }
        return selects;
    }
    std::vector<ULONG> Kinds(IUacTerminal* terminal) {
        ULONG count = 0;
        // The count is asked first and sizes the array, since GetKinds takes no room argument.
        EXPECT_EQ(terminal->GetKindCount(&count), STATUS_SUCCESS);
        std::vector<ULONG> kinds(count);
        EXPECT_EQ(terminal->GetKinds(kinds.data()), STATUS_SUCCESS);
        return kinds;
    }
    std::vector<ULONG> HalTypes() { return HalObjectTypes(hal); }

    SettingsStore settings;
    FakeUsbDevice device;
    CUpdatingTestHal* hal = nullptr;
};

TEST_F(Uac2TerminalTest, AnOutputTerminalWithoutAConnectorAsksTheDeviceNothing) {
    // The saved kind for unit 5 is stored under UACUnit05 as LongBytes encodes it.
    settings.Store("UACUnit05", LongBytes(TERMINAL_KIND_HEADPHONES));
    Held<CUnitUac2OutputTerminal> terminal(new (NonPagedPoolNx, kTestTag)
                                               CUnitUac2OutputTerminal(nullptr, 0));
    AnswerTerminal(TypeList({kTypeHeadphones, kTypeSpeaker}), kTypeSpeaker);
    // Id 5, speaker type, source 4, clock 0x28, and bmControls 0x0003, which leaves the connector
    // bits clear.
    Bytes descriptor = Uac2OutputTerminal(5, kTypeSpeaker, 4, 0x28, 0x0003);
    ASSERT_EQ(terminal->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_TRUE(device.sent.empty()) << "a request went to a terminal without a connector";
    EXPECT_EQ(Kinds(terminal.get()), std::vector<ULONG>{TERMINAL_KIND_HEADPHONES})
        << "its one type is the saved kind";
    // count starts at 9 so a missing write would show.
    ULONG count = 9;
    EXPECT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    JACK_RECORD jack = {};
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(jack), &jack, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HalTypes(), std::vector<ULONG>{UAC_OBJECT_TYPE_OUTPUT_TERMINAL}) << "no connector";
    ULONG id = 0;
    // Even without a connector, control 2 on channel 0 succeeds.
    EXPECT_EQ(terminal->GetObjectForControl(2, 0, &id), STATUS_SUCCESS) << "its jacks re-read";
}

TEST_F(Uac2TerminalTest, AnOutputTerminalWithAConnectorReadsItsTypesAndJacksWithClassRequests) {
    Held<CUnitUac2OutputTerminal> terminal(new (NonPagedPoolNx, kTestTag)
                                               CUnitUac2OutputTerminal(nullptr, 0));
    AnswerTerminal(TypeList({kTypeHeadphones, kTypeHeadset, kTypeSpeaker}), kTypeHeadset);
    // A line output: no type of the list has its kind, so the device's type is current.
    Bytes descriptor = Uac2OutputTerminal(5, 0x0603, 4, 0x28, kConnector);
    ASSERT_EQ(terminal->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    for (const SentRequest& r : device.sent) {
        EXPECT_EQ(r.function, URB_FUNCTION_CLASS_INTERFACE);
        EXPECT_EQ(r.index, 0x0500);
    }
    // The RANGE at 0x0800 is read twice, first for the count and then for the list.
    EXPECT_EQ(Sent(0x02, 0x0800, true), 2u) << "the type count, then the list (RANGE)";
    EXPECT_EQ(Kinds(terminal.get()),
              (std::vector<ULONG>{TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADSET,
                                  TERMINAL_KIND_SPEAKERS}));
    ULONG kind = 0;
    EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_HEADSET));
    // During creation each listed type is written in turn, then the current headset type is
    // written back, giving four OUT CURs in that order.
    EXPECT_EQ(Selects(),
              (std::vector<uint16_t>{kTypeHeadphones, kTypeHeadset, kTypeSpeaker, kTypeHeadset}));
    // Creation leaves three objects of type 1 followed by the connector object.
    EXPECT_EQ(HalTypes(), (std::vector<ULONG>{1, 1, 1, UAC_OBJECT_TYPE_CONNECTOR}));
    // The live state alone decides: jack 1 (mapping 3) shares a bit with the mask 1, jack
    // 2 (mapping 4) does not, whatever their presence nibbles say.
    JACK_RECORD jacks[2] = {};
    ASSERT_EQ(terminal->GetJackDescriptions(sizeof(jacks), jacks, 1), STATUS_SUCCESS);
    EXPECT_EQ(jacks[0].IsConnected, 1u);
    EXPECT_EQ(jacks[1].IsConnected, 0u);
    EXPECT_EQ(jacks[0].PresenceDetect, 0u);
    EXPECT_EQ(jacks[0].Color, 0x000000u);
    EXPECT_EQ(jacks[1].Color, 0x0000FFu);
    // Removing the jack-state reply makes that CUR fail.
    device.replies.erase({0x01, 0x0200});
    EXPECT_EQ(terminal->GetJackDescriptions(sizeof(jacks), jacks, 1), STATUS_UNSUCCESSFUL)
        << "the failed jack state is the result";
    EXPECT_EQ(jacks[0].IsConnected, 0u) << "and no jack reads as connected";
}

struct CountCase {
    const char* name;
    Bytes types;
    Bytes jacks;
    NTSTATUS status;
    ULONG typeCount;
    ULONG jackCount;
};

// TypesAnnouncedBeyondTheReply announces 9 and sends 3, which count as 3; the six-type row is cut
// to UAC_TERMINAL_MAX_KINDS; AJackListCutInsideAnEntry announces 2 but its second 8-byte entry has
// only 3 bytes, so it holds 1 jack; NoJackList fails the start.
const CountCase kCountCases[] = {
    {"AsAnnounced", TypeList({kTypeHeadphones, kTypeHeadset}),
     JackList({JackEntry(1, 0), JackEntry(2, 0)}), STATUS_SUCCESS, 2, 2},
    {"TypesAnnouncedBeyondTheReply", TypeList({kTypeHeadphones, kTypeHeadset, kTypeSpeaker}, 9),
     JackList({JackEntry(1, 0)}), STATUS_SUCCESS, 3, 1},
    {"TypesBeyondTheMostATerminalTakes",
     TypeList({kTypeHeadphones, kTypeHeadset, kTypeSpeaker, 0x0603, 0x0605, 0x0401}),
     JackList({JackEntry(1, 0)}), STATUS_SUCCESS, UAC_TERMINAL_MAX_KINDS, 1},
    {"JacksAnnouncedBeyondTheReply", TypeList({kTypeHeadphones, kTypeHeadset}),
     JackList({JackEntry(1, 0), JackEntry(2, 0)}, 4), STATUS_SUCCESS, 2, 2},
    {"AJackListCutInsideAnEntry", TypeList({kTypeHeadphones, kTypeHeadset}),
     Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, STATUS_SUCCESS, 2, 1},
    {"NoJackList", TypeList({kTypeHeadphones, kTypeHeadset}), Bytes{}, STATUS_UNSUCCESSFUL, 0, 0},
    {"OneTypeOnly", TypeList({kTypeHeadphones}), JackList({JackEntry(1, 0)}), STATUS_SUCCESS, 1, 1},
};

class Uac2TerminalCountTest : public Uac2TerminalTest,
                              public ::testing::WithParamInterface<CountCase> {};

TEST_P(Uac2TerminalCountTest, CountsAreBoundedByWhatTheDeviceSent) {
    const CountCase& c = GetParam();
    Held<CUnitUac2OutputTerminal> terminal(new (NonPagedPoolNx, kTestTag)
                                               CUnitUac2OutputTerminal(nullptr, 0));
    AnswerTerminal(c.types, kTypeHeadphones);
    // An empty jacks row removes the jack-list reply, so that CUR fails.
    if (c.jacks.empty()) {
        device.replies.erase({0x01, 0x02FF});
    } else {
        device.replies[{0x01, 0x02FF}] = c.jacks;
    }
    Bytes descriptor = Uac2OutputTerminal(5, kTypeSpeaker, 4, 0x28, kConnector);
    ASSERT_EQ(terminal->InitializeEntity(descriptor.data(), hal, hal), c.status);
    // A failed start must leave no object in the HAL, and the counts are not read.
    if (!NT_SUCCESS(c.status)) {
        EXPECT_TRUE(HalTypes().empty()) << "a terminal without its jack list makes nothing";
        return;
    }
    EXPECT_EQ(Kinds(terminal.get()).size(), c.typeCount);
    ULONG jacks = 0;
    EXPECT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, c.jackCount);
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2TerminalCountTest, ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uac2TerminalTest, AnOutputTypeInterruptAdoptsTheDevicesTypeAndKeepsIt) {
    Held<CUnitUac2OutputTerminal> terminal(new (NonPagedPoolNx, kTestTag)
                                               CUnitUac2OutputTerminal(nullptr, 0));
    AnswerTerminal(TypeList({kTypeHeadphones, kTypeHeadset}), kTypeHeadset);
    Bytes descriptor = Uac2OutputTerminal(5, kTypeSpeaker, 4, 0x28, kConnector);
    ASSERT_EQ(terminal->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    // Creation alone stores no kind.
    EXPECT_FALSE(settings.Stored("UACUnit05").has_value());
    ULONG id = 99;
    // The same type as the current one is still written down.
    ASSERT_EQ(terminal->GetObjectForControl(8, 0, &id), STATUS_SUCCESS);
    // The stored value is the headset kind as LongBytes encodes it.
    EXPECT_EQ(settings.Stored("UACUnit05"), LongBytes(TERMINAL_KIND_HEADSET));
    // The device now reports headphones as its current type, so the next interrupt finds a change.
    device.replies[{0x01, 0x0800}] = {uint8_t(kTypeHeadphones), uint8_t(kTypeHeadphones >> 8)};
    ASSERT_EQ(terminal->GetObjectForControl(8, 0, &id), STATUS_SUCCESS);
    ULONG kind = 0;
    EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_HEADPHONES));
    EXPECT_EQ(settings.Stored("UACUnit05"), LongBytes(TERMINAL_KIND_HEADPHONES));
    // Across both output-type interrupts, exactly one wave-filter update was taken.
    EXPECT_EQ(hal->updates, 1) << "the connector followed and the wave filters with it";
    // A jack interrupt refreshes without asking for the type; other controls do nothing.
    device.sent.clear();
    // Control 2 is the jack interrupt.
    EXPECT_EQ(terminal->GetObjectForControl(2, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(Sent(0x01, 0x0800, true), 0u);
    EXPECT_EQ(Sent(0x01, 0x0200, true), 1u) << "the current type's jacks re-read";
    device.sent.clear();
    // Controls 3 and 1 are not followed: both fail and nothing is sent.
    EXPECT_EQ(terminal->GetObjectForControl(3, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(terminal->GetObjectForControl(1, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(device.sent.empty());
    // With the type CUR reply gone, interrupt 8 returns the status of that failed read.
    device.replies.erase({0x01, 0x0800});
    EXPECT_EQ(terminal->GetObjectForControl(8, 0, &id), STATUS_UNSUCCESSFUL)
        << "the failed type request is the result";
}

TEST_F(Uac2TerminalTest, AnInputTerminalsJacksNeedItsConnectorAndInterruptsChannelZero) {
    Held<CUnitUac2InputTerminal> microphone(new (NonPagedPoolNx, kTestTag)
                                                CUnitUac2InputTerminal(nullptr, 0));
    // An empty type list and a current type of 0.
    AnswerTerminal(TypeList({}), 0);
    // Id 9, microphone type 0x0201, clock 0x28, with the connector readable.
    Bytes descriptor = Uac2InputTerminal(9, 0x0201, 0x28, kConnector);
    ASSERT_EQ(microphone->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(Sent(0x01, 0x02FF, true), 2u) << "the jack list, first the count";
    ULONG count = 0;
    EXPECT_EQ(microphone->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ULONG id = 99;
    // Only control 2 on channel 0 is followed; channel 1 and control 1 both fail and leave id at
    // 99.
    EXPECT_EQ(microphone->GetObjectForControl(2, 1, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(microphone->GetObjectForControl(1, 0, &id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(id, 99u);
    EXPECT_EQ(microphone->GetObjectForControl(2, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u) << "its input-terminal object";

    device.sent.clear();
    Held<CUnitUac2InputTerminal> line(new (NonPagedPoolNx, kTestTag)
                                          CUnitUac2InputTerminal(nullptr, 1));
    // Id 10, type 0x0603, and bmControls 0, so no connector.
    descriptor = Uac2InputTerminal(10, 0x0603, 0x28, 0);
    ASSERT_EQ(line->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_TRUE(device.sent.empty()) << "no connector: no jack list";
    EXPECT_EQ(line->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

struct KindCase {
    uint16_t type;
    ULONG kind;
};

TEST_F(Uac2TerminalTest, TerminalsNameTheirKindAndClockSource) {
    for (KindCase c : {KindCase{0x0401, TERMINAL_KIND_HANDSET}, KindCase{0x0201, 7},
                       KindCase{0x0101, TERMINAL_KIND_STREAM}, KindCase{0x0602, 8}}) {
        Held<CUnitUac2InputTerminal> input(new (NonPagedPoolNx, kTestTag)
                                               CUnitUac2InputTerminal(nullptr, 0));
        Bytes descriptor = Uac2InputTerminal(3, c.type, 0x28, 0);
        ASSERT_EQ(input->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
        ULONG kind = 99;
        EXPECT_EQ(input->GetKind(&kind), STATUS_SUCCESS);
        EXPECT_EQ(kind, c.kind) << "type 0x" << std::hex << c.type;
        IUac2Terminal* face = nullptr;
        ASSERT_EQ(input->QueryInterface(IID_IUac2Terminal, reinterpret_cast<PVOID*>(&face)),
                  STATUS_SUCCESS);
        ULONG clock = 0;
        EXPECT_EQ(face->GetClockSourceId(&clock), STATUS_SUCCESS);
        EXPECT_EQ(clock, 40u);
        // A null output pointer is refused.
        EXPECT_EQ(face->GetClockSourceId(nullptr), STATUS_INVALID_PARAMETER);
        face->Release();
    }
    Held<CUnitUac2OutputTerminal> output(new (NonPagedPoolNx, kTestTag)
                                             CUnitUac2OutputTerminal(nullptr, 0));
    // Id 5, type 0x0101, source 4, clock 0x16, no controls.
    Bytes descriptor = Uac2OutputTerminal(5, 0x0101, 4, 0x16, 0);
    ASSERT_EQ(output->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    ULONG clock = 0;
    EXPECT_EQ(output->GetClockSourceId(&clock), STATUS_SUCCESS);
    EXPECT_EQ(clock, 0x16u);
    ULONG sources[2] = {};
    ULONG count = 2;
    // Room goes in as 2 and comes back as 1, the single source 4.
    ASSERT_EQ(output->GetSources(&count, sources), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sources[0], 4u);
    // A UAC1-length terminal is no UAC2 terminal.
    Held<CUnitUac2InputTerminal> shortOne(new (NonPagedPoolNx, kTestTag)
                                              CUnitUac2InputTerminal(nullptr, 0));
    // 12 bytes is the UAC1 input-terminal length, shorter than the UAC2 layout.
    Bytes uac1 = {12, 0x24, 0x02, 3, 0x01, 0x02, 0, 2, 3, 0, 0, 0};
    EXPECT_EQ(shortOne->InitializeEntity(uac1.data(), hal, hal), STATUS_INVALID_PARAMETER);
    // After the refused start the terminal has no clock id to give.
    EXPECT_EQ(shortOne->GetClockSourceId(&clock), STATUS_INVALID_PARAMETER);
}

struct UnitCase {
    const char* name;
    Bytes descriptor;
    NTSTATUS status;
    ULONG type;
    std::vector<ULONG> sources;
};

// Each descriptor starts with bLength, 0x24, the subtype and id 8; an extension unit then has the
// two-byte code 0x1234 and bNrInPins, a mixer has bNrInPins right after the id, and pins 5 and 6
// follow. The third row declares 2 pins in 8 bytes that hold only pin 5, the fourth declares none,
// and subtype 0x07 is refused; types 9 and 4 are the subtypes themselves.
const UnitCase kUnitCases[] = {
    {"ExtensionUnit", {10, 0x24, 0x09, 8, 0x34, 0x12, 2, 5, 6, 0}, STATUS_SUCCESS, 9, {5, 6}},
    {"MixerUnit", {15, 0x24, 0x04, 8, 2, 5, 6, 2, 3, 0, 0, 0, 0, 0, 0}, STATUS_SUCCESS, 4, {5, 6}},
    {"ExtensionPinsPastItsLength",
     {8, 0x24, 0x09, 8, 0x34, 0x12, 2, 5},
     STATUS_INVALID_PARAMETER,
     0,
     {}},
    {"ExtensionWithoutInputs",
     {8, 0x24, 0x09, 8, 0x34, 0x12, 0, 0},
     STATUS_INVALID_PARAMETER,
     0,
     {}},
    {"AnotherSubtype",
     {10, 0x24, 0x07, 8, 0x34, 0x12, 2, 5, 6, 0},
     STATUS_INVALID_PARAMETER,
     0,
     {}},
};

class Uac2GenericUnitTest : public Uac2TerminalTest,
                            public ::testing::WithParamInterface<UnitCase> {};

TEST_P(Uac2GenericUnitTest, MixerAndExtensionUnitsBecomeSumNodesOfTheirPins) {
    const UnitCase& c = GetParam();
    Held<CUnitUac2Generic> unit(new (NonPagedPoolNx, kTestTag) CUnitUac2Generic(nullptr, 0));
    ASSERT_EQ(unit->InitializeEntity(c.descriptor.data(), hal, hal), c.status);
    if (!NT_SUCCESS(c.status)) {
        // A refused descriptor leaves no object in the HAL.
        EXPECT_TRUE(HalTypes().empty());
        return;
    }
    EXPECT_EQ(unit->GetType(), c.type);
    EXPECT_EQ(unit->GetId(), 8u);
    std::vector<ULONG> sources(4);
    // Room goes in as 4; the returned count trims the vector to the pins written.
    ULONG count = ULONG(sources.size());
    ASSERT_EQ(unit->GetSources(&count, sources.data()), STATUS_SUCCESS);
    sources.resize(count);
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(HalTypes(), std::vector<ULONG>{UAC_OBJECT_TYPE_MIXER});
    ULONG id = 99;
    // Control 1 on channel 0 names the unit's one object, id 0.
    EXPECT_EQ(unit->GetObjectForControl(1, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 0u) << "its one object";
}

INSTANTIATE_TEST_SUITE_P(Table, Uac2GenericUnitTest, ::testing::ValuesIn(kUnitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Uac2TerminalTest, ASelectorUnitReadsAndSetsItsSelectorControl) {
    // The selector's CUR at 0x0100 answers {2}.
    device.replies[{0x01, 0x0100}] = {2};
    Held<CUnitUac2Selector> selector(new (NonPagedPoolNx, kTestTag) CUnitUac2Selector(nullptr, 0));
    // bLength 9, subtype 0x05, id 11, 3 pins (4, 5 and 6), then one more 0 byte.
    Bytes descriptor = {9, 0x24, 0x05, 11, 3, 4, 5, 6, 0};
    ASSERT_EQ(selector->InitializeEntity(descriptor.data(), hal, hal), STATUS_SUCCESS);
    EXPECT_EQ(HalTypes(), std::vector<ULONG>{UAC_OBJECT_TYPE_SELECTOR});
    // Clearing here leaves only the get and the set in sent.
    device.sent.clear();
    ULONG selection = 0;
    ASSERT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
    EXPECT_EQ(selection, 2u);
    ASSERT_EQ(selector->SetSelection(3), STATUS_SUCCESS);
    // Selection 4 exceeds the three pins and is refused without a request, so exactly two requests
    // are sent.
    EXPECT_EQ(selector->SetSelection(4), STATUS_INVALID_PARAMETER) << "three pins";
    ASSERT_EQ(device.sent.size(), 2u);
    EXPECT_EQ(device.sent[0].request, 0x01);
    EXPECT_TRUE(device.sent[0].in);
    EXPECT_EQ(device.sent[0].value, 0x0100);
    // wIndex 0x0B00 is unit 11 on interface 0.
    EXPECT_EQ(device.sent[0].index, 0x0B00);
    // The write carries the selection as one byte, to the same selector control.
    EXPECT_EQ(device.sent[1].data, Bytes{3});
    EXPECT_EQ(device.sent[1].value, 0x0100);
}

} // namespace uac2_terminals
} // namespace controls_test
