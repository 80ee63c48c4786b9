// The PnP manager: loading drivers, device nodes, the PnP and power requests it
// sends down a stack, what the PDO answers, and what the node leaves behind.
#include "IoTestDriver.h"
#include "WideText.h"

#include "kernel/host/HostDevice.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostVerifier.h"

#include <gtest/gtest.h>

namespace {

using host::PnpState;
using iotest::TestDriver;

// The tag device objects are allocated under, used to find any device object still live after
// removal.
const uint32_t kDeviceTag = host::Pool::Tag("Devi");

class PnpTest : public testing::Test {
protected:
    void SetUp() override {
        // Clears what the test driver recorded and its configured behaviour from earlier tests,
        // then loads it so every test starts with driver set.
        TestDriver::Reset();
        ASSERT_EQ(pnp.LoadDriver(TestDriver::DriverEntry, "IoTest", &driver), STATUS_SUCCESS);
    }

    // Plugs a node, UsbNode by default, and starts it; returns null if plugging or starting fails,
    // so callers need only one null check.
    host::DeviceNode* PlugStarted(host::DeviceNodeConfig config = iotest::UsbNode()) {
        host::DeviceNode* node = pnp.Plug(std::move(config), driver);
        if (node && pnp.Start(node) != STATUS_SUCCESS) {
            return nullptr;
        }
        return node;
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
};

// Succeeds only when handed the service key for the name "PathCheck"; any other registry path
// fails the load with STATUS_OBJECT_PATH_NOT_FOUND. AddDevice is cleared so this driver adds no
// devices.
NTSTATUS NTAPI RecordRegistryPath(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    static std::string path;
    path = widetext::Utf8(*registryPath);
    driver->DriverExtension->AddDevice = nullptr;
    return path == "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PathCheck"
               ? STATUS_SUCCESS
               : STATUS_OBJECT_PATH_NOT_FOUND;
}

// A DriverEntry that always fails, to show what a failed load leaves behind.
NTSTATUS NTAPI FailingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    UNREFERENCED_PARAMETER(driver);
    UNREFERENCED_PARAMETER(registryPath);
    return STATUS_INSUFFICIENT_RESOURCES;
}

TEST_F(PnpTest, DriverEntryGetsItsServiceKeyAndAFailureLeavesNoDriverObject) {
    PDRIVER_OBJECT loaded = nullptr;
    EXPECT_EQ(pnp.LoadDriver(RecordRegistryPath, "PathCheck", &loaded), STATUS_SUCCESS);
    EXPECT_NE(loaded, nullptr);
    // The driver object is named after the service name passed to LoadDriver.
    EXPECT_EQ(widetext::Utf8(loaded->DriverName), "\\Driver\\PathCheck");

    // The out pointer starts non-null so the check below proves the failed load wrote null into
    // it.
    PDRIVER_OBJECT failed = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_EQ(pnp.LoadDriver(FailingEntry, "Failing", &failed), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed, nullptr);
}

TEST_F(PnpTest, PlugStartAndRemoveSendTheRequestsDownTheStackAndLeaveNothingBehind) {
    {
        host::DeviceNode* node = pnp.Plug(iotest::UsbNode(), driver);
        ASSERT_NE(node, nullptr);
        // After AddDevice the top of the stack is the function device object, not the PDO.
        PDEVICE_OBJECT fdo = node->Top();
        ASSERT_NE(fdo, node->Pdo()) << "AddDevice attached nothing";
        // A stack size of 2 counts the PDO and the one device the test driver attached above it.
        EXPECT_EQ(fdo->StackSize, 2);
        EXPECT_EQ(node->State(), PnpState::Added);

        ASSERT_EQ(pnp.Start(node), STATUS_SUCCESS);
        EXPECT_EQ(node->State(), PnpState::Started);
        // Start hands the driver a resource list, which for this node holds no resources.
        EXPECT_TRUE(TestDriver::Ext(fdo)->startHadResources);
        EXPECT_EQ(TestDriver::Ext(fdo)->startResourceCount, 0u);

        EXPECT_EQ(pnp.Remove(node), STATUS_SUCCESS);
        EXPECT_EQ(node->State(), PnpState::Removed);
        // Removal deletes the PDO as well, so the node no longer has one.
        EXPECT_EQ(node->Pdo(), nullptr);
    }
    // Scanning every outstanding allocation for the device tag shows both device objects were
    // freed.
    std::vector<host::PoolAllocation> live = host::Pool::Outstanding();
    for (const auto& allocation : live) {
        EXPECT_NE(allocation.tag, kDeviceTag) << "a device object outlived its removal";
    }
    std::vector<iotest::Seen> seen = TestDriver::Requests();
    // The driver saw only start and remove, in that order; plugging sends it no PnP request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].minor, IRP_MN_START_DEVICE);
    EXPECT_EQ(seen[1].minor, IRP_MN_REMOVE_DEVICE);
    for (const auto& request : seen) {
        EXPECT_EQ(request.irql, PASSIVE_LEVEL);
        // Each request arrived at passive level, from kernel mode, with STATUS_NOT_SUPPORTED
        // already in its status block.
        EXPECT_EQ(request.statusOnArrival, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(request.requestorMode, KernelMode);
    }
}

TEST_F(PnpTest, FailedStartIsFollowedByRemove) {
    // The driver fails start with this status; the manager returns it and follows with a remove,
    // leaving the node removed.
    TestDriver::Behave().startStatus = STATUS_DEVICE_DATA_ERROR;
    host::DeviceNode* node = pnp.Plug(iotest::UsbNode(), driver);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(pnp.Start(node), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(node->State(), PnpState::Removed);
    // IRP_MJ_PNP is 0x1b, so each recorded code carries the PnP major in its upper byte and the
    // minor in its lower byte.
    EXPECT_EQ(TestDriver::Codes(),
              (std::vector<unsigned>{0x1b00 | IRP_MN_START_DEVICE, 0x1b00 | IRP_MN_REMOVE_DEVICE}));
}

TEST_F(PnpTest, RefusedQueryRemoveIsCancelledAndTheDeviceStays) {
    host::DeviceNode* node = PlugStarted();
    ASSERT_NE(node, nullptr);
    // The driver refuses query-remove with STATUS_DEVICE_BUSY; the manager passes that status back
    // and sends cancel-remove, so the device stays started.
    TestDriver::Behave().queryRemoveStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(pnp.QueryRemove(node), STATUS_DEVICE_BUSY);
    EXPECT_EQ(node->State(), PnpState::Started);
    std::vector<unsigned> codes = TestDriver::Codes();
    ASSERT_GE(codes.size(), 2u);
    // Only the last two codes are checked, since start and other requests come before them.
    EXPECT_EQ(codes[codes.size() - 2], 0x1b00u | IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_EQ(codes.back(), 0x1b00u | IRP_MN_CANCEL_REMOVE_DEVICE);
}

TEST_F(PnpTest, UnplugSendsSurpriseRemovalThenRemove) {
    host::DeviceNode* node = PlugStarted();
    ASSERT_NE(node, nullptr);
    // A surprise removal comes between start and remove, with no query-remove before it.
    EXPECT_EQ(pnp.Unplug(node), STATUS_SUCCESS);
    EXPECT_EQ(TestDriver::Codes(),
              (std::vector<unsigned>{0x1b00 | IRP_MN_START_DEVICE, 0x1b00 | IRP_MN_SURPRISE_REMOVAL,
                                     0x1b00 | IRP_MN_REMOVE_DEVICE}));
}

TEST_F(PnpTest, MinorCodesNobodyHandlesKeepTheirNotSupportedStatus) {
    host::DeviceNode* node = PlugStarted();
    ASSERT_NE(node, nullptr);
    // For minors that neither the function driver nor the PDO answers, the preset
    // STATUS_NOT_SUPPORTED comes back unchanged; one minor is given as a raw number.
    for (UCHAR minor : {UCHAR(IRP_MN_QUERY_RESOURCES), UCHAR(IRP_MN_QUERY_BUS_INFORMATION),
                        UCHAR(0x0E), UCHAR(IRP_MN_DEVICE_ENUMERATED)}) {
        EXPECT_EQ(pnp.SendPnp(node, minor), STATUS_NOT_SUPPORTED)
            << "minor 0x" << std::hex << unsigned(minor);
    }
}

TEST_F(PnpTest, CapabilitiesComeFromTheBusAndTheFunctionDriverMayRaiseThem) {
    host::DeviceNodeConfig config = iotest::UsbNode();
    // The bus takes Address from the node's configuration.
    config.address = 3;
    host::DeviceNode* node = PlugStarted(config);
    ASSERT_NE(node, nullptr);

    DEVICE_CAPABILITIES caps;
    ASSERT_EQ(pnp.QueryCapabilities(node, &caps), STATUS_SUCCESS);
    // Removable is set and SurpriseRemovalOK clear as the bus reports them; the working state maps
    // to D0 and S3 to D3.
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 0u);
    EXPECT_EQ(caps.Address, 3u);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    // With this behaviour the function driver sets SurpriseRemovalOK on the way back up, so the
    // same query now reports it.
    TestDriver::Behave().surpriseRemovalOK = true;
    ASSERT_EQ(pnp.QueryCapabilities(node, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
}

TEST_F(PnpTest, DevicePowerIrpsReachThePdoAndEveryDeviceReportsItsState) {
    host::DeviceNode* node = PlugStarted();
    ASSERT_NE(node, nullptr);
    PDEVICE_OBJECT fdo = node->Top();
    // Query and set reach the PDO; afterwards both FDO and PDO report D3, and a set back to D0 is
    // reported by the PDO.
    EXPECT_EQ(pnp.QueryDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(pnp.SetDevicePower(node, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(host::ReportedDevicePowerState(fdo), PowerDeviceD3);
    EXPECT_EQ(host::ReportedDevicePowerState(node->Pdo()), PowerDeviceD3);
    EXPECT_EQ(pnp.SetDevicePower(node, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(host::ReportedDevicePowerState(node->Pdo()), PowerDeviceD0);
    EXPECT_EQ(pnp.SetSystemPower(node, PowerSystemSleeping3), STATUS_SUCCESS);
}

// Filled in by PowerDone and waited on through done; status starts as STATUS_PENDING so a callback
// that never ran shows up.
struct PowerCompletion {
    KEVENT done;
    PDEVICE_OBJECT device = nullptr;
    POWER_STATE state{};
    NTSTATUS status = STATUS_PENDING;
};

// Completion callback for a requested power IRP: copies the device, state and final status into
// the context, then signals the event the test waits on.
void NTAPI PowerDone(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
                     PIO_STATUS_BLOCK ioStatus) {
    UNREFERENCED_PARAMETER(minor);
    auto* completion = static_cast<PowerCompletion*>(context);
    completion->device = device;
    completion->state = state;
    completion->status = ioStatus->Status;
    KeSetEvent(&completion->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(PnpTest, RequestedPowerIrpTravelsTheStackAndCallsBackWithThePdo) {
    host::DeviceNode* node = PlugStarted();
    ASSERT_NE(node, nullptr);
    PowerCompletion completion;
    KeInitializeEvent(&completion.done, NotificationEvent, FALSE);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD2;
    // The request is asynchronous and answers STATUS_PENDING; its result arrives only through
    // PowerDone.
    ASSERT_EQ(
        PoRequestPowerIrp(node->Pdo(), IRP_MN_SET_POWER, state, PowerDone, &completion, nullptr),
        STATUS_PENDING);
    KeWaitForSingleObject(&completion.done, Executive, KernelMode, FALSE, nullptr);
    // The callback receives the device the IRP was requested for, the PDO, even though the IRP
    // went down from the top of the stack.
    EXPECT_EQ(completion.device, node->Pdo());
    EXPECT_EQ(completion.state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(completion.status, STATUS_SUCCESS);
    // The function driver at the top saw the D2 set on its way down.
    EXPECT_EQ(host::ReportedDevicePowerState(node->Top()), PowerDeviceD2);
}

TEST_F(PnpTest, DriverThatStaysAttachedAfterRemoveIsReported) {
    // The driver keeps its device attached and undeleted after remove, which the manager reports
    // once under kPnp.
    TestDriver::Behave().detachOnRemove = false;
    host::DeviceNode* node = PlugStarted();
    ASSERT_NE(node, nullptr);
    PDEVICE_OBJECT fdo = node->Top();
    {
        host::VerifierCapture capture;
        pnp.Remove(node);
        EXPECT_EQ(capture.Count(host::check::kPnp), 1u) << capture.Describe();
    }
    // What the driver should have done, so that the test leaks nothing.
    IoDeleteDevice(fdo);
}

TEST_F(PnpTest, DriverKeyAnswersForThePdoAndTheDevicesAboveIt) {
    host::DeviceNode* node = pnp.Plug(iotest::UsbNode(), driver);
    ASSERT_NE(node, nullptr);
    // The driver key lies under the media class key; rfind from position 0 checks that it is a
    // prefix.
    EXPECT_EQ(node->DriverKeyPath().rfind(host::kMediaClassKey, 0), 0u);
    // Every device in the node's stack, PDO or the one above it, resolves to the same driver key.
    EXPECT_EQ(host::DriverKeyPath(node->Pdo()), node->DriverKeyPath());
    EXPECT_EQ(host::DriverKeyPath(node->Top()), node->DriverKeyPath());

    // A second node takes the next free class instance.
    host::DeviceNode* second = pnp.Plug(iotest::UsbNode("0002"), driver);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->DriverKeyPath(), node->DriverKeyPath());
    // A device object outside any node has a key of its own, matching neither node.
    host::TestDeviceObject testDevice;
    EXPECT_NE(testDevice.DriverKeyPath(), node->DriverKeyPath());
    EXPECT_NE(testDevice.DriverKeyPath(), second->DriverKeyPath());
}

TEST_F(PnpTest, DeviceRegistryKeysAreTheInstanceParametersAndTheDriverKey) {
    host::DeviceNode* node = pnp.Plug(iotest::UsbNode(), driver);
    ASSERT_NE(node, nullptr);
    // The device parameters key sits under the node's instance key, built from its hardware id and
    // instance "0001".
    EXPECT_EQ(node->DeviceParametersPath(),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\0001"
              "\\Device Parameters");
    struct Case {
        ULONG type;
        std::string path;
    } cases[] = {
        {PLUGPLAY_REGKEY_DEVICE, node->DeviceParametersPath()},
        {PLUGPLAY_REGKEY_DRIVER, node->DriverKeyPath()},
    };
    // Writes a value through each kind of key opened on the PDO and finds it in the registry at
    // the expected path, showing which key the handle opened.
    for (const Case& c : cases) {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(node->Pdo(), c.type, KEY_ALL_ACCESS, &key),
                  STATUS_SUCCESS);
        ULONG value = 7;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"Probe");
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
        ZwClose(key);
        EXPECT_TRUE(host::Registry::GetValue(c.path, "Probe").has_value()) << c.path;
    }
    HANDLE key = nullptr;
    // Opening through the FDO is refused.
    EXPECT_EQ(IoOpenDeviceRegistryKey(node->Top(), PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST)
        << "only a PDO has device keys";
}

TEST_F(PnpTest, DevicePropertiesReadAsTheRegistryHoldsThem) {
    host::DeviceNode* node = pnp.Plug(iotest::UsbNode(), driver);
    ASSERT_NE(node, nullptr);
    WCHAR buffer[128];
    ULONG length = 0;
    ASSERT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyDeviceDescription, sizeof(buffer),
                                  buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(widetext::Utf8(buffer), "USB Audio Device");
    // The description has 16 characters; with its terminator that makes 34 bytes, the returned
    // length.
    EXPECT_EQ(length, (16u + 1u) * sizeof(WCHAR));

    ASSERT_EQ(
        IoGetDeviceProperty(node->Pdo(), DevicePropertyHardwareID, sizeof(buffer), buffer, &length),
        STATUS_SUCCESS);
    std::string first = widetext::Utf8(buffer);
    // The second hardware id starts one character past the first one's terminator; first.size()
    // counts characters because the ids are plain ASCII.
    std::string second = widetext::Utf8(buffer + first.size() + 1);
    EXPECT_EQ(first, "USB\\VID_1234&PID_5678&REV_0100");
    EXPECT_EQ(second, "USB\\VID_1234&PID_5678");
    // length covers both strings and the extra terminator, so its last character is the closing
    // zero.
    EXPECT_EQ(buffer[length / sizeof(WCHAR) - 1], 0) << "multi-string ends with two terminators";

    ASSERT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyDriverKeyName, sizeof(buffer), buffer,
                                  &length),
              STATUS_SUCCESS);
    EXPECT_EQ(widetext::Utf8(buffer), "{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000");

    struct Case {
        const char* what;
        DEVICE_REGISTRY_PROPERTY property;
        ULONG bufferLength;
        NTSTATUS expected;
    } cases[] = {
        {"short buffer", DevicePropertyDeviceDescription, 4, STATUS_BUFFER_TOO_SMALL},
        {"absent friendly name", DevicePropertyFriendlyName, sizeof(buffer),
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"unknown property", DEVICE_REGISTRY_PROPERTY(0x1F), sizeof(buffer),
         STATUS_INVALID_PARAMETER_2},
    };
    // Each case fails with its own status: 4 bytes cannot hold the description, the node has no
    // friendly name, and 0x1F is a property value the host does not answer.
    for (const Case& c : cases) {
        EXPECT_EQ(IoGetDeviceProperty(node->Pdo(), c.property, c.bufferLength, buffer, &length),
                  c.expected)
            << c.what;
    }
    // Repeating the short-buffer call shows length is still set to the full 34 bytes, so a caller
    // can size a second try.
    ASSERT_EQ(IoGetDeviceProperty(node->Pdo(), DevicePropertyDeviceDescription, 4, buffer, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, (16u + 1u) * sizeof(WCHAR)) << "a short buffer still learns the size";
    // Properties are answered for a PDO only.
    EXPECT_EQ(IoGetDeviceProperty(node->Top(), DevicePropertyDeviceDescription, sizeof(buffer),
                                  buffer, &length),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PnpTest, DuplicateInstanceIsRefused) {
    ASSERT_NE(pnp.CreateNode(iotest::UsbNode()), nullptr);
    host::VerifierCapture capture;
    // A second node with the same instance is refused with null and reported once as host misuse.
    EXPECT_EQ(pnp.CreateNode(iotest::UsbNode()), nullptr);
    EXPECT_EQ(capture.Count(host::check::kHostMisuse), 1u);
}

TEST(NtDdiVersion, AnswersForTheSettableHostVersion) {
    // The host starts at the Windows 10 level: earlier levels are available and a later one is
    // not.
    EXPECT_EQ(host::NtDdiVersion(), ULONG(NTDDI_WIN10));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10_RS1));
    // Lowering the level to Windows 8 makes the next release unavailable; the level is set back to
    // Windows 10 at the end because later tests share it.
    host::SetNtDdiVersion(NTDDI_WIN8);
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
    host::SetNtDdiVersion(NTDDI_WIN10);
}

} // namespace
