// The fixture of the suites that start the driver on a simulated device with the control
// test HAL, and reach that HAL through the device object's IMiniportUpdate face.
#pragma once
#include "ControlTestHal.h"
#include "support/usbbench/UsbDeviceFixture.h"

namespace controls_test {

class ControlTestHalTest : public usbdevice_test::UsbDeviceTest {
protected:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        bench.createHal = CreateControlTestHal;
    }
    // The started device's HAL; null, with a test failure, when the device has none.
    CControlTestHal* Hal() {
        IMiniportUpdate* update = nullptr;
        EXPECT_EQ(Device()->QueryInterface(IID_IMiniportUpdate, reinterpret_cast<PVOID*>(&update)),
                  STATUS_SUCCESS);
        if (update == nullptr) {
            return nullptr;
        }
        update->Release();
        return static_cast<CControlTestHal*>(update);
    }
};

} // namespace controls_test
