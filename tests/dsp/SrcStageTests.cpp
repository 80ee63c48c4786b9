// The resampler stages' bookkeeping: consumption and output counts, the phase
// schedule of the 147:160 stage, full buffers, argument checks and channel
// independence, and that processing never allocates.
#include "DspStageFixture.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using dsptest::MakeStage;
using dsptest::StageKind;

namespace {

struct StageCase {
    StageKind kind;
    bool upward;
};

// Every stage kind in both directions; most tests below loop over all six.
const StageCase kAllStages[] = {
    {StageKind::X2, true},  {StageKind::X2, false},       {StageKind::X4, true},
    {StageKind::X4, false}, {StageKind::R147To160, true}, {StageKind::R147To160, false},
};

// Builds the failure-message label, for example "X4 downward".
std::string Describe(const StageCase& c) {
    return std::string(dsptest::StageName(c.kind)) + (c.upward ? " upward" : " downward");
}

// Channel 2 is fed 500 samples at a time until its output buffer reaches capacity or a call takes
// nothing, then the stage is checked to refuse input while full and to take input again once
// drained.
TEST(DspSrcStage, AFullOutputBufferConsumesNothing) {
    for (const StageCase& c : kAllStages) {
        auto stage = MakeStage(c.kind, c.upward);
        auto input = dsptest::Noise(40000, 3, 0.5f);
        size_t offered = 0;
        while (stage->GetPosition(2) < stage->GetCapacity() && offered < input.size()) {
            int count = static_cast<int>(std::min<size_t>(500, input.size() - offered));
            ASSERT_TRUE(stage->Process(2, input.data() + offered, &count));
            offered += count;
            // A call that consumes nothing will keep consuming nothing, so breaking here stops an
            // endless loop at the same offset.
            if (count == 0) {
                break;
            }
        }
        int held = stage->GetPosition(2);
        // Upward stages stop short of the end when fewer than the factor's outputs fit.
        EXPECT_GE(held, stage->GetCapacity() - 3) << Describe(c);
        int count = 64;
        EXPECT_TRUE(stage->Process(2, input.data(), &count));
        // Zero consumption is required only when the buffer is exactly full, but the position must
        // stay unchanged in either case.
        if (held == stage->GetCapacity()) {
            EXPECT_EQ(count, 0) << Describe(c);
        }
        EXPECT_EQ(stage->GetPosition(2), held) << Describe(c);
        // Consuming everything held frees the whole buffer, so the next call must take at least
        // one input.
        stage->Consume(2, held);
        count = 64;
        EXPECT_TRUE(stage->Process(2, input.data(), &count));
        EXPECT_GT(count, 0) << Describe(c) << " after draining";
    }
}

// Downward integer stages take input only in whole groups of their factor: X2 offered 7 consumes 6
// and gives 3 outputs, X4 offered 7 consumes 4 and gives 1, and fewer inputs than the factor
// consume nothing.
TEST(DspSrcStage, DownwardIntegerStagesLeaveTheRemainderUnconsumed) {
    const float input[7] = {1, 2, 3, 4, 5, 6, 7};
    struct Case {
        StageKind kind;
        int offered, consumed, outputs;
    };
    const Case cases[] = {
        {StageKind::X2, 7, 6, 3},
        {StageKind::X2, 1, 0, 0},
        {StageKind::X4, 7, 4, 1},
        {StageKind::X4, 3, 0, 0},
    };
    for (const Case& c : cases) {
        auto stage = MakeStage(c.kind, false);
        int count = c.offered;
        EXPECT_TRUE(stage->Process(0, input, &count));
        EXPECT_EQ(count, c.consumed) << dsptest::StageName(c.kind) << " offered " << c.offered;
        EXPECT_EQ(stage->GetPosition(0), c.outputs);
    }
    // Upward there is no remainder: X4 consumes all 7 inputs and gives 4 outputs for each, which
    // is 28.
    auto up = MakeStage(StageKind::X4, true);
    int count = 7;
    EXPECT_TRUE(up->Process(0, input, &count));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(up->GetPosition(0), 28);
}

// Fed one sample per call, the upward 147:160 stage gives 2 outputs on the first input, 1 on each
// of the next ten, and 2 on the twelfth, so 12 inputs give 14 outputs.
TEST(DspSrcStage, UpwardPhaseScheduleGivesTwoOutputsEveryElevenOrTwelveInputs) {
    auto stage = MakeStage(StageKind::R147To160, true);
    std::vector<int> outputsPerInput;
    const float x = 0.25f;
    for (int i = 0; i < 12; i++) {
        int before = stage->GetPosition(0);
        int count = 1;
        ASSERT_TRUE(stage->Process(0, &x, &count));
        ASSERT_EQ(count, 1);
        outputsPerInput.push_back(stage->GetPosition(0) - before);
    }
    EXPECT_EQ(outputsPerInput, (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
}

TEST(DspSrcStage, DownwardPendingPushIsMadeFirstByTheNextCall) {
    auto stage = MakeStage(StageKind::R147To160, false);
    // The cast relies on MakeStage returning a CDspSrc147To160 for this kind; GetPhase is reached
    // only through that concrete type.
    auto* r147 = static_cast<CDspSrc147To160*>(stage.get());
    const float x = 0.25f;
    // Outputs at phases 0, 13, ..., 143: after the twelfth the phase passes 147 with no
    // input left for the extra push.
    for (int i = 0; i < 12; i++) {
        int count = 1;
        ASSERT_TRUE(stage->Process(0, &x, &count));
        ASSERT_EQ(count, 1);
    }
    EXPECT_EQ(stage->GetPosition(0), 12);
    // Twelve outputs at phases 0, 13, ..., 143 leave the phase at 143 + 13 = 156.
    EXPECT_EQ(r147->GetPhase(0), 156);
    int count = 1;
    ASSERT_TRUE(stage->Process(0, &x, &count));
    EXPECT_EQ(count, 1) << "the pending push takes the sample";
    EXPECT_EQ(stage->GetPosition(0), 12) << "and makes no output";
    // The pending push takes the sample and makes no output, and the phase wraps by 147: 156 - 147
    // = 9.
    EXPECT_EQ(r147->GetPhase(0), 9);
}

// The same 5000 samples are run in one call, in chunks and one at a time; the runs differ only in
// the last two RunStage arguments, and all three outputs must match bit for bit.
TEST(DspSrcStage, CallSizesDoNotChangeTheOutput) {
    for (const StageCase& c : kAllStages) {
        auto input = dsptest::Noise(5000, 17, 0.7f);
        auto whole = MakeStage(c.kind, c.upward);
        auto chunked = MakeStage(c.kind, c.upward);
        auto single = MakeStage(c.kind, c.upward);
        auto a = dsptest::RunStage(*whole, 0, input, 1, 5000);
        auto b = dsptest::RunStage(*chunked, 0, input, 99, 97);
        auto d = dsptest::RunStage(*single, 0, input, 5, 1);
        ASSERT_EQ(a.size(), b.size()) << Describe(c);
        ASSERT_EQ(a.size(), d.size()) << Describe(c);
        EXPECT_EQ(a, b) << Describe(c);
        EXPECT_EQ(a, d) << Describe(c);
    }
}

// Channel 7 is fed different noise between the calls for channel 0, yet channel 0's output must
// equal a run of channel 0 alone; both channels are drained each round so that neither buffer
// fills.
TEST(DspSrcStage, ChannelsKeepSeparateHistories) {
    for (const StageCase& c : kAllStages) {
        auto left = dsptest::Noise(3000, 4, 0.5f);
        auto right = dsptest::Noise(3000, 5, 0.5f);
        auto alone = MakeStage(c.kind, c.upward);
        auto expected = dsptest::RunStage(*alone, 0, left, 7, 300);
        auto both = MakeStage(c.kind, c.upward);
        std::vector<float> got;
        for (size_t i = 0; i < left.size(); i += 300) {
            int count = 300;
            ASSERT_TRUE(both->Process(7, right.data() + i, &count));
            count = 300;
            ASSERT_TRUE(both->Process(0, left.data() + i, &count));
            ASSERT_EQ(count, 300) << Describe(c);
            got.insert(got.end(), both->GetBuffer(0), both->GetBuffer(0) + both->GetPosition(0));
            both->Consume(0, both->GetPosition(0));
            both->Consume(7, both->GetPosition(7));
        }
        EXPECT_EQ(got, expected) << Describe(c);
    }
}

// An out-of-range channel, a negative count, a null input or a null count must each return false,
// with the count set to zero where there is one and no output written on channel 0.
TEST(DspSrcStage, BadCallsConsumeNothing) {
    const float x[4] = {};
    for (const StageCase& c : kAllStages) {
        auto stage = MakeStage(c.kind, c.upward);
        for (int channel : {-1, 8, 100}) {
            int count = 4;
            EXPECT_FALSE(stage->Process(channel, x, &count))
                << Describe(c) << " channel " << channel;
            EXPECT_EQ(count, 0);
        }
        int count = -5;
        EXPECT_FALSE(stage->Process(0, x, &count)) << Describe(c);
        EXPECT_EQ(count, 0);
        count = 4;
        EXPECT_FALSE(stage->Process(0, nullptr, &count)) << Describe(c);
        EXPECT_EQ(count, 0);
        EXPECT_FALSE(stage->Process(0, x, nullptr)) << Describe(c);
        EXPECT_EQ(stage->GetPosition(0), 0);
    }
}

// Stages built directly, without MakeStage, have no buffers: even after Reset, Process refuses and
// GetBuffer gives null.
TEST(DspSrcStage, CallsBeforeTheBuffersOrStatesExistConsumeNothing) {
    const float x[4] = {};
    dsptest::StagePtr stages[] = {
        dsptest::StagePtr(new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX2()),
        dsptest::StagePtr(new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX4()),
        dsptest::StagePtr(new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrc147To160()),
    };
    for (auto& stage : stages) {
        stage->Reset();
        int count = 4;
        EXPECT_FALSE(stage->Process(0, x, &count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(stage->GetBuffer(0), nullptr);
    }
    // The integer stages also wait for the Reset that builds their filter states, and
    // for one after a change of direction.
    auto x2 = dsptest::StagePtr(new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX2());
    // Buffers alone are not enough for X2: Process refuses until SetDirection and Reset have run,
    // and it refuses again after the direction changes until the next Reset.
    ASSERT_TRUE(x2->AllocateBuffers());
    int count = 4;
    EXPECT_FALSE(x2->Process(0, x, &count));
    x2->SetDirection(TRUE);
    x2->Reset();
    count = 4;
    EXPECT_TRUE(x2->Process(0, x, &count));
    EXPECT_EQ(count, 4);
    x2->SetDirection(FALSE);
    count = 4;
    EXPECT_FALSE(x2->Process(0, x, &count));
    EXPECT_EQ(count, 0);
}

TEST(DspSrcStage, BuffersAreAllocatedOnceAndAFailureLeavesNothing) {
    // The test checks that the buffer tag is the four characters SRCX, so the live counts below
    // count only stage buffers.
    const ULONG tag = host::Pool::Tag("SRCX");
    ASSERT_EQ(tag, static_cast<ULONG>(DSP_SRC_BUFFER_TAG));
    {
        auto stage = MakeStage(StageKind::X2, true);
        // An X2 stage from MakeStage holds 24 buffer allocations; a second AllocateBuffers returns
        // false without adding any, and destroying the stage frees them all.
        EXPECT_EQ(host::Pool::LiveCount(tag), 24u);
        EXPECT_FALSE(stage->AllocateBuffers());
        EXPECT_EQ(host::Pool::LiveCount(tag), 24u);
    }
    EXPECT_EQ(host::Pool::LiveCount(tag), 0u);
    // Failing any one of these allocations must leave no buffer live, and a retry after the
    // failures are cleared must succeed.
    for (uint64_t nth : {1u, 2u, 13u, 24u}) {
        dsptest::StagePtr stage(new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrc147To160());
        host::Pool::FailNthAllocation(nth);
        EXPECT_FALSE(stage->AllocateBuffers()) << "failing allocation " << nth;
        host::Pool::ClearFailures();
        EXPECT_EQ(host::Pool::LiveCount(tag), 0u) << "failing allocation " << nth;
        EXPECT_TRUE(stage->AllocateBuffers()) << "retry after failing allocation " << nth;
    }
}

TEST(DspSrcStage, ResetAndProcessAllocateNothingAtDispatchLevel) {
    auto stages = std::vector<dsptest::StagePtr>();
    for (const StageCase& c : kAllStages) {
        stages.push_back(MakeStage(c.kind, c.upward));
    }
    auto input = dsptest::Noise(2000, 8);
    uint64_t mark = host::Pool::Mark();
    KIRQL old;
    // At DISPATCH_LEVEL, Reset and Process on all eight channels of every stage must leave the
    // pool mark unchanged; the return values of Process are not checked here.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto& stage : stages) {
        stage->Reset();
        for (int c = 0; c < 8; c++) {
            int count = 2000;
            stage->Process(c, input.data(), &count);
        }
    }
    KeLowerIrql(old);
    EXPECT_EQ(host::Pool::Mark(), mark) << "a stage allocated while processing";
}

} // namespace
