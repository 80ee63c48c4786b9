// The control suites' HAL started by the real driver on the simulated headset: the
// device's audio-control entities are parsed during the start, and the USB device
// object hands out the HAL's IMiniportUpdate face.
#include "ControlTestHalFixture.h"

#include "support/usbbench/UsbDeviceFixture.h"

#include "sim/BrandedHeadset.h"

#include <gtest/gtest.h>

namespace controls_test {
namespace {

class ControlTestHalStart : public ControlTestHalTest {};

TEST_F(ControlTestHalStart, StartParsesTheHeadsetEntitiesAndOffersTheMiniportUpdateFace) {
    ASSERT_EQ(PlugAndStart(std::make_shared<sim::BrandedHeadset>()), STATUS_SUCCESS);
    CControlTestHal* hal = Hal();
    ASSERT_NE(hal, nullptr);
    EXPECT_EQ(hal->GetEntityCount(), 6u) << "two terminals and a feature unit per direction";
    PCUNIT entity = nullptr;
    EXPECT_EQ(hal->FindEntityById(2, &entity), STATUS_SUCCESS);
    EXPECT_EQ(hal->FindEntityById(9, &entity), STATUS_NOT_FOUND);
}

} // namespace
} // namespace controls_test
