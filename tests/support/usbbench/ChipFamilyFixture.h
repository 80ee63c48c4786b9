// What the chip-family suites share: a simulated device of the family started with the
// driver's own topology and wave miniports and the family's HAL (behind the bench's USB
// device object, or chosen by the generic one), "Settings" seeded before the start, the
// HAL's entities by id, and the class SET_CUR requests the device saw. Each family's
// bench adds its own device and readers.
#pragma once
#include "support/usbbench/UsbDeviceFixture.h"

#include "usb/UsbHalUac1.h"
#include "usb/objects/Unit.h"

#include "sim/UsbSimDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace usbdevice_test {

// "Settings" values by name, as the bytes to store (REG_BINARY).
using SettingBytes = std::map<std::string, std::vector<uint8_t>>;

// A four-byte little-endian value, as the driver stores its ULONG settings; each value
// of a map so.
std::vector<uint8_t> SettingUlong(uint32_t value);
SettingBytes SettingUlongs(const std::map<std::string, uint32_t>& values);

// The class SET_CUR requests (0x21, 0x01) the device saw to a control of an entity behind
// the audio-control interface: each one's wValue and the value it carried (a two-byte
// one signed, a one-byte one as it is, -1 for none), in order.
std::vector<std::pair<uint16_t, int>> ClassSetCurs(const sim::UsbSimDevice& device,
                                                   uint8_t controlInterface, uint8_t entity,
                                                   uint8_t control);

// The entity with that id in a UAC1-based HAL, or null.
PCUNIT EntityById(CUsbHalUac1* hal, ULONG id);

// Writes each setting under the key at `path`.
void SeedSettingsAt(const std::string& path, const SettingBytes& settings);

template <class THal> class ChipFamilyTest : public UsbDeviceTest {
public:
    // The family's HAL factory: the HAL aggregated with the outer unknown for the device's
    // IDs, handed out with one non-delegating reference.
    using CreateHal = NTSTATUS (*)(PNONDELEGATINGUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                                   USHORT ProductId);

    void TearDown() override {
        hal = nullptr;
        UsbDeviceTest::TearDown();
    }

    // The bench's device object creates the HAL with `create` (kept in `hal`), and the
    // driver's own topology and wave miniports run on it. From SetUp.
    void UseFamilyHal(CreateHal create) {
        g_AdapterCreators.CreateMiniportTopology = g_DefaultAdapterCreators.CreateMiniportTopology;
        g_AdapterCreators.CreateMiniportWaveCyclic =
            g_DefaultAdapterCreators.CreateMiniportWaveCyclic;
        bench.createHal = [this, create](PUNKNOWN outer, CAudioHal** created) -> NTSTATUS {
            PNONDELEGATINGUNKNOWN unknown = nullptr;
            NTSTATUS status =
                create(&unknown, outer, bench.device->VendorId(), bench.device->ProductId());
            if (!NT_SUCCESS(status)) {
                return status;
            }
            hal = static_cast<THal*>(static_cast<CUnknown*>(unknown));
            *created = hal;
            return STATUS_SUCCESS;
        };
    }

    // Plugs the device, writes each setting under the driver's "Settings" and starts it.
    // The start's status; `hal` is null after a failed start.
    NTSTATUS StartSeeded(std::shared_ptr<sim::UsbSimDevice> device,
                         const SettingBytes& settings = {}) {
        port = bus->Plug(std::move(device));
        if (port == nullptr || port->Node() == nullptr) {
            ADD_FAILURE() << "the bus did not plug the device";
            return STATUS_UNSUCCESSFUL;
        }
        node = port->Node();
        SeedSettingsAt(SettingsPath(), settings);
        NTSTATUS status = pnp->AddDevice(node, driver);
        status = NT_SUCCESS(status) ? pnp->Start(node) : status;
        if (!NT_SUCCESS(status)) {
            hal = nullptr;
        }
        return status;
    }

    // Removes the started device, its "Settings" and unplugs it, so that the next start
    // plugs another.
    void Remove() {
        hal = nullptr;
        RemoveAndUnplug();
    }

    // The started HAL (borrowed; null before a start) and its entity with that id.
    THal* Hal() const { return hal; }
    PCUNIT Entity(ULONG id) const { return EntityById(hal, id); }

    THal* hal = nullptr;
};

} // namespace usbdevice_test
