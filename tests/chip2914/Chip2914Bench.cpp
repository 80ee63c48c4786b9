#include "Chip2914Bench.h"

#include "adapter/AdapterCreators.h"

#include "kernel/host/HostRegistry.h"

namespace chip2914_test {

void Chip2914Test::SetUp() {
    UsbDeviceTest::SetUp();
    // The bench's device object, but the driver's own topology and wave miniports.
    g_AdapterCreators.CreateMiniportTopology = g_DefaultAdapterCreators.CreateMiniportTopology;
    g_AdapterCreators.CreateMiniportWaveCyclic = g_DefaultAdapterCreators.CreateMiniportWaveCyclic;
    bench.createHal = [this](PUNKNOWN outer, CAudioHal** created) -> NTSTATUS {
        PNONDELEGATINGUNKNOWN unknown = nullptr;
        NTSTATUS status =
            CreateUsbHal2914(&unknown, outer, bench.device->VendorId(), bench.device->ProductId());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        hal = static_cast<CUsbHal2914*>(static_cast<CUnknown*>(unknown));
        *created = hal;
        return STATUS_SUCCESS;
    };
}

void Chip2914Test::TearDown() {
    hal = nullptr;
    UsbDeviceTest::TearDown();
}

NTSTATUS Chip2914Test::Start(std::shared_ptr<Chip> model,
                             const std::map<std::string, uint32_t>& settings) {
    chip = model ? std::move(model) : std::make_shared<Chip>();
    port = bus->Plug(chip);
    if (port == nullptr || port->Node() == nullptr) {
        ADD_FAILURE() << "the bus did not plug the chip-2914 device";
        return STATUS_UNSUCCESSFUL;
    }
    node = port->Node();
    for (const auto& [name, value] : settings) {
        std::vector<uint8_t> bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                                   uint8_t(value >> 24)};
        if (name == "NeedMuteLED" || name == "ReverseMuteLED") {
            bytes.resize(1);
        }
        EXPECT_TRUE(host::Registry::SetValue(SettingsPath(), name, REG_BINARY, bytes));
    }
    NTSTATUS status = pnp->AddDevice(node, driver);
    status = NT_SUCCESS(status) ? pnp->Start(node) : status;
    if (!NT_SUCCESS(status)) {
        hal = nullptr;
    }
    return status;
}

void Chip2914Test::Remove() {
    hal = nullptr;
    RemoveAndUnplug();
}

PCUNIT Chip2914Test::Entity(ULONG id) const {
    PCUNIT entity = nullptr;
    if (hal == nullptr || !NT_SUCCESS(hal->FindEntityById(id, &entity))) {
        return nullptr;
    }
    return entity;
}

std::vector<uint8_t> Chip2914Test::Configuration() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(Usb()->GetConfigurationDescriptor());
    return std::vector<uint8_t>(bytes, bytes + Usb()->GetConfigurationDescriptorLength());
}

std::vector<std::pair<uint8_t, uint16_t>> Chip2914Test::Reports() const {
    std::vector<std::pair<uint8_t, uint16_t>> reports;
    for (const auto& report : chip->RegisterReports()) {
        reports.emplace_back(report[3], uint16_t(report[1] | report[2] << 8));
    }
    return reports;
}

std::vector<int> Chip2914Test::SetCurValues(uint8_t entity, uint8_t control) const {
    std::vector<int> values;
    sim::RequestMatch match;
    match.requestType = 0x21;
    match.request = 0x01;
    match.index = uint16_t(entity << 8 | Chip::kControlInterface);
    for (const sim::ControlRecord& record : chip->ControlLog(match)) {
        if ((record.setup.value >> 8) != control) {
            continue;
        }
        values.push_back(record.out.size() >= 2 ? int16_t(record.out[0] | record.out[1] << 8)
                                                : int(record.out.empty() ? -1 : record.out[0]));
    }
    return values;
}

} // namespace chip2914_test
