// The bench of the chip-4871 suites: the simulated chip-4871 device started as users
// start it, by the generic device object whose factory gives it the chip-4871 HAL, with
// the driver's own topology and wave miniports (the shared chip-family bench), and the
// HAL's effect units and render engine at hand.
#pragma once
#include "support/usbbench/ChipFamilyFixture.h"

#include "usb/variants/chip4871/Unit4871Effect8B.h"
#include "usb/variants/chip4871/Unit4871Effect8C.h"
#include "usb/variants/chip4871/UsbHal4871.h"
#include "usb/variants/chip4871/UsbStreamEngine4871Out.h"

#include "sim/Chip4871Device.h"

#include <map>
#include <memory>
#include <string>

namespace chip4871_test {

using Chip = sim::Chip4871Device;

class Chip4871Test : public usbdevice_test::ChipFamilyTest<CUsbHal4871> {
public:
    void SetUp() override;

    // Plugs the device (the maker's generic chip-4871 product unless given), writes each
    // setting as a four-byte "Settings" value, and starts it. The start's status.
    NTSTATUS Start(std::shared_ptr<Chip> device = nullptr,
                   const std::map<std::string, uint32_t>& settings = {});

    // The started HAL's parts (the generic device object adopted the HAL).
    CUnit4871Effect8B* Reverb() const;
    CUnit4871Effect8C* Virtualiser() const;
    CUsbStreamEngine4871Out* RenderEngine() const;

    std::shared_ptr<Chip> chip;

private:
    CUsbHal4871* StartedHal() const;
};

} // namespace chip4871_test
