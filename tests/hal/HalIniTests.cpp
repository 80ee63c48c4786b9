// The example INI file installed with the driver, end to end: at the headset's first
// start its control values reach "Settings" and from there the device.
#include "HalTestSupport.h"

#include "kernel/host/HostFiles.h"
#include "kernel/host/HostRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace hal_test {
namespace {

using sim::BrandedHeadset;

class HalIniTest : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "hal-ini-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        std::filesystem::copy_file(std::filesystem::path(__FILE__).parent_path().parent_path() /
                                       "fixtures" / "ini" / "TAVORINQ47C.INI",
                                   m_root / "TAVORINQ47C.INI");
        host::SetSystemRoot(m_root.string());
    }
    void TearDown() override {
        HalTest::TearDown();
        host::SetSystemRoot("");
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    int32_t DeviceValue(uint8_t unit, uint8_t selector, uint8_t channel) {
        std::optional<sim::ControlValue> value = headset->GetControl(unit, selector, channel);
        EXPECT_TRUE(value.has_value()) << "no control " << int(selector) << " on unit " << int(unit)
                                       << " channel " << int(channel);
        return value.has_value() ? value->current : INT32_MIN;
    }

    std::filesystem::path m_root;
};

TEST_F(HalIniTest, TheExampleFilesControlValuesReachTheDeviceAtTheFirstStart) {
    auto device = std::make_shared<BrandedHeadset>();
    // Values the file does not name stay as the device has them; those it names change.
    ASSERT_TRUE(device->SetControl(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1, 0));
    ASSERT_TRUE(device->SetControl(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kMute, 0, 1));
    ASSERT_EQ(StartHeadset(device), STATUS_SUCCESS);

    // The headset output type's volume, -12 dB on both channels, in 1/256 dB.
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 1), -12 * 256);
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kVolume, 2), -12 * 256);
    // The headset output's mute, off.
    EXPECT_EQ(DeviceValue(BrandedHeadset::kRenderFeatureUnit, sim::uac1::kMute, 0), 0);
}

} // namespace
} // namespace hal_test
