// play: a WAV file to the headset, and what the headset received.
#include "Command.h"
#include "Stream.h"
#include "Tone.h"

#include <cstdio>

namespace headset_sim {

namespace {

std::string Fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Reads the file (refusing a missing or unreadable one before anything starts), plays
// it, prints the summary and writes what the headset received when asked.
int RunPlay(Context& c) {
    std::optional<std::string> out = c.args.Value("--out");
    bool realtime = c.args.Flag("--realtime");
    std::string file = c.args.Rest(1, 1)[0];
    Pcm input = ReadWavArgument(file);

    Rig rig(c.common, realtime);
    StartRig(rig);
    double nextShown = 10;
    Progress progress = [&c, &nextShown](double done, double total) {
        // A redrawn line on a terminal; elsewhere a line every ten seconds and at the end.
        if (c.interactive) {
            c.err << "\rplaying " << Fixed(done, 1) << " / " << Fixed(total, 1) << " s"
                  << std::flush;
        } else if (done >= nextShown || (done >= total && nextShown <= total + 10)) {
            c.err << "playing " << Fixed(done, 1) << " / " << Fixed(total, 1) << " s\n";
            nextShown = done >= total ? total + 20 : nextShown + 10;
        }
    };
    StreamOutcome played = Play(rig, input, progress);
    if (c.interactive) {
        c.err << "\n";
    }
    Span sound = TrimSilence(played.data);
    Pcm received = Slice(played.data, sound);
    int64_t difference = FirstDifference(input, received);

    c.out << "played " << file << ": " << input.Frames() << " frames (" << input.format.Describe()
          << ", " << Fixed(input.Seconds(), 2) << " s) through "
          << FindWaveFilter(rig, false).value_or(WaveFilterInfo{}).name << "\n";
    c.out << "headset received: " << MeasurePcm(received).Describe() << "; "
          << played.data.Frames() - received.Frames() << " frames of silence around it, "
          << played.packets << " packets in " << played.runs
          << (played.runs == 1 ? " run, " : " runs, ") << played.sinkErrors << " packet errors\n";
    if (!played.fault.empty()) {
        c.out << "fault: " << played.fault << "\n";
    }
    if (!played.interrupted.empty()) {
        c.out << played.interrupted << "\n";
    }
    if (difference < 0) {
        c.out << "compared with the file, silence trimmed: the same, sample for sample\n";
    } else {
        c.out << "compared with the file, silence trimmed: differs from frame " << difference
              << " on\n";
    }
    if (out.has_value()) {
        std::string error;
        if (!WriteWav(*out, played.data, &error)) {
            throw CommandError(error);
        }
        c.out << "wrote what the headset received to " << *out << "\n";
    }
    FinishRig(rig);
    return kExitOk;
}

} // namespace

const Command kPlayCommand = {
    "play",
    "play FILE.wav [--out RECEIVED.wav] [--realtime]",
    "play a WAV file to the headset and keep what it received",
    "Opens the render wave filter's streaming pin with the file's own rate and format\n"
    "(refused with the formats the headset takes when it has no such stream), plays the\n"
    "file, and compares what reached the headset's USB sink with the file.\n\n"
    "options:\n"
    "  --out FILE       write what the headset received as a WAV file\n"
    "  --realtime       run at the wall clock's pace instead of in virtual time\n",
    RunPlay,
};

} // namespace headset_sim
