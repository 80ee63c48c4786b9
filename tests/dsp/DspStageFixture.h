// Creating the resampler stages as the conversion chain does, and running signals
// through one of them with the owner's draining.
#pragma once

#include "common/dsp/DspSrcX2.h"
#include "common/dsp/DspSrcX4.h"
#include "common/dsp/DspSrc147To160.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace dsptest {

struct StageDeleter {
    void operator()(CDspSrcBase* stage) const { delete stage; }
};
using StagePtr = std::unique_ptr<CDspSrcBase, StageDeleter>;

enum class StageKind { X2, X4, R147To160 };

inline const char* StageName(StageKind kind) {
    switch (kind) {
    case StageKind::X2:
        return "x2";
    case StageKind::X4:
        return "x4";
    default:
        return "147:160";
    }
}

// A stage with its buffers, set to a direction and reset, as the chain leaves it.
inline StagePtr MakeStage(StageKind kind, bool upward) {
    CDspSrcBase* stage = nullptr;
    switch (kind) {
    case StageKind::X2:
        stage = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX2();
        break;
    case StageKind::X4:
        stage = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrcX4();
        break;
    case StageKind::R147To160:
        stage = new (NonPagedPoolNx, DSP_STAGE_TAG) CDspSrc147To160();
        break;
    }
    EXPECT_NE(stage, nullptr);
    EXPECT_TRUE(stage->AllocateBuffers());
    stage->SetDirection(upward ? TRUE : FALSE);
    stage->Reset();
    return StagePtr(stage);
}

// Feeds input to one channel as a producer would: random amounts (seeded) become
// available, each call offers everything available and not yet consumed (so a
// downward remainder is offered again with what follows), and the output buffer is
// drained whenever it passes half full.
inline std::vector<float> RunStage(CDspSrcBase& stage, int channel, const std::vector<float>& in,
                                   uint32_t seed, int maxCall = 700) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> size(1, maxCall);
    std::vector<float> out;
    size_t consumed = 0;
    size_t available = 0;
    auto drain = [&] {
        const float* buffer = stage.GetBuffer(channel);
        out.insert(out.end(), buffer, buffer + stage.GetPosition(channel));
        stage.Consume(channel, stage.GetPosition(channel));
    };
    while (consumed < in.size()) {
        available = std::min(in.size(), available + size(generator));
        int count = static_cast<int>(available - consumed);
        EXPECT_TRUE(stage.Process(channel, in.data() + consumed, &count));
        consumed += count;
        if (stage.GetPosition(channel) > stage.GetCapacity() / 2) {
            drain();
        }
        if (count == 0 && available == in.size() && stage.GetPosition(channel) == 0) {
            break; // a remainder too short for the stage
        }
    }
    drain();
    return out;
}

} // namespace dsptest
