// The ASIO stream end to end: the whole driver started by PortCls on the simulated
// headset, and the ASIO test client in a user process streaming ten seconds of virtual
// time both ways through the rings the driver mapped into it. Every frame the client
// wrote reaches the headset's sink in order, and every frame the headset's microphone
// sent reaches the client.
#include "adapter/AdapterCreators.h"
#include "support/usbbench/UsbDeviceFixture.h"
#include "usb/UsbDevice.h"

#include "asio/host/AsioClient.h"
#include "sim/BrandedHeadset.h"

#include "framework/DeviceInterfaceClasses.h"
#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "portcls/host/HostPortCls.h"

#include <cstring>
#include <string>

namespace asio_test {
namespace {

using sim::BrandedHeadset;

// The user-mode client's idea of the wire format is the driver's.
static_assert(host::asio_ioctl::kCreateBuffers == IOCTL_ASIO_CREATE_BUFFERS &&
                  host::asio_ioctl::kStart == IOCTL_ASIO_START &&
                  host::asio_ioctl::kStop == IOCTL_ASIO_STOP &&
                  host::asio_ioctl::kGetChannelInfo == IOCTL_ASIO_GET_CHANNEL_INFO,
              "the test client's control codes");
static_assert(offsetof(host::AsioRingHeader, packetCount) ==
                  FIELD_OFFSET(ASIO_RING_HEADER, PacketCount),
              "the test client's ring header");

// The headset played what the client wrote, up to the client's stop (see the helper).
testing::AssertionResult PlayedAsWritten(const std::vector<uint8_t>& played,
                                         const std::vector<uint8_t>& written, size_t maxSilence) {
    std::string why;
    if (host::PlayedAsWritten(played, written, maxSilence, &why)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << why;
}

class AsioHeadsetTest : public usbdevice_test::UsbDeviceTest {
public:
    void SetUp() override {
        UsbDeviceTest::SetUp();
        // A driver that did not load leaves nothing to plug the headset into.
        if (HasFatalFailure()) {
            return;
        }
        AdapterRestoreDefaultCreators();
        headset = std::make_shared<BrandedHeadset>();
        port = bus->Plug(headset);
        ASSERT_NE(port, nullptr);
        node = port->Node();
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(pnp->AddDevice(node, driver), STATUS_SUCCESS);
        ASSERT_EQ(pnp->Start(node), STATUS_SUCCESS);
        bus->Log().SetLogIsochronous(false);
    }
    void TearDown() override {
        process.reset();
        UsbDeviceTest::TearDown();
        AdapterRestoreDefaultCreators();
    }

    std::shared_ptr<BrandedHeadset> headset;
    std::unique_ptr<host::UserProcess> process = std::make_unique<host::UserProcess>();
};

TEST_F(AsioHeadsetTest, TenSecondsStreamBothWaysThroughTheRingsWithoutLosingAFrame) {
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    host::AsioClient client(*process);
    ASSERT_EQ(client.Open(), STATUS_SUCCESS);
    std::optional<host::AsioClient::ChannelCounts> counts = client.Channels();
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->engines, 2u);
    EXPECT_EQ(counts->outputs, 2u);
    EXPECT_EQ(counts->inputs, 1u);
    ASSERT_EQ(client.SampleRate(), std::optional<uint32_t>(48000));
    ASSERT_EQ(client.CreateBuffers(256), STATUS_SUCCESS);
    ASSERT_EQ(client.Start(), STATUS_SUCCESS);
    EXPECT_EQ(client.Run(10000), 0) << "buffer switches stopped coming";
    ASSERT_EQ(client.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(client.Gaps(), 0u);
    // One switch per transfer of the signal (capture) ring: 1 ms transfers.
    EXPECT_GE(client.Switches(), 9500u);
    EXPECT_LE(client.Switches(), 10100u);

    sim::IsoSink sink = headset->Sink(BrandedHeadset::kRenderEndpoint);
    EXPECT_EQ(sink.Errors(), 0) << (sink.ErrorMessages().empty() ? "" : sink.ErrorMessages()[0]);
    EXPECT_EQ(sink.Runs(), 1) << "the render stream was interrupted";
    const std::vector<uint8_t>& played = sink.Received(BrandedHeadset::kRender16BitAlt);
    ASSERT_GE(played.size(), 480000u * 4 - 48 * 4 * 10) << "ten seconds, less in flight";
    EXPECT_TRUE(PlayedAsWritten(played, client.SentBytes(), 48 * 4 * 4));

    sim::IsoSource source = headset->Source(BrandedHeadset::kCaptureEndpoint);
    const std::vector<uint8_t>& recorded = client.ReceivedBytes();
    ASSERT_GE(recorded.size(), 480000u * 2 - 48 * 2 * 20) << "ten seconds, less in flight";
    ASSERT_LE(recorded.size(), source.Sent().size());
    EXPECT_EQ(std::memcmp(recorded.data(), source.Sent().data(), recorded.size()), 0)
        << "the client's input is not what the microphone sent, in order";
    EXPECT_EQ(client.FramesReceived(), recorded.size() / 2);

    EXPECT_EQ(client.Close(), STATUS_SUCCESS);
    EXPECT_TRUE(process->Views().empty()) << "closing left the rings mapped";
}

TEST_F(AsioHeadsetTest, ThirtyTwoBitClientStreamsThroughRingsBelowFourGigabytes) {
    process = std::make_unique<host::UserProcess>(true);
    headset->PlaySine(BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    host::AsioClient client(*process);
    ASSERT_EQ(client.Open(), STATUS_SUCCESS);
    ASSERT_EQ(client.CreateBuffers(96), STATUS_SUCCESS);
    for (const host::UserProcess::MappedView& view : process->Views()) {
        EXPECT_LT(reinterpret_cast<uintptr_t>(view.address) + view.length, 0x100000000ull);
    }
    ASSERT_EQ(client.Start(), STATUS_SUCCESS);
    EXPECT_EQ(client.Run(1000), 0);
    ASSERT_EQ(client.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(client.Gaps(), 0u);
    sim::IsoSink sink = headset->Sink(BrandedHeadset::kRenderEndpoint);
    const std::vector<uint8_t>& played = sink.Received(BrandedHeadset::kRender16BitAlt);
    ASSERT_GE(played.size(), 48000u * 4 - 48 * 4 * 4);
    EXPECT_TRUE(PlayedAsWritten(played, client.SentBytes(), 48 * 4 * 4));
    ASSERT_GE(client.ReceivedBytes().size(), 48000u * 2 - 48 * 2 * 20);
    sim::IsoSource source = headset->Source(BrandedHeadset::kCaptureEndpoint);
    ASSERT_LE(client.ReceivedBytes().size(), source.Sent().size());
    EXPECT_EQ(std::memcmp(client.ReceivedBytes().data(), source.Sent().data(),
                          client.ReceivedBytes().size()),
              0);
}

// A driver image not linked with the integrity-check flag is refused the process-exit
// notification: the driver loads and the headset starts with its filters, but its ASIO
// interface stays off, also to an open through another of the device's names, since
// nothing would end a client whose owner exits; the debugger says why at each step.
class AsioWithoutProcessNotifyTest : public AsioHeadsetTest {
public:
    void SetUp() override {
        host::DebugLog::Clear();
        host::RefuseProcessNotifyRegistrations(true);
        AsioHeadsetTest::SetUp();
    }
    void TearDown() override {
        AsioHeadsetTest::TearDown();
        host::RefuseProcessNotifyRegistrations(false);
    }
};

TEST_F(AsioWithoutProcessNotifyTest, TheHeadsetStartsWithItsAsioInterfaceOffAndSaysWhy) {
    const std::string off = "the ASIO interface is off: the process-exit notification, which it "
                            "needs to end a client whose owner exits, could not be registered";
    EXPECT_TRUE(host::DebugLog::Contains(
        "DriverEntry the process-exit notification could not be registered (0xc0000022): the "
        "ASIO interface, which needs it to end a client whose owner exits, is off"));
    EXPECT_TRUE(host::DebugLog::Contains("AdapterStartDevice " + off));
    PDEVICE_OBJECT fdo = host::PortCls::AdapterDeviceOf(node->Pdo());
    ASSERT_NE(fdo, nullptr);
    EXPECT_TRUE(host::PortCls::FindSubdevice(fdo, "GlobalTopo").has_value());
    EXPECT_TRUE(host::PortCls::FindSubdevice(fdo, "HeadSetOut00Wave").has_value());

    std::vector<host::DeviceInterface> asio =
        host::DeviceInterfaces(GUID_DEVINTERFACE_ASIO_PRIVATE);
    ASSERT_EQ(asio.size(), 1u);
    EXPECT_FALSE(asio[0].enabled);
    host::AsioClient client(*process);
    EXPECT_EQ(client.Open(), STATUS_OBJECT_NAME_NOT_FOUND);

    // The device's own enumeration interface (the filters list the class too) is on.
    std::optional<host::DeviceInterface> enumeration;
    for (const host::DeviceInterface& found :
         host::DeviceInterfaces(GUID_DEVINTERFACE_ENUM_PRIVATE)) {
        if (found.referenceString == "OVEnumPrivateInterface") {
            enumeration = found;
        }
    }
    ASSERT_TRUE(enumeration.has_value());
    ASSERT_TRUE(enumeration->enabled);
    std::string link = enumeration->symbolicLink.substr(0, enumeration->symbolicLink.rfind('\\'));
    host::OpenRequest request;
    request.path = std::u16string(link.begin(), link.end()) + u"\\OVASIOPrivateInterface";
    host::OpenResult opened = process->Open(request);
    EXPECT_EQ(opened.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(host::DebugLog::Contains("AdapterDispatchCreate " + off));
}

} // namespace
} // namespace asio_test
