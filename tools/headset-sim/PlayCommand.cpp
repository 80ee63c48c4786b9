// play: a WAV file to the headset, and what the headset received. The file is read a
// block at a time, and what the headset received is measured, compared with the file
// and written as it arrives, so a file of any length takes the same memory.
#include "Command.h"
#include "Controls.h"
#include "StopSignals.h"
#include "Stream.h"

#include <algorithm>

namespace headset_sim {

namespace {

// Frames of the file read at a time while looking for its sound.
constexpr size_t kScanFrames = 4800;

// Where the file's sound begins and ends at the gain the driver applies, read through
// (the comparison starts there). Throws when the file ends before its last frame.
Span FindSound(const std::string& path, WavReader& file, const SoftwareGain& gain = {}) {
    PcmMeter meter(file.Format());
    std::vector<uint8_t> block(kScanFrames * file.Format().FrameBytes());
    uint64_t frames = 0;
    while (size_t got = file.Read(block.data(), kScanFrames)) {
        gain.Apply(file.Format(), block.data(), got);
        meter.Feed({block.data(), got * file.Format().FrameBytes()});
        frames += got;
    }
    if (frames != file.Frames() || !file.Seek(0)) {
        throw CommandError(path + ": the file ends before its last frame");
    }
    return meter.Sound();
}

// The driver's effects that are on ("reverb", "reverb and virtualiser"), as the driver
// reports them: their tail lengthens the sound the device receives. Empty when none is.
std::string EffectsOn(Rig& rig) {
    Controls controls(rig);
    std::string on;
    for (const Control& control : controls.All()) {
        if (control.kind != ControlKind::Effect) {
            continue;
        }
        ControlValue value = controls.ReadValue(control);
        if (!value.switches.empty() && value.switches[0]) {
            on += (on.empty() ? "" : " and ") + control.name;
        }
    }
    return on;
}

// What the headset received, taken as it arrives: measured, compared with the file's
// sound (read a second time, from where it begins, at the gain the driver applies) and
// written to --out.
class Received {
public:
    // `format` is what the headset receives; when the driver folded the file's layout
    // down to it, the samples are not the file's and only the sound's length is compared.
    Received(const std::string& path, const PcmFormat& format, Span sound, bool folded,
             SoftwareGain gain)
        : m_gain(std::move(gain)),
          m_sound(format,
                  PcmComparer(format, sound.Frames(),
                              [this, format](uint8_t* out, size_t frames) {
                                  size_t got = m_reference.Read(out, frames);
                                  m_gain.Apply(format, out, got);
                                  return got;
                              }),
                  sound.Frames(), folded) {
        std::string error;
        if (!folded && sound.Frames() > 0 &&
            (!m_reference.Open(path, &error) || !m_reference.Seek(sound.first))) {
            throw CommandError(path + ": cannot read the file again to compare");
        }
    }
    // Writes what arrives to `path` too; a CommandError when it cannot be created.
    void WriteTo(const std::string& path, const PcmFormat& format, std::ostream* notices) {
        if (!m_writer.Open(path, format, &m_error, notices)) {
            throw CommandError(m_error, StopSignals::ExitStatusOr(kExitFailed));
        }
        m_path = path;
    }
    void Take(std::span<const uint8_t> bytes) {
        m_sound.Take(bytes);
        if (!m_path.empty() && m_error.empty()) {
            m_writer.Write(bytes, &m_error);
        }
    }
    // Closes --out; throws when writing it failed.
    void Finish() {
        if (!m_path.empty() && (!m_writer.Close(&m_error) || !m_error.empty())) {
            throw CommandError(m_error, StopSignals::ExitStatusOr(kExitFailed));
        }
    }
    // Drops what was written of --out, when the stream never started: a file of that
    // name stays as it was.
    void Discard() { m_writer.Discard(); }
    const ReceivedSound& Sound() const { return m_sound; }

private:
    WavReader m_reference;
    SoftwareGain m_gain;
    ReceivedSound m_sound;
    WavWriter m_writer;
    std::string m_path; // --out, when asked for
    std::string m_error;
};

// Opens the file (refusing a missing, unreadable or short one before anything starts),
// plays it, prints the summary, and writes what the headset received when asked. A
// stream that ends early fails with what got through, a stop signal with its exit status.
int RunPlay(Context& c) {
    std::optional<std::string> out = c.args.Value("--out");
    bool realtime = c.args.Flag("--realtime");
    std::string file = c.args.Rest(1, 1)[0];
    if (out.has_value() && out->empty()) {
        throw CommandError("--out needs a file name, not an empty one", kExitUsage);
    }
    if (out.has_value() && SameFile(file, *out)) {
        throw CommandError("--out " + *out + " is the file being played (" + file +
                               "): give another name",
                           kExitUsage);
    }
    WavReader input;
    OpenWavArgument(file, input);
    const PcmFormat& format = input.Format();
    bool streamable = format.Streamable();
    Span sound = streamable ? FindSound(file, input) : Span{};

    StopSignals stopSignals;
    Rig rig(c.common, realtime);
    StartRig(rig);
    // A file narrower than a pin whose driver folds its layout down to the device's
    // (the chip-4871 takes only 7.1) goes out in that layout by speaker position, or is
    // refused when it names one the layout lacks; any other pin that refuses the file's
    // layout refuses the play.
    std::optional<PcmFormat> wider = streamable ? WiderRenderFormat(rig, format) : std::nullopt;
    if (wider.has_value() && ReceivedFormat(rig, *wider).channels == wider->channels) {
        wider.reset();
    }
    std::optional<ChannelPlacement> placement;
    if (wider.has_value()) {
        placement = PlaceOnRenderPin(rig, format, *wider);
    }
    const PcmFormat& pinFormat = wider.value_or(format);
    PcmFormat heardFormat = streamable ? ReceivedFormat(rig, pinFormat) : format;
    bool folded = heardFormat.channels != pinFormat.channels;
    // The driver scales what it plays by the device's vendor volume as well: what arrives
    // is the file at that gain, where its sound may also begin and end elsewhere.
    SoftwareGain gain = streamable && !folded ? DriverSoftwareGain(rig, pinFormat) : SoftwareGain{};
    if (!gain.Unity()) {
        sound = FindSound(file, input, gain);
    }
    Received received(file, heardFormat, sound, folded, gain);
    StreamOutcome played;
    try {
        if (out.has_value() && streamable) {
            received.WriteTo(*out, heardFormat, &c.err);
        }
        AudioSource source = WavSource(input);
        if (wider.has_value()) {
            source = PlacedSource(source, format.channels, format.SampleBytes(), *placement);
        }
        played = Play(
            rig, pinFormat, input.Frames(), source,
            [&received](std::span<const uint8_t> bytes) { received.Take(bytes); },
            ProgressLines(c.err, c.interactive, "playing"));
    } catch (const CommandError&) {
        received.Discard();
        throw;
    }
    if (c.interactive) {
        c.err << "\n";
    }
    received.Finish();
    Measure heard = received.Sound().Heard(played);
    double seconds = double(input.Frames()) / format.rate;

    if (!played.interrupted.empty()) {
        FinishRig(rig);
        std::string kept = out.has_value() ? "; wrote what it received to " + *out : "";
        throw CommandError(played.interrupted + ": " + rig.Called() + " received " +
                               SecondsText(double(heard.soundFrames) / format.rate) + " of " +
                               SecondsText(seconds) + kept,
                           played.stopSignal != 0 ? StopSignals::ExitStatus(played.stopSignal)
                                                  : kExitFailed);
    }
    int64_t difference = received.Sound().FirstDifference();
    c.out << "played " << file << ": " << input.Frames() << " frames (" << format.Describe() << ", "
          << FixedText(seconds, 2) << " s) through " << played.filter << "\n";
    c.out << rig.Heading() << " received: " << heard.Trimmed().Describe() << "; "
          << heard.frames - heard.soundFrames << " frames of silence around it, " << played.packets
          << " packets in " << played.runs << (played.runs == 1 ? " run, " : " runs, ")
          << played.sinkErrors + played.failedPackets << " packet errors\n";
    if (placement.has_value()) {
        c.out << "placed in the pin's " << wider->channels << " channels: " << placement->positions
              << " (" << placement->basis << ")\n";
    }
    if (!played.fault.empty()) {
        c.out << "fault: " << played.fault << "\n";
    }
    if (folded) {
        // The driver's down-mix, limiter and effects made the samples: what can be held
        // against the file is that all of its sound arrived, no longer and no shorter.
        c.out << "folded by the driver to " << heardFormat.channels << " ch; compared with the "
              << "file, silence trimmed: " << heard.soundFrames << " frames of sound, ";
        if (heard.soundFrames == sound.Frames()) {
            c.out << "as long as the file's\n";
        } else {
            c.out << "the file has " << sound.Frames();
            std::string effects =
                heard.soundFrames > sound.Frames() ? EffectsOn(rig) : std::string();
            if (!effects.empty()) {
                c.out << ", the last " << heard.soundFrames - sound.Frames()
                      << " being the tail of the driver's " << effects;
            }
            c.out << "\n";
        }
    } else {
        std::string compared = "compared with the file";
        if (!gain.Unity()) {
            compared += " at the " + gain.Describe() +
                        " of the device's vendor volume, which the driver applies too";
        }
        c.out << compared << ", silence trimmed: ";
        if (difference < 0) {
            c.out << "the same, sample for sample\n";
        } else {
            c.out << "differs from frame " << difference << " on\n";
        }
    }
    if (out.has_value()) {
        c.out << "wrote what " << rig.Called() << " received to " << *out << "\n";
    }
    FinishRig(rig);
    // A script tells a damaged stream from the status alone.
    std::string damage = received.Sound().Damage(played, "the file");
    if (!damage.empty()) {
        throw CommandError(rig.Called() + " did not receive the file as played: " + damage);
    }
    return kExitOk;
}

} // namespace

const Command kPlayCommand = {
    "play",
    "play FILE.wav [--out RECEIVED.wav] [--realtime]",
    "play a WAV file to the headset and keep what it received",
    "Opens the render wave filter's streaming pin with the file's own rate and format\n"
    "(refused with the formats the headset takes when it has no such stream), plays the\n"
    "file, and compares what reached the headset's USB sink with the file. Where the driver\n"
    "folds the pin's layout down to the device's (chip-4871: 7.1 in, stereo out), a narrower\n"
    "file goes out in that layout by speaker position (those its channel mask names, else\n"
    "the usual ones for its channel count; mono in both front channels), a file naming a\n"
    "position the layout lacks is refused, and, the samples being the driver's, the length\n"
    "of the sound is what is compared (what an effect that is on adds is named its tail).\n"
    "The UAC2 devices' volume is their vendor volume, which the driver applies in software\n"
    "as well: the file is compared at that gain, and the result says so. A stream that did\n"
    "not arrive as played fails (exit 1) after its report, saying what differed; one that\n"
    "ends early (--fault unplug) fails with how much got through; Ctrl-C stops it, keeps\n"
    "what the headset received so far in --out, and exits 130.\n\n"
    "options:\n"
    "  --out FILE       write what the headset received as a WAV file\n"
    "  --realtime       run at the wall clock's pace instead of in virtual time\n",
    RunPlay,
};

} // namespace headset_sim
