// PortCls as tests, the bench, the tool and the KS client see it: the adapter
// devices with their subdevices and physical connections, power management,
// the version the ports report, and failure injection. Host-only.
#pragma once
#include <portcls.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class PortKind { Topology, WaveCyclic };

// One registered subdevice: what PcRegisterSubdevice recorded. The pointers are
// borrowed and valid while the subdevice stays registered.
struct PortClsSubdevice {
    std::string name; // UTF-8, as registered ("GlobalTopo")
    PortKind kind;
    PUNKNOWN port;
    PUNKNOWN miniport;                      // the kind's miniport interface
    const PCFILTER_DESCRIPTOR* descriptor;  // the miniport's filter description
    std::vector<std::string> symbolicLinks; // one device interface per filter category
};

// One registered physical connection. An end is named by its subdevice name, by
// its string for a connection to or from outside the adapter, or is empty for
// a port that is not (or no longer) registered.
struct PortClsConnection {
    std::string from;
    ULONG fromPin;
    std::string to;
    ULONG toPin;
};

// The PortCls entry points whose next calls can be made to fail.
enum class PortClsCall { InitializeAdapterDriver, RegisterSubdevice, NewPort };

class PortCls {
public:
    // Functional device objects that PcAddAdapterDevice created and that are not
    // yet removed, oldest first.
    static std::vector<PDEVICE_OBJECT> AdapterDevices();
    // The adapter device attached to a physical device object, or null.
    static PDEVICE_OBJECT AdapterDeviceOf(PDEVICE_OBJECT pdo);
    static bool IsAdapterDevice(PDEVICE_OBJECT fdo);

    // Subdevices of an adapter device in registration order.
    static std::vector<PortClsSubdevice> Subdevices(PDEVICE_OBJECT fdo);
    static std::optional<PortClsSubdevice> FindSubdevice(PDEVICE_OBJECT fdo,
                                                         const std::string& name);
    static std::vector<PortClsConnection> PhysicalConnections(PDEVICE_OBJECT fdo);

    static bool PowerManagementRegistered(PDEVICE_OBJECT fdo);
    // The device power state PortCls last passed to the adapter (D0 after start).
    static DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT fdo);
    static bool Started(PDEVICE_OBJECT fdo);
    // The MaxObjects given to PcAddAdapterDevice.
    static ULONG MaxSubdevices(PDEVICE_OBJECT fdo);

    // Open KS filter (and pin) handles on every adapter device.
    static size_t OpenObjectCount();

    // What IPortClsVersion::GetVersion answers; kDefaultVersion until changed.
    static constexpr uint32_t kDefaultVersion = kVersionWinServer2003_UAAQFE;
    static void SetVersion(uint32_t version);
    static uint32_t Version();

    // The byte at `index` of the fill a GET or basic-support handler's value buffer
    // holds when the handler is first called (see CallCheckingReply).
    static uint8_t PropertyValueFill(size_t index);

    // The next `count` calls of the entry point return `status` and do nothing.
    static void FailNext(PortClsCall call, NTSTATUS status, unsigned count = 1);
    // Clears injected failures and restores the default version.
    static void Reset();
};

} // namespace host
