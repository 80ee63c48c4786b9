// The selector: its listeners told before and after every selection, the USB-bound
// selector's device request first, its stored selection brought into the input range,
// and the source ids its entity puts in place.
#include "ObjectsTestSupport.h"

#include "usb/objects/UacSelectorObject.h"
#include "usb/objects/UsbSelectorObject.h"

namespace selector_tests {

using namespace objects_test;

// Selector id used by every selector in this file; the USB-bound tests read its stored selection
// back under kValueName, so the two must stay paired.
constexpr ULONG kSelectorId = 7;
// Settings name the USB-bound selector keeps its selection under. The tests seed it with
// StoreUlong and read it back as the four bytes UlongBytes gives.
const char* const kValueName = "Unit07_";

// A Uac selector starts at selection 1. Setting 1 again still runs both rounds: each listener, in
// the order added, hears changing with old and new value, and only after all have, each hears
// changed. 4 is past three inputs and is refused with nothing logged.
TEST(SelectorObject, ListenersHearChangingThenChangedEvenForTheSameSelection) {
    std::vector<std::string> log;
    FakeSelectorListener mute("mute", &log), volume("volume", &log);
    Held<CUacSelectorObject> selector(kSelectorId);
    const ULONG ids[] = {3, 4, 5};
    // Initialize takes the input count and one source id per input, so three ids give valid
    // selections 1 to 3.
    ASSERT_EQ(selector->Initialize(3, ids), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(&mute), STATUS_SUCCESS);
    ASSERT_EQ(selector->AddListener(&volume), STATUS_SUCCESS);

    EXPECT_EQ(selector->SetSelection(1), STATUS_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"mute changing 1->1", "volume changing 1->1",
                                             "mute changed 1", "volume changed 1"}));
    log.clear();
    // A refused selection leaves the input count as Initialize set it.
    EXPECT_EQ(selector->SetSelection(4), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(log.empty());
    ULONG inputs = 0;
    EXPECT_EQ(selector->GetInputCount(&inputs), STATUS_SUCCESS);
    EXPECT_EQ(inputs, 3u);
}

// The first listener returns STATUS_UNSUCCESSFUL. The log shows that listener still hears changed,
// and the second listener hears neither call. Yet SetSelection returns success and GetSelection
// reports 2.
TEST(SelectorObject, AFailingListenerEndsItsRoundButTheSelectionIsStored) {
    std::vector<std::string> log;
    FakeSelectorListener failing("first", &log, STATUS_UNSUCCESSFUL), behind("second", &log);
    {
        Held<CUacSelectorObject> selector(kSelectorId);
        const ULONG ids[] = {3, 4};
        ASSERT_EQ(selector->Initialize(2, ids), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddListener(&failing), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddListener(&behind), STATUS_SUCCESS);
        EXPECT_EQ(selector->SetSelection(2), STATUS_SUCCESS);
        EXPECT_EQ(log, (std::vector<std::string>{"first changing 1->2", "first changed 2"}));
        ULONG selection = 0;
        EXPECT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, 2u);
    }
    // A count back at 1 means the selector gave up every reference it held on this listener when
    // it went.
    EXPECT_EQ(failing.refs, 1u) << "listener reference kept after the selector went";
    EXPECT_EQ(behind.refs, 1u) << "listener reference kept after the selector went";
}

// SetSourceIds wants exactly as many ids as inputs and a real array. Two ids for three inputs, or
// a null array, are refused. Three ids then replace the zeros, and GetSources returns them in
// order.
TEST(SelectorObject, SourceIdsAreReplacedOnlyWithAsManyIds) {
    Held<CUacSelectorObject> selector(kSelectorId);
    const ULONG zeros[] = {0, 0, 0};
    ASSERT_EQ(selector->Initialize(3, zeros), STATUS_SUCCESS);
    const ULONG ids[] = {10, 11, 12};
    EXPECT_EQ(selector->SetSourceIds(2, ids), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetSourceIds(3, nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(selector->SetSourceIds(3, ids), STATUS_SUCCESS);
    ULONG sources[3] = {};
    // count goes in as the array's capacity and comes back as the number of ids written.
    ULONG count = 3;
    ASSERT_EQ(selector->GetSources(&count, sources), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(sources, sources + count), (std::vector<ULONG>{10, 11, 12}));
}

// A selector bound to a three-input selector unit, with two listening controls.
class UsbSelectorTest : public ::testing::Test {
protected:
    // The listeners are added after InitializeUsb, mute before volume; that order is the order the
    // logs expect.
    void Bind() {
        ASSERT_EQ(selector->InitializeUsb(&entity, device.Get()), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddListener(&mute), STATUS_SUCCESS);
        ASSERT_EQ(selector->AddListener(&volume), STATUS_SUCCESS);
    }
    // TearDown checks the fake entity's reference count is 1 at the end of each test.
    void TearDown() override { EXPECT_EQ(entity.refs, 1u) << "entity interface not released"; }
    ULONG Selection() {
        ULONG selection = 0;
        EXPECT_EQ(selector->GetSelection(&selection), STATUS_SUCCESS);
        return selection;
    }

    // Members are built in declaration order, so device exists before settings takes it. The
    // listeners and entity are declared before the selector, so they are destroyed after it.
    host::TestDeviceObject device;
    StoredSettings settings{device};
    FakeEntity entity;
    std::vector<std::string> log;
    FakeSelectorListener mute{"mute", &log}, volume{"volume", &log};
    Held<CUsbSelectorObject> selector{kSelectorId};
};

// 3 is the last of three inputs. It is sent to the device exactly once, then both listeners hear
// changing 1->3 and changed 3. It is stored under kValueName, and GetSelection returns it.
TEST_F(UsbSelectorTest, ASelectionGoesToTheDeviceThenToTheListenersAndIsStored) {
    Bind();
    ASSERT_EQ(selector->SetSelection(3), STATUS_SUCCESS);
    EXPECT_EQ(entity.selectionsSent, (std::vector<ULONG>{3}));
    EXPECT_EQ(log, (std::vector<std::string>{"mute changing 1->3", "volume changing 1->3",
                                             "mute changed 3", "volume changed 3"}));
    EXPECT_EQ(settings.Stored(kValueName), UlongBytes(3));
    EXPECT_EQ(Selection(), 3u);
}

// 4 and 0 both fall outside 1..3. They are refused before any device request, listener call or
// stored value.
TEST_F(UsbSelectorTest, SelectionsOutsideTheInputsAreRefusedBeforeTheDevice) {
    Bind();
    EXPECT_EQ(selector->SetSelection(4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(selector->SetSelection(0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(entity.selectionsSent.empty());
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(settings.Stored(kValueName).has_value());
}

// When the device returns STATUS_DEVICE_NOT_CONNECTED, SetSelection returns that status. No
// listener hears it, nothing is stored, and the selection stays at 1.
TEST_F(UsbSelectorTest, ARefusedSelectionTellsNobodyAndStoresNothing) {
    Bind();
    entity.setSelectionStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(selector->SetSelection(2), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(settings.Stored(kValueName).has_value());
    EXPECT_EQ(Selection(), 1u);
}

// Each case builds a fresh selector. With nothing stored, it takes the device's selection, 2. A
// stored value is clamped into 1..3, so 5 becomes 3 and 0 becomes 1. No case sends a selection
// during initialization.
TEST_F(UsbSelectorTest, TheStartingSelectionIsTheStoredOneBroughtIntoTheInputs) {
    struct Case {
        const char* name;
        std::optional<uint32_t> stored;
        ULONG expected;
    };
    const Case cases[] = {
        {"nothing stored: the device's", std::nullopt, 2},
        {"stored 3", 3, 3},
        {"stored 5 above three inputs", 5, 3},
        {"stored 0", 0, 1},
    };
    // The device reports 2, which is what the nothing-stored case must come back with.
    entity.selection = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry is cleared so a value stored by the previous case cannot seed this one.
        host::Registry::Clear();
        if (c.stored) {
            settings.StoreUlong(kValueName, *c.stored);
        }
        Held<CUsbSelectorObject> fresh(kSelectorId);
        ASSERT_EQ(fresh->InitializeUsb(&entity, device.Get()), STATUS_SUCCESS);
        ULONG selection = 0;
        EXPECT_EQ(fresh->GetSelection(&selection), STATUS_SUCCESS);
        EXPECT_EQ(selection, c.expected);
        ULONG inputs = 0;
        EXPECT_EQ(fresh->GetInputCount(&inputs), STATUS_SUCCESS);
        EXPECT_EQ(inputs, 3u);
        EXPECT_TRUE(entity.selectionsSent.empty()) << "initialisation sent a selection";
    }
}

// An entity reporting 0 inputs and one reporting 256 are both refused with
// STATUS_INVALID_PARAMETER.
TEST_F(UsbSelectorTest, AnEntityWithoutInputsIsRefused) {
    entity.inputCount = 0;
    EXPECT_EQ(selector->InitializeUsb(&entity, device.Get()), STATUS_INVALID_PARAMETER);
    entity.inputCount = 256;
    EXPECT_EQ(selector->InitializeUsb(&entity, device.Get()), STATUS_INVALID_PARAMETER);
}

// The stored 2 becomes the starting selection, and ApplyToDevice sends it. A refresh reading 3
// takes it silently and leaves the stored 2. A device reading of 9, beyond three inputs, fails
// with STATUS_DEVICE_DATA_ERROR and keeps 3.
TEST_F(UsbSelectorTest, ApplySendsTheKeptSelectionAndRefreshTakesTheDevicesQuietly) {
    settings.StoreUlong(kValueName, 2);
    Bind();
    EXPECT_EQ(selector->ApplyToDevice(), STATUS_SUCCESS);
    EXPECT_EQ(entity.selectionsSent, (std::vector<ULONG>{2}));
    // The log is cleared so the later check sees only what RefreshFromDevice did.
    log.clear();

    entity.selection = 3;
    EXPECT_EQ(selector->RefreshFromDevice(), STATUS_SUCCESS);
    EXPECT_EQ(Selection(), 3u);
    EXPECT_TRUE(log.empty()) << "a refresh told the listeners";
    EXPECT_EQ(settings.Stored(kValueName), UlongBytes(2)) << "a refresh stored the selection";

    entity.selection = 9;
    EXPECT_EQ(selector->RefreshFromDevice(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Selection(), 3u);
}

} // namespace selector_tests
