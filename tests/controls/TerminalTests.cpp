// Terminal objects: the two terminal-type maps, jack descriptions never copied past the
// caller's size, and the USB-bound terminals taking kinds and jacks from their entity
// (one output type per output terminal object) and re-reading the jacks on a status
// change.
#include "ObjectsTestSupport.h"

#include "framework/TerminalKind.h"
#include "usb/objects/TerminalRead.h"
#include "usb/objects/TerminalTypeMap.h"
#include "usb/objects/UacInputTerminalObject.h"
#include "usb/objects/UacOutputTerminalObject.h"
#include "usb/objects/UsbInputTerminalObject.h"
#include "usb/objects/UsbOutputTerminalObject.h"

#include "kernel/host/HostPool.h"

#include <cstring>

namespace {

using namespace objects_test;

// Types not listed fall back to a line input and a speaker output. Unlike the UAC1 entity map,
// 0x0302 gives headphones on input, not aux.
TEST(TerminalTypeMap, EachUsbTerminalTypeGivesItsInputAndOutputKind) {
    struct Case {
        USHORT type;
        ULONG input;
        ULONG output;
    };
    const Case cases[] = {
        // type   input kind                        output kind
        {0x0201, TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_SPEAKERS},
        {0x0202, TERMINAL_KIND_FRONT_MICROPHONE, TERMINAL_KIND_SPEAKERS},
        {0x0302, TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADPHONES},
        {0x0401, TERMINAL_KIND_HANDSET, TERMINAL_KIND_HANDSET},
        {0x0402, TERMINAL_KIND_HEADSET, TERMINAL_KIND_HEADSET},
        {0x0601, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE},
        {0x0603, TERMINAL_KIND_LINE, TERMINAL_KIND_LINE},
        {0x0605, TERMINAL_KIND_SPDIF, TERMINAL_KIND_SPDIF},
        // Anything else: a line input, a speaker output.
        {0x0101, TERMINAL_KIND_LINE, TERMINAL_KIND_SPEAKERS},
        {0x0301, TERMINAL_KIND_LINE, TERMINAL_KIND_SPEAKERS},
        {0x0000, TERMINAL_KIND_LINE, TERMINAL_KIND_SPEAKERS},
        {0xFFFF, TERMINAL_KIND_LINE, TERMINAL_KIND_SPEAKERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "terminal type 0x" << std::hex << c.type);
        EXPECT_EQ(MapInputTerminalType(c.type), c.input);
        EXPECT_EQ(MapOutputTerminalType(c.type), c.output);
    }
}

// Only the mapping and presence vary between jacks; colour, connection type and presence detection
// are fixed.
JACK_RECORD Jack(ULONG mapping, ULONG connected) {
    JACK_RECORD jack = {};
    jack.ChannelMapping = mapping;
    jack.Color = 0x00112233;
    jack.ConnectionType = 1;
    jack.IsConnected = connected;
    jack.PresenceDetect = 1;
    return jack;
}

TEST(TerminalObject, JackDescriptionsCopyNoMoreThanTheCallersSize) {
    Held<CUacOutputTerminalObject> terminal(4);
    const ULONG kinds[] = {TERMINAL_KIND_HEADPHONES};
    const JACK_RECORD jacks[] = {Jack(3, 1), Jack(4, 0)};
    ASSERT_EQ(terminal->Initialize(9, 1, kinds, 2, jacks), STATUS_SUCCESS);

    struct Case {
        ULONG size;
        size_t copied;
    };
    // Sizes are in bytes and 72 holds both records. 40 copies one record and part of the next, 100
    // is capped at 72, and 1 copies a single byte.
    const Case cases[] = {{40, 40}, {72, 72}, {100, 72}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The 0xEE fill shows any byte written past the size the caller gave.
        std::vector<uint8_t> out(100, 0xEE);
        ASSERT_EQ(
            terminal->GetJackDescriptions(c.size, reinterpret_cast<PJACK_RECORD>(out.data()), 0),
            STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(out.data(), jacks, c.copied), 0);
        EXPECT_EQ(std::count(out.begin() + c.copied, out.end(), 0xEE),
                  static_cast<long>(out.size() - c.copied))
            << "bytes written past the caller's size";
    }
    JACK_RECORD out[2];
    // A zero size or a null buffer is refused before anything is copied.
    EXPECT_EQ(terminal->GetJackDescriptions(0, out, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetJackDescriptions(72, nullptr, 0), STATUS_INVALID_PARAMETER);

    Held<CUacInputTerminalObject> without(5);
    ASSERT_EQ(without->Initialize(1, kinds, 0, nullptr), STATUS_SUCCESS);
    // A terminal with no jacks refuses the read even when the buffer has room.
    EXPECT_EQ(without->GetJackDescriptions(72, out, 0), STATUS_INVALID_PARAMETER);
}

TEST(TerminalObject, KindsComeFromTheListAndTheFirstStartsCurrent) {
    // The first kind in the list starts current, and SetKind accepts only kinds in the list.
    Held<CUacInputTerminalObject> terminal(5);
    const ULONG kinds[] = {TERMINAL_KIND_MICROPHONE, TERMINAL_KIND_LINE};
    ASSERT_EQ(terminal->Initialize(2, kinds, 0, nullptr), STATUS_SUCCESS);
    ULONG kind = 0;
    EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_MICROPHONE));
    EXPECT_EQ(terminal->SetKind(TERMINAL_KIND_HEADSET), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->SetKind(TERMINAL_KIND_LINE), STATUS_SUCCESS);
    EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_LINE));
    EXPECT_EQ(terminal->GetSourceCount(), 0u);

    // Six kinds, zero kinds and a jack count with a null array are all refused. The pool's count
    // shows nothing is allocated first, and the object keeps the kind it had.
    const ULONG six[6] = {1, 2, 3, 4, 5, 6};
    uint64_t before = host::Pool::TotalCount(UAC_TERMINAL_TAG);
    EXPECT_EQ(terminal->Initialize(6, six, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->Initialize(0, six, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->Initialize(1, six, 1, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host::Pool::TotalCount(UAC_TERMINAL_TAG), before) << "allocated before refusing";
    EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_LINE)) << "a refused initialisation changed the object";
}

// A terminal entity with two output types, speakers and headphones, each with its jacks.
class UsbTerminalTest : public ::testing::Test {
protected:
    // Type 0 (speakers) has one plugged jack; type 1 (headphones) has an unplugged jack and a
    // plugged one.
    void SetUp() override {
        entity.kinds = {TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_HEADPHONES};
        entity.kind = TERMINAL_KIND_SPEAKERS;
        entity.jacks[0] = {Jack(3, 1)};
        entity.jacks[1] = {Jack(3, 0), Jack(4, 1)};
        caps.FeatureMask = 0x5A;
        caps.Value = 0x1122334455667788ull;
    }
    // A reference count of 1 shows that every object which took the entity's interface released
    // it.
    void TearDown() override { EXPECT_EQ(entity.refs, 1u) << "entity interface not released"; }

    static std::vector<ULONG> Kinds(IUacTerminal* terminal) {
        ULONG count = 0;
        EXPECT_EQ(terminal->GetKindCount(&count), STATUS_SUCCESS);
        std::vector<ULONG> kinds(count);
        EXPECT_EQ(terminal->GetKinds(kinds.data()), STATUS_SUCCESS);
        return kinds;
    }
    // Each jack is encoded as mapping * 10 + IsConnected, so Jack(4, 1) reads as 41.
    static std::vector<ULONG> Mappings(IUacTerminal* terminal) {
        ULONG count = 0;
        EXPECT_EQ(terminal->GetJackCount(&count, 0), STATUS_SUCCESS);
        std::vector<JACK_RECORD> jacks(count);
        std::vector<ULONG> mappings;
        if (count != 0) {
            EXPECT_EQ(terminal->GetJackDescriptions(count * sizeof(JACK_RECORD), jacks.data(), 0),
                      STATUS_SUCCESS);
        }
        for (const JACK_RECORD& jack : jacks) {
            mappings.push_back(jack.ChannelMapping * 10 + jack.IsConnected);
        }
        return mappings;
    }

    FakeEntity entity;
    AUDIO_FEATURE_CAPS caps = {};
};

TEST_F(UsbTerminalTest, AnOutputTerminalObjectCarriesTheKindAndJacksOfItsOwnType) {
    // The second argument is the output-type index, here the headphones, so the jacks read 30 and
    // 41.
    Held<CUsbOutputTerminalObject> headphones(4, 1);
    ASSERT_EQ(headphones->InitializeUsb(&entity, &caps), STATUS_SUCCESS);
    EXPECT_EQ(Kinds(headphones.get()), (std::vector<ULONG>{TERMINAL_KIND_HEADPHONES}));
    ULONG kind = 0;
    EXPECT_EQ(headphones->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_HEADPHONES));
    EXPECT_EQ(Mappings(headphones.get()), (std::vector<ULONG>{30, 41}));
    AUDIO_FEATURE_CAPS got = {};
    EXPECT_EQ(headphones->GetPinCapabilities(&got), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &caps, sizeof(caps)), 0);
    EXPECT_EQ(headphones->GetType(), ULONG(UAC_OBJECT_TYPE_OUTPUT_TERMINAL));
    EXPECT_EQ(headphones->GetSourceCount(), 1u);

    // Type index 2 is past the entity's two types, and initialisation fails.
    Held<CUsbOutputTerminalObject> beyond(5, 2);
    EXPECT_EQ(beyond->InitializeUsb(&entity, &caps), STATUS_INSUFFICIENT_RESOURCES)
        << "a type index past the entity's types";
}

// An input object takes every kind, the entity's current kind and the jacks of type 0: one plugged
// jack with mapping 3, read as 31.
TEST_F(UsbTerminalTest, AnInputTerminalObjectTakesTheEntitysKindsCurrentKindAndJacks) {
    entity.kind = TERMINAL_KIND_HEADPHONES;
    Held<CUsbInputTerminalObject> input(3);
    ASSERT_EQ(input->InitializeUsb(&entity, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Kinds(input.get()),
              (std::vector<ULONG>{TERMINAL_KIND_SPEAKERS, TERMINAL_KIND_HEADPHONES}));
    ULONG kind = 0;
    EXPECT_EQ(input->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_HEADPHONES));
    EXPECT_EQ(Mappings(input.get()), (std::vector<ULONG>{31}));
    EXPECT_EQ(input->GetType(), ULONG(UAC_OBJECT_TYPE_INPUT_TERMINAL));
    EXPECT_EQ(input->GetSourceCount(), 0u);
}

// The limits shown here: at least one and fewer than six kinds, and at most 255 jacks. Both object
// classes refuse alike.
TEST_F(UsbTerminalTest, EntitiesWithoutUsableKindsOrJacksAreRefused) {
    struct Case {
        const char* name;
        size_t kindCount;
        size_t jackCount;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no kinds", 0, 1, STATUS_INSUFFICIENT_RESOURCES},
        {"six kinds", 6, 1, STATUS_INSUFFICIENT_RESOURCES},
        {"256 jacks", 1, 256, STATUS_INSUFFICIENT_RESOURCES},
        {"255 jacks", 1, 255, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entity.kinds.assign(c.kindCount, TERMINAL_KIND_SPEAKERS);
        entity.jacks[0].assign(c.jackCount, Jack(3, 1));
        Held<CUsbInputTerminalObject> input(3);
        EXPECT_EQ(input->InitializeUsb(&entity, nullptr), c.expected);
        Held<CUsbOutputTerminalObject> output(4, 0);
        EXPECT_EQ(output->InitializeUsb(&entity, nullptr), c.expected);
    }
    // Temporary arrays from the reads are freed on both the failure and the success paths.
    EXPECT_EQ(host::Pool::LiveCount(USB_TERMINAL_READ_TAG), 0u) << "temporary arrays kept";
}

// A refresh replaces the object's jacks with the entity's current ones. A failed read keeps the
// previous set, and an empty list leaves zero jacks.
TEST_F(UsbTerminalTest, RefreshReReadsThePresenceAndKeepsTheOldJacksWhenTheReadFails) {
    Held<CUsbOutputTerminalObject> headphones(4, 1);
    ASSERT_EQ(headphones->InitializeUsb(&entity, nullptr), STATUS_SUCCESS);

    entity.jacks[1] = {Jack(3, 1)}; // plugged, and the second jack gone
    ASSERT_EQ(headphones->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Mappings(headphones.get()), (std::vector<ULONG>{31}));

    entity.jacks[1] = {Jack(3, 0), Jack(4, 0)};
    entity.getJacksStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(headphones->RefreshFromDevice(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Mappings(headphones.get()), (std::vector<ULONG>{31}));

    entity.getJacksStatus = STATUS_SUCCESS;
    entity.jacks[1].clear();
    ASSERT_EQ(headphones->RefreshFromDevice(), STATUS_SUCCESS);
    ULONG count = 9;
    EXPECT_EQ(headphones->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(UsbTerminalTest, InputRefreshFollowsTheEntitysKind) {
    Held<CUsbInputTerminalObject> input(3);
    ASSERT_EQ(input->InitializeUsb(&entity, nullptr), STATUS_SUCCESS);
    entity.kind = TERMINAL_KIND_HEADPHONES;
    entity.jacks[0] = {Jack(5, 0)};
    ASSERT_EQ(input->RefreshFromDevice(), STATUS_SUCCESS);
    ULONG kind = 0;
    EXPECT_EQ(input->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, ULONG(TERMINAL_KIND_HEADPHONES));
    EXPECT_EQ(Mappings(input.get()), (std::vector<ULONG>{50}));

    // A failed kind read ends the refresh with the entity's status.
    entity.getKindStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(input->RefreshFromDevice(), STATUS_DEVICE_NOT_CONNECTED);
}

} // namespace
