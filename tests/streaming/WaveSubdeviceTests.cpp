// The engine's wave subdevice: installed through the host PortCls with its physical
// connection to the topology filter while the engine's terminal is present, removed
// when its jacks say it is gone, and never left half-registered by a failure.
#include "StreamingTestSupport.h"

#include "framework/AudioHal.h"
#include "support/TestMiniports.h"

#include "kernel/host/HostIo.h"
#include "portcls/host/HostPortCls.h"

#include <atomic>
#include <memory>
#include <thread>

namespace streaming_test {
namespace {

// The topology miniport turns terminal id n into pin n + kTopologyPinOffset.
constexpr ULONG kTopologyPinOffset = 2;
// GetConnectionPin refuses any result at or past this count, and it is also the topology filter's
// pin count, so valid connection pins are 2 through 5.
constexpr ULONG kTopologyPinCount = 6;

// ---------------------------------------------------------------- filter descriptions

struct Filter {
    // Owns the pin array that descriptor.Pins points into, so it must not grow or shrink after
    // construction.
    std::vector<PCPIN_DESCRIPTOR> pins;
    std::vector<GUID> categories;
    // Points into this object's own pins and categories, so a Filter is used only in place (the
    // two accessors below keep one static each) and never copied.
    PCFILTER_DESCRIPTOR descriptor = {};

    // Every pin is the same input bridge pin from TestBridgePin. The descriptor starts zeroed, so
    // there is no automation table and there are no nodes or connections; only the node size is
    // set.
    Filter(size_t pinCount, std::vector<GUID> filterCategories)
        : pins(pinCount, TestBridgePin(KSPIN_DATAFLOW_IN)),
          categories(std::move(filterCategories)) {
        descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
        descriptor.PinCount = static_cast<ULONG>(pins.size());
        descriptor.Pins = pins.data();
        descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        descriptor.CategoryCount = static_cast<ULONG>(categories.size());
        descriptor.Categories = categories.data();
    }
};

// Built once on first use and kept to program end, so the descriptor handed to each test's
// miniport stays valid across all tests.
const Filter& TopologyFilter() {
    static const Filter filter(kTopologyPinCount, {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY});
    return filter;
}

const Filter& WaveFilter() {
    static const Filter filter(2, {KSCATEGORY_AUDIO, KSCATEGORY_RENDER});
    return filter;
}

// ---------------------------------------------------------------- miniports

class CTestTopology : public CTestNamedTopology {
public:
    // Reports the shared six-pin description and the name "GlobalTopo", the same name SetUp
    // registers the topology subdevice under.
    CTestTopology() : CTestNamedTopology(nullptr, &TopologyFilter().descriptor) {
        SetName(u"GlobalTopo");
    }

    // Nothing to set up; the miniport has no hardware behind it.
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) { return STATUS_SUCCESS; }
    // Adds the offset to the value passed in and writes it back, even when it then fails. The
    // tests expect render to reach topology pin 2 and capture pin 3, so 0 and 1 come in; an entry
    // of 4 would give 6 and STATUS_INVALID_PARAMETER.
    STDMETHODIMP_(NTSTATUS) GetConnectionPin(PULONG pin) {
        *pin += kTopologyPinOffset;
        return *pin < kTopologyPinCount ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
};

// Every engine's wave filter is the same render filter, whatever its direction.
const PCFILTER_DESCRIPTOR* WaveDescription(bool) {
    return &WaveFilter().descriptor;
}

// The creator the fixture hands to SetMiniportCreator. It ignores the class id, outer unknown and
// pool type, and uses only the index for the CTestEngineWave it builds.
NTSTATUS CreateTestWave(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG index) {
    auto* miniport =
        new (NonPagedPoolNx, kTestTag) CTestEngineWave(nullptr, index, WaveDescription);
    // On allocation failure *unknown is left untouched.
    if (miniport == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}

// Something that is not a port: a physical connection to it cannot be registered.
class CNotAPort : public CUnknown {
public:
    // Answers only what CUnknown answers, so a query for any port or naming interface fails.
    DECLARE_STD_UNKNOWN();
    CNotAPort() : CUnknown(nullptr) {}
};

STDMETHODIMP_(NTSTATUS) CNotAPort::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

// ---------------------------------------------------------------- adapter and HAL

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT, PIRP, PRESOURCELIST) {
    // Nothing to start; SetUp registers the subdevices itself once pnp.Start has run.
    return STATUS_SUCCESS;
}

// Room for eight subdevices, enough for "GlobalTopo" and a wave filter per engine.
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, 8, PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

// A HAL whose engines are the ones the test made, in that order.
class CTestHal : public CAudioHal {
public:
    // Holds the engines without taking references; the fixture owns them and outlives the HAL's
    // use of them.
    explicit CTestHal(std::vector<IStreamEngine*> engines)
        : CAudioHal(nullptr), m_engines(std::move(engines)) {}
    // Adds the engines in the order given and stops at the first failure, returning its status;
    // engines added before it stay added.
    STDMETHODIMP_(NTSTATUS) ConfigureDevice() {
        for (IStreamEngine* engine : m_engines) {
            NTSTATUS status = AddStreamEngine(engine);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

private:
    std::vector<IStreamEngine*> m_engines;
};

// ---------------------------------------------------------------- fixture

// An adapter device started through PortCls with the "GlobalTopo" subdevice, a HAL, and
// engines of either direction whose one terminal the test plugs and unplugs.
class WaveSubdeviceTest : public ::testing::Test {
protected:
    // The topology port is initialized and registered as "GlobalTopo" before any engine is given
    // it, so a wave installation always has a subdevice to connect to. A fatal ASSERT ends SetUp
    // early, but TearDown still runs, which is why it checks each pointer.
    void SetUp() override {
        ASSERT_EQ(pnp.LoadDriver(DriverEntry, "StreamingTest", &driver), STATUS_SUCCESS);
        host::DeviceNodeConfig config;
        config.instanceId = "USB\\VID_1234&PID_0002\\STREAMING";
        node = pnp.Plug(config, driver);
        ASSERT_NE(node, nullptr);
        // The device object every later PortCls call in the fixture is made on.
        fdo = host::PortCls::AdapterDeviceOf(node->Pdo());
        ASSERT_NE(fdo, nullptr);
        ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);

        ASSERT_EQ(PcNewPort(&topologyPort, CLSID_PortTopology), STATUS_SUCCESS);
        topologyMiniport = new (NonPagedPoolNx, kTestTag) CTestTopology();
        ASSERT_NE(topologyMiniport, nullptr);
        // The fixture's reference, dropped in TearDown after the port's.
        topologyMiniport->NonDelegatingAddRef();
        ASSERT_EQ(topologyPort->Init(fdo, nullptr, TopologyUnknown(), nullptr, nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"GlobalTopo"), topologyPort),
                  STATUS_SUCCESS);

        // Pass 0 builds the render engine with output terminal id 1 (headset); pass 1 the capture
        // engine with input terminal id 2 (microphone).
        for (ULONG capture : {0u, 1u}) {
            CTestEngine* engine = NewEngine(capture, capture);
            ASSERT_NE(engine, nullptr);
            auto* terminal = NewObject(new (NonPagedPoolNx, kTestTag) CFakeTerminal(
                capture + 1,
                capture ? UAC_OBJECT_TYPE_INPUT_TERMINAL : UAC_OBJECT_TYPE_OUTPUT_TERMINAL,
                capture ? TERMINAL_KIND_MICROPHONE : TERMINAL_KIND_HEADSET));
            ASSERT_NE(terminal, nullptr);
            ASSERT_EQ(engine->AddObject(terminal), STATUS_SUCCESS);
            // The wave subdevice is registered under this name with "Wave" appended, e.g.
            // "HeadSetOut00Wave".
            ASSERT_EQ(engine->SetName(capture ? L"MicIn00" : L"HeadSetOut00"), STATUS_SUCCESS);
            ASSERT_EQ(engine->SetMiniportCreator(CreateTestWave, CLSID_PortWaveCyclic),
                      STATUS_SUCCESS);
            // The port and miniport the wave filter's physical connection is registered against.
            ASSERT_EQ(engine->SetTopology(topologyPort, TopologyUnknown()), STATUS_SUCCESS);
            // Pushed only after every check passed, so TearDown touches only fully built engines.
            engines.push_back(engine);
            terminals.push_back(terminal);
        }
        // Render first, then capture, matching the indexes in engines.
        hal = new (NonPagedPoolNx, kTestTag) CTestHal({engines[0]->Face(), engines[1]->Face()});
        ASSERT_NE(hal, nullptr);
        hal->NonDelegatingAddRef();
        ASSERT_EQ(hal->Initialize(nullptr, fdo, nullptr, node->Pdo()), STATUS_SUCCESS);
    }

    // Removal comes first, while the device, the HAL and the topology port are still alive.
    // Removing a miniport that is not installed succeeds (see the capture test), so every test may
    // end here whatever state it left.
    void TearDown() override {
        for (CTestEngine* engine : engines) {
            EXPECT_EQ(engine->RemoveMiniport(fdo, nullptr, nullptr), STATUS_SUCCESS);
            engine->NonDelegatingRelease();
        }
        for (CFakeTerminal* terminal : terminals) {
            terminal->NonDelegatingRelease();
        }
        if (hal != nullptr) {
            hal->NonDelegatingRelease();
        }
        if (topologyPort != nullptr) {
            topologyPort->Release();
        }
        if (topologyMiniport != nullptr) {
            topologyMiniport->NonDelegatingRelease();
        }
    }

    // The miniport's non-delegating face; SetTopology needs it to answer the naming interface,
    // which CTestTopology does and CNotAPort does not.
    PUNKNOWN TopologyUnknown() {
        return reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(topologyMiniport));
    }
    PUNKNOWN Adapter() { return reinterpret_cast<PUNKNOWN>(static_cast<IAudioHal*>(hal)); }

    // Reconciles rather than just installs: registers the wave subdevice when the terminal is
    // present and it is missing, removes it when absent and installed, and succeeds doing nothing
    // otherwise.
    NTSTATUS Install(ULONG engine) {
        return engines[engine]->InstallMiniport(fdo, nullptr, Adapter());
    }

    // Names in the order PortCls reports them; the tests expect "GlobalTopo" first.
    std::vector<std::string> SubdeviceNames() const {
        std::vector<std::string> names;
        for (const host::PortClsSubdevice& subdevice : host::PortCls::Subdevices(fdo)) {
            names.push_back(subdevice.name);
        }
        return names;
    }

    // Each connection as "from:pin -> to:pin", e.g. "HeadSetOut00Wave:1 -> GlobalTopo:2".
    std::vector<std::string> Connections() const {
        std::vector<std::string> text;
        for (const host::PortClsConnection& c : host::PortCls::PhysicalConnections(fdo)) {
            text.push_back(c.from + ":" + std::to_string(c.fromPin) + " -> " + c.to + ":" +
                           std::to_string(c.toPin));
        }
        return text;
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PPORT topologyPort = nullptr;
    CTestTopology* topologyMiniport = nullptr;
    CTestHal* hal = nullptr;
    std::vector<CTestEngine*> engines;     // render, capture
    std::vector<CFakeTerminal*> terminals; // their terminals
};

using Names = std::vector<std::string>;

TEST_F(WaveSubdeviceTest, RenderSubdeviceComesAndGoesWithItsJacks) {
    // One connected jack out of three is enough to make the terminal present.
    terminals[0]->SetJacks({false, false, true});
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "HeadSetOut00Wave"}));
    // Render runs from wave pin 1 into the topology.
    EXPECT_EQ(Connections(), (Names{"HeadSetOut00Wave:1 -> GlobalTopo:2"}));

    // Present and installed: nothing to do.
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "HeadSetOut00Wave"}));

    terminals[0]->SetJacks({false, false, false});
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"})) << "wave filter left after unplugging";
    EXPECT_TRUE(Connections().empty());
    // The engine drops its wave port as well as the subdevice.
    EXPECT_FALSE(engines[0]->HasWavePort());

    // Absent and not installed: nothing to do.
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"}));

    // A single connected jack brings it back.
    terminals[0]->SetJacks({true});
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "HeadSetOut00Wave"}));
}

TEST_F(WaveSubdeviceTest, CaptureConnectionRunsFromTheTopologyAndATerminalWithoutJacksIsPresent) {
    // terminals[1] was never given jack states, and with none it counts as present.
    ASSERT_EQ(Install(1), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "MicIn00Wave"}));
    // Capture reverses the direction: topology pin 3 into wave pin 1.
    EXPECT_EQ(Connections(), (Names{"GlobalTopo:3 -> MicIn00Wave:1"}));

    ASSERT_EQ(engines[1]->RemoveMiniport(fdo, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"}));
    EXPECT_TRUE(Connections().empty());
    EXPECT_EQ(engines[1]->RemoveMiniport(fdo, nullptr, nullptr), STATUS_SUCCESS)
        << "removing twice";
}

TEST_F(WaveSubdeviceTest, TerminalsWithoutAKindOrOfTheOtherDirectionDoNotMakeItPresent) {
    // With its only terminal of stream kind, the render engine has no endpoint; installation still
    // succeeds but registers nothing.
    terminals[0]->kind = TERMINAL_KIND_STREAM;
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    // The capture engine's input terminal is not the render engine's endpoint.
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"}));
}

// A re-creation under a new name (an output-type change) and installations (a jack
// message, the return to D0) from several threads at once: each runs whole, so the
// engine ends with one wave filter, under its last name, and nothing is registered or
// released twice.
TEST_F(WaveSubdeviceTest, ConcurrentReinstallationsAndInstallationsLeaveOneFilter) {
    // Starts installed, so every thread works on an existing filter.
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    const PCWSTR names[] = {L"HeadphonesOut00", L"HeadSetOut00"};
    // All threads spin until this is set, so their calls overlap.
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 60; ++round) {
                // Thread 0 alternates names; its last round, 59, is odd and uses "HeadSetOut00",
                // which is the name the checks below expect.
                NTSTATUS status = t == 0 ? engines[0]->ReinstallMiniport(fdo, nullptr, Adapter(),
                                                                         names[round % 2])
                                         : Install(0);
                if (!NT_SUCCESS(status)) {
                    ++failures;
                }
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "HeadSetOut00Wave"}));
    EXPECT_EQ(Connections(), (Names{"HeadSetOut00Wave:1 -> GlobalTopo:2"}));
}

TEST_F(WaveSubdeviceTest, FailedPhysicalConnectionUnregistersTheSubdeviceAgain) {
    auto* notAPort = new (NonPagedPoolNx, kTestTag) CNotAPort();
    ASSERT_NE(notAPort, nullptr);
    notAPort->NonDelegatingAddRef();
    PUNKNOWN fakePort = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(notAPort));
    // SetTopology accepts the object; the failure shows only when installation registers the
    // physical connection.
    ASSERT_EQ(engines[0]->SetTopology(fakePort, TopologyUnknown()), STATUS_SUCCESS);

    // The subdevice registered before the failed connection must be unregistered again.
    EXPECT_FALSE(NT_SUCCESS(Install(0)));
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"})) << "wave filter left without its connection";
    EXPECT_TRUE(Connections().empty());
    EXPECT_FALSE(engines[0]->HasWavePort());

    // With the real topology a later installation succeeds.
    ASSERT_EQ(engines[0]->SetTopology(topologyPort, TopologyUnknown()), STATUS_SUCCESS);
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "HeadSetOut00Wave"}));
    notAPort->NonDelegatingRelease();
}

TEST_F(WaveSubdeviceTest, FailedRegistrationLeavesNothingAndALaterInstallationSucceeds) {
    // Fails only the next RegisterSubdevice call, and installation passes its status back
    // unchanged.
    host::PortCls::FailNext(host::PortClsCall::RegisterSubdevice, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Install(0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"}));
    EXPECT_FALSE(engines[0]->HasWavePort());

    // The same for creating the port.
    host::PortCls::FailNext(host::PortClsCall::NewPort, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Install(0), STATUS_INSUFFICIENT_RESOURCES);

    // With no failure queued the same call succeeds.
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo", "HeadSetOut00Wave"}));
}

TEST_F(WaveSubdeviceTest, InstallationNeedsACreatorAndAnEngineTheAdapterLists) {
    // Not in the HAL's engine list and not in the fixture's vectors, so this test releases it and
    // its terminal itself.
    CTestEngine* stranger = NewEngine(0, 7);
    ASSERT_NE(stranger, nullptr);
    auto* terminal = NewObject(new (NonPagedPoolNx, kTestTag) CFakeTerminal(
        1, UAC_OBJECT_TYPE_OUTPUT_TERMINAL, TERMINAL_KIND_SPEAKERS));
    ASSERT_NE(terminal, nullptr);
    ASSERT_EQ(stranger->AddObject(terminal), STATUS_SUCCESS);
    EXPECT_EQ(stranger->InstallMiniport(fdo, nullptr, Adapter()), STATUS_UNSUCCESSFUL)
        << "without a creator";
    // A null creator is refused and the missing creator stays missing.
    EXPECT_EQ(stranger->SetMiniportCreator(nullptr, CLSID_PortWaveCyclic), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(stranger->SetMiniportCreator(CreateTestWave, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    ASSERT_EQ(stranger->SetTopology(topologyPort, TopologyUnknown()), STATUS_SUCCESS);
    // Fully configured, but the HAL does not list it.
    EXPECT_EQ(stranger->InstallMiniport(fdo, nullptr, Adapter()), STATUS_UNSUCCESSFUL)
        << "an engine the HAL does not list";
    EXPECT_EQ(SubdeviceNames(), (Names{"GlobalTopo"}));
    terminal->NonDelegatingRelease();
    stranger->NonDelegatingRelease();
}

TEST_F(WaveSubdeviceTest, TopologyWithoutANamingInterfaceIsRefused) {
    auto* notAPort = new (NonPagedPoolNx, kTestTag) CNotAPort();
    ASSERT_NE(notAPort, nullptr);
    notAPort->NonDelegatingAddRef();
    PUNKNOWN plain = reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(notAPort));
    // An object without the naming interface is refused as the miniport.
    EXPECT_FALSE(NT_SUCCESS(engines[0]->SetTopology(topologyPort, plain)));
    // A null port is refused too.
    EXPECT_EQ(engines[0]->SetTopology(nullptr, TopologyUnknown()), STATUS_NO_SUCH_DEVICE);
    // The topology given before stays in use.
    ASSERT_EQ(Install(0), STATUS_SUCCESS);
    EXPECT_EQ(Connections(), (Names{"HeadSetOut00Wave:1 -> GlobalTopo:2"}));
    notAPort->NonDelegatingRelease();
}

} // namespace
} // namespace streaming_test
