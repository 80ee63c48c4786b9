// The simulated machine: registry and settings, PnP, the USB bus and the driver.
#include "Rig.h"

#include "BrandedReplay.h"
#include "Printable.h"
#include "SettingsStore.h"
#include "SimDevices.h"

#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostFiles.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostThread.h"
#include "kernel/host/HostVerifier.h"
#include "ks/host/KsNames.h"
#include "portcls/host/HostPortCls.h"
#include "sim/DescriptorLoader.h"
#include "sim/Uac2Device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <strings.h>
#include <sys/stat.h>
#include <sstream>
#include <system_error>

namespace headset_sim {

namespace {

// The interface protocol of the first audio-control interface of the first
// configuration: 0x20 marks a USB Audio Class 2.0 function.
uint8_t AudioControlProtocol(const sim::DescriptorSet& set) {
    if (set.configurations.empty()) {
        return 0;
    }
    sim::ConfigurationInfo info = sim::ParseConfiguration(set.configurations.front());
    for (const sim::AltSettingInfo& alt : info.altSettings) {
        if (alt.interfaceClass == 1 && alt.interfaceSubClass == 1) {
            return alt.interfaceProtocol;
        }
    }
    return 0;
}

// FNV-1a (64 bits) of the device descriptor and every configuration as loaded, in hex:
// the same device dumped again, raw or as lsusb text, gives the same digest.
std::string DescriptorDigest(const sim::DescriptorSet& set) {
    uint64_t hash = 0xCBF29CE484222325ull;
    auto add = [&hash](const sim::Bytes& bytes) {
        for (uint8_t byte : bytes) {
            hash = (hash ^ byte) * 0x100000001B3ull;
        }
    };
    add(set.device);
    for (const sim::Bytes& configuration : set.configurations) {
        add(configuration);
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace

std::string RunReport::Summary() const {
    std::ostringstream text;
    text << "pool leaks: " << (leaks.empty() ? "none" : "some") << ", verifier failures: "
         << (verifier.empty() ? std::string("none") : std::to_string(verifier.size()))
         << ", system threads left: " << threadsLeft;
    return text.str();
}

std::string RunReport::Details() const {
    std::ostringstream text;
    if (!leaks.empty()) {
        text << leaks << (leaks.ends_with("\n") ? "" : "\n");
    }
    for (const std::string& failure : verifier) {
        text << "verifier: " << failure << "\n";
    }
    if (!settingsError.empty()) {
        text << settingsError << "\n";
    }
    return text.str();
}

std::string RunReport::Describe() const {
    std::string details = Details();
    if (!details.empty()) {
        details.pop_back();
    }
    return Summary() + (details.empty() ? "" : "\n" + details);
}

std::string StatusText(NTSTATUS status) {
    struct Name {
        NTSTATUS status;
        const char* name;
    };
#define NAMED(status)                                                                              \
    { status, #status }
    static const Name kNames[] = {
        NAMED(STATUS_SUCCESS),
        NAMED(STATUS_TIMEOUT),
        NAMED(STATUS_PENDING),
        NAMED(STATUS_MORE_ENTRIES),
        NAMED(STATUS_BUFFER_OVERFLOW),
        NAMED(STATUS_DEVICE_BUSY),
        NAMED(STATUS_NO_MORE_ENTRIES),
        NAMED(STATUS_NO_DATA_DETECTED),
        NAMED(STATUS_UNSUCCESSFUL),
        NAMED(STATUS_NOT_IMPLEMENTED),
        NAMED(STATUS_INVALID_INFO_CLASS),
        NAMED(STATUS_INFO_LENGTH_MISMATCH),
        NAMED(STATUS_ACCESS_VIOLATION),
        NAMED(STATUS_INVALID_HANDLE),
        NAMED(STATUS_INVALID_PARAMETER),
        NAMED(STATUS_NO_SUCH_DEVICE),
        NAMED(STATUS_NO_SUCH_FILE),
        NAMED(STATUS_INVALID_DEVICE_REQUEST),
        NAMED(STATUS_END_OF_FILE),
        NAMED(STATUS_NO_MEMORY),
        NAMED(STATUS_ACCESS_DENIED),
        NAMED(STATUS_BUFFER_TOO_SMALL),
        NAMED(STATUS_OBJECT_TYPE_MISMATCH),
        NAMED(STATUS_OBJECT_NAME_INVALID),
        NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
        NAMED(STATUS_OBJECT_NAME_COLLISION),
        NAMED(STATUS_OBJECT_PATH_INVALID),
        NAMED(STATUS_OBJECT_PATH_NOT_FOUND),
        NAMED(STATUS_OBJECT_PATH_SYNTAX_BAD),
        NAMED(STATUS_DATA_ERROR),
        NAMED(STATUS_SHARING_VIOLATION),
        NAMED(STATUS_DELETE_PENDING),
        NAMED(STATUS_REVISION_MISMATCH),
        NAMED(STATUS_MUTANT_NOT_OWNED),
        NAMED(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
        NAMED(STATUS_PROCEDURE_NOT_FOUND),
        NAMED(STATUS_INTEGER_OVERFLOW),
        NAMED(STATUS_INSUFFICIENT_RESOURCES),
        NAMED(STATUS_DEVICE_DATA_ERROR),
        NAMED(STATUS_DEVICE_NOT_CONNECTED),
        NAMED(STATUS_DEVICE_NOT_READY),
        NAMED(STATUS_IO_TIMEOUT),
        NAMED(STATUS_NOT_SUPPORTED),
        NAMED(STATUS_CANT_WAIT),
        NAMED(STATUS_INVALID_PARAMETER_1),
        NAMED(STATUS_INVALID_PARAMETER_2),
        NAMED(STATUS_INVALID_PARAMETER_3),
        NAMED(STATUS_CANCELLED),
        NAMED(STATUS_CANNOT_DELETE),
        NAMED(STATUS_FILE_CLOSED),
        NAMED(STATUS_KEY_DELETED),
        NAMED(STATUS_CHILD_MUST_BE_VOLATILE),
        NAMED(STATUS_DEVICE_CONFIGURATION_ERROR),
        NAMED(STATUS_INVALID_DEVICE_STATE),
        NAMED(STATUS_INVALID_BUFFER_SIZE),
        NAMED(STATUS_NOT_FOUND),
        NAMED(STATUS_NO_MATCH),
        NAMED(STATUS_DEVICE_REMOVED),
        NAMED(STATUS_POWER_STATE_INVALID),
        NAMED(STATUS_NAME_TOO_LONG),
    };
#undef NAMED
    for (const Name& name : kNames) {
        if (name.status == status) {
            return std::string(name.name) + " (" + host::StatusToString(status) + ")";
        }
    }
    return host::StatusToString(status);
}

std::string StartFailureReason(const std::vector<std::string>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        std::string text = *it;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        // "CUsbHalUac2::ConfigureDevice failed 0xc0000001": a step that failed, which a
        // message before it may explain.
        size_t failed = text.rfind(" failed 0x");
        if (failed != std::string::npos &&
            text.find_first_not_of("0123456789abcdefABCDEF", failed + 10) == std::string::npos) {
            continue;
        }
        size_t space = text.find(' ');
        if (space != std::string::npos && space + 1 < text.size()) {
            return text.substr(space + 1);
        }
    }
    return {};
}

std::string DriverSaid(const std::vector<std::string>& messages, const std::string& start) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        size_t at = it->find(" " + start);
        if (at != std::string::npos && it->find(' ') == at) {
            std::string text = it->substr(at + 1 + start.size());
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            return text;
        }
    }
    return {};
}

Rig::Rig(CommonOptions options, bool realtime)
    : m_options(std::move(options)), m_realtime(realtime) {}

Rig::~Rig() {
    Finish();
}

std::filesystem::path Rig::SettingsFile(const std::filesystem::path& state,
                                        const std::string& identity) {
    return identity.empty() ? state / "settings.reg" : state / "devices" / (identity + ".reg");
}

std::filesystem::path Rig::IniFolder(const std::filesystem::path& state) {
    return state / "ini";
}

std::filesystem::path Rig::DefaultState() {
    const char* home = std::getenv("HOME");
    return (home != nullptr && *home != '\0' ? std::filesystem::path(home)
                                             : std::filesystem::path(".")) /
           ".headset-sim";
}

std::string Rig::RawDeviceName() const {
    if (!m_device) {
        return m_deviceName.empty() ? "no device" : m_deviceName;
    }
    const sim::DescriptorSet& set = m_device->Descriptors();
    char ids[16];
    std::snprintf(ids, sizeof(ids), "%04X:%04X", set.DeviceField16(8), set.DeviceField16(10));
    uint8_t index = set.device.size() > 15 ? set.device[15] : 0;
    auto it = set.strings.find(index);
    if (index != 0 && it != set.strings.end()) {
        return sim::Utf16ToUtf8(it->second) + " (" + ids + ")";
    }
    return std::string("device ") + ids;
}

std::string Rig::DeviceName() const {
    return Printable(RawDeviceName());
}

std::optional<uint32_t> Rig::KeptValue(const std::string& name) const {
    for (const StoredValue& value : m_loadedSettings) {
        if (value.key.empty() && value.data.size() == 4 &&
            strcasecmp(value.name.c_str(), name.c_str()) == 0) {
            return uint32_t(value.data[0]) | uint32_t(value.data[1]) << 8 |
                   uint32_t(value.data[2]) << 16 | uint32_t(value.data[3]) << 24;
        }
    }
    return std::nullopt;
}

std::string Rig::SettingsIdentity() const {
    if (Replayed()) {
        const sim::DescriptorSet& set = m_device->Descriptors();
        char ids[16];
        std::snprintf(ids, sizeof(ids), "%04x-%04x", set.VendorId(), set.ProductId());
        return "replay-" + std::string(ids) + "-" + m_replayDigest +
               (m_options.brand ? "-brand" : "");
    }
    const NamedDevice* named = FindNamedDevice(m_options.builtIn);
    return m_options.builtIn.empty() || (named != nullptr && named->keepsSettings)
               ? std::string()
               : m_options.builtIn;
}

bool Rig::BuildDevice(std::string* error) {
    if (m_options.device.empty()) {
        const std::string name = m_options.builtIn.empty() ? "headset" : m_options.builtIn;
        const NamedDevice* named = FindNamedDevice(name);
        if (named == nullptr) {
            *error =
                "no built-in device '" + name + "' (built-in devices: " + NamedDeviceNames() + ")";
            return false;
        }
        BuiltDevice built = named->make();
        m_device = std::move(built.device);
        m_headset = built.headset;
        m_speedReason = "the built-in device's own";
        return true;
    }
    sim::LoadResult loaded = sim::LoadDescriptorFile(m_options.device);
    if (!loaded) {
        *error = m_options.device + ": " + loaded.Describe();
        return false;
    }
    m_replayDigest = DescriptorDigest(*loaded.set);
    if (loaded.set->device.empty()) {
        // A dump of the configuration alone: the plainest device descriptor around it
        // (USB 2.0, class from the interfaces, IDs 0000:0000, one configuration).
        loaded.set->device = {
            18, sim::desc::kDevice, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 1};
    }
    sim::SpeedChoice speed = sim::ChooseSpeed(*loaded.set, loaded.speed);
    m_speedReason = speed.reason;
    if (m_options.brand) {
        m_device = MakeBrandedReplay(std::move(*loaded.set), speed.speed);
    } else {
        if (AudioControlProtocol(*loaded.set) == sim::uac2::kProtocol) {
            // A dump holds no replies: the UAC2 model answers its controls and clocks.
            m_device = std::make_shared<sim::Uac2Device>(std::move(*loaded.set), speed.speed);
        } else {
            m_device = std::make_shared<sim::Uac1Device>(std::move(*loaded.set), speed.speed);
        }
    }
    return true;
}

// Loads the settings, builds the device, loads the driver and plugs the device in with
// its settings in place. PASSIVE_LEVEL, the program's thread. False with a one-line
// reason; whatever was set up is torn down by Finish.
bool Rig::Start(std::string* error) {
    // A clean machine: the previous run in this process (tests run several) left nothing.
    host::Verifier::TakeFailures();
    host::Registry::Clear();
    host::PortCls::Reset();
    AdapterRestoreDefaultCreators();
    if (m_options.generic) {
        g_AdapterCreators = g_GenericAdapterCreators;
    }
    if (m_realtime) {
        host::Clock::SetMode(host::ClockMode::Real);
    }
    host::DebugLog::SetEcho(m_options.verbose);
    m_poolMark = host::Pool::Mark();
    m_threads = host::LiveSystemThreadCount();
    m_started = true;

    // The device first: its identity names its settings file.
    if (!BuildDevice(error) || !LoadSettings(error)) {
        return false;
    }
    m_deviceName = RawDeviceName();
    m_branded = m_headset != nullptr || m_options.brand;
    if (m_options.unplugJack) {
        if (m_headset == nullptr) {
            *error = "--unplug-jack needs the branded headset's output plug, which " +
                     DeviceName() + " does not have";
            return false;
        }
        m_headset->SetJackPlugged(sim::BrandedHeadset::kHeadsetOutputTerminal, false);
    }

    m_pnp = std::make_unique<host::PnpManager>();
    m_bus = std::make_unique<host::UsbBus>(*m_pnp);
    // A long stream's transfers would fill the traffic log; trace turns them on.
    m_bus->Log().SetLogIsochronous(false);
    NTSTATUS status = m_pnp->LoadDriver(DriverEntry, "globaltopo", &m_driver);
    if (!NT_SUCCESS(status)) {
        *error = "the driver did not load: " + StatusText(status);
        return false;
    }
    host::UsbPlugOptions plug;
    plug.driver = m_driver;
    // The bus calls this at every plug of the port, also after a port cycle: by then the
    // key holds what the driver stored since, so the loaded values go in once.
    plug.prepare = [this](host::DeviceNode& node) {
        m_settingsPath = node.DriverKeyPath() + "\\Settings";
        if (!m_settingsPlaced) {
            m_settingsPlaced = true;
            WriteSubtree(m_settingsPath, m_loadedSettings);
        }
    };
    m_startStatus = STATUS_UNSUCCESSFUL;
    // What the driver says while it starts the device tells why, when it refuses it.
    host::DebugLog::Clear();
    m_port = m_bus->Plug(m_device, plug, &m_startStatus);
    if (m_port == nullptr || !NT_SUCCESS(m_startStatus)) {
        m_driverRefused = true;
        m_refusalReason = StartFailureReason(host::DebugLog::Lines());
        *error = "the driver did not start " + DeviceName() + ": " +
                 (m_refusalReason.empty() ? "" : m_refusalReason + ", ") +
                 StatusText(m_startStatus);
        return false;
    }
    m_client = std::make_unique<host::KsClient>();
    return true;
}

bool Rig::LoadSettings(std::string* error) {
    m_settingsFile = SettingsFile(m_options.state, SettingsIdentity());
    const std::filesystem::path& file = m_settingsFile;
    // A state "folder" that is a file: refused alike by the runs that would only read
    // and by those that would write.
    struct stat state;
    int found = ::stat(m_options.state.c_str(), &state) == 0 ? 0 : errno;
    if (found == ENOTDIR || (found == 0 && !S_ISDIR(state.st_mode))) {
        *error = "cannot use the state folder " + m_options.state.string() + ": " +
                 std::strerror(ENOTDIR);
        return false;
    }
    if (m_access != SettingsAccess::ReadOnly) {
        std::error_code code;
        std::filesystem::create_directories(IniFolder(m_options.state), code);
        if (!code) {
            std::filesystem::create_directories(file.parent_path(), code);
        }
        if (code) {
            *error = "cannot create the state folder " + m_options.state.string() + ": " +
                     code.message();
            return false;
        }
    }
    if (m_access == SettingsAccess::Exclusive) {
        m_lock = StateLock::Take(m_options.state, error);
        if (!m_lock) {
            return false;
        }
    }
    auto loaded = LoadSettingsFile(file, error);
    if (!loaded.has_value()) {
        return false;
    }
    m_loadedSettings = std::move(*loaded);
    // A missing INI folder is a folder without a file to import.
    host::SetSystemRoot(IniFolder(m_options.state).string());
    return true;
}

void Rig::SaveSettings(const std::vector<StoredValue>& settings, std::string* error) {
    if (m_access == SettingsAccess::ReadOnly || SameSettings(settings, m_loadedSettings)) {
        return;
    }
    const std::filesystem::path& file = m_settingsFile;
    if (m_access == SettingsAccess::Exclusive) {
        // Nobody wrote since the load: the lock was held throughout.
        SaveSettingsFile(file, settings, error);
        return;
    }
    std::unique_ptr<StateLock> lock = StateLock::Take(m_options.state, error);
    if (!lock) {
        return;
    }
    auto current = LoadSettingsFile(file, error);
    if (!current.has_value()) {
        return;
    }
    std::vector<StoredValue> merged = MergeSettings(*current, m_loadedSettings, settings);
    if (!SameSettings(merged, *current)) {
        SaveSettingsFile(file, merged, error);
    }
}

void Rig::UnplugNow() {
    // The device itself leaves the bus: its transfers fail first, then the bus has the
    // PnP manager remove the node, as when a user pulls the cable mid-stream.
    if (m_device && !m_unplugged) {
        m_unplugged = true;
        m_device->Unplug();
    }
}

// Closes the client, removes the device and unloads the driver, then checks the pool,
// the verifier and the threads and saves the settings. PASSIVE_LEVEL. Failures are in
// the report; a second call does nothing.
RunReport Rig::Finish() {
    RunReport report;
    if (!m_started || m_finished) {
        return report;
    }
    m_finished = true;
    m_client.reset();
    // What the driver stored while it ran, and what it stores while the device goes.
    m_bus.reset();
    m_pnp.reset();
    host::Clock::RunUntilQuiet();
    std::vector<StoredValue> settings;
    if (!m_settingsPath.empty()) {
        settings = ReadSubtree(m_settingsPath);
    }
    m_device.reset();
    m_headset = nullptr;
    m_port = nullptr;
    host::SetSystemRoot("");
    host::DebugLog::SetEcho(false);

    report.leaks = host::Pool::LeakReport(m_poolMark);
    host::Pool::Forget(host::Pool::Mark());
    for (const host::VerifierFailure& failure : host::Verifier::TakeFailures()) {
        report.verifier.push_back(failure.check + ": " + failure.message);
    }
    size_t threads = host::LiveSystemThreadCount();
    report.threadsLeft = threads > m_threads ? threads - m_threads : 0;

    if (!m_settingsPath.empty()) {
        SaveSettings(settings, &report.settingsError);
    }
    m_lock.reset();
    host::Registry::Clear();
    if (m_realtime) {
        host::Clock::SetMode(host::ClockMode::Virtual);
    }
    return report;
}

} // namespace headset_sim
