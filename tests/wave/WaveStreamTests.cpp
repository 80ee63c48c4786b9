// The wave-cyclic stream against the memory engine: its buffer and notification size,
// the engine client it holds while running, the render lead, interpolated positions,
// notifications for clients other than its own, byte conversion between rates, and the
// capture position across the buffer's end.
#include "WaveTestSupport.h"

#include "common/dsp/DspFilterDesign.h"

#include "kernel/host/HostClock.h"

#include <cstring>
#include <numeric>

namespace wave_test {
namespace {

class WaveStream : public WaveMiniportTest {
protected:
    // A running stream of the given rate on an engine of 44.1 and 48 kHz, 8, 16 and
    // 24 bits.
    void Start(ULONG capture, DWORD rate = 48000, WORD bits = 16) {
        Build(capture, {EngineFormat(2, 48000, 16), EngineFormat(2, 44100, 16),
                        EngineFormat(2, 48000, 8), EngineFormat(2, 44100, 24)});
        ASSERT_EQ(STATUS_SUCCESS, NewStream(ConnectFormat(EngineFormat(2, rate, bits))));
        ASSERT_EQ(STATUS_SUCCESS, Stream()->SetState(KSSTATE_ACQUIRE));
        ASSERT_EQ(STATUS_SUCCESS, Stream()->SetState(KSSTATE_PAUSE));
        ASSERT_EQ(STATUS_SUCCESS, Stream()->SetState(KSSTATE_RUN));
        client = engine->StreamClient();
        ASSERT_NE(nullptr, client);
        buffer = static_cast<uint8_t*>(dma->SystemAddress());
        size = dma->AllocatedBufferSize();
    }
    // The render buffer holds its own offsets (mod 251), so a pull shows where it read.
    void FillRamp() {
        for (ULONG i = 0; i < size; ++i) {
            buffer[i] = uint8_t(i % 251);
        }
    }
    std::vector<uint8_t> Ramp(ULONG from, ULONG bytes) {
        std::vector<uint8_t> out;
        for (ULONG i = 0; i < bytes; ++i) {
            out.push_back(uint8_t(((from + i) % size) % 251));
        }
        return out;
    }
    ULONG Position() {
        ULONG position = 0xFFFFFFFF;
        EXPECT_EQ(STATUS_SUCCESS, stream->GetPosition(&position));
        return position;
    }
    // Lets the stream, miniport, port, HAL and engine go, for a case table that starts
    // a stream of its own in each case.
    void Dismantle() {
        ReleaseStream();
        miniport->Release();
        miniport = nullptr;
        port->NonDelegatingRelease();
        port = nullptr;
        hal->NonDelegatingRelease();
        hal = nullptr;
        engine->NonDelegatingRelease();
        engine = nullptr;
    }

    PCYCLIC_CLIENT client = nullptr;
    uint8_t* buffer = nullptr;
    ULONG size = 0;
};

TEST_F(WaveStream, BufferHoldsFiftyMillisecondsAndNotificationsComeEveryTenMs) {
    Start(0);
    EXPECT_EQ(9600u, size) << "192000 bytes a second / 20";
    ULONG frame = 0;
    EXPECT_EQ(10u, stream->SetNotificationFreq(3, &frame)) << "the stream always uses 10 ms";
    EXPECT_EQ(1920u, frame);
    LONGLONG physical = 192000;
    EXPECT_EQ(STATUS_SUCCESS, stream->NormalizePhysicalPosition(&physical));
    EXPECT_EQ(10000000, physical) << "one second in 100-ns units";
    EXPECT_EQ(307200u, dma->MaximumBufferSize());
    dma->SetBufferSize(9600);
    EXPECT_EQ(9600u, dma->BufferSize()) << "a size equal to the allocation is ignored";
    dma->SetBufferSize(4800);
    EXPECT_EQ(4800u, dma->BufferSize());
    EXPECT_EQ(9600u, dma->AllocatedBufferSize());
}

TEST_F(WaveStream, DmaCopiesAndSilenceStayInsideTheBuffer) {
    Start(0, 48000, 8);
    ASSERT_EQ(4800u, size) << "96000 bytes a second / 20";
    std::vector<uint8_t> data(64, 0x11);
    dma->CopyTo(buffer + size - 64, data.data(), 64);
    EXPECT_EQ(0x11, buffer[size - 1]);
    std::memset(buffer, 0x22, size);
    dma->CopyTo(buffer + size - 32, data.data(), 64); // would run past the end
    EXPECT_EQ(0x22, buffer[size - 1]) << "a copy past the buffer is ignored";
    std::vector<uint8_t> out(64, 0);
    dma->CopyFrom(out.data(), buffer + size - 64, 64);
    EXPECT_EQ(std::vector<uint8_t>(64, 0x22), out);
    stream->Silence(buffer, 16);
    EXPECT_EQ(0x80, buffer[15]) << "8-bit silence is 0x80";
    EXPECT_EQ(0x22, buffer[16]);
    stream->Silence(buffer + size - 8, 16);
    EXPECT_EQ(0x22, buffer[size - 1]) << "silence past the buffer is ignored";
}

TEST_F(WaveStream, RunHoldsAWaveClientAndPauseReleasesIt) {
    Start(0);
    EXPECT_EQ((std::vector<std::string>{"register 3 5x3", "open", "start 102"}), engine->journal)
        << "kind 3, 5 ms per URB, 3 URBs, two frames after the open frame";
    engine->journal.clear();
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    EXPECT_EQ((std::vector<std::string>{"stop", "close", "unregister"}), engine->journal);
    EXPECT_EQ(nullptr, engine->StreamClient());
    EXPECT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_STOP));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, stream->SetFormat(nullptr));
}

TEST_F(WaveStream, FailingClientStepsAreUndoneAndLeavingRunAlwaysReachesPause) {
    Build(0, {EngineFormat(2, 48000, 16)});
    ASSERT_EQ(STATUS_SUCCESS, NewStream(ConnectFormat(EngineFormat(2, 48000, 16))));
    ASSERT_EQ(STATUS_SUCCESS, Stream()->SetState(KSSTATE_PAUSE));
    engine->startStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED, stream->SetState(KSSTATE_RUN));
    EXPECT_EQ(
        (std::vector<std::string>{"register 3 5x3", "open", "start 102", "close", "unregister"}),
        engine->journal);
    EXPECT_EQ(nullptr, engine->StreamClient());
    engine->startStatus = STATUS_SUCCESS;
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_RUN));
    engine->unregisterStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    engine->unregisterStatus = STATUS_SUCCESS;
    engine->journal.clear();
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_RUN)) << "the stream forgot the old client";
    EXPECT_EQ("register 3 5x3", engine->journal.front());
    // Released while running: the destructor steps down and lets the client go.
    engine->journal.clear();
    ReleaseStream();
    EXPECT_EQ((std::vector<std::string>{"stop", "close", "unregister"}), engine->journal);
}

TEST_F(WaveStream, FormatChangesOnlyWhileNotRunningAndResizeTheBuffer) {
    Start(0);
    std::vector<uint8_t> other = ConnectFormat(EngineFormat(2, 44100, 16));
    EXPECT_EQ(STATUS_UNSUCCESSFUL,
              stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())));
    EXPECT_EQ(9600u, dma->AllocatedBufferSize());
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())));
    EXPECT_EQ(8820u, dma->AllocatedBufferSize()) << "50 ms of 44.1 kHz";
    std::vector<uint8_t> bad = ConnectFormat(EngineFormat(2, 96000, 16));
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(bad.data())));
    EXPECT_EQ(8820u, dma->AllocatedBufferSize());
}

TEST_F(WaveStream, RenderPullsStartOneQueueBeforeTheEndSilentAndWrap) {
    Start(0);
    FillRamp();
    // The start announced 5 ms per URB and 3 URBs: all but the last of the transfers
    // queued before the first completion stand on the end, 9600 - 192 * 5 * 2 = 7680,
    // and go out silent: the end holds the client's audio for later in the first lap.
    const std::vector<uint8_t> silence(960, 0);
    EXPECT_EQ(silence, engine->SendPull(client, 960, 0xEE));
    EXPECT_EQ(silence, engine->SendPull(client, 960, 0xEE));
    EXPECT_EQ(Ramp(0, 960), engine->SendPull(client, 960)) << "the offset wraps at the end";
    EXPECT_EQ(std::vector<uint8_t>(9600, 0xEE), engine->SendPull(client, 9600, 0xEE))
        << "a pull of the whole buffer goes out as the engine made it";
    EXPECT_EQ(Ramp(960, 960), engine->SendPull(client, 960));
    EXPECT_EQ(Ramp(1920, 1500), engine->SendPull(client, 1500))
        << "once the lead has gone out, pulls of any size copy";
    // A lead of a whole buffer or more is taken modulo the buffer: 9 transfers of 10 ms
    // (17280 % 9600 = 7680 silent bytes from offset 1920); a pull that crosses the end
    // of the lead is silent up to it.
    engine->SendFormat(client, true, 10, 10);
    for (int pull = 0; pull < 5; ++pull) {
        ASSERT_EQ(std::vector<uint8_t>(1500, 0), engine->SendPull(client, 1500, 0xEE));
    }
    std::vector<uint8_t> crossing(180, 0);
    std::vector<uint8_t> after = Ramp(0, 1320);
    crossing.insert(crossing.end(), after.begin(), after.end());
    EXPECT_EQ(crossing, engine->SendPull(client, 1500, 0xEE));
    engine->SendFormat(client, true, 5, 11);
    EXPECT_EQ(Ramp(0, 960), engine->SendPull(client, 960)) << "a lead of exactly the buffer";
}

TEST_F(WaveStream, SilentLeadOfAnEightBitStreamIs0x80) {
    Start(0, 48000, 8);
    EXPECT_EQ(std::vector<uint8_t>(960, 0x80), engine->SendPull(client, 960, 0xEE))
        << "two transfers of 5 ms of 96 bytes a millisecond";
}

TEST_F(WaveStream, PositionMovesWithTheClockButNeverPastThePacketInProgress) {
    Start(0);
    for (int i = 0; i < 3; ++i) {
        engine->SendPull(client, 960);
    }
    EXPECT_EQ(0u, Position());
    engine->SendDone(client, 960);
    EXPECT_EQ(1u, port->notifications);
    EXPECT_EQ(960u, Position());
    host::Clock::AdvanceMs(2);
    EXPECT_EQ(960u + 384u, Position()) << "2 ms of 192 bytes a millisecond";
    host::Clock::AdvanceMs(10);
    EXPECT_EQ(960u + 960u, Position()) << "held at the end of the packet in progress";
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    EXPECT_EQ(960u, Position()) << "paused, the stream reports its play position";
}

// PortCls writes the client's next bytes where the position stands: a render position
// inside a frame would have it write a frame across two, spliced wherever the play
// position jumps. The clock's share is counted in whole frames of 4 bytes.
TEST_F(WaveStream, RenderPositionBetweenCompletionsStandsOnWholeFrames) {
    Start(0);
    for (int i = 0; i < 3; ++i) {
        engine->SendPull(client, 960);
    }
    engine->SendDone(client, 960);
    struct Case {
        int64_t since; // 100-ns units after the completion
        ULONG position;
    } cases[] = {
        {100, 960},   // 10 us: 1.92 bytes, no whole frame
        {300, 964},   // 30 us: 5.76 bytes
        {700, 972},   // 70 us: 13.44 bytes
        {20000, 1344} // 2 ms: 384 bytes
    };
    int64_t at = 0;
    for (const Case& c : cases) {
        host::Clock::Advance(c.since - at);
        at = c.since;
        EXPECT_EQ(c.position, Position()) << c.since << " after the completion";
    }
}

TEST_F(WaveStream, ClientRunningForAnotherClientOfTheSameRateMovesTheOffsetWithoutCopying) {
    Start(0);
    FillRamp();
    PCYCLIC_CLIENT other = engine->AddForeignClient(EngineFormat(2, 48000, 16), true);
    EXPECT_EQ(std::vector<uint8_t>(960, 0), engine->SendPull(other, 960));
    EXPECT_EQ(std::vector<uint8_t>(960, 0), engine->SendPull(client, 960, 0xEE))
        << "the rest of the silent lead";
    EXPECT_EQ(Ramp(0, 960), engine->SendPull(client, 960))
        << "the other client's pull used the stream's data";
}

TEST_F(WaveStream, ClientRunningForAnotherRateCopiesNothingAndCountsConvertedBytes) {
    Start(0);
    FillRamp();
    PCYCLIC_CLIENT other = engine->AddForeignClient(EngineFormat(2, 44100, 16), true);
    engine->SendFormat(other, true, 5, 3);
    EXPECT_EQ(std::vector<uint8_t>(880, 0), engine->SendPull(other, 880));
    engine->SendPull(other, 884);
    EXPECT_EQ(std::vector<uint8_t>(1920, 0), engine->SendPull(client, 1920, 0xEE))
        << "the whole silent lead is left";
    EXPECT_EQ(Ramp(0, 960), engine->SendPull(client, 960)) << "the offset did not move";
    engine->SendDone(other, 880);
    host::Clock::AdvanceMs(10);
    EXPECT_EQ(960u + 960u, Position())
        << "the packet in progress counts as the 960 stream bytes its 884 engine bytes stand for";
}

TEST_F(WaveStream, EngineBytesOfAnotherRateSumExactlyInStreamBytes) {
    struct Case {
        DWORD streamRate;
        DWORD engineRate;
        std::vector<ULONG> transfers;   // engine bytes, repeated in turn
        std::vector<ULONG> streamBytes; // what each stands for, in turn
    };
    const Case cases[] = {
        {48000, 44100, {880, 884}, {960}}, // 220.5 frames of 5 ms at 44.1 kHz
        {44100, 48000, {960}, {880, 884}}, // 5 ms are 220.5 frames: whole ones in turn
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.engineRate) + " Hz engine, " + std::to_string(c.streamRate) +
                     " Hz stream");
        Start(0, c.streamRate);
        PCYCLIC_CLIENT other = engine->AddForeignClient(EngineFormat(2, c.engineRate, 16), true);
        engine->SendFormat(other, true, 5, 3);
        uint64_t expected = 0;
        for (int transfer = 0; transfer < 2001; ++transfer) {
            engine->SendDone(other, c.transfers[transfer % c.transfers.size()]);
            expected += c.streamBytes[transfer % c.streamBytes.size()];
            ASSERT_EQ(ULONG(expected % size), Position()) << "after transfer " << transfer;
        }
        Dismantle();
    }
}

// A 44.1 kHz stream beside a 48 kHz client plays 44.1 frames a millisecond. Whatever
// the transfer length, every position it reports stands on a whole frame, and after N
// ms of completed transfers its play position is exactly floor(N * 44.1) frames: the
// part of a frame left over waits for the next transfer, never dropped, never counted
// twice by the render pulls queued ahead. A millisecond after a completion the clock
// adds 44 whole frames; a capture position holds back what is still arriving.
TEST_F(WaveStream, PositionsBesideAClientOfAnotherRateStandOnWholeFramesAndSumExactly) {
    struct Case {
        ULONG capture;
        WORD bits;
        ULONG msPerTransfer;
    };
    const Case cases[] = {
        {0, 16, 5}, {0, 24, 5}, {0, 16, 1}, {0, 24, 1}, {0, 16, 3},
        {1, 16, 5}, {1, 24, 5}, {1, 16, 1}, {1, 24, 1}, {1, 24, 3},
    };
    constexpr ULONG kQueued = 3;
    constexpr uint64_t kTransfers = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.capture ? "capture" : "render") + ", 44.1 kHz " +
                     std::to_string(c.bits) + "-bit stream, " + std::to_string(c.msPerTransfer) +
                     " ms transfers of a 48 kHz client");
        Start(c.capture, 44100, c.bits);
        const ULONG block = 2 * c.bits / 8;
        const auto framesAfter = [](uint64_t ms) { return ms * 441 / 10; };
        const auto at = [&](uint64_t frames) { return ULONG(frames * block % size); };
        PCYCLIC_CLIENT other = engine->AddForeignClient(EngineFormat(2, 48000, 16), true);
        engine->SendFormat(other, true, c.msPerTransfer, kQueued);
        const ULONG transferBytes = 192 * c.msPerTransfer;
        const auto queue = [&] {
            if (c.capture) {
                engine->SendPush(other, std::vector<uint8_t>(transferBytes, 0x55));
            } else {
                engine->SendPull(other, transferBytes);
            }
        };
        for (ULONG i = 0; i < kQueued; ++i) {
            queue();
        }
        for (uint64_t transfer = 1; transfer <= kTransfers; ++transfer) {
            engine->SendDone(other, transferBytes);
            const uint64_t played = framesAfter(transfer * c.msPerTransfer);
            const uint64_t before = framesAfter((transfer - 1) * c.msPerTransfer);
            const uint64_t reported = c.capture ? before : played;
            ASSERT_EQ(at(reported), Position()) << "at the completion of transfer " << transfer;
            host::Clock::AdvanceMs(1);
            ASSERT_EQ(at(reported + 44), Position()) << "1 ms after transfer " << transfer;
            queue();
        }
        ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
        EXPECT_EQ(at(framesAfter(kTransfers * c.msPerTransfer)), Position())
            << "the play position after " << kTransfers * c.msPerTransfer << " ms";
        Dismantle();
    }
}

// Stopping starts the play position over, and with it the part of a frame the last
// transfer left over: the first transfer after the restart counts from nothing.
TEST_F(WaveStream, StoppingStartsThePartOfAFrameCarriedOver) {
    Start(0, 44100);
    PCYCLIC_CLIENT other = engine->AddForeignClient(EngineFormat(2, 48000, 16), true);
    engine->SendFormat(other, true, 5, 3);
    engine->SendDone(other, 960);
    ASSERT_EQ(880u, Position()) << "220 of the 220.5 frames of 5 ms";
    for (KSSTATE state :
         {KSSTATE_PAUSE, KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) {
        ASSERT_EQ(STATUS_SUCCESS, stream->SetState(state));
    }
    EXPECT_EQ(0u, Position());
    engine->SendDone(other, 960);
    EXPECT_EQ(880u, Position()) << "the half frame from before the stop was carried over";
}

TEST_F(WaveStream, CaptureStoresPushesAndHoldsBackThePacketStillArriving) {
    Start(1);
    std::vector<uint8_t> last;
    for (int push = 0; push < 10; ++push) {
        last.assign(960, uint8_t(push + 1));
        engine->SendPush(client, last);
        engine->SendDone(client, 960);
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer + 8640, buffer + 9600), last);
    EXPECT_EQ(8640u, Position()) << "at the wrap the packet still arriving is held back";
    host::Clock::AdvanceMs(2);
    EXPECT_EQ(8640u + 384u, Position());
    host::Clock::AdvanceMs(10);
    EXPECT_EQ(0u, Position()) << "the whole packet has arrived: the position wrapped";
    last.assign(960, 0x77);
    engine->SendPush(client, last);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 960), last) << "the next push wraps to 0";
}

TEST_F(WaveStream, CapturePushesForAnotherClientLeaveSilenceOfTheirLength) {
    Start(1);
    std::memset(buffer, 0xEE, size);
    PCYCLIC_CLIENT same = engine->AddForeignClient(EngineFormat(2, 48000, 16), true);
    engine->SendPush(same, std::vector<uint8_t>(960, 0x55));
    EXPECT_EQ(std::vector<uint8_t>(960, 0), std::vector<uint8_t>(buffer, buffer + 960));
    EXPECT_EQ(0xEE, buffer[960]);
    PCYCLIC_CLIENT slower = engine->AddForeignClient(EngineFormat(2, 44100, 16), true);
    // The engine tells the stream of a client's format before it runs for it, which
    // starts the buffer over.
    engine->SendFormat(slower, false, 5, 3);
    std::memset(buffer, 0xEE, size);
    engine->SendPush(slower, std::vector<uint8_t>(882, 0x55));
    EXPECT_EQ(std::vector<uint8_t>(960, 0), std::vector<uint8_t>(buffer, buffer + 960))
        << "882 bytes of 44.1 kHz are 960 of the stream";
    EXPECT_EQ(0xEE, buffer[960]);
    engine->SendPush(client, std::vector<uint8_t>(960, 0x33));
    EXPECT_EQ(0x33, buffer[960]) << "the stream's own push lands after the silence";
}

// A 44.1 kHz capture stream beside a 48 kHz client: the silence each of the client's
// pushes leaves sums exactly to the whole frames the position moves by, so it ends where
// the position will stand and the stream's client never reads a byte left from before.
TEST_F(WaveStream, SilenceOfAnotherRatesPushesSumsExactly) {
    struct Case {
        ULONG msPerTransfer;
    };
    const Case cases[] = {{5}, {1}, {3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.msPerTransfer) + " ms pushes");
        Start(1, 44100);
        PCYCLIC_CLIENT other = engine->AddForeignClient(EngineFormat(2, 48000, 16), true);
        engine->SendFormat(other, true, c.msPerTransfer, 3);
        std::memset(buffer, 0xEE, size);
        // As many pushes as stay short of the buffer's end, without a wrap.
        const auto after = [&](uint64_t pushes) { return pushes * c.msPerTransfer * 441 / 10 * 4; };
        uint64_t pushes = 0;
        while (after(pushes + 1) < size) {
            engine->SendPush(other, std::vector<uint8_t>(192 * c.msPerTransfer, 0x55));
            ++pushes;
        }
        const uint64_t written = after(pushes);
        ASSERT_LT(written, uint64_t(size));
        EXPECT_EQ(std::vector<uint8_t>(written, 0), std::vector<uint8_t>(buffer, buffer + written));
        EXPECT_EQ(0xEE, buffer[written]) << "the silence runs past the whole frames pushed";
        Dismantle();
    }
}

TEST_F(WaveStream, ContentIdReachesTheEngine) {
    Start(0);
    PDRMAUDIOSTREAM drm = nullptr;
    ASSERT_EQ(STATUS_SUCCESS,
              stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm)));
    DRMRIGHTS rights = {};
    EXPECT_EQ(STATUS_SUCCESS, drm->SetContentId(42, &rights));
    EXPECT_EQ(42u, engine->lastContentId);
    drm->Release();
}

// The resampler tables depend on no stream: the miniport designs them once at Init and
// every open copies them, so opening and closing the pin leaves the pool as it was.
TEST_F(WaveStream, OpeningThePinReusesTheMiniportsResamplerDesign) {
    const uint64_t designs = host::Pool::TotalCount(DSP_SRC_DESIGN_TAG);
    Build(0, {EngineFormat(2, 48000, 16), EngineFormat(2, 44100, 16)});
    EXPECT_EQ(designs + 1, host::Pool::TotalCount(DSP_SRC_DESIGN_TAG));
    for (DWORD rate : {48000u, 44100u, 48000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz stream");
        const host::PoolUsage before = host::Pool::Usage();
        const LONG filters = DspFilterDesignCount();
        ASSERT_EQ(STATUS_SUCCESS, NewStream(ConnectFormat(EngineFormat(2, rate, 16))));
        EXPECT_EQ(filters, DspFilterDesignCount()) << "the open designed filters";
        ReleaseStream();
        EXPECT_EQ(designs + 1, host::Pool::TotalCount(DSP_SRC_DESIGN_TAG));
        EXPECT_EQ(before.allocations, host::Pool::Usage().allocations);
        EXPECT_EQ(before.bytes, host::Pool::Usage().bytes);
    }
    miniport->Release();
    miniport = nullptr;
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "the miniport left its design";
}

// Without room for the kept design the miniport still starts and each stream's
// converter designs its own tables; without room for the converter's stages the open
// fails with nothing left behind.
TEST_F(WaveStream, NoPoolForTheKeptDesignStillOpensThePinAndLeavesNothing) {
    host::Pool::FailTag(DSP_SRC_DESIGN_TAG);
    Build(0, {EngineFormat(2, 48000, 16), EngineFormat(2, 44100, 16)});
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG));
    host::Pool::ClearFailures();
    const LONG filters = DspFilterDesignCount();
    ASSERT_EQ(STATUS_SUCCESS, NewStream(ConnectFormat(EngineFormat(2, 44100, 16))));
    EXPECT_NE(nullptr, stream);
    EXPECT_EQ(filters + 4, DspFilterDesignCount())
        << "the converter designs its by-2 and by-4 low-passes and both 147:160 tables";
    ReleaseStream();
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "an open kept a design";

    host::Pool::FailTag(DSP_STAGE_TAG);
    const host::PoolUsage before = host::Pool::Usage();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, NewStream(ConnectFormat(EngineFormat(2, 44100, 16))));
    host::Pool::ClearFailures();
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(before.allocations, host::Pool::Usage().allocations);
    EXPECT_EQ(before.bytes, host::Pool::Usage().bytes);
}

} // namespace
} // namespace wave_test
