// The driver's one resampler design: shared by reference, designed when the first holder
// asks, freed with the last, and safe when two threads ask at once.
#include "common/dsp/DspFilterDesign.h"
#include "common/dsp/DspSrcDesign.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "support/SystemThreads.h"

#include <gtest/gtest.h>

namespace {

TEST(DspSrcDesignStore, HoldersShareOneDesignThatGoesWithTheLast) {
    ASSERT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "a design from an earlier test";
    const uint64_t designs = host::Pool::TotalCount(DSP_SRC_DESIGN_TAG);
    const LONG filters = DspFilterDesignCount();

    const CDspSrcDesign* first = CDspSrcDesign::Acquire();
    ASSERT_NE(nullptr, first);
    const LONG oneDesign = DspFilterDesignCount() - filters;
    EXPECT_GT(oneDesign, 0);
    const CDspSrcDesign* second = CDspSrcDesign::Acquire();
    EXPECT_EQ(first, second);
    EXPECT_EQ(designs + 1, host::Pool::TotalCount(DSP_SRC_DESIGN_TAG));
    EXPECT_EQ(filters + oneDesign, DspFilterDesignCount()) << "the second holder designed again";

    CDspSrcDesign::Release(first);
    EXPECT_EQ(1u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "freed under a holder";
    CDspSrcDesign::Release(second);
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "the last holder left it";

    // Once nobody holds it, the next holder gets a new design.
    const CDspSrcDesign* again = CDspSrcDesign::Acquire();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(designs + 2, host::Pool::TotalCount(DSP_SRC_DESIGN_TAG));
    CDspSrcDesign::Release(again);
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG));
}

// No room gives no design (the chains then design their own), and leaves nothing for a
// later holder to trip on; a pointer the store did not give is refused, not freed.
TEST(DspSrcDesignStore, NoPoolGivesNullAndAForeignDesignIsRefused) {
    host::Pool::FailTag(DSP_SRC_DESIGN_TAG);
    EXPECT_EQ(nullptr, CDspSrcDesign::Acquire());
    host::Pool::ClearFailures();
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG));
    CDspSrcDesign::Release(nullptr);

    const CDspSrcDesign* shared = CDspSrcDesign::Acquire();
    ASSERT_NE(nullptr, shared);
    CDspSrcDesign* own = new (PagedPool, DSP_SRC_DESIGN_TAG) CDspSrcDesign();
    ASSERT_NE(nullptr, own);
    host::DebugLog::Clear();
    CDspSrcDesign::Release(own);
    EXPECT_TRUE(host::DebugLog::Contains("is not the driver's design"));
    EXPECT_EQ(2u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "the refused release freed one";
    delete own;
    CDspSrcDesign::Release(shared);
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG)) << "the refusal took a reference";
}

struct Holder {
    int rounds;
    bool allShared = true;
};

VOID HoldAndLetGo(PVOID Context) {
    Holder* holder = static_cast<Holder*>(Context);
    for (int round = 0; round < holder->rounds; ++round) {
        const CDspSrcDesign* design = CDspSrcDesign::Acquire();
        const CDspSrcDesign* again = CDspSrcDesign::Acquire();
        holder->allShared = holder->allShared && design != nullptr && design == again;
        CDspSrcDesign::Release(again);
        CDspSrcDesign::Release(design);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Threads that take and drop the design at once, so that it is designed, shared and freed
// again and again under each other: each always gets the one live design, and at the end
// nothing is left (ThreadSanitizer sees the store's accesses).
TEST(DspSrcDesignStore, ThreadsTakingAndDroppingAtOnceAlwaysShareOne) {
    Holder holders[3] = {{12}, {12}, {12}};
    testsupport::RunOnSystemThreads(HoldAndLetGo, holders);
    for (const Holder& holder : holders) {
        EXPECT_TRUE(holder.allShared);
    }
    EXPECT_EQ(0u, host::Pool::LiveCount(DSP_SRC_DESIGN_TAG));
}

} // namespace
