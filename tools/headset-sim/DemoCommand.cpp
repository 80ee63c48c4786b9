// The demonstration: what a first-time user sees with no arguments.
#include "Command.h"
#include "Description.h"
#include "Stream.h"
#include "Tone.h"

namespace headset_sim {

namespace {

// The printed lines spell out "2 s", "1 kHz" and "-6 dBFS" in words, so changing these values
// means changing those messages too; kSeconds sets both the tone's length and the recording's.
constexpr double kSeconds = 2;
constexpr double kFrequency = 1000;
constexpr double kLevel = -6;

// Plugs the headset in, starts the driver, lists the filters, plays a tone to the
// headset and records its microphone, removes the device and checks what is left.
int RunDemo(Context& c) {
    c.args.Rest(0, 0);
    Rig rig(c.common);
    c.out << "headset-sim: a short demonstration, in virtual time\n";
    StartRig(rig);
    c.out << "plugged in " << rig.DeviceName() << "; the driver started it\n";
    c.out << "filters:\n" << FiltersSummary(DescribeFilters(rig));
    // Why the run fails although it finished clean: a stream that did not arrive as sent.
    std::string damaged;

    // The false argument asks for the render wave filter; the recording below asks with true for
    // the capture one.
    if (FindWaveFilter(rig, false).has_value()) {
        PcmFormat render = ChooseRenderFormat(rig);
        Pcm tone = MakeSine(render, kFrequency, kLevel, kSeconds);
        c.out << "playing a 2 s 1 kHz tone at -6 dBFS (" << render.Describe() << ") to "
              << (rig.BrandedHeadset() ? "the headset output" : rig.DeviceName()) << "\n";
        // A driver that folds the layout down to the device's sends other samples.
        PcmFormat heardFormat = ReceivedFormat(rig, render);
        // When the channel counts differ, the driver folded the layout down, so no driver gain is
        // applied to the expected samples.
        bool folded = heardFormat.channels != render.channels;
        // The driver scales what it plays by a UAC2 device's vendor volume as well.
        SoftwareGain gain = folded ? SoftwareGain{} : DriverSoftwareGain(rig, render);
        // The comparer checks against what the device should get: a copy of the tone scaled in
        // place by the driver's gain, leaving the tone itself as played.
        Pcm expected = tone;
        gain.Apply(render, expected.bytes.data(), expected.Frames());
        // Passing the trimmed tone's frame count tells the receiver how much sound to expect,
        // without the silence around it.
        ReceivedSound received(heardFormat, PcmComparer(expected), TrimSilence(expected).Frames(),
                               folded);
        StreamOutcome played = Play(
            rig, render, tone.Frames(), PcmSource(tone),
            [&received](std::span<const uint8_t> bytes) { received.Take(bytes); }, nullptr);
        Measure heard = received.Heard(played);
        std::string differed = received.Damage(played, "the tone");
        // The verdict follows one order: a folded stream is only reported as folded; otherwise
        // equal samples are reported, with the gain named when it is not unity.
        c.out << "  " << (rig.BrandedHeadset() ? "headset" : rig.DeviceName())
              << " received: " << heard.Trimmed().Describe() << "; "
              << (folded ? "folded by the driver to " + std::to_string(heardFormat.channels) + " ch"
                  : differed.empty() ? "the same samples as played" +
                                           (gain.Unity() ? std::string()
                                                         : " at the " + gain.Describe() +
                                                               " of the device's vendor volume")
                                     : "NOT the samples played")
              << (differed.empty() ? "" : " (" + differed + ")") << "\n";
        if (!played.fault.empty()) {
            c.out << "  fault: " << played.fault << "\n";
        }
        // The interruption is printed only when it differs from the fault, so the same message
        // does not appear twice.
        if (!played.interrupted.empty() && played.interrupted != played.fault) {
            c.out << "  " << played.interrupted << "\n";
        }
        // An interruption outweighs a sample difference: only one reason for the tone is kept.
        if (!played.interrupted.empty()) {
            // The time heard is sound frames over the rate: 48000 frames at 48 kHz give 1 s of the
            // 2 s.
            damaged = played.interrupted + ": " + rig.Called() + " received " +
                      SecondsText(double(heard.soundFrames) / render.rate) + " of " +
                      SecondsText(kSeconds);
        } else if (!differed.empty()) {
            damaged = rig.Called() + " did not receive the tone as played: " + differed;
        }
    } else {
        c.out << "nothing played: " << MissingRenderFilterReason(rig) << "\n";
    }

    // Once the device is unplugged, the recording is skipped without a message.
    if (!rig.Unplugged() && !FindWaveFilter(rig, true).has_value()) {
        // Headphones and speakers have no microphone: there is nothing to record.
        c.out << "nothing recorded: the device has no capture wave filter\n";
    } else if (!rig.Unplugged()) {
        PcmFormat capture = ChooseCaptureFormat(rig);
        // Clearing the streams first and then playing a sine on every IN endpoint makes each
        // microphone input send the same 1 kHz, -6 dBFS tone that the message below names.
        rig.Device().ClearStreams();
        for (const sim::StreamAltSetting& alt : rig.Device().StreamAltSettings()) {
            if (alt.endpoint.IsIn()) {
                rig.Device().PlaySine(alt.endpoint.address, kFrequency, kLevel);
            }
        }
        c.out << "recording 2 s from "
              << (rig.BrandedHeadset() ? "the headset microphone"
                                       : "the microphone of " + rig.DeviceName())
              << " (" << capture.Describe() << "), which hears a 1 kHz tone at -6 dBFS\n";
        RecordedSound recorded(capture);
        StreamOutcome recording = Record(
            rig, capture, kSeconds,
            [&recorded](std::span<const uint8_t> bytes) { recorded.Take(bytes); }, nullptr);
        std::string lost = CaptureLoss(recording);
        c.out << "  recorded: " << recorded.Heard(recording).Describe()
              << (lost.empty() ? "" : "; NOT what the microphone sent (" + lost + ")") << "\n";
        if (!recording.interrupted.empty()) {
            c.out << "  " << recording.interrupted << "\n";
            // The recording's reason is added to any from the tone, joined by "; ", so one error
            // carries both.
            damaged += (damaged.empty() ? "" : "; ") + recording.interrupted + ": recorded " +
                       SecondsText(double(recording.frames) / capture.rate) + " of " +
                       SecondsText(kSeconds);
        } else if (!lost.empty()) {
            damaged += (damaged.empty() ? "" : "; ") +
                       std::string("the recording is not what the microphone sent: ") + lost;
        }
    }

    c.out << "removing the device\n";
    // Finish removes the device and returns the leak and verifier report.
    RunReport report = rig.Finish();
    c.out << report.Describe() << "\n";
    // An unclean run is reported before any damage, so its error replaces the damage message.
    if (!report.Clean()) {
        throw CommandError("the run was not clean (see above)");
    }
    if (!damaged.empty()) {
        throw CommandError(damaged);
    }
    return kExitOk;
}

} // namespace

// The fields are the command's name, its usage line, the one-line summary and the help text, then
// the function that runs it.
const Command kDemoCommand = {
    "demo",
    "demo",
    "a short demonstration (also what runs without a command)",
    "Plugs in the branded headset, starts the driver, lists its filters, plays a 2 s\n"
    "1 kHz tone to the headset output (16-bit stereo at 48 kHz, or the format nearest it\n"
    "that the device takes) and records 2 s from its microphone (when it has one),\n"
    "prints what the headset received and what was recorded (frames, level, gaps),\n"
    "removes the device and reports pool leaks and verifier failures. All in virtual\n"
    "time. It fails (exit 1) when the tone or the recording did not arrive as sent.\n",
    RunDemo,
};

} // namespace headset_sim
