// describe: the filters as an audio stack sees them.
#include "Command.h"
#include "Description.h"

namespace headset_sim {

namespace {

int RunDescribe(Context& c) {
    bool json = c.args.Flag("--json");
    c.args.Rest(0, 0);
    return PrintFromRig(c, [json](Rig& rig) {
        std::vector<FilterInfo> filters = DescribeFilters(rig);
        std::string device = rig.DeviceName();
        return json ? FiltersJson(device, filters) : device + "\n\n" + FiltersText(filters);
    });
}

} // namespace

const Command kDescribeCommand = {
    "describe",
    "describe [--json]",
    "list every filter with its pins, nodes, connections and jacks",
    "Starts the device and reads every audio filter through kernel streaming: pins\n"
    "(name, category, direction, formats), nodes (type, name), connections, and the\n"
    "jack descriptions of the bridge pins with their presence.\n\n"
    "options:\n"
    "  --json           one JSON document instead of text\n",
    RunDescribe,
};

} // namespace headset_sim
