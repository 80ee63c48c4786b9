// PnP dispatch: waiting for the device, removal, surprise removal, and power through
// the adapter's power face.
#include "AdapterFixture.h"

#include "kernel/host/HostDebugLog.h"
#include "portcls/host/HostPortCls.h"

namespace adapter_test {
namespace {

using Names = std::vector<std::string>;

// A fixture whose tests start the three-engine device and may pin its functional device object to
// inspect the extension after removal.
class RemovalTest : public AdapterTest {
protected:
    void StartThreeEngines() {
        bench.engines = {Render(TERMINAL_KIND_HEADSET, true), Render(), Capture()};
        LoadPlugAndStart();
    }

    // Keeps the adapter device's memory readable after PortCls deletes it.
    PADAPTER_EXTENSION HoldExtension() {
        // node->Top() is the adapter's functional device object; the reference taken on it is
        // dropped in TearDown, before the base fixture's own cleanup.
        held = node->Top();
        ObReferenceObject(held);
        return Extension();
    }
    void TearDown() override {
        // Tests that never call HoldExtension leave this null, so nothing is dereferenced for
        // them.
        if (held != nullptr) {
            ObDereferenceObject(held);
        }
        AdapterTest::TearDown();
    }

    // Set by HoldExtension and released in TearDown.
    PDEVICE_OBJECT held = nullptr;
};

TEST_F(RemovalTest, RemovalStopsTheAdapterRemovesEveryWaveFilterAndReleasesAll) {
    StartThreeEngines();
    // Four filters: the topology plus one wave filter for each of the three engines.
    ASSERT_EQ(FilterNames().size(), 4u);
    PADAPTER_EXTENSION extension = HoldExtension();

    EXPECT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(bench.stops, 1);
    // Each entry counts removals of one engine's wave filter, in engine order.
    EXPECT_EQ(bench.removes, (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(FilterNames().empty());
    EXPECT_TRUE(host::DeviceInterfaces(GUID_DEVINTERFACE_ASIO_PRIVATE).empty());
    EXPECT_EQ(bench.halsAlive, 0) << "the adapter outlived the removal";
    EXPECT_EQ(extension->Adapter, nullptr) << "a released adapter is still pointed at";
    EXPECT_EQ(extension->LowerDevice, nullptr);
    EXPECT_FALSE(extension->AsioInterfaceRegistered || extension->AsioInterfaceEnabled);
    EXPECT_FALSE(extension->EnumInterfaceRegistered || extension->EnumInterfaceEnabled);
    // None of these pool tags may keep a live allocation once the adapter is removed.
    for (const char* tag : {"HALB", "Temp", "adap", "Test", "PcCr", "PlPn"}) {
        EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag(tag)), 0u) << "pool tag " << tag;
    }
}

TEST_F(RemovalTest, SurpriseRemovalTearsDownNowAndRemovalFreesTheLinksLater) {
    StartThreeEngines();
    host::DebugLog::Clear();

    // Surprise removal stops the adapter and removes the wave filters at once, but only disables
    // the two interfaces; their registrations and links stay until the real removal.
    EXPECT_EQ(pnp->SurpriseRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(bench.stops, 1);
    EXPECT_EQ(bench.removes, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(FilterNames(), Names{"GlobalTopo"}) << "the topology goes with the device";
    std::optional<host::DeviceInterface> asio = Interface(GUID_DEVINTERFACE_ASIO_PRIVATE);
    ASSERT_TRUE(asio.has_value()) << "the link is freed only at removal";
    EXPECT_FALSE(asio->enabled);
    EXPECT_FALSE(Interface(GUID_DEVINTERFACE_ENUM_PRIVATE)->enabled);
    EXPECT_TRUE(Extension()->AsioInterfaceRegistered);

    PADAPTER_EXTENSION extension = HoldExtension();
    // The real removal stops once more and walks the engines again, so every count rises to 2, and
    // the walk must not log a failure for filters already gone.
    EXPECT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(bench.stops, 2);
    EXPECT_EQ(bench.removes, (std::vector<int>{2, 2, 2})) << "a second walk finds nothing left";
    EXPECT_FALSE(host::DebugLog::Contains("Remove Miniport Failed"));
    EXPECT_FALSE(extension->AsioInterfaceRegistered);
    EXPECT_EQ(extension->Adapter, nullptr);
    EXPECT_EQ(bench.halsAlive, 0);
}

TEST_F(RemovalTest, AWaveFilterThatCannotBeRemovedStopsTheWalkAndIsReported) {
    bench.engines = {Render(), Render(), Capture()};
    // Engine 1 answers its removal with STATUS_DEVICE_BUSY, so the walk ends there: engine 0 is
    // removed, engine 1 is tried, engine 2 is never reached, giving {1, 1, 0}.
    bench.engines[1].removeStatus = STATUS_DEVICE_BUSY;
    LoadPlugAndStart();
    host::DebugLog::Clear();

    // The removal itself still succeeds; the failure only shows in the debug log, with the index
    // of the engine.
    EXPECT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(bench.removes, (std::vector<int>{1, 1, 0}));
    EXPECT_TRUE(host::DebugLog::Contains("Remove Miniport Failed StreamEngine ulIdx = 1"));
    EXPECT_EQ(bench.halsAlive, 0) << "PortCls lets go of what the walk left";
}

TEST_F(RemovalTest, AStartedDeviceIsWaitedForBeforePnpRequestsThatGoOnToPortCls) {
    StartThreeEngines();
    // waits counts how often the adapter waited for the device; each of the three requests below
    // adds one once the device has started.
    EXPECT_EQ(bench.waits, 0);
    EXPECT_EQ(pnp->QueryRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(bench.waits, 1);
    EXPECT_EQ(pnp->CancelRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(bench.waits, 2);
    DEVICE_CAPABILITIES capabilities;
    // The capabilities come back through the adapter, so SurpriseRemovalOK set in the answer shows
    // the request went down and came back up.
    EXPECT_EQ(pnp->QueryCapabilities(node, &capabilities), STATUS_SUCCESS);
    EXPECT_TRUE(capabilities.SurpriseRemovalOK) << "the adapter's answer reached PnP";
    EXPECT_EQ(bench.waits, 3);
    EXPECT_EQ(FilterNames().size(), 4u) << "query and cancel leave the device as it was";
}

TEST_F(RemovalTest, ADeviceThatNeverStartedIsRemovedWithoutWaiting) {
    bench.engines = {Render()};
    // Load and plug without a start: no HAL is ever created, so the query and the removal have
    // nothing to wait for.
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    EXPECT_EQ(pnp->QueryRemove(node), STATUS_SUCCESS);
    EXPECT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_EQ(bench.waits, 0);
    EXPECT_EQ(bench.halsCreated, 0);
    // The interface links from AddDevice must still be freed by a removal that never followed a
    // start.
    EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag("PlPn")), 0u) << "interface links kept";
}

TEST_F(RemovalTest, PowerBackToD0AppliesTheObjectsButD0ToD0DoesNothing) {
    StartThreeEngines();
    // applies counts each time the cached objects are sent to the device: once at start, then only
    // on a return to D0 from a lower state.
    EXPECT_EQ(bench.applies, 1) << "the HAL's binding applies once at start";
    EXPECT_EQ(pnp->SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(bench.applies, 1) << "D0 to D0 does nothing";
    // Going to D3 sends nothing; the D0 that follows does.
    EXPECT_EQ(pnp->SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(bench.applies, 1);
    EXPECT_EQ(pnp->SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(bench.applies, 2) << "D3 to D0 sends the cached values";
}

} // namespace
} // namespace adapter_test
