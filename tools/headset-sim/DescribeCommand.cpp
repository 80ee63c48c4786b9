// describe: the filters as an audio stack sees them.
#include "Command.h"
#include "Description.h"

namespace headset_sim {

namespace {

int RunDescribe(Context& c) {
    // The --json flag is taken before Rest checks what is left, so the flag is not counted as a
    // stray argument.
    bool json = c.args.Flag("--json");
    c.args.Rest(0, 0);
    return PrintFromRig(c, [json](Rig& rig) {
        std::vector<FilterInfo> filters = DescribeFilters(rig);
        // JSON output adds the device's own description to the filters; text output is the device
        // name, a blank line, then the filters.
        return json ? FiltersJson(DescribeDevice(rig), filters)
                    : rig.DeviceName() + "\n\n" + FiltersText(filters);
    });
}

} // namespace

const Command kDescribeCommand = {
    "describe",
    "describe [--json]",
    "list every filter with its pins, nodes, connections and jacks",
    "Starts the device and reads every audio filter through kernel streaming: pins\n"
    "(name, category, direction, formats), nodes (type, name, the range or choices of\n"
    "their control), connections, and the jack descriptions of the bridge pins with\n"
    "their presence. Names the filter does not give are made from the pin's category\n"
    "and direction or the node's type.\n\n"
    "options:\n"
    "  --json           one JSON document instead of text\n",
    RunDescribe,
};

} // namespace headset_sim
