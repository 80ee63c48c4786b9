// Streaming through the wave-cyclic port with the KS client's pin: the client
// keeps the cyclic buffer filled ahead of the play position or drained behind
// the record position, over many wraps, in virtual and in real time; removal
// of the device with a pin open.
#include "WaveCyclicFixture.h"

#include <cstring>

namespace wctest {
namespace {

// A render source that plays the pattern from its first byte on.
host::KsRenderSource PatternSource(uint64_t* next) {
    return [next](uint8_t* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = Pattern((*next)++);
        }
    };
}

TEST_F(WaveCyclicTest, RenderedBytesAreTheClientsBytesCompleteAndInOrder) {
    for (uint32_t rate : {48000u, 44100u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        Log().rendered.clear();
        host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, rate, 16));
        ASSERT_NE(nullptr, pin);
        uint64_t sourced = 0;
        ASSERT_EQ(STATUS_SUCCESS, pin->StartRender(PatternSource(&sourced)));
        host::Clock::AdvanceMs(2000); // some 40 wraps of the 50 ms buffer
        ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
        EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());
        EXPECT_EQ(size_t(rate) * 4 * 2, Log().rendered.size()) << "two seconds were played";
        EXPECT_EQ("", FirstMismatch(Log().rendered));
        EXPECT_GE(sourced, Log().rendered.size());
        EXPECT_GE(pin->Wakes(), 190u) << "the pump wakes each 10 ms";
        Close(pin);
    }
}

TEST_F(WaveCyclicTest, CapturedBytesReachTheSinkWithoutGapOrDuplicate) {
    host::KsPin* pin = OpenPin(*capture, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    std::vector<uint8_t> received;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartCapture([&](const uint8_t* data, size_t bytes) {
        received.insert(received.end(), data, data + bytes);
    }));
    host::Clock::AdvanceMs(2000);
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());
    EXPECT_EQ(192000u * 2, Log().captured);
    EXPECT_EQ(Log().captured, received.size()) << "every recorded byte reached the sink once";
    EXPECT_EQ("", FirstMismatch(received));
}

TEST_F(WaveCyclicTest, PositionsMoveForwardAndMatchTheBytesPlayed) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    uint64_t sourced = 0;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender(PatternSource(&sourced)));
    uint64_t lastPlay = 0;
    for (int step = 0; step < 80; ++step) {
        host::Clock::AdvanceMs(7);
        auto position = pin->Position();
        ASSERT_EQ(STATUS_SUCCESS, position.status);
        EXPECT_GE(position.value.PlayOffset, lastPlay) << "at step " << step;
        EXPECT_EQ(Log().rendered.size(), position.value.PlayOffset)
            << "the play offset is the bytes the hardware took, at step " << step;
        EXPECT_GE(position.value.WriteOffset, position.value.PlayOffset + 9600)
            << "the client stays a buffer ahead, at step " << step;
        lastPlay = position.value.PlayOffset;
    }
    EXPECT_GT(lastPlay, 96000u);
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    EXPECT_EQ(0u, pin->Position().value.PlayOffset) << "STOP starts the position over";
}

TEST_F(WaveCyclicTest, ClientStarvedOfDataPlaysSilenceAndCatchesUp) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    std::vector<uint8_t> first(4800, 0x5A); // 25 ms
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, pin->Write(first));
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
    host::Clock::AdvanceMs(60);
    std::vector<uint8_t> second(1920, 0xA5);
    ASSERT_EQ(STATUS_SUCCESS, pin->Write(second));
    host::Clock::AdvanceMs(40);
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_PAUSE));
    const std::vector<uint8_t>& played = Log().rendered;
    ASSERT_EQ(19200u, played.size());
    EXPECT_EQ(std::vector<uint8_t>(played.begin(), played.begin() + 4800), first);
    EXPECT_EQ(std::vector<uint8_t>(played.begin() + 4800, played.begin() + 11520),
              std::vector<uint8_t>(6720, 0))
        << "silence where the client had nothing";
    EXPECT_EQ(std::vector<uint8_t>(played.begin() + 11520, played.begin() + 13440), second)
        << "late data plays right after the silence";
    auto position = pin->Position();
    EXPECT_EQ(4800u + 1920u, position.value.PlayOffset) << "silence is not the client's";
    EXPECT_EQ(4800u + 1920u, position.value.WriteOffset);
}

TEST_F(WaveCyclicTest, StateChangeWaitingForTheDeviceLetsThePumpAndTimeGoOn) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    uint64_t sourced = 0;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender(PatternSource(&sourced)));
    host::Clock::AdvanceMs(50);
    uint64_t wakes = pin->Wakes();
    Log().stateChangeDelayMs = 25;
    int64_t before = host::Clock::Now();
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_PAUSE));
    EXPECT_EQ(host::Milliseconds(25), host::Clock::Now() - before);
    EXPECT_GE(pin->Wakes(), wakes + 1) << "the pump woke while the stream waited";
    Log().stateChangeDelayMs = 0;
    ASSERT_EQ(STATUS_SUCCESS, pin->SetState(KSSTATE_RUN));
    host::Clock::AdvanceMs(50);
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    EXPECT_EQ(STATUS_SUCCESS, pin->PumpStatus());
    EXPECT_EQ("", FirstMismatch(Log().rendered));
}

// On the wall clock the stream must move forward and stay sample-exact however fast or
// slow the machine is; how fast it plays is the benchmarks' business, so the only
// figure here is a generous liveness bound.
TEST_F(WaveCyclicTest, RenderRunsInRealTimeToo) {
    host::Clock::SetMode(host::ClockMode::Real);
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    uint64_t sourced = 0;
    host::KsPinOptions options;
    options.lead = host::Milliseconds(250); // a busy machine may wake the pump late
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender(PatternSource(&sourced), options));
    // Ten pump wakes: the stream has been fed and drained several times over.
    for (int waited = 0; pin->Wakes() < 10 && waited < 20000; waited += 10) {
        host::Clock::AdvanceMs(10);
    }
    EXPECT_GE(pin->Wakes(), 10u) << "the pump ran within 20 s of wall time";
    ASSERT_EQ(STATUS_SUCCESS, pin->Stop());
    Close(pin);
    host::Clock::SetMode(host::ClockMode::Virtual);
    EXPECT_FALSE(Log().rendered.empty()) << "the device received audio";
    EXPECT_EQ(0u, Log().rendered.size() % 4) << "whole frames only";
    EXPECT_GE(sourced, Log().rendered.size()) << "nothing played that was not sourced";
    EXPECT_EQ("", FirstMismatch(Log().rendered));
}

TEST_F(WaveCyclicTest, UnpluggingTheDeviceStopsAnOpenPinAndLeavesItClosable) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    uint64_t sourced = 0;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender(PatternSource(&sourced)));
    host::Clock::AdvanceMs(50);
    // As the platform does: surprise removal while the handles are open, the
    // removal itself once the clients have closed them.
    ASSERT_EQ(STATUS_SUCCESS, pnp.SurpriseRemove(node));
    EXPECT_EQ(KSSTATE_STOP, Log().states.back());
    EXPECT_EQ(0, Log().liveStreams) << "surprise removal lets go of the stream";
    host::Clock::AdvanceMs(30);
    EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->PumpStatus()) << "the pump learns and stops";
    EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->SetState(KSSTATE_RUN));
    EXPECT_EQ("", FirstMismatch(Log().rendered));
    Close(pin);
    render.reset();
    capture.reset();
    ASSERT_EQ(STATUS_SUCCESS, pnp.Remove(node));
    EXPECT_EQ(0, Log().liveMiniports);
}

// An unplug while clients hold handles: the removal waits for the last close, and
// until then the open filters and pins answer nothing but the close.
TEST_F(WaveCyclicTest, UnplugWithHandlesOpenRemovesTheDeviceAtTheLastClose) {
    host::KsPin* pin = OpenPin(*render, host::WaveFormatExtensible(2, 48000, 16));
    ASSERT_NE(nullptr, pin);
    uint64_t sourced = 0;
    ASSERT_EQ(STATUS_SUCCESS, pin->StartRender(PatternSource(&sourced)));
    host::Clock::AdvanceMs(50);

    ASSERT_EQ(STATUS_SUCCESS, pnp.Unplug(node));
    EXPECT_EQ(host::PnpState::SurpriseRemoved, node->State());
    EXPECT_TRUE(node->RemovalPending());
    EXPECT_NE(0, Log().liveMiniports) << "removed while its handles were open";
    EXPECT_EQ(STATUS_DEVICE_REMOVED, render->PinCount().status);
    EXPECT_EQ(STATUS_DEVICE_REMOVED, pin->Position().status);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(nullptr, OpenPin(*capture, host::WaveFormatExtensible(2, 48000, 16), &status));
    EXPECT_EQ(STATUS_DEVICE_REMOVED, status) << "a pin opened on a removed device";

    Close(pin);
    render.reset();
    EXPECT_TRUE(node->RemovalPending()) << "removed while the capture filter was open";
    capture.reset();
    EXPECT_EQ(host::PnpState::Removed, node->State()) << "the last close did not remove it";
    EXPECT_EQ(0, Log().liveMiniports);
    EXPECT_TRUE(host::PortCls::AdapterDevices().empty());
}

} // namespace
} // namespace wctest
