// The bench of the ASIO suites: the real DriverEntry started on the simulated headset
// with a HAL whose stream engines are stand-ins carrying formats, directions, terminal
// kinds and ASIO capability; user-mode callers that open the ASIO private interface;
// and the records of the interface as the user-mode driver sees them.
#pragma once
#include "FakeEngineHal.h"
#include "support/usbbench/UsbDeviceFixture.h"

#include "asio/host/AsioClient.h"

#include "usb/UsbDevice.h"

#include "sim/BrandedHeadset.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace asio_test {

WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits, USHORT validBits = 0);
// A format with the maker's DSD subtype.
WAVEFORMATEXTENSIBLE Dsd(USHORT channels, ULONG rate, USHORT bits);

// A render and a capture engine of the headset: 16- and 24-bit PCM at 44.1 and 48 kHz,
// stereo out, mono in.
std::vector<EngineSpec> HeadsetEngines();

using host::ToUlongs;
using host::Ulongs;

// A CreateBuffers request: the period and the {isInput, channel} entries.
std::vector<uint8_t> BuffersRequest(uint32_t period,
                                    std::initializer_list<std::pair<bool, uint32_t>> channels);
// A handle as a request carries it: 8 bytes, or 4 from a 32-bit process.
std::vector<uint8_t> HandleBytes(HANDLE handle, bool caller32Bit = false);

// A ring as its owner sees it through its own mapping.
struct RingView {
    ASIO_RING_HEADER* header = nullptr;
    uint8_t* data = nullptr;
};

class AsioTest : public usbdevice_test::UsbDeviceTest {
public:
    void SetUp() override;
    void TearDown() override;

    // Plugs the headset (or `model`) and starts it with a HAL of these engines; the
    // ASIO settings are set up at the HAL's start, as every device configuration does.
    NTSTATUS StartWith(std::vector<EngineSpec> engines,
                       std::shared_ptr<sim::BrandedHeadset> model = nullptr);
    // The ASIO interface's link; empty unless it is enabled.
    std::string AsioLink() const;
    // Opens the ASIO interface from `process`; null (and a test failure) when it fails.
    HANDLE OpenAsio(host::UserProcess& process);

    host::IoctlResult Call(host::UserProcess& process, HANDLE handle, ULONG code,
                           const std::vector<uint8_t>& input = {}, ULONG outputLength = 0);
    // A request whose ULONG answer is wanted; the status must be success.
    uint32_t CallUlong(host::UserProcess& process, HANDLE handle, ULONG code,
                       const std::vector<uint8_t>& input = {});
    ASIO_CHANNEL_INFO ChannelInfo(host::UserProcess& process, HANDLE handle, LONG channel,
                                  bool input, NTSTATUS* status = nullptr);

    // The stand-in engine at `index` of the started device's HAL (borrowed).
    CFakeEngine* Engine(ULONG index) const;
    // CreateBuffers from `process`: the addresses it handed back (8 bytes each, 4 for a
    // 32-bit process), or its failure in *status.
    std::vector<uint64_t> CreateBuffers(host::UserProcess& process, HANDLE handle,
                                        const std::vector<uint8_t>& request, ULONG engines,
                                        NTSTATUS* status = nullptr);
    // The ring at a user address of `process`, through the process's own view.
    static RingView Ring(host::UserProcess& process, uint64_t address);

    std::string SettingsPath() const;
    // A 4-byte value of "Settings", or nullopt.
    std::optional<uint32_t> StoredSetting(const char* name) const;

    std::shared_ptr<sim::BrandedHeadset> headset;
    std::vector<EngineSpec> engineSpecs;
};

} // namespace asio_test
