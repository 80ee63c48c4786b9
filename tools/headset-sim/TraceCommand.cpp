// trace: the USB traffic of a short run, one request a line.
#include "Command.h"
#include "Stream.h"
#include "Tone.h"

namespace headset_sim {

namespace {

// Starts the device, plays a tenth of a second of a tone, removes the device, and prints
// every request the bus saw.
int RunTrace(Context& c) {
    bool noIso = c.args.Flag("--no-iso");
    c.args.Rest(0, 0);
    return PrintFromRig(c, [noIso](Rig& rig) {
        rig.Bus().Log().SetLogIsochronous(!noIso);
        PcmFormat format{2, 48000, 16, false};
        if (!rig.Replayed()) {
            Pcm tone = MakeSine(format, 1000, -6, 0.1);
            Play(rig, format, tone.Frames(), PcmSource(tone), nullptr, nullptr);
        }
        return rig.Bus().Log().Text();
    });
}

} // namespace

const Command kTraceCommand = {
    "trace",
    "trace [--no-iso]",
    "the USB traffic of a short run, one request a line",
    "Starts the device, plays 0.1 s of a 1 kHz tone to the headset, and prints every\n"
    "request that reached the device's port, with its answer. A replayed device is\n"
    "only started.\n\n"
    "options:\n"
    "  --no-iso         leave the isochronous transfers out\n",
    RunTrace,
};

} // namespace headset_sim
