// Names for the requests of the USB traffic log, as lsusb and usbmon users read them: the
// audio class requests (GET_CUR, SET_CUR, GET_MIN ... for UAC1; GET_CUR, GET_RANGE ...
// for UAC2) with the entity, control and channel they address, taken from the device's
// own audio-control descriptors, and the branded headset maker's vendor requests. Host
// code.
#pragma once
#include "sim/DescriptorSet.h"
#include "usb/host/UsbBus.h"

#include <cstdint>
#include <map>
#include <string>

namespace headset_sim {

class UsbRequestNames {
public:
    // `descriptors`: the device's (read with the bounded walker, so a replayed device's
    // hostile set names what it can). `makersProtocol`: the device speaks the branded
    // headset maker's vendor requests.
    UsbRequestNames(const sim::DescriptorSet& descriptors, bool makersProtocol);

    // The entry's request with its name in front: "GET_CUR feature unit 2 VOLUME channel 1
    // (CLASS_INTERFACE IN request 0x81 value 0x0201 index 0x0200 length 2)". A request
    // it cannot name more plainly comes back as logged.
    std::string Name(const host::UsbTrafficEntry& entry) const;

private:
    struct Entity {
        uint8_t subtype = 0;
        uint16_t terminalType = 0; // terminals
    };

    std::string ClassRequest(const host::UsbSetup& setup) const;
    std::string VendorRequest(const host::UsbSetup& setup) const;
    // "feature unit 2", "output terminal 3 (headset)", "entity 9" for one it lacks.
    std::string EntityName(uint8_t id) const;
    // The control selector's name for the entity's kind; "control 0xNN" otherwise.
    std::string ControlName(uint8_t id, uint8_t selector) const;
    std::string EndpointControlName(uint8_t selector) const;

    std::map<uint8_t, Entity> m_entities;
    bool m_uac2 = false;
    bool m_makersProtocol = false;
};

} // namespace headset_sim
