// The rings of the ASIO private interface: 40 ms of the sample type and rate in effect
// when the owner created them, in whole zeroed pages of their own, mapped non-executable
// into the owner's process only; the transfer plan and pre-roll that follow from the
// period; which ring signals; and every request that must be refused without leaving a
// ring, a mapping or a claim behind.
#include "AsioBench.h"

#include "usb/UsbDeviceIds.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostRegistry.h"
#include "kernel/host/HostThread.h"

#include <algorithm>
#include <functional>

namespace asio_test {
namespace {

// A render engine with formats at 44.1 and 48 kHz in 16 and 24 bits.
EngineSpec Render(USHORT channels) {
    // Only the formats are filled in; every other field keeps the EngineSpec default, so a Render
    // engine differs from a Capture engine of the same width only in the capture flag.
    EngineSpec engine;
    engine.formats = {Pcm(channels, 44100, 16), Pcm(channels, 48000, 16), Pcm(channels, 44100, 24),
                      Pcm(channels, 48000, 24)};
    return engine;
}

// Capture copies Render's four formats, so render and capture engines in these tests always offer
// the same rates and depths; only the channel count and the direction differ.
EngineSpec Capture(USHORT channels) {
    EngineSpec engine = Render(channels);
    engine.capture = true;
    return engine;
}

// Makes the sample type and rate take effect for the next buffers: a client chooses them
// and closes, as the user-mode driver's control panel does.
void Choose(AsioTest& test, uint32_t sampleType, uint32_t rate) {
    // The panel is a separate process whose handle is closed before any owner opens, so the chosen
    // settings must outlive that handle to reach the next CreateBuffers.
    host::UserProcess panel;
    HANDLE asio = test.OpenAsio(panel);
    // A fatal gtest assertion in a helper returns only from the helper, so a failure here stops
    // Choose but not the calling test.
    ASSERT_EQ(test.Call(panel, asio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({sampleType})).status,
              STATUS_SUCCESS);
    ASSERT_EQ(test.Call(panel, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({rate})).status,
              STATUS_SUCCESS);
    panel.Close(asio);
}

TEST_F(AsioTest, RingsHoldFortyMillisecondsInWholeZeroedPagesMappedOnlyForTheOwner) {
    // Lengths are bytes for 40 ms: rate x channels x bytes per sample x 0.04. For example, 44100 x
    // 2 x 3 x 0.04 = 10584 for type 17, and the mono capture ring is half of that.
    struct Case {
        uint32_t sampleType;
        uint32_t rate;
        uint32_t renderLength;
        uint32_t captureLength;
    } cases[] = {
        {16, 48000, 7680, 3840},  // 48000 x 2 ch x 2 bytes x 40 ms; mono capture
        {17, 44100, 10584, 5292}, // 44100 x 2 ch x 3 bytes x 40 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.sampleType << " at " << c.rate);
        // The device is started inside the loop because each pass ends with TearDown and SetUp, so
        // every case runs on a fresh bench with fresh settings.
        ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
        Choose(*this, c.sampleType, c.rate);
        host::UserProcess owner;
        host::UserProcess bystander;
        HANDLE asio = OpenAsio(owner);
        // Output channel 1 and input 0 select one ring on each engine. The period does not affect
        // the lengths checked here, which depend only on 40 ms of the format.
        std::vector<uint64_t> addresses =
            CreateBuffers(owner, asio, BuffersRequest(256, {{false, 1}, {true, 0}}), 2);
        ASSERT_EQ(addresses.size(), 2u);

        // Ring order follows engine order in StartWith, so ring 0 is the stereo render ring and
        // ring 1 the mono capture ring.
        const uint32_t lengths[] = {c.renderLength, c.captureLength};
        for (size_t i = 0; i < 2; ++i) {
            RingView ring = Ring(owner, addresses[i]);
            ASSERT_NE(ring.header, nullptr) << "ring " << i << " is not mapped for its owner";
            EXPECT_EQ(addresses[i] % PAGE_SIZE, 0u) << "ring " << i << " is not page-aligned";
            EXPECT_EQ(ring.header->Length, lengths[i]);
            EXPECT_EQ(ring.header->IsInput, i);
            EXPECT_EQ(ring.header->Channels, i == 0 ? 2u : 1u);
            EXPECT_EQ(ring.header->FirstChannel, 0u);
            EXPECT_EQ(ring.header->Selected, 1u);
            ASSERT_NE(ring.data, nullptr);
            // The count runs over exactly Length bytes after the header, so only the data area is
            // checked for zeroes.
            EXPECT_EQ(std::count(ring.data, ring.data + lengths[i], 0), lengths[i])
                << "ring " << i << " was not zeroed";
        }
        // Two views for two rings means each ring has a mapping of its own, and a length that is a
        // whole number of pages means no view shares a page with other memory.
        std::vector<host::UserProcess::MappedView> views = owner.Views();
        ASSERT_EQ(views.size(), 2u);
        for (const auto& view : views) {
            EXPECT_EQ(view.length % PAGE_SIZE, 0u) << "the mapping shares a page";
            EXPECT_FALSE(view.executable);
        }
        EXPECT_TRUE(bystander.Views().empty());
        // The owner's address is looked up in the bystander's address space, where it must resolve
        // to nothing.
        EXPECT_EQ(bystander.ViewData(reinterpret_cast<void*>(addresses[0]), 1), nullptr)
            << "another process reaches the owner's ring";
        // IN_USE answers 1 while this file holds buffers. The refusal tests below expect 0 once
        // nothing is held.
        EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_QUERY_IN_USE), 1u);

        // Closing the file alone, without DisposeBuffers, must remove both mappings.
        owner.Close(asio);
        EXPECT_TRUE(owner.Views().empty()) << "closing the file left the rings mapped";
        TearDown();
        SetUp();
    }
}

TEST_F(AsioTest, PeriodPlansTheTransfersAndTheRenderPreRoll) {
    // 48 kHz, 16-bit stereo: 192 bytes a millisecond, a ring of 7680.
    struct Case {
        // msPerUrb and urbCount are the transfer length and the transfers in flight, and preRoll
        // is urbCount x msPerUrb x 192 bytes. For example, period 1024 at 48 kHz is 21 ms, which
        // gives four 5 ms transfers, three in flight, so 3 x 5 x 192 = 2880. Periods of 2 ms or
        // less start the render position one millisecond (192 bytes) before the ring's end; the
        // others start at 0.
        uint32_t period;
        ULONG msPerUrb;
        ULONG urbCount;
        uint32_t startPosition;
        uint32_t preRoll;
    } cases[] = {
        {96, 1, 2, 7680 - 192, 2 * 192}, // two frames of 48: two 1 ms transfers
        {256, 1, 4, 0, 4 * 192},         // five 1 ms transfers, four in flight
        {1024, 5, 3, 0, 3 * 5 * 192},    // 21 ms: four 5 ms transfers, three in flight
        {0, 1, 2, 7680 - 192, 2 * 192},  // no period still plans two transfers
        {100000, 5, 4, 0, 4 * 5 * 192},  // a huge period keeps five transfers
    };
    // The device is started once. Each case closes its file at the end, so the engines must be
    // free again for the next case's CreateBuffers.
    ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period);
        host::UserProcess owner;
        HANDLE asio = OpenAsio(owner);
        HANDLE event = owner.CreateEvent();
        std::vector<uint64_t> addresses =
            CreateBuffers(owner, asio, BuffersRequest(c.period, {{false, 0}, {true, 0}}), 2);
        ASSERT_EQ(addresses.size(), 2u);
        // START carries the event handle as 8 bytes, since the owner is a 64-bit process.
        ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_START, HandleBytes(event)).status, STATUS_SUCCESS);
        for (ULONG index = 0; index < 2; ++index) {
            // Current() is the client that the driver registered on the fake engine, and its
            // record holds the plan the driver handed over.
            FakeClient* client = Engine(index)->Current();
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->record.Kind, ULONG(CYCLIC_CLIENT_ASIO));
            EXPECT_EQ(client->record.MsPerUrb, c.msPerUrb);
            EXPECT_EQ(client->record.UrbCount, c.urbCount);
            EXPECT_TRUE(client->started);
            // busFrame is read from each engine in turn, so each engine must be started five
            // frames past its own bus frame.
            EXPECT_EQ(Engine(index)->lastStartFrame, Engine(index)->busFrame + 5);
        }
        RingView render = Ring(owner, addresses[0]);
        EXPECT_EQ(render.header->StartPosition, c.startPosition);
        EXPECT_EQ(render.header->Position, c.startPosition);
        EXPECT_EQ(render.header->PreRoll, c.preRoll);
        // Only the render ring carries a pre-roll.
        EXPECT_EQ(Ring(owner, addresses[1]).header->PreRoll, 0u) << "capture rings have none";
        owner.Close(asio);
    }
}

TEST_F(AsioTest, LastSelectedCaptureRingSignalsAndUnselectedRingsAreMappedButIdle) {
    // Two render engines (outputs 0-1 and 2-3) and two capture engines (inputs 0 and 1).
    struct Case {
        // selected is per ring in engine order: render outputs 0-1, render outputs 2-3, capture
        // input 0, capture input 1. signal is the one ring whose Signal is 1. In "both inputs",
        // input 1 is requested before input 0, yet ring 3 signals, so order follows the engines,
        // not the request. With no input selected, the last selected render ring signals.
        const char* what;
        std::vector<std::pair<bool, uint32_t>> channels;
        std::vector<uint32_t> selected;
        int signal;
    } cases[] = {
        {"outputs only", {{false, 0}, {false, 3}}, {1, 1, 0, 0}, 1},
        {"first output", {{false, 1}}, {1, 0, 0, 0}, 0},
        {"an input", {{false, 3}, {true, 0}}, {0, 1, 1, 0}, 2},
        {"both inputs", {{true, 1}, {true, 0}, {false, 0}}, {1, 0, 1, 1}, 3},
        {"unknown channels ignored", {{false, 9}, {true, 1}}, {0, 0, 0, 1}, 3},
    };
    ASSERT_EQ(StartWith({Render(2), Render(2), Capture(1), Capture(1)}), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::UserProcess owner;
        HANDLE asio = OpenAsio(owner);
        // The fixed part is three ULONGs, with the entry count at byte offset 4 and the period at
        // 8, followed by one {isInput, channel} pair of ULONGs per entry. It is built by hand
        // because the entries come from a vector.
        std::vector<uint8_t> request = Ulongs({0, uint32_t(c.channels.size()), 256});
        for (const auto& [input, channel] : c.channels) {
            std::vector<uint8_t> entry = Ulongs({input ? 1u : 0u, channel});
            request.insert(request.end(), entry.begin(), entry.end());
        }
        // One address comes back for every engine, selected or not, so all four rings are mapped
        // even when a case selects fewer.
        std::vector<uint64_t> addresses = CreateBuffers(owner, asio, request, 4);
        ASSERT_EQ(addresses.size(), 4u);
        for (ULONG index = 0; index < 4; ++index) {
            RingView ring = Ring(owner, addresses[index]);
            ASSERT_NE(ring.header, nullptr);
            EXPECT_EQ(ring.header->Selected, c.selected[index]) << "ring " << index;
            EXPECT_EQ(ring.header->Signal, index == ULONG(c.signal) ? 1u : 0u) << "ring " << index;
            // A ring's first channel is its engine's offset within its direction: ring 1 starts at
            // output 2, and ring 3 at input 1.
            EXPECT_EQ(ring.header->FirstChannel, index % 2 == 0 ? 0u : (index < 2 ? 2u : 1u));
            // No START is made here, so only the selected rings' engines get a client registered
            // by CreateBuffers alone.
            EXPECT_EQ(Engine(index)->Current() != nullptr, c.selected[index] == 1)
                << "engine " << index << " registration";
        }
        owner.Close(asio);
        // Closing the file must drop every registration, including those of rings that were never
        // started.
        for (ULONG index = 0; index < 4; ++index) {
            EXPECT_EQ(Engine(index)->Current(), nullptr) << "engine " << index << " kept a client";
        }
    }
}

TEST_F(AsioTest, CreateBuffersRefusesHostileRequestsAndLeavesNothingBehind) {
    ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
    const std::vector<uint8_t> good = BuffersRequest(256, {{false, 0}});
    std::vector<uint8_t> countTooLarge = good;
    // Byte 4 is the low byte of the little-endian entry count, so the count says 2 while only one
    // entry follows.
    countTooLarge[4] = 2; // two entries announced, one sent
    std::vector<uint8_t> countHuge = good;
    // A count of 0xFFFFFFFF times the entry size overflows 32 bits, so a length check done in that
    // width could wrap and pass.
    std::memset(countHuge.data() + 4, 0xFF, 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        // Two engines at 8 bytes an address from a 64-bit process need exactly 16 bytes, so the 8-
        // and 24-byte cases are refused.
        ULONG outputLength;
        NTSTATUS status;
    } cases[] = {
        {"no fixed part", Ulongs({0, 0}), 16, STATUS_INVALID_PARAMETER},
        {"count beyond the input", countTooLarge, 16, STATUS_INVALID_PARAMETER},
        {"count that wraps", countHuge, 16, STATUS_INVALID_PARAMETER},
        {"no channel entry", Ulongs({0, 0, 256}), 16, STATUS_INVALID_PARAMETER},
        {"no channel the engines have", BuffersRequest(256, {{true, 4}}), 16,
         STATUS_INVALID_PARAMETER},
        {"one address for two engines", good, 8, STATUS_INVALID_PARAMETER},
        {"three addresses for two engines", good, 24, STATUS_INVALID_PARAMETER},
    };
    host::UserProcess owner;
    HANDLE asio = OpenAsio(owner);
    // The mark is taken after the open, so the leak report below counts only what the refused
    // requests allocated.
    uint64_t mark = host::Pool::Mark();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::IoctlResult result =
            Call(owner, asio, IOCTL_ASIO_CREATE_BUFFERS, c.request, c.outputLength);
        EXPECT_EQ(result.status, c.status);
        // A refused request reports no output bytes, so no partial address list reaches the
        // caller.
        EXPECT_EQ(result.information, 0u);
        EXPECT_TRUE(owner.Views().empty()) << "a refused request left a mapping";
        EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_QUERY_IN_USE), 0u);
        EXPECT_EQ(Engine(0)->Current(), nullptr);
    }
    EXPECT_EQ(host::Pool::LeakReport(mark), "");

    // Failed requests claim nothing: another client may make buffers and give them up.
    host::UserProcess other;
    // The other client succeeds only if none of the refused requests left the driver's single
    // claim taken.
    HANDLE otherAsio = OpenAsio(other);
    ASSERT_EQ(CreateBuffers(other, otherAsio, good, 2).size(), 2u);
    ASSERT_EQ(Call(other, otherAsio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);

    // The owner's second request would leak the first rings; another client is refused.
    ASSERT_EQ(CreateBuffers(owner, asio, good, 2).size(), 2u);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_TRUE(CreateBuffers(owner, asio, good, 2, &status).empty());
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(CreateBuffers(other, otherAsio, good, 2, &status).empty());
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(other, otherAsio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.Views().size(), 2u);
    EXPECT_TRUE(other.Views().empty());
    EXPECT_EQ(Call(owner, asio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    EXPECT_TRUE(owner.Views().empty());
    EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_QUERY_IN_USE), 0u);
}

TEST_F(AsioTest, RingsThatCannotBeMadeOrReachedFailWithoutLeaving) {
    struct Case {
        const char* what;
        bool caller32Bit;
        std::function<void()> arrange;
        NTSTATUS status;
    } cases[] = {
        {"no pool", false, [] { host::Pool::FailTag(USB_DEVICE_TAG); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"the first mapping fails", false, [] { host::FailUserMappings(1); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"the second mapping fails", false, [] { host::FailUserMappings(1, 1); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"a 32-bit caller's ring above 4 GB", true, [] { host::PlaceUserViewsHigh(true); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"a 32-bit caller below 4 GB", true, [] {}, STATUS_SUCCESS},
    };
    ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Passing true makes a 32-bit process, so CreateBuffers answers 4 bytes per address.
        host::UserProcess owner(c.caller32Bit);
        HANDLE asio = OpenAsio(owner);
        // The mark comes after the open, so only CreateBuffers' allocations are checked for leaks.
        uint64_t mark = host::Pool::Mark();
        c.arrange();
        NTSTATUS status = STATUS_SUCCESS;
        std::vector<uint64_t> addresses =
            CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}}), 2, &status);
        // The injected failures are cleared before any assertion, so a failed ASSERT below cannot
        // leave them armed for the next case or for TearDown.
        host::Pool::ClearFailures();
        host::FailUserMappings(0);
        host::PlaceUserViewsHigh(false);
        EXPECT_EQ(status, c.status);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_EQ(addresses.size(), 2u);
            for (uint64_t address : addresses) {
                // The address came back in 4 bytes, so the ring must lie below 4 GB and still
                // resolve in the owner's view.
                EXPECT_LE(address, 0xFFFFFFFFull);
                EXPECT_NE(Ring(owner, address).header, nullptr) << "the low half is no address";
            }
        } else {
            EXPECT_TRUE(owner.Views().empty());
            EXPECT_EQ(Engine(0)->Current(), nullptr);
            EXPECT_EQ(host::Pool::LeakReport(mark), "");
        }
        owner.Close(asio);
    }
}

TEST_F(AsioTest, DsdRingStartsWithTheIdlePatternAndStopLeavesTheSilencePattern) {
    EngineSpec dsd;
    dsd.formats = {Pcm(2, 48000, 16), Dsd(2, 44100, 64)};
    ASSERT_EQ(StartWith({dsd}), STATUS_SUCCESS);
    host::UserProcess owner;
    HANDLE asio = OpenAsio(owner);
    // 2822400 is 44100 x 64: the rate this client sets is the one-bit rate that the engine's
    // 64-bit DSD words carry at 44100 a second.
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_IO_FORMAT, Ulongs({1})).status, STATUS_SUCCESS);
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({2822400})).status,
              STATUS_SUCCESS);
    std::vector<uint64_t> addresses =
        CreateBuffers(owner, asio, BuffersRequest(1024, {{false, 1}}), 1);
    ASSERT_EQ(addresses.size(), 1u);
    RingView ring = Ring(owner, addresses[0]);
    ASSERT_NE(ring.data, nullptr);
    // 44100 eight-byte DSD words a second on two channels, for 40 ms.
    EXPECT_EQ(ring.header->Length, 44100u * 2 * 8 * 40 / 1000);
    // At creation, every byte of the data area holds the idle pattern rather than zero.
    EXPECT_EQ(std::count(ring.data, ring.data + ring.header->Length, 0x69),
              ptrdiff_t(ring.header->Length));
    HANDLE event = owner.CreateEvent();
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_START, HandleBytes(event)).status, STATUS_SUCCESS);
    FakeClient* client = Engine(0)->Current();
    ASSERT_NE(client, nullptr);
    // SubFormat.Data1 of the registered format carries the maker's vendor id, and the engine rate
    // is the word rate 44100, not the one-bit rate that was set.
    EXPECT_EQ(client->record.Format.SubFormat.Data1, ULONG(USB_VID_MAKER));
    EXPECT_EQ(client->record.Format.Format.nSamplesPerSec, 44100u);
    // 1024 / 44 = 23 ms: 5 ms transfers, four a period, three in flight of 2 x 8 x 5 x 44.
    EXPECT_EQ(client->record.MsPerUrb, 5u);
    EXPECT_EQ(client->record.UrbCount, 3u);
    // The pre-roll counts 44 words per millisecond per channel, the whole part of 44.1: 3 x 2 x 8
    // x 5 x 44 = 10560 bytes.
    EXPECT_EQ(ring.header->PreRoll, 3u * 2 * 8 * 5 * 44);
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_STOP).status, STATUS_SUCCESS);
    // Stop rewrites the entire ring with the silence pattern.
    EXPECT_EQ(std::count(ring.data, ring.data + ring.header->Length, 0x96),
              ptrdiff_t(ring.header->Length));
}

TEST_F(AsioTest, StoredPcmRateBelowAThousandIsNotTakenEvenWhenAnEngineOffersIt) {
    EngineSpec slow;
    slow.formats = {Pcm(2, 48000, 16), Pcm(2, 500, 16), Pcm(2, 8000, 16)};
    ASSERT_EQ(StartWith({slow}), STATUS_SUCCESS);
    struct Case {
        uint32_t stored;
        uint32_t taken;
    } cases[] = {{500, 48000}, {8000, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << c.stored);
        // The stored rate is written as 4 bytes of REG_BINARY under the device's Settings key.
        ASSERT_TRUE(host::Registry::SetValue(SettingsPath(), "ASIOMLSampleRate", REG_BINARY,
                                             Ulongs({c.stored})));
        // The set-up every start runs reads the stored rate again.
        ASSERT_EQ(Device()->InitializeAsioSettings(), STATUS_SUCCESS);
        host::UserProcess owner;
        HANDLE asio = OpenAsio(owner);
        EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_GET_SAMPLE_RATE), c.taken);
        // Buffers must be creatable at whichever rate was taken, including the 48000 fallback for
        // 500.
        EXPECT_EQ(CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}}), 1).size(), 1u)
            << "buffers at the rate taken";
        owner.Close(asio);
    }
}

TEST_F(AsioTest, RingsKeepTheSampleTypeAndRateTheyWereCreatedWith) {
    ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
    host::UserProcess owner;
    HANDLE asio = OpenAsio(owner);
    HANDLE event = owner.CreateEvent();
    std::vector<uint64_t> addresses =
        CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}}), 2);
    ASSERT_EQ(addresses.size(), 2u);
    // Settings that change after the rings were made do not reach their stream.
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({44100})).status,
              STATUS_SUCCESS);
    // Both settings change after the rings exist and before START, which must still stream at
    // 48000 and 16 bits.
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_SAMPLE_TYPE, Ulongs({17})).status, STATUS_SUCCESS);
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_START, HandleBytes(event)).status, STATUS_SUCCESS);
    FakeClient* client = Engine(0)->Current();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->record.Format.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(client->record.Format.Format.wBitsPerSample, 16u);
    // Period 256 at 48 kHz plans four 1 ms transfers in flight, each of 48 frames of 4 bytes
    // (16-bit stereo): 768 bytes.
    EXPECT_EQ(Ring(owner, addresses[0]).header->PreRoll, 4u * 48 * 4);
}

TEST_F(AsioTest, CreateBuffersThatWaitedWhileItsFileWasCleanedUpIsRefused) {
    ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
    host::UserProcess owner;
    HANDLE asio = OpenAsio(owner);
    // The port check that CreateBuffers makes first finds the hub briefly without the
    // device: the request waits 100 ms before it asks again and goes on.
    headset->SetPortState(host::UsbPortState::NoSuchDevice);
    host::IoctlResult created{};
    host::HostThread sender([&] {
        // The output room is two 8-byte addresses, one for each engine.
        created = Call(owner, asio, IOCTL_ASIO_CREATE_BUFFERS, BuffersRequest(256, {{false, 0}}),
                       2 * sizeof(uint64_t));
    });
    host::Clock::RunUntilQuiet();
    headset->SetPortState(host::UsbPortState::Enabled);
    EXPECT_EQ(owner.Close(asio), STATUS_SUCCESS) << "the cleanup";
    sender.Join();
    // When the waiting request resumes after the cleanup, it must refuse with STATUS_FILE_CLOSED
    // rather than map rings for the closed file.
    EXPECT_EQ(created.status, STATUS_FILE_CLOSED);
    EXPECT_TRUE(owner.Views().empty()) << "rings made for a file that was cleaned up";
    host::UserProcess next;
    HANDLE nextAsio = OpenAsio(next);
    // A new process sees no claim, so the refused request left none behind.
    EXPECT_EQ(CallUlong(next, nextAsio, IOCTL_ASIO_QUERY_IN_USE), 0u);
    next.Close(nextAsio);
}

TEST_F(AsioTest, BuffersMadeAgainAnswerSizesAndLatenciesAtTheRateTheyTook) {
    ASSERT_EQ(StartWith({Render(2), Capture(1)}), STATUS_SUCCESS);
    host::UserProcess owner;
    HANDLE asio = OpenAsio(owner);
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({48000})).status,
              STATUS_SUCCESS);
    ASSERT_EQ(CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}}), 2).size(), 2u);
    // The new rate reaches this client's answers only with the buffers made for it.
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_SET_SAMPLE_RATE, Ulongs({44100})).status,
              STATUS_SUCCESS);
    // Only the dispose and the new CreateBuffers carry the 44.1 kHz rate into this client's rings
    // and answers.
    ASSERT_EQ(Call(owner, asio, IOCTL_ASIO_DISPOSE_BUFFERS).status, STATUS_SUCCESS);
    std::vector<uint64_t> addresses =
        CreateBuffers(owner, asio, BuffersRequest(256, {{false, 0}}), 2);
    ASSERT_EQ(addresses.size(), 2u);
    // 44100 x 2 x 2 x 40 / 1000 = 7056 bytes.
    EXPECT_EQ(Ring(owner, addresses[0]).header->Length, 44100u * 2 * 2 * 40 / 1000)
        << "rings at 44.1 kHz";
    EXPECT_EQ(CallUlong(owner, asio, IOCTL_ASIO_GET_SAMPLE_RATE), 44100u);
    // Minimum, maximum, preferred (20 ms at the default latency index) and granularity.
    host::IoctlResult sizes = Call(owner, asio, IOCTL_ASIO_GET_BUFFER_SIZE, {}, 16);
    ASSERT_EQ(sizes.status, STATUS_SUCCESS);
    // At 44.1 kHz, these are counted as 44 frames per millisecond: 176 = 4 x 44, 2200 = 50 x 44,
    // 880 = 20 x 44, with a granularity of 1.
    EXPECT_EQ(ToUlongs(sizes.output), std::vector<uint32_t>({176, 2200, 880, 1}));
    host::IoctlResult latencies = Call(owner, asio, IOCTL_ASIO_GET_LATENCIES, {}, 8);
    ASSERT_EQ(latencies.status, STATUS_SUCCESS);
    // The two latencies are 880 and 2 x 880 frames, both from the 44.1 kHz rate the buffers took.
    EXPECT_EQ(ToUlongs(latencies.output), std::vector<uint32_t>({880, 1760}));
    owner.Close(asio);
}

} // namespace
} // namespace asio_test
