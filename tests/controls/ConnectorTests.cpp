// The output-type connector: the base's value list, changed flag and listeners, and the
// USB-bound change sequence: the device first, then the HAL's re-creation of the wave
// filters, the listeners with the HAL's callback object and the stored value, undone on
// the device and in the filters when the HAL fails.
#include "ObjectsTestSupport.h"

#include "usb/objects/UacConnectorObject.h"
#include "usb/objects/UacSourcedObject.h"
#include "usb/objects/UsbConnectorObject.h"

#include "kernel/host/HostPool.h"

namespace {

using namespace objects_test;

// Checks the output-type connector objects. CUacConnectorObject keeps a list of one to five
// allowed values whose first entry is the current value. SetValue of a new allowed value sets the
// changed flag and calls each listener in turn. A failing listener stops the calls behind it but
// not the change. CUsbConnectorObject adds the device: a new type is sent to the entity first, the
// HAL's IMiniportUpdate then re-creates the wave filters, then listeners are told with the HAL's
// callback object and the value is stored under kValueName. On a HAL failure the old type is sent
// back and the filters are re-created once more.
constexpr ULONG kConnectorId = 7;
const char* const kValueName = "Unit07_";

TEST(ConnectorObject, BaseSetValueTellsListenersOnlyOfANewAllowedValue) {
    // The listeners are declared before the connector, so they are destroyed after it and its
    // references to them.
    FakeConnectorListener first(20), second(21); // outlive the connector's references
    Held<CUacConnectorObject> connector(kConnectorId);
    const ULONG values[] = {2, 1};
    // Source 4 comes back from GetSources. The current value starts as the list's first entry, 2.
    ASSERT_EQ(connector->Initialize(4, 2, values), STATUS_SUCCESS);
    ASSERT_EQ(connector->AddListener(&first), STATUS_SUCCESS);
    ASSERT_EQ(connector->AddListener(&second), STATUS_SUCCESS);
    EXPECT_EQ(first.refs, 2u) << "the connector keeps its own reference";

    EXPECT_EQ(connector->SetValue(2), STATUS_SUCCESS);
    EXPECT_TRUE(first.calls.empty()) << "the current value is no change";
    EXPECT_EQ(connector->IsChanged(), 0u);

    EXPECT_EQ(connector->SetValue(3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(first.calls.empty());

    EXPECT_EQ(connector->SetValue(1), STATUS_SUCCESS);
    ASSERT_EQ(first.calls.size(), 1u);
    // The base connector has no HAL, so listeners get a null callback object.
    EXPECT_EQ(first.calls[0], std::make_pair(ULONG(1), PCALLBACK_OBJECT(nullptr)));
    EXPECT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(connector->IsChanged(), 1u);
    ULONG value = 0;
    EXPECT_EQ(connector->GetValue(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    ULONG sources[2] = {};
    ULONG count = 2;
    ASSERT_EQ(connector->GetSources(&count, sources), STATUS_SUCCESS);
    // The room was two, but the connector has one source, and the count is cut down to it.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sources[0], 4u);
}

TEST(ConnectorObject, AFailingListenerStopsTheOnesBehindItButNotTheChange) {
    FakeConnectorListener failing(20, STATUS_UNSUCCESSFUL), behind(21);
    {
        Held<CUacConnectorObject> connector(kConnectorId);
        const ULONG values[] = {2, 1};
        ASSERT_EQ(connector->Initialize(0, 2, values), STATUS_SUCCESS);
        ASSERT_EQ(connector->AddListener(&failing), STATUS_SUCCESS);
        ASSERT_EQ(connector->AddListener(&behind), STATUS_SUCCESS);
        EXPECT_EQ(connector->SetValue(1), STATUS_SUCCESS);
        EXPECT_EQ(failing.calls.size(), 1u);
        // The change still succeeded, but the listener behind the failing one was never called.
        EXPECT_TRUE(behind.calls.empty());
    }
    EXPECT_EQ(failing.refs, 1u) << "listener reference kept after the connector went";
    EXPECT_EQ(behind.refs, 1u) << "listener reference kept after the connector went";
}

TEST(ConnectorObject, ValueCountsOutsideOneToFiveAreRefusedBeforeAnyAllocation) {
    Held<CUacConnectorObject> connector(kConnectorId);
    const ULONG values[6] = {1, 2, 3, 4, 5, 6};
    uint64_t before = host::Pool::TotalCount(UAC_TERMINAL_TAG);
    EXPECT_EQ(connector->Initialize(0, 0, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(connector->Initialize(0, 6, values), STATUS_INVALID_PARAMETER);
    // A null list is refused like a bad count, again before allocating.
    EXPECT_EQ(connector->Initialize(0, 2, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(host::Pool::TotalCount(UAC_TERMINAL_TAG), before);
    // Five values is the top of the allowed range.
    EXPECT_EQ(connector->Initialize(0, 5, values), STATUS_SUCCESS);
}

// A connector bound to an output terminal with the types {2, 1} (device on 2), a HAL
// answering IMiniportUpdate and two listening controls.
class UsbConnectorTest : public ::testing::Test {
protected:
    // The fake HAL is pointed at the entity and connector so its update call can record the
    // entity's type and the connector's changed flag as they are at that moment.
    void SetUp() override {
        ASSERT_NE(hal.get(), nullptr);
        ASSERT_NE(connector.get(), nullptr);
        hal->entity = &entity;
        hal->connector = connector.get();
    }
    void Bind() {
        ASSERT_EQ(connector->InitializeUsb(&entity, device.Get(), hal.get()), STATUS_SUCCESS);
        ASSERT_EQ(connector->AddListener(&first), STATUS_SUCCESS);
        ASSERT_EQ(connector->AddListener(&second), STATUS_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(entity.refs, 1u) << "entity interface not released"; }
    // The qualified call reads the base class's stored value without asking the device, unlike the
    // USB GetValue.
    ULONG Current() {
        ULONG value = 0;
        EXPECT_EQ(connector->CUacConnectorObject::GetValue(&value), STATUS_SUCCESS);
        return value;
    }

    host::TestDeviceObject device;
    StoredSettings settings{device};
    FakeEntity entity;
    FakeConnectorListener first{30}, second{31};
    Held<CObjectsTestHal> hal;
    Held<CUsbConnectorObject> connector{kConnectorId};
};

TEST_F(UsbConnectorTest, ANewTypeSwitchesTheDeviceRecreatesTheFiltersTellsTheListenersAndIsStored) {
    Bind();
    ASSERT_EQ(connector->SetValue(1), STATUS_SUCCESS);

    EXPECT_EQ(entity.kindsSent, (std::vector<ULONG>{1}));
    ASSERT_EQ(hal->updates.size(), 1u);
    EXPECT_EQ(hal->updates[0].unitId, entity.id);
    // Type 1 is already on the device when the HAL re-creates the filters, which shows the device
    // is switched first.
    EXPECT_EQ(hal->updates[0].deviceKind, 1u) << "filters re-created before the device switched";
    EXPECT_EQ(hal->updates[0].connectorChanged, 1u) << "the HAL must see the connector changed";
    for (FakeConnectorListener* listener : {&first, &second}) {
        ASSERT_EQ(listener->calls.size(), 1u);
        EXPECT_EQ(listener->calls[0].first, 1u);
        // Listeners of a USB-bound connector get the HAL's callback object, and the HAL gets one
        // control-change notification per listener, in the order they were added.
        EXPECT_EQ(listener->calls[0].second, hal->Callback()) << "not the HAL's callback object";
    }
    ASSERT_EQ(hal->notifications.size(), 2u);
    EXPECT_EQ(hal->notifications[0].Kind, HAL_NOTIFY_CONTROL_CHANGE);
    EXPECT_EQ(hal->notifications[0].ObjectId, first.id);
    EXPECT_EQ(hal->notifications[1].ObjectId, second.id);
    EXPECT_EQ(settings.Stored(kValueName), UlongBytes(1));
    EXPECT_EQ(Current(), 1u);
}

TEST_F(UsbConnectorTest, TheCurrentTypeSendsNothingAndAnUnknownTypeIsRefused) {
    Bind();
    EXPECT_EQ(connector->SetValue(2), STATUS_SUCCESS);
    EXPECT_EQ(connector->SetValue(3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(entity.kindsSent.empty());
    EXPECT_TRUE(hal->updates.empty());
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(connector->IsChanged(), 0u);
    EXPECT_FALSE(settings.Stored(kValueName).has_value());
}

TEST_F(UsbConnectorTest, ADeviceThatRefusesTheTypeKeepsEverythingAsItWas) {
    Bind();
    entity.setKindStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(connector->SetValue(1), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Current(), 2u);
    EXPECT_TRUE(hal->updates.empty());
    EXPECT_TRUE(first.calls.empty());
    EXPECT_EQ(connector->IsChanged(), 0u);
    EXPECT_FALSE(settings.Stored(kValueName).has_value());
}

TEST_F(UsbConnectorTest, AFailedRecreationPutsTheOldTypeBackAndRecreatesTheFiltersOnceMore) {
    Bind();
    // Only the first update fails, so the re-creation after restoring type 2 succeeds.
    hal->failUpdates = 1;
    EXPECT_EQ(connector->SetValue(1), STATUS_UNSUCCESSFUL);

    EXPECT_EQ(entity.kindsSent, (std::vector<ULONG>{1, 2}));
    ASSERT_EQ(hal->updates.size(), 2u);
    EXPECT_EQ(hal->updates[1].deviceKind, 2u) << "second re-creation before the old type was back";
    EXPECT_EQ(hal->updates[1].connectorChanged, 1u);
    EXPECT_EQ(Current(), 2u);
    EXPECT_TRUE(first.calls.empty()) << "listeners told of a type that did not stay";
    EXPECT_TRUE(hal->notifications.empty());
    EXPECT_FALSE(settings.Stored(kValueName).has_value());
}

TEST_F(UsbConnectorTest, AHalWithoutMiniportUpdatePutsTheOldTypeBack) {
    Bind();
    // Without IMiniportUpdate no update is recorded, but the device is still switched to 1 and
    // back to 2.
    hal->answersMiniportUpdate = false;
    EXPECT_EQ(connector->SetValue(1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(entity.kindsSent, (std::vector<ULONG>{1, 2}));
    EXPECT_TRUE(hal->updates.empty());
    EXPECT_EQ(Current(), 2u);
    EXPECT_EQ(connector->IsChanged(), 0u);
}

TEST_F(UsbConnectorTest, AStoredTypeIsTakenOnlyWhenTheDeviceHasIt) {
    struct Case {
        const char* name;
        std::optional<uint32_t> stored;
        ULONG expected;
    };
    // A stored type is used only when it is in the device's list. Otherwise, or with nothing
    // stored, the connector keeps the device's type 2.
    const Case cases[] = {
        {"nothing stored: the device's type", std::nullopt, 2},
        {"a type of the list", 1, 1},
        {"a type the device lacks", 3, 2},
        {"zero", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the registry stops one case's stored type from reaching the next.
        host::Registry::Clear();
        if (c.stored) {
            settings.StoreUlong(kValueName, *c.stored);
        }
        Held<CUsbConnectorObject> fresh(kConnectorId);
        ASSERT_EQ(fresh->InitializeUsb(&entity, device.Get(), hal.get()), STATUS_SUCCESS);
        ULONG value = 0;
        EXPECT_EQ(fresh->CUacConnectorObject::GetValue(&value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.expected);
        EXPECT_TRUE(entity.kindsSent.empty()) << "initialisation sent a type";
    }
}

TEST_F(UsbConnectorTest, InitialisationRefusesAnEntityWithoutUsableTypes) {
    // Zero types and six types are both outside the one-to-five range.
    for (size_t count : {0u, 6u}) {
        SCOPED_TRACE(count);
        entity.kinds.assign(count, 2);
        Held<CUsbConnectorObject> fresh(kConnectorId);
        EXPECT_EQ(fresh->InitializeUsb(&entity, device.Get(), hal.get()),
                  STATUS_INSUFFICIENT_RESOURCES);
    }
    entity.kinds = {2, 1};
    // An entity that refuses IID_IUacTerminal makes initialisation fail with STATUS_NOT_SUPPORTED,
    // even though its types are usable.
    entity.refused = {&IID_IUacTerminal};
    Held<CUsbConnectorObject> fresh(kConnectorId);
    EXPECT_EQ(fresh->InitializeUsb(&entity, device.Get(), hal.get()), STATUS_NOT_SUPPORTED);
}

TEST_F(UsbConnectorTest, ApplySendsTheKeptTypeWithoutRecreatingAnything) {
    settings.StoreUlong(kValueName, 1);
    Bind();
    // ApplyToDevice sends the type taken from the settings and nothing else: no re-creation and no
    // listener call.
    EXPECT_EQ(connector->ApplyToDevice(), STATUS_SUCCESS);
    EXPECT_EQ(entity.kindsSent, (std::vector<ULONG>{1}));
    EXPECT_TRUE(hal->updates.empty());
    EXPECT_TRUE(first.calls.empty());
}

TEST_F(UsbConnectorTest, RefreshFollowsATypeTheDeviceChoseByItself) {
    Bind();
    EXPECT_EQ(connector->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_TRUE(hal->updates.empty()) << "unchanged type re-created the filters";

    // A type changed by the device itself goes through the same re-creation, listener call and
    // storing as a SetValue.
    entity.kind = 1; // the device switched on its own
    EXPECT_EQ(connector->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(hal->updates.size(), 1u);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(settings.Stored(kValueName), UlongBytes(1));
    EXPECT_EQ(Current(), 1u);

    entity.getKindStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(connector->RefreshFromDevice(), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbConnectorTest, GetValueReadsTheDeviceAndRefusesATypeOutsideTheList) {
    Bind();
    entity.kind = 1;
    ULONG value = 0;
    EXPECT_EQ(connector->GetValue(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(Current(), 1u);
    // Type 5 is not in the list {2, 1}, so the read fails and the caller's value stays 0.
    entity.kind = 5;
    value = 0;
    EXPECT_EQ(connector->GetValue(&value), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(connector->GetValue(nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
