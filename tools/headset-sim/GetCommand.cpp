// get: the controls' values as the driver reports them.
#include "Command.h"
#include "Controls.h"

namespace headset_sim {

namespace {

int RunGet(Context& c) {
    bool json = c.args.Flag("--json");
    std::vector<std::string> names = c.args.Rest(0, 1);
    // The lambda builds the whole output as one string and returns it to PrintFromRig; only
    // names[0] is ever used from the names given.
    return PrintFromRig(c, [&names, json](Rig& rig) {
        Controls controls(rig);
        if (json) {
            JsonWriter writer;
            writer.BeginObject().Key("device");
            DeviceJson(writer, DescribeDevice(rig));
            writer.Key("controls").BeginArray();
            for (const Control& control : controls.All()) {
                // With no NAME every control is written; with one, a control is kept when its name
                // equals the name of the control that Find returns for names[0], so the match
                // follows whatever Find settles on rather than the raw argument.
                if (names.empty() || control.name == controls.Find(names[0]).name) {
                    controls.Json(writer, control);
                }
            }
            writer.EndArray().EndObject();
            return writer.Text();
        }
        // Formats one control as "name: value", adding " (range)" only when Range returns a
        // non-empty string, and ends the line with a newline.
        auto line = [&controls](const Control& control) {
            std::string range = controls.Range(control);
            return control.name + ": " + controls.Read(control) +
                   (range.empty() ? "" : " (" + range + ")") + "\n";
        };
        if (!names.empty()) {
            // A single named control is printed alone, without the kept ASIO settings that the
            // full listing ends with.
            return line(controls.Find(names[0]));
        }
        std::string text;
        for (const Control& control : controls.All()) {
            text += line(control);
        }
        // Only the full listing appends KeptAsioSettings, after every control's line.
        return text + KeptAsioSettings(rig);
    });
}

} // namespace

const Command kGetCommand = {
    "get",
    "get [NAME] [--json]",
    "read the headset's controls",
    "Prints one control, or all of them, as the driver reports them through KS\n"
    "properties on the topology filter, levels with their range:\n"
    "  volume, mute            the headset output (dB; on or off)\n"
    "  volume-nodeN            a further volume on the output's path (node N), in\n"
    "                          series with volume\n"
    "  mic-volume, mic-mute    the microphone\n"
    "  agc                     the microphone's automatic gain control\n"
    "  output-type             headset or headphones\n"
    "  volume-nodeN,           any other volume or mute node N, as volume and mute (a\n"
    "  mute-nodeN              sidetone's on its path into the output's mixer, a\n"
    "                          further microphone input's)\n"
    "Values set with 'set' are kept in the settings file under --state.\n\n"
    "options:\n"
    "  --json           one JSON document: the device and each control's node, kind,\n"
    "                   value, and each channel's value and range\n",
    RunGet,
};

} // namespace headset_sim
