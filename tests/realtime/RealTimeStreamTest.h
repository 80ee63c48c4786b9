// The bench of the real-time streaming suite: a device started on the simulated bus in
// virtual time, then streamed through the KS client (or the ASIO client) on the wall
// clock, where the KS requests of the test's and the pump's threads, the bus's frame
// work, the driver's completions and PortCls's service DPC each run on their own thread
// at once. ThreadSanitizer sees those threads meet only here: in virtual time nearly all
// of that work runs in turn on the thread advancing the clock. The checks hold at any
// machine speed (some audio moved, positions never went back, the stream stopped
// cleanly), never how much moved in a given wall time.
//
// On a machine that stalls long enough, a transfer and then the driver's restart of the
// stream come too late, and the driver cycles the port: the device leaves, and what is
// open on it answers STATUS_DEVICE_REMOVED until it is closed. That is the driver doing
// its job, at a speed no test may require, so once the port was cycled the checks take
// the stream's end as an outcome: positions never went back while the pin answered, the
// stop and close left nothing behind. Whether audio arrived is then not asked.
#pragma once
#include "support/usbbench/UsbDeviceFixture.h"

#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace realtime_test {

class RealTimeStreamTest : public usbdevice_test::UsbDeviceTest {
public:
    void SetUp() override;
    // Closes what is open on the wall clock, then goes back to virtual time, in which
    // the bench removes the device and waits for the system to be quiet.
    void TearDown() override;

    // Plugs and starts the device in virtual time, through the generic device object
    // when `generic`, else through the branded one.
    NTSTATUS Start(std::shared_ptr<host::UsbDeviceModel> model, bool generic);
    // From here on the clock follows the wall clock.
    void GoRealTime();

    // Opens the streaming pin of the wave filter with that name, or of the first filter
    // whose name ends so.
    host::KsPin* OpenPin(const std::string& name, const std::vector<uint8_t>& format);

    struct Queried {
        host::KsPin* pin;
        bool capture;
    };
    // Lets `ms` of wall time pass in steps, asking each pin for its position at each
    // step from this thread while the pumps and completions run on theirs: every answer
    // succeeds, no pin's play (render) or record (capture) offset goes back, a render
    // pin plays no more than its client wrote and a capture pin's client reads no more
    // than was recorded. A pin that answers STATUS_DEVICE_REMOVED after the port was
    // cycled is asked no more. `step`, when given, lets each step's milliseconds pass
    // instead (a client that pumps on this thread meanwhile).
    void RunQueryingPositions(int64_t ms, const std::vector<Queried>& queried,
                              const std::function<void(int64_t ms)>& step = {});

    // The driver cycled the device's port: the streams on it ended with the device.
    bool Cycled() const;
    // The checks of what the streams did. Once the port was cycled a check that does
    // not hold is skipped, not failed: the device may have left before it could hold.
    // The test's output names each check skipped and why, and a run that skipped checks
    // and made none fails (TearDown): it showed nothing.
    //
    // `holds` must be true unless the port was cycled; `what` names the check ("the
    // client's audio reached the headset"), `detail` adds to its failure.
    void ExpectUnlessCycled(bool holds, const std::string& what, const std::string& detail = "");
    // A check made (a position answered), and one skipped because the port was cycled.
    void Made() { ++m_checksMade; }
    void Skipped(const std::string& what);
    // `status` is success, or after a cycle of the port the device's removal
    // (STATUS_DEVICE_REMOVED, or `gone` where the driver answers for itself).
    ::testing::AssertionResult SucceededOrCycled(NTSTATUS status,
                                                 NTSTATUS gone = STATUS_DEVICE_REMOVED) const;

    // Starts a stream with `start` (a pin's StartRender or StartCapture, an ASIO client's
    // Start). The engine schedules its first transfer five frames after the frame its
    // open read, and a machine that pauses longer than that between the two (a loaded
    // one, or one running under ThreadSanitizer) has that frame refused as past: the
    // start fails with STATUS_UNSUCCESSFUL and leaves the stream stopped. Such a start
    // is made again, a few times; how promptly a stream starts is not what this suite
    // is about. The last status.
    static NTSTATUS StartStreaming(const std::function<NTSTATUS()>& start);

    // Stops a pin that streamed: the stop and the pump ended without a failure, and the
    // pin is stopped; after a cycle each may instead have found the device removed.
    void ExpectStoppedCleanly(host::KsPin& pin);

    std::unique_ptr<host::KsClient> client;
    std::vector<std::unique_ptr<host::KsFilter>> filters;
    std::vector<std::unique_ptr<host::KsPin>> pins;

private:
    // Says which checks the port's cycle skipped, and fails a run that made none.
    void ReportSkippedChecks();

    // Pins that answered the device's removal: asked no more.
    std::set<host::KsPin*> m_removedPins;
    int m_checksMade = 0;
    std::vector<std::string> m_skipped;
    // Milliseconds of the clock when the cycle was first seen, and when real time began.
    int64_t m_cycleSeenMs = -1;
    int64_t m_realTimeMs = 0;
};

// The driver's debug output so far, for a failure's message.
std::string DebugText();

// True when the bytes hold anything but zeros: some of the client's audio arrived.
bool HasSound(const std::vector<uint8_t>& bytes);

} // namespace realtime_test
