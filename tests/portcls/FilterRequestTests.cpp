// KS requests on the filters PortCls opens: the pin and topology properties it
// answers from the filter description, the properties it routes through the
// miniport's automation tables, and the events enabled through its event items.
#include "PortClsFixture.h"

#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostVerifier.h"

#include <algorithm>

namespace pctest {
namespace {

using host::PortCls;

// Registry path prefix under which a pin category's key holds the pin's Name value.
constexpr char kMediaCategories[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";

// Reads little-endian UTF-16 code units from offset until a zero unit or the end of the buffer. An
// odd trailing byte is ignored, and any unit of 0x80 or above becomes '?'. For example, bytes
// 'T',0,'e',0,0,0 give "Te".
std::string Utf8(const std::vector<uint8_t>& bytes, size_t offset) {
    std::u16string text;
    for (size_t i = offset; i + 1 < bytes.size(); i += 2) {
        char16_t c = char16_t(bytes[i] | (bytes[i + 1] << 8));
        if (!c) {
            break;
        }
        text.push_back(c);
    }
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? char(c) : '?');
    }
    return out;
}

TEST_F(PortClsTest, PinFactoriesAreDescribedFromTheFilterDescription) {
    struct Case {
        const char* filter;
        ULONG pin;
        KSPIN_DATAFLOW dataFlow;
        KSPIN_COMMUNICATION communication;
        const GUID* category;
    } cases[] = {
        {"TestTopo", kTopoPinLineIn, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
         &KSCATEGORY_AUDIO},
        {"TestTopo", kTopoPinSpeaker, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
         &KSNODETYPE_SPEAKER},
        {"TestWave", kWavePinRender, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
         &KSCATEGORY_AUDIO},
        {"TestWave", kWavePinBridge, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
         &KSNODETYPE_SPEAKER},
    };
    // Each row checks one pin's data flow, communication and category, read back from the filter
    // description.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " pin " + std::to_string(c.pin));
        HANDLE filter = OpenFilter(c.filter);
        KsAnswer count =
            Get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
                sizeof(ULONG));
        EXPECT_EQ(STATUS_SUCCESS, count.status);
        // Both filters describe two pin factories each.
        EXPECT_EQ(2u, As<ULONG>(count.value));

        KsAnswer flow = Get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, c.pin),
                            sizeof(ULONG));
        EXPECT_EQ(STATUS_SUCCESS, flow.status);
        EXPECT_EQ(ULONG(c.dataFlow), As<ULONG>(flow.value));

        KsAnswer communication =
            Get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_COMMUNICATION, c.pin),
                sizeof(ULONG));
        EXPECT_EQ(ULONG(c.communication), As<ULONG>(communication.value));

        KsAnswer category =
            Get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY, c.pin), sizeof(GUID));
        EXPECT_EQ(STATUS_SUCCESS, category.status);
        EXPECT_TRUE(IsEqualGUID(*c.category, As<GUID>(category.value)));
        user->Close(filter);
    }
}

// kTopoPinCount is one past the last pin id, so it is outside the description.
TEST_F(PortClsTest, PinRequestsOutsideTheDescriptionAreRefused) {
    HANDLE filter = OpenFilter("TestTopo");
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              Get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, kTopoPinCount),
                  sizeof(ULONG))
                  .status);
    // A pin property sent as a bare KSPROPERTY lacks the pin id, so the request is too short.
    EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE,
              Get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, KSPROPERTY_TYPE_GET),
                  sizeof(ULONG))
                  .status)
        << "a pin property without its pin id";
    ULONG flow = KSPIN_DATAFLOW_OUT;
    // Pin data flow can only be read, so a set on it is refused as a request the device doesn't
    // accept.
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST,
              Set(filter,
                  PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW, 0, KSPROPERTY_TYPE_SET),
                  flow)
                  .status)
        << "setting a read-only pin property";
}

TEST_F(PortClsTest, DataRangesAnswerASizeQueryThenTheWholeList) {
    HANDLE filter = OpenFilter("TestTopo");
    KSP_PIN request = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, kTopoPinLineIn);
    // The answer is a KSMULTIPLE_ITEM header followed by the line-in pin's single KSDATARANGE.
    const ULONG size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE);

    // A zero-length buffer is a size query: it returns STATUS_BUFFER_OVERFLOW, with information
    // giving the size needed.
    KsAnswer query = Get(filter, request, 0);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, query.status);
    EXPECT_EQ(size, query.information);

    // A buffer one byte short is STATUS_BUFFER_TOO_SMALL rather than a size query.
    KsAnswer tooSmall = Get(filter, request, size - 1);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, tooSmall.status);

    KsAnswer full = Get(filter, request, size);
    ASSERT_EQ(STATUS_SUCCESS, full.status);
    EXPECT_EQ(size, full.information);
    KSMULTIPLE_ITEM header = As<KSMULTIPLE_ITEM>(full.value);
    EXPECT_EQ(size, header.Size);
    EXPECT_EQ(1u, header.Count);
    KSDATARANGE range = As<KSDATARANGE>(full.value, sizeof(KSMULTIPLE_ITEM));
    EXPECT_EQ(ULONG(sizeof(KSDATARANGE)), range.FormatSize);
    EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_ANALOG, range.SubFormat));
}

// The render pin describes no interfaces, so the answer holds just the standard streaming
// interface. 64 bytes leaves room for the 8-byte header and one 16-byte KSIDENTIFIER.
TEST_F(PortClsTest, PinsWithoutInterfacesOfferStandardStreaming) {
    HANDLE filter = OpenFilter("TestWave");
    KsAnswer answer =
        Get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_INTERFACES, kWavePinRender), 64);
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(1u, As<KSMULTIPLE_ITEM>(answer.value).Count);
    KSIDENTIFIER standard = As<KSIDENTIFIER>(answer.value, sizeof(KSMULTIPLE_ITEM));
    EXPECT_TRUE(IsEqualGUID(KSINTERFACESETID_Standard, standard.Set));
    EXPECT_EQ(ULONG(KSINTERFACE_STANDARD_STREAMING), standard.Id);
}

TEST_F(PortClsTest, PinNameComesFromMediaCategoriesAndIsNotFoundWithoutOne) {
    // A Name value is registered under this category key. Only the speaker pin's lookup is
    // expected to find it.
    ASSERT_TRUE(host::Registry::SetString(std::string(kMediaCategories) +
                                              "{0B6E5B73-3C61-4C1B-9E8A-4C0A6F3B9D21}",
                                          "Name", "Test Speaker"));
    HANDLE filter = OpenFilter("TestTopo");
    KSP_PIN named = PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, kTopoPinSpeaker);

    // The size query reports the name's UTF-16 size including its terminator: 13 code units, or 26
    // bytes.
    KsAnswer query = Get(filter, named, 0);
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, query.status);
    EXPECT_EQ(sizeof(u"Test Speaker"), query.information);
    KsAnswer name = Get(filter, named, ULONG(query.information));
    ASSERT_EQ(STATUS_SUCCESS, name.status);
    EXPECT_EQ("Test Speaker", Utf8(name.value, 0));

    // The line-in pin's category has no Name value, so the answer is STATUS_NOT_FOUND.
    EXPECT_EQ(
        STATUS_NOT_FOUND,
        Get(filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, kTopoPinLineIn), 64).status)
        << "a pin whose category has no name";
}

TEST_F(PortClsTest, TopologyListsCategoriesNodesAndConnections) {
    HANDLE filter = OpenFilter("TestTopo");
    KsAnswer categories = Get(
        filter, Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CATEGORIES, KSPROPERTY_TYPE_GET),
        256);
    ASSERT_EQ(STATUS_SUCCESS, categories.status);
    ASSERT_EQ(2u, As<KSMULTIPLE_ITEM>(categories.value).Count);
    // A KSMULTIPLE_ITEM header takes 8 bytes and each GUID 16, so the first category sits at
    // offset 8 and the second at 24.
    EXPECT_TRUE(IsEqualGUID(KSCATEGORY_AUDIO, As<GUID>(categories.value, 8)));
    EXPECT_TRUE(IsEqualGUID(KSCATEGORY_TOPOLOGY, As<GUID>(categories.value, 24)));

    KsAnswer nodes =
        Get(filter, Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET),
            256);
    ASSERT_EQ(STATUS_SUCCESS, nodes.status);
    ASSERT_EQ(ULONG(kTopoNodeCount), As<KSMULTIPLE_ITEM>(nodes.value).Count);
    // Node types are indexed by node id: offset 8 + 16 × id.
    EXPECT_TRUE(IsEqualGUID(KSNODETYPE_VOLUME, As<GUID>(nodes.value, 8 + 16 * kNodeVolume)));
    EXPECT_TRUE(IsEqualGUID(KSNODETYPE_MUTE, As<GUID>(nodes.value, 8 + 16 * kNodeMute)));

    KsAnswer connections = Get(
        filter,
        Property(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_CONNECTIONS, KSPROPERTY_TYPE_GET), 256);
    ASSERT_EQ(STATUS_SUCCESS, connections.status);
    ASSERT_EQ(3u, As<KSMULTIPLE_ITEM>(connections.value).Count);
    // The expected chain is line-in pin to volume node to mute node to speaker pin. KSFILTER_NODE
    // marks the filter's own pins.
    KSTOPOLOGY_CONNECTION expected[] = {
        {KSFILTER_NODE, kTopoPinLineIn, kNodeVolume, 1},
        {kNodeVolume, 0, kNodeMute, 1},
        {kNodeMute, 0, KSFILTER_NODE, kTopoPinSpeaker},
    };
    for (size_t i = 0; i < 3; ++i) {
        // Each KSTOPOLOGY_CONNECTION is four ULONGs, 16 bytes, after the 8-byte header.
        KSTOPOLOGY_CONNECTION got = As<KSTOPOLOGY_CONNECTION>(connections.value, 8 + 16 * i);
        EXPECT_EQ(0, std::memcmp(&expected[i], &got, sizeof(got))) << "connection " << i;
    }
}

TEST_F(PortClsTest, PhysicalConnectionNamesTheFilterAtTheOtherEnd) {
    struct Case {
        const char* filter;
        ULONG pin;
        const char* otherFilter;
        ULONG otherPin;
    } cases[] = {
        {"TestWave", kWavePinBridge, "TestTopo", kTopoPinLineIn},
        {"TestTopo", kTopoPinLineIn, "TestWave", kWavePinBridge},
    };
    // The bridge connection is reported from both ends. Each end names the other filter by its
    // KSCATEGORY_AUDIO symbolic link.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        HANDLE filter = OpenFilter(c.filter);
        // 1024 bytes leave room for the symbolic link name after the fixed fields.
        KsAnswer answer = Get(
            filter, PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, c.pin), 1024);
        ASSERT_EQ(STATUS_SUCCESS, answer.status);
        EXPECT_EQ(c.otherPin, As<KSPIN_PHYSICALCONNECTION>(answer.value).Pin);
        EXPECT_EQ(Link(c.otherFilter, KSCATEGORY_AUDIO),
                  Utf8(answer.value, FIELD_OFFSET(KSPIN_PHYSICALCONNECTION, SymbolicLinkName)));
        user->Close(filter);
    }
    HANDLE topology = OpenFilter("TestTopo");
    // The speaker pin has no physical connection, so the answer is STATUS_NOT_FOUND.
    EXPECT_EQ(STATUS_NOT_FOUND,
              Get(topology,
                  PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION, kTopoPinSpeaker),
                  1024)
                  .status);
}

TEST_F(PortClsTest, NodePropertyReachesTheNodesHandlerWithTheChannelAsInstance) {
    HANDLE filter = OpenFilter("TestTopo");
    // KS volume levels are in 1/65536 dB steps, so this value is -5 dB.
    LONG level = -5 * 65536;
    KsAnswer set = Set(
        filter, ChannelProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, kNodeVolume, 1, KSPROPERTY_TYPE_SET),
        level);
    ASSERT_EQ(STATUS_SUCCESS, set.status);
    // Only channel 1's slot changes. Channel 0 keeps its initial 0.
    EXPECT_EQ(level, TheLog().volume[1]);
    EXPECT_EQ(0, TheLog().volume[0]);

    KsAnswer get = Get(
        filter, ChannelProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, kNodeVolume, 1, KSPROPERTY_TYPE_GET),
        sizeof(LONG));
    ASSERT_EQ(STATUS_SUCCESS, get.status);
    EXPECT_EQ(sizeof(LONG), get.information);
    EXPECT_EQ(level, As<LONG>(get.value));

    // The handler saw both the set and the get. Index 1 is the get.
    ASSERT_EQ(2u, TheLog().properties.size());
    const PropertyCall& call = TheLog().properties[1];
    EXPECT_EQ(PortCls::FindSubdevice(fdo, "TestTopo")->miniport, call.majorTarget);
    EXPECT_EQ(ULONG(kNodeVolume), call.node);
    // The request carried KSPROPERTY_TYPE_TOPOLOGY, but the handler's verb must be the plain get.
    EXPECT_EQ(ULONG(KSPROPERTY_TYPE_GET), call.verb) << "the topology flag reached the handler";
    // The handler's instance is what follows the node header: the LONG channel and the ULONG after
    // it.
    EXPECT_EQ(ULONG(sizeof(LONG) + sizeof(ULONG)), call.instanceSize);
    EXPECT_EQ(1, call.channel);
    EXPECT_EQ(ULONG(sizeof(LONG)), call.valueSize);
}

// Each row: a request on the topology filter, the status PortCls gives it and
// whether the miniport's handler sees it.
TEST_F(PortClsTest, PropertyItemFlagsDecideWhatReachesTheHandler) {
    struct Case {
        const char* what;
        ULONG id;
        ULONG node;
        ULONG verb;
        NTSTATUS status;
        // A "basic support without the flag" row still succeeds, but PortCls answers it itself, as
        // the next test shows. A wrong node type or an unknown node is not found.
        bool handlerCalled;
    } cases[] = {
        {"mute get", KSPROPERTY_AUDIO_MUTE, kNodeMute, KSPROPERTY_TYPE_GET, STATUS_SUCCESS, true},
        {"mute set without the set flag", KSPROPERTY_AUDIO_MUTE, kNodeMute, KSPROPERTY_TYPE_SET,
         STATUS_INVALID_DEVICE_REQUEST, false},
        {"mute basic support with the flag", KSPROPERTY_AUDIO_MUTE, kNodeMute,
         KSPROPERTY_TYPE_BASICSUPPORT, STATUS_SUCCESS, true},
        {"volume basic support without the flag", KSPROPERTY_AUDIO_VOLUMELEVEL, kNodeVolume,
         KSPROPERTY_TYPE_BASICSUPPORT, STATUS_SUCCESS, false},
        {"mute on the volume node", KSPROPERTY_AUDIO_MUTE, kNodeVolume, KSPROPERTY_TYPE_GET,
         STATUS_NOT_FOUND, false},
        {"a node the filter does not have", KSPROPERTY_AUDIO_VOLUMELEVEL, kTopoNodeCount,
         KSPROPERTY_TYPE_GET, STATUS_NOT_FOUND, false},
    };
    HANDLE filter = OpenFilter("TestTopo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TheLog().properties.clear();
        // Room for a basic-support description; a set sends 1.
        ULONG value[sizeof(KSPROPERTY_DESCRIPTION) / sizeof(ULONG)] = {1};
        // Channel 0 is used on every row, and every request is topology-flagged.
        KSNODEPROPERTY_AUDIO_CHANNEL request = ChannelProperty(c.id, c.node, 0, c.verb);
        KsAnswer answer =
            Send(filter, IOCTL_KS_PROPERTY, &request, sizeof(request), sizeof(value), value);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.handlerCalled, !TheLog().properties.empty());
    }
}

// With no basic-support handler, the description grants get, set and basic support, and lists no
// members.
TEST_F(PortClsTest, DefaultBasicSupportDescribesTheItemsAccess) {
    HANDLE filter = OpenFilter("TestTopo");
    KsAnswer answer = Get(
        filter,
        ChannelProperty(KSPROPERTY_AUDIO_VOLUMELEVEL, kNodeVolume, 0, KSPROPERTY_TYPE_BASICSUPPORT),
        sizeof(KSPROPERTY_DESCRIPTION));
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(sizeof(KSPROPERTY_DESCRIPTION), answer.information);
    KSPROPERTY_DESCRIPTION description = As<KSPROPERTY_DESCRIPTION>(answer.value);
    EXPECT_EQ(ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET),
              description.AccessFlags);
    EXPECT_EQ(ULONG(sizeof(KSPROPERTY_DESCRIPTION)), description.DescriptionSize);
    EXPECT_EQ(0u, description.MembersListCount);
}

TEST_F(PortClsTest, FilterPropertyGoesThroughTheFilterTableWithNoNode) {
    HANDLE filter = OpenFilter("TestTopo");
    // KSPROPSETID_TestPrivate item 1 goes to the filter's own property table.
    KsAnswer answer =
        Get(filter, Property(KSPROPSETID_TestPrivate, 1, KSPROPERTY_TYPE_GET), sizeof(ULONG));
    ASSERT_EQ(STATUS_SUCCESS, answer.status);
    EXPECT_EQ(kFilterVersionValue, As<ULONG>(answer.value));
    ASSERT_EQ(1u, TheLog().properties.size());
    // A filter property reaches the handler with node ULONG(-1) and no instance bytes.
    EXPECT_EQ(ULONG(-1), TheLog().properties[0].node);
    EXPECT_EQ(0u, TheLog().properties[0].instanceSize);

    // Item 2 isn't in the filter table. The audio node property, sent without a node, doesn't
    // match the filter table either.
    EXPECT_EQ(STATUS_NOT_FOUND,
              Get(filter, Property(KSPROPSETID_TestPrivate, 2, KSPROPERTY_TYPE_GET), sizeof(ULONG))
                  .status);
    EXPECT_EQ(STATUS_NOT_FOUND,
              Get(filter,
                  Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET),
                  sizeof(ULONG))
                  .status)
        << "a node property sent to the filter";
}

// A GET handler's value buffer holds a fill, not the caller's bytes, and a reply
// that reports bytes the handler never wrote is a verifier report. A handler that
// writes the fill's own bytes, or stops short of the buffer and says so, is not.
TEST_F(PortClsTest, PropertyRepliesReportingUnwrittenBytesAreVerifierReports) {
    HANDLE filter = OpenFilter("TestTopo");
    // The byte PortCls places at each offset of a GET value buffer before calling the handler.
    std::vector<uint8_t> fill(64);
    for (size_t i = 0; i < fill.size(); ++i) {
        fill[i] = PortCls::PropertyValueFill(i);
    }
    // Bytes 4 to 7 equal the fill at those offsets, so a byte-by-byte comparison with the fill
    // alone can't tell they were written.
    std::vector<uint8_t> endsInFill = {1, 2, 3, 4, fill[4], fill[5], fill[6], fill[7]};
    const struct {
        const char* what;
        std::vector<uint8_t> written;
        ULONG reported;
        size_t reports;
    } cases[] = {
        {"4 bytes written, the whole buffer reported", {1, 2, 3, 4}, 64, 1},
        {"4 bytes written, more than the buffer reported", {1, 2, 3, 4}, 128, 1},
        {"nothing written, 4 bytes reported", {}, 4, 1},
        {"4 bytes written and reported", {1, 2, 3, 4}, 4, 0},
        {"the fill's own bytes written and reported", fill, 64, 0},
        {"8 bytes ending in the fill's bytes, written and reported", endsInFill, 8, 0},
    };
    for (const auto& c : cases) {
        // The test handler for item 3 writes reply and reports replyReported bytes as its result.
        TheLog().reply = c.written;
        TheLog().replyReported = c.reported;
        host::VerifierCapture capture;
        KsAnswer answer =
            Get(filter, Property(KSPROPSETID_TestPrivate, 3, KSPROPERTY_TYPE_GET), 64);
        // Every case succeeds; the verifier report is the only difference.
        EXPECT_EQ(STATUS_SUCCESS, answer.status) << c.what;
        EXPECT_EQ(c.reports, capture.Count(host::check::kPropertyReply))
            << c.what << ": " << capture.Describe();
        // Only the prefix the handler wrote and the reply reports is compared with the caller's
        // buffer.
        size_t kept = std::min<size_t>(c.written.size(), answer.information);
        EXPECT_TRUE(std::equal(c.written.begin(), c.written.begin() + kept, answer.value.begin()))
            << c.what << ": the caller gets what the handler wrote";
    }
}

TEST_F(PortClsTest, UnknownSubdeviceNameIsNotFound) {
    std::string link = Link("TestTopo", KSCATEGORY_AUDIO);
    // The link is taken to end in a backslash and the reference string. The size check keeps the
    // cut inside the string; sizeof counts the terminator, hence the - 1.
    ASSERT_GT(link.size(), sizeof("\\TestTopo"));
    std::string other = link.substr(0, link.size() - (sizeof("\\TestTopo") - 1)) + "\\Nothing";
    // Swapping in an unknown reference string makes the open fail with
    // STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, user->Open(other).status);
}

TEST_F(PortClsTest, RequestsOnAFilterWhoseSubdeviceWentAwayAreRefused) {
    HANDLE filter = OpenFilter("TestWave");
    std::optional<host::PortClsSubdevice> wave = PortCls::FindSubdevice(fdo, "TestWave");
    ASSERT_TRUE(wave);
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              wave->port->QueryInterface(IID_IUnregisterSubdevice, (PVOID*)&unregister));
    // The wave port is unregistered while its filter handle is still open.
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterSubdevice(fdo, wave->port));
    unregister->Release();
    // Requests on the open handle now fail with STATUS_DEVICE_REMOVED, but closing the handle
    // still succeeds.
    EXPECT_EQ(STATUS_DEVICE_REMOVED,
              Get(filter, Property(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
                  sizeof(ULONG))
                  .status);
    EXPECT_EQ(STATUS_SUCCESS, user->Close(filter));
}

// ---------------------------------------------------------------- events

class PortClsEventTest : public PortClsTest {
protected:
    // The event is requested as an event object, so PortCls signals signal. data stays in the
    // fixture because Disable passes the same KSEVENTDATA to name the enabled event.
    void SetUp() override {
        PortClsTest::SetUp();
        KeInitializeEvent(&signal, NotificationEvent, FALSE);
        data.NotificationType = KSEVENTF_EVENT_OBJECT;
        data.EventObject.Event = &signal;
        filter = OpenFilter("TestTopo");
    }

    NTSTATUS Enable(ULONG node) {
        KSE_NODE request = {};
        request.Event.Set = KSEVENTSETID_AudioControlChange;
        request.Event.Id = KSEVENT_CONTROL_CHANGE;
        // The topology flag makes PortCls read NodeId from the KSE_NODE request.
        request.Event.Flags = KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY;
        request.NodeId = node;
        return user
            ->DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, &request, sizeof(request), &data,
                              sizeof(data))
            .status;
    }

    NTSTATUS Disable() {
        return user
            ->DeviceIoControl(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof(data), nullptr, 0)
            .status;
    }

    // What the miniport does when the device reports a change on a node.
    void ControlChangedOn(ULONG node) {
        PPORTEVENTS events = TopologyPortEvents();
        ASSERT_NE(nullptr, events);
        // The arguments say: not a pin event (pin ULONG(-1)), a node event on node. The const_cast
        // is there because the call takes a non-const GUID pointer.
        events->GenerateEventList(const_cast<GUID*>(&KSEVENTSETID_AudioControlChange),
                                  KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, node);
        // Releases the reference that TopologyPortEvents took through QueryInterface.
        events->Release();
    }

    // A notification event stays signalled once set, so a later check still sees an earlier
    // firing.
    bool Signalled() { return KeReadStateEvent(&signal) != 0; }

    KEVENT signal;
    KSEVENTDATA data = {};
    HANDLE filter = nullptr;
};

TEST_F(PortClsEventTest, EnabledEventFiresForItsNodeOnly) {
    ASSERT_EQ(STATUS_SUCCESS, Enable(kNodeVolume));
    ASSERT_EQ(1u, TheLog().events.size());
    // Enabling reaches the miniport's event handler as an add on the requested node, with an entry
    // for that enabled event.
    EXPECT_EQ(ULONG(PCEVENT_VERB_ADD), TheLog().events[0].verb);
    EXPECT_EQ(ULONG(kNodeVolume), TheLog().events[0].node);
    EXPECT_NE(nullptr, TheLog().events[0].entry);

    // The other node is raised first, because the notification event would stay signalled once
    // set.
    ControlChangedOn(kNodeMute);
    EXPECT_FALSE(Signalled()) << "an event of another node fired";
    ControlChangedOn(kNodeVolume);
    EXPECT_TRUE(Signalled());
}

TEST_F(PortClsEventTest, DisabledEventNoLongerFiresAndTheHandlerHearsOfIt) {
    ASSERT_EQ(STATUS_SUCCESS, Enable(kNodeVolume));
    ASSERT_EQ(STATUS_SUCCESS, Disable());
    ASSERT_EQ(2u, TheLog().events.size());
    EXPECT_EQ(ULONG(PCEVENT_VERB_REMOVE), TheLog().events[1].verb);
    // The remove names the same entry the add created.
    EXPECT_EQ(TheLog().events[0].entry, TheLog().events[1].entry);
    ControlChangedOn(kNodeVolume);
    EXPECT_FALSE(Signalled());
    // The event is already gone, so a second disable fails.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Disable()) << "disabling an event twice";
}

TEST_F(PortClsEventTest, EventRequestsWithoutAMatchingItemAreRefused) {
    // Only the volume node has an event item, so mute and an unknown node are refused before any
    // handler call.
    EXPECT_EQ(STATUS_NOT_FOUND, Enable(kNodeMute)) << "the mute node has no event item";
    EXPECT_EQ(STATUS_NOT_FOUND, Enable(kTopoNodeCount));
    EXPECT_TRUE(TheLog().events.empty());
}

TEST_F(PortClsEventTest, ClosingTheFilterDisablesItsEvents) {
    ASSERT_EQ(STATUS_SUCCESS, Enable(kNodeVolume));
    // Closing the filter sends a remove to the handler for each enabled event.
    ASSERT_EQ(STATUS_SUCCESS, user->Close(filter));
    ASSERT_EQ(2u, TheLog().events.size());
    EXPECT_EQ(ULONG(PCEVENT_VERB_REMOVE), TheLog().events[1].verb);
    ControlChangedOn(kNodeVolume);
    EXPECT_FALSE(Signalled());
}

} // namespace
} // namespace pctest
