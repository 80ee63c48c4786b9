// Allocation failures of the object classes: each initialisation reports the failure
// the objects promise, keeps nothing half-made, and a listener the list cannot take is
// handed back with its reference.
#include "ObjectsTestSupport.h"

#include "framework/ObjectList.h"
#include "usb/objects/TerminalRead.h"
#include "usb/objects/UacClockObject.h"
#include "usb/objects/UacConnectorObject.h"
#include "usb/objects/UacInputTerminalObject.h"
#include "usb/objects/UacSelectorObject.h"
#include "usb/objects/UacSourcedObject.h"
#include "usb/objects/UsbInputTerminalObject.h"
#include "usb/objects/UsbMixerObject.h"

#include "kernel/host/HostPool.h"

#include <functional>

namespace {

using namespace objects_test;

// Shared ids; each initialisation takes as many from the front as its count says.
const ULONG kIds[] = {1, 2, 3};
// Two zeroed jack records; only their count matters here.
const JACK_RECORD kJacks[2] = {};

TEST(ObjectsAllocation, EachInitialisationReportsItsFailureWithoutMemory) {
    struct Case {
        const char* name;
        ULONG tag;
        NTSTATUS expected;
        // Takes a fresh entity, which only the USB-bound cases use.
        std::function<NTSTATUS(FakeEntity&)> initialise;
    };
    const Case cases[] = {
        {"terminal kinds and jacks", UAC_TERMINAL_TAG, STATUS_INSUFFICIENT_RESOURCES,
         [](FakeEntity&) {
             Held<CUacInputTerminalObject> terminal(1);
             return terminal->Initialize(2, kIds, 2, kJacks);
         }},
        {"connector values", UAC_TERMINAL_TAG, STATUS_INSUFFICIENT_RESOURCES,
         [](FakeEntity&) {
             Held<CUacConnectorObject> connector(1);
             return connector->Initialize(0, 2, kIds);
         }},
        {"selector listener list", UAC_SELECTOR_TAG, STATUS_UNSUCCESSFUL,
         [](FakeEntity&) {
             Held<CUacSelectorObject> selector(1);
             return selector->Initialize(3, kIds);
         }},
        {"clock rates", UAC_CLOCK_TAG, STATUS_INSUFFICIENT_RESOURCES,
         [](FakeEntity&) {
             Held<CUacClockObject> clock(1);
             return clock->Initialize(3, kIds);
         }},
        {"mixer zero ids", USB_MIXER_TAG, STATUS_INSUFFICIENT_RESOURCES,
         [](FakeEntity& entity) {
             // Two inputs make the mixer allocate two zero ids, and that allocation is the one
             // made to fail.
             entity.sourceCount = 2;
             Held<CUsbMixerObject> mixer(1);
             return mixer->InitializeUsb(&entity);
         }},
        {"terminal read from the entity", USB_TERMINAL_READ_TAG, STATUS_INSUFFICIENT_RESOURCES,
         [](FakeEntity& entity) {
             Held<CUsbInputTerminalObject> terminal(1);
             return terminal->InitializeUsb(&entity, nullptr);
         }},
    };
    for (const Case& c : cases) {
        // Names the failing case in gtest's output.
        SCOPED_TRACE(c.name);
        FakeEntity entity;
        // Allocations under this case's tag fail until ClearFailures, so each case fails only its
        // own allocation.
        host::Pool::FailTag(c.tag);
        EXPECT_EQ(c.initialise(entity), c.expected);
        // Cleared before the checks, so later allocations in the loop succeed.
        host::Pool::ClearFailures();
        // The Held object was destroyed at the end of the lambda, so any reference it took on the
        // entity must have been given back, leaving the entity's count at 1.
        EXPECT_EQ(entity.refs, 1u) << "entity interface not released";
    }
}

TEST(ObjectsAllocation, AFailedReinitialisationKeepsWhatTheTerminalHad) {
    Held<CUacInputTerminalObject> terminal(1);
    // Kind list {1} and no jacks; the failing call below would have set kinds {2, 3} and two
    // jacks.
    ASSERT_EQ(terminal->Initialize(1, kIds, 0, nullptr), STATUS_SUCCESS);
    host::Pool::FailTag(UAC_TERMINAL_TAG);
    EXPECT_EQ(terminal->Initialize(2, kIds + 1, 2, kJacks), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    // Jacks preset to 9 so a call that wrote nothing would show.
    ULONG kind = 0, jacks = 9;
    EXPECT_EQ(terminal->GetKind(&kind), STATUS_SUCCESS);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 0u);
}

TEST(ObjectsAllocation, AListenerTheListCannotTakeGetsItsReferenceBack) {
    FakeConnectorListener connectorListener(5);
    std::vector<std::string> log;
    FakeSelectorListener selectorListener("mute", &log);
    Held<CUacConnectorObject> connector(1);
    Held<CUacSelectorObject> selector(2);
    ASSERT_EQ(connector->Initialize(0, 2, kIds), STATUS_SUCCESS);
    ASSERT_EQ(selector->Initialize(3, kIds), STATUS_SUCCESS);

    // Only the allocation of list nodes fails, so both objects fail at the moment a listener would
    // be stored.
    host::Pool::FailTag(OBJECT_LIST_NODE_TAG);
    EXPECT_EQ(connector->AddListener(&connectorListener), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(selector->AddListener(&selectorListener), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    // A count back at 1 means any reference taken during the failed add was given back.
    EXPECT_EQ(connectorListener.refs, 1u);
    EXPECT_EQ(selectorListener.refs, 1u);
    // A change after the refused add must reach no listener.
    EXPECT_EQ(connector->SetValue(2), STATUS_SUCCESS);
    EXPECT_TRUE(connectorListener.calls.empty()) << "a refused listener was told";
    EXPECT_EQ(connector->AddListener(nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
