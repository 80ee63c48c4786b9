// Controls through the topology filter's KS properties.
#include "Controls.h"

#include "Command.h"

#include "ks/host/KsNames.h"
#include "framework/TerminalKind.h"
#include "miniports/PrivatePropertySets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace headset_sim {

namespace {
// The virtualiser's room sizes: 0, 1 and 2.
constexpr ULONG kRoomSizes = 3;
// A further volume or mute node, named by its node: "volume-node9" for node 9.
const std::string kMoreVolume = "volume-node";
const std::string kMoreMute = "mute-node";
} // namespace

namespace {

constexpr LONG kMaxChannels = 8;

std::vector<uint8_t> ChannelInstance(LONG channel) {
    std::vector<uint8_t> bytes(8, 0);
    std::memcpy(bytes.data(), &channel, sizeof(channel));
    return bytes;
}

std::string DbText(LONG level) {
    return FixedText(double(level) / kDbUnit, 1) + " dB";
}

// A level as the command line gives it: absolute ("-12", "-12dB") or a step ("3dB+",
// "3dB-"), in dB; nothing for another word.
struct LevelValue {
    double db = 0;
    bool step = false;
};
std::optional<LevelValue> ParseLevel(const std::string& value) {
    std::string number = value;
    LevelValue level;
    int sign = 1;
    if (number.size() > 3 && (number.back() == '+' || number.back() == '-')) {
        sign = number.back() == '-' ? -1 : 1;
        number.pop_back();
        level.step = true;
    }
    bool unit = number.size() > 2 && (number.ends_with("dB") || number.ends_with("db"));
    if (unit) {
        number.resize(number.size() - 2);
    }
    // A step is written with its unit and without a sign of its own.
    if (number.empty() || (level.step && (!unit || number[0] == '-' || number[0] == '+'))) {
        return std::nullopt;
    }
    char* end = nullptr;
    double db = std::strtod(number.c_str(), &end);
    if (*end != '\0' || !std::isfinite(db) || std::fabs(db) > 200) {
        return std::nullopt;
    }
    level.db = sign * db;
    return level;
}

// The words a switch takes: "on"/"off" and the synonyms scripts write.
constexpr const char* kSwitchOn[] = {"on", "1", "true", "yes"};
constexpr const char* kSwitchOff[] = {"off", "0", "false", "no"};

// A switch's value from one of those words; nothing for another word.
std::optional<bool> ParseSwitch(const std::string& value) {
    for (const char* on : kSwitchOn) {
        if (value == on) {
            return true;
        }
    }
    for (const char* off : kSwitchOff) {
        if (value == off) {
            return false;
        }
    }
    return std::nullopt;
}

// The refusal of another word, naming every word taken: "mute takes on or off (or 1,
// true, yes; 0, false, no), not 'maybe'".
CommandError SwitchRefused(const std::string& name, const std::string& value) {
    auto synonyms = [](std::span<const char* const> words) {
        std::string text;
        for (const char* word : words.subspan(1)) {
            text += (text.empty() ? "" : ", ") + std::string(word);
        }
        return text;
    };
    return CommandError(name + " takes " + kSwitchOn[0] + " or " + kSwitchOff[0] + " (or " +
                            synonyms(kSwitchOn) + "; " + synonyms(kSwitchOff) + "), not '" + value +
                            "'",
                        kExitUsage);
}

// The index of the table's level nearest `level` (the lower of two as near).
size_t NearestOnTable(const std::vector<LONG>& table, int64_t level) {
    size_t nearest = 0;
    for (size_t i = 1; i < table.size(); ++i) {
        if (std::llabs(table[i] - level) < std::llabs(table[nearest] - level)) {
            nearest = i;
        }
    }
    return nearest;
}

// Each level's step up by `size` on a chip's table of levels (ascending, at least
// two): the index it lands on. A level whose step passes the top goes to the top; the
// others land each on a level of its own above it, as near their level plus the step as
// they can be in all (least total distance), so that a step down can tell which level a
// step up came from.
std::vector<size_t> StepsUp(const std::vector<LONG>& table, int64_t size) {
    const size_t top = table.size() - 1;
    std::vector<size_t> up(table.size(), top);
    size_t within = 0; // levels 0 .. within - 1 step up inside the table
    while (within < top && int64_t(table[within]) + size <= table[top]) {
        ++within;
    }
    if (within == 0) {
        return up;
    }
    // cost[a][j]: the least total distance of levels 0 .. a with level a landing on j;
    // below[a][j]: where level a - 1 lands then.
    constexpr int64_t kNone = INT64_MAX;
    std::vector<std::vector<int64_t>> cost(within, std::vector<int64_t>(table.size(), kNone));
    std::vector<std::vector<size_t>> below(within, std::vector<size_t>(table.size(), 0));
    for (size_t a = 0; a < within; ++a) {
        int64_t best = a == 0 ? 0 : kNone;
        size_t bestAt = 0;
        for (size_t j = a + 1; j <= top; ++j) {
            if (a > 0 && cost[a - 1][j - 1] < best) {
                best = cost[a - 1][j - 1];
                bestAt = j - 1;
            }
            if (best != kNone) {
                cost[a][j] = best + std::llabs(int64_t(table[j]) - table[a] - size);
                below[a][j] = bestAt;
            }
        }
    }
    size_t at = within;
    for (size_t j = within + 1; j <= top; ++j) {
        at = cost[within - 1][j] < cost[within - 1][at] ? j : at;
    }
    for (size_t a = within; a-- > 0;) {
        up[a] = at;
        at = below[a][at];
    }
    return up;
}

// A step of `step` (1/65536 dB, either sign) from `from` on a chip's table of levels
// (ascending, at least two), which the device takes as they are: the table level the
// step goes to. Left to the device's own landing (the chip-8137 on the level at or
// below, the chip-2914 on the one at or above), a step down undoes a step up only where
// the table happens to be even, and repeated steps drift; here a step up goes as
// StepsUp says, and a step down to the highest level whose step up goes no higher than
// `from`: the level a step up came from, so +N then -N comes back to where it started.
// A step past an end of the table stops there.
LONG StepOnTable(const std::vector<LONG>& table, LONG from, LONG step) {
    size_t start = NearestOnTable(table, from);
    if (step == 0) {
        return table[start];
    }
    int64_t size = std::llabs(int64_t(step));
    std::vector<size_t> up = StepsUp(table, size);
    if (step > 0) {
        return table[up[start]];
    }
    size_t down = 0;
    for (size_t i = 0; i < start; ++i) {
        if (up[i] <= start && int64_t(table[i]) + size <= table.back()) {
            down = i;
        }
    }
    return table[down];
}

// Node ids reachable from `start` along the connections, downstream or upstream.
std::set<uint32_t> Walk(const FilterInfo& filter, uint32_t pin, bool downstream) {
    std::set<uint32_t> nodes;
    std::vector<std::optional<uint32_t>> frontier; // node ids; nothing: the filter pin
    auto visit = [&](const std::optional<uint32_t>& node, uint32_t nodePin) {
        for (const ConnectionInfo& c : filter.connections) {
            const std::optional<uint32_t>& from = downstream ? c.fromNode : c.toNode;
            const std::optional<uint32_t>& to = downstream ? c.toNode : c.fromNode;
            uint32_t fromPin = downstream ? c.fromPin : c.toPin;
            bool matches =
                node.has_value() ? from == node : (!from.has_value() && fromPin == nodePin);
            if (matches && to.has_value() && nodes.insert(*to).second) {
                frontier.push_back(to);
            }
        }
    };
    visit(std::nullopt, pin);
    while (!frontier.empty()) {
        std::optional<uint32_t> node = frontier.back();
        frontier.pop_back();
        visit(node, 0);
    }
    return nodes;
}

// Whether a topology pin faces the capture wave filter (true) or the render one (false);
// nothing for a pin that faces the outside (a jack). A pin wired to a wave filter says so
// by that filter's category. The driver removes a wave filter while its endpoint's plug
// is out, and the pin that faced it keeps the streaming side's category: its data flow
// then tells the side, so the controls stay usable with the plug out.
std::optional<bool> WaveSide(const PinInfo& pin, const std::vector<FilterInfo>& filters) {
    if (pin.connectedTo.empty()) {
        if (pin.category == "AUDIO") {
            return pin.direction == "out";
        }
        return std::nullopt;
    }
    for (const FilterInfo& filter : filters) {
        if (pin.connectedTo.rfind(filter.name + " ", 0) != 0) {
            continue;
        }
        for (const std::string& category : filter.categories) {
            if (category == "RENDER") {
                return false;
            }
            if (category == "CAPTURE") {
                return true;
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Reads the filters, opens the topology filter, and names the nodes along the output's
// and the microphone's paths; a control whose node answers no channel is left out.
Controls::Controls(Rig& rig) {
    std::vector<FilterInfo> filters = DescribeFilters(rig);
    const FilterInfo* topology = nullptr;
    for (const FilterInfo& filter : filters) {
        for (const std::string& category : filter.categories) {
            if (category == "TOPOLOGY" && filter.error.empty()) {
                topology = &filter;
            }
        }
    }
    if (topology == nullptr) {
        throw CommandError("the device has no topology filter");
    }
    auto open = rig.Ks().Open(topology->name);
    if (!open.ok()) {
        throw CommandError("cannot open " + topology->name + ": " + StatusText(open.status));
    }
    m_filter = std::move(open.value);

    // The output's nodes and the microphone's, from the pins that face the wave filters.
    std::set<uint32_t> output;
    std::set<uint32_t> microphone;
    for (const PinInfo& pin : topology->pins) {
        std::optional<bool> capture = WaveSide(pin, filters);
        if (capture == false) {
            output.merge(Walk(*topology, pin.id, true));
        } else if (capture == true) {
            microphone.merge(Walk(*topology, pin.id, false));
        }
    }

    auto add = [this](const std::string& name, ControlKind kind, const NodeInfo& node) {
        for (const Control& control : m_controls) {
            if (control.name == name) {
                return; // the first node of a kind along the path
            }
        }
        Control control{name, kind, node.id, {}, {}};
        for (LONG channel = 0; channel < kMaxChannels; ++channel) {
            bool answers = false;
            if (kind == ControlKind::Level) {
                answers = m_filter->Volume(node.id, channel).ok();
            } else if (kind == ControlKind::Mute) {
                answers = m_filter->Mute(node.id, channel).ok();
            } else if (kind == ControlKind::Agc) {
                answers =
                    m_filter
                        ->GetValue<BOOL>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC,
                                         host::KsTarget::Node(node.id), ChannelInstance(channel))
                        .ok();
            }
            if (!answers) {
                break;
            }
            control.channels.push_back(channel);
        }
        // The node's range for each channel: one for them all, or one each (the last
        // repeated when it gives fewer).
        for (size_t i = 0; !node.levels.empty() && i < control.channels.size(); ++i) {
            control.ranges.push_back(node.levels[std::min(i, node.levels.size() - 1)]);
        }
        if (kind == ControlKind::Level && !control.channels.empty()) {
            // The topology says nothing of access: a level whose node refuses its own
            // value back takes none.
            auto current = m_filter->Volume(node.id, control.channels.front());
            control.readOnly =
                current.ok() &&
                !NT_SUCCESS(m_filter->SetVolume(node.id, control.channels.front(), current.value));
        }
        if (kind == ControlKind::OutputType || !control.channels.empty()) {
            m_controls.push_back(std::move(control));
        }
    };
    for (const NodeInfo& node : topology->nodes) {
        bool out = output.count(node.id) != 0;
        bool mic = microphone.count(node.id) != 0;
        if (node.type == "VOLUME" && out) {
            // Every level on the output path sets what is heard (a UAC2 function's own
            // volume sits behind the vendor volume): the first keeps the name it always
            // had, each further one is named by its node.
            bool named = std::any_of(m_controls.begin(), m_controls.end(),
                                     [](const Control& c) { return c.name == "volume"; });
            add(named ? kMoreVolume + std::to_string(node.id) : "volume", ControlKind::Level, node);
        } else if (node.type == "VOLUME" && mic) {
            add("mic-volume", ControlKind::Level, node);
        } else if (node.type == "MUTE" && (out || mic)) {
            add(out ? "mute" : "mic-mute", ControlKind::Mute, node);
        } else if (node.type == "AGC" && mic) {
            add("agc", ControlKind::Agc, node);
        } else if (node.control == "output-type") {
            add("output-type", ControlKind::OutputType, node);
        }
    }
    // The chip-4871's effect units, as the description named them by their effect: the
    // enable, and the parameter beside it when the effect has one.
    for (const NodeInfo& node : topology->nodes) {
        if (node.function != "EFFECT" || node.control.empty()) {
            continue;
        }
        m_controls.push_back({node.control, ControlKind::Effect, node.id, {0}, {}});
        if (!node.parameter.empty()) {
            m_controls.push_back({node.parameter, ControlKind::EffectParameter, node.id, {0}, {}});
        }
    }
    // Every other volume and mute node is a control too, named by its node: one on a
    // path into a mixer (a headset's sidetone), a further mute or microphone volume, one
    // on no path between the wave filters' pins and the jacks.
    for (const NodeInfo& node : topology->nodes) {
        bool taken = std::any_of(m_controls.begin(), m_controls.end(),
                                 [&node](const Control& c) { return c.node == node.id; });
        if (taken) {
            continue;
        }
        if (node.type == "VOLUME") {
            add(kMoreVolume + std::to_string(node.id), ControlKind::Level, node);
        } else if (node.type == "MUTE") {
            add(kMoreMute + std::to_string(node.id), ControlKind::Mute, node);
        }
    }
    // The output's controls first, as a mixer shows them, then those named by their node.
    const std::vector<std::string> order = {"volume",     "mute",        "output-type",
                                            "reverb",     "virtualiser", "virtualiser-room",
                                            "mic-volume", "mic-mute",    "agc"};
    // A further output volume comes right after the first.
    auto rank = [&order, &output](const Control& control) {
        bool more = control.name.starts_with(kMoreVolume) && output.count(control.node) != 0;
        auto at = std::find(order.begin(), order.end(), more ? "volume" : control.name);
        return 2 * (at - order.begin()) + (more ? 1 : 0);
    };
    std::stable_sort(m_controls.begin(), m_controls.end(),
                     [&rank](const Control& a, const Control& b) { return rank(a) < rank(b); });
}

const Control& Controls::Find(const std::string& name) const {
    for (const Control& control : m_controls) {
        if (control.name == name) {
            return control;
        }
    }
    throw CommandError("no control '" + name + "'; the device has: " + Names(), kExitUsage);
}

std::string Controls::Names() const {
    std::string names;
    for (const Control& control : m_controls) {
        names += (names.empty() ? "" : ", ") + control.name;
    }
    return names.empty() ? "none" : names;
}

ControlValue Controls::ReadValue(const Control& control) {
    auto failed = [&control](NTSTATUS status) {
        return CommandError("cannot read " + control.name + ": " + StatusText(status));
    };
    ControlValue value;
    if (control.kind == ControlKind::OutputType) {
        auto current = m_filter->GetValue<ULONG>(KSPROPSETID_OutputTypeSelect, 2,
                                                 host::KsTarget::Node(control.node));
        if (!current.ok()) {
            throw failed(current.status);
        }
        value.outputType = current.value;
        auto choices = m_filter->GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1,
                                                host::KsTarget::Node(control.node));
        if (choices.ok()) {
            value.choices = choices.value;
        }
        return value;
    }
    if (control.kind == ControlKind::Effect) {
        auto enable = m_filter->GetValue<ULONG>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                                host::KsTarget::Node(control.node));
        if (!enable.ok()) {
            throw failed(enable.status);
        }
        value.switches.push_back(enable.value != 0);
        return value;
    }
    if (control.kind == ControlKind::EffectParameter) {
        const ULONG block[2] = {0, 1}; // the first parameter, one of them
        // The driver answers a list of exactly the size asked for, without a size query.
        host::KsReply reply =
            m_filter->Get(KSPROPSETID_EffectParameters, 4, host::KsTarget::Node(control.node),
                          host::BytesOf(block), ULONG(sizeof(KSMULTIPLE_ITEM) + sizeof(ULONG)));
        if (!reply.ok()) {
            throw failed(reply.status);
        }
        auto parameters = host::ParseMultipleItem<ULONG>(reply.bytes);
        if (!parameters.ok() || parameters.value.size() != 1) {
            throw failed(parameters.ok() ? STATUS_INVALID_BUFFER_SIZE : parameters.status);
        }
        value.parameter = parameters.value.front();
        return value;
    }
    for (LONG channel : control.channels) {
        if (control.kind == ControlKind::Level) {
            auto level = m_filter->Volume(control.node, channel);
            if (!level.ok()) {
                throw failed(level.status);
            }
            value.levels.push_back(level.value);
            continue;
        }
        auto on = control.kind == ControlKind::Mute ? m_filter->Mute(control.node, channel)
                                                    : [&]() -> host::KsResult<bool> {
            auto agc = m_filter->GetValue<BOOL>(KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC,
                                                host::KsTarget::Node(control.node),
                                                ChannelInstance(channel));
            return {agc.status, agc.value != FALSE};
        }();
        if (!on.ok()) {
            throw failed(on.status);
        }
        value.switches.push_back(on.value);
    }
    return value;
}

std::string Controls::Read(const Control& control) {
    ControlValue value = ReadValue(control);
    if (control.kind == ControlKind::OutputType) {
        std::string text = OutputTypeName(value.outputType);
        if (value.choices.size() > 1) {
            text += " (of";
            for (size_t i = 0; i < value.choices.size(); ++i) {
                text += (i ? ", " : " ") + OutputTypeName(value.choices[i]);
            }
            text += ")";
        }
        return text;
    }
    if (control.kind == ControlKind::EffectParameter) {
        return std::to_string(value.parameter);
    }
    std::vector<std::string> values;
    for (LONG level : value.levels) {
        values.push_back(DbText(level));
    }
    for (bool on : value.switches) {
        values.push_back(on ? "on" : "off");
    }
    bool same = true;
    for (const std::string& text : values) {
        same = same && text == values.front();
    }
    if (same) {
        return values.front();
    }
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i ? ", " : "") + values[i];
    }
    return text;
}

void Controls::Json(JsonWriter& json, const Control& control) {
    ControlValue value = ReadValue(control);
    json.BeginObject().Key("name").String(control.name).Key("node").Number(control.node);
    if (control.kind == ControlKind::OutputType) {
        json.Key("kind").String("choice").Key("value").String(OutputTypeName(value.outputType));
        json.Key("choices").BeginArray();
        for (ULONG choice : value.choices) {
            json.String(OutputTypeName(choice));
        }
        json.EndArray().EndObject();
        return;
    }
    if (control.kind == ControlKind::EffectParameter) {
        json.Key("kind").String("number").Key("value").Number(value.parameter);
        json.Key("min").Number(0).Key("max").Number(kRoomSizes - 1).EndObject();
        return;
    }
    bool level = control.kind == ControlKind::Level;
    json.Key("kind").String(level ? "level" : "switch").Key("readOnly").Bool(control.readOnly);
    if (level) {
        json.Key("unit").String("dB").Key("value").Real(double(value.levels.front()) / kDbUnit);
    } else {
        json.Key("value").Bool(value.switches.front());
    }
    json.Key("channels").BeginArray();
    for (size_t i = 0; i < control.channels.size(); ++i) {
        json.BeginObject().Key("channel").Number(control.channels[i]);
        if (level) {
            json.Key("value").Real(double(value.levels[i]) / kDbUnit);
            if (i < control.ranges.size() && !control.readOnly) {
                json.Key("min")
                    .Real(double(control.ranges[i].min) / kDbUnit)
                    .Key("max")
                    .Real(double(control.ranges[i].max) / kDbUnit);
                // A chip's table has no one step: its levels instead.
                const std::vector<LONG>& table = TableLevels(control);
                if (table.size() < 2) {
                    json.Key("step").Real(double(control.ranges[i].step) / kDbUnit);
                } else {
                    json.Key("levels").BeginArray();
                    for (LONG at : table) {
                        json.Real(double(at) / kDbUnit);
                    }
                    json.EndArray();
                }
            }
        } else {
            json.Key("value").Bool(value.switches[i]);
        }
        json.EndObject();
    }
    json.EndArray().EndObject();
}

// A level between steps goes to the device truncated toward 0 dB to the step; a unit
// that maps levels through a table of its own puts it on the table's level instead. A
// few levels spread over the range tell which; then every step of the range gives the
// table's levels.
const std::vector<LONG>& Controls::TableLevels(const Control& control) {
    auto known = m_tables.find(control.node);
    if (known != m_tables.end()) {
        return known->second;
    }
    std::vector<LONG>& table = m_tables[control.node];
    if (control.kind != ControlKind::Level || control.readOnly || control.ranges.empty() ||
        control.channels.empty() || control.ranges.front().step <= 0) {
        return table;
    }
    const LevelRange& range = control.ranges.front();
    LONG channel = control.channels.front();
    auto before = m_filter->Volume(control.node, channel);
    if (!before.ok()) {
        return table;
    }
    LONG steps = (range.max - range.min) / range.step;
    auto landsAt = [&](LONG level) -> std::optional<LONG> {
        if (!NT_SUCCESS(m_filter->SetVolume(control.node, channel, level))) {
            return std::nullopt;
        }
        auto after = m_filter->Volume(control.node, channel);
        return after.ok() ? std::optional<LONG>(after.value) : std::nullopt;
    };
    constexpr LONG kProbes = 8;
    bool mapped = false;
    for (LONG probe = 1; probe < kProbes && !mapped; ++probe) {
        LONG level = range.min + steps * probe / kProbes * range.step;
        std::optional<LONG> at = landsAt(level);
        mapped = at.has_value() && *at != level / range.step * range.step;
    }
    if (mapped) {
        std::set<LONG> levels;
        for (LONG step = 0; step <= steps; ++step) {
            if (std::optional<LONG> at = landsAt(range.min + step * range.step)) {
                levels.insert(*at);
            }
        }
        table.assign(levels.begin(), levels.end());
    }
    // The level shown is one the device lands on: setting it leaves it there.
    m_filter->SetVolume(control.node, channel, before.value);
    return table;
}

std::string Controls::Range(const Control& control) {
    if (control.readOnly) {
        return "read-only";
    }
    if (control.kind != ControlKind::Level || control.ranges.empty()) {
        return "";
    }
    const std::vector<LONG>& table = TableLevels(control);
    if (table.size() < 2) {
        return LevelRangeText(control.ranges.front(), true);
    }
    LONG closest = table[1] - table[0];
    LONG widest = closest;
    for (size_t i = 1; i < table.size(); ++i) {
        closest = std::min(closest, table[i] - table[i - 1]);
        widest = std::max(widest, table[i] - table[i - 1]);
    }
    return LevelRangeText(control.ranges.front(), false) + ", the chip's table of " +
           std::to_string(table.size()) + " levels, " + FixedText(double(closest) / kDbUnit, 2) +
           " to " + FixedText(double(widest) / kDbUnit, 2) + " dB apart";
}

std::string Controls::Write(const Control& control, const std::string& value) {
    NTSTATUS status = STATUS_SUCCESS;
    std::string note;
    if (control.readOnly) {
        throw CommandError(control.name + " is read-only: the device reports it but takes no "
                                          "value");
    }
    if (control.kind == ControlKind::Level) {
        if (value.size() > 1 && value[0] == '+' && ParseLevel(value.substr(1)).has_value()) {
            // Levels are absolute unless written as a step: say which was meant.
            std::string number = value.substr(1);
            if (number.ends_with("dB") || number.ends_with("db")) {
                number.resize(number.size() - 2);
            }
            throw CommandError("'" + value + "' is unclear: write " + number + " to set " +
                                   control.name + " to " + number + " dB, or " + number +
                                   "dB+ to raise it by " + number + " dB",
                               kExitUsage);
        }
        std::optional<LevelValue> level = ParseLevel(value);
        if (!level.has_value()) {
            throw CommandError(control.name +
                                   " takes a level in dB (like -12) or a step (like 3dB+ or "
                                   "3dB-), not '" +
                                   value + "'",
                               kExitUsage);
        }
        LONG asked = LONG(std::lround(level->db * kDbUnit));
        // A step starts from the level the device is at, and on a chip's table moves
        // along the table so that the same step back returns to it.
        const std::vector<LONG>& table = level->step ? TableLevels(control) : std::vector<LONG>();
        for (size_t i = 0; i < control.channels.size() && NT_SUCCESS(status); ++i) {
            LONG target = asked;
            LONG from = 0;
            if (level->step) {
                auto current = m_filter->Volume(control.node, control.channels[i]);
                if (!current.ok()) {
                    status = current.status;
                    break;
                }
                from = current.value;
                target = current.value + asked;
            }
            if (i < control.ranges.size()) {
                const LevelRange& range = control.ranges[i];
                LONG clamped = std::clamp(target, range.min, std::max(range.min, range.max));
                if (clamped != target && note.empty()) {
                    note = "clamped from " + DbText(target) + " to the range " +
                           LevelRangeText(range, false);
                }
                target = clamped;
            }
            if (level->step && table.size() >= 2) {
                target = StepOnTable(table, from, asked);
            }
            status = m_filter->SetVolume(control.node, control.channels[i], target);
        }
    } else if (control.kind == ControlKind::Effect) {
        std::optional<bool> on = ParseSwitch(value);
        if (!on.has_value()) {
            throw SwitchRefused(control.name, value);
        }
        status = m_filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                    host::KsTarget::Node(control.node), ULONG(*on ? 1 : 0));
    } else if (control.kind == ControlKind::EffectParameter) {
        char* end = nullptr;
        unsigned long room = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || !std::isdigit(uint8_t(value[0])) ||
            room >= kRoomSizes) {
            throw CommandError(control.name + " takes 0, 1 or 2, not '" + value + "'", kExitUsage);
        }
        const ULONG block[3] = {0, 1, ULONG(room)}; // the first parameter, one, its value
        status =
            m_filter->SetValue(KSPROPSETID_EffectParameters, 4, host::KsTarget::Node(control.node),
                               ULONG(room), host::BytesOf(block));
    } else if (control.kind == ControlKind::Mute || control.kind == ControlKind::Agc) {
        std::optional<bool> on = ParseSwitch(value);
        if (!on.has_value()) {
            throw SwitchRefused(control.name, value);
        }
        for (LONG channel : control.channels) {
            if (!NT_SUCCESS(status)) {
                break;
            }
            status = control.kind == ControlKind::Mute
                         ? m_filter->SetMute(control.node, channel, *on)
                         : m_filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC,
                                              host::KsTarget::Node(control.node),
                                              BOOL(*on ? TRUE : FALSE), ChannelInstance(channel));
        }
    } else {
        std::optional<ULONG> type;
        auto choices = m_filter->GetList<ULONG>(KSPROPSETID_OutputTypeSelect, 1,
                                                host::KsTarget::Node(control.node));
        std::string names;
        for (ULONG choice : choices.value) {
            names += (names.empty() ? "" : ", ") + OutputTypeName(choice);
            type = OutputTypeName(choice) == value ? choice : type;
        }
        if (!type.has_value()) {
            throw CommandError("output-type takes one of: " + names + " (not '" + value + "')",
                               kExitUsage);
        }
        status = m_filter->SetValue(KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                    host::KsTarget::Node(control.node), *type);
    }
    if (!NT_SUCCESS(status)) {
        throw CommandError("the driver refused " + control.name + " " + value + ": " +
                           StatusText(status));
    }
    return note;
}

} // namespace headset_sim
