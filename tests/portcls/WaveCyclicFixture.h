// The wave-cyclic tests' fixture: the test driver of WaveCyclicTestDriver.h
// loaded and started, and a KS client that opens its filters and pins.
#pragma once
#include "WaveCyclicTestDriver.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "portcls/host/HostPortCls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace wctest {

class WaveCyclicTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLog();
        ASSERT_EQ(STATUS_SUCCESS, pnp.LoadDriver(DriverEntry, "WaveCyclicTest", &driver));
        host::DeviceNodeConfig config;
        config.instanceId = "USB\\VID_1234&PID_0002\\WAVECYCLIC";
        node = pnp.Plug(config, driver);
        ASSERT_NE(nullptr, node);
        ASSERT_EQ(STATUS_SUCCESS, pnp.Start(node));
        client = std::make_unique<host::KsClient>();
        render = Open("WcRender");
        capture = Open("WcCapture");
        ASSERT_TRUE(render && capture);
    }

    void TearDown() override {
        pins.clear();
        render.reset();
        capture.reset();
        client.reset();
    }

    std::unique_ptr<host::KsFilter> Open(const std::string& name) {
        auto filter = client->Open(name);
        EXPECT_EQ(STATUS_SUCCESS, filter.status) << "opening filter " << name;
        return std::move(filter.value);
    }

    // Opens pin 0 of a filter; the pin stays open until the test ends or resets it.
    host::KsPin* OpenPin(host::KsFilter& filter, const std::vector<uint8_t>& format,
                         NTSTATUS* status = nullptr, ULONG pinId = kWcPinStreaming) {
        auto pin = host::KsPin::Open(*client, filter, pinId, format);
        if (status) {
            *status = pin.status;
        }
        if (!pin.ok()) {
            return nullptr;
        }
        pins.push_back(std::move(pin.value));
        return pins.back().get();
    }

    void Close(host::KsPin* pin) {
        for (auto it = pins.begin(); it != pins.end(); ++it) {
            if (it->get() == pin) {
                pins.erase(it);
                return;
            }
        }
    }

    host::PnpManager pnp;
    PDRIVER_OBJECT driver = nullptr;
    host::DeviceNode* node = nullptr;
    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> render;
    std::unique_ptr<host::KsFilter> capture;
    std::vector<std::unique_ptr<host::KsPin>> pins;
};

// The first mismatch between what the hardware saw and the pattern, for messages.
inline std::string FirstMismatch(const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != Pattern(i)) {
            return "byte " + std::to_string(i) + " is " + std::to_string(bytes[i]) +
                   ", the source's is " + std::to_string(Pattern(i));
        }
    }
    return "";
}

} // namespace wctest
