/*
 * Plugs in a simulated device of either chip family and starts it with that family's HAL; feature
 * units are then looked up by id among the started driver's entities.
 */
#include "Chip8137Bench.h"

#include "usb/variants/chip8137_2926/UsbHal2926.h"
#include "usb/variants/chip8137_2926/UsbHal8137.h"

namespace chip8137_test {

NTSTATUS ChipTwinTest::Start(Chip chip, std::shared_ptr<Twin> model) {
    if (!model) {
        model = chip == Chip::k8137 ? std::make_shared<sim::Chip8137Device>()
                                    : std::make_shared<sim::Chip2926Device>();
    }
    device = std::move(model);
    UseFamilyHal(chip == Chip::k8137 ? CreateUsbHal8137 : CreateUsbHal2926);
    return StartSeeded(device);
}

CUnitUac1Feature* ChipTwinTest::Feature(ULONG id) const {
    PCUNIT entity = Entity(id);
    // Only an entity whose type is 6 is cast to a feature unit; no entity, or one of any other
    // type, gives null.
    return entity != nullptr && entity->GetType() == 6 ? static_cast<CUnitUac1Feature*>(entity)
                                                       : nullptr;
}

} // namespace chip8137_test
