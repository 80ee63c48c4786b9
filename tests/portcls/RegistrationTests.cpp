// Ports and what a driver registers with them: port classes and versions,
// subdevice names and limits, unregistration of subdevices and physical
// connections, and the arguments PortCls refuses.
#include "PortClsFixture.h"

namespace pctest {
namespace {

using host::PortCls;

// A port a test made itself; released at the end of the test.
struct PortHolder {
    // Filled by PcNewPort or NewTopologySubdevicePort; the destructor releases it on every exit,
    // including failed assertions.
    PPORT port = nullptr;
    ~PortHolder() {
        if (port) {
            port->Release();
        }
    }
};

TEST(PortClsPorts, NewPortMakesTheTwoPortClassesAndRefusesOthers) {
    // Each port class with the status PcNewPort must return and the interface its port must
    // answer, or nullptr when the class is refused.
    struct Case {
        const GUID* classId;
        NTSTATUS status;
        const GUID* portInterface;
    } cases[] = {
        {&CLSID_PortTopology, STATUS_SUCCESS, &IID_IPortTopology},
        {&CLSID_PortWaveCyclic, STATUS_SUCCESS, &IID_IPortWaveCyclic},
        {&CLSID_PortMidi, STATUS_NOT_SUPPORTED, nullptr},
        {&CLSID_PortWavePci, STATUS_NOT_SUPPORTED, nullptr},
    };
    for (const Case& c : cases) {
        PortHolder holder;
        EXPECT_EQ(c.status, PcNewPort(&holder.port, *c.classId));
        // A refused class must leave the out pointer null.
        if (!c.portInterface) {
            EXPECT_EQ(nullptr, holder.port);
            continue;
        }
        ASSERT_NE(nullptr, holder.port);
        // Each created port must answer its own interface and these five shared interfaces,
        // releasing each one it hands out.
        for (const GUID* iid : {c.portInterface, &IID_IPort, &IID_IPortEvents, &IID_IPortClsVersion,
                                &IID_IUnregisterSubdevice, &IID_IUnregisterPhysicalConnection}) {
            PUNKNOWN face = nullptr;
            EXPECT_EQ(STATUS_SUCCESS, holder.port->QueryInterface(*iid, (PVOID*)&face));
            if (face) {
                face->Release();
            }
        }
        // A port must not pass itself off as a miniport.
        PUNKNOWN other = nullptr;
        EXPECT_EQ(STATUS_INVALID_PARAMETER,
                  holder.port->QueryInterface(IID_IMiniport, (PVOID*)&other));
    }
}

TEST(PortClsPorts, VersionIsRecentEnoughForUnregistrationAndSettable) {
    // The version is global host state, so it is reset before the test and again afterwards for
    // the tests that follow.
    PortCls::Reset();
    PortHolder holder;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&holder.port, CLSID_PortWaveCyclic));
    PPORTCLSVERSION version = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, holder.port->QueryInterface(IID_IPortClsVersion, (PVOID*)&version));
    EXPECT_GE(version->GetVersion(), DWORD(kVersionWin2K_UAAQFE));
    PortCls::SetVersion(kVersionWinXP);
    EXPECT_EQ(DWORD(kVersionWinXP), version->GetVersion());
    version->Release();
    PortCls::Reset();
}

TEST(PortClsPorts, InjectedNewPortFailureLeavesNoPort) {
    // FailNext fails one call only; the second PcNewPort must succeed.
    PortCls::FailNext(host::PortClsCall::NewPort, STATUS_INSUFFICIENT_RESOURCES);
    PortHolder holder;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, PcNewPort(&holder.port, CLSID_PortTopology));
    EXPECT_EQ(nullptr, holder.port);
    EXPECT_EQ(STATUS_SUCCESS, PcNewPort(&holder.port, CLSID_PortTopology)) << "failed twice";
    PortCls::Reset();
}

TEST_F(PortClsTest, SubdeviceNamesAreUniqueAndLimitedByMaxObjects) {
    PortHolder third;
    ASSERT_EQ(STATUS_SUCCESS, NewTopologySubdevicePort(fdo, &third.port));
    // "TestTopo" from StartDevice is already taken, and the lowercase name must still collide.
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
              PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"testtopo"), third.port))
        << "names are matched without regard to case";
    ASSERT_EQ(STATUS_SUCCESS, PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Third"), third.port));

    PortHolder fourth;
    ASSERT_EQ(STATUS_SUCCESS, NewTopologySubdevicePort(fdo, &fourth.port));
    // With "Third" added, three subdevices reach the kMaxSubdevices limit set in AddDevice, so a
    // fourth is refused.
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
              PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Fourth"), fourth.port));
    EXPECT_EQ(3u, PortCls::Subdevices(fdo).size());
    EXPECT_TRUE(Link("Fourth", KSCATEGORY_AUDIO).empty())
        << "a refused subdevice kept an interface";
}

TEST_F(PortClsTest, RegistrationRefusesWhatIsNotAnInitialisedPort) {
    PortHolder uninitialised;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&uninitialised.port, CLSID_PortTopology));
    // A port that was created but never given a miniport through Init cannot be registered.
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE,
              PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Early"), uninitialised.port));

    // A service group is a PortCls object but not a port; both registration calls must tell them
    // apart.
    PSERVICEGROUP notAPort = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewServiceGroup(&notAPort, NULL));
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Group"), notAPort));
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              PcRegisterPhysicalConnection(fdo, notAPort, 0, uninitialised.port, 0));
    notAPort->Release();
}

TEST_F(PortClsTest, InjectedRegistrationFailureRegistersNothing) {
    PortHolder port;
    ASSERT_EQ(STATUS_SUCCESS, NewTopologySubdevicePort(fdo, &port.port));
    // The injected failure must leave no trace of the subdevice under its name.
    PortCls::FailNext(host::PortClsCall::RegisterSubdevice, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(STATUS_DEVICE_DATA_ERROR,
              PcRegisterSubdevice(fdo, const_cast<PWSTR>(L"Third"), port.port));
    EXPECT_FALSE(PortCls::FindSubdevice(fdo, "Third"));
}

TEST_F(PortClsTest, UnregisteringASubdeviceTurnsItsInterfacesOffAndReleasesItsMiniport) {
    std::optional<host::PortClsSubdevice> wave = PortCls::FindSubdevice(fdo, "TestWave");
    ASSERT_TRUE(wave);
    std::string link = Link("TestWave", KSCATEGORY_RENDER);
    PUNREGISTERSUBDEVICE unregister = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              wave->port->QueryInterface(IID_IUnregisterSubdevice, (PVOID*)&unregister));
    // Read before unregistering, so the drop to one fewer shows that the port let go of its wave
    // miniport.
    int liveBefore = TheLog().liveObjects;

    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterSubdevice(fdo, wave->port));
    EXPECT_EQ(liveBefore - 1, TheLog().liveObjects) << "the wave miniport is still alive";
    EXPECT_FALSE(PortCls::FindSubdevice(fdo, "TestWave"));
    std::optional<host::DeviceInterface> entry = host::FindDeviceInterface(link);
    // Either removing the interface entry or disabling it counts as turning it off.
    EXPECT_TRUE(!entry || !entry->enabled) << "interface still on: " << link;

    // A second unregistration of the same port finds nothing.
    EXPECT_EQ(STATUS_NOT_FOUND, unregister->UnregisterSubdevice(fdo, wave->port));
    unregister->Release();
}

TEST_F(PortClsTest, PhysicalConnectionIsUnregisteredByItsEndsAndPins) {
    std::optional<host::PortClsSubdevice> wave = PortCls::FindSubdevice(fdo, "TestWave");
    std::optional<host::PortClsSubdevice> topology = PortCls::FindSubdevice(fdo, "TestTopo");
    ASSERT_TRUE(wave && topology);
    PUNREGISTERPHYSICALCONNECTION unregister = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              wave->port->QueryInterface(IID_IUnregisterPhysicalConnection, (PVOID*)&unregister));
    // Connections are directional and matched by both pins, so swapped ends or another pin find
    // nothing.
    EXPECT_EQ(STATUS_NOT_FOUND,
              unregister->UnregisterPhysicalConnection(fdo, topology->port, kTopoPinLineIn,
                                                       wave->port, kWavePinBridge))
        << "the ends swapped";
    EXPECT_EQ(STATUS_NOT_FOUND,
              unregister->UnregisterPhysicalConnection(fdo, wave->port, kWavePinRender,
                                                       topology->port, kTopoPinLineIn))
        << "another pin";
    EXPECT_EQ(STATUS_SUCCESS, unregister->UnregisterPhysicalConnection(
                                  fdo, wave->port, kWavePinBridge, topology->port, kTopoPinLineIn));
    // Empty afterwards, so StartDevice's connection was the only one.
    EXPECT_TRUE(PortCls::PhysicalConnections(fdo).empty());
    unregister->Release();
}

TEST_F(PortClsTest, ConnectionToOutsideTheAdapterIsNamedByItsString) {
    std::optional<host::PortClsSubdevice> wave = PortCls::FindSubdevice(fdo, "TestWave");
    ASSERT_TRUE(wave);
    UNICODE_STRING outside = RTL_CONSTANT_STRING(L"\\??\\OtherDevice#{guid}\\Speakers");
    ASSERT_EQ(STATUS_SUCCESS,
              PcRegisterPhysicalConnectionToExternal(fdo, wave->port, 0, &outside, 3));
    std::vector<host::PortClsConnection> connections = PortCls::PhysicalConnections(fdo);
    // StartDevice's own connection comes first; the external one is second.
    ASSERT_EQ(2u, connections.size());
    EXPECT_EQ("TestWave", connections[1].from);
    EXPECT_EQ("\\??\\OtherDevice#{guid}\\Speakers", connections[1].to);
    EXPECT_EQ(3u, connections[1].toPin);
}

TEST_F(PortClsTest, DevicePropertyIsThePhysicalDevicesProperty) {
    WCHAR buffer[128] = {};
    ULONG length = 0;
    // PortCls takes the FDO, and the result must equal the same property read from the PDO
    // directly.
    ASSERT_EQ(STATUS_SUCCESS, PcGetDeviceProperty(fdo, DevicePropertyDriverKeyName, sizeof(buffer),
                                                  buffer, &length));
    WCHAR direct[128] = {};
    ULONG directLength = 0;
    ASSERT_EQ(STATUS_SUCCESS, IoGetDeviceProperty(node->Pdo(), DevicePropertyDriverKeyName,
                                                  sizeof(direct), direct, &directLength));
    EXPECT_EQ(directLength, length);
    EXPECT_EQ(0, std::memcmp(buffer, direct, length));
}

TEST(PortClsAddDevice, ExtensionSmallerThanPortClssPartIsRefused) {
    DRIVER_EXTENSION extension = {};
    DRIVER_OBJECT driver = {};
    driver.DriverExtension = &extension;
    DEVICE_OBJECT pdo = {};
    auto start = [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) -> NTSTATUS { return STATUS_SUCCESS; };
    // One byte less than PortCls's own extension is refused, and no adapter device is recorded.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              PcAddAdapterDevice(&driver, &pdo, start, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE - 1));
    EXPECT_TRUE(PortCls::AdapterDevices().empty());
}

TEST(PortClsDriver, InitializationGivesEveryRequestToPortCls) {
    DRIVER_EXTENSION extension = {};
    DRIVER_OBJECT driver = {};
    driver.DriverExtension = &extension;
    auto addDevice = [](PDRIVER_OBJECT, PDEVICE_OBJECT) -> NTSTATUS { return STATUS_SUCCESS; };
    UNICODE_STRING path = RTL_CONSTANT_STRING(L"\\Registry\\Machine\\System\\Test");
    ASSERT_EQ(STATUS_SUCCESS, PcInitializeAdapterDriver(&driver, &path, addDevice));
    // Every major function must go to PcDispatchIrp, and the driver's AddDevice must be stored in
    // the driver extension.
    for (PDRIVER_DISPATCH dispatch : driver.MajorFunction) {
        EXPECT_EQ(PDRIVER_DISPATCH(PcDispatchIrp), dispatch);
    }
    EXPECT_EQ(PDRIVER_ADD_DEVICE(addDevice), extension.AddDevice);
}

} // namespace
} // namespace pctest
