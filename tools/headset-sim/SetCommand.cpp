// set: change one control; the driver keeps it in its settings, the program keeps those
// in the settings file for the next run.
#include "Command.h"
#include "Controls.h"

namespace headset_sim {

namespace {

// words[0] names the control and words[1] holds the value to give it, as given on the command
// line.
int RunSet(Context& c) {
    std::vector<std::string> words = c.args.Rest(2, 2);
    // Exclusive access holds the state folder's lock from the settings' load to their save, so two
    // set runs at once follow one another and neither loses the other's value.
    return PrintFromRig(
        c,
        [&words](Rig& rig) {
            Controls controls(rig);
            const Control& control = controls.Find(words[0]);
            // Write hands back a note on what it did with the value, printed in parentheses after
            // the result when not empty.
            std::string note = controls.Write(control, words[1]);
            // The value is read back after the write rather than echoing the argument, so the line
            // shows what the driver actually set, such as a volume outside the range moved to its
            // nearest end.
            return control.name + ": " + controls.Read(control) +
                   (note.empty() ? "" : " (" + note + ")") + "\n";
        },
        SettingsAccess::Exclusive);
}

} // namespace

// The command's table entry: its name, its usage line, the one-line summary, the help text and
// RunSet as the handler.
const Command kSetCommand = {
    "set",
    "set NAME VALUE",
    "change one of the device's controls, kept for its next runs",
    "Sets a control through KS properties on the topology filter and prints the value\n"
    "the driver set, read back:\n"
    "  volume -12              output volume in dB (also mic-volume); a level outside\n"
    "                          the range ('get' shows it) is set to its nearest end\n"
    "  volume 3dB+             raise it by 3 dB (3dB- lowers it)\n"
    "  mute on                 on or off, or 1/0, true/false, yes/no (also mic-mute, agc)\n"
    "  output-type headphones  headset or headphones\n"
    "  virtualiser on          an effect on or off (also reverb); virtualiser-room 0-2\n"
    "  volume-node3 -20        any other volume or mute node by its node's number, as\n"
    "  mute-node4 on           volume and mute (a sidetone's on its path into a mixer)\n"
    "A read-only control is refused as such ('get' marks it). Each device has its own\n"
    "controls ('get' lists them):\n"
    "  headset                 volume, mute, output-type, mic-volume, mic-mute, agc\n"
    "  uac2, uac2-fs           volume (the vendor volume, also applied in software),\n"
    "                          volume-node9 (the function's own volume behind it), mute,\n"
    "                          output-type, mic-volume (read-only), mic-mute,\n"
    "                          volume-node3, mute-node4\n"
    "  chip-2914               volume, mute, output-type, mic-volume, mic-mute, and the\n"
    "                          other inputs' volume-nodeN and mute-nodeN (N 1 to 13)\n"
    "  chip-8137, chip-2926    volume, mute, mic-volume, mic-mute, and the other\n"
    "                          inputs' volume-nodeN and mute-nodeN (N 3 to 12)\n"
    "  chip-4871               volume, mute, reverb, virtualiser, virtualiser-room\n"
    "The driver stores the value in its settings, which the program saves under\n"
    "--state, apart for each device (a replayed one by its IDs and descriptors), and\n"
    "restores at that device's next start.\n",
    RunSet,
};

} // namespace headset_sim
