// The settings a client chooses through the ASIO private interface: which take effect
// when, which persist in "Settings", which clients are told, and which values are refused.
#include "AsioBench.h"

namespace asio_test {
namespace {

// Eight-byte handle layout for SET_EVENT_HANDLE and START from a 64-bit process.
std::vector<uint8_t> Handle(HANDLE handle) {
    std::vector<uint8_t> bytes(sizeof(ULONG64));
    ULONG64 value = reinterpret_cast<ULONG64>(handle);
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// A chosen sample type does not change the channels of the client that is already open, although
// it leads that client's sample-type list. It is stored at close and applies to the next open.
TEST_F(AsioTest, ChosenSampleTypeTakesEffectAtTheNextOpenAndIsStoredAtClose) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE first = OpenAsio(process);
    ASSERT_EQ(Call(process, first, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({27})).status,
              STATUS_SUCCESS);
    // The open client's channels keep the type they opened with.
    EXPECT_EQ(ChannelInfo(process, first, 0, false).Type, 16)
        << "the open client already sees the type it asked for";
    host::IoctlResult types = Call(process, first, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 64);
    ASSERT_FALSE(types.output.empty());
    EXPECT_EQ(ToUlongs(types.output)[0], 27u) << "the requested type leads the sample types";
    // Nothing is stored while the client is still open.
    EXPECT_EQ(StoredSetting("ASIOMLDataBitDepth"), std::nullopt) << "stored before the close";

    ASSERT_EQ(process.Close(first), STATUS_SUCCESS);
    EXPECT_EQ(StoredSetting("ASIOMLDataBitDepth"), std::optional<uint32_t>(27));
    HANDLE second = OpenAsio(process);
    // The stored type now applies, to input channels as well.
    EXPECT_EQ(ChannelInfo(process, second, 0, true).Type, 27);
}

// Each value is outside what the device offers: types not offered, latency index 8 past the eight
// entries, rates 0 and 500, and I/O format 2. Every one must fail with an error and leave the
// defaults and "Settings" unchanged.
TEST_F(AsioTest, ValuesThatWereNotOfferedAreRefusedAndChangeNothing) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);
    struct Case {
        ULONG code;
        uint32_t value;
    } cases[] = {
        {IOCTL_ASIO_SET_SAMPLE_TYPE, 0},   {IOCTL_ASIO_SET_SAMPLE_TYPE, 19},
        {IOCTL_ASIO_SET_SAMPLE_TYPE, 33},  {IOCTL_ASIO_SET_SAMPLE_TYPE, 0xFFFFFFFF},
        {IOCTL_ASIO_SET_LATENCY, 8},       {IOCTL_ASIO_SET_LATENCY, 0x80000000},
        {IOCTL_ASIO_SET_SAMPLE_RATE, 500}, {IOCTL_ASIO_SET_SAMPLE_RATE, 0},
        {IOCTL_ASIO_SET_IO_FORMAT, 2},     {IOCTL_ASIO_SET_IO_FORMAT, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        host::IoctlResult result = Call(process, asio, c.code, Ulongs({c.value}));
        EXPECT_TRUE(NT_ERROR(result.status))
            << "code 0x" << std::hex << c.code << " took " << std::dec << c.value;
    }
    host::IoctlResult types = Call(process, asio, IOCTL_ASIO_GET_SAMPLE_TYPES, {}, 64);
    EXPECT_EQ(ToUlongs(types.output)[0], 16u);
    host::IoctlResult sizes = Call(process, asio, IOCTL_ASIO_GET_BUFFER_SIZES, {}, 40);
    EXPECT_EQ(ToUlongs(sizes.output)[0], 4u);
    EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_SAMPLE_RATE), 48000u);
    EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_IO_FORMAT), 0u);
    EXPECT_EQ(StoredSetting("ASIOMLDataLatency"), std::nullopt);
    EXPECT_EQ(StoredSetting("ASIOMLSampleRate"), std::nullopt);
}

// Latency and rate are device-wide and stored as soon as they are set. A latency or type change
// signals every client with an event, the changing client included, and a rate change does not
// when no client has buffers. Each client may hold one event at a time.
TEST_F(AsioTest, LatencyAndRateAreStoredAndClientsWithAnEventAreToldOfSettings) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess player;
    host::UserProcess panel;
    HANDLE playerAsio = OpenAsio(player);
    HANDLE panelAsio = OpenAsio(panel);
    HANDLE playerEvent = player.CreateEvent();
    HANDLE panelEvent = panel.CreateEvent();
    ASSERT_EQ(Call(player, playerAsio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle(playerEvent)).status,
              STATUS_SUCCESS);
    ASSERT_EQ(Call(panel, panelAsio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle(panelEvent)).status,
              STATUS_SUCCESS);
    // A client that already holds an event is refused a second one.
    EXPECT_EQ(Call(panel, panelAsio, IOCTL_ASIO_SET_EVENT_HANDLE, Handle(panelEvent)).status,
              STATUS_INVALID_PARAMETER)
        << "a second event replaced the first";

    ASSERT_EQ(Call(panel, panelAsio, IOCTL_ASIO_SET_LATENCY, Ulongs({2})).status, STATUS_SUCCESS);
    EXPECT_TRUE(player.WaitForEvent(playerEvent, 0));
    EXPECT_TRUE(panel.WaitForEvent(panelEvent, 0));
    EXPECT_EQ(StoredSetting("ASIOMLDataLatency"), std::optional<uint32_t>(2));
    host::IoctlResult sizes = Call(player, playerAsio, IOCTL_ASIO_GET_BUFFER_SIZES, {}, 40);
    // The player sees the index the panel set.
    EXPECT_EQ(ToUlongs(sizes.output)[0], 2u) << "the latency index is the device's";

    ASSERT_EQ(Call(player, playerAsio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({44100})).status,
              STATUS_SUCCESS);
    // A rate is stored at once, unlike the sample type, which waits for the close.
    EXPECT_EQ(StoredSetting("ASIOMLSampleRate"), std::optional<uint32_t>(44100));
    EXPECT_EQ(CallUlong(panel, panelAsio, IOCTL_ASIO_GET_SAMPLE_RATE), 44100u);
    EXPECT_FALSE(panel.WaitForEvent(panelEvent, 0)) << "a rate change without buffers told";

    ASSERT_EQ(Call(panel, panelAsio, IOCTL_ASIO_RELEASE_EVENT_HANDLE).status, STATUS_SUCCESS);
    // A second release finds no event and is refused.
    EXPECT_EQ(Call(panel, panelAsio, IOCTL_ASIO_RELEASE_EVENT_HANDLE).status,
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Call(player, playerAsio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({17})).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(player.WaitForEvent(playerEvent, 0));
    // After the release, only the player still holds an event.
    EXPECT_FALSE(panel.WaitForEvent(panelEvent, 0)) << "a released event was still signalled";
}

// A rate from the other I/O format is STATUS_INVALID_PARAMETER. A rate of the right format that
// some ASIO engine lacks is STATUS_UNSUCCESSFUL. A refused rate leaves the current rate unchanged.
TEST_F(AsioTest, RateMustBelongToTheIoFormatAndEveryAsioEngine) {
    EngineSpec render;
    render.formats = {Pcm(2, 48000, 16), Pcm(2, 96000, 16), Dsd(2, 88200, 32)};
    EngineSpec capture;
    capture.capture = true;
    capture.formats = {Pcm(1, 48000, 16), Dsd(2, 88200, 32)};
    EngineSpec other; // no ASIO bit: its lack of 96 kHz does not count
    other.asio = false;
    other.formats = {Pcm(2, 44100, 16)};
    ASSERT_EQ(StartWith({render, capture, other}), STATUS_SUCCESS);

    struct Case {
        ULONG ioFormat;
        ULONG rate;
        NTSTATUS expected;
    } cases[] = {
        {0, 96000, STATUS_UNSUCCESSFUL},        // the capture engine lacks it
        {0, 44100, STATUS_UNSUCCESSFUL},        // only the engine without the bit has it
        {0, 2822400, STATUS_INVALID_PARAMETER}, // a DSD rate in PCM
        {1, 96000, STATUS_INVALID_PARAMETER},   // a PCM rate in DSD
        {1, 5644800, STATUS_UNSUCCESSFUL},
        {1, 2822400, STATUS_SUCCESS},
        {0, 48000, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.ioFormat << " rate " << c.rate);
        host::UserProcess process;
        HANDLE asio = OpenAsio(process);
        ASSERT_EQ(Call(process, asio, IOCTL_ASIO_SET_IO_FORMAT, Ulongs({c.ioFormat})).status,
                  STATUS_SUCCESS);
        // Accepted rates carry over to the next case's client, so each case compares against the
        // rate it found rather than a fixed default.
        ULONG before = CallUlong(process, asio, IOCTL_ASIO_GET_SAMPLE_RATE);
        EXPECT_EQ(Call(process, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({c.rate})).status,
                  c.expected);
        EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_GET_SAMPLE_RATE),
                  c.expected == STATUS_SUCCESS ? c.rate : before);
    }
}

// Without buffers, START, STOP and DISPOSE_BUFFERS are all refused. The in-use query reports 0,
// and no memory view is mapped into the process.
TEST_F(AsioTest, TransportWithoutBuffersIsRefusedAndNoClientOwnsBuffers) {
    ASSERT_EQ(StartWith(HeadsetEngines()), STATUS_SUCCESS);
    host::UserProcess process;
    HANDLE asio = OpenAsio(process);
    HANDLE event = process.CreateEvent();
    EXPECT_EQ(Call(process, asio, IOCTL_ASIO_START, Handle(event)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(process, asio, IOCTL_ASIO_STOP).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(process, asio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CallUlong(process, asio, IOCTL_ASIO_QUERY_IN_USE), 0u);
    EXPECT_TRUE(process.Views().empty());
}

} // namespace
} // namespace asio_test
