// record: the headset's microphone into a WAV file.
#include "Command.h"
#include "Stream.h"

#include "sim/WavFile.h"

#include <cstdlib>

namespace headset_sim {

namespace {

// The microphone's signal: "sine:FREQ" or a WAV file read with libsndfile.
void SetSignal(Rig& rig, uint8_t endpoint, const std::string& signal) {
    if (signal.rfind("sine:", 0) == 0) {
        char* end = nullptr;
        double frequency = std::strtod(signal.c_str() + 5, &end);
        if (end == signal.c_str() + 5 || *end != '\0' || !(frequency > 0 && frequency < 100000)) {
            throw CommandError("--signal sine:FREQ needs a frequency in Hz, not '" +
                                   signal.substr(5) + "'",
                               kExitUsage);
        }
        rig.Device().PlaySine(endpoint, frequency, -6);
        return;
    }
    Pcm pcm = ReadWavArgument(signal);
    if (pcm.bytes.empty()) {
        throw CommandError(signal + ": cannot play " + pcm.format.Describe() +
                           " on the microphone (16- or 24-bit PCM only)");
    }
    sim::WavFile wav;
    wav.channels = pcm.format.channels;
    wav.sampleRate = pcm.format.rate;
    double fullScale = double(int64_t(1) << (pcm.format.bits - 1));
    size_t count = size_t(pcm.Frames()) * pcm.format.channels;
    wav.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        wav.samples[i] = pcm.Sample(i) / fullScale;
    }
    rig.Device().PlayWav(endpoint, std::move(wav), false);
}

// Checks the arguments, sets the microphone's signal, records and writes the file.
int RunRecord(Context& c) {
    std::optional<std::string> secondsText = c.args.Value("--seconds");
    std::string signal = c.args.Value("--signal").value_or("sine:1000");
    std::string file = c.args.Rest(1, 1)[0];
    if (!secondsText.has_value()) {
        throw CommandError("--seconds N is needed", kExitUsage);
    }
    char* end = nullptr;
    double seconds = std::strtod(secondsText->c_str(), &end);
    if (end == secondsText->c_str() || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
        throw CommandError("--seconds needs a number of seconds up to 3600, not '" + *secondsText +
                               "'",
                           kExitUsage);
    }

    Rig rig(c.common);
    StartRig(rig);
    PcmFormat format = DefaultCaptureFormat(rig);
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        if (alt.endpoint.IsIn()) {
            SetSignal(rig, alt.endpoint.address, signal);
            break;
        }
    }
    StreamOutcome recorded = Record(rig, format, seconds, nullptr);
    std::string error;
    if (!WriteWav(file, recorded.data, &error)) {
        throw CommandError(error);
    }
    c.out << "recorded " << file << " from the headset microphone (" << format.Describe()
          << ", signal " << signal << "): " << MeasurePcm(recorded.data).Describe() << "\n";
    if (!recorded.fault.empty()) {
        c.out << "fault: " << recorded.fault << "\n";
    }
    if (!recorded.interrupted.empty()) {
        c.out << recorded.interrupted << "\n";
    }
    FinishRig(rig);
    return kExitOk;
}

} // namespace

const Command kRecordCommand = {
    "record",
    "record OUT.wav --seconds N [--signal sine:FREQ|FILE.wav]",
    "record from the headset's microphone into a WAV file",
    "The headset's microphone hears the signal (a 1 kHz sine at -6 dBFS unless said\n"
    "otherwise); the capture wave filter's streaming pin records N seconds of it.\n\n"
    "options:\n"
    "  --seconds N              how long to record\n"
    "  --signal sine:FREQ       a sine of FREQ Hz at -6 dBFS\n"
    "  --signal FILE.wav        a WAV file (16- or 24-bit PCM), then silence\n",
    RunRecord,
};

} // namespace headset_sim
