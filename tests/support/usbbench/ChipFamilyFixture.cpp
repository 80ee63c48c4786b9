/*
 * Builds what the chip-family suites share: ULONG settings turned into little-endian bytes and
 * written under a registry path, the class SET_CUR requests the simulated device logged for one
 * control picked out and decoded, and an entity found in a UAC1 HAL by id. The functions keep no
 * state of their own.
 */
#include "support/usbbench/ChipFamilyFixture.h"

#include "kernel/host/HostRegistry.h"

namespace usbdevice_test {

std::vector<uint8_t> SettingUlong(uint32_t value) {
    // Low byte first, so 0x01020304 becomes {0x04, 0x03, 0x02, 0x01}.
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

SettingBytes SettingUlongs(const std::map<std::string, uint32_t>& values) {
    SettingBytes bytes;
    for (const auto& [name, value] : values) {
        bytes[name] = SettingUlong(value);
    }
    return bytes;
}

std::vector<std::pair<uint16_t, int>> ClassSetCurs(const sim::UsbSimDevice& device,
                                                   uint8_t controlInterface, uint8_t entity,
                                                   uint8_t control) {
    std::vector<std::pair<uint16_t, int>> values;
    sim::RequestMatch match;
    match.requestType = 0x21;
    match.request = 0x01;
    // The entity id goes in wIndex's high byte and the interface number in its low one; entity 6
    // on interface 0 gives 0x0600.
    match.index = uint16_t(entity << 8 | controlInterface);
    for (const sim::ControlRecord& record : device.ControlLog(match)) {
        // wValue's high byte is the control selector, so requests to the entity's other controls
        // are skipped.
        if ((record.setup.value >> 8) != control) {
            continue;
        }
        // Two or more bytes are read as a signed little-endian value ({0x00, 0x80} gives -32768);
        // a lone byte stays unsigned; an empty payload gives -1.
        values.emplace_back(record.setup.value, record.out.size() >= 2
                                                    ? int16_t(record.out[0] | record.out[1] << 8)
                                                    : int(record.out.empty() ? -1 : record.out[0]));
    }
    return values;
}

PCUNIT EntityById(CUsbHalUac1* hal, ULONG id) {
    PCUNIT entity = nullptr;
    // A null HAL and a failed lookup both give null.
    if (hal == nullptr || !NT_SUCCESS(hal->FindEntityById(id, &entity))) {
        return nullptr;
    }
    return entity;
}

void SeedSettingsAt(const std::string& path, const SettingBytes& settings) {
    for (const auto& [name, bytes] : settings) {
        EXPECT_TRUE(host::Registry::SetValue(path, name, REG_BINARY, bytes)) << name;
    }
}

} // namespace usbdevice_test
