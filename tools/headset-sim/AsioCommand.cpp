// asio: a user-mode ASIO driver's stream through the ASIO private interface, both ways.
#include "Command.h"
#include "Stream.h"

#include "asio/host/AsioClient.h"

#include <cstdlib>
#include <cstring>

namespace headset_sim {

namespace {

// The first streaming endpoint of the device in the direction asked for, or 0.
uint8_t Endpoint(Rig& rig, bool in) {
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        if (alt.endpoint.IsIn() == in) {
            return alt.endpoint.address;
        }
    }
    return 0;
}

// True when `part` is where `whole` begins.
bool Begins(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& part) {
    return part.size() <= whole.size() && std::memcmp(whole.data(), part.data(), part.size()) == 0;
}

// What went through each way and whether it arrived intact, after a stream that ran to
// its end.
void ReportStream(Context& c, Rig& rig, host::AsioClient& client, uint8_t render, uint8_t capture,
                  uint32_t rate, uint32_t seconds, int late, const std::string& fault) {
    c.out << "streamed " << seconds << " s: sent " << client.FramesSent() << " frames, received "
          << client.FramesReceived() << " frames, " << client.Switches() << " buffer switches, "
          << client.Gaps() << " gaps, " << late << " silent periods\n";
    if (!fault.empty()) {
        c.out << "fault: " << fault << "\n";
    }
    if (render != 0) {
        sim::IsoSink sink = rig.Device().Sink(render);
        std::vector<uint8_t> played;
        for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
            if (alt.endpoint.address == render) {
                const std::vector<uint8_t>& bytes = sink.Received(alt.alternateSetting);
                played.insert(played.end(), bytes.begin(), bytes.end());
            }
        }
        // The transfers in flight at the stop (up to 4 ms) may carry silence instead.
        size_t frameBytes = sink.Frames() != 0 ? played.size() / sink.Frames() : 0;
        size_t stopSilence = frameBytes * rate * 4 / 1000;
        c.out << "headset played: " << sink.Frames() << " frames, "
              << (host::PlayedAsWritten(played, client.SentBytes(), stopSilence) ? "as sent"
                                                                                 : "NOT as sent")
              << "\n";
    }
    if (capture != 0) {
        sim::IsoSource source = rig.Device().Source(capture);
        c.out << "microphone sent: " << source.FramesSent() << " frames, "
              << (Begins(source.Sent(), client.ReceivedBytes()) ? "received as sent"
                                                                : "NOT received as sent")
              << "\n";
    }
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
        text = "the headset played " + Seconds(rig.Device().Sink(render).Frames());
    }
    if (capture != 0) {
        text += (text.empty() ? "" : " and ") + std::string("the microphone sent ") +
                Seconds(rig.Device().Source(capture).FramesSent());
    }
    return text + " of " + std::to_string(seconds) + " s";
}

// Opens the interface as a user-mode ASIO driver does, applies the options, streams and
// reports what went through each way and whether it arrived intact.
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

    Rig rig(c.common);
    StartRig(rig);
    std::string lost; // why the stream ended early, and what got through
    uint8_t render = Endpoint(rig, false);
    uint8_t capture = Endpoint(rig, true);
    if (capture != 0) {
        rig.Device().PlaySine(capture, 1000.0, -6);
    }
    {
        host::UserProcess process;
        host::AsioClient client(process);
        NTSTATUS status = client.Open();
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
        c.out << "ASIO driver \"" << client.DriverName() << "\": " << counts->outputs
              << " outputs, " << counts->inputs << " inputs, " << *current << " Hz, buffer "
              << period << " frames\n";
        if ((status = client.CreateBuffers(period)) != STATUS_SUCCESS) {
            throw CommandError("creating the buffers failed: " + StatusText(status));
        }
        if ((status = client.Start()) != STATUS_SUCCESS) {
            throw CommandError("the stream did not start: " + StatusText(status));
        }
        // The --fault half-way, on both streaming endpoints.
        int64_t half = int64_t(seconds) * 500;
        int late = client.Run(half);
        std::string fault = InjectFault(rig, {render, capture}, double(half) / 1000);
        late += client.Run(int64_t(seconds) * 1000 - half);
        status = client.Stop();
        if (rig.Unplugged()) {
            client.Close();
            lost = fault + ": " + HowMuchGotThrough(rig, render, capture, *current, seconds);
        } else {
            ReportStream(c, rig, client, render, capture, *current, seconds, late, fault);
            if (status != STATUS_SUCCESS) {
                throw CommandError("the stream did not stop: " + StatusText(status));
            }
            client.Close();
        }
    }
    RunReport report = FinishRig(rig);
    if (!lost.empty()) {
        throw CommandError(lost);
    }
    c.out << report.Describe() << "\n";
    return kExitOk;
}

} // namespace

const Command kAsioCommand = {
    "asio",
    "asio [--rate R] [--latency INDEX] [--seconds N]",
    "stream both ways through the ASIO private interface",
    "Opens the ASIO private interface as a user-mode ASIO driver does, sets the rate and\n"
    "the latency when asked, creates the rings for every channel with the preferred\n"
    "buffer size, and streams N seconds (2 unless said otherwise) both ways: the client\n"
    "writes a known signal, the microphone hears a 1 kHz sine at -6 dBFS. It reports the\n"
    "frames sent and received and whether each side got them intact.\n\n"
    "options:\n"
    "  --rate R           the sample rate in Hz (one the device offers)\n"
    "  --latency INDEX    the latency table's entry, 0 to 7 (4, 6, 8, 10, 20, 30, 40, 50 ms)\n"
    "  --seconds N        how long to stream\n",
    RunAsio,
};

} // namespace headset_sim
