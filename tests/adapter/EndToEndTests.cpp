// The driver from load to removal: filters and interfaces as an audio stack and a
// user-mode ASIO driver see them, requests from native and 32-bit callers, and nothing
// left behind.
#include "AdapterFixture.h"

#include "portcls/host/HostPortCls.h"

namespace adapter_test {
namespace {

using Names = std::vector<std::string>;

// Copies the value's bytes in host order into a buffer of sizeof(ULONG) bytes, the input form the
// ASIO requests below take.
std::vector<uint8_t> Ulong(ULONG value) {
    std::vector<uint8_t> bytes(sizeof(value));
    memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

TEST_F(AdapterTest, DriverLoadsStartsServesFiltersAndAsioAndLeavesNothingAfterRemoval) {
    // The pool mark is taken before the load, so the final leak report covers every allocation
    // from load through unload.
    uint64_t mark = host::Pool::Mark();
    // The first render engine is a headset with the ASIO flag set, which is what turns the ASIO
    // interface on; the three engines name their wave filters HeadSetOut00, HeadSetOut01 and
    // HeadSetIn00.
    bench.engines = {Render(TERMINAL_KIND_HEADSET, true), Render(), Capture()};
    LoadPlugAndStart();

    // The filters, as an audio stack finds them.
    const Names filters = {"GlobalTopo", "HeadSetOut00Wave", "HeadSetOut01Wave", "HeadSetIn00Wave"};
    EXPECT_EQ(FilterNames(KSCATEGORY_AUDIO), filters);
    // The enumeration class also lists the device's own enumeration interface.
    Names enumerated = filters;
    enumerated.insert(enumerated.begin(), "OVEnumPrivateInterface");
    EXPECT_EQ(FilterNames(GUID_DEVINTERFACE_ENUM_PRIVATE), enumerated);
    EXPECT_EQ(FilterNames(KSCATEGORY_RENDER), (Names{"HeadSetOut00Wave", "HeadSetOut01Wave"}));
    EXPECT_EQ(FilterNames(KSCATEGORY_CAPTURE), Names{"HeadSetIn00Wave"});
    host::KsClient client;
    {
        auto wave = client.Open("HeadSetOut01Wave");
        ASSERT_TRUE(wave.ok()) << "opening HeadSetOut01Wave";
        // A wave filter here has two pins, and pin 1 is the bridge pin that is wired to the
        // topology filter.
        EXPECT_EQ(wave.value->PinCount().value, 2u);
        host::KsResult<host::KsPhysicalConnection> bridge = wave.value->PinPhysicalConnection(1);
        ASSERT_TRUE(bridge.ok()) << "HeadSetOut01Wave's bridge pin is not wired";
        // Topology pins follow the engines in order, so the second render engine's terminal is
        // topology pin 1 while the first one's is pin 0.
        EXPECT_EQ(bridge.value.pin, 1u) << "the topology pin of the engine's terminal";
        EXPECT_EQ(bridge.value.symbolicLink, client.FindFilter("GlobalTopo")->symbolicLink);
        // Both opens live in this block, so their results go out of scope before the ASIO section
        // and the removal.
        auto topology = client.Open("GlobalTopo");
        ASSERT_TRUE(topology.ok());
    }

    // The driver's own interfaces.
    std::optional<host::DeviceInterface> asio = Interface(GUID_DEVINTERFACE_ASIO_PRIVATE);
    ASSERT_TRUE(asio.has_value());
    EXPECT_TRUE(asio->enabled);
    EXPECT_TRUE(Interface(GUID_DEVINTERFACE_ENUM_PRIVATE)->enabled);

    // A native ASIO driver.
    {
        host::UserProcess native;
        host::OpenResult opened = native.Open(asio->symbolicLink);
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        // The file object of this open is kept to check that the recorder ties each ASIO call to
        // the open that made it.
        PFILE_OBJECT file = native.FileObject(opened.handle);
        host::IoctlResult name =
            native.DeviceIoControl(opened.handle, IOCTL_ASIO_GET_DRIVER_NAME, {}, 0);
        // With no output room the driver answers STATUS_BUFFER_OVERFLOW and reports the size it
        // needs: the 16 characters of "Test ASIO Device" plus the terminating zero make 17.
        EXPECT_EQ(name.status, STATUS_BUFFER_OVERFLOW);
        ASSERT_EQ(name.information, 17u);
        name = native.DeviceIoControl(opened.handle, IOCTL_ASIO_GET_DRIVER_NAME, {}, 17);
        EXPECT_EQ(name.status, STATUS_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.output.data())),
                  "Test ASIO Device");
        EXPECT_EQ(native.DeviceIoControl(opened.handle, IOCTL_ASIO_SET_SAMPLE_RATE, Ulong(96000), 0)
                      .status,
                  STATUS_SUCCESS);
        EXPECT_EQ(bench.asio.Last("SetSampleRate")->value, 96000u);
        EXPECT_EQ(bench.asio.Last("SetSampleRate")->fileObject, file);
        // Twelve zero bytes make an empty request; a native caller gets room for two 8-byte
        // addresses, 16 bytes.
        host::IoctlResult buffers = native.DeviceIoControl(opened.handle, IOCTL_ASIO_CREATE_BUFFERS,
                                                           std::vector<uint8_t>(12, 0), 16);
        EXPECT_EQ(buffers.status, STATUS_SUCCESS);
        EXPECT_EQ(buffers.information, 16u);
        EXPECT_EQ(native.Close(opened.handle), STATUS_SUCCESS);
        EXPECT_EQ(bench.asio.Last("Close")->fileObject, file);
    }

    // A 32-bit ASIO driver.
    {
        host::UserProcess wow(true);
        host::OpenResult opened = wow.Open(asio->symbolicLink);
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        // The handle has its top bit set, so a recorded 64-bit value of 0x80001234 shows that a
        // 32-bit caller's handle is widened with zeros, not with its sign.
        EXPECT_EQ(
            wow.DeviceIoControl(opened.handle, IOCTL_ASIO_SET_EVENT_HANDLE, Ulong(0x80001234), 0)
                .status,
            STATUS_SUCCESS);
        EXPECT_EQ(bench.asio.Last("SetEventHandle")->handle, 0x80001234ull);
        // The same request from a 32-bit caller returns the two addresses as 4-byte values, 8
        // bytes, while the recorder still sees a 16-byte output, the native width.
        host::IoctlResult buffers = wow.DeviceIoControl(opened.handle, IOCTL_ASIO_CREATE_BUFFERS,
                                                        std::vector<uint8_t>(12, 0), 8);
        EXPECT_EQ(buffers.status, STATUS_SUCCESS);
        EXPECT_EQ(buffers.information, 8u);
        // The expected bytes are the recorder's two addresses, kAddressBase and the one after it,
        // each cut to 32 bits.
        std::vector<uint8_t> expected = Ulong(ULONG(AsioRecorder::kAddressBase));
        std::vector<uint8_t> second = Ulong(ULONG(AsioRecorder::kAddressBase + 1));
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(buffers.output, expected);
        EXPECT_EQ(bench.asio.Last("CreateBuffers")->length, 16u);
        EXPECT_EQ(wow.Close(opened.handle), STATUS_SUCCESS);
    }

    EXPECT_EQ(Remove(), STATUS_SUCCESS);
    EXPECT_TRUE(FilterNames().empty()) << "filters still registered after removal";
    EXPECT_TRUE(host::PortCls::AdapterDevices().empty());
    EXPECT_EQ(bench.halsAlive, 0);
    // The driver is unloaded before the leak report so that what unloading frees is no longer
    // counted; clearing the pointer marks it gone.
    pnp->UnloadDriver(driver);
    driver = nullptr;
    EXPECT_EQ(host::Pool::LeakReport(mark), "") << "pool still held after removal";
}

} // namespace
} // namespace adapter_test
