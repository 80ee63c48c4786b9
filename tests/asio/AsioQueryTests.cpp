// The queries of the ASIO private interface as a user-mode ASIO driver sends them to the
// started headset: driver name, channels and their names, sample types, latencies and
// buffer sizes, and the size queries that come first.
#include "AsioBench.h"

namespace asio_test {
namespace {

// Copies the bytes unchanged, embedded NULs included, so the terminator can be compared.
std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The product string is trimmed of trailing blanks. A size query reports the trimmed length with
// its NUL, and a buffer shorter than that is refused outright, not cut.
TEST_F(AsioTest, DriverNameIsTheProductStringWithoutTrailingBlanksAfterASizeQuery) {
    auto model = std::make_shared<sim::BrandedHeadset>();
    // String descriptor index 2 is used as the product string here; the three trailing blanks must
    // not appear in the name.
    model->SetString(2, u"TAVORIN GAMING HEADSET   ");
    ASSERT_EQ(StartWith(HeadsetEngines(), model), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);

    host::IoctlResult size = Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.information, sizeof("TAVORIN GAMING HEADSET")) << "the size with its NUL";

    // Exactly the reported size is enough.
    host::IoctlResult name =
        Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME, {}, ULONG(size.information));
    EXPECT_EQ(name.status, STATUS_SUCCESS);
    EXPECT_EQ(Text(name.output), std::string("TAVORIN GAMING HEADSET") + '\0');

    // Unlike the fixed name in the next tests, a product name that does not fit is refused, with
    // nothing written.
    host::IoctlResult small = Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME, {}, 5);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.information, 0u);
}

// A string descriptor whose bLength claims more than arrived is dropped, and the fixed name is
// used instead of the two characters that did arrive.
TEST_F(AsioTest, ProductStringThatLiesAboutItsLengthGivesTheFixedName) {
    auto model = std::make_shared<sim::BrandedHeadset>();
    // bLength 200 where 6 bytes arrive: the descriptor is not believed.
    model->SetRawString(2, {200, 3, 'A', 0, 'B', 0});
    ASSERT_EQ(StartWith(HeadsetEngines(), model), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);
    host::IoctlResult name = Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME, {}, 64);
    EXPECT_EQ(name.status, STATUS_SUCCESS);
    EXPECT_EQ(Text(name.output), std::string("Orvant USB ASIO Device") + '\0');
}

// With iProduct 0 the driver never asks the device for a string. The fixed name is cut to any
// buffer it does not fit, and it is always NUL-terminated.
TEST_F(AsioTest, DeviceNamingNoProductGetsTheFixedNameCutToTheBuffer) {
    sim::DescriptorSet descriptors = sim::BrandedHeadset::MakeDescriptors();
    descriptors.device[15] = 0; // iProduct
    ASSERT_EQ(StartWith(HeadsetEngines(), std::make_shared<sim::BrandedHeadset>(descriptors)),
              STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);
    const std::string fixed = "Orvant USB ASIO Device";
    // URB count before the name requests, so the final check catches any descriptor read they
    // cause.
    size_t reads = UrbRequests(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);

    host::IoctlResult size = Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    // 22 characters plus the NUL.
    EXPECT_EQ(size.information, fixed.size() + 1);
    // An 8-byte buffer receives 7 characters and a NUL, and the call succeeds.
    host::IoctlResult cut = Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME, {}, 8);
    EXPECT_EQ(cut.status, STATUS_SUCCESS);
    EXPECT_EQ(Text(cut.output), fixed.substr(0, 7) + '\0') << "cut and always terminated";
    host::IoctlResult whole = Call(process, asio, IOCTL_ASIO_GET_DRIVER_NAME, {}, 100);
    EXPECT_EQ(Text(whole.output), fixed + '\0');
    EXPECT_EQ(UrbRequests(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), reads)
        << "a device that names no product was asked for a string";
}

// The sample types offered are those every ASIO engine offers, in offered order. Engines without
// the ASIO bit are ignored even when they share nothing with the others.
TEST_F(AsioTest, SampleTypesAreThoseEveryAsioEngineOffersInTheOfferedOrder) {
    EngineSpec pcm16and24;
    pcm16and24.formats = {Pcm(2, 48000, 16), Pcm(2, 48000, 24)};
    EngineSpec pcm16only;
    pcm16only.capture = true;
    pcm16only.formats = {Pcm(1, 48000, 16)};
    EngineSpec containers;
    containers.formats = {Pcm(2, 48000, 32, 24), Pcm(2, 48000, 32, 16), Pcm(2, 48000, 32, 32),
                          Pcm(2, 48000, 24), Pcm(2, 48000, 16)};
    // Copied from the capture engine but with the ASIO bit cleared and only an 8-bit format, which
    // would leave no common type if it counted.
    EngineSpec notAsio = pcm16only;
    notAsio.asio = false;
    notAsio.formats = {Pcm(2, 48000, 8)};

    struct Case {
        const char* what;
        std::vector<EngineSpec> engines;
        std::vector<uint32_t> types;
    } cases[] = {
        {"one engine with 16 and 24 bits", {pcm16and24}, {16, 17}},
        {"a further engine with 16 bits only", {pcm16and24, pcm16only}, {16}},
        {"every container", {containers}, {16, 17, 24, 27, 18}},
        {"an engine without the ASIO bit does not count", {pcm16and24, notAsio}, {16, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts the driver with its own engine list.
        ASSERT_EQ(StartWith(c.engines), STATUS_SUCCESS);
        {
            host::UserProcess process;
            HANDLE asio = OpenAsio(process);
            host::IoctlResult size = Call(process, asio, IOCTL_ASIO_GET_SAMPLE_TYPES);
            EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
            // Two fixed ULONGs plus one per type; for example, two types give 8 + 8 = 16, matching
            // the default headset in the hostile table.
            EXPECT_EQ(size.information, 8 + 4 * c.types.size());

            host::IoctlResult types =
                Call(process, asio, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, ULONG(size.information));
            ASSERT_EQ(types.status, STATUS_SUCCESS);
            // The reply leads with the current type, 16 by default, then the count, then the
            // types.
            std::vector<uint32_t> expected = {16, uint32_t(c.types.size())};
            expected.insert(expected.end(), c.types.begin(), c.types.end());
            EXPECT_EQ(ToUlongs(types.output), expected);

            // One byte short of the reported size is refused.
            host::IoctlResult tooSmall =
                Call(process, asio, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, ULONG(size.information - 1));
            EXPECT_EQ(tooSmall.status, STATUS_BUFFER_TOO_SMALL);
        }
        // A fresh driver and device for the next case; the fixture's TearDown ends the last.
        TearDown();
        SetUp();
    }
}

// Latency index i picks an entry of the ms table {4, 6, 8, 10, 20, 30, 40, 50}. Frames are ms
// times rate/1000 rounded down, and the output latency is twice the input. For example, at 44100
// and index 7: 50 x 44 = 2200 and 4400. Buffer sizes are the 4 ms and 50 ms entries as minimum and
// maximum, the chosen entry as preferred, and granularity 1. In DSD, frames carry a factor of 64,
// the granularity is 64, and both the minimum and the preferred size use 6 ms in place of 4 (16896
// = 64 x 6 x 44).
TEST_F(AsioTest, LatenciesAndBufferSizesFollowRateIndexAndIoFormat) {
    EngineSpec render;
    render.formats = {Pcm(2, 44100, 16), Pcm(2, 48000, 16), Dsd(2, 88200, 32), Dsd(2, 96000, 32)};
    EngineSpec capture = render;
    capture.capture = true;
    ASSERT_EQ(StartWith({render, capture}), STATUS_SUCCESS);

    struct Case {
        ULONG ioFormat;
        ULONG rate;
        ULONG index;
        std::vector<uint32_t> latencies;   // input, output
        std::vector<uint32_t> bufferSizes; // minimum, maximum, preferred, granularity
    } cases[] = {
        {0, 48000, 4, {960, 1920}, {192, 2400, 960, 1}},
        {0, 44100, 0, {176, 352}, {176, 2200, 176, 1}},
        {0, 44100, 7, {2200, 4400}, {176, 2200, 2200, 1}},
        // 2822400 = 64 x 44100; the preferred size never uses the 4 ms entry.
        {1, 2822400, 0, {64 * 4 * 44, 64 * 4 * 88}, {16896, 64 * 50 * 44, 16896, 64}},
        {1, 2822400, 4, {64 * 20 * 44, 64 * 20 * 88}, {16896, 140800, 64 * 20 * 44, 64}},
        // 3072000 = 64 x 48000 and no multiple of 44100.
        {1, 3072000, 2, {64 * 8 * 48, 64 * 8 * 96}, {64 * 6 * 48, 64 * 50 * 48, 64 * 8 * 48, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "format " << c.ioFormat << " rate " << c.rate << " index " << c.index);
        host::UserProcess process;
        HANDLE asio = OpenAsio(process);
        // The order matters: the rate must belong to the I/O format, so the format is set first.
        ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_IO_FORMAT, Ulongs({c.ioFormat})).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({c.rate})).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_LATENCY, Ulongs({c.index})).status,
                  STATUS_SUCCESS);
        // Two ULONGs: input latency, then output latency.
        host::IoctlResult latencies = Call(process, asio, IOCTL_ASIO_GET_LATENCIES, {}, 8);
        ASSERT_EQ(latencies.status, STATUS_SUCCESS);
        EXPECT_EQ(ToUlongs(latencies.output), c.latencies);
        // Four ULONGs: minimum, maximum, preferred and granularity.
        host::IoctlResult sizes = Call(process, asio, IOCTL_ASIO_GET_BUFFER_SIZE, {}, 16);
        ASSERT_EQ(sizes.status, STATUS_SUCCESS);
        EXPECT_EQ(ToUlongs(sizes.output), c.bufferSizes);
        EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_SAMPLE_RATE), c.rate);
    }
}

// The reply is ten ULONGs: the current index, the count 8, and the eight ms entries. 39 bytes is
// one short of that.
TEST_F(AsioTest, BufferSizesListTheLatencyTableAfterASizeQuery) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);
    host::IoctlResult size = Call(process, asio, IOCTL_ASIO_GET_BUFFER_SIZES);
    EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size.information, 40u);
    EXPECT_EQ(Call(process, asio, IOCTL_ASIO_GET_BUFFER_SIZES, {}, 39).status,
              STATUS_BUFFER_TOO_SMALL);
    host::IoctlResult sizes = Call(process, asio, IOCTL_ASIO_GET_BUFFER_SIZES, {}, 40);
    ASSERT_EQ(sizes.status, STATUS_SUCCESS);
    EXPECT_EQ(ToUlongs(sizes.output), (std::vector<uint32_t>{4, 8, 4, 6, 8, 10, 20, 30, 40, 50}))
        << "the default latency index 4, then the table";
}

// Channel numbers run across the ASIO engines of each direction in start order, and each name
// gives the engine and the channel within it. The counts use the widest format each engine has in
// the current I/O format. out2 gives 6 outputs, and the DSD 8-channel format of in is not counted
// under PCM. An engine of microphone kind is named Mic rather than HeadSet.
TEST_F(AsioTest, ChannelsAreCountedAndNamedAcrossEnginesOfEachDirection) {
    EngineSpec out1;
    out1.formats = {Pcm(2, 48000, 16)};
    EngineSpec out2;
    out2.formats = {Pcm(6, 48000, 16), Pcm(2, 48000, 16)};
    EngineSpec mic;
    mic.capture = true;
    mic.kind = TERMINAL_KIND_MICROPHONE;
    mic.formats = {Pcm(1, 48000, 16)};
    EngineSpec in;
    in.capture = true;
    in.formats = {Pcm(2, 48000, 16), Dsd(8, 88200, 32)};
    EngineSpec hidden;
    hidden.asio = false;
    hidden.formats = {Pcm(4, 48000, 16)};
    ASSERT_EQ(StartWith({out1, hidden, mic, out2, in}), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);

    // Out of the five engines, hidden lacks the ASIO bit, which leaves 4.
    host::IoctlResult counts = Call(process, asio, IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, 16);
    ASSERT_EQ(counts.status, STATUS_SUCCESS);
    EXPECT_EQ(ToUlongs(counts.output), (std::vector<uint32_t>{4, 8, 3, 0}))
        << "engines, outputs 2 + 6, inputs 1 + 2";

    struct Case {
        LONG channel;
        bool input;
        const char* name;
    } cases[] = {
        {0, false, "HeadSetOut00_00 ch"}, {1, false, "HeadSetOut00_01 ch"},
        {2, false, "HeadSetOut02_00 ch"}, {7, false, "HeadSetOut02_05 ch"},
        {0, true, "MicIn00_00 ch"},       {1, true, "HeadSetIn00_00 ch"},
        {2, true, "HeadSetIn00_01 ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        ASIO_CHANNEL_INFO info = ChannelInfo(process, asio, c.channel, c.input, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_STREQ(info.Name, c.name);
        EXPECT_EQ(info.Channel, c.channel);
        EXPECT_EQ(info.IsInput, c.input ? 1 : 0);
        EXPECT_EQ(info.IsActive, 0) << "no client owns buffers";
        EXPECT_EQ(info.ChannelGroup, 0);
        EXPECT_EQ(info.Type, 16);
    }
    // Output channels run 0 to 7 and input channels 0 to 2, so each of these lies past the end or
    // below zero.
    for (auto [channel, input] :
         {std::pair{8, false}, {3, true}, {-1, false}, {0x7FFFFFFF, true}}) {
        NTSTATUS status = STATUS_SUCCESS;
        ChannelInfo(process, asio, channel, input, &status);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "channel " << channel << " no engine has";
    }

    // DSD can be set only if every ASIO engine has a DSD format, and out1, out2 and mic do not.
    ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_IO_FORMAT, Ulongs({1})).status,
              STATUS_UNSUCCESSFUL)
        << "not every ASIO engine has a DSD format";
}

TEST_F(AsioTest, DsdClientCountsDsdChannelsAndSeesTheDsdSampleType) {
    EngineSpec render;
    render.formats = {Pcm(2, 48000, 16), Dsd(2, 88200, 32)};
    EngineSpec capture;
    capture.capture = true;
    capture.formats = {Pcm(1, 48000, 16), Dsd(4, 44100, 32)};
    ASSERT_EQ(StartWith({render, capture}), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);

    // CAN_DO_IO_FORMAT only asks whether a format is possible; it must not switch the format.
    EXPECT_EQ(Call(process, asio, IOCTL_ASIO_CAN_DO_IO_FORMAT, Ulongs({1})).status, STATUS_SUCCESS);
    EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_IO_FORMAT), 0u)
        << "asking whether DSD can be done changed the I/O format";
    EXPECT_EQ(Call(process, asio, IOCTL_ASIO_CAN_DO_IO_FORMAT, Ulongs({2})).status,
              STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_IO_FORMAT, Ulongs({1})).status, STATUS_SUCCESS);
    EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_IO_FORMAT), 1u);

    host::IoctlResult counts = Call(process, asio, IOCTL_ASIO_GET_CHANNEL_COUNTS, {}, 16);
    // In DSD, the counts come from the DSD formats: 2 render channels and 4 capture channels.
    EXPECT_EQ(ToUlongs(counts.output), (std::vector<uint32_t>{2, 2, 4, 0}));
    ASIO_CHANNEL_INFO info = ChannelInfo(process, asio, 3, true);
    EXPECT_STREQ(info.Name, "HeadSetIn00_03 ch");
    // In DSD, channels report a sample type other than the PCM 16.
    EXPECT_EQ(info.Type, 33);

    struct Case {
        ULONG rate;
        NTSTATUS can;
    } rates[] = {
        {2822400, STATUS_SUCCESS},      // 88200 x 32 bits per pair of channels
        {5644800, STATUS_UNSUCCESSFUL}, // no format at 176400
        {48000, STATUS_UNSUCCESSFUL},   // a PCM rate is not one in DSD
    };
    // A DSD rate is accepted only if every ASIO engine offers it in DSD.
    for (const Case& c : rates) {
        EXPECT_EQ(Call(process, asio, IOCTL_ASIO_CAN_SAMPLE_RATE, Ulongs({c.rate})).status, c.can)
            << c.rate;
    }
}

} // namespace
} // namespace asio_test
