// record: the headset's microphone into a WAV file, written a block at a time as the
// capture goes, so an hour takes no more memory than a second.
#include "Command.h"
#include "StopSignals.h"
#include "Stream.h"

#include "sim/WavFile.h"

#include <cstdlib>

namespace headset_sim {

namespace {

// The frequency of "sine:FREQ", or nothing for another signal. A usage error for a
// frequency that is not a positive number.
std::optional<double> SineFrequency(const std::string& signal) {
    // Only a signal that starts with "sine:" is a sine; anything else, a path included, gives
    // nothing and is taken for a WAV file.
    if (signal.rfind("sine:", 0) != 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    // The number is parsed after the five-character prefix, and `end` shows how far strtod got.
    double frequency = std::strtod(signal.c_str() + 5, &end);
    // This refuses "sine:" with no digits, trailing text such as "sine:1000Hz", zero, negatives,
    // NaN (the negated test fails for it) and anything from 100000 up.
    if (end == signal.c_str() + 5 || *end != '\0' || !(frequency > 0 && frequency < 100000)) {
        throw CommandError("--signal sine:FREQ needs a frequency in Hz, not '" + signal.substr(5) +
                               "'",
                           kExitUsage);
    }
    return frequency;
}

// The microphone's signal: a sine (below half the recording's rate, where it can be
// recorded without folding over) or a WAV file read with libsndfile.
void SetSignal(Rig& rig, uint8_t endpoint, const std::string& signal, const PcmFormat& format) {
    if (std::optional<double> frequency = SineFrequency(signal)) {
        // At a 48000 Hz recording the limit is 24000 Hz, and 24000 itself is refused. The message
        // halves the rate in integer arithmetic.
        if (*frequency >= format.rate / 2.0) {
            throw CommandError("--signal sine:FREQ needs a frequency below " +
                                   std::to_string(format.rate / 2) + " Hz (half the rate of " +
                                   std::to_string(format.rate) + " Hz), not '" + signal.substr(5) +
                                   "'",
                               kExitUsage);
        }
        // The sine plays at -6 dBFS, as the help text says.
        rig.Device().PlaySine(endpoint, *frequency, -6);
        return;
    }
    // An empty sample buffer means a sample format the microphone cannot play.
    Pcm pcm = ReadWavArgument(signal);
    if (pcm.bytes.empty()) {
        throw CommandError(signal + ": cannot play " + pcm.format.Describe() +
                           " on the microphone (16-, 24- or 32-bit PCM only)");
    }
    // The microphone would play the file's samples at the recording's rate: at another
    // pitch and speed.
    if (pcm.format.rate != format.rate) {
        throw CommandError(signal + ": the file is at " + std::to_string(pcm.format.rate) +
                           " Hz and the recording at " + std::to_string(format.rate) +
                           " Hz (--rate chooses the recording's rate)");
    }
    sim::WavFile wav;
    wav.channels = pcm.format.channels;
    wav.sampleRate = pcm.format.rate;
    // Full scale is 2^(bits-1): for 16-bit it is 32768, so -32768 maps to -1.0 and 32767 to just
    // under 1.0. The 64-bit shift keeps 32-bit files (2^31) from overflowing an int.
    double fullScale = double(int64_t(1) << (pcm.format.bits - 1));
    // Samples are interleaved, so the count is frames times channels: 2 s of 48 kHz stereo gives
    // 192000.
    size_t count = size_t(pcm.Frames()) * pcm.format.channels;
    wav.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        wav.samples[i] = pcm.Sample(i) / fullScale;
    }
    rig.Device().PlayWav(endpoint, std::move(wav), false);
}

// Checks the arguments, chooses the format, sets the microphone's signal, and records
// into the file as the capture goes. A stream that ends early keeps what was recorded
// and fails with how much that is, a stop signal with its exit status.
int RunRecord(Context& c) {
    std::optional<std::string> secondsText = c.args.Value("--seconds");
    // Without --signal the microphone hears a 1 kHz sine.
    std::string signal = c.args.Value("--signal").value_or("sine:1000");
    std::optional<std::string> rate = c.args.Value("--rate");
    std::optional<std::string> bits = c.args.Value("--bits");
    std::optional<std::string> channels = c.args.Value("--channels");
    std::string file = c.args.Rest(1, 1)[0];
    // Every argument check below runs before the rig starts, so a usage error never builds the
    // device or loads settings.
    if (file.empty()) {
        throw CommandError("the file to record into needs a name, not an empty one", kExitUsage);
    }
    if (!secondsText.has_value()) {
        throw CommandError("--seconds N is needed", kExitUsage);
    }
    char* end = nullptr;
    double seconds = std::strtod(secondsText->c_str(), &end);
    // Fractions are accepted ("0.5"). The negated test also refuses NaN.
    if (end == secondsText->c_str() || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
        throw CommandError("--seconds needs a number of seconds up to 3600, not '" + *secondsText +
                               "'",
                           kExitUsage);
    }
    // Fields left unset are for ChooseCaptureFormat to choose, and WholeNumber keeps each given
    // one within its range.
    FormatWish wish;
    if (rate.has_value()) {
        wish.rate = WholeNumber("--rate", *rate, 1000, 384000);
    }
    if (bits.has_value()) {
        wish.bits = uint16_t(WholeNumber("--bits", *bits, 8, 32));
    }
    if (channels.has_value()) {
        wish.channels = uint16_t(WholeNumber("--channels", *channels, 1, 8));
    }
    // SineFrequency here also throws for a malformed "sine:" signal, before anything starts. Only
    // a file signal can clash with the output name.
    if (!SineFrequency(signal).has_value() && SameFile(signal, file)) {
        throw CommandError(file + " is the --signal file: give another name", kExitUsage);
    }

    StopSignals stopSignals;
    Rig rig(c.common);
    StartRig(rig);
    PcmFormat format = ChooseCaptureFormat(rig, wish);
    // Only the first IN endpoint gets the signal. With no IN endpoint, SetSignal never runs, and
    // its rate and file checks are skipped too.
    for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
        if (alt.endpoint.IsIn()) {
            SetSignal(rig, alt.endpoint.address, signal, format);
            break;
        }
    }
    WavWriter writer;
    std::string error;
    // The file is opened before capturing, so a name that cannot be written fails before any audio
    // is taken.
    if (!writer.Open(file, format, &error, &c.err)) {
        throw CommandError(error, StopSignals::ExitStatusOr(kExitFailed));
    }
    RecordedSound sound(format);
    StreamOutcome recorded;
    try {
        recorded = Record(
            rig, format, seconds,
            [&](std::span<const uint8_t> bytes) {
                // Every block is measured, even after a write error.
                sound.Take(bytes);
                // Writing stops at the first failure. That error is kept and raised at Close, not
                // mid-stream.
                if (error.empty()) {
                    writer.Write(bytes, &error);
                }
            },
            ProgressLines(c.err, c.interactive, "recording"));
    } catch (const CommandError&) {
        // A capture that throws drops the partial file before the error goes on.
        writer.Discard();
        throw;
    }
    if (c.interactive) {
        c.err << "\n";
    }
    // A failed write or close is reported ahead of an interruption, since the file is then not
    // what the message would claim.
    if (!writer.Close(&error) || !error.empty()) {
        throw CommandError(error, StopSignals::ExitStatusOr(kExitFailed));
    }
    if (!recorded.interrupted.empty()) {
        FinishRig(rig);
        // writer.Frames() says how much reached the file. The exit status is the stop signal's
        // when one stopped the capture, else kExitFailed.
        throw CommandError(recorded.interrupted + ": recorded " +
                               SecondsText(double(writer.Frames()) / format.rate) + " of " +
                               SecondsText(seconds) + " into " + file,
                           recorded.stopSignal != 0 ? StopSignals::ExitStatus(recorded.stopSignal)
                                                    : kExitFailed);
    }
    c.out << "recorded " << file << " from "
          << (rig.BrandedHeadset() ? "the headset microphone"
                                   : "the microphone of " + rig.DeviceName())
          << " (" << format.Describe() << ", signal " << signal
          << "): " << sound.Heard(recorded).Describe() << "\n";
    if (!recorded.fault.empty()) {
        c.out << "fault: " << recorded.fault << "\n";
    }
    // CaptureLoss is empty when no frames were lost, and only then are the packet counts left out.
    std::string lost = CaptureLoss(recorded);
    if (!lost.empty()) {
        c.out << "packets: " << recorded.packets << " in " << recorded.runs
              << (recorded.runs == 1 ? " run, " : " runs, ") << recorded.failedPackets
              << (recorded.failedPackets == 1 ? " packet error; " : " packet errors; ")
              << recorded.lostFrames << " frames lost on the bus\n";
    }
    // The rig is finished and the report printed before a loss turns into a failing exit status.
    FinishRig(rig);
    // A script tells a damaged recording from the status alone.
    if (!lost.empty()) {
        throw CommandError("the recording is not what the microphone sent: " + lost);
    }
    return kExitOk;
}

} // namespace

// The entry gives the command's name, usage line, one-line summary, help text and handler, and
// RunRecord is the handler.
const Command kRecordCommand = {
    "record",
    "record OUT.wav --seconds N [--signal sine:FREQ|FILE.wav] [--rate R] [--bits B] "
    "[--channels C]",
    "record from the headset's microphone into a WAV file",
    "The headset's microphone hears the signal (a 1 kHz sine at -6 dBFS unless said\n"
    "otherwise); the capture wave filter's streaming pin records N seconds of it, in the\n"
    "first format the microphone offers (at 48 kHz when it can) unless told otherwise.\n"
    "Packets the bus lost (--fault packet-error or stall) lose the frames they carried:\n"
    "the recording says how many, with each break counted as a gap, and fails (exit 1).\n"
    "A stream that ends early (--fault unplug) keeps what was recorded and fails with\n"
    "how much that is; Ctrl-C stops it the same way and exits 130.\n\n"
    "options:\n"
    "  --seconds N              how long to record\n"
    "  --signal sine:FREQ       a sine of FREQ Hz at -6 dBFS (below half the rate)\n"
    "  --signal FILE.wav        a WAV file (16-, 24- or 32-bit PCM), then silence\n"
    "  --rate R                 the sample rate in Hz\n"
    "  --bits B                 bits per sample\n"
    "  --channels C             channels\n",
    RunRecord,
};

} // namespace headset_sim
