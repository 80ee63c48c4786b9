// Device initialisation imports the INI file of the system folder into "Settings"
// before anything reads them, once per file version.
#include "support/usbbench/ExampleIniFixture.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include "kernel/host/HostDevice.h"
#include "kernel/host/HostRegistry.h"
#include "sim/BrandedHeadset.h"

#include <string>
#include <vector>

namespace usbdevice_test {
namespace {

using IniOnStartTest = WithExampleIni<UsbDeviceTest>;

// Starting the headset with the example INI in place must leave the import's results under the
// driver key's Settings subkey by the time the start returns. That means the import ran during
// initialisation, before the device was configured.
TEST_F(IniOnStartTest, StartingTheHeadsetSeedsSettingsFromTheIniFileBeforeConfiguring) {
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::BrandedHeadset>()), STATUS_SUCCESS);
    std::string settings = host::DriverKeyPath(node->Pdo()) + "\\Settings";

    auto version = host::Registry::GetValue(settings, "IniVersion");
    ASSERT_TRUE(version.has_value()) << "the import did not run at initialisation";
    // The version is stored as four bytes, and its first byte carries the file's version number,
    // 3.
    ASSERT_EQ(version->data.size(), 4u);
    EXPECT_EQ(version->data[0], 3) << "the file's [VERSION]";

    auto volume = host::Registry::GetValue(settings, "Unit02_14_0");
    ASSERT_TRUE(volume.has_value()) << "the module section's control values were not written";
    EXPECT_EQ(volume->type, static_cast<uint32_t>(REG_BINARY));
    // The control value is stored as binary and compared byte for byte with what the module
    // section gives.
    EXPECT_EQ(volume->data, (std::vector<uint8_t>{0x00, 0x00, 0xF4, 0xFF}));
}

} // namespace
} // namespace usbdevice_test
