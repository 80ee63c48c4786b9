// The INI reader under libFuzzer: each input becomes the settings file in a temporary
// system root, and the whole import runs for the simulated headset (version, lookup,
// module sections, values written to the host registry).
#include "FuzzTarget.h"

#include "framework/IniImport.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostDevice.h"
#include "kernel/host/HostFiles.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// The device and the system root every input shares. Never destroyed: libFuzzer may
// leave from inside a run.
struct IniFuzzBench {
    std::filesystem::path root;
    host::PnpManager pnp;
    host::DeviceNode* node = nullptr;
    std::unique_ptr<host::TestDeviceObject> fdo;

    IniFuzzBench() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ini-fuzz-systemroot-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        root = pattern;
        host::SetSystemRoot(root.string());
        host::DeviceNodeConfig config;
        // The simulated headset, as the host USB bus names it.
        config.hardwareIds = {"USB\\VID_F1B0&PID_0A01&REV_0100", "USB\\VID_F1B0&PID_0A01"};
        node = pnp.CreateNode(config);
        if (node == nullptr) {
            std::abort();
        }
        fdo = std::make_unique<host::TestDeviceObject>(node->DriverKeyPath());
        // The device node lives as long as the run: its pool is no input's leak.
        host::Pool::Forget(host::Pool::Mark());
    }
};

IniFuzzBench& Bench() {
    static IniFuzzBench* bench = [] {
        auto* created = new IniFuzzBench;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Bench().root, ignored);
        });
        return created;
    }();
    return *bench;
}

} // namespace

void FuzzOneInput(const uint8_t* data, size_t size) {
    IniFuzzBench& bench = Bench();
    std::filesystem::path file = bench.root / "TAVORINQ47C.INI";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
        std::perror("writing the INI file");
        std::abort();
    }
    // Every input starts from a device that never imported anything.
    host::Registry::DeleteKey(host::DriverKeyPath(bench.fdo->Get()) + "\\Settings");
    if (!NT_SUCCESS(IniImportSettings(bench.fdo->Get(), bench.node->Pdo()))) {
        std::abort(); // only a failed reader allocation may fail it, and nothing injects one
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    // The reader's messages would pile up over millions of inputs.
    host::DebugLog::Clear();
}
