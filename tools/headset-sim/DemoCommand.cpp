// The demonstration: what a first-time user sees with no arguments.
#include "Command.h"
#include "Description.h"
#include "Stream.h"
#include "Tone.h"

namespace headset_sim {

namespace {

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

    if (FindWaveFilter(rig, false).has_value()) {
        PcmFormat render = ChooseRenderFormat(rig);
        Pcm tone = MakeSine(render, kFrequency, kLevel, kSeconds);
        c.out << "playing a 2 s 1 kHz tone at -6 dBFS (" << render.Describe() << ") to "
              << (rig.BrandedHeadset() ? "the headset output" : rig.DeviceName()) << "\n";
        // A driver that folds the layout down to the device's sends other samples.
        PcmFormat heardFormat = ReceivedFormat(rig, render);
        bool folded = heardFormat.channels != render.channels;
        PcmMeter heard(heardFormat);
        // The driver scales what it plays by a UAC2 device's vendor volume as well.
        SoftwareGain gain = folded ? SoftwareGain{} : DriverSoftwareGain(rig, render);
        Pcm expected = tone;
        gain.Apply(render, expected.bytes.data(), expected.Frames());
        PcmComparer same(expected);
        StreamOutcome played = Play(
            rig, render, tone.Frames(), PcmSource(tone),
            [&heard, &same, folded](std::span<const uint8_t> bytes) {
                heard.Feed(bytes);
                if (!folded) {
                    same.Feed(bytes);
                }
            },
            nullptr);
        c.out << "  " << (rig.BrandedHeadset() ? "headset" : rig.DeviceName())
              << " received: " << heard.Result().Trimmed().Describe() << "; "
              << (folded ? "folded by the driver to " + std::to_string(heardFormat.channels) + " ch"
                  : same.FirstDifference() < 0
                      ? "the same samples as played" +
                            (gain.Unity()
                                 ? std::string()
                                 : " at the " + gain.Describe() + " of the device's vendor volume")
                      : "NOT the samples played")
              << "\n";
        if (!played.fault.empty()) {
            c.out << "  fault: " << played.fault << "\n";
        }
        if (!played.interrupted.empty() && played.interrupted != played.fault) {
            c.out << "  " << played.interrupted << "\n";
        }
    } else {
        c.out << "nothing played: " << MissingRenderFilterReason(rig) << "\n";
    }

    if (!rig.Unplugged() && !FindWaveFilter(rig, true).has_value()) {
        // Headphones and speakers have no microphone: there is nothing to record.
        c.out << "nothing recorded: the device has no capture wave filter\n";
    } else if (!rig.Unplugged()) {
        PcmFormat capture = ChooseCaptureFormat(rig);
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
        PcmMeter recorded(capture);
        StreamOutcome recording = Record(
            rig, capture, kSeconds,
            [&recorded](std::span<const uint8_t> bytes) { recorded.Feed(bytes); }, nullptr);
        c.out << "  recorded: " << recorded.Result().Describe() << "\n";
        if (!recording.interrupted.empty()) {
            c.out << "  " << recording.interrupted << "\n";
        }
    }

    c.out << "removing the device\n";
    RunReport report = rig.Finish();
    c.out << report.Describe() << "\n";
    if (!report.Clean()) {
        throw CommandError("the run was not clean (see above)");
    }
    return kExitOk;
}

} // namespace

const Command kDemoCommand = {
    "demo",
    "demo",
    "a short demonstration (also what runs without a command)",
    "Plugs in the branded headset, starts the driver, lists its filters, plays a 2 s\n"
    "1 kHz tone to the headset output (16-bit stereo at 48 kHz, or the format nearest it\n"
    "that the device takes) and records 2 s from its microphone (when it has one),\n"
    "prints what the headset received and what was recorded (frames, level, gaps),\n"
    "removes the device and reports pool leaks and verifier failures. All in virtual\n"
    "time.\n",
    RunDemo,
};

} // namespace headset_sim
