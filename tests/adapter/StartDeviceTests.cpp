// Driver entry, AddDevice and StartDevice: the dispatch routines the driver takes, the
// extension, the device interfaces, the subdevices and their names, and the start's
// failures.
#include "AdapterFixture.h"

#include "kernel/host/HostDebugLog.h"
#include "portcls/host/HostPortCls.h"

#include <functional>

namespace adapter_test {
namespace {

using Names = std::vector<std::string>;

// The names each engine was given, in engine order.
Names EngineNames(const Bench& bench) {
    Names names;
    for (const auto& given : bench.names) {
        // Only the last name given counts, and an engine never named shows as an empty string, so
        // positions still match engine order.
        names.push_back(given.empty() ? "" : Utf8(given.back()));
    }
    return names;
}

TEST_F(AdapterTest, DriverEntryTakesPnpCreateCloseAndDeviceControlFromPortCls) {
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // Power alone goes straight to PortCls's dispatcher; the other requests and AddDevice go to
    // the adapter's own routines.
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], AdapterDispatchPnp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], AdapterDispatchCreate);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLOSE], AdapterDispatchClose);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], AdapterDispatchDeviceControl);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_POWER], PcDispatchIrp);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLEANUP], AdapterDispatchCleanup);
    EXPECT_EQ(driver->DriverExtension->AddDevice, AdapterAddDevice);
}

TEST_F(AdapterTest, DriverRefusesOlderSystemsAndKeepsPortClsFailures) {
    ULONG version = host::NtDdiVersion();
    // A version the driver refuses must fail the load with STATUS_UNSUCCESSFUL.
    host::SetNtDdiVersion(0x05000000);
    EXPECT_EQ(LoadDriver(), STATUS_UNSUCCESSFUL);
    host::SetNtDdiVersion(ADAPTER_MIN_NTDDI_VERSION);
    // At the minimum version the load reaches PortCls, and PortCls's failure status comes back
    // unchanged.
    host::PortCls::FailNext(host::PortClsCall::InitializeAdapterDriver, STATUS_DEVICE_BUSY);
    EXPECT_EQ(LoadDriver(), STATUS_DEVICE_BUSY);
    // The host's version and PortCls are restored so later tests load normally.
    host::SetNtDdiVersion(version);
    host::PortCls::Reset();
}

TEST_F(AdapterTest, AddDeviceFillsTheExtensionAndRegistersBothInterfacesTurnedOff) {
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    PADAPTER_EXTENSION extension = Extension();
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->FunctionalDevice, node->Top());
    EXPECT_EQ(extension->PhysicalDevice, node->Pdo());
    // AddDevice attached above the PDO, so the device it attached to is the PDO itself.
    EXPECT_EQ(extension->LowerDevice, node->Pdo()) << "the top of the stack before AddDevice";
    EXPECT_EQ(extension->Adapter, nullptr) << "no adapter before a start";
    EXPECT_EQ(host::PortCls::MaxSubdevices(node->Top()), ULONG(ADAPTER_MAX_SUBDEVICES));
    // Both interfaces are registered by AddDevice but stay disabled until a start enables them.
    for (const GUID* cls : {&GUID_DEVINTERFACE_ASIO_PRIVATE, &GUID_DEVINTERFACE_ENUM_PRIVATE}) {
        std::optional<host::DeviceInterface> found = Interface(*cls);
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->enabled) << found->symbolicLink << " enabled before a start";
    }
    EXPECT_TRUE(extension->AsioInterfaceRegistered);
    EXPECT_TRUE(extension->EnumInterfaceRegistered);
    EXPECT_EQ(Interface(GUID_DEVINTERFACE_ASIO_PRIVATE)->referenceString, "OVASIOPrivateInterface");
    EXPECT_EQ(Interface(GUID_DEVINTERFACE_ENUM_PRIVATE)->referenceString, "OVEnumPrivateInterface");
}

TEST_F(AdapterTest, EnginesAreNamedByDirectionAndKindCountingEachSeparately) {
    struct Case {
        const char* name;
        std::vector<EngineSetup> engines;
        Names expected;
    };
    // Counters are kept per direction and per kind: in the second case the microphone captures
    // take 00 and 01, while the speaker and headphone renders each start at 00.
    const Case cases[] = {
        {"two headset renders and a headset capture",
         {Render(), Render(), Capture()},
         {"HeadSetOut00", "HeadSetOut01", "HeadSetIn00"}},
        {"kinds count apart",
         {Capture(TERMINAL_KIND_MICROPHONE), Render(TERMINAL_KIND_SPEAKERS),
          Capture(TERMINAL_KIND_MICROPHONE), Render(TERMINAL_KIND_HEADPHONES),
          Capture(TERMINAL_KIND_RECORD)},
         {"MicIn00", "SPKOut00", "MicIn01", "HPOut00", "RecIn00"}},
        {"the first and last words",
         {Render(TERMINAL_KIND_STREAM), Render(TERMINAL_KIND_RECORD)},
         {"StreamOut00", "RecOut00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh fixture, so the fixture is torn down and set up again inside the
        // test.
        TearDown();
        SetUp();
        bench.engines = c.engines;
        LoadPlugAndStart();
        EXPECT_EQ(EngineNames(bench), c.expected);
        // The expected filters are the topology first, then one wave filter per engine, named
        // after it with "Wave" added.
        Names filters = {"GlobalTopo"};
        for (const std::string& name : c.expected) {
            filters.push_back(name + "Wave");
        }
        EXPECT_EQ(FilterNames(), filters);
    }
}

TEST_F(AdapterTest, DeviceWithoutEnginesStartsWithTheTopologyAloneAndNoAsio) {
    LoadPlugAndStart();
    EXPECT_EQ(FilterNames(), Names{"GlobalTopo"});
    EXPECT_TRUE(Interface(GUID_DEVINTERFACE_ENUM_PRIVATE)->enabled);
    // With no engine able to serve ASIO the ASIO interface stays off, while the enumeration
    // interface is on after the start.
    EXPECT_FALSE(Interface(GUID_DEVINTERFACE_ASIO_PRIVATE)->enabled);
    ASSERT_NE(Extension()->Adapter, nullptr);
    // PortCls holds the adapter's power management registration from the start.
    EXPECT_TRUE(host::PortCls::PowerManagementRegistered(node->Top()));
    EXPECT_EQ(bench.waits, 0) << "the start does not wait for the device";
}

TEST_F(AdapterTest, AsioInterfaceStaysOffWhenNoEngineCanServeIt) {
    // Neither engine passes the ASIO flag, the second argument of Render and Capture, so no engine
    // can serve ASIO.
    bench.engines = {Render(), Capture()};
    LoadPlugAndStart();
    EXPECT_FALSE(Interface(GUID_DEVINTERFACE_ASIO_PRIVATE)->enabled);
    // The interface stays registered from AddDevice; only enabling depends on the engines.
    EXPECT_TRUE(Extension()->AsioInterfaceRegistered);
    EXPECT_FALSE(Extension()->AsioInterfaceEnabled);
    EXPECT_TRUE(Extension()->EnumInterfaceEnabled);

    TearDown();
    SetUp();
    // Here the capture engine alone has the ASIO flag.
    bench.engines = {Render(), Capture(TERMINAL_KIND_HEADSET, true)};
    LoadPlugAndStart();
    EXPECT_TRUE(Interface(GUID_DEVINTERFACE_ASIO_PRIVATE)->enabled) << "one ASIO engine is enough";
}

TEST_F(AdapterTest, EngineWithAnAbsentTerminalIsNamedButGetsNoWaveFilter) {
    bench.engines = {Render(), Render(), Capture()};
    // Engine 1's terminal is absent: it is still named and installed, but no wave filter is
    // registered for it.
    bench.engines[1].terminalPresent = false;
    LoadPlugAndStart();
    EXPECT_EQ(EngineNames(bench), (Names{"HeadSetOut00", "HeadSetOut01", "HeadSetIn00"}));
    EXPECT_EQ(FilterNames(), (Names{"GlobalTopo", "HeadSetOut00Wave", "HeadSetIn00Wave"}));
    // installs counts per engine, so the absent terminal's engine is still installed once.
    EXPECT_EQ(bench.installs, (std::vector<int>{1, 1, 1}));
    // Each wave filter's bridge pin is wired to the topology pin of its terminal.
    std::vector<host::PortClsConnection> connections =
        host::PortCls::PhysicalConnections(node->Top());
    // Only the two present engines get a connection; topology pins follow engine index, so the
    // capture terminal is topology pin 2 even though pin 1, the absent engine's, has no filter.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].from, "HeadSetOut00Wave");
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_EQ(connections[0].to, "GlobalTopo");
    EXPECT_EQ(connections[0].toPin, 0u);
    // Render flows from the wave filter's bridge pin into the topology, capture the other way.
    EXPECT_EQ(connections[1].from, "GlobalTopo") << "capture flows from the topology";
    EXPECT_EQ(connections[1].fromPin, 2u);
    EXPECT_EQ(connections[1].to, "HeadSetIn00Wave");
    EXPECT_EQ(connections[1].toPin, 1u);
}

TEST_F(AdapterTest, AKindBeyondTheWordTableFailsTheStartBeforeItNamesAnything) {
    // Three kinds the naming table has no word for, the table's own count among them, each tried
    // on a fresh fixture.
    for (ULONG kind : {ULONG(TERMINAL_KIND_COUNT), ULONG(22), ULONG(0xFFFFFFFF)}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        host::DebugLog::Clear();
        bench.engines = {Render(), Render(kind)};
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(Plug(), STATUS_SUCCESS);
        PADAPTER_EXTENSION extension = Extension();
        // A snapshot of the render counters, to show the bad kind leaves every counter but the
        // first engine's as it was.
        UCHAR renderCountersBefore[ADAPTER_NAME_COUNTERS];
        memcpy(renderCountersBefore, extension->RenderCounters, sizeof(renderCountersBefore));
        // Keeps the extension readable across the removal that follows a failed start.
        PDEVICE_OBJECT fdo = node->Top();
        ObReferenceObject(fdo);
        // The first engine is named before the second one's kind is checked, so its headset render
        // counter reaches 1, while the bad kind changes no counter and names nothing.
        EXPECT_EQ(Start(), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(extension->RenderCounters[TERMINAL_KIND_HEADSET], 1u);
        for (ULONG i = 0; i < ADAPTER_NAME_COUNTERS; ++i) {
            if (i != TERMINAL_KIND_HEADSET) {
                EXPECT_EQ(extension->RenderCounters[i], renderCountersBefore[i]) << "counter " << i;
            }
        }
        // Released only after the extension's counters have been read.
        ObDereferenceObject(fdo);
        EXPECT_TRUE(bench.names[1].empty()) << "the engine was named";
        EXPECT_TRUE(host::DebugLog::Contains("has no terminal kind"));
    }
}

TEST_F(AdapterTest, FailedStepsEndTheStartWithTheirStatusAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        NTSTATUS expected;
    };
    // Each case breaks one step of the start, or something it needs, and gives the status the
    // start must end with.
    const Case cases[] = {
        {"PortCls older than version 11",
         [](Bench&) { host::PortCls::SetVersion(kVersionWinServer2003); }, STATUS_UNSUCCESSFUL},
        {"no adapter creator", [](Bench&) { g_AdapterCreators.CreateAdapterObject = nullptr; },
         STATUS_NOT_IMPLEMENTED},
        {"no topology creator", [](Bench&) { g_AdapterCreators.CreateMiniportTopology = nullptr; },
         STATUS_NOT_IMPLEMENTED},
        {"no wave creator",
         [](Bench& bench) {
             bench.engines = {Render()};
             g_AdapterCreators.CreateMiniportWaveCyclic = nullptr;
         },
         STATUS_NOT_IMPLEMENTED},
        {"the HAL's configuration fails",
         [](Bench& bench) { bench.configureStatus = STATUS_DEVICE_NOT_CONNECTED; },
         STATUS_DEVICE_NOT_CONNECTED},
        {"the name buffer cannot be had",
         [](Bench&) { host::Pool::FailTag(host::Pool::Tag("Temp")); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"the topology subdevice cannot be registered",
         [](Bench&) {
             // FailNext fails only the next subdevice registration, the first the start attempts.
             host::PortCls::FailNext(host::PortClsCall::RegisterSubdevice, STATUS_DEVICE_BUSY);
         },
         STATUS_DEVICE_BUSY},
        {"a wave subdevice cannot be registered",
         [](Bench& bench) {
             bench.engines = {Render()};
             // Giving the topology the first wave filter's name makes that wave filter's
             // registration collide with it.
             bench.topologyName = u"HeadSetOut00Wave";
         },
         STATUS_OBJECT_NAME_COLLISION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        host::DebugLog::Clear();
        // The arrangement runs before the driver loads, so a missing creator or a failing pool tag
        // is already in place when the start needs it.
        c.arrange(bench);
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(Plug(), STATUS_SUCCESS);
        EXPECT_EQ(Start(), c.expected);
        // Injected failures and PortCls settings are cleared right after the start, so the checks
        // that follow and the next case run without them.
        host::Pool::ClearFailures();
        host::PortCls::Reset();
        EXPECT_TRUE(host::DebugLog::Contains("AdapterStartDevice")) << "no debugger message";
        // A failed start leaves the node removed, and that removal must have released the adapter
        // the start created.
        EXPECT_EQ(node->State(), host::PnpState::Removed);
        EXPECT_EQ(bench.halsAlive, 0) << "the adapter of a failed start outlived its removal";
    }
}

TEST_F(AdapterTest, ASecondStartReleasesTheAdapterItReplaces) {
    LoadPlugAndStart();
    IAudioHal* first = Extension()->Adapter;
    ASSERT_EQ(pnp->Stop(node), STATUS_SUCCESS);
    bench.topologyName = u"GlobalTopoAgain"; // the first topology stays registered
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Two HALs were created but only one is alive; the first was released when the second start
    // replaced it.
    EXPECT_EQ(bench.halsCreated, 2);
    EXPECT_EQ(bench.halsAlive, 1) << "the first adapter was not released";
    EXPECT_NE(Extension()->Adapter, first);
}

TEST_F(AdapterTest, AFailedAsioRegistrationFailsAddDeviceAndLeavesTheStackAsItWas) {
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // Device interface links come from this pool tag: both registrations fail.
    host::Pool::FailTag(host::Pool::Tag("PlPn"));
    // With both links failing, AddDevice fails with the pool's status and must undo what it did.
    EXPECT_EQ(Plug(), STATUS_INSUFFICIENT_RESOURCES);
    host::Pool::ClearFailures();
    // After the failed AddDevice the PDO must be the top of the stack again, with no adapter
    // device above it.
    EXPECT_EQ(node->Top(), node->Pdo()) << "the adapter device stayed attached";
    EXPECT_TRUE(host::PortCls::AdapterDevices().empty())
        << "PortCls still keeps a record of the deleted adapter device";
    // The PDO can go: AddDevice kept no reference on it (the test main reports a leak).
    EXPECT_EQ(pnp->Remove(node), STATUS_SUCCESS);
}

TEST_F(AdapterTest, AnAsioRegistrationFailingAfterTheEnumerationOneFreesTheEnumerationLink) {
    // AddDevice's allocations fail one at a time from its first, each on a new device,
    // until one fails AddDevice: that one must be the ASIO link's, with the enumeration
    // link already taken.
    const uint32_t linkTag = host::Pool::Tag("PlPn");
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t linksTaken = 0;
    // Each pass fails one allocation further into AddDevice on a new fixture; the loop ends with
    // the first pass whose failure makes AddDevice fail.
    for (uint64_t failing = 1; NT_SUCCESS(status); ++failing) {
        SCOPED_TRACE(failing);
        TearDown();
        SetUp();
        host::DebugLog::Clear();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        // The counters taken before Plug let this pass measure only its own injected failure and
        // the links it took.
        const uint64_t injected = host::Pool::InjectedFailures();
        const uint64_t links = host::Pool::TotalCount(linkTag);
        host::Pool::FailNthAllocation(failing);
        status = Plug();
        host::Pool::ClearFailures();
        // If the count did not rise, AddDevice made fewer than failing allocations and still
        // succeeded, so nothing was left to fail.
        ASSERT_EQ(host::Pool::InjectedFailures(), injected + 1)
            << "AddDevice succeeded with every allocation it made";
        // On the last pass this is the number of links allocated before the failing one;
        // TotalCount counts every allocation made under the tag, LiveCount those still held.
        linksTaken = host::Pool::TotalCount(linkTag) - links;
    }
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(linksTaken, 1u) << "the enumeration link was not taken before the ASIO one failed";
    EXPECT_TRUE(host::DebugLog::Contains("ASIO interface registration failed"));
    EXPECT_EQ(host::Pool::LiveCount(linkTag), 0u) << "the enumeration link kept";
    EXPECT_EQ(node->Top(), node->Pdo()) << "the adapter device stayed attached";
    EXPECT_TRUE(host::PortCls::AdapterDevices().empty())
        << "PortCls still keeps a record of the deleted adapter device";
    // The registrations stay with the device node, as the platform keeps them, but
    // nothing opens them.
    for (const host::DeviceInterface& entry : host::DeviceInterfaces()) {
        if (entry.pdo == node->Pdo()) {
            EXPECT_FALSE(entry.enabled) << entry.symbolicLink << " enabled";
        }
    }
    EXPECT_EQ(pnp->Remove(node), STATUS_SUCCESS);
}

TEST_F(AdapterTest, AFailedEnumerationRegistrationDoesNotFailAddDeviceButDecidesTheStart) {
    bench.engines = {Render()};
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    // The enumeration interface's link is AddDevice's first allocation.
    host::Pool::FailNthAllocation(1);
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    host::Pool::ClearFailures();
    // With its link's allocation failed, only the enumeration interface is missing, and AddDevice
    // still succeeds.
    ASSERT_FALSE(Extension()->EnumInterfaceRegistered);
    ASSERT_TRUE(Extension()->AsioInterfaceRegistered);
    // The empty link still goes to IoSetDeviceInterfaceState, whose failure ends the start.
    EXPECT_FALSE(NT_SUCCESS(Start()));
    // The adapter from the failed start must not outlive it.
    EXPECT_EQ(bench.halsAlive, 0);
}

} // namespace
} // namespace adapter_test
