// KSEVENT_CONTROL_CHANGE of the topology nodes: the HAL's control-change records raise
// it on the node of the object that changed, and on nothing else.
#include "TopologyFixture.h"

#include "framework/HalNotify.h"
#include "ks/host/KsEvent.h"

namespace topology_test {
namespace {

using host::KsTarget;

// Stream 1 -> volume 2 -> mute 3 -> headset 4.
class TopologyEventTest : public TopologyTest {
protected:
    // The four objects form one chain. NodeOf puts the two non-terminals in reverse order (nodes =
    // [3, 2]), so mute 3 becomes node 0 and volume 2 becomes node 1.
    void SetUp() override {
        TopologyTest::SetUp();
        bench.objects = {InputTerminal(1, TERMINAL_KIND_STREAM),
                         Node(2, UAC_OBJECT_TYPE_VOLUME, {1}), Node(3, UAC_OBJECT_TYPE_MUTE, {2}),
                         OutputTerminal(4, TERMINAL_KIND_HEADSET, 3)};
        StartAndOpen();
        // The events can only be enabled after StartAndOpen, because they are enabled through the
        // opened filter.
        volumeEvent = Enable(NodeOf(2));
        muteEvent = Enable(NodeOf(3));
        ASSERT_TRUE(volumeEvent && muteEvent);
    }

    void TearDown() override {
        // The events are released before the base TearDown resets the filter, the client and the
        // PnP manager.
        volumeEvent.reset();
        muteEvent.reset();
        TopologyTest::TearDown();
    }

    std::unique_ptr<host::KsEvent> Enable(ULONG node) {
        auto event = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                         KsTarget::Node(node));
        // EXPECT rather than ASSERT, because gtest's ASSERT only works in void functions. If
        // enabling fails, the test is marked failed here, and SetUp's ASSERT stops it when either
        // event comes back empty.
        EXPECT_TRUE(event.ok()) << "node " << node << ": " << host::StatusToString(event.status);
        return std::move(event.value);
    }

    std::unique_ptr<host::KsEvent> volumeEvent;
    std::unique_ptr<host::KsEvent> muteEvent;
};

TEST_F(TopologyEventTest, AControlChangeFromTheHalRaisesTheEventOfThatObjectsNode) {
    NotifyControlChange(2);
    EXPECT_TRUE(volumeEvent->Signalled());
    EXPECT_FALSE(muteEvent->Signalled()) << "the mute node heard the volume's change";
    // Resetting clears the volume event's signal, so the check after the mute change tests that
    // notification alone.
    volumeEvent->Reset();

    NotifyControlChange(3);
    EXPECT_TRUE(muteEvent->Signalled());
    EXPECT_FALSE(volumeEvent->Signalled());
}

TEST_F(TopologyEventTest, RecordsForTerminalsUnknownObjectsOrOtherKindsRaiseNothing) {
    // Object 4 is an output terminal, so NodeOf gives it no node. No enabled event belongs to it.
    NotifyControlChange(4); // the headset terminal: a pin, not a node
    // No object 77 exists in the bench.
    NotifyControlChange(77);
    // These raw records are handed straight to the callback without going through
    // HalNotifyControlChange. Their fields differ in order and value from a control-change record
    // for object 2, and neither may raise an event.
    HAL_NOTIFY other = {2, HAL_NOTIFY_CONTROL_CHANGE, 2, 0, 0};
    SendHalRecord(&other);
    HAL_NOTIFY otherReason = {HAL_NOTIFY_CONTROL_CHANGE, 0, 2, 0, 0};
    SendHalRecord(&otherReason);
    // A null record must also be ignored without raising anything.
    SendHalRecord(nullptr);
    EXPECT_FALSE(volumeEvent->Signalled());
    EXPECT_FALSE(muteEvent->Signalled());
}

TEST_F(TopologyEventTest, ADisabledEventIsNoLongerRaised) {
    // After a successful Disable, a change to the volume object must leave its event unsignalled.
    ASSERT_EQ(volumeEvent->Disable(), STATUS_SUCCESS);
    NotifyControlChange(2);
    EXPECT_FALSE(volumeEvent->Signalled());
}

TEST_F(TopologyEventTest, NodesWithoutTheEventRefuseToEnableIt) {
    // Basic support of the event on a node that carries it.
    auto support = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                       KsTarget::Node(NodeOf(2)), KSEVENT_TYPE_BASICSUPPORT);
    // A basic-support query on a node that carries the event succeeds without enabling anything.
    EXPECT_EQ(support.status, STATUS_SUCCESS);
    // The filter itself has no control-change event.
    auto onFilter = filter->EnableEvent(KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                        KsTarget::Filter());
    // STATUS_NOT_FOUND is the status expected when the event is targeted at the filter rather than
    // at a node.
    EXPECT_EQ(onFilter.status, STATUS_NOT_FOUND);
}

} // namespace
} // namespace topology_test
