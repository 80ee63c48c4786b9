// set: change one control; the driver keeps it in its settings, the program keeps those
// in the settings file for the next run.
#include "Command.h"
#include "Controls.h"

namespace headset_sim {

namespace {

int RunSet(Context& c) {
    std::vector<std::string> words = c.args.Rest(2, 2);
    return PrintFromRig(
        c,
        [&words](Rig& rig) {
            Controls controls(rig);
            const Control& control = controls.Find(words[0]);
            std::string note = controls.Write(control, words[1]);
            return control.name + ": " + controls.Read(control) +
                   (note.empty() ? "" : " (" + note + ")") + "\n";
        },
        SettingsAccess::Exclusive);
}

} // namespace

const Command kSetCommand = {
    "set",
    "set NAME VALUE",
    "change one of the headset's controls, kept for the next runs",
    "Sets a control through KS properties on the topology filter and prints the value\n"
    "the driver reports back:\n"
    "  volume -12              output volume in dB (also mic-volume); a level outside\n"
    "                          the range ('get' shows it) is set to its nearest end\n"
    "  volume 3dB+             raise it by 3 dB (3dB- lowers it)\n"
    "  mute on                 on or off (also mic-mute, agc)\n"
    "  output-type headphones  headset or headphones\n"
    "The driver stores the value in its settings, which the program saves in the\n"
    "settings file under --state and restores at the next run's start.\n",
    RunSet,
};

} // namespace headset_sim
