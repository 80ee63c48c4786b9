// A small PortCls adapter driver for PortCls's own tests: a topology subdevice
// "TestTopo" (two pins, a volume node with a property and a control-change
// event, a mute node whose property is read-only) and a wave-cyclic subdevice
// "TestWave", joined by a physical connection, with adapter power management.
// Everything it is called with is written down in a log the tests read.
#pragma once
#include <portcls.h>
#include <ksmedia.h>

#include <string>
#include <vector>

namespace pctest {

enum TopologyPin { kTopoPinLineIn, kTopoPinSpeaker, kTopoPinCount };
enum TopologyNode { kNodeVolume, kNodeMute, kTopoNodeCount };
enum WavePin { kWavePinRender, kWavePinBridge, kWavePinCount };

constexpr ULONG kMaxSubdevices = 3;
constexpr ULONG kFilterVersionValue = 0x1234;

// The speaker pin's name: MediaCategories\{this}\Name.
// {0B6E5B73-3C61-4C1B-9E8A-4C0A6F3B9D21}
DEFINE_GUID(KSNAME_TestSpeakerPin, 0x0B6E5B73, 0x3C61, 0x4C1B, 0x9E, 0x8A, 0x4C, 0x0A, 0x6F, 0x3B,
            0x9D, 0x21);
// A private property set on the topology filter: id 1 reads kFilterVersionValue;
// id 3 (GET) writes Log::reply into the value, as far as it fits, and reports
// Log::replyReported bytes.
// {7E2F1C40-0D55-4E8B-A3F1-62B9C7D4E805}
DEFINE_GUID(KSPROPSETID_TestPrivate, 0x7E2F1C40, 0x0D55, 0x4E8B, 0xA3, 0xF1, 0x62, 0xB9, 0xC7, 0xD4,
            0xE8, 0x05);

struct PropertyCall {
    PUNKNOWN majorTarget;
    ULONG node;
    ULONG id;
    ULONG verb;
    ULONG instanceSize;
    LONG channel; // the first LONG of the instance, or -1
    ULONG valueSize;
};

struct EventCall {
    ULONG node;
    ULONG verb;
    PKSEVENT_ENTRY entry;
};

// What the driver saw. Reset by each test.
struct Log {
    std::vector<PropertyCall> properties;
    std::vector<EventCall> events;
    std::vector<DEVICE_POWER_STATE> adapterPower;      // PowerChangeState
    std::vector<DEVICE_POWER_STATE> adapterPowerQuery; // QueryPowerChangeState
    std::vector<std::string> powerNotifications;       // "topology D3", "wave D0", in order
    std::vector<std::string> order;                    // adapter and miniport power calls, in order
    int capabilityQueries = 0;
    NTSTATUS queryPowerAnswer = STATUS_SUCCESS;
    LONG volume[2] = {0, 0};
    ULONG mute = 0;
    int liveObjects = 0; // adapter and miniports not yet destroyed
    std::vector<uint8_t> reply;
    ULONG replyReported = 0;
    NTSTATUS startStatus = STATUS_SUCCESS;
    PIRP startIrp = nullptr;
    PRESOURCELIST startResources = nullptr;
};
Log& TheLog();
void ResetLog();

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Creates a topology port driving a new test topology miniport, initialised for
// the device (what StartDevice does for "TestTopo"). The caller owns the port.
NTSTATUS NewTopologySubdevicePort(PDEVICE_OBJECT DeviceObject, PPORT* Port);

// The extension the driver asks for after PortCls's part.
struct DeviceExtension {
    ULONG magic;
};
constexpr ULONG kExtensionMagic = 0x54534554;

} // namespace pctest
