// get: the controls' values as the driver reports them.
#include "Command.h"
#include "Controls.h"

namespace headset_sim {

namespace {

int RunGet(Context& c) {
    std::vector<std::string> names = c.args.Rest(0, 1);
    return PrintFromRig(c, [&names](Rig& rig) {
        Controls controls(rig);
        if (!names.empty()) {
            const Control& control = controls.Find(names[0]);
            return control.name + ": " + controls.Read(control) + "\n";
        }
        std::string text;
        for (const Control& control : controls.All()) {
            text += control.name + ": " + controls.Read(control) + "\n";
        }
        return text;
    });
}

} // namespace

const Command kGetCommand = {
    "get",
    "get [NAME]",
    "read the headset's controls",
    "Prints one control, or all of them, as the driver reports them through KS\n"
    "properties on the topology filter:\n"
    "  volume, mute            the headset output (dB; on or off)\n"
    "  mic-volume, mic-mute    the microphone\n"
    "  agc                     the microphone's automatic gain control\n"
    "  output-type             headset or headphones\n"
    "Values set with 'set' are kept in the settings file under --state.\n",
    RunGet,
};

} // namespace headset_sim
