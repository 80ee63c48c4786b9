// The KS client's requests and its reading of answers, against a scripted
// kernel-streaming object: what bytes a driver's dispatch routine receives for
// each call, and what the client makes of well-formed and malformed replies.
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include "kernel/host/HostClock.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using host::KsIoStatus;
using host::KsTarget;

// One device-control request as the driver would see it.
struct Call {
    // The IOCTL code the client sent.
    ULONG code;
    // A copy of the input bytes taken at call time, so later changes to the client's buffer don't
    // alter what the test inspects.
    std::vector<uint8_t> input;
    // The client's own input address, kept so a test can check that two calls passed the same
    // record.
    void* inputPointer;
    // The client's output buffer, written in place by the scripted answer.
    void* output;
    ULONG outputLength;

    // Copies the first sizeof(T) input bytes into a zeroed T. Short input fails the EXPECT but
    // still returns a value with its tail zeroed, so the caller's field checks still run. T must
    // be trivially copyable for the memcpy.
    template <class T> T InputAs() const {
        T value{};
        EXPECT_GE(input.size(), sizeof(T));
        std::memcpy(&value, input.data(), std::min(sizeof(T), input.size()));
        return value;
    }
};

// Answers each request with a test-supplied routine and remembers it.
class ScriptedObject : public host::KsTransport {
public:
    // When no routine is set, every request fails with STATUS_NOT_SUPPORTED and zero bytes.
    std::function<KsIoStatus(const Call&)> answer;
    // Each request is recorded, in order, before it is answered. The answer therefore sees its own
    // request as `calls.back()`, and tests count round trips from `calls.size()`.
    std::vector<Call> calls;

    KsIoStatus DeviceIoControl(ULONG code, void* input, ULONG inputLength, void* output,
                               ULONG outputLength) override {
        const auto* bytes = static_cast<const uint8_t*>(input);
        // The input bytes are copied here. Only the pointers are kept for output and for the
        // input's identity.
        calls.push_back(
            {code, std::vector<uint8_t>(bytes, bytes + inputLength), input, output, outputLength});
        return answer ? answer(calls.back()) : KsIoStatus{STATUS_NOT_SUPPORTED, 0};
    }
};

class KsClientRequests : public testing::Test {
protected:
    // Shared between the test and the filter. The filter sends through it, while the test scripts
    // answers and reads `calls`. Members initialize in declaration order, so `object` exists
    // before `filter` takes it.
    std::shared_ptr<ScriptedObject> object = std::make_shared<ScriptedObject>();
    host::KsFilter filter{object, "TestFilter"};

    // Answers with value when the output buffer can hold it.
    template <class T> static KsIoStatus Reply(const Call& call, const T& value) {
        // Acts like a driver that refuses an output buffer too small for the whole value,
        // returning STATUS_BUFFER_TOO_SMALL with nothing written.
        if (call.outputLength < sizeof(T)) {
            return {STATUS_BUFFER_TOO_SMALL, 0};
        }
        std::memcpy(call.output, &value, sizeof(T));
        return {STATUS_SUCCESS, sizeof(T)};
    }

    // Answers with bytes, reporting their size to a size query first.
    static KsIoStatus ReplyBytes(const Call& call, const std::vector<uint8_t>& bytes) {
        // A zero-length output buffer is a size query. It gets STATUS_BUFFER_OVERFLOW, with the
        // needed byte count in the information field, so the client can allocate and ask again.
        if (call.outputLength == 0) {
            return {STATUS_BUFFER_OVERFLOW, ULONG(bytes.size())};
        }
        // A buffer that is non-zero but still short is refused outright. Partial data is never
        // copied.
        if (call.outputLength < bytes.size()) {
            return {STATUS_BUFFER_TOO_SMALL, 0};
        }
        std::memcpy(call.output, bytes.data(), bytes.size());
        return {STATUS_SUCCESS, ULONG(bytes.size())};
    }
};

template <class T> std::vector<uint8_t> MultipleItem(const std::vector<T>& items) {
    KSMULTIPLE_ITEM header{ULONG(sizeof(KSMULTIPLE_ITEM) + items.size() * sizeof(T)),
                           ULONG(items.size())};
    std::vector<uint8_t> bytes = host::BytesOf(header);
    for (const T& item : items) {
        std::vector<uint8_t> more = host::BytesOf(item);
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
}

// A filter target sends a bare 24-byte KSPROPERTY, with the instance bytes at 24. A pin target
// sends a 32-byte KSP_PIN, and a node target a 32-byte KSP_NODE with the TOPOLOGY flag added. Both
// put their id at 24 and the instance at 32. Every case is read back as a KSP_NODE.
TEST(KsRequestBlocks, AddressFilterPinOrNodeTheWayTheDriverReadsThem) {
    const uint8_t instance[] = {0xAA, 0xBB, 0xCC, 0xDD};
    struct Case {
        KsTarget target;
        size_t expectedSize;
        ULONG expectedFlags;
        size_t instanceOffset;
    };
    const Case kCases[] = {
        {KsTarget::Filter(), sizeof(KSPROPERTY) + 4, KSPROPERTY_TYPE_GET, 24},
        {KsTarget::Pin(3), sizeof(KSP_PIN) + 4, KSPROPERTY_TYPE_GET, 32},
        {KsTarget::Node(3), sizeof(KSP_NODE) + 4, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
         32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(host::ToString(c.target));
        std::vector<uint8_t> request = host::BuildPropertyRequest(
            KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, c.target, instance);
        ASSERT_EQ(request.size(), c.expectedSize);
        KSP_NODE header{};
        // For the filter case only 28 bytes exist, so NodeId would hold the instance bytes. That
        // is why its id checks are skipped.
        std::memcpy(&header, request.data(), std::min(request.size(), sizeof(header)));
        EXPECT_TRUE(IsEqualGUID(header.Property.Set, KSPROPSETID_Audio));
        EXPECT_EQ(header.Property.Id, ULONG(KSPROPERTY_AUDIO_MUTE));
        EXPECT_EQ(header.Property.Flags, c.expectedFlags);
        if (c.target.kind != KsTarget::Kind::Filter) {
            EXPECT_EQ(header.NodeId, 3u) << "pin or node id right after the KSPROPERTY";
            EXPECT_EQ(header.Reserved, 0u);
        }
        EXPECT_EQ(0, std::memcmp(request.data() + c.instanceOffset, instance, sizeof(instance)));
    }
    // Event requests follow the same scheme. A node target gives a 32-byte KSE_NODE, whose flags
    // carry TOPOLOGY alongside ENABLE.
    std::vector<uint8_t> event =
        host::BuildEventRequest(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                KSEVENT_TYPE_ENABLE, KsTarget::Node(7));
    ASSERT_EQ(event.size(), sizeof(KSE_NODE));
    KSE_NODE node;
    std::memcpy(&node, event.data(), sizeof(node));
    EXPECT_EQ(node.Event.Flags, ULONG(KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY));
    EXPECT_EQ(node.NodeId, 7u);
}

TEST_F(KsClientRequests, VolumeIsAChannelNodePropertyWithALongValue) {
    // A volume read sends exactly one KSNODEPROPERTY_AUDIO_CHANNEL (node 5, channel 1) and offers
    // a LONG-sized output. The reply of -6 * 65536 is -6 dB.
    object->answer = [](const Call& call) {
        auto property = call.InputAs<KSNODEPROPERTY_AUDIO_CHANNEL>();
        EXPECT_EQ(call.code, ULONG(IOCTL_KS_PROPERTY));
        EXPECT_EQ(call.input.size(), sizeof(KSNODEPROPERTY_AUDIO_CHANNEL));
        EXPECT_TRUE(IsEqualGUID(property.NodeProperty.Property.Set, KSPROPSETID_Audio));
        EXPECT_EQ(property.NodeProperty.Property.Id, ULONG(KSPROPERTY_AUDIO_VOLUMELEVEL));
        EXPECT_EQ(property.NodeProperty.NodeId, 5u);
        EXPECT_EQ(property.Channel, 1);
        EXPECT_EQ(call.outputLength, sizeof(LONG));
        return Reply(call, LONG(-6 * 65536));
    };
    auto volume = filter.Volume(5, 1);
    ASSERT_TRUE(volume.ok()) << host::StatusToString(volume.status);
    EXPECT_EQ(volume.value, -6 * 65536);
}

TEST_F(KsClientRequests, SetCarriesTheValueInTheOutputBuffer) {
    BOOL received = FALSE;
    // Under the KS convention, a SET puts its value in the output buffer, not the input. The
    // driver reports zero bytes back, and the client still returns success.
    object->answer = [&](const Call& call) {
        auto property = call.InputAs<KSNODEPROPERTY_AUDIO_CHANNEL>();
        EXPECT_EQ(property.NodeProperty.Property.Flags,
                  ULONG(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY));
        EXPECT_EQ(property.Channel, 0);
        EXPECT_EQ(call.outputLength, sizeof(BOOL));
        std::memcpy(&received, call.output, sizeof(BOOL));
        return KsIoStatus{STATUS_SUCCESS, 0};
    };
    EXPECT_EQ(filter.SetMute(2, 0, true), STATUS_SUCCESS);
    EXPECT_EQ(received, TRUE);
}

// The name's length is unknown, so PinName makes two calls. The first has zero output and gets the
// size, 22 bytes: 11 UTF-16 units including the terminator. The second asks for exactly that many.
// The client converts the result to UTF-8 and drops the terminator.
TEST_F(KsClientRequests, AValueOfUnknownSizeIsSizedByTheDriverFirst) {
    const char16_t name[] = u"Headphones";
    std::vector<uint8_t> bytes(sizeof(name));
    std::memcpy(bytes.data(), name, sizeof(name));
    object->answer = [&](const Call& call) {
        auto property = call.InputAs<KSP_PIN>();
        EXPECT_EQ(property.PinId, 2u);
        EXPECT_EQ(property.Property.Id, ULONG(KSPROPERTY_PIN_NAME));
        return ReplyBytes(call, bytes);
    };
    auto pinName = filter.PinName(2);
    ASSERT_TRUE(pinName.ok()) << host::StatusToString(pinName.status);
    EXPECT_EQ(pinName.value, "Headphones");
    ASSERT_EQ(object->calls.size(), 2u);
    EXPECT_EQ(object->calls[0].outputLength, 0u);
    EXPECT_EQ(object->calls[1].outputLength, sizeof(name));
}

TEST_F(KsClientRequests, AnAbsurdSizeFromTheDriverIsRefusedWithoutReadingIt) {
    // The size query claims 0x7FFFFFFF bytes. The client fails with STATUS_INVALID_BUFFER_SIZE and
    // never makes the second call, so nothing of that size is allocated.
    object->answer = [](const Call&) { return KsIoStatus{STATUS_BUFFER_OVERFLOW, 0x7FFFFFFF}; };
    auto nodes = filter.Nodes();
    EXPECT_EQ(nodes.status, STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(object->calls.size(), 1u);
}

TEST_F(KsClientRequests, AFailedSizeQueryReturnsTheDriversStatus) {
    // A size query that fails for any reason other than overflow returns the driver's status
    // unchanged, after one call.
    object->answer = [](const Call&) { return KsIoStatus{STATUS_NOT_FOUND, 0}; };
    EXPECT_EQ(filter.PinName(0).status, STATUS_NOT_FOUND);
    EXPECT_EQ(object->calls.size(), 1u);
}

TEST(KsReplies, MultipleItemListsAreCheckedAgainstTheirSizeAndCount) {
    struct Case {
        const char* what;
        ULONG size;
        ULONG count;
        size_t bytesReturned;
        bool ok;
    };
    // The header is 8 bytes and each GUID 16. "two GUIDs" declares 40 = 8 + 2 * 16 and returns 40,
    // so it is accepted. "count beyond size" declares 24, room for one GUID, yet claims two. The
    // other failures declare more than arrived, declare less than the header itself, or return
    // nothing.
    const Case kCases[] = {
        {"two GUIDs", 8 + 32, 2, 40, true},
        {"empty list", 8, 0, 8, true},
        {"count beyond size", 8 + 16, 2, 40, false},
        {"size beyond the bytes returned", 8 + 32, 2, 24, false},
        {"size smaller than the header", 4, 0, 8, false},
        {"nothing returned", 8, 0, 0, false},
    };
    for (const Case& c : kCases) {
        // The buffer is built at least 8 bytes long so the header copy fits. It is then cut to the
        // returned length, which for "nothing returned" removes the header too.
        std::vector<uint8_t> bytes(std::max<size_t>(c.bytesReturned, 8), 0x11);
        KSMULTIPLE_ITEM header{c.size, c.count};
        std::memcpy(bytes.data(), &header, sizeof(header));
        bytes.resize(c.bytesReturned);
        auto list = host::ParseMultipleItem<GUID>(bytes);
        EXPECT_EQ(list.ok(), c.ok) << c.what;
        if (list.ok()) {
            EXPECT_EQ(list.value.size(), c.count) << c.what;
        }
    }
}

TEST(KsReplies, DataRangesFollowEachOtherOnEightByteBoundaries) {
    // A plain range with four bytes of its own (68 bytes, padded to 72), then an
    // audio range, then a range that says it has attributes.
    KSDATARANGE plain{};
    plain.FormatSize = sizeof(KSDATARANGE) + 4;
    plain.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
    KSDATARANGE_AUDIO audio{};
    audio.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    audio.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    audio.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    audio.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    audio.MaximumChannels = 2;
    audio.MinimumBitsPerSample = 16;
    audio.MaximumBitsPerSample = 24;
    audio.MinimumSampleFrequency = 44100;
    audio.MaximumSampleFrequency = 48000;
    KSDATARANGE withAttributes{};
    withAttributes.FormatSize = sizeof(KSDATARANGE);
    withAttributes.Flags = KSDATARANGE_ATTRIBUTES;
    KSMULTIPLE_ITEM attributes{sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE), 1};

    // Offsets: the plain range sits at 8 and takes 68 bytes, padded to 72, so the audio range
    // starts at 80. The audio range is 88 bytes, already a multiple of 8, so the attributed range
    // starts at 168. Its attribute list follows at 232 (168 + 64).
    constexpr size_t kPlainAt = sizeof(KSMULTIPLE_ITEM);
    constexpr size_t kAudioAt = kPlainAt + 72;
    constexpr size_t kAttributedAt = kAudioAt + sizeof(KSDATARANGE_AUDIO);
    constexpr size_t kAttributesAt = kAttributedAt + sizeof(KSDATARANGE);
    // The 0xEE filler stays in the padding gaps, so the parser must step over padding rather than
    // read it as data. The outer header counts the whole buffer and three ranges.
    std::vector<uint8_t> bytes(kAttributesAt + attributes.Size, 0xEE);
    KSMULTIPLE_ITEM header{ULONG(bytes.size()), 3};
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + kPlainAt, &plain, sizeof(plain));
    std::memcpy(bytes.data() + kAudioAt, &audio, sizeof(audio));
    std::memcpy(bytes.data() + kAttributedAt, &withAttributes, sizeof(withAttributes));
    std::memcpy(bytes.data() + kAttributesAt, &attributes, sizeof(attributes));

    auto ranges = host::ParseDataRanges(bytes);
    ASSERT_TRUE(ranges.ok());
    ASSERT_EQ(ranges.value.size(), 3u);
    // A range's bytes are its FormatSize (68) without the padding. The attribute list is kept
    // whole, header included.
    EXPECT_EQ(ranges.value[0].bytes.size(), plain.FormatSize);
    EXPECT_EQ(ranges.value[0].Audio(), nullptr);
    ASSERT_NE(ranges.value[1].Audio(), nullptr) << "the audio range starts on the next quad";
    EXPECT_EQ(host::Describe(ranges.value[1]), "PCM 2 ch, 16-24 bit, 44100-48000 Hz");
    EXPECT_EQ(ranges.value[2].attributes.size(), attributes.Size);

    // The last range claims more bytes than the list holds.
    KSDATARANGE overlong = withAttributes;
    // The flag is cleared so the failure comes only from FormatSize 4096 running past the end of
    // the list.
    overlong.Flags = 0;
    overlong.FormatSize = 4096;
    std::memcpy(bytes.data() + kAttributedAt, &overlong, sizeof(overlong));
    EXPECT_EQ(host::ParseDataRanges(bytes).status, STATUS_INVALID_BUFFER_SIZE);
}

// A proposed format is read as far as it holds: its wave record must fit the format's
// own size and the bytes, and say PCM with sizes that agree.
TEST(KsReplies, WaveFormatIsReadOnlyWhenItsSizesAgree) {
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    // The wave record starts right after the 64-byte KSDATAFORMAT. `wave16` writes 16-bit fields
    // at WAVEFORMATEX offsets: 12 is nBlockAlign, 16 is cbSize, 18 is the valid-bits field. Offset
    // 24 is SubFormat.
    constexpr size_t kWave = sizeof(KSDATAFORMAT);
    auto wave16 = [](std::vector<uint8_t>& b, size_t at, uint16_t v) {
        std::memcpy(b.data() + kWave + at, &v, sizeof(v));
    };
    struct Case {
        const char* what;
        bool extensible;
        Edit edit;
        std::optional<host::KsWaveFormat> read;
    };
    const host::KsWaveFormat quad{4, 48000, 16, 16, 0x33};
    // The edits target one check each: a short buffer, FormatSize past the bytes, cbSize past
    // FormatSize, and cbSize 0 on an extensible format. The rest are a block align of 6 where 4
    // channels of 16 bits need 8, 24 valid bits in a 16-bit container, a float subformat, and a
    // non-audio major format. Each should read as nullopt.
    const Case kCases[] = {
        {"extensible", true, nullptr, quad},
        {"plain PCM", false, nullptr, host::KsWaveFormat{4, 48000, 16, 16, 0}},
        {"cut short", true, [](auto& b) { b.resize(b.size() - 1); }, std::nullopt},
        {"FormatSize beyond the bytes", true,
         [](auto& b) {
             ULONG size = ULONG(b.size() + 8);
             std::memcpy(b.data(), &size, sizeof(size));
         },
         std::nullopt},
        {"cbSize beyond FormatSize", true, [&](auto& b) { wave16(b, 16, 200); }, std::nullopt},
        {"extensible without its fields", true, [&](auto& b) { wave16(b, 16, 0); }, std::nullopt},
        {"block align of another layout", true, [&](auto& b) { wave16(b, 12, 6); }, std::nullopt},
        {"more valid bits than the container", true, [&](auto& b) { wave16(b, 18, 24); },
         std::nullopt},
        {"float samples", true,
         [](auto& b) {
             std::memcpy(b.data() + kWave + 24, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, sizeof(GUID));
         },
         std::nullopt},
        {"not audio", true,
         [](auto& b) {
             std::memcpy(b.data() + offsetof(KSDATAFORMAT, MajorFormat), &KSDATAFORMAT_TYPE_STREAM,
                         sizeof(GUID));
         },
         std::nullopt},
    };
    // Each case starts from freshly built bytes, so one edit never leaks into the next case.
    for (const Case& c : kCases) {
        std::vector<uint8_t> bytes = c.extensible
                                         ? host::WaveFormatExtensible(4, 48000, 16, 16, 0x33)
                                         : host::WaveFormatPcm(4, 48000, 16);
        if (c.edit) {
            c.edit(bytes);
        }
        EXPECT_EQ(host::ReadWaveFormat(bytes), c.read) << c.what;
    }
}

// DescriptionSize announces the whole block: the description, the members header and two stepping
// ranges. The scripted driver answers a smaller buffer with the description alone, so the client
// must read it first and then ask again for the announced size.
TEST_F(KsClientRequests, BasicSupportReadsTheWholeDescriptionItAnnounces) {
    struct {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG ranges[2];
    } full{};
    full.description.AccessFlags =
        KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
    full.description.DescriptionSize = sizeof(full);
    full.description.PropTypeSet.Set = KSPROPTYPESETID_General;
    full.description.PropTypeSet.Id = VT_I4;
    full.description.MembersListCount = 1;
    full.members = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 2,
                    KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    // Channel 0 steps by 32768, half a dB, across -96..0 dB. Channel 1 steps by 1 dB across
    // -48..+6 dB.
    full.ranges[0] = {65536 / 2, 0, {{-96 * 65536, 0}}};
    full.ranges[1] = {65536, 0, {{-48 * 65536, 6 * 65536}}};
    object->answer = [&](const Call& call) {
        auto property = call.InputAs<KSP_NODE>();
        EXPECT_EQ(property.Property.Flags,
                  ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY));
        if (call.outputLength < sizeof(full)) {
            return Reply(call, full.description);
        }
        return Reply(call, full);
    };
    auto ranges = filter.VolumeRanges(1);
    ASSERT_TRUE(ranges.ok()) << host::StatusToString(ranges.status);
    EXPECT_EQ(ranges.value.membersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
    EXPECT_EQ(ranges.value.flags, ULONG(KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL));
    ASSERT_EQ(ranges.value.ranges.size(), 2u);
    EXPECT_EQ(ranges.value.ranges[1].Bounds.SignedMinimum, -48 * 65536);
    EXPECT_EQ(ranges.value.ranges[1].Bounds.SignedMaximum, 6 * 65536);
    EXPECT_EQ(ranges.value.ranges[1].SteppingDelta, 65536u);

    // A driver that answers only the access flags has no ranges to read.
    object->answer = [&](const Call& call) { return Reply(call, full.description.AccessFlags); };
    EXPECT_TRUE(
        filter.BasicSupport(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KsTarget::Node(1))
            .ok());
    EXPECT_EQ(filter.VolumeRanges(1).status, STATUS_INVALID_BUFFER_SIZE);
}

// The driver side of one enabled event: the record it keeps and signals.
struct EnabledEvent {
    // Points at the KSEVENTDATA the client passed as enable's output. The driver side signals
    // through it, and a later disable must name the same address.
    KSEVENTDATA* data = nullptr;
    // Counts the disable requests the driver received.
    int disables = 0;
};

// Enable records the client's record. Disable checks that its input is that same record. Any other
// code is refused.
KsIoStatus AnswerEvents(const Call& call, EnabledEvent* event) {
    if (call.code == IOCTL_KS_ENABLE_EVENT) {
        EXPECT_EQ(call.outputLength, sizeof(KSEVENTDATA));
        event->data = static_cast<KSEVENTDATA*>(call.output);
        return {STATUS_SUCCESS, 0};
    }
    if (call.code == IOCTL_KS_DISABLE_EVENT) {
        EXPECT_EQ(call.inputPointer, event->data) << "disable names the record enable gave";
        ++event->disables;
        return {STATUS_SUCCESS, 0};
    }
    return {STATUS_INVALID_DEVICE_REQUEST, 0};
}

TEST_F(KsClientRequests, NodeEventSignalsAKernelEventAndIsDisabledWithTheSameRecord) {
    EnabledEvent driver;
    object->answer = [&](const Call& call) { return AnswerEvents(call, &driver); };
    auto enabled = filter.EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                      KsTarget::Node(4));
    ASSERT_TRUE(enabled.ok()) << host::StatusToString(enabled.status);
    // The first recorded call is the enable. Its input must be a KSE_NODE for node 4 with ENABLE
    // and TOPOLOGY set.
    auto request = object->calls[0].InputAs<KSE_NODE>();
    EXPECT_TRUE(IsEqualGUID(request.Event.Set, KSEVENTSETID_AudioControlChange));
    EXPECT_EQ(request.Event.Flags, ULONG(KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY));
    EXPECT_EQ(request.NodeId, 4u);
    ASSERT_NE(driver.data, nullptr);
    ASSERT_EQ(driver.data->NotificationType, ULONG(KSEVENTF_EVENT_OBJECT));
    ASSERT_NE(driver.data->EventObject.Event, nullptr);

    host::KsEvent& event = *enabled.value;
    EXPECT_FALSE(event.Signalled());
    // Signals the kernel event as a driver would, through the pointer the client put in its own
    // record.
    KeSetEvent(static_cast<PKEVENT>(driver.data->EventObject.Event), IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(event.Wait(host::Milliseconds(10)));
    // The signal is consumed by the wait, so the event reads clear again right after.
    EXPECT_FALSE(event.Signalled()) << "a wait consumes the signal";

    // With no signal, the 50 ms wait advances the host's virtual clock by at least 50 ms rather
    // than blocking.
    int64_t before = host::Clock::Now();
    EXPECT_FALSE(event.Wait(host::Milliseconds(50)));
    EXPECT_GE(host::Clock::Now() - before, host::Milliseconds(50)) << "virtual time ran on";

    // Destroying the event object sends exactly one disable.
    enabled.value.reset();
    EXPECT_EQ(driver.disables, 1) << "destroying an enabled event disables it";
}

TEST_F(KsClientRequests, AnEventTheDriverRefusedIsNeverDisabled) {
    // When enable is refused, the client returns no event object. Only the enable call is
    // recorded, so no disable is sent for an event the driver never accepted.
    object->answer = [](const Call&) { return KsIoStatus{STATUS_NOT_FOUND, 0}; };
    auto enabled = filter.EnableEvent(KSEVENTSETID_PinCapsChange, KSEVENT_PINCAPS_JACKINFOCHANGE,
                                      KsTarget::Pin(1));
    EXPECT_EQ(enabled.status, STATUS_NOT_FOUND);
    EXPECT_EQ(enabled.value, nullptr);
    EXPECT_EQ(object->calls.size(), 1u);
}

} // namespace
