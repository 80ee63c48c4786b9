// The bench of the INI suites: a temporary folder that stands for "\SystemRoot\", device
// nodes of the host PnP manager with their hardware IDs, a functional device object per
// node that owns its "Settings", and readers of what the import wrote.
#pragma once
#include "framework/IniImport.h"
#include "framework/Settings.h"

#include "kernel/host/HostFiles.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostDevice.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace initest {

using Bytes = std::vector<uint8_t>;

// The simulated headset's first hardware ID, as the host USB bus names it.
inline constexpr const char* kHeadsetHardwareId = "USB\\VID_F1B0&PID_0A01&REV_0100";

// The folder of the project's example INI files.
inline std::filesystem::path FixtureFolder() {
    return std::filesystem::path(GLOBALTOPO_TESTS_DIR) / "fixtures" / "ini";
}

inline Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Text as the import stores it: UTF-16 little-endian without a terminator.
inline Bytes Utf16Bytes(const std::string& ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

inline Bytes Le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// Lines joined with CR LF, the line end of the files the driver is shipped with.
inline std::string CrLf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// A device the import runs for: its node (PDO with hardware IDs) and an FDO on the
// node's driver key.
struct TestDevice {
    host::DeviceNode* node = nullptr;
    host::TestDeviceObject* fdo = nullptr; // owned by the bench

    PDEVICE_OBJECT Fdo() const { return fdo->Get(); }
    PDEVICE_OBJECT Pdo() const { return node->Pdo(); }
    std::string SettingsPath(const std::string& below = "") const {
        return fdo->DriverKeyPath() + "\\Settings" + (below.empty() ? "" : "\\" + below);
    }
};

class IniBench : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ini-systemroot-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        host::SetSystemRoot(m_root.string());
        m_pnp = std::make_unique<host::PnpManager>();
        headset = AddDevice({kHeadsetHardwareId, "USB\\VID_F1B0&PID_0A01"});
    }

    void TearDown() override {
        EXPECT_EQ(host::OpenFileCount(), 0u) << "a file handle was left open";
        m_fdos.clear();
        m_pnp.reset();
        host::SetSystemRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    TestDevice AddDevice(const std::vector<std::string>& hardwareIds) {
        host::DeviceNodeConfig config;
        config.hardwareIds = hardwareIds;
        TestDevice device;
        device.node = m_pnp->CreateNode(config);
        if (device.node == nullptr) {
            ADD_FAILURE() << "the PnP manager refused the device node";
            return device;
        }
        m_fdos.push_back(std::make_unique<host::TestDeviceObject>(device.node->DriverKeyPath()));
        device.fdo = m_fdos.back().get();
        return device;
    }

    // Writes a file into the system root folder.
    void WriteFile(const std::string& name, const std::string& content) const {
        std::ofstream out(m_root / name, std::ios::binary | std::ios::trunc);
        out.write(content.data(), std::streamsize(content.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << name;
    }
    void WriteIni(const std::string& content) const { WriteFile("TAVORINQ47C.INI", content); }
    void CopyFixture(const std::string& name, const std::string& as) const {
        std::filesystem::copy_file(FixtureFolder() / name, m_root / as,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // A start of the device: the import as the adapter's initialisation runs it.
    void Import(const TestDevice& device) const {
        EXPECT_EQ(IniImportSettings(device.Fdo(), device.Pdo()), STATUS_SUCCESS);
    }
    void Import() const { Import(headset); }

    static std::optional<host::RegistryValue>
    Stored(const TestDevice& device, const std::string& name, const std::string& below = "") {
        return host::Registry::GetValue(device.SettingsPath(below), name);
    }
    std::optional<host::RegistryValue> Stored(const std::string& name,
                                              const std::string& below = "") const {
        return Stored(headset, name, below);
    }
    // The value's data, or nothing when it is absent.
    std::optional<Bytes> Data(const std::string& name, const std::string& below = "") const {
        std::optional<host::RegistryValue> value = Stored(name, below);
        return value ? std::optional<Bytes>(value->data) : std::nullopt;
    }
    std::vector<std::string> SettingsNames(const std::string& below = "") const {
        return host::Registry::ValueNames(headset.SettingsPath(below));
    }

    const std::filesystem::path& Root() const { return m_root; }
    host::PnpManager& Pnp() { return *m_pnp; }

    TestDevice headset;

private:
    std::filesystem::path m_root;
    std::unique_ptr<host::PnpManager> m_pnp;
    std::vector<std::unique_ptr<host::TestDeviceObject>> m_fdos;
};

} // namespace initest
