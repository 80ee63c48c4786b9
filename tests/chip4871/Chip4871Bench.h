// The bench of the chip-4871 suites: the simulated chip-4871 device started as users
// start it, by the generic device object whose factory gives it the chip-4871 HAL, with
// the driver's own topology and wave miniports (the shared chip-family bench), and the
// HAL's effect units and render engine at hand.
#pragma once
#include "support/usbbench/ChipFamilyFixture.h"

#include "usb/variants/chip4871/Unit4871Effect8B.h"
#include "usb/variants/chip4871/Unit4871Effect8C.h"
#include "usb/variants/chip4871/UsbHal4871.h"
#include "usb/variants/chip4871/UsbStreamEngine4871Out.h"

#include "sim/Chip4871Device.h"

#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace chip4871_test {

using Chip = sim::Chip4871Device;

class Chip4871Test : public usbdevice_test::ChipFamilyTest<CUsbHal4871> {
public:
    void SetUp() override;

    // Plugs the device (the maker's generic chip-4871 product unless given), writes each
    // setting as a four-byte "Settings" value, and starts it. The start's status.
    NTSTATUS Start(std::shared_ptr<Chip> device = nullptr,
                   const std::map<std::string, uint32_t>& settings = {});

    // The started HAL's parts (the generic device object adopted the HAL).
    CUnit4871Effect8B* Reverb() const;
    CUnit4871Effect8C* Virtualiser() const;
    CUsbStreamEngine4871Out* RenderEngine() const;

    std::shared_ptr<Chip> chip;

private:
    CUsbHal4871* StartedHal() const;
};

// The started device as an audio system reaches it: the topology filter with its two
// effect nodes, and the render wave filter's pin.
class Chip4871KsTest : public Chip4871Test {
public:
    void TearDown() override;

protected:
    static constexpr ULONG kNoNode = ~0u;

    // Opens the topology filter and finds the effect nodes by the node type each gives in
    // the effect-parameter set.
    void OpenTopology();
    // Switches an effect as a mixer does: its node's device-specific property. The device
    // then holds the same enable.
    void SetEffect(bool reverb, bool on);
    // Opens the render wave filter's pin for 16-bit 7.1 at 48 kHz. The open's status.
    NTSTATUS OpenRenderPin();
    // Stops and closes the pin; the stereo the device received on its 16-bit setting.
    std::vector<int16_t> StopAndReceive();

    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> topology;
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
    ULONG reverbNode = kNoNode;
    ULONG virtualiserNode = kNoNode;
};

} // namespace chip4871_test
