// The topology filter's properties through the KS client: node controls reaching their
// objects, the basic-support size steps, the private sets' layouts, jack descriptions,
// and requests with wrong sizes, nodes or channels refused with the right status.
#include "TopologyFixture.h"

#include "kernel/host/HostClock.h"
#include "ks/host/KsEvent.h"

#include <algorithm>
#include <cstring>

namespace topology_test {
namespace {

using host::KsTarget;
using Bytes = std::vector<uint8_t>;

// Levels run in 1/65536 dB, so kDb is one decibel in that unit; for example, -6 * kDb is -393216.
constexpr LONG kDb = 65536;
// Send prefills every value buffer with this byte, so any byte the driver leaves unwritten shows
// up in the answer as 0xCC rather than as a plausible zero.
constexpr uint8_t kFill = 0xCC;

// Appends each value's four bytes in memory order, giving 4 * n bytes; for example, Ulongs({1, 2})
// is 8 bytes. Instance blocks and value buffers are built this way.
Bytes Ulongs(std::initializer_list<ULONG> values) {
    Bytes bytes;
    for (ULONG value : values) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(value));
    }
    return bytes;
}

// The channel part of KSNODEPROPERTY_AUDIO_CHANNEL.
Bytes Channel(ULONG channel) {
    // The instance is eight bytes, the channel number followed by a zero ULONG; for example,
    // Channel(1) yields 01 00 00 00 00 00 00 00 on a little-endian host.
    return Ulongs({channel, 0});
}

// The pin part of KSP_PIN that follows the property for a filter-level pin property.
Bytes PinInstance(ULONG pin) {
    return Ulongs({pin, 0});
}

// Copies sizeof(T) bytes from the given offset. When the buffer is too short, it returns a
// value-initialized T instead of reading past the end, so a short answer fails the test's value
// checks with zeros.
template <class T> T Read(const Bytes& bytes, size_t offset = 0) {
    T value{};
    if (bytes.size() >= offset + sizeof(T)) {
        std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
}

// One request's completion with the bytes the driver reported (the size it asked for on
// STATUS_BUFFER_OVERFLOW) and the value buffer as it came back.
struct Answer {
    // The status the transport completed the IOCTL with.
    NTSTATUS status;
    // The byte count the driver reported: bytes written on success, or the size it asks for on
    // STATUS_BUFFER_OVERFLOW.
    ULONG information;
    // The value buffer after the call, still holding kFill wherever the driver wrote nothing.
    Bytes value;
};

// Objects in HAL order. A render path: stream 1 -> volume 2 -> mute 3 -> bass 4 ->
// connector 5 -> effect 6 -> single-input selector 7 -> headset 8. A capture path:
// microphone 9 and stream 1 -> mux 10 -> AGC 11 -> stream output 12. Not connected: a
// device level 13 and a device switch 14 fed by the stream.
class TopologyPropertyTest : public TopologyTest {
protected:
    // Order matters here. The base SetUp runs first, then bench.objects is filled and AddObjects
    // may append to it, and only then does StartAndOpen build the HAL from the bench. Objects
    // added after the start would never reach the device.
    void SetUp() override {
        TopologyTest::SetUp();
        // The headset is fed by selector 7, which ends the render path.
        ObjectSetup headset = OutputTerminal(8, TERMINAL_KIND_HEADSET, 7);
        // The first jack is connected and carries no capability flag, so it reports presence
        // detection. The second has JACK_CAPABILITY_NO_PRESENCE_DETECTION and is disconnected. The
        // jack test reads exactly these values back through both description properties.
        headset.jacks = {
            {0x3, 0x00FF00, eConnType3Point5mm, eGeoLocFront, eGenLocPrimaryBox, ePortConnJack, 0,
             TRUE, 1},
            {0x4, 0x0000FF, eConnTypeQuarter, eGeoLocRear, eGenLocPrimaryBox, ePortConnJack,
             JACK_CAPABILITY_NO_PRESENCE_DETECTION, FALSE, 0},
        };
        // The effect's nodeType is compared later against what EffectParameters id 1 returns.
        ObjectSetup effect = Node(6, UAC_OBJECT_TYPE_EFFECT, {5});
        effect.nodeType = {0x369C31B9, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
        // This is a one-channel device level from +12 dB down to -12 dB in half-dB steps. The
        // basic-support test reads these three numbers back at offsets 80, 84 and 88.
        ObjectSetup level = Node(13, UAC_OBJECT_TYPE_DEVICE_LEVEL, {1});
        level.channels = 1;
        level.maximum = 12 * kDb;
        level.minimum = -12 * kDb;
        level.step = kDb / 2;
        // The list is in HAL order, and every source names an id listed before it.
        // Object(halIndex) and the created list follow this order.
        bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM),
                         Node(2, UAC_OBJECT_TYPE_VOLUME, {1}),
                         Node(3, UAC_OBJECT_TYPE_MUTE, {2}),
                         Node(4, UAC_OBJECT_TYPE_BASS, {3}),
                         Node(5, UAC_OBJECT_TYPE_CONNECTOR, {4}),
                         effect,
                         Node(7, UAC_OBJECT_TYPE_SELECTOR, {6}),
                         headset,
                         InputTerminal(9, TERMINAL_KIND_MICROPHONE),
                         Node(10, UAC_OBJECT_TYPE_SELECTOR, {9, 1}),
                         Node(11, UAC_OBJECT_TYPE_AGC, {10}),
                         OutputTerminal(12, TERMINAL_KIND_STREAM, 11),
                         level,
                         Node(14, UAC_OBJECT_TYPE_DEVICE_SWITCH, {1})};
        // The hook runs before the start, so a derived suite's objects are part of the same HAL
        // and descriptor.
        AddObjects(bench.objects);
        StartAndOpen();
    }

    // Objects a derived suite adds after these, before the start.
    virtual void AddObjects(std::vector<ObjectSetup>&) {}

    // Searches the created objects linearly by GetId. An unknown id records a nonfatal failure and
    // returns the first created object so the test can go on. This needs at least one created
    // object.
    CTestObject& ObjectWithId(ULONG id) {
        for (CTestObject* object : bench.created) {
            if (object->GetId() == id) {
                return *object;
            }
        }
        ADD_FAILURE() << "no object " << id;
        return *bench.created.front();
    }

    // One IOCTL_KS_PROPERTY exactly as given, the value buffer prefilled.
    Answer Send(ULONG verb, const GUID& set, ULONG id, KsTarget target, const Bytes& instance,
                ULONG valueSize, const Bytes& valueIn = {}) {
        // The request holds the property header for the set, id, verb and target, followed by the
        // instance bytes unchanged.
        Bytes request = host::BuildPropertyRequest(set, id, verb, target, instance);
        Answer answer;
        // The value buffer is valueSize bytes of kFill, with valueIn copied over its start and cut
        // to valueSize. For example, valueSize 4 with Ulongs({0x100}) gives 00 01 00 00.
        answer.value.assign(valueSize, kFill);
        std::copy_n(valueIn.begin(), std::min<size_t>(valueIn.size(), valueSize),
                    answer.value.begin());
        // A zero valueSize passes a null output buffer. That is how size queries are sent; the
        // driver then answers STATUS_BUFFER_OVERFLOW and puts the needed size in information.
        host::KsIoStatus io = filter->Transport().DeviceIoControl(
            IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()),
            valueSize ? answer.value.data() : nullptr, valueSize);
        answer.status = io.status;
        answer.information = io.information;
        return answer;
    }

    // Enables KSEVENT_CONTROL_CHANGE on one node and records a nonfatal failure if the filter
    // refuses. The caller checks that the returned event is non-null before using it.
    std::unique_ptr<host::KsEvent> EnableControlChange(ULONG node) {
        auto event = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                         KsTarget::Node(node));
        EXPECT_TRUE(event.ok()) << "node " << node << ": " << host::StatusToString(event.status);
        return std::move(event.value);
    }
};

// Setting channel 1 must reach the volume object as one SetLevel entry: the object id, the
// channel, then the value in 1/65536 dB.
TEST_F(TopologyPropertyTest, VolumeGetAndSetReachTheLevelControlPerChannel) {
    ULONG volume = NodeOf(2);
    ASSERT_EQ(filter->SetVolume(volume, 1, -6 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(bench.journal, (Journal{"SetLevel 2 1 " + std::to_string(-6 * kDb)}));
    auto right = filter->Volume(volume, 1);
    ASSERT_TRUE(right.ok());
    EXPECT_EQ(right.value, -6 * kDb);
    auto left = filter->Volume(volume, 0);
    ASSERT_TRUE(left.ok());
    // Channel 0 is expected to still hold -10 dB, its value before any set. That shows the
    // channel-1 set went only to channel 1.
    EXPECT_EQ(left.value, -10 * kDb) << "channel 0 changed with channel 1";
}

// The get goes into a four-byte buffer prefilled with 0xCC. Expecting all zeros proves the handler
// writes the whole ULONG, not just one byte of it.
TEST_F(TopologyPropertyTest, MuteGetWritesAWholeUlongAndAnyNonZeroSetMutes) {
    ULONG mute = NodeOf(3);
    Answer before = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                         KsTarget::Node(mute), Channel(0), 4);
    ASSERT_EQ(before.status, STATUS_SUCCESS);
    EXPECT_EQ(before.value, (Bytes{0, 0, 0, 0})) << "stale bytes in the mute value";
    // 0x100 has a zero low byte: a handler passing the first byte would unmute.
    Answer set = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                      KsTarget::Node(mute), Channel(1), 4, Ulongs({0x100}));
    ASSERT_EQ(set.status, STATUS_SUCCESS);
    // The value 0x100 is logged as switch value 1, so any non-zero ULONG is turned into 1 before
    // it reaches SetValue.
    EXPECT_EQ(bench.journal, (Journal{"SetSwitch 3 1 1"}));
    Answer after = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                        KsTarget::Node(mute), Channel(1), 4);
    ASSERT_EQ(after.status, STATUS_SUCCESS);
    EXPECT_EQ(after.value, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(after.information, 4u);
}

TEST_F(TopologyPropertyTest, VolumeBasicSupportFollowsTheSizeSteps) {
    ULONG volume = NodeOf(2);
    // The full answer is 88 bytes: a 40-byte KSPROPERTY_DESCRIPTION, a 16-byte
    // KSPROPERTY_MEMBERSHEADER, and one 16-byte KSPROPERTY_STEPPING_LONG per channel for the two
    // channels.
    const ULONG full = 40 + 16 + 2 * 16;
    struct Step {
        ULONG size;
        NTSTATUS status;
        ULONG returned;
    };
    // The answer grows in whole steps. Below 4 bytes it is refused. From 4 to 39 bytes only the
    // access flags come back. From 40 to 87 the description alone comes back. At 88 or more the
    // full 88 bytes come back, never more.
    const Step steps[] = {{0, STATUS_BUFFER_TOO_SMALL, 0}, {3, STATUS_BUFFER_TOO_SMALL, 0},
                          {4, STATUS_SUCCESS, 4},          {39, STATUS_SUCCESS, 4},
                          {40, STATUS_SUCCESS, 40},        {full - 1, STATUS_SUCCESS, 40},
                          {full, STATUS_SUCCESS, full},    {full + 8, STATUS_SUCCESS, full}};
    for (const Step& step : steps) {
        SCOPED_TRACE("value of " + std::to_string(step.size) + " bytes");
        Answer answer =
            Send(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                 KsTarget::Node(volume), Channel(0), step.size);
        ASSERT_EQ(answer.status, step.status);
        EXPECT_EQ(answer.information, step.returned);
        if (step.returned >= 4) {
            // 0x203 is KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT.
            EXPECT_EQ(Read<ULONG>(answer.value), 0x203u) << "access flags";
        }
        if (step.returned >= 40) {
            auto description = Read<KSPROPERTY_DESCRIPTION>(answer.value);
            // DescriptionSize states the full 88 bytes even when only the 40-byte description
            // fits, so a caller learns how much to ask for.
            EXPECT_EQ(description.DescriptionSize, full);
            EXPECT_EQ(description.MembersListCount, 1u);
            EXPECT_EQ(description.PropTypeSet.Id, ULONG(VT_I4));
            EXPECT_EQ(GuidText(description.PropTypeSet.Set), GuidText(KSPROPTYPESETID_General));
        }
        if (step.returned == full) {
            // The members header follows the 40-byte description. Each channel's range follows at
            // 56 + 16 * channel, matching the object's default -48..0 dB in 1 dB steps.
            auto header = Read<KSPROPERTY_MEMBERSHEADER>(answer.value, 40);
            EXPECT_EQ(header.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
            EXPECT_EQ(header.MembersSize, 16u);
            EXPECT_EQ(header.MembersCount, 2u);
            EXPECT_EQ(header.Flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
            for (int channel = 0; channel < 2; ++channel) {
                auto range = Read<KSPROPERTY_STEPPING_LONG>(answer.value, 56 + 16 * channel);
                EXPECT_EQ(range.SteppingDelta, ULONG(kDb));
                EXPECT_EQ(range.Bounds.SignedMinimum, -48 * kDb);
                EXPECT_EQ(range.Bounds.SignedMaximum, 0);
            }
        }
    }
}

// The 92 bytes are 40 for the description, 16 for the header and a 36-byte value. That value is a
// ULONG holding 36 at 56, a GUID at 60, a ULONG at 76, then maximum, minimum and step at 80, 84
// and 88. The 12 at 76 matches those three trailing LONGs.
TEST_F(TopologyPropertyTest, DeviceSpecificNodesDescribeThemselvesInBasicSupport) {
    // Device level: one VALUES member with its GUID and range.
    Answer level = Send(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPSETID_Audio,
                        KSPROPERTY_AUDIO_DEV_SPECIFIC, KsTarget::Node(NodeOf(13)), Channel(0), 92);
    ASSERT_EQ(level.status, STATUS_SUCCESS);
    ASSERT_EQ(level.information, 92u);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(level.value).MembersListCount, 1u);
    EXPECT_EQ(Read<KSPROPERTY_MEMBERSHEADER>(level.value, 40).MembersFlags,
              ULONG(KSPROPERTY_MEMBER_VALUES));
    EXPECT_EQ(Read<ULONG>(level.value, 56), 36u);
    EXPECT_EQ(GuidText(Read<GUID>(level.value, 60)), "{BAE3AD68-0CB6-4A9A-94B5-0BB628C41D7A}");
    EXPECT_EQ(Read<ULONG>(level.value, 76), 12u);
    EXPECT_EQ(Read<LONG>(level.value, 80), 12 * kDb);
    EXPECT_EQ(Read<LONG>(level.value, 84), -12 * kDb);
    EXPECT_EQ(Read<LONG>(level.value, 88), kDb / 2);
    // With only 40 bytes and no channel instance, the description must report zero members, since
    // none follow it. The status of this request is not checked.
    Answer shortLevel = Send(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPSETID_Audio,
                             KSPROPERTY_AUDIO_DEV_SPECIFIC, KsTarget::Node(NodeOf(13)), {}, 40);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(shortLevel.value).MembersListCount, 0u)
        << "the 40-byte answer announces no members";

    // The connector: the GUID description.
    Answer connector = Send(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPSETID_Audio,
                            KSPROPERTY_AUDIO_DEV_SPECIFIC, KsTarget::Node(NodeOf(5)), {}, 80);
    ASSERT_EQ(connector.status, STATUS_SUCCESS);
    EXPECT_EQ(connector.information, 80u);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(connector.value).AccessFlags, 0x202u);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(connector.value).PropTypeSet.Id, ULONG(VT_I4));
    EXPECT_EQ(Read<KSPROPERTY_MEMBERSHEADER>(connector.value, 40).MembersSize, 24u);
    EXPECT_EQ(GuidText(Read<GUID>(connector.value, 60)), "{0D18F5A4-5721-4A07-92E5-843099FA8FDB}");

    // The single-input selector: a full ULONG range.
    Answer selector = Send(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPSETID_Audio,
                           KSPROPERTY_AUDIO_DEV_SPECIFIC, KsTarget::Node(NodeOf(7)), {}, 64);
    ASSERT_EQ(selector.status, STATUS_SUCCESS);
    EXPECT_EQ(selector.information, 64u);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(selector.value).PropTypeSet.Id, ULONG(VT_UI4));
    EXPECT_EQ(Read<KSPROPERTY_MEMBERSHEADER>(selector.value, 40).MembersFlags,
              ULONG(KSPROPERTY_MEMBER_RANGES));
    EXPECT_EQ(Read<ULONG>(selector.value, 60), 0xFFFFFFFFu);
}

// The standard volume set leaves the event to the HAL. A private set that fails on channel 2 of a
// two-channel level raises nothing. A successful private set stores the level and signals only its
// own node's event.
TEST_F(TopologyPropertyTest, PrivateLevelSetRaisesTheNodesControlChangeEvent) {
    ULONG volume = NodeOf(2);
    auto volumeEvent = EnableControlChange(volume);
    auto muteEvent = EnableControlChange(NodeOf(3));
    ASSERT_TRUE(volumeEvent && muteEvent);

    // The standard set leaves the event to the HAL's notification.
    ASSERT_EQ(filter->SetVolume(volume, 0, -3 * kDb), STATUS_SUCCESS);
    EXPECT_FALSE(volumeEvent->Signalled());

    // A refused private set raises nothing.
    Answer refused = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_LEVEL,
                          KsTarget::Node(volume), Channel(2), 4, Ulongs({ULONG(-5 * kDb)}));
    EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(volumeEvent->Signalled());

    Answer set = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_LEVEL,
                      KsTarget::Node(volume), Channel(1), 4, Ulongs({ULONG(-5 * kDb)}));
    ASSERT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(ObjectWithId(2).levels[1], -5 * kDb);
    EXPECT_TRUE(volumeEvent->Signalled());
    EXPECT_FALSE(muteEvent->Signalled()) << "another node's event fired";

    // The private set reaches tone nodes too.
    Answer bass = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_LEVEL,
                       KsTarget::Node(NodeOf(4)), Channel(0), 4, Ulongs({ULONG(2 * kDb)}));
    EXPECT_EQ(bass.status, STATUS_SUCCESS);
    EXPECT_EQ(ObjectWithId(4).levels[0], 2 * kDb);
}

// A write instance is laid out as first index, count, then the values. Every malformed shape must
// be refused before it reaches the effect, leaving the parameters and the journal untouched. The
// four-byte value buffer carries no data here.
TEST_F(TopologyPropertyTest, MalformedParameterBlocksAreRefusedAndLeaveTheParameters) {
    ULONG effect = NodeOf(6);
    const std::vector<ULONG> untouched = ObjectWithId(6).parameters;
    struct Case {
        const char* name;
        Bytes instance;
    };
    // This instance is 17 bytes long, one byte past four whole ULONGs.
    Bytes oddLength = Ulongs({1, 2, 7, 8});
    oddLength.push_back(0);
    // Two cases need more explanation. With four parameters, first 3 plus count 2 reaches 5, which
    // is past the end. First 0xFFFFFFFF plus 2 wraps to 1 in 32 bits, so only a check that does
    // not wrap can refuse it.
    const Case cases[] = {
        {"count larger than the block", Ulongs({0, 2, 7})},
        {"count smaller than the block", Ulongs({0, 1, 7, 8})},
        {"range past the parameter count", Ulongs({3, 2, 7, 8})},
        {"first index that wraps a 32-bit sum", Ulongs({0xFFFFFFFF, 2, 7, 8})},
        {"no parameters", Ulongs({0, 0})},
        {"length not whole parameters", oddLength},
    };
    for (const Case& c : cases) {
        Answer answer = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_EffectParameters, 4,
                             KsTarget::Node(effect), c.instance, 4, Ulongs({0}));
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER) << c.name;
    }
    EXPECT_EQ(ObjectWithId(6).parameters, untouched);
    EXPECT_TRUE(bench.journal.empty());

    Answer good = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_EffectParameters, 4, KsTarget::Node(effect),
                       Ulongs({1, 2, 7, 8}), 4, Ulongs({0}));
    ASSERT_EQ(good.status, STATUS_SUCCESS);
    // Writing indices 1 and 2 with 7 and 8 leaves indices 0 and 3 at the values the object started
    // with.
    EXPECT_EQ(ObjectWithId(6).parameters, (std::vector<ULONG>{100, 7, 8, 103}));

    // Reads check the same range, and the value must hold Size, Count and the values.
    const Case badReads[] = {{"range past the count", Ulongs({3, 2})},
                             {"wrapping first index", Ulongs({0xFFFFFFFF, 2})},
                             {"no count", Ulongs({1})}};
    for (const Case& c : badReads) {
        Answer answer = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_EffectParameters, 4,
                             KsTarget::Node(effect), c.instance, 16);
        EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER) << c.name;
    }
    Answer shortRead = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_EffectParameters, 4,
                            KsTarget::Node(effect), Ulongs({1, 2}), 15);
    // At 15 bytes the value is one byte short of the 16 needed for two parameters.
    EXPECT_EQ(shortRead.status, STATUS_INVALID_PARAMETER);
    // The journal still holds only the successful write. This check runs before the good read
    // below.
    EXPECT_EQ(bench.journal, (Journal{"SetParameters 6 1 2"}))
        << "a refused read reached the effect";
    Answer read = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_EffectParameters, 4, KsTarget::Node(effect),
                       Ulongs({1, 2}), 16);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 16u);
    // Size is the answer's whole byte count, 16, followed by Count 2 and the two written values.
    EXPECT_EQ(read.value, Ulongs({16, 2, 7, 8}));
}

// The enable set logs value 1. The get must fill the whole four-byte value with no 0xCC left
// beside the enable byte.
TEST_F(TopologyPropertyTest, EffectNodeAnswersItsEnableTypeAndCount) {
    ULONG effect = NodeOf(6);
    Answer enable = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                         KsTarget::Node(effect), {}, 4, Ulongs({1}));
    ASSERT_EQ(enable.status, STATUS_SUCCESS);
    EXPECT_EQ(bench.journal, (Journal{"SetEnable 6 1"}));
    Answer enabled = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                          KsTarget::Node(effect), {}, 4);
    ASSERT_EQ(enabled.status, STATUS_SUCCESS);
    EXPECT_EQ(enabled.value, Ulongs({1})) << "stale bytes beside the enable byte";
    Answer type =
        Send(KSPROPERTY_TYPE_GET, KSPROPSETID_EffectParameters, 1, KsTarget::Node(effect), {}, 16);
    ASSERT_EQ(type.status, STATUS_SUCCESS);
    EXPECT_EQ(GuidText(Read<GUID>(type.value)), GuidText(ObjectWithId(6).setup.nodeType));
    Answer count =
        Send(KSPROPERTY_TYPE_GET, KSPROPSETID_EffectParameters, 2, KsTarget::Node(effect), {}, 4);
    ASSERT_EQ(count.status, STATUS_SUCCESS);
    EXPECT_EQ(Read<ULONG>(count.value), 4u);
    // The test object's GetParameterInfo always returns STATUS_INVALID_PARAMETER, and the request
    // passes that status through.
    Answer info = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_EffectParameters, 3, KsTarget::Node(effect),
                       Ulongs({0}), 12);
    EXPECT_EQ(info.status, STATUS_INVALID_PARAMETER) << "the effect objects answer no info";
    // The node-function GUID expected here is fixed and differs from the effect's own nodeType,
    // which EffectParameters id 1 answers instead.
    Answer function =
        Send(KSPROPERTY_TYPE_GET, KSPROPSETID_NodeFunction, 1, KsTarget::Node(effect), {}, 16);
    ASSERT_EQ(function.status, STATUS_SUCCESS);
    EXPECT_EQ(GuidText(Read<GUID>(function.value)), "{369C31B9-34E6-4640-99B6-ADD16CF11994}");
}

// OutputTypeSelect id 1 lists the connector's values, and id 2 reads the current one. Setting
// through KSPROPERTY_AUDIO_DEV_SPECIFIC logs the chosen terminal kind's number.
TEST_F(TopologyPropertyTest, ConnectorListsItsOutputTypesAndSwitchesOnASet) {
    ULONG connector = NodeOf(5);
    auto values =
        filter->GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1, KsTarget::Node(connector));
    ASSERT_TRUE(values.ok()) << host::StatusToString(values.status);
    EXPECT_EQ(values.value, (std::vector<ULONG>{TERMINAL_KIND_HEADPHONES, TERMINAL_KIND_HEADSET}));
    // A null buffer brings STATUS_BUFFER_OVERFLOW with the 16 bytes the two-value list needs.
    Answer sizeQuery = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_OutputTypeSelect, 1,
                            KsTarget::Node(connector), {}, 0);
    EXPECT_EQ(sizeQuery.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(sizeQuery.information, 16u);

    Answer set = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                      KsTarget::Node(connector), {}, 4, Ulongs({TERMINAL_KIND_HEADSET}));
    ASSERT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(bench.journal, (Journal{"SetConnector 5 14"}));
    auto current =
        filter->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2, KsTarget::Node(connector));
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(current.value, ULONG(TERMINAL_KIND_HEADSET));
}

// The mux has the two sources 9 and 1. Selection 2 is accepted and logged as given. Selection 3
// lies past the two inputs and is refused, leaving 2 as the current selection.
TEST_F(TopologyPropertyTest, MuxSourcePassesTheInputNumberBothWays) {
    ULONG mux = NodeOf(10);
    ASSERT_EQ(filter->SetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                      KsTarget::Node(mux), 2),
              STATUS_SUCCESS);
    EXPECT_EQ(bench.journal, (Journal{"SetSelection 10 2"}));
    EXPECT_EQ(filter->SetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                      KsTarget::Node(mux), 3),
              STATUS_INVALID_PARAMETER)
        << "the selector has two inputs";
    auto selection = filter->GetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                             KsTarget::Node(mux));
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(selection.value, 2u);
}

// The jack property is an 8-byte header followed by 28 bytes per KSJACK_DESCRIPTION. Two jacks
// therefore need 64 bytes.
TEST_F(TopologyPropertyTest, JackDescriptionsReportTheirSizeFieldsAndPresenceDetection) {
    ULONG headset = PinOf(8);
    Answer sizeQuery = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
                            KsTarget::Pin(headset), {}, 0);
    EXPECT_EQ(sizeQuery.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(sizeQuery.information, 8u + 2 * 28);
    // A non-null buffer of 36 bytes that holds only one record gets STATUS_BUFFER_TOO_SMALL, not
    // the overflow answer that a null buffer gets.
    Answer tooSmall = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
                           KsTarget::Pin(headset), {}, 8 + 28);
    EXPECT_EQ(tooSmall.status, STATUS_BUFFER_TOO_SMALL);

    auto jacks = filter->JackDescriptions(headset);
    ASSERT_TRUE(jacks.ok()) << host::StatusToString(jacks.status);
    ASSERT_EQ(jacks.value.size(), 2u);
    EXPECT_EQ(jacks.value[0].ChannelMapping, 0x3u);
    EXPECT_EQ(jacks.value[0].Color, 0x00FF00u);
    EXPECT_EQ(jacks.value[0].ConnectionType, eConnType3Point5mm);
    EXPECT_EQ(jacks.value[0].GeoLocation, eGeoLocFront);
    EXPECT_EQ(jacks.value[0].IsConnected, TRUE);
    EXPECT_EQ(jacks.value[1].Color, 0x0000FFu);
    EXPECT_EQ(jacks.value[1].GeoLocation, eGeoLocRear);
    EXPECT_EQ(jacks.value[1].IsConnected, FALSE);

    auto second = filter->JackDescriptions2(headset);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second.value.size(), 2u);
    // Only the jack without JACK_CAPABILITY_NO_PRESENCE_DETECTION reports the presence-detect
    // capability.
    EXPECT_EQ(second.value[0].JackCapabilities, ULONG(JACKDESC2_PRESENCE_DETECT_CAPABILITY));
    EXPECT_EQ(second.value[1].JackCapabilities, 0u) << "a jack that cannot detect presence";
    EXPECT_EQ(second.value[0].DeviceStateInfo, 0u);

    // The private set answers the same records.
    Answer privateJacks = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_PrivateDriver,
                               KSPROPERTY_PRIVATE_JACK_DESCRIPTION, KsTarget::Pin(headset), {}, 64);
    ASSERT_EQ(privateJacks.status, STATUS_SUCCESS);
    // The private set uses the same layout, so the second record sits at 8 + 28.
    EXPECT_EQ(Read<KSJACK_DESCRIPTION>(privateJacks.value, 8 + 28).Color, 0x0000FFu);

    // A terminal without jacks has no descriptions.
    EXPECT_EQ(filter->JackDescriptions(PinOf(9)).status, STATUS_INVALID_DEVICE_REQUEST);

    Answer support = Send(KSPROPERTY_TYPE_BASICSUPPORT, KSPROPSETID_Jack,
                          KSPROPERTY_JACK_DESCRIPTION, KsTarget::Pin(headset), {}, 40);
    ASSERT_EQ(support.status, STATUS_SUCCESS);
    // 0x201 is GET | BASICSUPPORT, and the answer is the bare 40-byte description.
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(support.value).AccessFlags, 0x201u);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(support.value).DescriptionSize, 40u);
}

// The driver version is a filter-level property with no pin or node. The pin caps are read from
// terminal 8's pin.
TEST_F(TopologyPropertyTest, FilterAnswersTheDriverVersionAndEachPinsCapabilities) {
    auto version =
        filter->GetValue<ULONG>(KSPROPSETID_PrivateDriver, KSPROPERTY_PRIVATE_DRIVER_VERSION);
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(version.value, 0x00030000u);
    auto caps = filter->GetValue<AUDIO_FEATURE_CAPS>(KSPROPSETID_PinFeatureCaps, 1,
                                                     KsTarget::Pin(PinOf(8)));
    ASSERT_TRUE(caps.ok()) << host::StatusToString(caps.status);
    EXPECT_EQ(caps.value.FeatureMask, 0x5A5A0000u | 8);
    EXPECT_EQ(caps.value.StreamFlags, 2u);
    Answer sizeQuery =
        Send(KSPROPERTY_TYPE_GET, KSPROPSETID_PinFeatureCaps, 1, KsTarget::Pin(PinOf(8)), {}, 0);
    // A null buffer brings the 32 bytes the caps structure needs.
    EXPECT_EQ(sizeQuery.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(sizeQuery.information, 32u);
}

// This test uses its own three-object bench, so the type-15 node is the only node and sits at
// index 0. Its value goes through the object's connector SetValue, which the log shows as
// SetConnector.
TEST_F(TopologyTest, AType15NodeCarriesOneValueThroughTheDeviceSpecificProperty) {
    bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM), Node(2, UAC_OBJECT_TYPE_TYPE15, {1}),
                     OutputTerminal(3, TERMINAL_KIND_SPEAKERS, 2)};
    StartAndOpen();
    EXPECT_EQ(filter->SetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                      KsTarget::Node(0), 5),
              STATUS_SUCCESS);
    EXPECT_EQ(bench.journal, (Journal{"SetConnector 2 5"}));
    auto value = filter->GetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                         KsTarget::Node(0));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value, 5u);
    auto function = filter->GetValue<GUID>(KSPROPSETID_NodeFunction, 1, KsTarget::Node(0));
    ASSERT_TRUE(function.ok());
    EXPECT_EQ(GuidText(function.value), "{97491449-E534-4A7E-B14F-941B207D586D}");
    host::KsReply support =
        filter->BasicSupport(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, KsTarget::Node(0));
    ASSERT_TRUE(support.ok());
    // The type-15 basic support is 80 bytes and types its value as VT_BOOL.
    ASSERT_EQ(support.bytes.size(), 80u);
    EXPECT_EQ(Read<KSPROPERTY_DESCRIPTION>(support.bytes).PropTypeSet.Id, ULONG(VT_BOOL));
    EXPECT_EQ(GuidText(Read<GUID>(support.bytes, 60)), "{97491449-E534-4A7E-B14F-941B207D586D}");
}

// Requests that a handler must refuse, each with the status it refuses with.
struct RefusedRequest {
    // The name also becomes the parameterized test's suffix.
    const char* name;
    ULONG verb;
    const GUID* set;
    ULONG id;
    // This selects whether the request addresses a node, a pin or the filter itself.
    enum { kNode, kPin, kFilter } targetKind;
    // The number is resolved through NodeOf or PinOf. When that returns ULONG(-1), the number
    // itself is sent as the index.
    ULONG objectOrPin; // the object whose node or pin is addressed; a raw index when absent
    // These are the instance bytes that follow the property header in the request.
    Bytes instance;
    // This is the value buffer's length.
    ULONG valueSize;
    // This is the status the request must be refused with.
    NTSTATUS status;
};

// No bench object has id 99, so it is sent as a raw node or pin index that the filter does not
// have.
constexpr ULONG kNoObject = 99;

// Each case runs against a freshly started copy of the property suite's bench.
class RefusedRequestTest : public TopologyPropertyTest,
                           public ::testing::WithParamInterface<RefusedRequest> {};

// Each case sends one request with a four-byte zero value (cut to the buffer size) and checks the
// status. An empty journal shows no control was called.
TEST_P(RefusedRequestTest, IsRefusedWithItsStatusAndReachesNoControl) {
    const RefusedRequest& r = GetParam();
    KsTarget target = KsTarget::Filter();
    if (r.targetKind == RefusedRequest::kNode) {
        ULONG index = NodeOf(r.objectOrPin);
        target = KsTarget::Node(index == ULONG(-1) ? r.objectOrPin : index);
    } else if (r.targetKind == RefusedRequest::kPin) {
        ULONG index = PinOf(r.objectOrPin);
        target = KsTarget::Pin(index == ULONG(-1) ? r.objectOrPin : index);
    }
    Answer answer = Send(r.verb, *r.set, r.id, target, r.instance, r.valueSize, Ulongs({0}));
    EXPECT_EQ(answer.status, r.status) << host::StatusToString(answer.status);
    // The message is streamed only when the expectation fails. So front() is read only when the
    // journal holds an entry.
    EXPECT_TRUE(bench.journal.empty()) << "a control was changed: " << bench.journal.front();
}

constexpr ULONG G = KSPROPERTY_TYPE_GET;
constexpr ULONG S = KSPROPERTY_TYPE_SET;

// The statuses differ by case. Most bad sizes and channels get STATUS_INVALID_PARAMETER, while the
// connector value and pin caps reads get STATUS_BUFFER_TOO_SMALL. A missing node gets
// STATUS_NOT_FOUND, and missing pins or jacks get STATUS_INVALID_DEVICE_REQUEST. A get on the
// single-input selector gets STATUS_UNSUCCESSFUL. The master channel 0xFFFFFFFF is refused like
// any channel past the count.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusedRequestTest,
    ::testing::Values(
        // Wrong sizes.
        RefusedRequest{"VolumeGetIntoThreeBytes", G, &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_VOLUMELEVEL, RefusedRequest::kNode, 2, Channel(0), 3,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"VolumeSetWithoutChannel",
                       S,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_VOLUMELEVEL,
                       RefusedRequest::kNode,
                       2,
                       {},
                       4,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"MuteSetFromTwoBytes", S, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                       RefusedRequest::kNode, 3, Channel(0), 2, STATUS_INVALID_PARAMETER},
        RefusedRequest{"MuxSourceIntoTwoBytes",
                       G,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_MUX_SOURCE,
                       RefusedRequest::kNode,
                       10,
                       {},
                       2,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"NodeFunctionIntoEightBytes",
                       G,
                       &KSPROPSETID_NodeFunction,
                       1,
                       RefusedRequest::kNode,
                       5,
                       {},
                       8,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"ConnectorValueIntoTwoBytes",
                       G,
                       &KSPROPSETID_OutputTypeSelect,
                       2,
                       RefusedRequest::kNode,
                       5,
                       {},
                       2,
                       STATUS_BUFFER_TOO_SMALL},
        RefusedRequest{"ConnectorSetFromThreeBytes",
                       S,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_DEV_SPECIFIC,
                       RefusedRequest::kNode,
                       5,
                       {},
                       3,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"EffectEnableFromTwoBytes",
                       S,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_DEV_SPECIFIC,
                       RefusedRequest::kNode,
                       6,
                       {},
                       2,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"EffectNodeTypeIntoTwelveBytes",
                       G,
                       &KSPROPSETID_EffectParameters,
                       1,
                       RefusedRequest::kNode,
                       6,
                       {},
                       12,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"DeviceSwitchSetFromTwoBytes",
                       S,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_DEV_SPECIFIC,
                       RefusedRequest::kNode,
                       14,
                       {},
                       2,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"SingleSelectorSetFromTwoBytes",
                       S,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_DEV_SPECIFIC,
                       RefusedRequest::kNode,
                       7,
                       {},
                       2,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"DriverVersionIntoTwoBytes",
                       G,
                       &KSPROPSETID_PrivateDriver,
                       KSPROPERTY_PRIVATE_DRIVER_VERSION,
                       RefusedRequest::kFilter,
                       0,
                       {},
                       2,
                       STATUS_INVALID_PARAMETER},
        RefusedRequest{"PinCapsIntoSixteenBytes",
                       G,
                       &KSPROPSETID_PinFeatureCaps,
                       1,
                       RefusedRequest::kPin,
                       8,
                       {},
                       16,
                       STATUS_BUFFER_TOO_SMALL},
        // Wrong nodes and pins.
        RefusedRequest{"VolumeOnANodeThatDoesNotExist", G, &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_VOLUMELEVEL, RefusedRequest::kNode, kNoObject, Channel(0),
                       4, STATUS_NOT_FOUND},
        RefusedRequest{"MidOnABassNode", G, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID,
                       RefusedRequest::kNode, 4, Channel(0), 4, STATUS_INVALID_PARAMETER},
        RefusedRequest{"TrebleSetOnABassNode", S, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE,
                       RefusedRequest::kNode, 4, Channel(0), 4, STATUS_INVALID_PARAMETER},
        RefusedRequest{"JackOfAPinThatDoesNotExist",
                       G,
                       &KSPROPSETID_Jack,
                       KSPROPERTY_JACK_DESCRIPTION,
                       RefusedRequest::kPin,
                       kNoObject,
                       {},
                       64,
                       STATUS_INVALID_DEVICE_REQUEST},
        RefusedRequest{"PinCapsWithoutAPin",
                       G,
                       &KSPROPSETID_PinFeatureCaps,
                       1,
                       RefusedRequest::kFilter,
                       0,
                       {},
                       32,
                       STATUS_INVALID_DEVICE_REQUEST},
        RefusedRequest{"JackOfATerminalWithoutJacks",
                       G,
                       &KSPROPSETID_Jack,
                       KSPROPERTY_JACK_DESCRIPTION,
                       RefusedRequest::kPin,
                       9,
                       {},
                       64,
                       STATUS_INVALID_DEVICE_REQUEST},
        RefusedRequest{"SingleSelectorGet",
                       G,
                       &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_DEV_SPECIFIC,
                       RefusedRequest::kNode,
                       7,
                       {},
                       4,
                       STATUS_UNSUCCESSFUL},
        RefusedRequest{"ParameterInfoOfAnEffect", G, &KSPROPSETID_EffectParameters, 3,
                       RefusedRequest::kNode, 6, Bytes(4, 0), 12, STATUS_INVALID_PARAMETER},
        // Channels the control does not have.
        RefusedRequest{"VolumeGetOfChannelTwo", G, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                       RefusedRequest::kNode, 2, Channel(2), 4, STATUS_INVALID_PARAMETER},
        RefusedRequest{"VolumeSetOfTheMasterChannel", S, &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_VOLUMELEVEL, RefusedRequest::kNode, 2, Channel(0xFFFFFFFF),
                       4, STATUS_INVALID_PARAMETER},
        RefusedRequest{"MuteSetOfChannelFive", S, &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
                       RefusedRequest::kNode, 3, Channel(5), 4, STATUS_INVALID_PARAMETER},
        RefusedRequest{"DeviceLevelSetOfChannelOne", S, &KSPROPSETID_Audio,
                       KSPROPERTY_AUDIO_DEV_SPECIFIC, RefusedRequest::kNode, 13, Channel(1), 4,
                       STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<RefusedRequest>& info) { return info.param.name; });

// The bench's objects and a type-20 node 15 fed by the stream, not connected onwards.
class TopologyType20Test : public TopologyPropertyTest {
protected:
    // Node 15 is appended after object 14 and before the start. Its nodeType is the name that
    // ParameterBlock id 1 answers.
    void AddObjects(std::vector<ObjectSetup>& objects) override {
        ObjectSetup block = Node(15, UAC_OBJECT_TYPE_TYPE20, {1});
        block.nodeType = {0x561BABB8, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
        objects.push_back(block);
    }
};

// The parameter-block set keeps the effect parameters' layout at its own ids: name 1,
// count 2, block 4 to read and 3 to write; the set's table refuses a write at 4 and a
// read at 3 before they reach the node.
TEST_F(TopologyType20Test, ParameterBlockAnswersAtItsOwnIds) {
    ULONG node = NodeOf(15);
    Answer name =
        Send(KSPROPERTY_TYPE_GET, KSPROPSETID_ParameterBlock, 1, KsTarget::Node(node), {}, 16);
    ASSERT_EQ(name.status, STATUS_SUCCESS);
    EXPECT_EQ(GuidText(Read<GUID>(name.value)), GuidText(ObjectWithId(15).setup.nodeType));
    Answer count =
        Send(KSPROPERTY_TYPE_GET, KSPROPSETID_ParameterBlock, 2, KsTarget::Node(node), {}, 4);
    ASSERT_EQ(count.status, STATUS_SUCCESS);
    EXPECT_EQ(Read<ULONG>(count.value), 4u);

    // The write instance is first 1, count 2 and values 7, 8, the same layout as the effect set.
    Answer wrongWrite = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_ParameterBlock, 4,
                             KsTarget::Node(node), Ulongs({1, 2, 7, 8}), 4, Ulongs({0}));
    // The set's own table refuses a write at the read id before it reaches the node, so nothing is
    // logged.
    EXPECT_EQ(wrongWrite.status, STATUS_INVALID_DEVICE_REQUEST) << "id 4 is the read";
    EXPECT_TRUE(bench.journal.empty());
    Answer write = Send(KSPROPERTY_TYPE_SET, KSPROPSETID_ParameterBlock, 3, KsTarget::Node(node),
                        Ulongs({1, 2, 7, 8}), 4, Ulongs({0}));
    ASSERT_EQ(write.status, STATUS_SUCCESS);
    // Indices 0 and 3 keep their starting values, as with the effect node.
    EXPECT_EQ(ObjectWithId(15).parameters, (std::vector<ULONG>{100, 7, 8, 103}));

    Answer read = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_ParameterBlock, 4, KsTarget::Node(node),
                       Ulongs({1, 2}), 16);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    // The read answers Size 16, Count 2 and the two values written above.
    EXPECT_EQ(read.value, Ulongs({16, 2, 7, 8}));
    Answer readAtThree = Send(KSPROPERTY_TYPE_GET, KSPROPSETID_ParameterBlock, 3,
                              KsTarget::Node(node), Ulongs({0}), 12);
    EXPECT_EQ(readAtThree.status, STATUS_INVALID_DEVICE_REQUEST) << "id 3 is the write";
    // The type-20 node logs both the write and the read. The refused requests at ids 4 and 3 added
    // nothing.
    EXPECT_EQ(bench.journal, (Journal{"SetParameters 15 1 2", "GetParameters 15 1 2"}));
}

} // namespace
} // namespace topology_test
