// The adapter device's life under PortCls: start-up registers the subdevices
// with their device interfaces, power requests reach the adapter and the
// miniports, and removal lets go of everything.
#include "PortClsFixture.h"

#include "kernel/host/HostPool.h"

#include <algorithm>

namespace pctest {
namespace {

using host::PortCls;

// The test requires registration order: the topology subdevice first, then the wave subdevice.
TEST_F(PortClsTest, StartRegistersEachSubdeviceWithAnEnabledInterfacePerCategory) {
    std::vector<host::PortClsSubdevice> subdevices = PortCls::Subdevices(fdo);
    ASSERT_EQ(2u, subdevices.size());
    EXPECT_EQ("TestTopo", subdevices[0].name);
    EXPECT_EQ(host::PortKind::Topology, subdevices[0].kind);
    EXPECT_EQ("TestWave", subdevices[1].name);
    EXPECT_EQ(host::PortKind::WaveCyclic, subdevices[1].kind);

    struct Case {
        const char* subdevice;
        const GUID* category;
    } cases[] = {
        {"TestTopo", &KSCATEGORY_AUDIO},
        {"TestTopo", &KSCATEGORY_TOPOLOGY},
        {"TestWave", &KSCATEGORY_AUDIO},
        {"TestWave", &KSCATEGORY_RENDER},
    };
    // Each row is a pair the test expects to have an interface. Link returns an empty string when
    // no interface of that category matches the device's PDO and the subdevice's reference string.
    for (const Case& c : cases) {
        std::string link = Link(c.subdevice, *c.category);
        ASSERT_FALSE(link.empty())
            << c.subdevice << " has no interface in a category of its filter";
        std::optional<host::DeviceInterface> entry = host::FindDeviceInterface(link);
        ASSERT_TRUE(entry.has_value());
        EXPECT_TRUE(entry->enabled) << link;
    }
    // The wave filter's categories don't include topology, so no interface may be registered for
    // it there.
    EXPECT_TRUE(Link("TestWave", KSCATEGORY_TOPOLOGY).empty())
        << "an interface registered for a category the filter does not list";
}

TEST_F(PortClsTest, StartDeviceGetsTheStartIrpAndAResourceList) {
    EXPECT_NE(nullptr, TheLog().startIrp);
    EXPECT_NE(nullptr, TheLog().startResources);
    EXPECT_TRUE(PortCls::Started(fdo));
    // The count must match kMaxSubdevices, the constant the test adapter works with.
    EXPECT_EQ(kMaxSubdevices, PortCls::MaxSubdevices(fdo));
}

TEST_F(PortClsTest, AdapterDeviceIsAKsDeviceAttachedOverThePhysicalDevice) {
    EXPECT_EQ(ULONG(FILE_DEVICE_KS), fdo->DeviceType);
    // Once the device is started, the initializing flag must already be cleared.
    EXPECT_EQ(0u, fdo->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(fdo, node->Top());
    // PortCls keeps the first PORT_CLASS_DEVICE_EXTENSION_SIZE bytes of the extension for itself,
    // and the adapter's own DeviceExtension starts right after them. A matching magic value shows
    // that offset is right.
    auto* extension = reinterpret_cast<DeviceExtension*>(static_cast<PUCHAR>(fdo->DeviceExtension) +
                                                         PORT_CLASS_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(kExtensionMagic, extension->magic);
}

TEST_F(PortClsTest, StartRecordsThePhysicalConnectionAndPowerManagement) {
    // Exactly one physical connection is expected: wave's bridge pin to topology's line-in pin.
    std::vector<host::PortClsConnection> connections = PortCls::PhysicalConnections(fdo);
    ASSERT_EQ(1u, connections.size());
    EXPECT_EQ("TestWave", connections[0].from);
    EXPECT_EQ(ULONG(kWavePinBridge), connections[0].fromPin);
    EXPECT_EQ("TestTopo", connections[0].to);
    EXPECT_EQ(ULONG(kTopoPinLineIn), connections[0].toPin);
    EXPECT_TRUE(PortCls::PowerManagementRegistered(fdo));
}

// Going down, each miniport is told before the adapter. Going up, the adapter is told first and
// then the miniports, in subdevice order.
TEST_F(PortClsTest, PoweringDownTellsMiniportsBeforeTheAdapterAndPoweringUpAfter) {
    ASSERT_EQ(STATUS_SUCCESS, pnp.SetDevicePower(node, PowerDeviceD3));
    EXPECT_EQ(PowerDeviceD3, PortCls::DevicePowerState(fdo));
    ASSERT_EQ(STATUS_SUCCESS, pnp.SetDevicePower(node, PowerDeviceD0));
    EXPECT_EQ(PowerDeviceD0, PortCls::DevicePowerState(fdo));

    std::vector<std::string> expected = {"topology D3", "wave D3",     "adapter D3",
                                         "adapter D0",  "topology D0", "wave D0"};
    EXPECT_EQ(expected, TheLog().order);
}

// The device is already in D0 after start, so a D0 request must reach neither the adapter nor any
// miniport.
TEST_F(PortClsTest, SettingThePowerStateTheDeviceIsInTellsNobody) {
    ASSERT_EQ(STATUS_SUCCESS, pnp.SetDevicePower(node, PowerDeviceD0));
    EXPECT_TRUE(TheLog().order.empty());
}

// The query's status is whatever the adapter answers. Once queryPowerAnswer is set to busy, the D3
// query fails with that status, and neither query changes the power state.
TEST_F(PortClsTest, PowerQueryAsksTheAdapterAndItsRefusalFailsTheQuery) {
    EXPECT_EQ(STATUS_SUCCESS, pnp.QueryDevicePower(node, PowerDeviceD2));
    TheLog().queryPowerAnswer = STATUS_DEVICE_BUSY;
    EXPECT_EQ(STATUS_DEVICE_BUSY, pnp.QueryDevicePower(node, PowerDeviceD3));
    std::vector<DEVICE_POWER_STATE> expected = {PowerDeviceD2, PowerDeviceD3};
    EXPECT_EQ(expected, TheLog().adapterPowerQuery);
    EXPECT_TRUE(TheLog().adapterPower.empty()) << "a query changed the power state";
}

TEST_F(PortClsTest, CapabilitiesComeBackThroughTheAdapter) {
    DEVICE_CAPABILITIES capabilities = {};
    ASSERT_EQ(STATUS_SUCCESS, pnp.QueryCapabilities(node, &capabilities));
    // The query reaches the adapter exactly once, and the D1 fields come back holding the values
    // the test adapter writes.
    EXPECT_EQ(1, TheLog().capabilityQueries);
    EXPECT_EQ(1u, capabilities.DeviceD1);
    EXPECT_EQ(1234u, capabilities.D1Latency);
}

TEST_F(PortClsTest, RemovalUnregistersEverythingAndReleasesEveryObject) {
    // A filter is opened and closed before removal. The links are taken first because Link
    // searches the live interface list.
    HANDLE topology = OpenFilter("TestTopo");
    ASSERT_EQ(STATUS_SUCCESS, user->Close(topology));
    std::vector<std::string> links = {Link("TestTopo", KSCATEGORY_TOPOLOGY),
                                      Link("TestWave", KSCATEGORY_RENDER)};
    // The adapter and both miniports are live before removal, so the count is 3.
    ASSERT_EQ(3, TheLog().liveObjects) << "adapter and two miniports";

    ASSERT_EQ(STATUS_SUCCESS, pnp.Remove(node));

    EXPECT_EQ(0, TheLog().liveObjects) << "a miniport or the adapter outlived removal";
    EXPECT_FALSE(PortCls::IsAdapterDevice(fdo));
    for (const std::string& link : links) {
        std::optional<host::DeviceInterface> entry = host::FindDeviceInterface(link);
        // Passes whether the interface entry is gone or is only disabled.
        EXPECT_TRUE(!entry || !entry->enabled) << link << " still enabled after removal";
    }
    // No port allocations tagged PcPt may remain after removal.
    EXPECT_EQ(0u, host::Pool::LiveCount(host::Pool::Tag("PcPt"))) << "a port outlived removal";
}

// Surprise removal succeeds and leaves both subdevices registered. They are released only by the
// Remove that follows.
TEST_F(PortClsTest, SurpriseRemovalPassesThroughAndKeepsTheSubdevices) {
    ASSERT_EQ(STATUS_SUCCESS, pnp.SurpriseRemove(node));
    EXPECT_EQ(2u, PortCls::Subdevices(fdo).size());
    ASSERT_EQ(STATUS_SUCCESS, pnp.Remove(node));
    EXPECT_EQ(0, TheLog().liveObjects);
}

// Records the completion of a request the test holds, and keeps the request.
NTSTATUS NTAPI RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the IRP stays with the test
    // and is freed at the end of each pass.
    static_cast<std::vector<NTSTATUS>*>(context)->push_back(irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(PortClsTest, PcCompleteIrpLeavesAPendingRequestAndCompletesAnyOtherWithItsStatus) {
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_DEVICE_BUSY}) {
        SCOPED_TRACE(status);
        std::vector<NTSTATUS> completions;
        // A fresh IRP is used on each pass. The completion routine goes into the next stack
        // location before that location is made current.
        PIRP irp = IoAllocateIrp(fdo->StackSize, FALSE);
        ASSERT_NE(nullptr, irp);
        // Preset to a status PcCompleteIrp is never given, so an untouched IRP can be told apart
        // from one that was written to.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoSetCompletionRoutine(irp, RecordCompletion, &completions, TRUE, TRUE, TRUE);
        // As IoCallDriver hands it over: the adapter device holds the request.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo;

        // With STATUS_PENDING, PcCompleteIrp must return pending without completing the IRP or
        // touching its status.
        EXPECT_EQ(STATUS_PENDING, PcCompleteIrp(fdo, irp, STATUS_PENDING));
        EXPECT_TRUE(completions.empty()) << "a pending request was completed";
        EXPECT_EQ(STATUS_NOT_SUPPORTED, irp->IoStatus.Status) << "a pending request's status set";

        // The same IRP is then completed with the pass's status. The routine must see that status
        // exactly once.
        EXPECT_EQ(status, PcCompleteIrp(fdo, irp, status));
        EXPECT_EQ(std::vector<NTSTATUS>{status}, completions);
        IoFreeIrp(irp);
    }
}

// A start that fails leaves what it registered until the removal that follows.
TEST(PortClsStart, FailedStartIsRemovedWithoutLeaks) {
    host::PortCls::Reset();
    ResetLog();
    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(DriverEntry, "PortClsTest", &driver));
    // Set before the device is plugged, so the adapter's start routine returns this error.
    TheLog().startStatus = STATUS_DEVICE_DATA_ERROR;
    host::DeviceNode* node = pnp.Plug({}, driver);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(STATUS_DEVICE_DATA_ERROR, pnp.Start(node));
    // The failed start must not leave an adapter device behind, and nothing the adapter registered
    // may stay live.
    EXPECT_TRUE(host::PortCls::AdapterDevices().empty());
    EXPECT_EQ(0, TheLog().liveObjects) << "what the failed start registered was never released";
}

TEST(PortClsDriver, InitializationFailureIsTheDriverEntrysStatus) {
    host::PortCls::Reset();
    host::PnpManager pnp;
    // Only the next InitializeAdapterDriver call is made to fail.
    host::PortCls::FailNext(host::PortClsCall::InitializeAdapterDriver,
                            STATUS_INSUFFICIENT_RESOURCES);
    PDRIVER_OBJECT driver = nullptr;
    // DriverEntry returns the status PortCls reported, and no driver object is handed back.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, pnp.LoadDriver(DriverEntry, "PortClsTest", &driver));
    EXPECT_EQ(nullptr, driver);
    // Reset so that no injected failure or PortCls state carries over into later tests.
    host::PortCls::Reset();
}

} // namespace
} // namespace pctest
