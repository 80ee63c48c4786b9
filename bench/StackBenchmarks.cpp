// Ten seconds of 48 kHz 16-bit audio through the whole stack in virtual time: the KS
// client's pin, PortCls's wave-cyclic port and its cyclic buffer, the driver's wave
// stream, the USB stream engine, the host bus and the simulated headset's sink (render)
// or source (capture). The driver is loaded and the headset started once per benchmark;
// each iteration opens the pin, streams ten seconds and closes it. The counter
// `audio_x` says how many seconds of audio pass per second of wall time. The UAC2 render
// path (the simulated UAC2 device at full speed, as the headset is, on the generic start,
// its engine running a feedback transfer beside each data transfer) streams the same ten
// seconds in as many data transfers, so its time per iteration compares with the
// headset's directly (per transfer it should stay within 1.5 times the headset's
// instructions: bench/transfer-instructions). The chip-4871 render path takes 48 kHz
// 16-bit 7.1 with the headphone virtualiser on, so each transfer runs the effect unit,
// the engine's limiter and the reduction to the device's stereo.
#include "adapter/Adapter.h"
#include "adapter/AdapterCreators.h"
#include "miniports/MiniportWaveCyclic.h"
#include "miniports/PrivatePropertySets.h"
#include "usb/variants/chip4871/Unit4871Effect8C.h"
#include "usb/variants/chip4871/UsbStreamEngine4871Out.h"

#include "kernel/host/HostClock.h"
#include "kernel/host/HostIo.h"
#include "kernel/host/HostRegistry.h"
#include "ks/host/KsClient.h"
#include "ks/host/KsPin.h"
#include "portcls/host/HostPortCls.h"
#include "usb/host/UsbBus.h"

#include "sim/BrandedHeadset.h"
#include "sim/Chip4871Device.h"
#include "sim/Uac2Device.h"

#include <benchmark/benchmark.h>

// Under callgrind (bench/transfer-instructions) the timed completions alone are counted;
// elsewhere these are a few instructions that do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(description) ((void)(description))
#endif

#include <cstring>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int64_t kStreamMs = 10000;

// The driver loaded through its DriverEntry and the branded headset (or another device,
// on the generic start) plugged and started, with a KS client to open its filters;
// everything goes when it is destroyed.
class HeadsetStack {
public:
    explicit HeadsetStack(std::shared_ptr<sim::Uac1Device> device = nullptr) {
        host::Registry::Clear();
        host::PortCls::Reset();
        AdapterRestoreDefaultCreators();
        if (device) {
            g_AdapterCreators = g_GenericAdapterCreators;
        }
        m_pnp = std::make_unique<host::PnpManager>();
        m_bus = std::make_unique<host::UsbBus>(*m_pnp);
        m_status = m_pnp->LoadDriver(DriverEntry, "globaltopo", &m_driver);
        if (NT_SUCCESS(m_status)) {
            if (device) {
                this->device = device;
            } else {
                headset = std::make_shared<sim::BrandedHeadset>();
                this->device = headset;
            }
            port = m_bus->Plug(this->device, m_driver, &m_status);
            m_bus->Log().SetLogIsochronous(false);
        }
        client = std::make_unique<host::KsClient>();
    }
    ~HeadsetStack() {
        client.reset();
        m_bus.reset();
        m_pnp.reset();
        host::Clock::RunUntilQuiet();
        AdapterRestoreDefaultCreators();
    }

    NTSTATUS Status() const { return m_status; }

    // The streaming pin of a wave filter, opened with a format; the filter stays open
    // with it in `filter`.
    std::unique_ptr<host::KsPin> OpenPin(const std::string& name,
                                         const std::vector<uint8_t>& format) {
        auto opened = client->Open(name);
        if (!opened.ok()) {
            return nullptr;
        }
        filter = std::move(opened.value);
        auto pin = host::KsPin::Open(*client, *filter, WAVE_PIN_STREAMING, format);
        return pin.ok() ? std::move(pin.value) : nullptr;
    }

    // The timed part of an iteration: ten seconds of virtual time on a pin that started,
    // then the pin and its filter closed whatever happened. Returns the first failure.
    NTSTATUS StreamAndClose(std::unique_ptr<host::KsPin>& pin, NTSTATUS started) {
        NTSTATUS status = started;
        if (NT_SUCCESS(status)) {
            host::Clock::AdvanceMs(kStreamMs);
            status = pin->Stop();
        }
        pin.reset();
        filter.reset();
        return status;
    }

    std::shared_ptr<sim::BrandedHeadset> headset; // null for another device
    std::shared_ptr<sim::Uac1Device> device;
    host::UsbPort* port = nullptr;
    std::unique_ptr<host::KsClient> client;
    std::unique_ptr<host::KsFilter> filter;

private:
    NTSTATUS m_status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<host::PnpManager> m_pnp;
    std::unique_ptr<host::UsbBus> m_bus;
    PDRIVER_OBJECT m_driver = nullptr;
};

void ReportAudio(benchmark::State& state, uint64_t bytesPerSecond) {
    double seconds = double(kStreamMs) / 1000.0 * double(state.iterations());
    state.SetBytesProcessed(int64_t(seconds * double(bytesPerSecond)));
    state.counters["audio_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

// Ten seconds of 48 kHz 16-bit audio (stereo unless told) to `filter` of the stack's
// device and its sink on `endpoint`.
void RenderTenSeconds(benchmark::State& state, HeadsetStack& stack, const std::string& filter,
                      uint8_t endpoint, uint16_t channels = 2, uint32_t channelMask = 0) {
    if (!NT_SUCCESS(stack.Status())) {
        state.SkipWithError("the device did not start");
        return;
    }
    const uint64_t bytesPerSecond = uint64_t(48000) * 2 * channels;
    // One second of a ramp, handed out in turn: the source costs a copy, not a sine.
    std::vector<uint8_t> second(bytesPerSecond);
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = uint8_t(i * 7);
    }
    // The sink counts what arrives instead of keeping it, as the program's play does.
    uint64_t arrived = 0;
    stack.device->TapSink(
        endpoint, [&](uint8_t, std::span<const uint8_t> bytes) { arrived += bytes.size(); });
    for (auto _ : state) {
        std::unique_ptr<host::KsPin> pin =
            stack.OpenPin(filter, host::WaveFormatExtensible(channels, 48000, 16, 0, channelMask));
        if (!pin) {
            state.SkipWithError("the render pin did not open");
            break;
        }
        arrived = 0;
        size_t at = 0;
        NTSTATUS status = pin->StartRender([&](uint8_t* data, size_t bytes) {
            for (size_t done = 0; done < bytes;) {
                size_t count = std::min(bytes - done, second.size() - at);
                std::memcpy(data + done, second.data() + at, count);
                done += count;
                at = (at + count) % second.size();
            }
        });
        status = stack.StreamAndClose(pin, status);
        state.PauseTiming();
        uint64_t frames = arrived / 4;
        stack.device->ClearStreams();
        state.ResumeTiming();
        if (!NT_SUCCESS(status) || frames < 48000 * kStreamMs / 1000 * 99 / 100) {
            state.SkipWithError("ten seconds did not reach the sink");
            break;
        }
    }
    ReportAudio(state, bytesPerSecond);
}

void BM_RenderTenSecondsToTheHeadsetSink(benchmark::State& state) {
    HeadsetStack stack;
    RenderTenSeconds(state, stack, "HeadSetOut00Wave", sim::BrandedHeadset::kRenderEndpoint);
}
BENCHMARK(BM_RenderTenSecondsToTheHeadsetSink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderTenSecondsToTheUac2Sink(benchmark::State& state) {
    HeadsetStack stack(sim::Uac2Device::Simulated(sim::UsbSpeed::Full));
    RenderTenSeconds(state, stack, "SPKOut00Wave", sim::Uac2Device::kRenderEndpoint);
}
BENCHMARK(BM_RenderTenSecondsToTheUac2Sink)->Unit(benchmark::kMillisecond)->UseRealTime();

// Switches the chip-4871 headphone virtualiser on through its node on the topology
// filter, found by its node type. False when the device did not start or the node is
// missing or refused.
bool SwitchOnTheVirtualiser(HeadsetStack& stack) {
    if (!NT_SUCCESS(stack.Status())) {
        return false;
    }
    bool enabled = false;
    auto topology = stack.client->Open("GlobalTopo");
    auto nodes = topology.ok() ? topology.value->Nodes() : decltype(topology.value->Nodes()){};
    for (ULONG node = 0; topology.ok() && nodes.ok() && node < nodes.value.size(); ++node) {
        auto type = topology.value->GetValue<GUID>(KSPROPSETID_EffectParameters, 1,
                                                   host::KsTarget::Node(node));
        if (type.ok() && IsEqualGUID(type.value, NODETYPE_CHIP4871_HEADPHONE)) {
            enabled = NT_SUCCESS(topology.value->SetValue(KSPROPSETID_Audio,
                                                          KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                                          host::KsTarget::Node(node), ULONG(1)));
        }
    }
    return enabled;
}

void BM_RenderTenSecondsOf71ToTheChip4871WithTheVirtualiser(benchmark::State& state) {
    HeadsetStack stack(std::make_shared<sim::Chip4871Device>());
    if (NT_SUCCESS(stack.Status()) && !SwitchOnTheVirtualiser(stack)) {
        state.SkipWithError("the virtualiser could not be switched on");
        return;
    }
    RenderTenSeconds(state, stack, "SPKOut00Wave", sim::Chip4871Device::kRenderEndpoint, 8,
                     CHIP4871_RENDER_CHANNEL_MASK);
}
BENCHMARK(BM_RenderTenSecondsOf71ToTheChip4871WithTheVirtualiser)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CaptureTenSecondsFromTheHeadsetSource(benchmark::State& state) {
    HeadsetStack stack;
    if (!NT_SUCCESS(stack.Status())) {
        state.SkipWithError("the headset did not start");
        return;
    }
    stack.headset->PlaySine(sim::BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
    for (auto _ : state) {
        std::unique_ptr<host::KsPin> pin =
            stack.OpenPin("HeadSetIn00Wave", host::WaveFormatExtensible(1, 48000, 16));
        if (!pin) {
            state.SkipWithError("the capture pin did not open");
            break;
        }
        uint64_t received = 0;
        NTSTATUS status =
            pin->StartCapture([&](const uint8_t*, size_t bytes) { received += bytes; });
        status = stack.StreamAndClose(pin, status);
        state.PauseTiming();
        stack.headset->ClearStreams();
        stack.headset->PlaySine(sim::BrandedHeadset::kCaptureEndpoint, 1000.0, -6.0);
        state.ResumeTiming();
        if (!NT_SUCCESS(status) || received < 96000 * kStreamMs / 1000 * 99 / 100) {
            state.SkipWithError("ten seconds did not reach the client");
            break;
        }
    }
    ReportAudio(state, 96000);
}
BENCHMARK(BM_CaptureTenSecondsFromTheHeadsetSource)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- the render path alone

// The driver's own work for one render transfer, with the bus, the frame clock and the
// scheduler out of it: the device's isochronous transfers are diverted to the benchmark,
// which completes the oldest as the bus completes a success, and the completion runs what
// it runs on the bus's frame DPC: the engine's completion and the type-1 notification,
// the slot handed back, the resubmission with its packet sizing, the zeroed buffer, the
// client's pull from the wave stream's cyclic buffer (PortCls's DMA buffer, as the KS
// pump left it filled: time stands still, so it is never topped up) and the engine's
// processing in place, the URB built and passed down to the benchmark again. A feedback
// transfer of the UAC2 engine completes with the nominal rate in every packet. PortCls's
// own service of the stream runs as the stack runs it (a DPC on the DPC thread), not on
// the timed thread.
//
// Every transfer is timed on its own in the thread's CPU time, less the clock's own cost
// (on this host a read of the thread's clock is a system call of over a microsecond, as
// much as the headset's whole transfer): the median of empty intervals, taken before
// the run. The benchmark's time is that net time (manual time), per data transfer;
// `per_ms` divides it by the milliseconds of audio the transfers carried (one per
// packet: the devices run at full speed), and `x_realtime` is milliseconds of audio per
// millisecond of it.
//
// The worst transfer: after an untimed second of transfers (on this host the first use
// of a buffer also maps its pages, which the kernel's non-paged pool never has to), the
// 99th percentile of all timed transfers, with the largest beside it. A run holds
// thousands of transfers, so every phase of the processing's own blocks (the limiter's
// 128 frames, the virtualiser's 512 at 44.1 kHz) meets every phase of the transfers
// many times over, and its slowest phases lie in the top percent. On a shared machine
// other programs and the host's thread hand-overs (a DPC queued from the completion
// wakes the DPC thread) put spikes of hundreds of microseconds into a few transfers, as
// much on the headset's path, which runs no processing, as on the chip-4871's: they make
// the largest, which is printed but not judged.
//
// The UAC2 engine's cost against the headset's is judged on instructions, not here: in
// CPU time the two differ by less than the machine's load moves either from one run to
// the next (the engines run one after the other), and their ratio, of means or of
// medians, crossed the goal both ways from run to run. Under callgrind
// (bench/transfer-instructions) only the timed completions are counted, and each
// engine's count is dumped with its number of transfers when its run ends; that script
// judges the ratio. This program prints the ratio of the median transfers' CPU time.
class HeldTransfers : public host::UsbIsochronousTaker {
public:
    // Full speed: one feedback value of 10.14 frames per frame.
    explicit HeldTransfers(ULONG nominalRate) {
        uint32_t value = (nominalRate << 14) / 1000;
        m_feedback = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16)};
    }

    void Take(PIRP irp, PURB urb) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held.push_back({irp, urb});
    }

    // Completes held transfers, oldest first, up to and with one OUT (data) transfer;
    // `packets` counts its packets. False when none is held.
    bool CompleteOneDataTransfer(NTSTATUS status = STATUS_SUCCESS, ULONG* packets = nullptr) {
        for (;;) {
            Held next;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_held.empty()) {
                    return false;
                }
                next = m_held.front();
                m_held.pop_front();
            }
            ULONG count = next.urb->UrbIsochronousTransfer.NumberOfPackets;
            bool out = Complete(next, status);
            if (out) {
                if (packets != nullptr) {
                    *packets = count;
                }
                return true;
            }
        }
    }

    // Gives every held transfer back as cancelled: the engine does not resubmit them.
    void CancelAll() {
        while (CompleteOneDataTransfer(STATUS_CANCELLED)) {
        }
    }

private:
    struct Held {
        PIRP irp = nullptr;
        PURB urb = nullptr;
    };

    bool Complete(const Held& held, NTSTATUS status) {
        auto& iso = held.urb->UrbIsochronousTransfer;
        bool in = (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        ULONG total = 0;
        for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
            USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[k];
            packet.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED;
            if (in) {
                ULONG room = (k + 1 < iso.NumberOfPackets ? iso.IsoPacket[k + 1].Offset
                                                          : iso.TransferBufferLength) -
                             packet.Offset;
                ULONG n = std::min<ULONG>(room, ULONG(m_feedback.size()));
                std::memcpy(static_cast<uint8_t*>(iso.TransferBuffer) + packet.Offset,
                            m_feedback.data(), n);
                packet.Length = n;
                total += n;
            }
        }
        if (in) {
            iso.TransferBufferLength = total;
        }
        iso.Hdr.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED;
        held.irp->IoStatus.Status = status;
        held.irp->IoStatus.Information = 0;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        IoCompleteRequest(held.irp, IO_NO_INCREMENT);
        KeLowerIrql(irql);
        return !in;
    }

    std::mutex m_lock;
    std::deque<Held> m_held;
    std::vector<uint8_t> m_feedback;
};

double ThreadSeconds() {
    timespec t = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// What an empty interval between two reads of the thread's clock measures: the median of
// a few thousand.
double ClockCost() {
    std::vector<double> empty(4001);
    for (double& e : empty) {
        double start = ThreadSeconds();
        e = ThreadSeconds() - start;
    }
    std::nth_element(empty.begin(), empty.begin() + empty.size() / 2, empty.end());
    return empty[empty.size() / 2];
}

// What each engine's run measured, for the closing table.
struct TransferFigures {
    double perMsUs = 0.0;
    double realtime = 0.0;
    double medianUs = 0.0;
    double p99Us = 0.0;     // the 99th percentile of the transfers
    double largestUs = 0.0; // the largest transfer
    size_t transfers = 0;
};

std::map<std::string, TransferFigures>& TransferResults() {
    static std::map<std::string, TransferFigures> results;
    return results;
}

constexpr int kWarmTransfers = 200; // a second of audio at 5 ms a transfer

// 48 kHz 16-bit audio (stereo unless told) to `filter`, its transfers diverted to the
// benchmark once the pin runs; each iteration is one data transfer. `name` keys the
// closing table.
void RenderTransfers(benchmark::State& state, HeadsetStack& stack, const std::string& filter,
                     const char* name, uint16_t channels = 2, uint32_t channelMask = 0) {
    if (!NT_SUCCESS(stack.Status())) {
        state.SkipWithError("the device did not start");
        return;
    }
    std::unique_ptr<host::KsPin> pin =
        stack.OpenPin(filter, host::WaveFormatExtensible(channels, 48000, 16, 0, channelMask));
    if (!pin) {
        state.SkipWithError("the render pin did not open");
        return;
    }
    HeldTransfers held(48000);
    stack.port->DivertIsochronous(&held);
    uint8_t ramp = 0;
    NTSTATUS status = pin->StartRender([&](uint8_t* data, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = ramp++;
        }
    });
    if (!NT_SUCCESS(status)) {
        state.SkipWithError("the render pin did not run");
    }
    for (int k = 0; NT_SUCCESS(status) && k < kWarmTransfers; ++k) {
        if (!held.CompleteOneDataTransfer()) {
            status = STATUS_UNSUCCESSFUL;
            state.SkipWithError("the engine stopped submitting");
        }
    }
    std::vector<double> times;
    times.reserve(size_t(state.max_iterations));
    double busy = 0.0;
    const double clockCost = ClockCost();
    uint64_t packets = 0;
    for (auto _ : state) {
        ULONG count = 0;
        double start = ThreadSeconds();
        CALLGRIND_TOGGLE_COLLECT;
        bool completed = NT_SUCCESS(status) && held.CompleteOneDataTransfer(STATUS_SUCCESS, &count);
        CALLGRIND_TOGGLE_COLLECT;
        double elapsed = std::max(0.0, ThreadSeconds() - start - clockCost);
        state.SetIterationTime(elapsed);
        if (!completed) {
            state.SkipWithError("the engine stopped submitting");
            break;
        }
        times.push_back(elapsed);
        busy += elapsed;
        packets += count;
    }
    // "transfers <count> <name>": bench/transfer-instructions reads it.
    std::string dump = "transfers " + std::to_string(times.size()) + " " + name;
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    stack.port->DivertIsochronous(nullptr);
    held.CancelAll();
    if (NT_SUCCESS(status)) {
        pin->Stop();
    }
    pin.reset();
    stack.filter.reset();
    if (times.empty() || packets == 0 || busy <= 0.0) {
        return;
    }
    // Full speed: one packet a millisecond.
    const double ms = double(packets);
    state.counters["per_ms"] =
        benchmark::Counter(ms, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::sort(times.begin(), times.end());
    TransferFigures figures;
    figures.perMsUs = 1e6 * busy / ms;
    figures.realtime = ms / (1e3 * busy);
    figures.medianUs = 1e6 * times[times.size() / 2];
    figures.p99Us = 1e6 * times[times.size() * 99 / 100];
    figures.largestUs = 1e6 * times.back();
    figures.transfers = times.size();
    TransferResults()[name] = figures;
    state.counters["x_realtime"] = figures.realtime;
    state.counters["median_us"] = figures.medianUs;
    state.counters["p99_us"] = figures.p99Us;
}

constexpr const char* kHeadsetTransfer = "headset UAC1, 2 ch";
constexpr const char* kUac2Transfer = "UAC2 with feedback, 2 ch";
constexpr const char* kChip4871Transfer = "chip-4871 7.1, virtualiser+limiter";

// The headset's UAC1 render engine (goal: under 5 us per millisecond of audio).
void BM_RenderTransferOfTheHeadsetEngine(benchmark::State& state) {
    HeadsetStack stack;
    RenderTransfers(state, stack, "HeadSetOut00Wave", kHeadsetTransfer);
}
BENCHMARK(BM_RenderTransferOfTheHeadsetEngine)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The UAC2 render engine with a feedback transfer beside each data transfer, on the
// simulated UAC2 device at full speed (goal: within 1.5 times the headset engine's
// instructions per transfer, bench/transfer-instructions).
void BM_RenderTransferOfTheUac2Engine(benchmark::State& state) {
    HeadsetStack stack(sim::Uac2Device::Simulated(sim::UsbSpeed::Full));
    RenderTransfers(state, stack, "SPKOut00Wave", kUac2Transfer);
}
BENCHMARK(BM_RenderTransferOfTheUac2Engine)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The chip-4871 render engine with 48 kHz 16-bit 7.1 in and the headphone virtualiser
// on: each transfer also runs the effect unit (its dry down-mix and wet virtualiser,
// both limited), the engine's limiter and the reduction to the device's stereo (goals:
// at least 50 times real time, the 99th percentile of its transfers under 200 us).
void BM_RenderTransferOfTheChip4871EngineWithTheVirtualiser(benchmark::State& state) {
    HeadsetStack stack(std::make_shared<sim::Chip4871Device>());
    if (NT_SUCCESS(stack.Status()) && !SwitchOnTheVirtualiser(stack)) {
        state.SkipWithError("the virtualiser could not be switched on");
        return;
    }
    RenderTransfers(state, stack, "SPKOut00Wave", kChip4871Transfer, 8,
                    CHIP4871_RENDER_CHANNEL_MASK);
}
BENCHMARK(BM_RenderTransferOfTheChip4871EngineWithTheVirtualiser)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Printed when the program ends, after the library's own report: the render paths per
// transfer side by side, each against its goal.
struct TransferSummary {
    // The table is built first, so that it outlives this.
    TransferSummary() { TransferResults(); }
    ~TransferSummary() {
        auto& r = TransferResults();
        if (r.empty()) {
            return;
        }
        std::printf("\n  %-36s %9s %9s %9s %9s %10s %10s\n", "render path per transfer", "per ms",
                    "x real", "median", "p99", "largest", "transfers");
        for (const auto& [name, f] : r) {
            std::printf("  %-36s %7.2fus %8.0fx %7.1fus %7.1fus %8.1fus %10zu\n", name.c_str(),
                        f.perMsUs, f.realtime, f.medianUs, f.p99Us, f.largestUs, f.transfers);
        }
        auto headset = r.find(kHeadsetTransfer);
        if (headset != r.end()) {
            std::printf("  %-36s %s (under 5 us per ms)\n", kHeadsetTransfer,
                        headset->second.perMsUs < 5.0 ? "met" : "NOT MET");
            auto uac2 = r.find(kUac2Transfer);
            if (uac2 != r.end()) {
                double ratio = uac2->second.medianUs / headset->second.medianUs;
                std::printf("  %-36s median transfer %.2fx the headset's in CPU time (the 1.5x "
                            "goal is judged on instructions: bench/transfer-instructions)\n",
                            kUac2Transfer, ratio);
            }
        }
        auto chip = r.find(kChip4871Transfer);
        if (chip != r.end()) {
            std::printf("  %-36s %.0fx real time: %s (50x); worst transfer (p99) "
                        "%.1f us: %s (200 us)\n",
                        kChip4871Transfer, chip->second.realtime,
                        chip->second.realtime >= 50.0 ? "met" : "NOT MET", chip->second.p99Us,
                        chip->second.p99Us < 200.0 ? "met" : "NOT MET");
        }
        std::fflush(stdout);
    }
} g_transferSummary;

} // namespace
