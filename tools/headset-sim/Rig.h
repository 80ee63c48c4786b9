// The simulated machine one command runs on: the host registry with the settings kept
// under the state folder, the PnP manager with the driver loaded through its real
// DriverEntry, the USB bus with the headset (or a replayed device) plugged in and
// started, and the KS client an audio stack would use. Host code.
#pragma once
#include "SettingsStore.h"

#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "sim/BrandedHeadset.h"
#include "usb/host/UsbBus.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace headset_sim {

// The options every command takes.
struct CommonOptions {
    std::filesystem::path state; // settings file and INI folder
    std::string device;          // a descriptor file to replay instead of the headset
    std::string builtIn;         // or a named simulated device (SimDevices.h); empty: the headset
    bool brand = false;          // present the replayed device as the branded headset
    bool generic = false;        // start with the generic adapter instead of the branded one
    bool unplugJack = false;     // the headset's output plug is out
    std::string fault;           // packet-error, stall or unplug, during streaming
    bool verbose = false;        // the driver's debugger messages on stderr
    bool quiet = false;          // nothing printed but a failure's line
};

// How a run uses the settings file under the state folder.
enum class SettingsAccess {
    // Loads it and never writes, nor creates the state folder: the commands that only
    // read (describe, get, trace) need no write access.
    ReadOnly,
    // Holds the state folder's lock from the load to the save, so that runs that change
    // the settings (set) follow one another and none loses another's value.
    Exclusive,
    // Loads it without the lock; at the end, when the run changed a value, writes its
    // changes into the file as it is by then, under the lock. For the streaming commands,
    // which would otherwise keep other runs waiting for as long as they stream.
    Merge,
};

// What the run left behind, checked once the device is gone and the driver unloaded.
struct RunReport {
    std::string leaks;                 // the pool's leak report, empty when none
    std::vector<std::string> verifier; // broken kernel rules
    size_t threadsLeft = 0;            // system threads still running
    std::string settingsError;         // the settings file could not be written

    bool Clean() const {
        return leaks.empty() && verifier.empty() && threadsLeft == 0 && settingsError.empty();
    }
    // "pool leaks: none, verifier failures: none, system threads left: 0".
    std::string Summary() const;
    // The leak report, the verifier's reports and the settings error, a line each.
    std::string Details() const;
    // The summary and the details below it.
    std::string Describe() const;
};

// "STATUS_UNSUCCESSFUL (0xC0000001)" for the statuses the driver and the host layer
// know, the hex value alone for others.
std::string StatusText(NTSTATUS status);

// The reason the driver gave for a start it refused: the last of its debugger messages
// that is not just "<step> failed 0x...", without the name of the routine that printed
// it ("clock selector 40 is not supported ..."); empty when it gave none.
std::string StartFailureReason(const std::vector<std::string>& messages);

// What the driver's last debugger message that says `start` goes on to say, without the
// routine that printed it: DriverSaid(lines, "the ASIO interface is off: ") gives the
// reason after those words. Empty when no message says it.
std::string DriverSaid(const std::vector<std::string>& messages, const std::string& start);

class Rig {
public:
    explicit Rig(CommonOptions options, bool realtime = false);
    // Finishes the run when the command did not (a command that failed half-way).
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // How the run uses the settings file (Merge unless set before Start).
    void SetSettingsAccess(SettingsAccess access) { m_access = access; }

    // Loads the settings, plugs the device in and lets the driver start it. False, with
    // a one-line reason, when the device cannot be built or the driver refused it.
    bool Start(std::string* error);
    NTSTATUS StartStatus() const { return m_startStatus; }
    // Whether Start failed because the driver refused the device (not before it ran).
    bool DriverRefused() const { return m_driverRefused; }
    // Why the driver refused it (StartFailureReason); empty when it did not say.
    const std::string& RefusalReason() const { return m_refusalReason; }

    host::KsClient& Ks() { return *m_client; }
    host::UsbBus& Bus() { return *m_bus; }
    sim::Uac1Device& Device() { return *m_device; }
    // The branded headset, or null for a replayed device.
    sim::BrandedHeadset* Headset() { return m_headset; }
    // "TAVORIN GAMING HEADSET (F1B0:0A01)", or "device 0000:0000" without a product string;
    // the product string's control characters escaped (Printable), as it is printed.
    std::string DeviceName() const;
    // The same as the device's string holds it, for output that escapes it itself (JSON).
    std::string RawDeviceName() const;
    // The branded headset: built in, or a replay presented as it (--brand).
    bool BrandedHeadset() const { return m_branded; }
    // How a result line starts with the device: "headset" for the branded headset, its
    // own name (DeviceName) for any other. Stays once the run finished.
    std::string Heading() const { return BrandedHeadset() ? "headset" : DeviceName(); }
    // How a message names the device within a sentence: "the headset", or its own name.
    std::string Called() const { return BrandedHeadset() ? "the headset" : DeviceName(); }
    bool Replayed() const { return !m_options.device.empty(); }
    // Why the device runs at its speed: a replay's dump decides it (sim::ChooseSpeed).
    const std::string& SpeedReason() const { return m_speedReason; }
    const CommonOptions& Options() const { return m_options; }
    // A 4-byte value of the device's settings kept from earlier runs ("ASIOMLSampleRate"),
    // as this run loaded it; nothing when none was kept.
    std::optional<uint32_t> KeptValue(const std::string& name) const;

    // The device leaves the bus now (the unplug fault), as a user pulls the cable.
    void UnplugNow();
    bool Unplugged() const { return m_unplugged; }

    // Closes the client, removes the device, unloads the driver, saves the settings and
    // checks what the run left behind. Safe to call twice (the second report is empty).
    RunReport Finish();

    // The settings file of a device under a state folder: the headset's own
    // ("settings.reg"), or, for another device, one named by its identity in the
    // "devices" folder, so that no device reads values stored for another's controls.
    static std::filesystem::path SettingsFile(const std::filesystem::path& state,
                                              const std::string& identity = {});
    // The INI folder under a state folder.
    static std::filesystem::path IniFolder(const std::filesystem::path& state);
    // "$HOME/.headset-sim", or ".headset-sim" without a home.
    static std::filesystem::path DefaultState();

private:
    bool BuildDevice(std::string* error);
    // Takes the lock when the access asks for it and loads the settings file. False,
    // with a one-line reason, when the folder cannot be made or locked or the file is
    // damaged.
    bool LoadSettings(std::string* error);
    // Writes what the run changed, as the access says; the reason in `error` otherwise.
    void SaveSettings(const std::vector<StoredValue>& settings, std::string* error);
    // Which settings file the device's values live in (SettingsFile): empty for the
    // headset, the built-in device's name, or for a replay "replay-VVVV-PPPP-" and a
    // digest of its descriptors (with "-brand" when presented as the headset).
    std::string SettingsIdentity() const;

    CommonOptions m_options;
    bool m_realtime;
    bool m_started = false;
    bool m_finished = false;
    bool m_unplugged = false;
    bool m_driverRefused = false;
    std::string m_refusalReason;
    uint64_t m_poolMark = 0;
    size_t m_threads = 0;
    NTSTATUS m_startStatus = STATUS_SUCCESS;
    std::string m_replayDigest; // of a replay's descriptors, as loaded
    std::filesystem::path m_settingsFile;
    std::string m_settingsPath; // the started node's "Settings" key
    std::vector<StoredValue> m_loadedSettings;
    bool m_settingsPlaced = false;
    SettingsAccess m_access = SettingsAccess::Merge;
    std::unique_ptr<StateLock> m_lock;
    std::shared_ptr<sim::Uac1Device> m_device;
    std::string m_deviceName; // DeviceName() of the device built, for after it is gone
    bool m_branded = false;
    sim::BrandedHeadset* m_headset = nullptr;
    std::string m_speedReason;
    std::unique_ptr<host::PnpManager> m_pnp;
    std::unique_ptr<host::UsbBus> m_bus;
    std::unique_ptr<host::KsClient> m_client;
    PDRIVER_OBJECT m_driver = nullptr;
    host::UsbPort* m_port = nullptr;
};

} // namespace headset_sim
