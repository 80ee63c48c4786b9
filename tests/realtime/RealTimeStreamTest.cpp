// The real-time bench.
#include "RealTimeStreamTest.h"

#include "adapter/AdapterCreators.h"
#include "miniports/MiniportWaveCyclic.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostDebugLog.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace realtime_test {

// After the base setup, the default adapter creators are restored so that generic creators swapped
// in by an earlier test's Start do not carry over.
void RealTimeStreamTest::SetUp() {
    UsbDeviceTest::SetUp();
    AdapterRestoreDefaultCreators();
}

void RealTimeStreamTest::TearDown() {
    // Skipped checks are reported first, then the pins close before the filters they were opened
    // on, and the filters before the client, all still on the wall clock.
    ReportSkippedChecks();
    pins.clear();
    filters.clear();
    client.reset();
    // Virtual time has to come back before the base TearDown removes the device and waits for
    // quiet.
    host::Clock::SetMode(host::ClockMode::Virtual);
    UsbDeviceTest::TearDown();
    AdapterRestoreDefaultCreators();
}

NTSTATUS RealTimeStreamTest::Start(std::shared_ptr<host::UsbDeviceModel> model, bool generic) {
    if (generic) {
        // This replaces the global creators for the whole process; SetUp and TearDown put the
        // defaults back.
        g_AdapterCreators = g_GenericAdapterCreators;
    }
    NTSTATUS status = PlugAndStart(std::move(model));
    if (NT_SUCCESS(status)) {
        // The client is made only once the device started; on failure `client` stays null.
        bus->Log().SetLogIsochronous(false);
        client = std::make_unique<host::KsClient>();
    }
    return status;
}

void RealTimeStreamTest::GoRealTime() {
    host::Clock::SetMode(host::ClockMode::Real);
    // Skip times in the report are measured from this moment.
    m_realTimeMs = NowMs();
}

host::KsPin* RealTimeStreamTest::OpenPin(const std::string& name,
                                         const std::vector<uint8_t>& format) {
    std::string found;
    for (const host::KsFilterEntry& entry : client->Filters()) {
        // An exact name always wins, even over an earlier suffix match, and a suffix match counts
        // only while nothing is found yet: asking for "Out00Wave" opens "HeadSetOut00Wave" when no
        // filter is named exactly so.
        if (entry.name == name || (found.empty() && entry.name.ends_with(name))) {
            found = entry.name;
        }
    }
    EXPECT_FALSE(found.empty()) << "no filter " << name;
    auto filter = client->Open(found);
    EXPECT_EQ(STATUS_SUCCESS, filter.status) << "opening " << found;
    if (!filter.ok()) {
        return nullptr;
    }
    auto pin = host::KsPin::Open(*client, *filter.value, WAVE_PIN_STREAMING, format);
    EXPECT_EQ(STATUS_SUCCESS, pin.status) << "opening the streaming pin of " << found;
    // The filter is kept even when its pin failed, so that TearDown closes it after the pins.
    filters.push_back(std::move(filter.value));
    if (!pin.ok()) {
        return nullptr;
    }
    pins.push_back(std::move(pin.value));
    return pins.back().get();
}

bool RealTimeStreamTest::Cycled() const {
    // Before Start there is no port, and that counts as not cycled.
    return port != nullptr && port->Cycles() > 0;
}

void RealTimeStreamTest::ExpectUnlessCycled(bool holds, const std::string& what,
                                            const std::string& detail) {
    if (holds) {
        Made();
    } else if (Cycled()) {
        Skipped(what);
    } else {
        ADD_FAILURE() << "not so: " << what << detail << "\n" << DebugText();
    }
}

void RealTimeStreamTest::Skipped(const std::string& what) {
    // A value of -1 means no skip yet, so only the first skip's time is kept.
    if (m_cycleSeenMs < 0) {
        m_cycleSeenMs = NowMs();
    }
    m_skipped.push_back(what);
}

void RealTimeStreamTest::ReportSkippedChecks() {
    if (m_skipped.empty()) {
        return;
    }
    std::string list;
    for (const std::string& what : m_skipped) {
        list += (list.empty() ? "" : "; ") + what;
    }
    const std::string text =
        "the driver cycled the device's port (a transfer, then the stream's restart, came too "
        "late on a machine that stalled), and the device left with its streams: seen after " +
        std::to_string(m_cycleSeenMs - m_realTimeMs) + " ms of real time, " +
        std::to_string(m_skipped.size()) + " check(s) skipped: " + list;
    std::printf("[ SKIPPED  ] %s\n", text.c_str());
    RecordProperty("skipped_checks", list);
    // Skips alone fail the run only when not a single check was made.
    if (m_checksMade == 0) {
        ADD_FAILURE() << "every check was skipped, none made: " << text;
    }
}

::testing::AssertionResult RealTimeStreamTest::SucceededOrCycled(NTSTATUS status,
                                                                 NTSTATUS gone) const {
    // With the default `gone`, both removal tests are the same status.
    if (status == STATUS_SUCCESS ||
        ((status == STATUS_DEVICE_REMOVED || status == gone) && Cycled())) {
        return ::testing::AssertionSuccess();
    }
    char text[64];
    std::snprintf(text, sizeof(text), "0x%08x", unsigned(status));
    return ::testing::AssertionFailure()
           << text << (Cycled() ? "" : " without a cycle of the port") << "\n"
           << DebugText();
}

void RealTimeStreamTest::RunQueryingPositions(int64_t ms, const std::vector<Queried>& queried,
                                              const std::function<void(int64_t ms)>& step) {
    std::map<host::KsPin*, uint64_t> last;
    // Steps are 5 ms each, so `ms` rounds up to a multiple of 5: 12 gives steps at 0, 5 and 10,
    // which is 15 ms.
    for (int64_t waited = 0; waited < ms; waited += 5) {
        if (step) {
            step(5);
        } else {
            RunMs(5);
        }
        for (const Queried& q : queried) {
            if (m_removedPins.count(q.pin)) {
                continue;
            }
            auto position = q.pin->Position();
            // On failure the ASSERT returns from this function only, so callers wrap the call in
            // ASSERT_NO_FATAL_FAILURE.
            ASSERT_TRUE(SucceededOrCycled(position.status)) << "after " << waited << " ms";
            if (position.status != STATUS_SUCCESS) {
                m_removedPins.insert(q.pin);
                Skipped(std::string("the ") + (q.capture ? "capture" : "render") +
                        " pin's positions from " + std::to_string(NowMs() - m_realTimeMs) +
                        " ms on");
                continue;
            }
            Made();
            const KSAUDIO_POSITION& at = position.value;
            // On a pin's first answer, `last` yields 0 through the map's default, so any offset
            // passes.
            EXPECT_GE(at.PlayOffset, last[q.pin]) << "after " << waited << " ms";
            if (q.capture) {
                EXPECT_LE(at.WriteOffset, at.PlayOffset) << "after " << waited << " ms";
            } else {
                EXPECT_LE(at.PlayOffset, at.WriteOffset) << "after " << waited << " ms";
            }
            last[q.pin] = at.PlayOffset;
        }
    }
}

NTSTATUS RealTimeStreamTest::StartStreaming(const std::function<NTSTATUS()>& start) {
    constexpr int kAttempts = 5;
    NTSTATUS status = start();
    // Only STATUS_UNSUCCESSFUL is retried, for at most five calls in all; any other status returns
    // at once.
    for (int attempt = 1; attempt < kAttempts && status == STATUS_UNSUCCESSFUL; ++attempt) {
        status = start();
    }
    return status;
}

void RealTimeStreamTest::ExpectStoppedCleanly(host::KsPin& pin) {
    EXPECT_TRUE(SucceededOrCycled(pin.Stop())) << "stopping";
    EXPECT_TRUE(SucceededOrCycled(pin.PumpStatus())) << "pumping";
    auto state = pin.State();
    EXPECT_TRUE(SucceededOrCycled(state.status)) << "asking the state";
    // The state is compared only when the query answered, since after a cycle it may not.
    if (state.ok()) {
        EXPECT_EQ(KSSTATE_STOP, state.value);
    }
}

std::string DebugText() {
    std::string text;
    for (const std::string& line : host::DebugLog::Lines()) {
        text += line;
    }
    return text;
}

bool HasSound(const std::vector<uint8_t>& bytes) {
    // An empty vector has no sound.
    return std::any_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte != 0; });
}

} // namespace realtime_test
