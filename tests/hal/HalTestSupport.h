// The bench of the UAC1 HAL suites: the real branded adapter started by PortCls on the
// simulated headset, with the HAL behind it, a recorder of the HAL's notifications and
// readers of the device's instance key.
#pragma once
#include "support/usbbench/UsbDeviceFixture.h"

#include "framework/HalNotify.h"
#include "usb/TAVORINDevice.h"
#include "usb/UsbHalUac1.h"

#include "sim/BrandedHeadset.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hal_test {

// The headset's descriptors with the status endpoint's wMaxPacketSize, the device's
// product ID, the audio-control interface's protocol or an endpoint's controls changed.
sim::DescriptorSet HeadsetDescriptors();
void SetStatusPacketSize(sim::DescriptorSet& set, uint16_t size);
void SetProductId(sim::DescriptorSet& set, uint16_t productId);
void SetControlProtocol(sim::DescriptorSet& set, uint8_t protocol);
// Whether the class-specific descriptor after the endpoint declares the
// sampling-frequency control.
void SetRateControl(sim::DescriptorSet& set, uint8_t endpoint, bool declared);

// A REG_SZ value as UTF-8, or "<none>".
std::string RegistryString(const std::string& path, const std::string& name);
// A LONG kept in "Settings" (REG_BINARY, as the driver writes it), or nullopt.
std::optional<LONG> StoredLong(const std::string& path, const std::string& name);

constexpr LONG kDb = 65536;      // KS levels are in 1/65536 dB
constexpr int32_t kWireDb = 256; // the device's in 1/256 dB

class HalTest : public usbdevice_test::UsbDeviceTest {
public:
    void SetUp() override;
    void TearDown() override;

    // Plugs the headset (a new one unless given), runs `prepare` once its node exists
    // (to seed its registry keys), and starts it with the real adapter.
    NTSTATUS StartHeadset(std::shared_ptr<sim::BrandedHeadset> headset = nullptr,
                          const std::function<void()>& prepare = nullptr);
    // The same with any simulated device (`headset` stays as it was).
    NTSTATUS StartModel(std::shared_ptr<host::UsbDeviceModel> device,
                        const std::function<void()>& prepare = nullptr);
    // The "Settings" key of the started node's driver.
    std::string SettingsPath() const { return node->DriverKeyPath() + "\\Settings"; }

    // The started adapter and its HAL (borrowed; null before a successful start).
    TAVORINDevice* Adapter() const;
    CUsbHalUac1* Hal() const;

    // Registers for the HAL's notifications; they are recorded in `notified`.
    void ListenToHal();
    // Ends the registration (before a test removes the device itself).
    void StopListening();
    // Object ids of the control-change records received so far.
    std::vector<ULONG> Notified();
    void ClearNotified();

    // Lets the status thread take what the device sent.
    static void Settle() { RunMs(40); }

    std::shared_ptr<sim::BrandedHeadset> headset;

private:
    static void NTAPI OnHalNotify(PVOID Context, PVOID Argument1, PVOID Argument2);

    PVOID m_registration = nullptr;
    std::mutex m_lock;
    std::vector<ULONG> m_notified;
};

} // namespace hal_test
