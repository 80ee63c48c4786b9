#include "Chip8137Bench.h"

#include "adapter/AdapterCreators.h"
#include "usb/variants/chip8137_2926/UsbHal2926.h"
#include "usb/variants/chip8137_2926/UsbHal8137.h"

#include "kernel/host/HostRegistry.h"

namespace chip8137_test {

void ChipTwinTest::SetUp() {
    UsbDeviceTest::SetUp();
    // The bench's device object, but the driver's own topology and wave miniports.
    g_AdapterCreators.CreateMiniportTopology = g_DefaultAdapterCreators.CreateMiniportTopology;
    g_AdapterCreators.CreateMiniportWaveCyclic = g_DefaultAdapterCreators.CreateMiniportWaveCyclic;
}

void ChipTwinTest::TearDown() {
    hal = nullptr;
    UsbDeviceTest::TearDown();
}

NTSTATUS ChipTwinTest::Start(Chip chip, std::shared_ptr<Twin> model) {
    if (!model) {
        model = chip == Chip::k8137 ? std::make_shared<sim::Chip8137Device>()
                                    : std::make_shared<sim::Chip2926Device>();
    }
    device = std::move(model);
    bench.createHal = [this, chip](PUNKNOWN outer, CAudioHal** created) -> NTSTATUS {
        PNONDELEGATINGUNKNOWN unknown = nullptr;
        auto create = chip == Chip::k8137 ? CreateUsbHal8137 : CreateUsbHal2926;
        NTSTATUS status =
            create(&unknown, outer, bench.device->VendorId(), bench.device->ProductId());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        hal = static_cast<CUsbHalUac1*>(static_cast<CUnknown*>(unknown));
        *created = hal;
        return STATUS_SUCCESS;
    };
    NTSTATUS status = PlugAndStart(device);
    if (!NT_SUCCESS(status)) {
        hal = nullptr;
    }
    return status;
}

void ChipTwinTest::Remove() {
    hal = nullptr;
    RemoveAndUnplug();
}

PCUNIT ChipTwinTest::Entity(ULONG id) const {
    PCUNIT entity = nullptr;
    if (hal == nullptr || !NT_SUCCESS(hal->FindEntityById(id, &entity))) {
        return nullptr;
    }
    return entity;
}

CUnitUac1Feature* ChipTwinTest::Feature(ULONG id) const {
    PCUNIT entity = Entity(id);
    return entity != nullptr && entity->GetType() == 6 ? static_cast<CUnitUac1Feature*>(entity)
                                                       : nullptr;
}

std::vector<std::pair<uint16_t, int>> ChipTwinTest::SetCurs(uint8_t entity, uint8_t control) const {
    std::vector<std::pair<uint16_t, int>> values;
    sim::RequestMatch match;
    match.requestType = 0x21;
    match.request = 0x01;
    match.index = uint16_t(entity << 8 | Twin::kControlInterface);
    for (const sim::ControlRecord& record : device->ControlLog(match)) {
        if ((record.setup.value >> 8) != control) {
            continue;
        }
        values.emplace_back(record.setup.value, record.out.size() >= 2
                                                    ? int16_t(record.out[0] | record.out[1] << 8)
                                                    : int(record.out.empty() ? -1 : record.out[0]));
    }
    return values;
}

} // namespace chip8137_test
