// Helpers for driving a simulated device directly, without the bus: setup packets as
// the driver's requests form them, and a link that records what the device tells the
// bus.
#pragma once
#include "sim/UsbSimDevice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace simtest {

using sim::Bytes;
using sim::UsbSetup;

// bmRequestType values by direction, type and recipient.
constexpr uint8_t kStdIn = 0x80, kStdOut = 0x00;
constexpr uint8_t kStdInterfaceOut = 0x01, kStdEndpointIn = 0x82, kStdEndpointOut = 0x02;
constexpr uint8_t kClassInterfaceIn = 0xA1, kClassInterfaceOut = 0x21;
constexpr uint8_t kClassEndpointIn = 0xA2, kClassEndpointOut = 0x22;
constexpr uint8_t kVendorInterfaceIn = 0xC1, kVendorInterfaceOut = 0x41;
constexpr uint8_t kVendorOtherIn = 0xC3;

inline UsbSetup Request(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint16_t length) {
    return UsbSetup{requestType, request, value, index, length};
}

// The reply's bytes when the device acknowledged; a failure otherwise.
inline Bytes In(sim::UsbSimDevice& device, const UsbSetup& setup) {
    host::UsbReply r = device.Control(setup, {});
    EXPECT_EQ(r.handshake, host::UsbHandshake::Ack)
        << "request " << std::hex << int(setup.requestType) << "/" << int(setup.request) << " "
        << setup.value << " " << setup.index;
    return r.data;
}

inline host::UsbHandshake Out(sim::UsbSimDevice& device, UsbSetup setup, const Bytes& data) {
    setup.length = static_cast<uint16_t>(data.size());
    return device.Control(setup, data).handshake;
}

inline host::UsbHandshake Handshake(sim::UsbSimDevice& device, const UsbSetup& setup) {
    return device.Control(setup, {}).handshake;
}

// What a device told the bus through its link.
class RecordingLink : public host::UsbDeviceLink {
public:
    void DataReady(uint8_t endpointAddress) override {
        std::lock_guard g(m_lock);
        ready.push_back(endpointAddress);
    }
    void SetPortState(host::UsbPortState state) override {
        std::lock_guard g(m_lock);
        portStates.push_back(state);
    }
    void Unplug() override {
        std::lock_guard g(m_lock);
        ++unplugs;
    }
    host::UsbFrameTime Now() const override { return now; }

    std::vector<uint8_t> ready;
    std::vector<host::UsbPortState> portStates;
    int unplugs = 0;
    host::UsbFrameTime now{100, 0};

private:
    std::mutex m_lock;
};

} // namespace simtest
