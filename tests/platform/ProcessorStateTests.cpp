// Processor features and the extended-state save: what a driver may rely on before it
// uses a wider vector unit, and the pairing rules the host checks.
#include "kernel/host/HostProcessor.h"
#include "kernel/host/HostVerifier.h"

#include <wdm.h>

#include <gtest/gtest.h>

namespace {

// Raises to the given IRQL on construction and lowers back to the saved previous level when the
// scope ends, so an assertion that returns early still restores the IRQL; the target must be at or
// above the current level.
struct AtIrql {
    explicit AtIrql(KIRQL irql) { KeRaiseIrql(irql, &old); }
    ~AtIrql() { KeLowerIrql(old); }
    KIRQL old;
};

TEST(ProcessorState, FeaturesFollowTheMachineAndHiddenOnesAreOffEverywhere) {
    // x64: SSE and SSE2 always, and the legacy state is always enabled.
    EXPECT_TRUE(ExIsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE));
    // Every bit of the legacy mask must be in the enabled set.
    EXPECT_EQ(RtlGetEnabledExtendedFeatures(~0ULL) & XSTATE_MASK_LEGACY, XSTATE_MASK_LEGACY);
    // The host's answer must agree with what the processor itself reports.
    EXPECT_EQ(RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != 0,
              __builtin_cpu_supports("avx") != 0);
    EXPECT_EQ(ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE) != FALSE,
              __builtin_cpu_supports("avx") != 0);
    // A feature number beyond any defined one answers false rather than failing.
    EXPECT_FALSE(ExIsProcessorFeaturePresent(1000));
    {
        // Hiding only the AVX state bit for this scope is enough to make both AVX feature queries
        // answer false.
        host::HiddenProcessorFeatures hidden({}, XSTATE_MASK_AVX);
        EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE));
        EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE));
        EXPECT_EQ(RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX), 0u);
        XSTATE_SAVE save;
        // A save asking for hidden state is refused and leaves no save open.
        EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(host::Processor::OpenSaves(), 0u);
    }
    // The scope's end unhides the feature again.
    EXPECT_EQ(ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE) != FALSE,
              __builtin_cpu_supports("avx") != 0);
}

TEST(ProcessorState, SavesNestAtDispatchLevelAndRestoreLastInFirstOut) {
    // Without AVX every save would be refused, so the rest would test nothing.
    if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) == 0) {
        GTEST_SKIP() << "this machine has no AVX";
    }
    XSTATE_SAVE outer;
    XSTATE_SAVE inner;
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    {
        AtIrql dispatch(DISPATCH_LEVEL);
        // The second save nests inside the first even at a higher IRQL, giving two open saves.
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
        EXPECT_EQ(host::Processor::OpenSaves(), 2u);
        // Restored before the scope lowers the IRQL, so it comes back at the level it was saved
        // at, innermost first.
        KeRestoreExtendedProcessorState(&inner);
    }
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_EQ(host::Processor::OpenSaves(), 0u);
}

TEST(ProcessorState, BrokenPairingRulesAreVerifierFailures) {
    if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) == 0) {
        GTEST_SKIP() << "this machine has no AVX";
    }
    // Each block has its own capture, so each count covers only that block's rule.
    const char* check = host::check::kExtendedState;
    {
        host::VerifierCapture capture;
        XSTATE_SAVE save;
        AtIrql high(HIGH_LEVEL);
        // A save at HIGH_LEVEL is refused and reported once.
        EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(capture.Count(check), 1u) << capture.Describe();
    }
    {
        // Restored in the order they were made.
        host::VerifierCapture capture;
        XSTATE_SAVE first;
        XSTATE_SAVE second;
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &first), STATUS_SUCCESS);
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &second), STATUS_SUCCESS);
        // Restoring the older save while the newer is open is reported; the correct-order restores
        // that follow add no report, so the count stays at one and both saves close.
        KeRestoreExtendedProcessorState(&first);
        EXPECT_EQ(capture.Count(check), 1u) << capture.Describe();
        KeRestoreExtendedProcessorState(&second);
        KeRestoreExtendedProcessorState(&first);
        EXPECT_EQ(capture.Count(check), 1u) << capture.Describe();
        EXPECT_EQ(host::Processor::OpenSaves(), 0u);
    }
    {
        // Saved at PASSIVE_LEVEL, restored at DISPATCH_LEVEL.
        host::VerifierCapture capture;
        XSTATE_SAVE save;
        ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_SUCCESS);
        {
            AtIrql dispatch(DISPATCH_LEVEL);
            // Restored at DISPATCH_LEVEL though saved at PASSIVE_LEVEL: reported, yet the save
            // still closes.
            KeRestoreExtendedProcessorState(&save);
        }
        EXPECT_EQ(capture.Count(check), 1u) << capture.Describe();
        EXPECT_EQ(host::Processor::OpenSaves(), 0u);
        // A record restored twice is not this thread's open save.
        KeRestoreExtendedProcessorState(&save);
        // The second restore of the same record is a second report.
        EXPECT_EQ(capture.Count(check), 2u) << capture.Describe();
    }
}

} // namespace
