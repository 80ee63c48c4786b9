// asio: a user-mode ASIO driver's stream through the ASIO private interface, both ways.
// What the client writes and what the device plays, what the device's microphone sends
// and what the client reads, are matched a block at a time as they go, so a stream of
// any length takes the same memory.
#include "Command.h"
#include "Printable.h"
#include "StopSignals.h"
#include "Stream.h"
#include "StreamMatch.h"

#include "asio/host/AsioClient.h"
#include "kernel/host/HostDebugLog.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace headset_sim {

namespace {

constexpr int64_t kSliceMs = 100;
// The latency table, by index (as --help gives it).
const uint32_t kLatencyMs[] = {4, 6, 8, 10, 20, 30, 40, 50};

// The ASIO sample types a ring may carry: bytes and valid bits of a sample.
struct SampleTypeInfo {
    uint32_t type;
    uint8_t bytes;
    uint8_t bits;
    const char* name;
};
const SampleTypeInfo kSampleTypes[] = {
    {16, 2, 16, "16-bit"},       {17, 3, 24, "24-bit"},       {18, 4, 32, "32-bit"},
    {24, 4, 16, "16-bit in 32"}, {27, 4, 24, "24-bit in 32"},
};

const SampleTypeInfo* FindSampleType(uint32_t type) {
    for (const SampleTypeInfo& info : kSampleTypes) {
        if (info.type == type) {
            return &info;
        }
    }
    return nullptr;
}

// The first streaming endpoint of the device in the direction asked for, or 0.
uint8_t Endpoint(Rig& rig, bool in) {
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        if (alt.endpoint.IsIn() == in) {
            return alt.endpoint.address;
        }
    }
    return 0;
}

// Bytes a device's bus thread hands to the program's thread, taken in stream order.
class DeviceBytes {
public:
    void Put(std::span<const uint8_t> bytes) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    }
    template <typename Take> void Pass(Take take) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_passing.swap(m_pending);
        }
        if (!m_passing.empty()) {
            take(std::span<const uint8_t>(m_passing));
        }
        m_passing.clear();
    }

private:
    std::mutex m_lock;
    std::vector<uint8_t> m_pending; // under m_lock
    std::vector<uint8_t> m_passing; // the program's thread only
};

// Why CreateBuffers found no match: the direction whose stream has no format of the
// rings' channels and rate in the ASIO sample type, with what that stream takes.
std::string NoMatchReason(Rig& rig, const host::AsioClient::ChannelCounts& counts, uint32_t rate,
                          std::optional<uint32_t> type) {
    const SampleTypeInfo* sample = type ? FindSampleType(*type) : nullptr;
    if (sample == nullptr) {
        return "";
    }
    for (bool in : {false, true}) {
        uint32_t channels = in ? counts.inputs : counts.outputs;
        if (channels == 0) {
            continue;
        }
        bool found = false;
        for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
            found =
                found || (alt.endpoint.IsIn() == in && alt.format.channels == channels &&
                          alt.format.Supports(rate) && alt.format.subframeSize == sample->bytes &&
                          alt.format.bitResolution == sample->bits);
        }
        if (found) {
            continue;
        }
        std::optional<WaveFilterInfo> info = FindWaveFilter(rig, in);
        return std::string(": the ") + (in ? "capture" : "render") + " stream has no " +
               std::to_string(channels) + " ch, " + std::to_string(rate) + " Hz format in " +
               sample->name + " samples, the ASIO sample type (it takes " +
               (info ? info->Formats() : std::string("no format")) + ")";
    }
    return "";
}

// "44100 Hz (kept from an earlier --rate)": a value the run did not ask for but the
// driver took from the settings an earlier run kept.
std::string KeptNote(bool asked, std::optional<uint32_t> kept, const char* option) {
    return asked || !kept ? "" : std::string(" (kept from an earlier ") + option + ")";
}

// "the headset played 0.98 s and the microphone sent 0.99 s of 2 s": what reached the
// device each way before a stream ended early.
std::string HowMuchGotThrough(Rig& rig, uint8_t render, uint8_t capture, uint32_t rate,
                              uint32_t seconds) {
    auto Seconds = [rate](uint64_t frames) {
        return SecondsText(rate == 0 ? 0.0 : double(frames) / rate);
    };
    std::string text;
    if (render != 0) {
        text = rig.Called() + " played " + Seconds(rig.Device().Sink(render).Frames());
    }
    if (capture != 0) {
        text += (text.empty() ? "" : " and ") + std::string("the microphone sent ") +
                Seconds(rig.Device().Source(capture).FramesSent());
    }
    return text + " of " + std::to_string(seconds) + " s";
}

// Opens the interface as a user-mode ASIO driver does, applies the options, streams and
// reports what went through each way and whether it arrived intact. A side that did not
// arrive as sent fails the run; a stop signal ends the stream with its exit status.
int RunAsio(Context& c) {
    std::optional<std::string> rateText = c.args.Value("--rate");
    std::optional<std::string> latencyText = c.args.Value("--latency");
    std::string secondsText = c.args.Value("--seconds").value_or("2");
    c.args.Rest(0, 0);
    uint32_t seconds = WholeNumber("--seconds", secondsText, 1, 3600);
    std::optional<uint32_t> rate;
    if (rateText.has_value()) {
        rate = WholeNumber("--rate", *rateText, 1000, 384000);
    }
    std::optional<uint32_t> latency;
    if (latencyText.has_value()) {
        latency = WholeNumber("--latency", *latencyText, 0, 7);
    }

    StopSignals stopSignals;
    Rig rig(c.common);
    StartRig(rig);
    std::string lost;   // why the stream ended early, and what got through
    std::string failed; // which side did not arrive as sent
    int stopSignal = 0;
    uint8_t render = Endpoint(rig, false);
    uint8_t capture = Endpoint(rig, true);
    if (capture != 0) {
        rig.Device().PlaySine(capture, 1000.0, -6);
    }
    // Declared before the client and the taps that feed them.
    StreamMatch played;
    StreamMatch heard;
    DeviceBytes sinkBytes;
    DeviceBytes sourceBytes;
    auto passSource = [&] {
        sourceBytes.Pass([&heard](std::span<const uint8_t> bytes) { heard.In(bytes); });
    };
    auto passSink = [&] {
        sinkBytes.Pass([&played](std::span<const uint8_t> bytes) { played.Out(bytes); });
    };
    {
        host::UserProcess process;
        host::AsioClient client(process);
        NTSTATUS status = client.Open();
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            // The driver says why when it turned the interface off for a device that has it.
            std::string off = DriverSaid(host::DebugLog::Lines(), "the ASIO interface is off: ");
            throw CommandError(
                "the driver offers no ASIO interface for " + rig.DeviceName() + ": " +
                (off.empty() ? "none of its streams is one the driver gives to ASIO" : off) + " (" +
                StatusText(status) + ")");
        }
        if (status != STATUS_SUCCESS) {
            throw CommandError("the ASIO interface did not open: " + StatusText(status));
        }
        if (rate.has_value() && (status = client.SetSampleRate(*rate)) != STATUS_SUCCESS) {
            throw CommandError("the device does not run at " + std::to_string(*rate) +
                               " Hz: " + StatusText(status));
        }
        if (latency.has_value() && (status = client.SetLatency(*latency)) != STATUS_SUCCESS) {
            throw CommandError("latency " + std::to_string(*latency) +
                               " refused: " + StatusText(status));
        }
        std::optional<host::AsioClient::ChannelCounts> counts = client.Channels();
        std::optional<uint32_t> current = client.SampleRate();
        std::optional<std::vector<int32_t>> sizes = client.BufferSize();
        if (!counts || !current || !sizes) {
            throw CommandError("the ASIO interface did not answer its queries");
        }
        uint32_t period = uint32_t((*sizes)[2]);
        std::optional<uint32_t> keptLatency = rig.KeptValue("ASIOMLDataLatency");
        std::string latencyNote;
        if (!latency && keptLatency && *keptLatency < std::size(kLatencyMs)) {
            latencyNote = " (latency " + std::to_string(kLatencyMs[*keptLatency]) +
                          " ms, kept from an earlier --latency)";
        }
        c.out << "ASIO driver \"" << Printable(client.DriverName()) << "\": " << counts->outputs
              << " outputs, " << counts->inputs << " inputs, " << *current << " Hz"
              << KeptNote(rate.has_value(), rig.KeptValue("ASIOMLSampleRate"), "--rate")
              << ", buffer " << period << " frames" << latencyNote << "\n";
        if (counts->outputs == 0 && render != 0) {
            c.out << "the ASIO interface offers no outputs on " << rig.DeviceName()
                  << ": its render stream is not one the driver gives to ASIO\n";
        }
        if (counts->inputs == 0 && capture != 0) {
            c.out << "the ASIO interface offers no inputs on " << rig.DeviceName()
                  << ": its capture stream is not one the driver gives to ASIO\n";
        }
        if ((status = client.CreateBuffers(period)) != STATUS_SUCCESS) {
            std::string why;
            if (status == STATUS_NO_MATCH) {
                why =
                    NoMatchReason(rig, *counts, *current, client.SampleType(counts->outputs == 0));
            }
            throw CommandError("creating the buffers failed: " + StatusText(status) + why);
        }

        // Each side's bytes are matched as they come; the device's come from its bus.
        bool playing = render != 0 && counts->outputs != 0;
        bool hearing = capture != 0 && counts->inputs != 0;
        if (playing) {
            rig.Device().TapSink(render, [&sinkBytes](uint8_t, std::span<const uint8_t> bytes) {
                sinkBytes.Put(bytes);
            });
        }
        if (hearing) {
            rig.Device().TapSource(capture, [&sourceBytes](std::span<const uint8_t> bytes) {
                sourceBytes.Put(bytes);
            });
        }
        struct Untap {
            Rig& rig;
            uint8_t render;
            uint8_t capture;
            ~Untap() {
                if (render != 0) {
                    rig.Device().TapSink(render, nullptr);
                }
                if (capture != 0) {
                    rig.Device().TapSource(capture, nullptr);
                }
            }
        } untap{rig, playing ? render : uint8_t(0), hearing ? capture : uint8_t(0)};
        client.TapStreams([&played](std::span<const uint8_t> bytes) { played.In(bytes); },
                          [&](std::span<const uint8_t> bytes) {
                              // The microphone sent these before the client could read them.
                              passSource();
                              heard.Out(bytes);
                          });

        if ((status = client.Start()) != STATUS_SUCCESS) {
            throw CommandError("the stream did not start: " + StatusText(status));
        }
        Progress progress = ProgressLines(c.err, c.interactive, "streaming");
        // The --fault half-way, on both streaming endpoints.
        int64_t totalMs = int64_t(seconds) * 1000;
        int64_t half = totalMs / 2;
        std::string fault;
        int late = 0;
        int64_t elapsed = 0;
        while (elapsed < totalMs) {
            if (elapsed == half) {
                fault = InjectFault(rig, {render, capture}, double(half) / 1000);
            }
            if (rig.Unplugged()) {
                break;
            }
            int64_t slice = std::min(kSliceMs, totalMs - elapsed);
            late += client.Run(slice);
            elapsed += slice;
            passSource();
            passSink();
            progress(double(elapsed) / 1000, seconds);
            if ((stopSignal = StopSignals::Raised()) != 0) {
                break;
            }
        }
        if (c.interactive) {
            c.err << "\n";
        }
        status = client.Stop();
        passSource();
        passSink();
        if (rig.Unplugged() || stopSignal != 0) {
            client.Close();
            std::string why = stopSignal != 0
                                  ? std::string("stopped by ") + StopSignals::Name(stopSignal) +
                                        " at " + SecondsText(double(elapsed) / 1000)
                                  : fault;
            lost = why + ": " + HowMuchGotThrough(rig, render, capture, *current, seconds);
        } else {
            c.out << "streamed " << seconds << " s: sent " << client.FramesSent()
                  << " frames, received " << client.FramesReceived() << " frames, "
                  << client.Switches() << " buffer switches, " << client.Gaps() << " gaps, " << late
                  << " silent periods\n";
            if (!fault.empty()) {
                c.out << "fault: " << fault << "\n";
            }
            if (render != 0) {
                sim::IsoSink sink = rig.Device().Sink(render);
                std::string who = rig.Heading();
                if (!playing) {
                    c.out << who << " played: nothing (no ASIO outputs)\n";
                } else {
                    // The transfers in flight at the stop (up to 4 ms) may carry silence
                    // instead.
                    uint64_t frameBytes =
                        sink.Frames() != 0 ? played.OutBytes() / sink.Frames() : 0;
                    uint64_t stopSilence = frameBytes * *current * 4 / 1000;
                    bool intact = sink.Frames() != 0 && played.PrefixBeforeSilence(stopSilence);
                    c.out << who << " played: " << sink.Frames() << " frames, "
                          << (intact ? "as sent" : "NOT as sent") << "\n";
                    if (!intact) {
                        failed = rig.Called() + " did not play what was sent";
                    }
                }
            }
            if (capture != 0) {
                sim::IsoSource source = rig.Device().Source(capture);
                if (!hearing) {
                    c.out << "microphone sent: nothing received (no ASIO inputs)\n";
                } else {
                    // Packets the bus lost lost their frames: what they were is named.
                    StreamOutcome counts;
                    CountCapture(rig, capture, counts);
                    std::string lost = CaptureLoss(counts);
                    bool intact = heard.OutBytes() != 0 && heard.Prefix() && lost.empty();
                    c.out << "microphone sent: " << source.FramesSent() << " frames, "
                          << (intact ? "received as sent" : "NOT received as sent")
                          << (lost.empty() ? "" : " (" + lost + ")") << "\n";
                    if (!intact) {
                        failed += (failed.empty() ? "" : "; ") +
                                  std::string("the microphone's frames were not received as sent") +
                                  (lost.empty() ? "" : ": " + lost);
                    }
                }
            }
            if (status != STATUS_SUCCESS) {
                throw CommandError("the stream did not stop: " + StatusText(status));
            }
            client.Close();
        }
    }
    RunReport report = FinishRig(rig);
    if (!lost.empty()) {
        throw CommandError(lost,
                           stopSignal != 0 ? StopSignals::ExitStatus(stopSignal) : kExitFailed);
    }
    c.out << report.Describe() << "\n";
    if (!failed.empty()) {
        throw CommandError(failed);
    }
    return kExitOk;
}

} // namespace

std::string KeptAsioSettings(const Rig& rig) {
    std::string text;
    if (std::optional<uint32_t> rate = rig.KeptValue("ASIOMLSampleRate")) {
        text += "asio-rate: " + std::to_string(*rate) + " Hz (kept from asio --rate)\n";
    }
    std::optional<uint32_t> latency = rig.KeptValue("ASIOMLDataLatency");
    if (latency && *latency < std::size(kLatencyMs)) {
        text += "asio-latency: " + std::to_string(kLatencyMs[*latency]) +
                " ms (kept from asio --latency " + std::to_string(*latency) + ")\n";
    }
    return text;
}

const Command kAsioCommand = {
    "asio",
    "asio [--rate R] [--latency INDEX] [--seconds N]",
    "stream both ways through the ASIO private interface",
    "Opens the ASIO private interface as a user-mode ASIO driver does, sets the rate and\n"
    "the latency when asked (the driver keeps them for the next runs, which name them),\n"
    "creates the rings for every channel with the preferred buffer size, and streams N\n"
    "seconds (2 unless said otherwise) both ways: the client writes a known signal, the\n"
    "microphone hears a 1 kHz sine at -6 dBFS. It reports the frames sent and received\n"
    "and whether each side got them intact, and fails when one did not. Ctrl-C stops the\n"
    "stream, says how much got through and exits 130.\n\n"
    "options:\n"
    "  --rate R           the sample rate in Hz (one the device offers)\n"
    "  --latency INDEX    the latency table's entry, 0 to 7 (4, 6, 8, 10, 20, 30, 40, 50 ms)\n"
    "  --seconds N        how long to stream\n",
    RunAsio,
};

} // namespace headset_sim
