// The sampling-frequency request of a stream's endpoint, as the capture pin opens through
// the driver's whole start: sent where the endpoint's class-specific descriptor declares
// the control (and a device that stalls it then fails the capture, as before), never
// where it does not, so a device without the control records at its format's rate.
#include "HalTestSupport.h"

#include "miniports/MiniportWaveCyclic.h"

#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

namespace hal_test {
namespace {

using sim::BrandedHeadset;

constexpr uint8_t kCaptureEndpoint = BrandedHeadset::kCaptureEndpoint;
constexpr uint8_t kClassEndpointOut = 0x22;

struct RateCase {
    const char* name;
    bool declared;
    bool deviceStalls;
    bool requestSent;
    bool records;
};

class EndpointRate : public HalTest, public testing::WithParamInterface<RateCase> {};

TEST_P(EndpointRate, CaptureSendsTheRateOnlyWhereTheEndpointDeclaresTheControl) {
    const RateCase& c = GetParam();
    sim::DescriptorSet set = HeadsetDescriptors();
    SetRateControl(set, kCaptureEndpoint, c.declared);
    auto device = std::make_shared<BrandedHeadset>(std::move(set));
    sim::RequestMatch rate;
    rate.requestType = kClassEndpointOut;
    rate.request = sim::uac1::kSetCur;
    rate.index = kCaptureEndpoint;
    if (c.deviceStalls) {
        device->StallRequest(rate, sim::kAlways);
    }
    ASSERT_EQ(StartHeadset(device), STATUS_SUCCESS);
    device->PlaySine(kCaptureEndpoint, 1000.0, -6.0);

    host::KsClient client;
    auto filter = client.Open("HeadSetIn00Wave");
    ASSERT_TRUE(filter.ok()) << host::StatusToString(filter.status);
    auto pin = host::KsPin::Open(client, *filter.value, WAVE_PIN_STREAMING,
                                 host::WaveFormatExtensible(1, 48000, 16));
    ASSERT_TRUE(pin.ok()) << host::StatusToString(pin.status);
    NTSTATUS started = pin.value->StartCapture([](const uint8_t*, size_t) {});
    if (NT_SUCCESS(started)) {
        RunMs(200);
    }
    EXPECT_EQ(NT_SUCCESS(started) && pin.value->Bytes() > 0, c.records)
        << host::StatusToString(started);
    if (NT_SUCCESS(started)) {
        EXPECT_EQ(pin.value->Stop(), STATUS_SUCCESS);
    }
    pin.value.reset();
    filter.value.reset();

    std::vector<sim::ControlRecord> sent = device->ControlLog(rate);
    ASSERT_EQ(!sent.empty(), c.requestSent);
    if (!sent.empty()) {
        EXPECT_EQ(sent.front().out, (sim::Bytes{0x80, 0xBB, 0x00})) << "48000 Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointRate,
                         testing::Values(RateCase{"Declared", true, false, true, true},
                                         RateCase{"DeclaredButStalled", true, true, true, false},
                                         RateCase{"NotDeclared", false, false, false, true},
                                         RateCase{"NotDeclaredAndStallingIt", false, true, false,
                                                  true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace hal_test
