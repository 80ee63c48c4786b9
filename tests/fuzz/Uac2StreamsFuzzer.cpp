// Feedback and capture packets under libFuzzer while the UAC2 device streams both ways:
// the generic adapter started on the simulated UAC2 device at high speed (kept from one
// input to the next, as fuzz_status keeps the headset's start), a render pin of
// "SPKOut00Wave" with explicit feedback and a capture pin of "RecIn00Wave" running, and
// each input replaces the device's next packets on its feedback and capture endpoints
// with packets of its own: any length, any bytes, or a failed handshake. Virtual time
// runs until the device has sent them. The host fails the input on a sanitizer or
// verifier report, a hang, or pool left behind; a start whose pins stopped (a stream
// that recovered into a stop) is taken down and the next input gets a fresh one.
//
// Input: one step per packet:
//   byte 0: bit 0 the endpoint (0 feedback, 1 capture); bits 1-3 the handshake
//           (0-4 an answer, 5 a CRC error, 6 a stall, 7 no answer)
//   byte 1: the packet's length (feedback modulo 9), then that many bytes (fewer at the
//           end of the input)
#include "DriverBench.h"
#include "FuzzTarget.h"

#include "adapter/Adapter.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostPool.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "sim/Uac2Device.h"

#include <deque>
#include <mutex>

namespace {

using sim::Uac2Device;

// Steps an input plays at most, and the virtual time it may take to send them.
constexpr int kMostSteps = 64;
constexpr int kMostMs = 40;

// The UAC2 device whose next feedback and capture packets may come from the input.
class ScriptedPackets : public Uac2Device {
public:
    ScriptedPackets()
        : Uac2Device(MakeDescriptors(sim::UsbSpeed::High, false), sim::UsbSpeed::High) {
        AddSimulatedState();
    }

    void Queue(uint8_t endpointAddress, sim::UsbReply reply) {
        std::lock_guard g(m_scriptLock);
        m_script.push_back({endpointAddress, std::move(reply)});
    }
    bool Pending() {
        std::lock_guard g(m_scriptLock);
        return !m_script.empty();
    }
    void ClearScript() {
        std::lock_guard g(m_scriptLock);
        m_script.clear();
    }

    sim::UsbHandshake IsoInInto(uint8_t endpointAddress, sim::UsbFrameTime when, size_t maxLength,
                                sim::Bytes& data) override {
        sim::UsbHandshake h = Uac2Device::IsoInInto(endpointAddress, when, maxLength, data);
        std::lock_guard g(m_scriptLock);
        if (!m_script.empty() && m_script.front().first == endpointAddress) {
            const sim::UsbReply& reply = m_script.front().second;
            h = reply.handshake;
            data.assign(reply.data.begin(), reply.data.end());
            m_script.pop_front();
        }
        return h;
    }

private:
    std::mutex m_scriptLock;
    std::deque<std::pair<uint8_t, sim::UsbReply>> m_script;
};

// A pin of that filter running 24-bit stereo at 48 kHz with nothing written or read:
// the port plays silence and overwrites what it records, and no client thread wakes.
std::unique_ptr<host::KsPin> RunPin(host::KsClient& client, host::KsFilter& filter) {
    auto opened = host::KsPin::Open(client, filter, 0, host::WaveFormatExtensible(2, 48000, 24));
    if (!opened.ok() || !NT_SUCCESS(opened.value->SetState(KSSTATE_PAUSE)) ||
        !NT_SUCCESS(opened.value->SetState(KSSTATE_RUN))) {
        return nullptr;
    }
    return std::move(opened.value);
}

bool Running(host::KsPin* pin) {
    if (pin == nullptr) {
        return false;
    }
    host::KsResult<KSSTATE> state = pin->State();
    return state.ok() && state.value == KSSTATE_RUN;
}

// The start, kept from input to input.
class KeptStreams {
public:
    static KeptStreams& Get() {
        static KeptStreams* bench = new KeptStreams;
        return *bench;
    }

    void Prepare() {
        if (m_port == nullptr) {
            Start();
        }
    }

    void Run(fuzz::Reader& reader) {
        if (m_port == nullptr) {
            return;
        }
        uint64_t mark = host::Pool::Mark();
        host::PoolUsage before = host::Pool::Usage();
        for (int step = 0; step < kMostSteps && reader.More(); ++step) {
            uint8_t what = reader.Byte();
            bool capture = (what & 1) != 0;
            size_t length = reader.Byte();
            sim::UsbReply reply;
            switch ((what >> 1) & 7) {
            case 5:
                reply = sim::UsbReply::With(sim::UsbHandshake::CrcError);
                break;
            case 6:
                reply = sim::UsbReply::With(sim::UsbHandshake::Stall);
                break;
            case 7:
                reply = sim::UsbReply::With(sim::UsbHandshake::NotResponding);
                break;
            default:
                reply = sim::UsbReply::Ack(reader.Bytes(capture ? length : length % 9));
                break;
            }
            m_device->Queue(capture ? Uac2Device::kCaptureEndpoint : Uac2Device::kFeedbackEndpoint,
                            std::move(reply));
        }
        for (int ms = 0; ms < kMostMs && m_device->Pending(); ms += 2) {
            host::Clock::AdvanceMs(2);
        }
        m_device->ClearScript();
        host::Clock::AdvanceMs(2);
        m_device->ClearStreams();
        // Both streams go on, and hold what they held (a recovery reuses its transfers);
        // otherwise the next input starts afresh.
        if (!Running(m_render.get()) || !Running(m_capture.get()) ||
            !fuzz::KeepPoolOfInput(mark, before)) {
            TakeDown();
        }
    }

private:
    KeptStreams() = default;

    void Start() {
        m_startMark = host::Pool::Mark();
        fuzz::ResetHostForLoad(true);
        m_pnp = std::make_unique<host::PnpManager>();
        m_bus = std::make_unique<host::UsbBus>(*m_pnp);
        // The traffic log would only grow: nothing reads it here.
        m_bus->Log().SetLogIsochronous(false);
        m_device = std::make_shared<ScriptedPackets>();
        m_device->SetDeviceClock(500);
        PDRIVER_OBJECT driver = nullptr;
        NTSTATUS status = m_pnp->LoadDriver(DriverEntry, "globaltopo", &driver);
        if (NT_SUCCESS(status)) {
            m_port = m_bus->Plug(m_device, driver, &status);
        }
        if (NT_SUCCESS(status) && m_port != nullptr) {
            m_client = std::make_unique<host::KsClient>();
            auto render = m_client->Open("SPKOut00Wave");
            auto capture = m_client->Open("RecIn00Wave");
            if (render.ok() && capture.ok()) {
                m_renderFilter = std::move(render.value);
                m_captureFilter = std::move(capture.value);
                m_render = RunPin(*m_client, *m_renderFilter);
                m_capture = RunPin(*m_client, *m_captureFilter);
            }
        }
        if (!Running(m_render.get()) || !Running(m_capture.get())) {
            TakeDown();
            return;
        }
        host::Clock::AdvanceMs(10);
        m_device->ClearStreams();
    }

    // Closes the pins, removes the device and unloads the driver; pool still allocated
    // then stops the run.
    void TakeDown() {
        m_render.reset();
        m_capture.reset();
        m_renderFilter.reset();
        m_captureFilter.reset();
        m_client.reset();
        m_bus.reset();
        m_pnp.reset();
        m_device.reset();
        m_port = nullptr;
        fuzz::AbortOnPoolLeftSince(m_startMark);
    }

    std::unique_ptr<host::PnpManager> m_pnp;
    std::unique_ptr<host::UsbBus> m_bus;
    std::shared_ptr<ScriptedPackets> m_device;
    host::UsbPort* m_port = nullptr;
    uint64_t m_startMark = 0;
    std::unique_ptr<host::KsClient> m_client;
    std::unique_ptr<host::KsFilter> m_renderFilter;
    std::unique_ptr<host::KsFilter> m_captureFilter;
    std::unique_ptr<host::KsPin> m_render;
    std::unique_ptr<host::KsPin> m_capture;
};

} // namespace

void FuzzPrepare() {
    KeptStreams::Get().Prepare();
}

void FuzzOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader reader(data, size);
    KeptStreams::Get().Run(reader);
}
