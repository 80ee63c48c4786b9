// The bench of the chip-8137 and chip-2926 suites: a simulated device of either family
// started with its family's HAL behind the bench's USB device object (the shared
// chip-family bench).
#pragma once
#include "support/usbbench/ChipFamilyFixture.h"

#include "usb/objects/UnitUac1Feature.h"
#include "usb/variants/chip8137_2926/UsbHalFixedUac1.h"

#include "sim/Chip8137Device.h"

#include <memory>
#include <string>
#include <vector>

namespace chip8137_test {

using Twin = sim::Chip8137Device;
using Chip = sim::Chip8137Device::Chip;

class ChipTwinTest : public usbdevice_test::ChipFamilyTest<CUsbHalUac1> {
public:
    // Plugs the device (the maker's product of the chip unless given) and starts it with
    // the chip's HAL. The start's status.
    NTSTATUS Start(Chip chip, std::shared_ptr<Twin> device = nullptr);

    // The feature unit with that id, or null.
    CUnitUac1Feature* Feature(ULONG id) const;
    // Class SET_CUR requests to an entity's control: wValue and the value sent.
    std::vector<std::pair<uint16_t, int>> SetCurs(uint8_t entity, uint8_t control) const {
        return usbdevice_test::ClassSetCurs(*device, Twin::kControlInterface, entity, control);
    }

    std::shared_ptr<Twin> device;
};

constexpr ULONG kMute = 1;
constexpr ULONG kVolume = 2;

// A level in 1/65536 dB.
constexpr LONG Db(double db) {
    return LONG(db * 65536);
}

// "8137" or "2926", for test names and traces.
inline std::string ChipName(Chip chip) {
    return chip == Chip::k8137 ? "Chip8137" : "Chip2926";
}

} // namespace chip8137_test
