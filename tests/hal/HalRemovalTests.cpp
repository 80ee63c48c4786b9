// Removal and surprise removal leave no HAL memory and no thread; the headset starts
// again afterwards.
#include "HalTestSupport.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace hal_test {
namespace {

// The tags of what the adapter and the HAL allocate.
const char* const kTags[] = {"UAC1", "URB ", "PcCr", "pmet", "str ", "AUAT"};

void ExpectNothingLeft(size_t threads) {
    EXPECT_EQ(host::LiveSystemThreadCount(), threads) << "a thread outlived the device";
    for (const char* tag : kTags) {
        EXPECT_EQ(host::Pool::LiveCount(host::Pool::Tag(tag)), 0u) << "pool tag " << tag;
    }
}

TEST_F(HalTest, RemovalLeavesNoPoolAndNoThread) {
    size_t threads = host::LiveSystemThreadCount();
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    ASSERT_TRUE(Hal()->HasStatusThread());
    ASSERT_EQ(pnp->Remove(node), STATUS_SUCCESS);
    host::Clock::RunUntilQuiet();
    ExpectNothingLeft(threads);
}

TEST_F(HalTest, SurpriseRemovalLeavesNoPoolAndNoThread) {
    size_t threads = host::LiveSystemThreadCount();
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    ASSERT_TRUE(Hal()->HasStatusThread());
    bus->Unplug(port);
    host::Clock::RunUntilQuiet();
    ExpectNothingLeft(threads);
}

TEST_F(HalTest, HeadsetStartsAgainAfterRemoval) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    bus->Unplug(port);
    host::Clock::RunUntilQuiet();
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    ASSERT_NE(Hal(), nullptr);
    EXPECT_TRUE(Hal()->HasStatusThread());
    EXPECT_EQ(Hal()->GetObjectCount(), 13u);
}

} // namespace
} // namespace hal_test
