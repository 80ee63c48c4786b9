// The example INI file installed with the driver, end to end: at the headset's first
// start its control values reach "Settings" and from there the device.
#include "HalTestSupport.h"

#include "support/usbbench/ExampleIniFixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace hal_test {
namespace {

using sim::BrandedHeadset;

class HalIniTest : public usbdevice_test::WithExampleIni<HalTest> {
protected:
    int32_t DeviceValue(uint8_t unit, uint8_t selector, uint8_t channel) {
        std::optional<sim::ControlValue> value = headset->GetControl(unit, selector, channel);
        EXPECT_TRUE(value.has_value()) << "no control " << int(selector) << " on unit " << int(unit)
                                       << " channel " << int(channel);
        return value.has_value() ? value->current : INT32_MIN;
    }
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
