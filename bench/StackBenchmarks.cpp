// Ten seconds of 48 kHz 16-bit audio through the whole stack in virtual time: the KS
// client's pin, PortCls's wave-cyclic port and its cyclic buffer, the driver's wave
// stream, the USB stream engine, the host bus and the simulated headset's sink (render)
// or source (capture). The driver is loaded and the headset started once per benchmark;
// each iteration opens the pin, streams ten seconds and closes it. The counter
// `audio_x` says how many seconds of audio pass per second of wall time. The UAC2 render
// path (the simulated UAC2 device at full speed, as the headset is, on the generic start,
// its engine running a feedback transfer beside each data transfer) streams the same ten
// seconds in as many data transfers, so its time per iteration compares with the
// headset's directly (its cost per transfer should stay within 1.5 times). The chip-4871
// render path takes 48 kHz 16-bit 7.1 with the headphone virtualiser on, so each transfer
// runs the effect unit, the engine's limiter and the reduction to the device's stereo.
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

#include <cstring>
#include <memory>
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
            m_bus->Plug(this->device, m_driver, &m_status);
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
    for (auto _ : state) {
        std::unique_ptr<host::KsPin> pin =
            stack.OpenPin(filter, host::WaveFormatExtensible(channels, 48000, 16, 0, channelMask));
        if (!pin) {
            state.SkipWithError("the render pin did not open");
            break;
        }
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
        uint64_t frames = stack.device->Sink(endpoint).Frames();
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

void BM_RenderTenSecondsOf71ToTheChip4871WithTheVirtualiser(benchmark::State& state) {
    HeadsetStack stack(std::make_shared<sim::Chip4871Device>());
    bool enabled = false;
    if (NT_SUCCESS(stack.Status())) {
        // The virtualiser's node on the topology filter, found by its node type.
        auto topology = stack.client->Open("GlobalTopo");
        auto nodes = topology.ok() ? topology.value->Nodes() : decltype(topology.value->Nodes()){};
        for (ULONG node = 0; topology.ok() && nodes.ok() && node < nodes.value.size(); ++node) {
            auto type = topology.value->GetValue<GUID>(KSPROPSETID_EffectParameters, 1,
                                                       host::KsTarget::Node(node));
            if (type.ok() && IsEqualGUID(type.value, NODETYPE_CHIP4871_HEADPHONE)) {
                enabled = NT_SUCCESS(
                    topology.value->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                             host::KsTarget::Node(node), ULONG(1)));
            }
        }
    }
    if (NT_SUCCESS(stack.Status()) && !enabled) {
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

} // namespace
