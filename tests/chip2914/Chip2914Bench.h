// The bench of the chip-2914 suites: the simulated chip-2914 device started with the
// chip-2914 HAL behind the bench's USB device object (the shared chip-family bench), and
// readers of what the device saw.
#pragma once
#include "support/usbbench/ChipFamilyFixture.h"

#include "usb/objects/Unit.h"
#include "usb/variants/chip2914/UsbHal2914.h"

#include "sim/Chip2914Device.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace chip2914_test {

using Chip = sim::Chip2914Device;

class Chip2914Test : public usbdevice_test::ChipFamilyTest<CUsbHal2914> {
public:
    void SetUp() override;

    // Plugs the device (the maker's generic chip-2914 product unless given), writes each
    // setting as a four-byte "Settings" value (the one-byte LED switches as one byte),
    // and starts it. The start's status.
    NTSTATUS Start(std::shared_ptr<Chip> device = nullptr,
                   const std::map<std::string, uint32_t>& settings = {});

    // The configuration descriptor the device object now holds.
    std::vector<uint8_t> Configuration() const;
    // The register reports the device received, as (register, value).
    std::vector<std::pair<uint8_t, uint16_t>> Reports() const;
    // Class SET_CUR requests to an entity's control, with their one- or two-byte values.
    std::vector<int> SetCurValues(uint8_t entity, uint8_t control) const;

    std::shared_ptr<Chip> chip;
};

} // namespace chip2914_test
