// Every step of the start answered badly in turn: each control request the driver sends
// while it starts the headset (and, through the generic start, the UAC2 and chip-2914
// devices) stalls, comes back cut short or too long, or is never answered; and the device
// is unplugged at each step. Every run ends in a clean failure
// (with a debugger message) or a started device, and its removal leaves nothing behind.
#include "HardeningSupport.h"

#include "kernel/host/HostDebugLog.h"
#include "kernel/host/HostPool.h"
#include "kernel/host/HostThread.h"

#include <gtest/gtest.h>

namespace hardening_test {
namespace {

enum class Fault { Stall, Empty, Short, Long, NoAnswer, Unplug };

struct SweepCase {
    const char* name;
    Fault fault;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.name;
}

// How the device answers step `step` of a run when the fault is armed there.
template <class Model> void Arm(Scripted<Model>& device, Fault fault, int step) {
    if (fault == Fault::Unplug) {
        device.LeaveAtStep(step);
        return;
    }
    device.onControl = [fault, step](const sim::UsbSetup&, int at) -> std::optional<sim::UsbReply> {
        if (at != step) {
            return std::nullopt;
        }
        switch (fault) {
        case Fault::Stall:
            return sim::UsbReply::Stall();
        case Fault::NoAnswer:
            return sim::UsbReply::With(sim::UsbHandshake::Hold); // pending until cancelled
        default:
            return std::nullopt;
        }
    };
    device.onReply = [fault, step](const sim::UsbSetup& setup, int at, sim::UsbReply& reply) {
        if (at != step || !setup.In() || reply.handshake != sim::UsbHandshake::Ack) {
            return;
        }
        if (fault == Fault::Empty) {
            reply.data.clear();
        } else if (fault == Fault::Short && !reply.data.empty()) {
            reply.data.resize(reply.data.size() - 1);
        } else if (fault == Fault::Long) {
            for (int i = 0; i < 8; ++i) {
                reply.data.push_back(0xA5);
            }
        }
    };
}

class StartSweep : public HardeningTest, public testing::WithParamInterface<SweepCase> {};

TEST_P(StartSweep, EveryStepOfTheStartFaultedInTurnEndsCleanly) {
    // The steps of a clean start.
    int steps = 0;
    {
        size_t threads = host::LiveSystemThreadCount();
        uint64_t mark = host::Pool::Mark();
        auto device = std::make_shared<ScriptedHeadset>();
        ASSERT_EQ(StartHeadset(device), STATUS_SUCCESS);
        steps = device->Steps();
        RemoveAndExpectNothingLeft(mark, threads, "clean start");
    }
    ASSERT_GT(steps, 10);
    int failed = 0;
    for (int step = 0; step < steps && !HasFailure(); ++step) {
        std::string what = std::string(GetParam().name) + " at step " + std::to_string(step);
        host::DebugLog::Clear();
        size_t threads = host::LiveSystemThreadCount();
        uint64_t mark = host::Pool::Mark();
        auto device = std::make_shared<ScriptedHeadset>();
        Arm(*device, GetParam().fault, step);
        NTSTATUS status = StartHeadset(device);
        if (!NT_SUCCESS(status)) {
            ++failed;
            EXPECT_EQ(Adapter(), nullptr) << what;
            EXPECT_FALSE(host::DebugLog::Lines().empty())
                << what << ": the start failed with 0x" << std::hex << status
                << " and no debugger message";
        }
        RemoveAndExpectNothingLeft(mark, threads, what);
    }
    RecordProperty("steps", steps);
    RecordProperty("failed_starts", failed);
    if (GetParam().fault == Fault::Unplug || GetParam().fault == Fault::Stall) {
        EXPECT_GT(failed, 0) << "no step of the start is vital?";
    }
}

const SweepCase kSweeps[] = {
    {"Stall", Fault::Stall},    {"EmptyReply", Fault::Empty},  {"ShortReply", Fault::Short},
    {"LongReply", Fault::Long}, {"NoAnswer", Fault::NoAnswer}, {"Unplug", Fault::Unplug},
};

INSTANTIATE_TEST_SUITE_P(Faults, StartSweep, testing::ValuesIn(kSweeps),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                             return std::string(info.param.name);
                         });

// The same on the family devices through the generic start: the factory's chip-string
// reads, the HAL's own requests (the chip's identity, RANGE and MEM) and the parsers'.
struct FamilySweepCase {
    const char* name;
    Fault fault;
    bool chip2914; // the chip-2914 device; the UAC2 device otherwise
};

void PrintTo(const FamilySweepCase& c, std::ostream* os) {
    *os << c.name;
}

class FamilyStartSweep : public GenericHardeningTest,
                         public testing::WithParamInterface<FamilySweepCase> {
protected:
    // One run with the fault armed at `step` (none when negative). The device's steps.
    template <class Device> int RunOnce(std::shared_ptr<Device> device, int step, int* failed) {
        std::string what = std::string(GetParam().name) + " at step " + std::to_string(step);
        host::DebugLog::Clear();
        size_t threads = host::LiveSystemThreadCount();
        uint64_t mark = host::Pool::Mark();
        if (step >= 0) {
            Arm(*device, GetParam().fault, step);
        }
        NTSTATUS status = StartGeneric(device);
        if (step < 0) {
            EXPECT_EQ(status, STATUS_SUCCESS) << "clean start\n" << DebugText();
        } else if (!NT_SUCCESS(status)) {
            ++*failed;
            EXPECT_EQ(GenericAdapter(), nullptr) << what;
            EXPECT_FALSE(host::DebugLog::Lines().empty())
                << what << ": the start failed with 0x" << std::hex << status
                << " and no debugger message";
        }
        RemoveAndExpectNothingLeft(mark, threads, what);
        return device->Steps();
    }
    int Run(int step, int* failed) {
        return GetParam().chip2914 ? RunOnce(Chip2914(), step, failed)
                                   : RunOnce(Uac2(), step, failed);
    }
};

TEST_P(FamilyStartSweep, EveryStepOfTheGenericStartFaultedInTurnEndsCleanly) {
    int failed = 0;
    int steps = Run(-1, &failed);
    ASSERT_GT(steps, 10);
    for (int step = 0; step < steps && !HasFailure(); ++step) {
        Run(step, &failed);
    }
    RecordProperty("steps", steps);
    RecordProperty("failed_starts", failed);
    if (GetParam().fault == Fault::Unplug || GetParam().fault == Fault::Stall) {
        EXPECT_GT(failed, 0) << "no step of the start is vital?";
    }
}

const FamilySweepCase kFamilySweeps[] = {
    {"Uac2Stall", Fault::Stall, false},          {"Uac2EmptyReply", Fault::Empty, false},
    {"Uac2ShortReply", Fault::Short, false},     {"Uac2LongReply", Fault::Long, false},
    {"Uac2NoAnswer", Fault::NoAnswer, false},    {"Uac2Unplug", Fault::Unplug, false},
    {"Chip2914Stall", Fault::Stall, true},       {"Chip2914EmptyReply", Fault::Empty, true},
    {"Chip2914ShortReply", Fault::Short, true},  {"Chip2914LongReply", Fault::Long, true},
    {"Chip2914NoAnswer", Fault::NoAnswer, true}, {"Chip2914Unplug", Fault::Unplug, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, FamilyStartSweep, testing::ValuesIn(kFamilySweeps),
                         [](const testing::TestParamInfo<FamilySweepCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace hardening_test
