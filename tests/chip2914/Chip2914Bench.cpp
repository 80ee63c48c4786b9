/*
 * Starts and inspects the bench's simulated chip-2914 device. SetUp installs the chip-2914 HAL
 * factory on the shared chip-family bench. Start keeps the device in the chip member and seeds its
 * settings before starting it. The readers then decode what the device object holds or what the
 * chip recorded; Reports and SetCurValues dereference chip, so they need a prior Start.
 */
#include "Chip2914Bench.h"

namespace chip2914_test {

void Chip2914Test::SetUp() {
    ChipFamilyTest::SetUp();
    UseFamilyHal(CreateUsbHal2914);
}

NTSTATUS Chip2914Test::Start(std::shared_ptr<Chip> model,
                             const std::map<std::string, uint32_t>& settings) {
    // A null model gets a default-constructed chip, so chip is set after any Start, including a
    // failed one.
    chip = model ? std::move(model) : std::make_shared<Chip>();
    usbdevice_test::SettingBytes bytes = usbdevice_test::SettingUlongs(settings);
    // The LED switches are one-byte settings, so each is cut to its first byte after the four-byte
    // conversion.
    for (const char* name : {"NeedMuteLED", "ReverseMuteLED"}) {
        if (bytes.count(name) != 0) {
            bytes[name].resize(1);
        }
    }
    return StartSeeded(chip, bytes);
}

std::vector<uint8_t> Chip2914Test::Configuration() const {
    const auto* bytes = reinterpret_cast<const uint8_t*>(Usb()->GetConfigurationDescriptor());
    return std::vector<uint8_t>(bytes, bytes + Usb()->GetConfigurationDescriptorLength());
}

std::vector<std::pair<uint8_t, uint16_t>> Chip2914Test::Reports() const {
    std::vector<std::pair<uint8_t, uint16_t>> reports;
    for (const auto& report : chip->RegisterReports()) {
        // Byte 3 of each report is the register and bytes 1 and 2 its little-endian value; for
        // example, bytes 1 to 3 of {0x02, 0x30, 1} give (1, 0x3002).
        reports.emplace_back(report[3], uint16_t(report[1] | report[2] << 8));
    }
    return reports;
}

std::vector<int> Chip2914Test::SetCurValues(uint8_t entity, uint8_t control) const {
    std::vector<int> values;
    for (const auto& request :
         usbdevice_test::ClassSetCurs(*chip, Chip::kControlInterface, entity, control)) {
        values.push_back(request.second);
    }
    return values;
}

} // namespace chip2914_test
