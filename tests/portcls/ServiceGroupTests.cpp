// Service groups: one RequestService reaches every member at DISPATCH_LEVEL,
// now or after a delay, and the group holds its members while they belong.
#include "portcls/host/HostPortCls.h"

#include "kernel/host/HostClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records each RequestService call and the IRQL it arrived at, so the tests can count servicing
// and check the level; reference counting comes from CUnknown with no outer unknown.
class CountingSink : public IServiceSink, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CountingSink() : CUnknown(nullptr) {}

    STDMETHODIMP_(void) RequestService() override {
        ++calls;
        // The IRQL is read inside the call, so it is the level the group raised to, not the test's
        // own level.
        irqls.push_back(KeGetCurrentIrql());
    }

    int calls = 0;
    std::vector<KIRQL> irqls;
};

// IUnknown and IServiceSink both answer with the same pointer and add a reference; any other
// interface clears the out pointer and fails with STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CountingSink::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
        *object = PVOID(static_cast<PSERVICESINK>(this));
        PUNKNOWN(*object)->AddRef();
        return STATUS_SUCCESS;
    }
    *object = NULL;
    return STATUS_INVALID_PARAMETER;
}

// Sinks on the stack: the test holds the one reference the group does not.
class ServiceGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own reference is taken before any group holds one, so a sink on the stack is
        // never released to zero by the group.
        first.NonDelegatingAddRef();
        second.NonDelegatingAddRef();
        ASSERT_EQ(STATUS_SUCCESS, PcNewServiceGroup(&group, NULL));
    }
    void TearDown() override {
        // A test may release the group itself and clear the pointer, as
        // GroupHoldsItsMembersUntilRemovedOrReleased does.
        if (group) {
            group->Release();
        }
    }
    // Adds one reference and then drops it, so the count Release returns is the current count:
    // test plus group gives 3 after the AddRef and 2 from the Release.
    ULONG References(CountingSink& sink) {
        sink.NonDelegatingAddRef();
        return sink.NonDelegatingRelease();
    }

    CountingSink first;
    CountingSink second;
    PSERVICEGROUP group = nullptr;
};

TEST_F(ServiceGroupTest, RequestServiceReachesEveryMemberAtDispatchLevel) {
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&first));
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&second));
    // A repeated AddMember still reports success; the test checks below that the sink is serviced
    // once, not twice.
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&first)) << "adding a member twice";
    group->RequestService();
    EXPECT_EQ(1, first.calls) << "a member added twice is serviced once";
    EXPECT_EQ(1, second.calls);
    EXPECT_EQ(std::vector<KIRQL>{DISPATCH_LEVEL}, first.irqls);
    // Once RequestService returns, the caller is back at PASSIVE_LEVEL.
    EXPECT_EQ(PASSIVE_LEVEL, KeGetCurrentIrql());
}

TEST_F(ServiceGroupTest, GroupHoldsItsMembersUntilRemovedOrReleased) {
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&first));
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&second));
    // 2 is the test's reference plus the group's.
    EXPECT_EQ(2u, References(first));
    group->RemoveMember(&first);
    EXPECT_EQ(1u, References(first));
    group->RequestService();
    EXPECT_EQ(0, first.calls);
    EXPECT_EQ(1, second.calls);
    group->Release();
    group = nullptr;
    // 1 means that destroying the group gave back its reference to second.
    EXPECT_EQ(1u, References(second)) << "the released group kept its member";
}

TEST_F(ServiceGroupTest, DelayedServiceRunsOnceAfterTheDelayUnlessCancelled) {
    ASSERT_EQ(STATUS_SUCCESS, group->AddMember(&first));
    // Delayed service is switched on before the first RequestDelayedService.
    group->SupportDelayedService();
    group->RequestDelayedService(host::Milliseconds(10));
    // 9 ms is short of the 10 ms delay, so nothing runs yet; 2 ms more makes 11 ms, and it runs
    // exactly once.
    host::Clock::AdvanceMs(9);
    EXPECT_EQ(0, first.calls);
    host::Clock::AdvanceMs(2);
    EXPECT_EQ(1, first.calls);
    EXPECT_EQ(std::vector<KIRQL>{DISPATCH_LEVEL}, first.irqls);

    group->RequestDelayedService(host::Milliseconds(10));
    // Cancelled before it was due, so even 20 ms later the count stays at the earlier 1.
    group->CancelDelayedService();
    host::Clock::AdvanceMs(20);
    EXPECT_EQ(1, first.calls);
}

} // namespace
