// The suites that start a device with the example INI file installed wrap their bench
// fixture in WithExampleIni: after the bench's set-up a new temporary folder holding
// tests/fixtures/ini/TAVORINQ47C.INI becomes the host's \SystemRoot\, and after the
// bench's tear-down (the device gone) the system root is cleared and the folder removed.
#pragma once
#include "kernel/host/HostFiles.h"
#include "sim/DescriptorLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace usbdevice_test {

template <class BenchFixture> class WithExampleIni : public BenchFixture {
protected:
    void SetUp() override {
        BenchFixture::SetUp();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "example-ini-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        std::filesystem::path tests = GLOBALTOPO_TESTS_DIR;
        std::filesystem::copy_file(tests / "fixtures" / "ini" / "TAVORINQ47C.INI",
                                   m_root / "TAVORINQ47C.INI");
        host::SetSystemRoot(m_root.string());
    }
    void TearDown() override {
        BenchFixture::TearDown();
        host::SetSystemRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::filesystem::path m_root;
};

} // namespace usbdevice_test
