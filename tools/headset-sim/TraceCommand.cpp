// trace: the USB traffic of a short run, one request a line.
#include "Command.h"
#include "Description.h"
#include "Stream.h"
#include "Tone.h"
#include "UsbRequestNames.h"

namespace headset_sim {

namespace {

// Starts the device, plays a tenth of a second of a tone, removes the device, and prints
// every request the bus saw.
int RunTrace(Context& c) {
    // --no-iso is read before the remaining arguments are taken.
    bool noIso = c.args.Flag("--no-iso");
    c.args.Rest(0, 0);
    return PrintFromRig(c, [&c, noIso](Rig& rig) {
        // This is set before anything plays, so the tone's isochronous transfers are logged or
        // left out as asked.
        rig.Bus().Log().SetLogIsochronous(!noIso);
        // A replayed device is only started, with no tone, as the help text says.
        if (!rig.Replayed()) {
            // Without a render wave filter, the start alone is traced; the reason goes to err and
            // the trace is still printed.
            if (FindWaveFilter(rig, false).has_value()) {
                PcmFormat format = ChooseRenderFormat(rig);
                Pcm tone = MakeSine(format, 1000, -6, 0.1);
                // A 1 kHz tone at -6 dBFS for 0.1 s; the sink and progress are given empty, so the
                // received audio is not collected.
                Play(rig, format, tone.Frames(), PcmSource(tone), nullptr, nullptr);
            } else {
                c.err << "headset-sim: trace: the start only: " << MissingRenderFilterReason(rig)
                      << "\n";
            }
        }
        // Names the requests from the device's descriptors; the flag is true when the rig has a
        // headset or the brand option is set.
        UsbRequestNames names(rig.Device().Descriptors(),
                              rig.Headset() != nullptr || rig.Options().brand);
        std::string text;
        // Each entry is a copy, so replacing its request with the name leaves the bus log
        // unchanged.
        for (host::UsbTrafficEntry entry : rig.Bus().Log().Entries()) {
            entry.request = names.Name(entry);
            text += entry.ToString() + "\n";
        }
        return text;
    });
}

} // namespace

// The command's name, usage, one-line summary, help text and the function that runs it.
const Command kTraceCommand = {
    "trace",
    "trace [--no-iso]",
    "the USB traffic of a short run, one request a line",
    "Starts the device, plays 0.1 s of a 1 kHz tone to the headset (16-bit stereo at\n"
    "48 kHz, or the format nearest it that the device takes), and prints every\n"
    "request that reached the device's port, with its answer. Audio class requests\n"
    "are named (GET_CUR, SET_CUR, GET_MIN ...; GET_RANGE on UAC2) with the entity, control\n"
    "and channel they address, and so are standard requests and the headset maker's\n"
    "vendor requests; the request as sent follows in parentheses. A replayed device is\n"
    "only started, and so is the headset with its output plug out.\n\n"
    "options:\n"
    "  --no-iso         leave the isochronous transfers out\n",
    RunTrace,
};

} // namespace headset_sim
