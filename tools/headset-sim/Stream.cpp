// Render and capture through the wave filters, with the --fault injections.
#include "Stream.h"

#include "Command.h"

#include "kernel/host/HostClock.h"
#include "ks/host/KsNames.h"
#include "ks/host/KsPin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace headset_sim {

namespace {

constexpr int64_t kStepMs = 100;
// Silence played before a file (see Play).
constexpr int64_t kLeadSilenceMs = 200;

// The streaming alternate setting of the device that carries `format` in that direction.
const sim::StreamAltSetting* FindAltSetting(Rig& rig, const PcmFormat& format, bool capture) {
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        if (alt.endpoint.IsIn() == capture && alt.format.channels == format.channels &&
            alt.format.bitResolution == format.bits && alt.format.Supports(format.rate)) {
            return &alt;
        }
    }
    return nullptr;
}

struct OpenStream {
    std::unique_ptr<host::KsFilter> filter;
    std::unique_ptr<host::KsPin> pin;
};

// Opens the wave filter of that direction and its streaming pin with `format`. Throws a
// CommandError naming the formats the pin takes when it refuses.
OpenStream OpenPin(Rig& rig, const PcmFormat& format, bool capture) {
    std::optional<WaveFilterInfo> info = FindWaveFilter(rig, capture);
    if (!info.has_value()) {
        throw CommandError(std::string("the device has no ") + (capture ? "capture" : "render") +
                           " wave filter");
    }
    if (format.floating || (format.bits != 16 && format.bits != 24)) {
        throw CommandError("the headset does not take " + format.Describe() + " (it takes " +
                           info->formats + ")");
    }
    OpenStream stream;
    auto filter = rig.Ks().Open(info->name);
    if (!filter.ok()) {
        throw CommandError("cannot open " + info->name + ": " + StatusText(filter.status));
    }
    stream.filter = std::move(filter.value);
    std::vector<uint8_t> connect = host::WaveFormatExtensible(
        format.channels, format.rate, uint16_t(format.SampleBytes() * 8), format.bits);
    auto pin = host::KsPin::Open(rig.Ks(), *stream.filter, info->streamingPin, connect);
    if (!pin.ok()) {
        throw CommandError("the headset does not take " + format.Describe() + " (it takes " +
                           info->formats + "; the pin refused it with " + StatusText(pin.status) +
                           ")");
    }
    stream.pin = std::move(pin.value);
    return stream;
}

// Lets the stream run, a step at a time, until `done` says so or the device is gone;
// injects the fault half-way through `total`. The seconds streamed.
double RunStream(Rig& rig, host::KsPin& pin, uint8_t endpoint, double total,
                 const std::function<bool()>& done, const Progress& progress,
                 StreamOutcome& outcome) {
    int64_t limitMs = int64_t(total * 1000) + 5000;
    bool injected = rig.Options().fault.empty();
    int64_t elapsedMs = 0;
    while (elapsedMs < limitMs) {
        host::Clock::AdvanceMs(kStepMs);
        elapsedMs += kStepMs;
        double seconds = double(elapsedMs) / 1000;
        if (progress) {
            progress(std::min(seconds, total), total);
        }
        if (!injected && seconds >= total / 2) {
            injected = true;
            outcome.fault = InjectFault(rig, {endpoint}, seconds);
        }
        if (!NT_SUCCESS(pin.PumpStatus())) {
            outcome.interrupted = "the stream stopped at " + SecondsText(seconds) + ": " +
                                  StatusText(pin.PumpStatus());
            break;
        }
        if (done()) {
            break;
        }
    }
    if (outcome.interrupted.empty() && elapsedMs >= limitMs) {
        outcome.interrupted =
            "the stream did not finish within " + SecondsText(double(limitMs) / 1000);
    }
    return double(elapsedMs) / 1000;
}

} // namespace

// Faults on the streaming endpoints; the unplug takes the whole device.
std::string InjectFault(Rig& rig, std::initializer_list<uint8_t> endpoints, double at) {
    const std::string& fault = rig.Options().fault;
    for (uint8_t endpoint : endpoints) {
        if (endpoint == 0) {
            continue;
        }
        if (fault == "packet-error") {
            rig.Device().FailPackets(endpoint, 3, sim::UsbHandshake::CrcError);
        } else if (fault == "stall") {
            rig.Device().FailPackets(endpoint, 3, sim::UsbHandshake::Stall);
        }
    }
    if (fault == "packet-error") {
        return "3 packets failed (CRC error) at " + SecondsText(at);
    }
    if (fault == "stall") {
        return "the endpoint stalled at " + SecondsText(at);
    }
    if (fault == "unplug") {
        rig.UnplugNow();
        return "the device was unplugged at " + SecondsText(at);
    }
    return "";
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f s", seconds);
    return text;
}

// The first filter of the category with a sink pin of that direction. Nothing when the
// device has none (or none that opens).
std::optional<WaveFilterInfo> FindWaveFilter(Rig& rig, bool capture) {
    const GUID& category = capture ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER;
    for (const host::KsFilterEntry& entry : rig.Ks().Filters(category)) {
        auto filter = rig.Ks().Open(entry);
        if (!filter.ok()) {
            continue;
        }
        auto count = filter.value->PinCount();
        for (ULONG pin = 0; count.ok() && pin < count.value; ++pin) {
            auto communication = filter.value->PinCommunication(pin);
            auto flow = filter.value->PinDataFlow(pin);
            if (!communication.ok() || !flow.ok() ||
                (communication.value != KSPIN_COMMUNICATION_SINK &&
                 communication.value != KSPIN_COMMUNICATION_BOTH) ||
                (flow.value == KSPIN_DATAFLOW_OUT) != capture) {
                continue;
            }
            WaveFilterInfo info{entry.name, pin, ""};
            auto ranges = filter.value->PinDataRanges(pin);
            for (const host::KsDataRange& range : ranges.value) {
                info.formats += (info.formats.empty() ? "" : "; ") + host::Describe(range);
            }
            return info;
        }
    }
    return std::nullopt;
}

PcmFormat DefaultCaptureFormat(Rig& rig) {
    PcmFormat format;
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        bool at48k = alt.format.Supports(48000);
        if (!alt.endpoint.IsIn() || (format.rate == 48000) || (format.rate != 0 && !at48k)) {
            continue;
        }
        format.channels = alt.format.channels;
        format.bits = alt.format.bitResolution;
        format.rate = at48k ? 48000 : alt.format.DefaultRate();
    }
    if (format.rate == 0) {
        throw CommandError("the device has no microphone stream");
    }
    return format;
}

// Streams the file (after a lead of silence) until the pin's play position has passed
// it, then collects what the device's sink took on the matching alternate setting.
// Throws a CommandError when the pin cannot be opened or started.
StreamOutcome Play(Rig& rig, const Pcm& input, const Progress& progress) {
    StreamOutcome outcome;
    const sim::StreamAltSetting* alt = FindAltSetting(rig, input.format, false);
    OpenStream stream = OpenPin(rig, input.format, false);
    if (alt == nullptr) {
        throw CommandError("the device has no stream for " + input.format.Describe());
    }
    uint8_t endpoint = alt->endpoint.address;
    uint64_t before = rig.Device().Sink(endpoint).Received(alt->alternateSetting).size();

    // The pump's thread gives silence first, then the file's bytes in order, then silence.
    // The render engine's first transfer goes out before the client's data is in place
    // and takes the end of the pin's cyclic buffer: with silence in front, that buffer
    // holds silence then, and the headset hears nothing but the file.
    uint64_t lead = uint64_t(input.format.rate) * kLeadSilenceMs / 1000 * input.format.FrameBytes();
    uint64_t given = 0;
    const std::vector<uint8_t>& bytes = input.bytes;
    NTSTATUS status = stream.pin->StartRender([&given, &bytes, lead](uint8_t* data, size_t size) {
        for (size_t done = 0; done < size;) {
            size_t take = size - done;
            if (given < lead) {
                take = size_t(std::min<uint64_t>(take, lead - given));
                std::memset(data + done, 0, take);
            } else if (given - lead < bytes.size()) {
                take = size_t(std::min<uint64_t>(take, bytes.size() - (given - lead)));
                std::memcpy(data + done, bytes.data() + (given - lead), take);
            } else {
                std::memset(data + done, 0, take);
            }
            done += take;
            given += take;
        }
    });
    if (!NT_SUCCESS(status)) {
        throw CommandError("the stream did not start: " + StatusText(status));
    }
    host::KsPin& pin = *stream.pin;
    uint64_t total = lead + bytes.size();
    outcome.streamedSeconds = RunStream(
        rig, pin, endpoint, input.Seconds() + kLeadSilenceMs / 1000.0,
        [&pin, &rig, total] {
            if (rig.Unplugged()) {
                return true;
            }
            auto position = pin.Position();
            return position.ok() && position.value.PlayOffset >= total;
        },
        [&progress, &input](double done, double) {
            if (progress) {
                double seconds = std::max(0.0, done - kLeadSilenceMs / 1000.0);
                progress(std::min(seconds, input.Seconds()), input.Seconds());
            }
        },
        outcome);
    // The last packets in flight reach the headset.
    host::Clock::AdvanceMs(kStepMs);
    stream.pin->Stop();
    stream.pin.reset();
    stream.filter.reset();
    host::Clock::RunUntilQuiet();

    sim::IsoSink sink = rig.Device().Sink(endpoint);
    const sim::Bytes& received = sink.Received(alt->alternateSetting);
    outcome.data.format = input.format;
    size_t from = size_t(std::min<uint64_t>(before, received.size()));
    outcome.data.bytes.resize(received.size() - from);
    std::memcpy(outcome.data.bytes.data(), received.data() + from, outcome.data.bytes.size());
    outcome.packets = sink.Packets();
    outcome.runs = sink.Runs();
    outcome.sinkErrors = sink.Errors();
    return outcome;
}

// Captures until the pump has read `seconds` of frames, then cuts the recording to that
// length. Throws a CommandError when the pin cannot be opened or started.
StreamOutcome Record(Rig& rig, const PcmFormat& format, double seconds, const Progress& progress) {
    StreamOutcome outcome;
    const sim::StreamAltSetting* alt = FindAltSetting(rig, format, true);
    OpenStream stream = OpenPin(rig, format, true);
    if (alt == nullptr) {
        throw CommandError("the device has no stream for " + format.Describe());
    }
    uint64_t wanted = uint64_t(std::llround(seconds * format.rate)) * format.FrameBytes();
    // The pump's thread appends what it read; this thread looks only once it has stopped
    // or through the pin's byte count.
    std::vector<uint8_t>& recorded = outcome.data.bytes;
    NTSTATUS status = stream.pin->StartCapture([&recorded](const uint8_t* data, size_t size) {
        size_t at = recorded.size();
        recorded.resize(at + size);
        std::memcpy(recorded.data() + at, data, size);
    });
    if (!NT_SUCCESS(status)) {
        throw CommandError("the stream did not start: " + StatusText(status));
    }
    host::KsPin& pin = *stream.pin;
    outcome.streamedSeconds = RunStream(
        rig, pin, alt->endpoint.address, seconds,
        [&pin, &rig, wanted] { return rig.Unplugged() || pin.Bytes() >= wanted; }, progress,
        outcome);
    stream.pin->Stop();
    stream.pin.reset();
    stream.filter.reset();
    host::Clock::RunUntilQuiet();
    outcome.data.format = format;
    if (recorded.size() > wanted) {
        recorded.resize(wanted);
    }
    outcome.packets = rig.Device().Source(alt->endpoint.address).Packets();
    return outcome;
}

} // namespace headset_sim
